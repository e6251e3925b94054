#include "types/TimeStamp.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "helpers/Log.hpp"

namespace types {

namespace {

std::int64_t SystemMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

TimeStamp::TimeStamp() : clock_(SystemMillis) {}

TimeStamp::TimeStamp(WallClock clock) : clock_(clock ? std::move(clock) : WallClock(SystemMillis)) {}

void TimeStamp::Reset() { Set(clock_()); }

void TimeStamp::Set(std::int64_t unixMillis) {
  helpers::LogWarn("Setting new time stamp at " + std::to_string(unixMillis));
  Value.store(unixMillis);
}

}  // namespace types
