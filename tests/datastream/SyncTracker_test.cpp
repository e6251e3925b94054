#include "datastream/SyncTracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/LogCapture.hpp"
#include "support/ManualClock.hpp"

namespace {

using namespace std::chrono_literals;

// A datagram of records naming the given channels (only the bytes the tracker reads).
std::vector<std::uint8_t> Datagram(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& ids) {
  std::vector<std::uint8_t> d(ids.size() * 60);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    d[i * 60] = ids[i].first;
    d[i * 60 + 1] = ids[i].second;
  }
  return d;
}

class SyncTrackerTest : public ::testing::Test {
 protected:
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  datastream::SyncTracker tracker{clock};
  testsupport::LogCapture logs;
};

TEST_F(SyncTrackerTest, FirstDatagramIsTrackedAndAnswersTrue) {
  EXPECT_TRUE(tracker.IsSynced(Datagram({{2, 5}, {2, 6}}), 777));
  EXPECT_EQ(tracker.ID(), (std::array<std::uint8_t, 2>{2, 5}));
  EXPECT_EQ(tracker.Sequence(), 777u);
}

TEST_F(SyncTrackerTest, FollowsTheTrackedChannelsCounter) {
  struct Step {
    const char* what;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> ids;
    std::uint32_t seq;
    bool synced;
    std::uint32_t tracked;  // Sequence afterwards
  };
  const std::vector<Step> steps = {
      {"first", {{1, 1}, {1, 2}}, 5000, true, 5000},
      {"other rack", {{2, 1}}, 3, false, 5000},
      {"same rack, channel absent", {{1, 2}, {1, 3}}, 3, false, 5000},
      {"found at a later record", {{1, 2}, {1, 1}}, 5001, false, 5001},
      {"step back", {{1, 1}}, 4980, false, 4980},
      {"restart", {{1, 1}}, 3, true, 3},
      {"low counter, no restart", {{1, 1}}, 4, false, 4},
      {"from 101 to 99 is too small a drop", {{1, 1}}, 101, false, 101},
      {"", {{1, 1}}, 99, false, 99},
      {"from 200 to 99: drop above 50", {{1, 1}}, 200, false, 200},
      {"", {{1, 1}}, 99, true, 99},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    std::vector<std::uint8_t> d = Datagram(s.ids);
    EXPECT_EQ(tracker.IsSynced(d, s.seq), s.synced);
    EXPECT_EQ(tracker.Sequence(), s.tracked);
    EXPECT_EQ(tracker.ID(), (std::array<std::uint8_t, 2>{1, 1}));
  }
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(SyncTrackerTest, MissingChannelIsDroppedAfter100ms) {
  ASSERT_TRUE(tracker.IsSynced(Datagram({{1, 1}}), 10));
  clock->Advance(100ms);  // exactly 100 ms: still present
  EXPECT_FALSE(tracker.IsSynced(Datagram({{2, 1}}), 11));
  clock->Advance(1ns);  // a datagram of another rack does not count as seeing it
  EXPECT_TRUE(tracker.IsSynced(Datagram({{2, 4}}), 12));
  EXPECT_EQ(tracker.ID(), (std::array<std::uint8_t, 2>{2, 4}));
  EXPECT_EQ(tracker.Sequence(), 12u);
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN sync: resetting tracker. id: [1 1] has been missing\n"), std::string::npos)
      << lines[0];
}

TEST_F(SyncTrackerTest, DatagramsAreJudgedByWhenTheyArrivedNotWhenTheyAreSeen) {
  // Datagrams 10 ms apart that were read late (a stalled reader) keep the
  // channel present however late the tracker sees them ...
  ASSERT_TRUE(tracker.IsSynced(Datagram({{1, 1}}), 10, 0ms));
  clock->Advance(500ms);
  for (std::uint32_t s = 11; s <= 30; ++s) {
    EXPECT_FALSE(tracker.IsSynced(Datagram({{1, 1}}), s, std::chrono::milliseconds(10 * (s - 10))));
  }
  // ... and a gap of more than 100 ms between arrivals is missing, even
  // when the tracker sees both datagrams at once.
  EXPECT_TRUE(tracker.IsSynced(Datagram({{1, 1}}), 31, 200ms + 100ms + 1ns));
  EXPECT_EQ(tracker.Sequence(), 31u);
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN sync: resetting tracker. id: [1 1] has been missing\n"), std::string::npos)
      << lines[0];
}

}  // namespace
