#pragma once

// Test doubles for the simulated boards: a beat driven by hand.

#include <chrono>
#include <memory>

#include "support/ManualClock.hpp"

namespace simtest {

using namespace std::chrono_literals;

// One beat of the simulated boards driven by hand: the manual clock of its
// ticker and the ticker's period. Tick moves the clock one period on (the
// ticker raises one tick); TickAndWait also waits until the board's loop has
// finished the cycle it started and waits for the next tick again.
class ManualTicker {
 public:
  explicit ManualTicker(std::chrono::nanoseconds period) : period_(period) {}

  std::shared_ptr<testsupport::ManualClock> Clock() const { return clock_; }

  void Tick() { clock_->Advance(period_); }

  // True once the cycle of this tick has ended within the deadline.
  bool TickAndWait(std::chrono::milliseconds timeout = 5s) {
    clock_->Advance(period_);
    return clock_->WaitSleeping(timeout);
  }

 private:
  std::chrono::nanoseconds period_;
  std::shared_ptr<testsupport::ManualClock> clock_ = std::make_shared<testsupport::ManualClock>();
};

}  // namespace simtest
