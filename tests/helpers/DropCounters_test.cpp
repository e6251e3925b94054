/*
 * Tests the drop counters: the shared instance starts with all eleven at zero and is a single
 * object; each atomic member shows up in Snapshot under its own camel-case name; concurrent
 * relaxed increments all land; and the snapshot encodes as a JSON object with its keys in text
 * order. Each test after the first builds its own DropCounters, so counts made in one test never
 * show in another.
 */
#include "helpers/DropCounters.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "helpers/Json.hpp"

namespace {

// Expects that nothing else in the test process has touched the shared instance. The expected map
// names all eleven counters, so an added or renamed counter fails this equality.
TEST(DropCounters, FreshProcessReportsAllElevenAsZero) {
  const auto snap = helpers::Drops().Snapshot();
  const std::map<std::string, std::uint64_t> want = {
      {"integratedDataChannelFull", 0}, {"ivChannelFull", 0},        {"updateChannelFull", 0},
      {"statusChannelFull", 0},         {"pllChannelFull", 0},       {"temperatureChannelFull", 0},
      {"recordingQueueFull", 0},        {"temperatureQueueFull", 0}, {"wsClientDropped", 0},
      {"cuUdpReadErrors", 0},           {"mcuUdpReadErrors", 0},
  };
  EXPECT_EQ(snap, want);
  // Drops() must hand out the same object on each call, so that every caller increments one shared
  // set.
  EXPECT_EQ(&helpers::Drops(), &helpers::Drops());
}

TEST(DropCounters, EachCounterReportsUnderItsOwnName) {
  helpers::DropCounters c;
  struct Case {
    std::atomic<std::uint64_t>* counter;
    const char* name;
  };
  const Case cases[] = {
      {&c.IntegratedDataChannelFull, "integratedDataChannelFull"},
      {&c.IvChannelFull, "ivChannelFull"},
      {&c.UpdateChannelFull, "updateChannelFull"},
      {&c.StatusChannelFull, "statusChannelFull"},
      {&c.PllChannelFull, "pllChannelFull"},
      {&c.TemperatureChannelFull, "temperatureChannelFull"},
      {&c.RecordingQueueFull, "recordingQueueFull"},
      {&c.TemperatureQueueFull, "temperatureQueueFull"},
      {&c.WsClientDropped, "wsClientDropped"},
      {&c.CuUdpReadErrors, "cuUdpReadErrors"},
      {&c.McuUdpReadErrors, "mcuUdpReadErrors"},
  };
  // Counter i grows i+1 times, so a swapped name shows as a wrong value.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (std::size_t k = 0; k <= i; ++k) ++*cases[i].counter;
  }
  // A name used twice would collapse into one map key and shrink the snapshot, so the size check
  // catches it along with any extra entry.
  const auto snap = c.Snapshot();
  ASSERT_EQ(snap.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(snap.count(cases[i].name), 1u);
    // Worked example: the fifth case, PllChannelFull, was incremented five times, so its name must
    // map to 5.
    EXPECT_EQ(snap.at(cases[i].name), i + 1);
  }
}

TEST(DropCounters, ConcurrentIncrementsAreNotLost) {
  helpers::DropCounters c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c] {
      // Four threads of 10000 relaxed increments each must total 4 × 10000 = 40000. Relaxed order
      // is enough because the count is read only after every join.
      for (int i = 0; i < 10000; ++i) c.WsClientDropped.fetch_add(1, std::memory_order_relaxed);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Snapshot().at("wsClientDropped"), 40000u);
}

TEST(DropCounters, SnapshotWritesAsJsonObjectWithKeysInTextOrder) {
  helpers::DropCounters c;
  // Only one counter is nonzero, so its place in the output shows the key order: cuUdpReadErrors
  // comes first as text, though the other tests list it tenth.
  c.CuUdpReadErrors = 3;
  auto json = helpers::json::Encode(c.Snapshot());
  ASSERT_TRUE(json.Ok());
  EXPECT_EQ(*json,
            "{\"cuUdpReadErrors\":3,\"integratedDataChannelFull\":0,\"ivChannelFull\":0,"
            "\"mcuUdpReadErrors\":0,\"pllChannelFull\":0,\"recordingQueueFull\":0,"
            "\"statusChannelFull\":0,\"temperatureChannelFull\":0,\"temperatureQueueFull\":0,"
            "\"updateChannelFull\":0,\"wsClientDropped\":0}");
}

}  // namespace
