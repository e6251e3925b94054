#pragma once

// A clock that only moves when a test moves it. Advance moves the monotonic
// and the wall time together, runs the timers (AfterFunc) that fall due on
// the calling thread in the order of their due times, wakes whoever waits on
// the clock and returns once every waiter whose time has come has woken, so a
// component's timers and waits fall due at once. The wall clock can also step
// on by a fixed amount at each reading, so samples taken without an Advance
// get distinct time stamps.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "helpers/Chan.hpp"
#include "helpers/Clock.hpp"

namespace testsupport {

class ManualClock final : public helpers::Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  explicit ManualClock(std::int64_t unixMillis = 1700000000000) : unix_(unixMillis) {}

  std::chrono::nanoseconds Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  std::int64_t UnixMillis() override {
    std::lock_guard lk(mu_);
    const std::int64_t t = unix_;
    unix_ += wallStep_.count();
    return t;
  }
  void WaitUntil(std::chrono::nanoseconds deadline, helpers::Notifier& wake, std::uint64_t seen,
                 std::stop_token stop) override {
    std::uint64_t id = 0;
    {
      std::lock_guard lk(mu_);
      if (now_ >= deadline) return;
      id = ++sleeperIds_;
      sleepers_[id] = Sleeper{deadline, &wake};
    }
    cv_.notify_all();
    wake.WaitChange(seen, stop);
    {
      std::lock_guard lk(mu_);
      sleepers_.erase(id);
    }
    cv_.notify_all();
  }
  std::shared_ptr<helpers::TimerHandle> AfterFunc(std::chrono::nanoseconds delay,
                                                  std::function<void()> action) override {
    auto e = std::make_shared<Timer>();
    e->action = std::move(action);
    std::lock_guard lk(mu_);
    e->due = helpers::AddSaturated(now_, delay);
    e->seq = timerSeq_++;
    timers_.push_back(e);
    return std::make_shared<Handle>(e);
  }

  // Moves the clock forward by `d`: runs the timers that fall due (the clock
  // reads each one's due time while it runs; ties in the order they were
  // set), then wakes the waiters and waits (up to 10 s) until every waiter
  // whose time has come has left.
  void Advance(std::chrono::nanoseconds d) {
    std::unique_lock lk(mu_);
    moveTo(lk, helpers::AddSaturated(now_, d));
  }

  // Moves the clock to the earliest time a waiter waits for (nothing when
  // nobody waits), as Advance does.
  void AdvanceToNextWake() {
    std::unique_lock lk(mu_);
    if (sleepers_.empty()) return;
    moveTo(lk, nextWakeLocked());
  }

  // Waits (real time) until somebody waits on the clock; false at the time-out.
  bool WaitSleeping(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return !sleepers_.empty(); });
  }

  // How long until the earliest waiter's time (nanoseconds::max() less now
  // when nobody waits).
  std::chrono::nanoseconds SleepLeft() {
    std::lock_guard lk(mu_);
    return nextWakeLocked() - now_;
  }

  // Timers set and neither run nor stopped.
  std::size_t Pending() const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& e : timers_) n += e->state.load() == Timer::Pending ? 1 : 0;
    return n;
  }

  // Sets the wall time alone, as a step of the system clock does.
  void SetUnixMillis(std::int64_t unixMillis) {
    std::lock_guard lk(mu_);
    unix_ = unixMillis;
  }

  void SetWallStep(std::chrono::milliseconds step) {
    std::lock_guard lk(mu_);
    wallStep_ = step;
  }

  // The two readings as functions, for components that take only one.
  helpers::MonotonicClock Monotonic() { return helpers::MonotonicOf(shared_from_this()); }
  helpers::WallClock Wall() { return helpers::WallOf(shared_from_this()); }

 private:
  struct Sleeper {
    std::chrono::nanoseconds deadline{0};
    helpers::Notifier* wake = nullptr;
  };
  struct Timer {
    enum : int { Pending, Started, Stopped };
    std::atomic<int> state{Pending};
    std::chrono::nanoseconds due{0};
    std::uint64_t seq = 0;
    std::function<void()> action;
  };
  struct Handle final : helpers::TimerHandle {
    explicit Handle(std::shared_ptr<Timer> e) : e(std::move(e)) {}
    bool Stop() override {
      int expected = Timer::Pending;
      return e->state.compare_exchange_strong(expected, Timer::Stopped);
    }
    std::shared_ptr<Timer> e;
  };

  std::chrono::nanoseconds nextWakeLocked() const {
    std::chrono::nanoseconds next = std::chrono::nanoseconds::max();
    for (const auto& [id, s] : sleepers_) next = std::min(next, s.deadline);
    return next;
  }

  // Sets the monotonic time; the wall time moves by the same whole milliseconds.
  void setNowLocked(std::chrono::nanoseconds t) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    unix_ += (duration_cast<milliseconds>(t) - duration_cast<milliseconds>(now_)).count();
    now_ = t;
  }

  void moveTo(std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds target) {
    for (;;) {
      std::shared_ptr<Timer> next;
      std::size_t at = 0;
      for (std::size_t i = 0; i < timers_.size(); ++i) {
        const auto& e = timers_[i];
        if (e->due > target) continue;
        if (!next || e->due < next->due || (e->due == next->due && e->seq < next->seq)) {
          next = e;
          at = i;
        }
      }
      if (!next) break;
      timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(at));
      int expected = Timer::Pending;
      if (!next->state.compare_exchange_strong(expected, Timer::Started)) continue;
      if (next->due > now_) setNowLocked(next->due);
      lk.unlock();
      next->action();
      lk.lock();
    }
    if (target > now_) setNowLocked(target);
    for (const auto& [id, s] : sleepers_) s.wake->Notify();
    cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      return std::none_of(sleepers_.begin(), sleepers_.end(), [&](const auto& s) { return s.second.deadline <= now_; });
    });
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::nanoseconds now_{0};
  std::int64_t unix_;
  std::chrono::milliseconds wallStep_{0};
  std::uint64_t sleeperIds_ = 0;
  std::map<std::uint64_t, Sleeper> sleepers_;
  std::uint64_t timerSeq_ = 0;
  std::vector<std::shared_ptr<Timer>> timers_;
};

}  // namespace testsupport
