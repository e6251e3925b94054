// Recording on the real program ("-sim"): a recording killed with SIGKILL
// keeps what its last timer flush wrote and the next start saves it as the
// JSON export, the temperature history survives the kill and a restart,
// and a recording stopped normally holds every count
// frame that "/counts" clients saw meanwhile, in "recording.h5" and in
// "recording.json".

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "caching/HDF5Context.hpp"
#include "caching/TemperatureHDF5Context.hpp"
#include "support/CountFrameReader.hpp"
#include "support/Hdf5Reader.hpp"
#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"
#include "support/WsTestClient.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::CountFrame;
using testsupport::ServerProcess;

constexpr std::uint16_t kPort = 8080;
constexpr std::int64_t kFlushMs = 5000;  // the recorder's timer flush

std::vector<std::string> ServerArgs(const testsupport::TempDir& dir) {
  return {"-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp", "-sim"};
}

std::string Log(const testsupport::TempDir& dir) { return testsupport::ReadFile(dir / "logs/server.log"); }

::testing::AssertionResult Listening(const ServerProcess& server, const testsupport::TempDir& dir) {
  if (testsupport::WaitForListener(kPort, 30s)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no HTTP listener\noutput:\n" << server.Output() << "\nlog:\n" << Log(dir);
}

// One JSON-RPC call; the reply's "result" (null when there is none).
nlohmann::json Call(const std::string& method, const std::string& params) {
  auto j = nlohmann::json::parse(testsupport::RpcCall(kPort, method, params), nullptr, false);
  if (j.is_discarded() || !j.contains("result")) return nlohmann::json();
  return j["result"];
}

// (rank, window time) -> counts
using Counts = std::map<std::pair<std::uint32_t, std::int64_t>, std::uint32_t>;

// What "/counts" showed since it was last cleared, as windows keyed by rank
// and time. The reader connects again when the server drops it (while the
// racks synchronise frames can come in bursts, and a loaded machine can fall
// behind), so the checks compare only what it saw.
class CountsReader {
 public:
  ::testing::AssertionResult Start() { return reader_.Start(); }
  void Stop() { reader_.Stop(); }
  // Waits until `n` count items arrived after this call; false at the deadline.
  bool WaitMore(std::size_t n, std::chrono::milliseconds timeout) const {
    return reader_.WaitFrom(
        reader_.Size(), [n](std::span<const CountFrame> fs) { return ItemsOfSize(fs, std::nullopt) >= n; }, timeout);
  }
  // Why the stream last ended, or "" when it never did.
  std::string Ended() const { return reader_.Ended(); }
  // Forgets what was read so far.
  void Clear() { from_ = reader_.Size(); }
  // The count items read so far.
  std::size_t Size() const { return ItemsOfSize(reader_.Frames(from_), std::nullopt); }
  Counts Snapshot() const { return OfSize(std::nullopt); }
  // Returns as soon as the next frame has been read; false at the deadline.
  bool WaitNextFrame(std::chrono::milliseconds timeout) const {
    return reader_.WaitFrom(
        reader_.Size(), [](std::span<const CountFrame> fs) { return !fs.empty(); }, timeout);
  }
  // The windows read so far whose latest frame named integration size
  // `size` (any size when none is given).
  Counts OfSize(std::optional<std::uint32_t> size) const {
    std::map<std::pair<std::uint32_t, std::int64_t>, std::pair<std::uint32_t, std::uint32_t>> latest;  // counts, size
    for (const CountFrame& f : reader_.Frames(from_)) {
      for (const auto& i : f.Items) latest[{i.Rank, f.Time}] = {i.Counts, f.Size};
    }
    Counts out;
    for (const auto& [k, v] : latest) {
      if (!size || v.second == *size) out[k] = v.first;
    }
    return out;
  }
  // Waits until `n` count items of integration size `size` have been read;
  // false at the deadline.
  bool WaitOfSize(std::uint32_t size, std::size_t n, std::chrono::milliseconds timeout) const {
    return reader_.WaitFrom(
        from_, [size, n](std::span<const CountFrame> fs) { return ItemsOfSize(fs, size) >= n; }, timeout);
  }

 private:
  // The count items of the frames of integration size `size` (of any size
  // when none is given).
  static std::size_t ItemsOfSize(std::span<const CountFrame> frames, std::optional<std::uint32_t> size) {
    std::size_t n = 0;
    for (const CountFrame& f : frames) n += (!size || f.Size == *size) ? f.Items.size() : 0;
    return n;
  }

  testsupport::CountFrameReader reader_{kPort};
  std::size_t from_ = 0;  // the first frame not cleared
};

Counts FileCounts(const std::string& path) {
  Counts out;
  testsupport::Hdf5Reader r(path);
  for (const auto& g : r.Groups()) {
    for (const auto& rec : r.Records<caching::RecordingDataPoint>(g)) out[{std::stoul(g), rec.Time}] = rec.Counts;
  }
  return out;
}

// The counts of a recording's JSON export, given as text.
Counts JsonCountsOf(const std::string& text) {
  Counts out;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return out;
  for (const auto& [key, entry] : j.items()) {
    for (const auto& p : entry["data"]) {
      out[{entry["rank"].get<std::uint32_t>(), p["time"].get<std::int64_t>()}] = p["counts"].get<std::uint32_t>();
    }
  }
  return out;
}

Counts JsonCounts(const std::string& path) { return JsonCountsOf(testsupport::ReadFile(path)); }

// True once the first microcontroller record (it carries "temperatures") has
// come on "/updates": the simulated racks are synchronised from then on.
bool WaitSynced(std::chrono::milliseconds timeout) {
  testsupport::WsTestClient updates;
  if (updates.Connect(kPort, "/updates")) return false;
  for (const auto until = Clock::now() + timeout; Clock::now() < until;) {
    const auto r = updates.Read(1s);
    if (r.frame && r.frame->data.find("\"temperatures\"") != std::string::npos) return true;
  }
  return false;
}

// Acquisition on with windows of `intTimeMs` (10 ms: integration size 1); once the racks are
// synchronised and their windows follow each other, recording on. What the
// reader saw before is forgotten: windows before the synchronisation may
// restart and repeat times.
::testing::AssertionResult StartRecording(CountsReader& counts, int intTimeMs = 10) {
  const auto settings =
      Call("setSettings", R"({"backend":{"isRunning":true,"intTime":)" + std::to_string(intTimeMs) + "}}");
  if (settings.is_null()) return ::testing::AssertionFailure() << "setSettings failed";
  if (!WaitSynced(30s)) return ::testing::AssertionFailure() << "racks not synchronised";
  if (!counts.WaitMore(12 * 50, 60s)) {
    return ::testing::AssertionFailure() << "no count frames; stream: " << counts.Ended() << "; items so far "
                                         << counts.Size();
  }
  counts.Clear();
  const auto rec = Call("setRecord", R"({"value":true})");
  if (rec != nlohmann::json{{"value", true}})
    return ::testing::AssertionFailure() << "setRecord answered " << rec.dump();
  return ::testing::AssertionSuccess();
}

TEST(Recording, KilledRecordingKeepsItsLastFlushAndTheHistorySurvives) {
  QUILLON_RUN_ISOLATED(
      [] {
        testsupport::TempDir dir;
        const std::string h5 = dir / "tmp/recordings/recording.h5";
        const std::string temperature = dir / "tmp/temperature/temperature.h5";

        // A first run that stops normally leaves temperature samples on disk.
        {
          ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
          ASSERT_TRUE(Listening(server, dir));
          testsupport::WsTestClient updates;
          ASSERT_FALSE(updates.Connect(kPort, "/updates"));
          bool sample = false;
          for (const auto until = Clock::now() + 15s; !sample && Clock::now() < until;) {
            const auto r = updates.Read(1s);
            sample = r.frame && r.frame->data.find("\"temperatures\"") != std::string::npos;
          }
          ASSERT_TRUE(sample) << Log(dir);
          ASSERT_TRUE(server.Signal(SIGTERM));
          ASSERT_EQ(server.WaitExit(30s), 0) << server.Output();
        }
        std::vector<caching::TemperatureDataPoint> stored;
        {
          testsupport::Hdf5Reader r(temperature);
          ASSERT_TRUE(r.Ok());
          stored = r.Records<caching::TemperatureDataPoint>("1");
        }
        ASSERT_FALSE(stored.empty());

        // The second run records and is killed.
        Counts seen;
        {
          ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
          ASSERT_TRUE(Listening(server, dir));
          CountsReader counts;
          ASSERT_TRUE(counts.Start());
          ASSERT_TRUE(StartRecording(counts)) << server.Output() << Log(dir);
          std::this_thread::sleep_for(12s);  // the scenario itself: record for 12 s
          ASSERT_TRUE(server.Signal(SIGKILL));
          server.WaitExit(10s);
          counts.Stop();
          seen = counts.Snapshot();
        }
        ASSERT_FALSE(seen.empty());
        const std::int64_t lastSeen = seen.rbegin()->first.second;

        // The file opens; every record matches what "/counts" showed; and every
        // window from the first record up to the last flush is there.
        const Counts file = FileCounts(h5);
        ASSERT_FALSE(file.empty()) << "nothing flushed";
        std::int64_t first = INT64_MAX, last = 0;
        for (const auto& [k, v] : file) {
          first = std::min(first, k.second);
          last = std::max(last, k.second);
          const auto it = seen.find(k);
          ASSERT_NE(it, seen.end()) << "rank " << k.first << " time " << k.second;
          EXPECT_EQ(it->second, v);
        }
        for (const auto& [k, v] : seen) {
          if (k.second >= first && k.second <= last) {
            ASSERT_TRUE(file.count(k)) << "missing rank " << k.first << " time " << k.second;
          }
        }
        // At most one flush period (and the time the kill took) is lost.
        EXPECT_GE(last, lastSeen - kFlushMs - 2000);

        // The history file was open for writing when the process died: it opens
        // and keeps every sample of the first run.
        {
          testsupport::Hdf5Reader r(temperature);
          ASSERT_TRUE(r.Ok());
          const auto after = r.Records<caching::TemperatureDataPoint>("1");
          ASSERT_GE(after.size(), stored.size());
          for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(after[i].Time, stored[i].Time);
          stored = after;
        }

        // After a restart the replayed history holds the stored samples: the
        // newest one is the last sample the sensor history reports until the
        // boards send a new one (about 6 s after start). The start saved the
        // killed recording: its JSON download holds every record the file
        // held, and the file is empty again.
        {
          ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
          ASSERT_TRUE(Listening(server, dir));
          const auto download = testsupport::Fetch(kPort, "GET", "/download/recording");
          ASSERT_TRUE(download.has_value());
          ASSERT_EQ(download->status, 200u) << download->body << Log(dir);
          EXPECT_TRUE(JsonCountsOf(download->body) == file)
              << JsonCountsOf(download->body).size() << " records downloaded, " << file.size() << " in the file";
          EXPECT_TRUE(FileCounts(h5).empty());
          const auto settings = Call("getSettings", "null");
          ASSERT_TRUE(settings.contains("temperature")) << settings.dump();
          EXPECT_DOUBLE_EQ(settings["temperature"]["1"].value("temperature", -1.0), stored.back().Temp);
          EXPECT_DOUBLE_EQ(settings["temperature"]["1"].value("voltage", -1.0), stored.back().Voltage);
          EXPECT_EQ(Log(dir).find("failed to load history"), std::string::npos);
          ASSERT_TRUE(server.Signal(SIGTERM));
          EXPECT_EQ(server.WaitExit(30s), 0) << server.Output();
        }
      },
      std::chrono::seconds(150));  // three runs of the program under the sanitizers
}

TEST(Recording, StoppedRecordingHoldsEveryFrameSentMeanwhile) {
  QUILLON_RUN_ISOLATED(
      [] {
        testsupport::TempDir dir;
        ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
        ASSERT_TRUE(Listening(server, dir));
        CountsReader counts;
        ASSERT_TRUE(counts.Start());
        ASSERT_TRUE(StartRecording(counts, 20)) << server.Output() << Log(dir);
        // The program may run behind the boards' clock, and a frame may wait
        // in the client's socket: neither a window's date nor the moment the
        // client reads it tells whether the program handled it before or
        // after a switch. A change of the integration size asked after the
        // switch's answer does: every frame that names the new size was
        // handled after it. Each recording holds every window of size 1
        // (asked after its start's answer) that the client had before it
        // asked for the stop, and none of the size asked after the stop's
        // answer (one of its own for each recording).
        //
        // The stop is asked as soon as a frame has come, while the recorder
        // may still hold that window in its queue; whether it does depends
        // on when its task last collected, so the recording is started and
        // stopped a few times.
        for (std::uint32_t round = 0; round < 4; ++round) {
          SCOPED_TRACE("recording " + std::to_string(round + 1));
          const std::uint32_t afterSize = 3 + round;
          if (round > 0) {
            counts.Clear();
            ASSERT_EQ(Call("setRecord", R"({"value":true})"), (nlohmann::json{{"value", true}}));
          }
          ASSERT_FALSE(Call("setSettings", R"({"backend":{"intTime":10}})").is_null());
          // A second of frames of 12 channels.
          ASSERT_TRUE(counts.WaitOfSize(1, 12 * 100, 60s)) << "stream: " << counts.Ended() << "\n" << Log(dir);
          ASSERT_TRUE(counts.WaitNextFrame(10s)) << "stream: " << counts.Ended();
          const Counts during = counts.OfSize(1);  // what the client had before it asked for the stop
          EXPECT_EQ(Call("setRecording", R"({"value":false})"), (nlohmann::json{{"value", false}}));
          ASSERT_FALSE(
              Call("setSettings", R"({"backend":{"intTime":)" + std::to_string(10 * afterSize) + "}}").is_null());
          ASSERT_TRUE(counts.WaitOfSize(afterSize, 12 * 10, 60s)) << "stream: " << counts.Ended() << "\n" << Log(dir);
          const Counts after = counts.OfSize(afterSize);

          const Counts file = FileCounts(dir / "tmp/recordings/recording.h5");
          const Counts json = JsonCounts(dir / "tmp/recordings/recording.json");
          EXPECT_EQ(file, json);
          std::size_t missing = 0;
          for (const auto& [k, v] : during) {
            const auto it = file.find(k);
            if (it == file.end() || it->second != v) ++missing;
          }
          EXPECT_EQ(missing, 0u) << "of " << during.size();
          std::size_t late = 0;
          for (const auto& [k, v] : after) late += file.count(k);
          EXPECT_EQ(late, 0u) << "of " << after.size() << " windows handled after the stop's answer are recorded";
        }
        counts.Stop();
        ASSERT_TRUE(server.Signal(SIGTERM));
        EXPECT_EQ(server.WaitExit(30s), 0) << server.Output();
      },
      std::chrono::seconds(200));
}

}  // namespace
