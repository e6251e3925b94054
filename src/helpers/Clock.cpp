#include "helpers/Clock.hpp"

#include <utility>

namespace helpers {

namespace {

class ProcessClock final : public Clock {
 public:
  std::chrono::nanoseconds Now() override { return SteadyNow(); }
  std::int64_t UnixMillis() override { return SystemUnixMillis(); }
  void WaitUntil(std::chrono::nanoseconds deadline, Notifier& wake, std::uint64_t seen,
                 std::stop_token stop) override {
    const std::chrono::steady_clock::time_point at(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
    wake.WaitChange(seen, at, std::move(stop));
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() { return std::make_shared<ProcessClock>(); }

std::chrono::nanoseconds SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

std::int64_t SystemUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

MonotonicClock MonotonicOf(std::shared_ptr<Clock> clock) {
  return [clock = std::move(clock)] { return clock->Now(); };
}

WallClock WallOf(std::shared_ptr<Clock> clock) {
  return [clock = std::move(clock)] { return clock->UnixMillis(); };
}

}  // namespace helpers
