# The web tree web/static/** compiled into the program as the embedded tree
# "static" (web::EmbeddedTree): every file's bytes and modification time.
# The source is regenerated when a file changes; adding or removing a file
# re-runs the configuration through the glob. Nothing is fetched.
set(QUILLON_STATIC_ROOT "${CMAKE_SOURCE_DIR}/web/static")
file(GLOB_RECURSE _static_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${QUILLON_STATIC_ROOT}/*")
list(SORT _static_files)
set(_static_out "${CMAKE_BINARY_DIR}/generated/static_files.cpp")
add_custom_command(
  OUTPUT "${_static_out}"
  COMMAND "${CMAKE_COMMAND}" "-DSTATIC_ROOT=${QUILLON_STATIC_ROOT}" "-DOUTPUT=${_static_out}"
          -P "${CMAKE_SOURCE_DIR}/cmake/embed_static.cmake"
  DEPENDS ${_static_files} "${CMAKE_SOURCE_DIR}/cmake/embed_static.cmake"
  COMMENT "Embedding web/static"
  VERBATIM)
list(APPEND QUILLON_GENERATED_SOURCES "${_static_out}")
