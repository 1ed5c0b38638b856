# Optional PNG writing (snapshots, screenshots): built in when libpng is found.
find_package(PNG QUIET)
if(PNG_FOUND)
  target_link_libraries(qpxpc PRIVATE PNG::PNG)
  target_compile_definitions(qpxpc PRIVATE QPX_HAVE_PNG)
  message(STATUS "qpx: PNG snapshots built in")
else()
  message(STATUS "qpx: libpng not found, no PNG snapshots")
endif()
