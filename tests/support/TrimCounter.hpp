#pragma once

// Puts a trimmer on a clock of the test's in the place of the process's for
// the life of the object, and counts the trims it runs: a test moves the
// clock past the trimmer's delay and reads how many trims its work caused.

#include <atomic>
#include <memory>

#include "helpers/MemoryTrim.hpp"
#include "support/ManualClock.hpp"

namespace testsupport {

class TrimCounter {
 public:
  TrimCounter()
      : previous_(helpers::SetProcessTrimmer(
            std::make_shared<helpers::MemoryTrimmer>(clock_, [trims = trims_] { trims->fetch_add(1); }))) {}
  ~TrimCounter() { helpers::SetProcessTrimmer(previous_); }
  TrimCounter(const TrimCounter&) = delete;
  TrimCounter& operator=(const TrimCounter&) = delete;

  // The trims run once the delay has passed since the work that asked.
  int TrimsAfterTheDelay() {
    clock_->Advance(helpers::MemoryTrimmer::kDelay);
    return trims_->load();
  }

 private:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<std::atomic<int>> trims_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<helpers::MemoryTrimmer> previous_;
};

}  // namespace testsupport
