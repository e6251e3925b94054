/*
 * Tests the worker store that is built from a channel map. It must hold one worker per (rack,
 * unit) pair, return a null pointer for unknown keys, and let a worker share its settings object
 * with the map. The tests also check that iteration stops when the callback returns false, that
 * ResetAll clears every worker's sequence, sweep flag and held counts, and that adding under an
 * existing key replaces the worker. Each worker's rate limiter reads the clock given to the store.
 */
#include "datastream/WorkerStore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "datastream/Worker.hpp"
#include "helpers/IntegratedData.hpp"
#include "shared/WorkerStates.hpp"
#include "support/LogCapture.hpp"

namespace {

using namespace std::chrono_literals;

// Rack 1 with units 1, 2, 12 and rack 3 with units 1, 5.
void TwoRacks(shared::Channels& ch) {
  for (std::uint8_t cu : {1, 2, 12}) EXPECT_FALSE(ch.AddChannel(1, cu));
  for (std::uint8_t cu : {1, 5}) EXPECT_FALSE(ch.AddChannel(3, cu));
}

TEST(WorkerStore, OneWorkerPerChannel) {
  testsupport::LogCapture logs;
  shared::Channels channels;
  TwoRacks(channels);
  auto store = datastream::NewWorkerStore(channels);
  ASSERT_TRUE(store.Ok());
  auto& s = **store;
  EXPECT_EQ(s.Length(), 5u);

  auto w = s.GetWorker({3, 5});
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->GetIDs(), (std::pair<std::uint8_t, std::uint8_t>{3, 5}));
  EXPECT_EQ(&w->GetConfig(), channels.Get(29).get());  // shared with the channel map, rank 2 × 12 + 5
  EXPECT_EQ(w->GetDataIntergratedData(0).Rank, 29u);
  // Rack 2 has no units and rack 1 has no unit 3, so both lookups miss.
  EXPECT_EQ(s.GetWorker({2, 1}), nullptr);
  EXPECT_EQ(s.GetWorker({1, 3}), nullptr);

  const auto lines = logs.Lines();
  for (const char* text : {"datastream.store: adding worker 1 1", "datastream.store: adding worker 1 12",
                           "datastream.store: adding worker 3 5"}) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(" INFO ") != std::string::npos && l.find(text) != std::string::npos;
    })) << text;
  }
}

TEST(WorkerStore, AllResetAllAndAddWorker) {
  shared::Channels channels;
  TwoRacks(channels);
  auto store = datastream::NewWorkerStore(channels);
  ASSERT_TRUE(store.Ok());
  auto& s = **store;

  std::vector<shared::WorkerKey> keys;
  s.All([&](const shared::WorkerKey& k, shared::Worker& w) {
    EXPECT_EQ(w.GetIDs(), (std::pair<std::uint8_t, std::uint8_t>{k[0], k[1]}));
    keys.push_back(k);
    return true;
  });
  EXPECT_EQ(keys.size(), 5u);
  int visited = 0;
  // Returning false stops the walk: the first call returns true (1 < 2) and the second returns
  // false, so only two of the five workers are visited.
  s.All([&](const shared::WorkerKey&, shared::Worker&) { return ++visited < 2; });
  EXPECT_EQ(visited, 2);

  helpers::Outbox<helpers::IntegratedData> q(100);
  types::UDPChannelUnitRcv r;
  r.Sequence = 10;
  r.Counts = 5;
  s.All([&](const shared::WorkerKey&, shared::Worker& w) {
    // A sequence of 10 with size 100 leaves its counts in the open window, so the reset below has
    // held data to clear.
    w.IntegrateData(r, 100, q);
    w.GetStates().IvRunning = true;
    return true;
  });
  s.ResetAll(4321);
  s.All([&](const shared::WorkerKey&, shared::Worker& w) {
    EXPECT_EQ(w.GetStates().Sequence.load(), 4321u);
    EXPECT_FALSE(w.GetStates().IvRunning.load());
    EXPECT_EQ(w.GetDataIntergratedData(0).Counts, 0u);
    return true;
  });

  // A second worker under the same key replaces the first.
  auto replacement = std::make_shared<datastream::WorkerData>(std::make_shared<shared::ChannelUnit>(1, 1));
  // The key is already present, so the count stays at five and the lookup returns the new object.
  s.AddWorker({1, 1}, replacement);
  EXPECT_EQ(s.Length(), 5u);
  EXPECT_EQ(s.GetWorker({1, 1}), replacement);
}

// Every worker has its own 1 s limiter on the store's clock.
TEST(WorkerStore, RateLimiterPerChannel) {
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  shared::Channels channels;
  TwoRacks(channels);
  // The store's clock reads the shared atomic, so the test sets the time by hand.
  auto store = datastream::NewWorkerStore(channels, [now] { return std::chrono::nanoseconds(now->load()); });
  ASSERT_TRUE(store.Ok());
  auto a = (*store)->GetWorker({1, 1});
  auto b = (*store)->GetWorker({3, 1});
  // At time 0 no full second has passed, so the first tick is refused.
  EXPECT_FALSE(a->GetRateLimiter().TryTick());
  *now += std::chrono::nanoseconds(1s).count();
  EXPECT_TRUE(a->GetRateLimiter().TryTick());
  EXPECT_FALSE(a->GetRateLimiter().TryTick());
  EXPECT_TRUE(b->GetRateLimiter().TryTick());
  *now += std::chrono::nanoseconds(999ms).count();
  // The interval counts from a's last accepted tick at 1 s, so 1.999 s is still too early and 2 s
  // passes.
  EXPECT_FALSE(a->GetRateLimiter().TryTick());
  *now += std::chrono::nanoseconds(1ms).count();
  EXPECT_TRUE(a->GetRateLimiter().TryTick());
}

}  // namespace
