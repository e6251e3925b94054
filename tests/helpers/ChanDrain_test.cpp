/*
 * Tests TryRecvAll, which moves every item queued in a Chan to the end of a vector without
 * blocking and returns how many it moved. The first test checks order, appending after existing
 * items, an empty queue and a closed one; the second checks that draining a full queue of capacity
 * 1 lets a blocked Send complete.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "helpers/Chan.hpp"

namespace {

TEST(ChanDrainTest, TakesEverythingQueuedInOrderAndAppends) {
  helpers::Chan<int> ch(4);
  std::vector<int> out{7};
  EXPECT_EQ(ch.TryRecvAll(out), 0u);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(ch.TrySend(i), helpers::ChanStatus::Ok);
  EXPECT_EQ(ch.TryRecvAll(out), 3u);
  EXPECT_EQ(out, (std::vector<int>{7, 1, 2, 3}));
  EXPECT_EQ(ch.Size(), 0u);
  // Closed: what was queued before the close is still delivered.
  ASSERT_EQ(ch.TrySend(4), helpers::ChanStatus::Ok);
  ch.Close();
  EXPECT_EQ(ch.TryRecvAll(out), 1u);
  EXPECT_EQ(out.back(), 4);
}

TEST(ChanDrainTest, MakesRoomForAWaitingSender) {
  helpers::Chan<int> ch(1);
  ASSERT_EQ(ch.TrySend(1), helpers::ChanStatus::Ok);
  std::thread sender([&] { EXPECT_EQ(ch.Send(2), helpers::ChanStatus::Ok); });
  std::vector<int> out;
  // Drain until the blocked sender's item shows up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline bounds the loop, so a sender that is never woken makes the test fail instead of
  // hanging.
  while (out.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    ch.TryRecvAll(out);
    std::this_thread::yield();
  }
  sender.join();
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
}

}  // namespace
