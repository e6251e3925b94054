// Recording on the real program ("-sim"): a recording killed with SIGKILL
// keeps what its last timer flush wrote and the next start saves it as the
// JSON export, the temperature history survives the kill and a restart,
// and a recording stopped normally holds every count
// frame that "/counts" clients saw meanwhile, in "recording.h5" and in
// "recording.json".

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "caching/HDF5Context.hpp"
#include "caching/TemperatureHDF5Context.hpp"
#include "helpers/LittleEndian.hpp"
#include "support/Hdf5Reader.hpp"
#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"
#include "support/WsTestClient.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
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

// Reads count frames on its own thread: first byte 0, time, integration
// size, then 9 bytes per channel (status, rank, counts). The server drops a
// client whose 16 queued frames are not taken in time; while the racks
// synchronise, frames can come in bursts longer than that, and on a loaded
// test machine the reader can fall behind too, so it connects again and the
// checks compare only what it saw.
class CountsReader {
 public:
  ::testing::AssertionResult Start() {
    client_ = std::make_unique<testsupport::WsTestClient>();
    if (auto ec = client_->Connect(kPort, "/counts")) return ::testing::AssertionFailure() << ec.message();
    thread_ = std::thread([this] {
      while (!stop_) {
        const auto r = client_->Read(200ms);
        if (!r.frame) {
          if (r.TimedOut()) continue;
          {
            std::lock_guard lk(mu_);
            ended_ = r.ec.message() + " (close code " + std::to_string(r.closeCode) + ")";
          }
          while (!stop_) {
            std::this_thread::sleep_for(20ms);  // a pause between attempts, not a wait for a result
            client_ = std::make_unique<testsupport::WsTestClient>();
            if (!client_->Connect(kPort, "/counts")) break;
          }
          continue;
        }
        const auto& b = r.frame->data;
        if (!r.frame->binary || b.size() < 13 || b[0] != 0 || (b.size() - 13) % 9 != 0) continue;
        const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
        const std::int64_t t = helpers::le::GetI64(p + 1);
        const std::uint32_t size = helpers::le::GetU32(p + 9);
        {
          std::lock_guard lk(mu_);
          for (std::size_t at = 13; at < b.size(); at += 9) {
            counts_[{helpers::le::GetU32(p + at + 1), t}] = helpers::le::GetU32(p + at + 5);
            sizes_[{helpers::le::GetU32(p + at + 1), t}] = size;
          }
          ++frames_;
        }
        frameCame_.notify_all();
      }
    });
    return ::testing::AssertionSuccess();
  }
  ~CountsReader() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until `n` count items arrived after this call; false at the deadline.
  bool WaitMore(std::size_t n, std::chrono::milliseconds timeout) const {
    // Counted, not copied: a copy of the whole map every poll would hold the
    // lock long enough for the reader to fall behind and be dropped.
    const std::size_t base = Size();
    for (const auto until = Clock::now() + timeout; Clock::now() < until;) {
      if (Size() >= base + n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Why the stream last ended, or "" when it never did.
  std::string Ended() const {
    std::lock_guard lk(mu_);
    return ended_;
  }
  // Forgets what was read so far.
  void Clear() {
    std::lock_guard lk(mu_);
    counts_.clear();
    sizes_.clear();
  }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return counts_.size();
  }
  Counts Snapshot() const {
    std::lock_guard lk(mu_);
    return counts_;
  }
  // Returns as soon as the next frame has been read; false at the deadline.
  bool WaitNextFrame(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    const std::size_t seen = frames_;
    return frameCame_.wait_for(lk, timeout, [&] { return frames_ != seen; });
  }
  // The windows read so far of frames that named integration size `size`.
  Counts OfSize(std::uint32_t size) const {
    std::lock_guard lk(mu_);
    Counts out;
    for (const auto& [k, v] : counts_) {
      if (sizes_.at(k) == size) out[k] = v;
    }
    return out;
  }
  // Waits until `n` count items of integration size `size` have been read;
  // false at the deadline.
  bool WaitOfSize(std::uint32_t size, std::size_t n, std::chrono::milliseconds timeout) const {
    for (const auto until = Clock::now() + timeout; Clock::now() < until;) {
      {
        std::lock_guard lk(mu_);
        std::size_t have = 0;
        for (const auto& [k, s] : sizes_) have += s == size ? 1 : 0;
        if (have >= n) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::unique_ptr<testsupport::WsTestClient> client_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Counts counts_;
  std::map<std::pair<std::uint32_t, std::int64_t>, std::uint32_t> sizes_;  // the integration size of each window
  std::size_t frames_ = 0;                                                 // frames read
  mutable std::condition_variable frameCame_;
  std::string ended_;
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
