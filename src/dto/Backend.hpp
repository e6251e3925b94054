#pragma once

// JSON shape of the system section ("backend"): the API form carries all
// twelve members, the settings document only "timezone", "shutdown" and
// "serialNumber". Every member is optional: absent means "unchanged".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dto/Validate.hpp"
#include "helpers/Error.hpp"
#include "helpers/Json.hpp"

namespace dto {

struct Backend {
  std::optional<std::string> CommitId;        // "commitId"
  std::optional<std::string> Version;         // "version"
  std::optional<std::string> Mac;             // "mac"
  std::optional<std::uint32_t> IvIntTime;     // "ivIntTime", milliseconds; 10..1000000
  std::optional<std::uint32_t> IntTime;       // "intTime", milliseconds; 10..1000000
  std::optional<bool> IsRunning;              // "isRunning"
  std::optional<bool> IsRecording;            // "isRecording"
  std::optional<std::string> ChannelDebugId;  // "channelDebugId"
  std::optional<std::string> Timezone;        // "timezone"
  std::optional<bool> Shutdown;               // "shutdown"
  std::optional<std::string> SerialNumber;    // "serialNumber"
  std::optional<std::int64_t> Time;           // "time", Unix milliseconds
};

helpers::Error Decode(const helpers::json::Value& v, Backend& out);
void WriteValue(helpers::json::Writer& w, const Backend& v);

// The declared field rules: "ivIntTime" and "intTime", when present, lie
// between 10 and 1000000 ms, so an integration size never becomes 0.
std::vector<FieldCheck> BackendRules(const Backend& v);

}  // namespace dto
