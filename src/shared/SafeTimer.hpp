#pragma once

// A one-shot timer that can be re-armed and called off from any thread. The
// settings debounce their document save with it: every request re-arms the
// timer, so the save happens once, a fixed time after the last request.
//
// The actions run on the timer thread of the clock it is given: the process's
// clock in production; in tests a clock they move by hand, so minutes of
// behaviour take no real time.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "helpers/Clock.hpp"

namespace shared {

// The debounce timer. Every operation runs under the timer's lock; the lock is
// never held while an action runs.
class SafeTimer {
 public:
  explicit SafeTimer(std::shared_ptr<helpers::Clock> clock = nullptr);  // nullptr: helpers::SystemClock()
  ~SafeTimer();                                                         // stops the pending action
  SafeTimer(const SafeTimer&) = delete;
  SafeTimer& operator=(const SafeTimer&) = delete;

  // Arms a new one-shot timer. A timer still pending is stopped first, so no
  // earlier action is left running unreachable.
  void AfterFunc(std::chrono::nanoseconds delay, std::function<void()> action);
  // Stops and forgets the pending timer: true when an action was pending and
  // now will not run.
  bool Stop();
  // The timer last armed (nullptr when none or after Stop).
  std::shared_ptr<helpers::TimerHandle> Get() const;
  // Stops the pending timer and arms a new one, in one step.
  void Reset(std::chrono::nanoseconds delay, std::function<void()> action);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<helpers::Clock> clock_;
  std::shared_ptr<helpers::TimerHandle> timer_;
};

}  // namespace shared
