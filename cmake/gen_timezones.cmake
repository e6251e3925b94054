# The list of time-zone names compiled into the program, taken from the
# system's tzdata (its compact source, tzdata.zi: every Zone and Link name).
# Zone names given to the program are only ever looked up in this list, never
# opened as files.
set(QUILLON_TZDATA_ZI "/usr/share/zoneinfo/tzdata.zi" CACHE FILEPATH
  "tzdata source file from which the built-in list of time-zone names is made")

if(NOT EXISTS "${QUILLON_TZDATA_ZI}")
  message(FATAL_ERROR
    "time-zone data not found: ${QUILLON_TZDATA_ZI} is missing. "
    "Install the Debian package 'tzdata' (scripts/setup.sh) or point "
    "QUILLON_TZDATA_ZI at a tzdata.zi file.")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUILLON_TZDATA_ZI}")

file(STRINGS "${QUILLON_TZDATA_ZI}" _tz_lines REGEX "^[ZL] ")
set(_tz_names "")
foreach(_line IN LISTS _tz_lines)
  # "Z <name> ..." declares a zone, "L <target> <name>" a link.
  string(REGEX REPLACE "[ \t]+" ";" _fields "${_line}")
  list(GET _fields 0 _kind)
  if(_kind STREQUAL "Z")
    list(GET _fields 1 _name)
  else()
    list(LENGTH _fields _n)
    if(_n LESS 3)
      continue()
    endif()
    list(GET _fields 2 _name)
  endif()
  if(NOT _name MATCHES "^[A-Za-z0-9_+./-]+$")
    message(FATAL_ERROR "unexpected time-zone name '${_name}' in ${QUILLON_TZDATA_ZI}")
  endif()
  list(APPEND _tz_names "${_name}")
endforeach()
list(REMOVE_DUPLICATES _tz_names)
list(SORT _tz_names COMPARE STRING)
list(LENGTH _tz_names _tz_count)
if(_tz_count LESS 100)
  message(FATAL_ERROR "time-zone data in ${QUILLON_TZDATA_ZI} holds only ${_tz_count} names; is it complete?")
endif()

set(_tz_body "")
foreach(_name IN LISTS _tz_names)
  string(APPEND _tz_body "    \"${_name}\",\n")
endforeach()

set(_tz_out "${CMAKE_BINARY_DIR}/generated/TimezoneNames.cpp")
set(_tz_text "// Generated from ${QUILLON_TZDATA_ZI}; do not edit.
#include <cstddef>
#include <string_view>

namespace helpers::tzdata {

// Sorted as bytes, so the list can be searched by halves.
extern const std::string_view kZoneNames[];
extern const std::size_t kZoneNameCount;

const std::string_view kZoneNames[] = {
${_tz_body}};
const std::size_t kZoneNameCount = ${_tz_count};

}  // namespace helpers::tzdata
")
# Rewrite only on change, so a re-configure does not rebuild the library.
file(CONFIGURE OUTPUT "${_tz_out}" CONTENT "${_tz_text}" @ONLY)
list(APPEND QUILLON_GENERATED_SOURCES "${_tz_out}")
unset(_tz_lines)
unset(_tz_names)
unset(_tz_body)
unset(_tz_text)
