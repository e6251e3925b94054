#include "helpers/MemoryTrim.hpp"

#include <malloc.h>

#include <utility>

namespace helpers {

void TuneAllocator() {
  // Fixing one threshold fixes the other at its default: from 128 KiB of
  // free memory at its end, an arena gives back all but the pad.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  ::mallopt(M_TOP_PAD, static_cast<int>(kTopPad));
}

MemoryTrimmer::MemoryTrimmer(std::shared_ptr<Clock> clock, std::function<void()> trim, std::chrono::nanoseconds delay)
    : clock_(std::move(clock)), delay_(delay), state_(std::make_shared<State>()) {
  state_->trim = std::move(trim);
}

void MemoryTrimmer::Done(std::size_t bytes) {
  if (bytes < kLarge) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->pending) return;
    state_->pending = true;
  }
  clock_->AfterFunc(delay_, [state = state_] {
    {
      std::lock_guard lock(state->mu);
      state->pending = false;
    }
    state->trim();
  });
}

namespace {

std::mutex& processMu() {
  static std::mutex mu;
  return mu;
}

// Never destroyed: a pending trim may run while the process ends.
std::shared_ptr<MemoryTrimmer>& processTrimmer() {
  static auto* t =
      new std::shared_ptr<MemoryTrimmer>(std::make_shared<MemoryTrimmer>(SystemClock(), [] { ::malloc_trim(0); }));
  return *t;
}

}  // namespace

std::shared_ptr<MemoryTrimmer> SetProcessTrimmer(std::shared_ptr<MemoryTrimmer> trimmer) {
  std::lock_guard lock(processMu());
  std::swap(processTrimmer(), trimmer);
  return trimmer;
}

void LargeWorkDone(std::size_t bytes) {
  if (bytes < MemoryTrimmer::kLarge) return;
  std::shared_ptr<MemoryTrimmer> t;
  {
    std::lock_guard lock(processMu());
    t = processTrimmer();
  }
  t->Done(bytes);
}

}  // namespace helpers
