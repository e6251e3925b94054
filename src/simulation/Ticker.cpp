#include "simulation/Ticker.hpp"

#include <utility>

namespace simulation {

Ticker::Ticker(std::shared_ptr<helpers::Clock> clock, std::chrono::nanoseconds period)
    : clock_(clock ? std::move(clock) : helpers::SystemClock()),
      period_(period > std::chrono::nanoseconds::zero() ? period : std::chrono::milliseconds(1)),
      next_(helpers::AddSaturated(clock_->Now(), period_)) {}

bool Ticker::Wait(std::stop_token stop) {
  for (;;) {
    const std::uint64_t seen = wake_.Generation();
    if (stop.stop_requested()) return false;
    const auto now = clock_->Now();
    if (now >= next_) {
      // The tick at next_ is taken; the next one is the first grid point after
      // now, so ticks missed during a long cycle are dropped, not queued.
      const auto missed = (now - next_) / period_;
      next_ += period_ * (missed + 1);
      return true;
    }
    clock_->WaitUntil(next_, wake_, seen, stop);
  }
}

}  // namespace simulation
