/*
 * Hands out one shared steady clock and adds durations to time points without wrapping; the sleep
 * is a timed wait on the stop signal, so a raised stop ends it at once.
 */
#include "autocool/Clock.hpp"

#include <limits>

namespace autocool {

namespace {

class Steady final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(TimePoint until, Signal& stop) override {
    if (stop.Closed()) return false;
    helpers::ChanStatus status = helpers::ChanStatus::Ok;
    stop.RecvUntil(until, &status);
    // A timeout counts as reaching the deadline only if the signal is still open, so a close
    // racing the timeout reports stopped.
    return status == helpers::ChanStatus::Timeout && !stop.Closed();
  }
};

}  // namespace

std::shared_ptr<Clock> SteadyClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<Steady>();
  return clock;
}

Clock::TimePoint AddSaturated(Clock::TimePoint t, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return t;
  using Rep = Clock::TimePoint::duration::rep;
  const auto since = std::chrono::duration_cast<Clock::TimePoint::duration>(t.time_since_epoch()).count();
  const auto add = std::chrono::duration_cast<Clock::TimePoint::duration>(d).count();
  // The check comes before the addition so the signed count never overflows: since three ticks
  // below the maximum plus five gives max().
  if (since > std::numeric_limits<Rep>::max() - add) return Clock::TimePoint::max();
  return t + std::chrono::duration_cast<Clock::TimePoint::duration>(d);
}

}  // namespace autocool
