/*
 * Wraps a clock's one-shot timers so that at most one action is pending: each arm stops the
 * previous handle under the mutex before storing the new one.
 */
#include "shared/SafeTimer.hpp"

#include <utility>

namespace shared {

SafeTimer::SafeTimer(std::shared_ptr<helpers::Clock> clock)
    : clock_(clock ? std::move(clock) : helpers::SystemClock()) {}

SafeTimer::~SafeTimer() { Stop(); }

void SafeTimer::AfterFunc(std::chrono::nanoseconds delay, std::function<void()> action) {
  Reset(delay, std::move(action));
}

bool SafeTimer::Stop() {
  std::lock_guard lock(mu_);
  if (!timer_) return false;
  const bool stopped = timer_->Stop();
  // The handle is forgotten even when the stop came too late, so Get returns nullptr afterwards.
  timer_.reset();
  return stopped;
}

std::shared_ptr<helpers::TimerHandle> SafeTimer::Get() const {
  std::lock_guard lock(mu_);
  return timer_;
}

void SafeTimer::Reset(std::chrono::nanoseconds delay, std::function<void()> action) {
  std::lock_guard lock(mu_);
  if (timer_) timer_->Stop();
  timer_ = clock_->AfterFunc(delay, std::move(action));
}

}  // namespace shared
