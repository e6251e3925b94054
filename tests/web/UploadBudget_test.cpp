// The upload budget's queue: who is served, in which order, on which thread,
// and what a wait that ends otherwise leaves behind.

#include "web/UploadBudget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ManualClock.hpp"

namespace {

using namespace std::chrono_literals;
using web::UploadBudget;

constexpr auto kLimit = 60s;

class UploadQueue : public ::testing::Test {
 protected:
  // Grants land in `shares` while a share of it is being released.
  void SetUp() override { shares.reserve(16); }

  // Asks for `bytes` as `name`: a grant keeps its share in `shares`, an
  // expiry is noted.
  std::shared_ptr<UploadBudget::Wait> Ask(const std::string& name, std::size_t bytes) {
    return budget.Ask(
        bytes,
        [this, name](UploadBudget::Share s) {
          events.push_back("granted " + name);
          shares.push_back(std::move(s));
        },
        [this, name] { events.push_back("expired " + name); });
  }

  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  UploadBudget budget{100, kLimit, clock};
  std::vector<std::string> events;
  std::vector<UploadBudget::Share> shares;
};

TEST_F(UploadQueue, ServesAtOnceWhatFitsAndTheRestInTheOrderAsked) {
  EXPECT_EQ(Ask("first", 60), nullptr);  // fits: served on the asking thread
  EXPECT_EQ(events, std::vector<std::string>{"granted first"});
  EXPECT_EQ(budget.InUse(), 60u);

  auto big = Ask("big", 50);
  auto small = Ask("small", 10);  // would fit now, but waits behind "big"
  auto last = Ask("last", 41);
  ASSERT_TRUE(big && small && last);
  EXPECT_EQ(budget.Waiting(), 3u);
  EXPECT_FALSE(budget.TryTake(1)) << "nobody overtakes those who wait";

  shares.front().Release();  // 60 back: "big" and "small" fit, "last" not beside them
  EXPECT_EQ(events, (std::vector<std::string>{"granted first", "granted big", "granted small"}));
  EXPECT_EQ(budget.InUse(), 60u);
  EXPECT_EQ(budget.Waiting(), 1u);

  shares[1].Release();  // "big" done
  EXPECT_EQ(events.back(), "granted last");
  EXPECT_EQ(budget.InUse(), 51u);
  shares.clear();
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_FALSE(last->Cancel()) << "served: no longer in the queue";
}

TEST_F(UploadQueue, TheReleasingThreadServesTheNextOneAfterTheOtherWithoutNesting) {
  auto held = budget.TryTake(100);
  ASSERT_TRUE(held);
  // Each served upload gives its share back at once, which serves the next.
  int depth = 0;
  int deepest = 0;
  std::vector<std::thread::id> threads;
  std::vector<std::shared_ptr<UploadBudget::Wait>> waits;
  for (int i = 0; i < 5; ++i) {
    waits.push_back(budget.Ask(
        80,
        [&](UploadBudget::Share s) {
          deepest = std::max(deepest, ++depth);
          threads.push_back(std::this_thread::get_id());
          s.Release();
          --depth;
        },
        [] {}));
  }
  std::thread releaser([&] { held->Release(); });
  const std::thread::id releasing = releaser.get_id();
  releaser.join();
  ASSERT_EQ(threads.size(), 5u);
  for (const auto& t : threads) EXPECT_EQ(t, releasing);
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_EQ(budget.Waiting(), 0u);
}

TEST_F(UploadQueue, AnUploadThatLeavesGivesBackNothingAndHoldsNothing) {
  auto held = budget.TryTake(70);
  ASSERT_TRUE(held);
  // What the leaving upload's callbacks hold (its file, its answer) goes
  // when it leaves.
  auto belongings = std::make_shared<int>(0);
  std::weak_ptr<int> watch = belongings;
  auto leaving = budget.Ask(
      50, [&, belongings](UploadBudget::Share) { events.push_back("granted leaving"); },
      [&, belongings] { events.push_back("expired leaving"); });
  belongings.reset();
  auto behind = Ask("behind", 20);  // fits beside the 70, but waits behind "leaving"
  ASSERT_TRUE(leaving && behind);
  EXPECT_FALSE(watch.expired());

  EXPECT_TRUE(leaving->Cancel());
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(leaving->Cancel());
  EXPECT_EQ(budget.InUse(), 70u);
  EXPECT_TRUE(events.empty()) << "leaving serves nobody; the next release does";

  held->Release();
  EXPECT_EQ(events, std::vector<std::string>{"granted behind"});
  EXPECT_EQ(budget.InUse(), 20u);
  clock->Advance(kLimit);
  EXPECT_EQ(events.size(), 1u) << "neither callback of the one that left ever runs";
}

TEST_F(UploadQueue, AWaitEndsAtItsLimit) {
  auto held = budget.TryTake(100);
  ASSERT_TRUE(held);
  auto first = Ask("first", 10);
  clock->Advance(kLimit / 2);
  auto second = Ask("second", 10);
  clock->Advance(kLimit / 2 - 1ns);
  EXPECT_TRUE(events.empty());
  clock->Advance(1ns);
  EXPECT_EQ(events, std::vector<std::string>{"expired first"});
  EXPECT_FALSE(first->Cancel());
  EXPECT_EQ(budget.Waiting(), 1u);

  held->Release();  // "second" is served; its limit passes without effect
  clock->Advance(kLimit);
  EXPECT_EQ(events, (std::vector<std::string>{"expired first", "granted second"}));
  EXPECT_EQ(budget.InUse(), 10u);
}

TEST_F(UploadQueue, MoreThanTheWholeNeverWaits) {
  EXPECT_EQ(Ask("huge", 101), nullptr);
  EXPECT_EQ(events, std::vector<std::string>{"expired huge"});
  EXPECT_EQ(budget.Waiting(), 0u);
  EXPECT_EQ(budget.InUse(), 0u);
}

}  // namespace
