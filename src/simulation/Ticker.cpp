#include "simulation/Ticker.hpp"

namespace simulation {

SteadyTicker::SteadyTicker(std::chrono::steady_clock::duration period)
    : period_(period > std::chrono::steady_clock::duration::zero() ? period : std::chrono::milliseconds(1)),
      next_(std::chrono::steady_clock::now() + period_) {}

bool SteadyTicker::Wait(std::stop_token stop) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, stop, next_, [] { return false; });
  if (stop.stop_requested()) return false;
  // The tick at next_ is taken; the next one is the first grid point after
  // now, so ticks missed during a long cycle are dropped, not queued.
  const auto now = std::chrono::steady_clock::now();
  const auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
  return true;
}

}  // namespace simulation
