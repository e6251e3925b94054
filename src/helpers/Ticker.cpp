#include "helpers/Ticker.hpp"

#include <utility>

namespace helpers {

Ticker::Clock Ticker::SteadyClock() { return SteadyNow; }

Ticker::Ticker(std::chrono::nanoseconds period, Clock clock)
    : clock_(clock ? std::move(clock) : SteadyClock()),
      period_(period.count() < 1 ? 1 : period.count()),
      origin_(clock_().count()) {}

bool Ticker::TryTick() {
  const std::int64_t elapsed = clock_().count() - origin_;
  // Ticks that have fallen due so far; a clock that stepped back gives none.
  const std::uint64_t due = elapsed > 0 ? static_cast<std::uint64_t>(elapsed / period_) : 0;
  std::uint64_t old = state_.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t seen = old >> 1;
    bool pending = (old & 1u) != 0;
    if (due > seen) {
      // At least one new tick: it fills the single slot; the others are lost.
      seen = due;
      pending = true;
    }
    const std::uint64_t next = seen << 1;  // a pending tick is taken, or none was there
    if (next == old) return false;
    if (state_.compare_exchange_weak(old, next, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return pending;
    }
  }
}

}  // namespace helpers
