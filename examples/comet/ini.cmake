# cmake -P helper of the build: with OUT and SOUNDS it writes the game's
# default "oxa.ini"; with FROM and TO it makes TO that default, carrying the
# high scores of an existing TO over.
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
else()
  # The game's settings follow the build; the player's scores stay.
  file(READ ${FROM} ini)
  if(EXISTS ${TO})
    file(READ ${TO} old)
    string(FIND "${old}" "[Comet Scores]" at)
    if(at GREATER -1)
      string(SUBSTRING "${old}" ${at} -1 scores)
      string(LENGTH "[Comet Scores]" skip)
      string(SUBSTRING "${scores}" ${skip} -1 rest)
      string(FIND "${rest}" "\n[" next)
      if(next GREATER -1)
        math(EXPR keep "${skip} + ${next} + 1")
        string(SUBSTRING "${scores}" 0 ${keep} scores)
      endif()
      string(APPEND ini "\r\n${scores}")
    endif()
    if(old STREQUAL ini)
      return()
    endif()
  endif()
  file(WRITE ${TO}.new "${ini}")
  file(RENAME ${TO}.new ${TO})
endif()
