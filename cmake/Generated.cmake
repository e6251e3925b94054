# Sources generated at configure/build time: the commit id of the build and
# the list of time-zone names taken from the system's tzdata.
find_package(Git QUIET)
set(QUILLON_COMMIT "unknown")
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _commit)
    set(QUILLON_COMMIT "${_commit}")
  endif()
endif()

set(QUILLON_GENERATED_SOURCES "")
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
# Further generators (time-zone list, embedded files) append to
# QUILLON_GENERATED_SOURCES from files in cmake/gen_*.cmake.
file(GLOB _generators ${CMAKE_SOURCE_DIR}/cmake/gen_*.cmake)
list(SORT _generators)
foreach(_g ${_generators})
  include(${_g})
endforeach()
