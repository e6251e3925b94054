/*
 * Keeps the configured zone name in one process-wide ZoneState guarded by its mutex, and validates
 * names by binary search in the generated, sorted zone table. UpdateTimezoneAPI parses the JSON
 * parameters, reads "timezone" with ObjectReader and hands the result to SetTimezone, so the API
 * path goes through the same checks as a direct call.
 */
#include "helpers/Timezone.hpp"

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "helpers/Json.hpp"

namespace helpers {

namespace tzdata {
// Generated at build time from the system's tzdata; sorted.
extern const std::string_view kZoneNames[];
extern const std::size_t kZoneNameCount;
}  // namespace tzdata

namespace {

struct ZoneState {
  std::mutex mu;
  std::string name = "UTC";
};

ZoneState& Zone() {
  // Allocated on first use and never freed, so callers running during static destruction still
  // find it.
  static ZoneState* s = new ZoneState();
  return *s;
}

bool KnownZone(std::string_view name) {
  const std::string_view* first = tzdata::kZoneNames;
  const std::string_view* last = tzdata::kZoneNames + tzdata::kZoneNameCount;
  // Requires the table to be sorted in string_view order, byte by byte.
  return std::binary_search(first, last, name);
}

}  // namespace

Error SetTimezone(std::string_view name) {
  if (name == "Local") return Error("dont use local");
  std::string stored;
  if (name.empty() || name == "UTC") {
    stored = "UTC";
  } else if (KnownZone(name)) {
    stored = std::string(name);
  } else {
    return Error("unknown time zone " + std::string(name));
  }
  auto& z = Zone();
  std::lock_guard lock(z.mu);
  z.name = std::move(stored);
  return {};
}

std::string GetTimezoneName() {
  auto& z = Zone();
  std::lock_guard lock(z.mu);
  return z.name;
}

Result<std::string> UpdateTimezoneAPI(std::string_view rawParams) {
  auto parsed = json::Parse(rawParams);
  if (!parsed) return parsed.Err();
  const json::Value& v = *parsed;
  // A null document passes this check as well as an object.
  if (!v.IsObject() && !v.IsNull()) {
    return Error("json: cannot decode " + std::string(json::KindName(v.kind)) + " into object");
  }
  std::string name;
  json::ObjectReader r(v);
  r.Get("timezone", name);
  if (Error e = r.Err()) return e;
  if (Error e = SetTimezone(name)) return e;
  // Returns the name as given: an empty name comes back empty, even though "UTC" is stored.
  return name;
}

}  // namespace helpers
