# cmake -P helper of the build: with OUT and SOUNDS it writes the game's
# default "oxa.ini"; with FROM and TO it copies that to TO unless TO exists.
if(DEFINED OUT)
  set(crlf "\r\n")
  string(CONCAT ini
    "[System]${crlf}"
    "UFSMain=comet.ufs${crlf}"
    "graphics=v400.drv${crlf}"
    "palette=comet.pal${crlf}"
    "font=comet.fnt${crlf}"
    "inputs=2${crlf}"
    "input1=keyb.dll${crlf}"
    "input2=mouse.dll,OPTIONAL${crlf}${crlf}"
    "[DIGITAL]${crlf}"
    "DeviceID    = 0xE015${crlf}"
    "DeviceName  =QPX virtual card${crlf}"
    "DevicePort  = 0x220${crlf}"
    "DeviceIRQ   =5${crlf}"
    "DeviceDMA   =1${crlf}${crlf}")
  file(READ ${SOUNDS} sounds)
  file(WRITE ${OUT} "${ini}${sounds}")
elseif(NOT EXISTS ${TO})
  file(COPY_FILE ${FROM} ${TO})
endif()
