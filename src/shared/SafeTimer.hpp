#pragma once

// A one-shot timer that can be re-armed and called off from any thread, and
// the schedulers it runs on. The settings debounce its document save with it:
// every request re-arms the timer, so the save happens once, a fixed time
// after the last request.
//
// The scheduler is injected: production runs the actions on one background
// thread of its own on the steady clock; tests use a scheduler whose time
// they advance by hand, so minutes of behaviour take no real time.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace shared {

// One scheduled call.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  // Calls the action off. True when it had not started and now never will;
  // false when it has already started (or finished) or was stopped before.
  virtual bool Stop() = 0;
};

// Runs actions once after a delay.
class TimerScheduler {
 public:
  virtual ~TimerScheduler() = default;
  virtual std::shared_ptr<TimerHandle> AfterFunc(std::chrono::nanoseconds delay, std::function<void()> action) = 0;
};

// The process's scheduler: one background thread that runs due actions one at
// a time, in the order of their due times, on the steady clock. An exception
// that escapes an action is logged and the thread goes on. Actions still
// pending when the process ends are dropped.
std::shared_ptr<TimerScheduler> SteadyTimerScheduler();

// The debounce timer. Every operation runs under the timer's lock; the lock is
// never held while an action runs.
class SafeTimer {
 public:
  explicit SafeTimer(std::shared_ptr<TimerScheduler> scheduler = nullptr);  // nullptr: SteadyTimerScheduler()
  ~SafeTimer();  // stops the pending action
  SafeTimer(const SafeTimer&) = delete;
  SafeTimer& operator=(const SafeTimer&) = delete;

  // Arms a new one-shot timer. A timer still pending is stopped first, so no
  // earlier action is left running unreachable.
  void AfterFunc(std::chrono::nanoseconds delay, std::function<void()> action);
  // Stops and forgets the pending timer: true when an action was pending and
  // now will not run.
  bool Stop();
  // The timer last armed (nullptr when none or after Stop).
  std::shared_ptr<TimerHandle> Get() const;
  // Stops the pending timer and arms a new one, in one step.
  void Reset(std::chrono::nanoseconds delay, std::function<void()> action);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<TimerScheduler> scheduler_;
  std::shared_ptr<TimerHandle> timer_;
};

}  // namespace shared
