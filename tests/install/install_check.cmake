# cmake -P script: install, configure the out-of-tree game, build it, run it.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${GAME_DIR} -B ${WORK_DIR}/game -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure of the game failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/game RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build of the game failed: ${rc}")
endif()
execute_process(COMMAND ${WORK_DIR}/game/tinygame WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "tinygame said:\n${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tinygame exited with ${rc}")
endif()
if(NOT out MATCHES "QPXMemory manager installed: " OR NOT out MATCHES "tinygame: ok")
  message(FATAL_ERROR "tinygame output is not what a working heap prints")
endif()

# The same game without CMake, through the installed pkg-config file.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  file(GLOB pcdirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
  string(REPLACE ";" ":" pcpath "${pcdirs}")
  set(ENV{PKG_CONFIG_PATH} "${pcpath}")
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs qpx
    RESULT_VARIABLE rc OUTPUT_VARIABLE pcflags OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know the installed qpx")
  endif()
  separate_arguments(pcflags UNIX_COMMAND "${pcflags}")
  file(MAKE_DIRECTORY ${WORK_DIR}/pc)
  separate_arguments(cxxflags UNIX_COMMAND "${CXX_FLAGS} ${LINK_FLAGS}")
  execute_process(COMMAND c++ ${cxxflags} ${GAME_DIR}/main.cpp -o ${WORK_DIR}/pc/tinygame ${pcflags}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "build of the game with pkg-config failed: ${rc}")
  endif()
  execute_process(COMMAND ${WORK_DIR}/pc/tinygame WORKING_DIRECTORY ${WORK_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "tinygame: ok")
    message(FATAL_ERROR "tinygame built with pkg-config failed: ${rc}\n${out}${err}")
  endif()
endif()

# The installed demo, headless, from a directory without an "oxa.ini": it
# finds the package's own library image and frees everything.
file(MAKE_DIRECTORY ${WORK_DIR}/demo)
execute_process(COMMAND ${CMAKE_COMMAND} -E env QPX_DISPLAY=none --unset=DISPLAY --unset=WAYLAND_DISPLAY
    ${prefix}/bin/qpxdemo --frames 4
  WORKING_DIRECTORY ${WORK_DIR}/demo RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "all pointers are freed")
  message(FATAL_ERROR "the installed demo did not run: ${rc}\n${out}${err}")
endif()

# The README's first program, headless, on the package's library image.
file(MAKE_DIRECTORY ${WORK_DIR}/first)
file(WRITE ${WORK_DIR}/first/oxa.ini
  "[System]\r\nUFSMain=${prefix}/share/qpx/system.ufs\r\ngraphics=v400.drv\r\n\r\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E env QPX_DISPLAY=none --unset=DISPLAY --unset=WAYLAND_DISPLAY
    ${WORK_DIR}/game/first
  WORKING_DIRECTORY ${WORK_DIR}/first RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the first program failed: ${rc}\n${out}${err}")
endif()
