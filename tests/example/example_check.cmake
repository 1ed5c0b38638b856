# cmake -P script: package, unpack, build the example, play it, compare.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}${err}")
  endif()
  set(out "${out}${err}" PARENT_SCOPE)
endfunction()

# --- the package ------------------------------------------------------------------
run("cpack" ${CMAKE_COMMAND} -E chdir ${WORK_DIR}
  cpack -G TGZ --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/pkg)
file(GLOB tarball ${WORK_DIR}/pkg/*.tar.gz)
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)
run("unpacking" ${CMAKE_COMMAND} -E chdir ${WORK_DIR}/unpacked ${CMAKE_COMMAND} -E tar xzf ${tarball})
file(GLOB_RECURSE config ${WORK_DIR}/unpacked/*/qpxConfig.cmake)
if(NOT config)
  message(FATAL_ERROR "the package holds no qpxConfig.cmake")
endif()
list(GET config 0 config)
get_filename_component(prefix ${config} DIRECTORY)
get_filename_component(prefix ${prefix}/../../.. ABSOLUTE)
# What a game maker needs from it: libraries, headers, tools, drivers,
# default data, the guide and the example's sources.
foreach(f lib/libmem_qv9m.so lib/libufs_qv9m.so lib/libgrafqv9m.so lib/libsnd_qv9m.so
    lib/libMathqv9m.so lib/libEvt_qv9m.so lib/libqpxpc.so lib/libv400qv9m.so lib/libmcgaqv9m.so
    lib/libkeybqv9m.so lib/libmousqv9m.so lib/libjoy_qv9m.so include/qpx/Evt_qv9m.h
    include/qpx/mem_qv9m.h include/qpx/grafqv9m.h include/qpx/snd_qv9m.h
    include/qpx/platform/extender/extender.h
    bin/ufstool bin/qpxpal bin/qpxbmp bin/qpxfnt bin/qpxsnd bin/mkturbulen
    share/qpx/standard.pal share/qpx/standard.fnt share/qpx/system.ufs share/qpx/HMIDRV.386
    share/doc/qpx/guide/README.md share/qpx/examples/comet/CMakeLists.txt
    share/qpx/examples/first/first.cpp lib/pkgconfig/qpx.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "the package lacks ${f}")
  endif()
endforeach()

# --- the game, built from the sources the package ships -----------------------------
set(game ${WORK_DIR}/game)
run("configuring the example" ${CMAKE_COMMAND} -S ${prefix}/share/qpx/examples/comet -B ${game}
  -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run("building the example" ${CMAKE_COMMAND} --build ${game})

# --- a disc with one audio track, for the CD music --------------------------------
file(MAKE_DIRECTORY ${WORK_DIR}/cd)
run("sox" sox -D -n -r 44100 -c 2 -b 16 ${WORK_DIR}/cd/music.wav synth 20 sine 330 sine 495 vol 0.2)
file(WRITE ${WORK_DIR}/cd/disc.cue "FILE \"music.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n")

# --- two runs: a whole round (its input recorded as an events script), then the
# title again with the score it kept ---------------------------------------------
set(ENV{QPX_CLOCK} virtual)
set(ENV{QPX_DISPLAY} png)
set(ENV{QPX_AUDIO} wav)
set(ENV{QPX_CDROM_D} ${WORK_DIR}/cd/disc.cue)
set(shots ${WORK_DIR}/shots)
file(MAKE_DIRECTORY ${shots})
set(ENV{QPX_SCREENSHOT_DIR} ${shots})
# A fresh directory for the replay below, before the round keeps its score.
set(replay ${WORK_DIR}/replay)
file(MAKE_DIRECTORY ${replay})
file(GLOB kit ${game}/*.386)
file(COPY ${game}/comet.ufs ${game}/oxa.ini ${kit} DESTINATION ${replay})
set(round_args --record ${WORK_DIR}/round.evt)
foreach(pass round title)
  set(ENV{QPX_INPUT} ${HERE}/${pass}.txt)
  set(ENV{QPX_WAV} ${WORK_DIR}/${pass}.wav)
  execute_process(COMMAND ${game}/comet ${${pass}_args} WORKING_DIRECTORY ${game}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "comet (${pass}) exited with ${rc}:\n${out}${err}")
  endif()
  message(STATUS "comet (${pass}) said:\n${out}${err}")
  if(out MATCHES "ERROR: " OR err MATCHES "ERROR: ")
    message(FATAL_ERROR "comet (${pass}) reported an error")
  endif()
  if(NOT out MATCHES "all pointers are freed")
    message(FATAL_ERROR "comet (${pass}) left memory allocated")
  endif()
endforeach()
file(READ ${game}/oxa.ini ini)
if(NOT ini MATCHES "\\[Comet Scores\\][\r\n]+score1=[1-9][0-9]* QA")
  message(FATAL_ERROR "the round's score is not in oxa.ini:\n${ini}")
endif()
# Building again rewrites the game's settings and keeps the player's scores;
# once more changes nothing.
run("building the example again" ${CMAKE_COMMAND} --build ${game})
file(READ ${game}/oxa.ini again)
if(NOT again MATCHES "\\[Comet Scores\\][\r\n]+score1=[1-9][0-9]* QA" OR NOT again MATCHES "input1=keyb.dll")
  message(FATAL_ERROR "a second build lost the scores or the settings:\n${again}")
endif()
run("building the example a third time" ${CMAKE_COMMAND} --build ${game})
file(READ ${game}/oxa.ini third)
if(NOT third STREQUAL again)
  message(FATAL_ERROR "a third build changed oxa.ini:\n${third}")
endif()

# --- the round again from the events script it recorded: the same pictures ---------
set(ENV{QPX_INPUT} "")
set(ENV{QPX_WAV} ${WORK_DIR}/replay.wav)
set(ENV{QPX_SCREENSHOT_DIR} ${replay}/shots)
file(MAKE_DIRECTORY ${replay}/shots)
execute_process(COMMAND ${game}/comet --play ${WORK_DIR}/round.evt WORKING_DIRECTORY ${replay}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "all pointers are freed")
  message(FATAL_ERROR "comet --play exited with ${rc}:\n${out}${err}")
endif()
foreach(n 1 2 3 4 5 6 7)
  file(SHA256 ${shots}/qpx-0000${n}.png want)
  if(NOT EXISTS ${replay}/shots/qpx-0000${n}.png)
    message(FATAL_ERROR "the replay took no snapshot ${n}:\n${out}${err}")
  endif()
  file(SHA256 ${replay}/shots/qpx-0000${n}.png got)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "snapshot ${n} of the replay differs from the round's")
  endif()
endforeach()
file(SHA256 ${WORK_DIR}/round.wav want)
file(SHA256 ${WORK_DIR}/replay.wav got)
if(NOT got STREQUAL want)
  message(FATAL_ERROR "the replay's sound differs from the round's")
endif()

# --- the guide's first program, from the same package ------------------------------
set(first ${WORK_DIR}/first)
run("configuring the first program" ${CMAKE_COMMAND} -S ${prefix}/share/qpx/examples/first -B ${first}
  -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run("building the first program" ${CMAKE_COMMAND} --build ${first})
file(COPY ${prefix}/share/qpx/system.ufs DESTINATION ${first})
file(WRITE ${first}/oxa.ini "[System]\r\nUFSMain=system.ufs\r\ngraphics=mcga.drv\r\ninputs=1\r\ninput1=keyb.dll\r\n")
file(WRITE ${first}/keys.txt "100 key tap Right\n900 key tap Escape\n")
set(ENV{QPX_INPUT} ${first}/keys.txt)
set(ENV{QPX_WAV} ${first}/first.wav)
set(ENV{QPX_SCREENSHOT_DIR} ${first})
execute_process(COMMAND ${first}/first WORKING_DIRECTORY ${first}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "all pointers are freed")
  message(FATAL_ERROR "the first program failed (${rc}):\n${out}${err}")
endif()

# --- the checksums ------------------------------------------------------------------
file(GLOB pictures ${shots}/*.png)
list(LENGTH pictures n)
if(n LESS 6)
  message(FATAL_ERROR "only ${n} snapshots were written")
endif()
set(sums "")
foreach(f ${pictures} ${WORK_DIR}/round.wav ${WORK_DIR}/title.wav)
  file(SHA256 ${f} h)
  get_filename_component(name ${f} NAME)
  string(APPEND sums "${h}  ${name}\n")
endforeach()
set(expected ${HERE}/comet.sha256)
if(NOT EXISTS ${expected})
  file(WRITE ${expected} "${sums}")
  message(STATUS "first run: checksums written to ${expected}")
else()
  file(READ ${expected} want)
  if(NOT want STREQUAL sums)
    file(WRITE ${WORK_DIR}/comet.sha256 "${sums}")
    message(FATAL_ERROR "the frames or the sound differ from ${expected}:\n"
      "expected:\n${want}got (kept in ${WORK_DIR}, with the pictures):\n${sums}")
  endif()
endif()
