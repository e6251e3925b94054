#pragma once

// The time source of the cooldown waits: steady time, and a sleep that ends
// early when the run's stop signal is raised. Tests put a clock of their own
// in its place to run hours of cooldown in moments.

#include <chrono>
#include <memory>

#include "helpers/Chan.hpp"

namespace autocool {

// A one-shot signal: raised by closing it, never sent on.
using Signal = helpers::Chan<bool>;

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;
  // Waits until `until` or until `stop` is raised. True when `until` was
  // reached; false when `stop` was raised (also when both hold).
  virtual bool SleepUntil(TimePoint until, Signal& stop) = 0;
};

// The steady clock of the process.
std::shared_ptr<Clock> SteadyClock();

// t + d without overflow: d ≤ 0 gives t, and a sum past the last time point
// the clock can hold gives that last time point.
Clock::TimePoint AddSaturated(Clock::TimePoint t, std::chrono::nanoseconds d);

}  // namespace autocool
