// Re-synchronisation of the racks on the real program, with the test as rack
// 1: its channel units send a datagram every 10 ms whose counts name the
// sequence and the unit, so every count the program reports tells which
// window it integrates. The rack's counter restarts once (a sync) and falls
// silent once (as when the racks are switched off and on); each time the
// program starts over at the new sequence, whose own records are not
// counted. With an integration of one sequence, the window of that sequence
// holds no record: it must appear neither on "/counts" nor in the
// recording, and no other window may go missing.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "caching/HDF5Context.hpp"
#include "support/CountFrameReader.hpp"
#include "support/Hdf5Reader.hpp"
#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"
#include "support/UdpPeer.hpp"
#include "types/UDPChannelUnitRcv.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ServerProcess;

constexpr std::uint16_t kHttpPort = 8080;
constexpr std::uint16_t kCuPort = 5005;
constexpr std::uint8_t kRack = 1;
constexpr std::uint8_t kUnits = 12;  // the default channels: rack 1, units 1 to 12

std::vector<std::string> ServerArgs(const testsupport::TempDir& dir) {
  return {"-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp"};
}

std::string Log(const testsupport::TempDir& dir) { return testsupport::ReadFile(dir / "logs/server.log"); }

nlohmann::json Call(const std::string& method, const std::string& params) {
  auto j = nlohmann::json::parse(testsupport::RpcCall(kHttpPort, method, params), nullptr, false);
  if (j.is_discarded() || !j.contains("result")) return nlohmann::json();
  return j["result"];
}

// The counts unit `cu` reports in sequence `seq`: never 0, and unique.
std::uint32_t CountsOf(std::uint32_t seq, std::uint8_t cu) { return seq * 100 + cu; }
std::uint32_t SequenceOf(std::uint32_t counts) { return counts / 100; }

// One datagram of the rack: a record of every unit for `seq`.
std::vector<std::uint8_t> Datagram(std::uint32_t seq) {
  std::vector<std::uint8_t> out(kUnits * types::UDPChannelUnitRcv::Size);
  for (std::uint8_t cu = 1; cu <= kUnits; ++cu) {
    types::UDPChannelUnitRcv r;
    r.McuId = kRack;
    r.CuId = cu;
    r.Sequence = seq;
    r.Counts = CountsOf(seq, cu);
    r.Encode(out.data() + (cu - 1) * types::UDPChannelUnitRcv::Size);
  }
  return out;
}

using testsupport::CountFrame;
using testsupport::CountItem;

// True once a frame holds a window of sequence `seq`.
bool HoldsSequence(std::span<const CountFrame> frames, std::uint32_t seq) {
  for (const CountFrame& f : frames) {
    for (const CountItem& i : f.Items) {
      if (SequenceOf(i.Counts) == seq) return true;
    }
  }
  return false;
}

// Sends sequences `from` to `to` 10 ms apart, as the boards do; the longest
// gap between two sends is kept, since a gap beyond 100 ms would be a
// re-synchronisation the test did not ask for.
class Rack {
 public:
  void Run(std::uint32_t from, std::uint32_t to) {
    auto next = Clock::now();
    for (std::uint32_t s = from; s <= to; ++s) {
      std::this_thread::sleep_until(next);  // the boards' pace, not a wait for a result
      const auto now = Clock::now();
      if (sent_) longest_ = std::max(longest_, now - *sent_);
      peer_.Send(Datagram(s), kCuPort);
      sent_ = now;
      next = std::max(next + 10ms, now);
    }
  }
  void Silence() { sent_.reset(); }
  Clock::duration Longest() const { return longest_; }

 private:
  testsupport::UdpPeer peer_;
  std::optional<Clock::time_point> sent_;
  Clock::duration longest_{0};
};

// (rank) -> (time, counts) of the recording, in file order.
std::map<std::uint32_t, std::vector<caching::RecordingDataPoint>> Recorded(const std::string& path) {
  std::map<std::uint32_t, std::vector<caching::RecordingDataPoint>> out;
  testsupport::Hdf5Reader r(path);
  for (const auto& g : r.Groups()) out[std::stoul(g)] = r.Records<caching::RecordingDataPoint>(g);
  return out;
}

// One play of the scenario on a program of its own. `paced` says whether
// the test's rack kept its pace: when it did not, the program saw a
// re-synchronisation the scenario did not plan, and nothing is judged.
void PlayScenario(bool& paced, Clock::duration& longest) {
  paced = false;
  testsupport::TempDir dir;
  ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
  ASSERT_TRUE(testsupport::WaitForListener(kHttpPort, 60s)) << server.Output() << Log(dir);
  const auto channels = Call("getChannels", "null");
  for (std::uint32_t rank = 1; rank <= kUnits; ++rank) {
    ASSERT_TRUE(channels.contains(std::to_string(rank))) << channels.dump();
  }
  // One sequence per window, so the window of a reset's own sequence
  // is a whole window.
  ASSERT_FALSE(Call("setSettings", R"({"backend":{"isRunning":true,"intTime":10}})").is_null());
  // A reader dropped by the server would miss windows, which this test
  // counts: it does not connect again, and a drop fails the test.
  testsupport::CountFrameReader reader(kHttpPort, {.Reconnect = false});
  ASSERT_TRUE(reader.Start());
  ASSERT_EQ(Call("setRecord", R"({"value":true})"), (nlohmann::json{{"value", true}}));

  // Three runs: the first datagram synchronises at 5001; the counter
  // restarts at 1 (a sync); after 400 ms of silence it goes on at 301.
  struct Run {
    std::uint32_t from, to;
  };
  const std::vector<Run> runs = {{5001, 5150}, {1, 150}, {301, 450}};
  Rack rack;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    if (k == 2) {
      rack.Silence();
      std::this_thread::sleep_for(400ms);  // the scenario: the rack is silent
    }
    rack.Run(runs[k].from, runs[k].to);
  }
  longest = rack.Longest();
  if (longest >= 80ms) {
    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.WaitExit(30s), 0) << server.Output();
    return;
  }
  paced = true;
  // The last window of the last run is closed by the next sequence.
  const std::uint32_t last = runs.back().to - 1;
  ASSERT_TRUE(reader.WaitFrom(
      0, [&](std::span<const CountFrame> fs) { return HoldsSequence(fs, last); }, 20s))
      << "stream: " << reader.Ended() << "\n"
      << Log(dir);
  ASSERT_EQ(Call("setRecording", R"({"value":false})"), (nlohmann::json{{"value", false}}));
  reader.Stop();
  ASSERT_EQ(reader.Ended(), "") << "the reader was dropped";

  // The windows every channel must show, in this order: each run's
  // sequences but its first (the reset's own, not counted) and its
  // last (still open when the next reset came, which starts over).
  std::vector<std::uint32_t> want;
  for (const Run& r : runs) {
    for (std::uint32_t s = r.from + 1; s < r.to; ++s) want.push_back(s);
  }

  // "/counts": no zero anywhere, every channel in every frame, and the
  // windows in order without a gap. A frame is dated by the sequence
  // that closed its windows: within a run, date − 10 ms × that
  // sequence is the run's epoch, the same for all its frames.
  const std::vector<CountFrame> frames = reader.Frames();
  std::vector<std::uint32_t> framed;
  std::map<std::size_t, std::set<std::int64_t>> epochs;  // run -> epochs seen
  for (const CountFrame& f : frames) {
    ASSERT_EQ(f.Items.size(), kUnits) << "time " << f.Time;
    const std::uint32_t seq = SequenceOf(f.Items[0].Counts);
    for (const CountItem& i : f.Items) {
      ASSERT_NE(i.Counts, 0u) << "a zero count at time " << f.Time << " rank " << i.Rank;
      EXPECT_EQ(i.Counts, CountsOf(seq, static_cast<std::uint8_t>(i.Rank))) << "time " << f.Time;
    }
    framed.push_back(seq);
    for (std::size_t k = 0; k < runs.size(); ++k) {
      if (seq >= runs[k].from && seq <= runs[k].to) {
        epochs[k].insert(f.Time - 10 * static_cast<std::int64_t>(seq + 1));
      }
    }
  }
  EXPECT_EQ(framed, want);
  for (const auto& [run, e] : epochs) EXPECT_EQ(e.size(), 1u) << "run " << run;
  // What was seen, for the record: frames, and the step of the frame
  // times across each reset (10 ms within a run).
  std::string seen = "frames " + std::to_string(frames.size()) + "; steps across the resets:";
  for (std::size_t k = 1; k < frames.size(); ++k) {
    const std::int64_t step = frames[k].Time - frames[k - 1].Time;
    if (step != 10) seen += " " + std::to_string(step) + " ms";
  }
  std::printf("%s\n", seen.c_str());

  // The recording holds the same windows with the same times, and no zero.
  std::map<std::int64_t, std::uint32_t> frameSeq;  // time -> window
  for (const CountFrame& f : frames) frameSeq[f.Time] = SequenceOf(f.Items[0].Counts);
  const auto recorded = Recorded(dir / "tmp/recordings/recording.h5");
  ASSERT_EQ(recorded.size(), kUnits);
  for (const auto& [rank, rows] : recorded) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    std::vector<std::uint32_t> windows;
    for (const auto& row : rows) {
      ASSERT_NE(row.Counts, 0u) << "a zero row at time " << row.Time;
      const std::uint32_t seq = SequenceOf(row.Counts);
      EXPECT_EQ(row.Counts, CountsOf(seq, static_cast<std::uint8_t>(rank)));
      EXPECT_EQ(frameSeq[row.Time], seq) << "time " << row.Time;
      windows.push_back(seq);
    }
    EXPECT_EQ(windows, want);
  }

  ASSERT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.WaitExit(30s), 0) << server.Output();
  // Both resets were taken as such: the silence one says so.
  EXPECT_NE(Log(dir).find("sync: resetting tracker. id: [1 1] has been missing"), std::string::npos) << Log(dir);
}

TEST(Resync, TheResetsOwnWindowIsNeitherFramedNorRecordedAndNoOtherIsLost) {
  QUILLON_RUN_ISOLATED(
      [] {
        // The rack is the test's own sender on a shared machine: when it
        // falls behind its plan the scenario is played again on a fresh
        // program, a few times at most.
        constexpr int kPlays = 5;
        for (int play = 1; play <= kPlays; ++play) {
          bool paced = false;
          Clock::duration longest{};
          PlayScenario(paced, longest);
          if (paced || ::testing::Test::HasFailure()) return;
          std::printf(
              "play %d: the test's rack fell behind its pace (a gap of %lld ms between two sends); "
              "playing again\n",
              play, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
        }
        FAIL() << "the test's rack fell behind its pace in each of " << kPlays << " plays";
      },
      std::chrono::seconds(280));  // up to five plays of a program under the sanitizers
}

}  // namespace
