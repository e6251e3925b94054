#pragma once

// A clock that only moves when a test moves it. Advance moves the monotonic
// and the wall time together and wakes whoever waits on the clock, so a
// component's timers fall due at once. The wall clock can also step on by a
// fixed amount at each reading, so samples taken without an Advance get
// distinct time stamps.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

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
    {
      std::lock_guard lk(mu_);
      if (now_ >= deadline) return;
      waiters_.insert(&wake);
    }
    wake.WaitChange(seen, stop);
    std::lock_guard lk(mu_);
    waiters_.erase(&wake);
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
    unix_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    for (auto* w : waiters_) w->Notify();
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
  std::mutex mu_;
  std::chrono::nanoseconds now_{0};
  std::int64_t unix_;
  std::chrono::milliseconds wallStep_{0};
  std::set<helpers::Notifier*> waiters_;
};

}  // namespace testsupport
