# Writes the commit id of the source tree into OUT, touching the file only
# when the id changed. Runs at build time.
set(_commit "unknown")
if(GIT AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT} rev-parse --short HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE _out OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _out)
    set(_commit "${_out}")
  endif()
endif()
set(_text "namespace app {\nextern const char* const CommitHash;\nconst char* const CommitHash = \"${_commit}\";\n}  // namespace app\n")
set(_old "")
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE ${OUT} "${_text}")
endif()
