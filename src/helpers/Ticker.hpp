#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "helpers/Clock.hpp"

namespace helpers {

// A periodic ticker that is polled instead of waited on. Ticks fall due at
// creation + k × period (k = 1, 2, ...). At most one tick is held pending: a
// tick that nobody takes waits until it is taken, and further ticks that fall
// due meanwhile are lost. Used as a rate limiter: whoever takes a tick may act
// once. Safe to poll from several threads; lock-free.
class Ticker {
 public:
  // Monotonic time since an arbitrary fixed origin.
  using Clock = MonotonicClock;

  // The steady clock of the process.
  static Clock SteadyClock();

  // A period below 1 ns is taken as 1 ns.
  explicit Ticker(std::chrono::nanoseconds period, Clock clock = SteadyClock());
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Takes the pending tick without waiting: true when one was pending.
  bool TryTick();

  std::chrono::nanoseconds Period() const { return std::chrono::nanoseconds(period_); }

 private:
  Clock clock_;
  std::int64_t period_;
  std::int64_t origin_;
  // (number of ticks already accounted for << 1) | pending tick.
  std::atomic<std::uint64_t> state_{0};
};

}  // namespace helpers
