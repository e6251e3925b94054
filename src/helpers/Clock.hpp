#pragma once

// The one clock abstraction of the program. Components that keep time take a
// Clock (or, where they only read it, one of its two readings as a function),
// so that tests can run minutes of behaviour in milliseconds with a clock they
// move by hand. Production uses SystemClock(): the steady clock for intervals
// and the system clock for time stamps.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "helpers/Chan.hpp"

namespace helpers {

// One call scheduled with Clock::AfterFunc.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  // Calls the action off. True when it had not started and now never will;
  // false when it has already started (or finished) or was stopped before.
  virtual bool Stop() = 0;
};

// Monotonic time since an arbitrary fixed origin. A step of the wall clock
// (NTP) never shows in it.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;
// Wall-clock time as Unix milliseconds.
using WallClock = std::function<std::int64_t()>;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary fixed origin.
  virtual std::chrono::nanoseconds Now() = 0;
  // Wall-clock time, Unix milliseconds.
  virtual std::int64_t UnixMillis() = 0;
  // Returns once Now() has reached `deadline`, `wake` has moved past the
  // generation `seen`, or `stop` is requested (whichever comes first).
  virtual void WaitUntil(std::chrono::nanoseconds deadline, Notifier& wake, std::uint64_t seen,
                         std::stop_token stop) = 0;
  // Runs `action` once, `delay` after now on this clock, on the clock's own
  // timer thread (the process's clock: one background thread that runs due
  // actions one at a time in the order of their due times; an exception that
  // escapes an action is logged and the thread goes on).
  virtual std::shared_ptr<TimerHandle> AfterFunc(std::chrono::nanoseconds delay, std::function<void()> action) = 0;
};

// t + d without overflow: d <= 0 gives t, and a sum past the
// last representable time gives that last time.
std::chrono::nanoseconds AddSaturated(std::chrono::nanoseconds t, std::chrono::nanoseconds d);

// The process's clock: steady for Now, system for UnixMillis.
std::shared_ptr<Clock> SystemClock();

// The two readings of the process's clock as functions.
std::chrono::nanoseconds SteadyNow();
std::int64_t SystemUnixMillis();

// The readings of `clock` as functions (they keep the clock alive).
MonotonicClock MonotonicOf(std::shared_ptr<Clock> clock);
WallClock WallOf(std::shared_ptr<Clock> clock);

}  // namespace helpers
