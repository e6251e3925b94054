#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace simulation {

// The beat of a simulated board's sends. Wait blocks until the next tick. A
// tick that falls while nobody waits stays pending (at most one; further ticks
// are dropped), so a slow cycle is followed by the next one at once but cycles
// never queue up. Tests plug in a ticker they drive by hand.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // True on a tick; false once `stop` has been requested.
  virtual bool Wait(std::stop_token stop) = 0;
};

// Ticks every `period` on the steady clock, the first one period after construction.
class SteadyTicker final : public Ticker {
 public:
  explicit SteadyTicker(std::chrono::steady_clock::duration period);
  bool Wait(std::stop_token stop) override;

 private:
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace simulation
