# Sources generated at configure/build time: the commit id of the build and
# the list of time-zone names taken from the system's tzdata.
set(QUILLON_GENERATED_SOURCES "")
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
# Further generators (time-zone list, embedded files) append to
# QUILLON_GENERATED_SOURCES from files in cmake/gen_*.cmake.
file(GLOB _generators ${CMAKE_SOURCE_DIR}/cmake/gen_*.cmake)
list(SORT _generators)
foreach(_g ${_generators})
  include(${_g})
endforeach()

# The commit id is read at every build, not at configure time, and written
# into one small source only when it changed, so a new commit rebuilds one
# file instead of every file that would see a compile definition.
find_package(Git QUIET)
set(QUILLON_COMMIT_SOURCE ${CMAKE_BINARY_DIR}/generated/CommitHash.cpp)
add_custom_target(quillon_commit_hash
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DGIT=${GIT_EXECUTABLE}
          -DOUT=${QUILLON_COMMIT_SOURCE} -P ${CMAKE_SOURCE_DIR}/cmake/commit_hash.cmake
  BYPRODUCTS ${QUILLON_COMMIT_SOURCE}
  COMMENT "Reading the commit id")
list(APPEND QUILLON_GENERATED_SOURCES ${QUILLON_COMMIT_SOURCE})
