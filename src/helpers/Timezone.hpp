#pragma once

#include <string>
#include <string_view>

#include "helpers/Error.hpp"

namespace helpers {

// The configured time zone: a process-wide IANA zone name that the settings
// document stores and the API reports. It is only stored and reported; log
// and data time stamps keep the process's own clock and zone. Until set it
// is "UTC".
//
// Replaces the configured zone. "Local" is refused ("dont use local"); the
// empty name and "UTC" give UTC (reported as "UTC"); any other name must be
// a zone of the time-zone list built into the program, else the call fails
// with "unknown time zone <name>" and the zone stays as it was. The name is
// looked up in that list only, never opened as a file.
Error SetTimezone(std::string_view name);

// The name of the configured zone as it was given when set.
std::string GetTimezoneName();

// JSON-RPC "updateTimezone": decodes {"timezone": "<name>"} (other members
// ignored, a missing member gives the empty name), sets the zone and returns
// the name as given.
Result<std::string> UpdateTimezoneAPI(std::string_view rawParams);

}  // namespace helpers
