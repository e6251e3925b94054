#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "helpers/Clock.hpp"

namespace types {

// Epoch of the current data run in Unix milliseconds; a sequence of counts is
// dated as this epoch plus 10 ms per sequence number. Read and replaced
// atomically from any thread.
class TimeStamp {
 public:
  // Wall clock as Unix milliseconds; injectable for tests.
  using WallClock = helpers::WallClock;

  TimeStamp();
  explicit TimeStamp(WallClock clock);

  // Sets the epoch to the current wall-clock time (milliseconds, truncated);
  // logs "Setting new time stamp at <value>" at Warn level before storing.
  void Reset();
  // Sets the epoch to `unixMillis`, logged as by Reset, but through the
  // process-wide limiter (a board's datagrams set it).
  void Set(std::int64_t unixMillis);
  std::int64_t Get() const { return Value.load(); }

  std::atomic<std::int64_t> Value{0};

 private:
  WallClock clock_;
};

}  // namespace types
