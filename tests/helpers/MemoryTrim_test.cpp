// The trim after large work: only work from the size on that counts as large,
// only once the delay has passed, and one pending trim however much large
// work comes meanwhile.

#include "helpers/MemoryTrim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/ManualClock.hpp"

namespace {

using helpers::MemoryTrimmer;
constexpr std::size_t kLarge = MemoryTrimmer::kLarge;
constexpr std::chrono::nanoseconds kDelay = MemoryTrimmer::kDelay;

TEST(MemoryTrimmer, TrimsOnceAfterLargeWork) {
  // A step is either work of `bytes` or the clock moved by `advance`; each
  // step is followed by the number of trims so far.
  struct Step {
    std::size_t bytes;
    std::chrono::nanoseconds advance;
    int trims;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::chrono::nanoseconds none{0};
  const std::vector<Case> cases = {
      {"small work never trims", {{kLarge - 1, none, 0}, {0, kDelay, 0}, {1, kDelay * 10, 0}}},
      {"large work trims once the delay has passed",
       {{kLarge, none, 0},
        {0, kDelay - std::chrono::nanoseconds(1), 0},
        {0, std::chrono::nanoseconds(1), 1},
        {0, kDelay * 10, 1}}},
      {"large work meanwhile is covered by the pending trim",
       {{kLarge * 4, none, 0}, {0, kDelay / 2, 0}, {kLarge, none, 0}, {0, kDelay / 2, 1}, {0, kDelay, 1}}},
      {"large work after a trim asks for another",
       {{kLarge, none, 0}, {0, kDelay, 1}, {kLarge, none, 1}, {0, kDelay, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<testsupport::ManualClock>();
    auto trims = std::make_shared<std::atomic<int>>(0);
    MemoryTrimmer trimmer(clock, [trims] { trims->fetch_add(1); });
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.advance == none) {
        trimmer.Done(s.bytes);
      } else {
        clock->Advance(s.advance);
      }
      EXPECT_EQ(trims->load(), s.trims) << "after step " << i;
    }
  }
}

// The pending trim does not depend on the trimmer that asked for it.
TEST(MemoryTrimmer, APendingTrimOutlivesItsTrimmer) {
  auto clock = std::make_shared<testsupport::ManualClock>();
  auto trims = std::make_shared<std::atomic<int>>(0);
  {
    MemoryTrimmer trimmer(clock, [trims] { trims->fetch_add(1); });
    trimmer.Done(kLarge);
  }
  clock->Advance(kDelay);
  EXPECT_EQ(trims->load(), 1);
}

}  // namespace
