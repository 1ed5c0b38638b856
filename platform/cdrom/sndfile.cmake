# Optional decoding of cue-sheet audio files (WAVE, FLAC, Ogg): built in when
# libsndfile (LGPL, linked as a shared library) is found.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(QPX_SNDFILE QUIET IMPORTED_TARGET sndfile)
endif()
if(QPX_SNDFILE_FOUND)
  target_link_libraries(qpxpc PRIVATE PkgConfig::QPX_SNDFILE)
  target_compile_definitions(qpxpc PRIVATE QPX_HAVE_SNDFILE)
  message(STATUS "qpx: CD audio files decoded with libsndfile")
else()
  message(STATUS "qpx: libsndfile not found, cue sheets take BINARY tracks only")
endif()
