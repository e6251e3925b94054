# Script mode (cmake -P): writes OUTPUT, a C++ source that defines
# web::EmbeddedTree() with every file below STATIC_ROOT as "static/<path>",
# its bytes and its modification time (Unix seconds).
if(NOT STATIC_ROOT OR NOT OUTPUT)
  message(FATAL_ERROR "embed_static.cmake needs -DSTATIC_ROOT=... and -DOUTPUT=...")
endif()

file(GLOB_RECURSE _files LIST_DIRECTORIES false "${STATIC_ROOT}/*")
list(SORT _files)

set(_arrays "")
set(_entries "")
set(_i 0)
foreach(_f IN LISTS _files)
  file(RELATIVE_PATH _rel "${STATIC_ROOT}" "${_f}")
  string(REPLACE "\\" "\\\\" _name "static/${_rel}")
  string(REPLACE "\"" "\\\"" _name "${_name}")
  file(SIZE "${_f}" _size)
  file(TIMESTAMP "${_f}" _mtime "%s" UTC)
  file(READ "${_f}" _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  # One byte more than the file so that an empty file is a valid array too.
  string(APPEND _arrays "const unsigned char kFile${_i}[] = {${_bytes}0x00};\n")
  string(APPEND _entries
    "    {\"${_name}\", std::string_view(reinterpret_cast<const char*>(kFile${_i}), ${_size}), ${_mtime}},\n")
  math(EXPR _i "${_i} + 1")
endforeach()

set(_src "// Generated from web/static by cmake/embed_static.cmake. Do not edit.\n")
string(APPEND _src "#include \"web/StaticAdapter.hpp\"\n\nnamespace {\n\n${_arrays}\n")
if(_i GREATER 0)
  string(APPEND _src "const web::EmbeddedFile kTree[] = {\n${_entries}};\n\n}  // namespace\n\n")
  string(APPEND _src "std::span<const web::EmbeddedFile> web::EmbeddedTree() { return kTree; }\n")
else()
  string(APPEND _src "}  // namespace\n\n")
  string(APPEND _src "std::span<const web::EmbeddedFile> web::EmbeddedTree() { return {}; }\n")
endif()

file(WRITE "${OUTPUT}" "${_src}")
