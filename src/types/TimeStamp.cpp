#include "types/TimeStamp.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"

namespace types {

TimeStamp::TimeStamp() : clock_(helpers::SystemUnixMillis) {}

TimeStamp::TimeStamp(WallClock clock) : clock_(clock ? std::move(clock) : WallClock(helpers::SystemUnixMillis)) {}

void TimeStamp::Reset() {
  // At a link's start: written every time.
  const std::int64_t now = clock_();
  helpers::LogWarn("Setting new time stamp at " + std::to_string(now));
  Value.store(now);
}

void TimeStamp::Set(std::int64_t unixMillis) {
  // A board that restarts its count makes this line, and a host that plays
  // one could make it with every other datagram: repeats are held back.
  helpers::LimitedWarn("Setting new time stamp at " + std::to_string(unixMillis));
  Value.store(unixMillis);
}

}  // namespace types
