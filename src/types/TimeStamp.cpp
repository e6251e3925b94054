#include "types/TimeStamp.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "helpers/Log.hpp"

namespace types {

TimeStamp::TimeStamp() : clock_(helpers::SystemUnixMillis) {}

TimeStamp::TimeStamp(WallClock clock) : clock_(clock ? std::move(clock) : WallClock(helpers::SystemUnixMillis)) {}

void TimeStamp::Reset() { Set(clock_()); }

void TimeStamp::Set(std::int64_t unixMillis) {
  helpers::LogWarn("Setting new time stamp at " + std::to_string(unixMillis));
  Value.store(unixMillis);
}

}  // namespace types
