#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "helpers/Chan.hpp"
#include "helpers/Clock.hpp"

namespace simulation {

// The beat of a simulated board's sends: ticks every `period` on `clock`, the
// first one period after construction. Wait blocks until the next tick. A
// tick that falls while nobody waits stays pending (at most one; further ticks
// are dropped), so a slow cycle is followed by the next one at once but cycles
// never queue up. Tests give a clock they move by hand.
class Ticker {
 public:
  // A period below 1 ns is taken as 1 ms; a null clock is the process's clock.
  Ticker(std::shared_ptr<helpers::Clock> clock, std::chrono::nanoseconds period);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // True on a tick; false once `stop` has been requested.
  bool Wait(std::stop_token stop);

 private:
  std::shared_ptr<helpers::Clock> clock_;
  std::chrono::nanoseconds period_;
  std::chrono::nanoseconds next_;
  helpers::Notifier wake_;  // raised by a clock moved by hand
};

}  // namespace simulation
