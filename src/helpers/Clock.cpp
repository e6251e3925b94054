/*
 * Implements the process's clock: Now reads the steady clock, UnixMillis reads the system clock,
 * WaitUntil sleeps on a Notifier, and AfterFunc schedules work on one shared timer thread. Each
 * scheduled action lives in a TimerEntry that is shared between the thread's queue and the
 * returned handle. The thread and Stop each try to move the entry's atomic state away from
 * Pending, and only the winner of that compare-exchange decides whether the action runs. The queue
 * is ordered by due time and then by a sequence number. The thread is a function-local static,
 * started on the first AfterFunc and joined when static objects are destroyed.
 */
#include "helpers/Clock.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "helpers/Log.hpp"
#include "helpers/SafeGo.hpp"

namespace helpers {

namespace {

// One action on the timer thread. The state moves once from pending to
// either started (the thread runs it) or stopped (Stop won).
struct TimerEntry {
  // Only Pending is ever the expected value of a compare-exchange, so each entry changes state at
  // most once.
  enum State : int { Pending, Started, Stopped };
  std::atomic<int> state{Pending};
  std::function<void()> action;
};

class SteadyHandle final : public TimerHandle {
 public:
  explicit SteadyHandle(std::shared_ptr<TimerEntry> e) : e_(std::move(e)) {}
  bool Stop() override {
    int expected = TimerEntry::Pending;
    // Returns true only for the call that takes the entry out of Pending; a second Stop, or one
    // made after the thread marked it Started, returns false.
    return e_->state.compare_exchange_strong(expected, TimerEntry::Stopped);
  }

 private:
  std::shared_ptr<TimerEntry> e_;
};

// The process's timer thread. Actions still pending when the process ends
// are dropped.
class TimerThread {
 public:
  TimerThread() : thread_([this] { run(); }) {}
  ~TimerThread() {
    {
      std::lock_guard lock(mu_);
      // Set under the mutex so that run cannot check stopping_, miss the change and then sleep
      // through the notify.
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  std::shared_ptr<TimerHandle> AfterFunc(std::chrono::nanoseconds delay, std::function<void()> action) {
    auto entry = std::make_shared<TimerEntry>();
    entry->action = std::move(action);
    // Adding with saturation keeps a huge delay from wrapping around to a due time in the past.
    const auto due = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(AddSaturated(SteadyNow(), delay)));
    {
      std::lock_guard lock(mu_);
      // seq_ keeps keys unique and makes actions with equal due times run in the order AfterFunc
      // was called.
      queue_.emplace(std::make_pair(due, seq_++), entry);
    }
    // Wakes the thread so it recomputes its sleep when the new entry is due earlier than the one
    // it waits for.
    cv_.notify_all();
    return std::make_shared<SteadyHandle>(std::move(entry));
  }

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

  void run() {
    SetThreadName("timers");
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        // Every wake-up, spurious or not, goes back to the loop head, which rechecks stopping_ and
        // the earliest entry.
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (std::chrono::steady_clock::now() < first->first.first) {
        cv_.wait_until(lock, first->first.first);
        continue;
      }
      std::shared_ptr<TimerEntry> entry = std::move(first->second);
      queue_.erase(first);
      int expected = TimerEntry::Pending;
      // A stopped entry stays in the queue until its due time and is dropped here.
      if (!entry->state.compare_exchange_strong(expected, TimerEntry::Started)) continue;  // stopped
      // The action runs without the lock, so it may itself call AfterFunc or Stop, and callers are
      // not blocked while it runs.
      lock.unlock();
      try {
        entry->action();
      } catch (const std::exception& e) {
        LogError("timer action failed", {{"error", e.what()}});
      } catch (...) {
        LogError("timer action failed", {{"error", "unknown exception"}});
      }
      entry.reset();  // release what the action holds outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::uint64_t seq_ = 0;
  std::map<Key, std::shared_ptr<TimerEntry>> queue_;
  std::thread thread_;  // last: started after the members above exist
};

TimerThread& ProcessTimers() {
  static TimerThread timers;
  return timers;
}

class ProcessClock final : public Clock {
 public:
  std::chrono::nanoseconds Now() override { return SteadyNow(); }
  std::int64_t UnixMillis() override { return SystemUnixMillis(); }
  // Turning the deadline back into a steady_clock point is valid because Now returns SteadyNow,
  // which uses the same origin.
  void WaitUntil(std::chrono::nanoseconds deadline, Notifier& wake, std::uint64_t seen, std::stop_token stop) override {
    const std::chrono::steady_clock::time_point at(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
    wake.WaitChange(seen, at, std::move(stop));
  }
  std::shared_ptr<TimerHandle> AfterFunc(std::chrono::nanoseconds delay, std::function<void()> action) override {
    return ProcessTimers().AfterFunc(delay, std::move(action));
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<ProcessClock>();
  return clock;
}

std::chrono::nanoseconds AddSaturated(std::chrono::nanoseconds t, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return t;
  // Example: with t = max - 5 and d = 10, t exceeds max - 10, so the result is max rather than a
  // wrapped negative value.
  if (t.count() > std::numeric_limits<std::chrono::nanoseconds::rep>::max() - d.count()) {
    return std::chrono::nanoseconds::max();
  }
  return t + d;
}

std::chrono::nanoseconds SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

std::int64_t SystemUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

MonotonicClock MonotonicOf(std::shared_ptr<Clock> clock) {
  // The lambda captures the shared_ptr, so the clock lives as long as the function does.
  return [clock = std::move(clock)] { return clock->Now(); };
}

WallClock WallOf(std::shared_ptr<Clock> clock) {
  return [clock = std::move(clock)] { return clock->UnixMillis(); };
}

}  // namespace helpers
