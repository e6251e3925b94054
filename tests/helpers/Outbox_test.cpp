/*
 * Checks a bounded queue of ints. A send past capacity is refused with Full and what is held
 * stays. Receives come out oldest first. A drained box behaves the same on a second round, and a
 * box of capacity zero accepts nothing.
 */
#include "helpers/Outbox.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Outbox, BoundedInOrderAndReusable) {
  helpers::Outbox<int> box(3);
  EXPECT_EQ(box.Capacity(), 3u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(box.TrySend(1), helpers::ChanStatus::Ok);
    EXPECT_EQ(box.TrySend(2), helpers::ChanStatus::Ok);
    EXPECT_EQ(box.TrySend(3), helpers::ChanStatus::Ok);
    // Full: the item is refused and what is held stays.
    EXPECT_EQ(box.TrySend(4), helpers::ChanStatus::Full);
    EXPECT_EQ(box.Size(), 3u);
    EXPECT_EQ(box.TryRecv(), 1);
    // A taken item frees its room.
    EXPECT_EQ(box.TrySend(5), helpers::ChanStatus::Ok);
    // out starts with a 0, so the check shows TryRecvAll appends after what the vector already
    // holds instead of replacing it, and returns only the number it added.
    std::vector<int> out{0};
    EXPECT_EQ(box.TryRecvAll(out), 3u);
    EXPECT_EQ(out, (std::vector<int>{0, 2, 3, 5}));
    EXPECT_EQ(box.Size(), 0u);
    EXPECT_EQ(box.TryRecv(), std::nullopt);
    EXPECT_EQ(box.TryRecvAll(out), 0u);
  }
}

TEST(Outbox, ZeroCapacityRefusesEverything) {
  helpers::Outbox<int> box(0);
  EXPECT_EQ(box.TrySend(1), helpers::ChanStatus::Full);
  EXPECT_EQ(box.TryRecv(), std::nullopt);
}

}  // namespace
