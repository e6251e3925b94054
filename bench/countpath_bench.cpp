// Load driver of the count path: R simulated racks of 12 channel units send
// one datagram each per 10 ms sequence (sendmmsg, loopback) to the real CU
// link, which runs them through the real channel workers at integration size
// 1, so every sequence yields one count frame holding every channel. A
// verifier checks each frame (gap-free sequence, every rank once, the exact
// counts that were sent) and the run is sustained only with no drop anywhere.
//
// Reported per run: CPU time of the link per record (process CPU minus the
// sender's, the verifier's and the floor reader's threads), and the latency
// from the last datagram of a sequence (the one that completes it) leaving
// the sender to the sequence's frame reaching the broadcaster, with the
// machine's load average. With --racks, the run is repeated (--repeat, 3 by
// default) and the median and range of each figure follow.
//
// The floor: the sender puts every datagram also on a second socket with the
// endpoint's options (receive buffer, receive times), drained by a bare
// poll + recvmmsg loop in batches of the same size, in the same run. Its CPU
// per record is what merely receiving the data costs; the link's is reported
// as a ratio to it.
//
//   countpath_bench [--racks=R [--repeat=3]] [--duration=S] [--workers=N] [--search]
//                   [--line-rate=MBIT] [--chunk=N] [--rcvbuf=BYTES]
//                   [--records-per-task=N]
//   countpath_bench --micro [google-benchmark flags]   (frame encoder only)
//
// --search (the default without --racks) tries R = 255, the data model's
// maximum, and searches downwards when that is not sustained. Loopback
// delivers a sendmmsg burst far faster than any wire; by default each
// sequence's datagrams go out in chunks of 16 paced at 1 Gbit/s, the racks'
// own link. --line-rate=0 sends them in one burst. --rcvbuf sets the
// receive buffer of the link's socket (the endpoint leaves the system's
// default), to show what the buffer size does to drops.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "CountLoad.hpp"
#include "datastream/CUProxy.hpp"
#include "datastream/Frames.hpp"
#include "datastream/WorkerStore.hpp"
#include "helpers/CommandRunner.hpp"
#include "helpers/DropCounters.hpp"
#include "helpers/LittleEndian.hpp"
#include "helpers/Log.hpp"
#include "helpers/udp/CUUDPServer.hpp"
#include "shared/ChannelUnit.hpp"
#include "shared/FrameSink.hpp"
#include "shared/MCUProxy.hpp"
#include "shared/Proxy.hpp"
#include "shared/Settings.hpp"
#include "types/TimeStamp.hpp"
#include "types/UDPChannelUnitRcv.hpp"

namespace {

namespace le = helpers::le;
using countload::Clock;
using countload::kCus;
using countload::kRecord;
using countload::NowNs;
using countload::SocketDrops;
using countload::ThreadCpuSeconds;

constexpr std::uint32_t kBase = 1000;  // first sequence sent

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// The counts channel `rank` reports for sequence `seq`: verifiable, not constant.
std::uint32_t CountsOf(std::uint32_t rank, std::uint32_t seq) { return (rank * 2654435761u) ^ (seq * 40503u); }

// Sets SO_RCVBUF on this process's UDP socket bound to `port`; the link's
// endpoint keeps the system default, so this shows what a larger buffer buys.
bool EnlargeReceiveBuffer(std::uint16_t port, int bytes) {
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) continue;
    int type = 0;
    socklen_t tlen = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_DGRAM) continue;
    if (ntohs(sa.sin_port) != port) continue;
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
  }
  return false;
}

std::uint64_t AllDropCounters() {
  std::uint64_t n = 0;
  for (const auto& [name, v] : helpers::Drops().Snapshot()) n += v;
  return n;
}

// Counts the Warn and Error lines instead of writing them.
class CountingSink final : public helpers::LogSink {
 public:
  void WriteLine(std::string_view line) override {
    if (line.find(" WARN ") != std::string_view::npos || line.find(" ERROR ") != std::string_view::npos) {
      if (line.find("Setting new time stamp") != std::string_view::npos) return;
      if (line.find("iv handler: starting") != std::string_view::npos) return;
      if (problems.fetch_add(1) < 5) std::fprintf(stderr, "  log: %.*s", static_cast<int>(line.size()), line.data());
    }
  }
  std::atomic<std::uint64_t> problems{0};
};

class CountingMCU final : public shared::MCUProxy {
 public:
  helpers::Error Close() override { return {}; }
  helpers::Error Start(const shared::MCUProxyParts&) override { return {}; }
  helpers::Error SetStatus(std::uint8_t, std::uint8_t) override {
    ++commands;
    return {};
  }
  helpers::Error SetStatusALL(std::uint8_t) override { return {}; }
  std::atomic<std::uint64_t> commands{0};
};

// Takes the frames as the link hands them over, with the time of hand-over,
// and leaves the checking to the verifier thread.
class FrameSink final : public shared::FrameSink {
 public:
  void CloseAll() override {}
  void SendAll(std::string) override {}
  void SendAllBinary(std::string bytes) override {
    const std::int64_t t = NowNs();
    {
      std::lock_guard lk(mu_);
      frames_.emplace_back(t, std::move(bytes));
    }
    cv_.notify_one();
  }
  // Waits for the next frame until `deadline`; false on time-out.
  bool Next(std::int64_t& t, std::string& bytes, Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, deadline, [&] { return !frames_.empty(); })) return false;
    t = frames_.front().first;
    bytes = std::move(frames_.front().second);
    frames_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::int64_t, std::string>> frames_;
};

struct Result {
  bool sustained = false;
  std::string why;
  std::string load;             // the machine's load average as the run began
  std::uint64_t sequences = 0;  // frames verified
  double cpuPerRecordUs = 0;
  double linkCpuShare = 0;  // link CPU seconds per second
  double p50Ms = 0;
  double p99Ms = 0;
  double maxMs = 0;
  std::int64_t senderLateMaxUs = 0;
  std::uint64_t socketDrops = 0;
  std::uint64_t linkDrops = 0;
  double floorCpuPerRecordUs = 0;  // the bare receive loop
  std::uint64_t floorMissing = 0;  // datagrams the floor reader did not get
};

// The sender's pacing, and what the link is set up with.
struct Pacing : countload::Pacing {
  int rcvbuf = 0;                  // bytes asked for the link's socket; 0 leaves the default
  std::size_t recordsPerTask = 0;  // 0: the link's default
};

Result RunLoad(int racks, double seconds, std::size_t workers, const Pacing& pacing) {
  Result res;
  res.load = benchsupport::LoadAverage();
  benchsupport::NullRunner runner;
  auto made = shared::NewSettings("/nonexistent/quillon-bench/config.json", "bench", "bench",
                                  shared::SettingsEnv{&runner, nullptr});
  if (!made) {
    res.why = "settings: " + made.Err().Text();
    return res;
  }
  auto settings = *made;
  for (int m = 1; m <= racks; ++m) {
    for (std::size_t c = 1; c <= kCus; ++c) {
      (void)settings->Channels.AddChannel(static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(c));
    }
  }
  settings->Mcus.FromChannels(settings->Channels);
  auto sink = std::make_shared<CountingSink>();
  helpers::SetLogSink(sink);
  settings->Backend->IntSize.store(1);
  settings->Backend->IsRunning.store(true);
  auto store = datastream::NewWorkerStore(settings->Channels);
  if (!store) {
    helpers::SetLogSink(nullptr);
    res.why = "store: " + store.Err().Text();
    return res;
  }
  sink->problems.store(0);
  auto frames = std::make_shared<FrameSink>();
  auto mcu = std::make_shared<CountingMCU>();
  auto timestamp = std::make_shared<types::TimeStamp>();
  shared::CUProxyParts parts;
  parts.Settings = settings;
  parts.ChannelWorkers = *store;
  parts.TimeStamp = timestamp;
  parts.Counts = frames;
  parts.MCU = mcu;

  datastream::CUProxyOptions opts;
  opts.Workers = workers;
  if (pacing.recordsPerTask > 0) opts.RecordsPerTask = pacing.recordsPerTask;
  auto proxy = std::make_shared<datastream::CUProxy>("0", "127.0.0.1", opts);
  if (helpers::Error err = proxy->Start(parts)) {
    helpers::SetLogSink(nullptr);
    res.why = "start: " + err.Text();
    return res;
  }
  const std::uint16_t port = proxy->LocalPort();
  if (pacing.rcvbuf > 0 && !EnlargeReceiveBuffer(port, pacing.rcvbuf)) {
    std::fprintf(stderr, "could not enlarge the link's receive buffer\n");
  }
  const std::uint64_t drops0 = AllDropCounters();
  const std::uint64_t sockDrops0 = SocketDrops(port);

  // One datagram per rack: an exact echo of the channels' settings, so no
  // correction is ever due; sequence and counts are patched per sequence.
  const std::size_t dgram = countload::kDatagram;
  std::vector<std::uint8_t> wire(static_cast<std::size_t>(racks) * dgram);
  for (int m = 1; m <= racks; ++m) {
    for (std::size_t c = 1; c <= kCus; ++c) {
      auto ch = settings->Channels.Get(shared::Rank(static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(c)));
      const types::UDPChannelUnitRcv r = types::EchoSettings(ch->ToUpdateMessage());
      r.Encode(wire.data() + static_cast<std::size_t>(m - 1) * dgram + (c - 1) * kRecord);
    }
  }

  const auto total = static_cast<std::uint32_t>(seconds * 100.0);  // sequences sent
  // When the last datagram of each sequence went to the link.
  std::vector<std::atomic<std::int64_t>> sentAt(total + 2);
  countload::SendStats sent;

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  countload::FloorReader floor;
  sockaddr_in toFloor = to;
  toFloor.sin_port = htons(floor.Port());
  const double cpu0 = ProcessCpuSeconds();
  std::thread sender(
      [&] { sent = countload::SendSequences(wire, kBase, total + 1, CountsOf, to, toFloor, pacing, sentAt); });

  // Verifier: frames of kBase + 2 .. kBase + total - 1, in order, complete.
  // The first sequence re-synchronises and is not counted, so the window it
  // leaves open at kBase + 1 holds no record and yields no frame.
  std::vector<std::pair<std::uint32_t, std::int64_t>> handedOver;  // sequence, when its frame came
  handedOver.reserve(total);
  std::vector<std::uint32_t> seen(static_cast<std::size_t>(racks) * kCus + 1, 0);
  const std::size_t items = static_cast<std::size_t>(racks) * kCus;
  std::uint32_t expect = kBase + 2;
  const std::uint32_t last = kBase + total - 1;
  const double v0 = ThreadCpuSeconds();
  while (expect <= last && res.why.empty()) {
    std::int64_t t = 0;
    std::string f;
    if (!frames->Next(t, f, Clock::now() + std::chrono::seconds(2))) {
      res.why = "no frame for sequence " + std::to_string(expect);
      break;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(f.data());
    if (f.size() != datastream::CountsFrame::HeaderSize + datastream::CountsFrame::ItemSize * items || p[0] != 0 ||
        le::GetU32(p + 9) != 1) {
      res.why = "frame of sequence " + std::to_string(expect) + " has " + std::to_string(f.size()) + " bytes";
      break;
    }
    const std::int64_t q64 = (le::GetI64(p + 1) - timestamp->Get()) / 10;
    if (q64 != expect) {
      res.why = "frame of sequence " + std::to_string(q64) + " where " + std::to_string(expect) + " was due";
      break;
    }
    for (std::size_t k = 0; k < items; ++k) {
      const std::uint8_t* it = p + 13 + 9 * k;
      const std::uint32_t rank = le::GetU32(it + 1);
      const std::uint32_t want = CountsOf(rank, expect - 1);
      if (rank == 0 || rank > items || seen[rank] == expect || it[0] != 0 || le::GetU32(it + 5) != want) {
        res.why = "wrong item for rank " + std::to_string(rank) + " in sequence " + std::to_string(expect);
        break;
      }
      seen[rank] = expect;
    }
    if (expect - kBase > 50) handedOver.emplace_back(expect, t);  // after half a second of warm-up
    ++expect;
  }
  const double verifierCpu = ThreadCpuSeconds() - v0;
  sender.join();
  // Sequence q is complete with its last datagram; the sender dates it once
  // the call that sent it has returned, which may be after its frame came.
  std::vector<std::int64_t> latencies;
  latencies.reserve(handedOver.size());
  for (const auto& [q, t] : handedOver) latencies.push_back(t - sentAt[q - kBase].load());
  // The floor reader gets whatever is still on its way.
  const std::uint64_t sentDatagrams = static_cast<std::uint64_t>(total + 1) * static_cast<std::uint64_t>(racks);
  floor.Finish(sentDatagrams, std::chrono::seconds(2));
  const double cpu1 = ProcessCpuSeconds();

  const std::uint64_t sockDrops = SocketDrops(port) - sockDrops0;
  (void)proxy->Close();
  helpers::SetLogSink(nullptr);

  res.sequences = expect - (kBase + 2);
  const double linkCpu = (cpu1 - cpu0) - sent.cpuSeconds - verifierCpu - floor.CpuSeconds();
  const double records = static_cast<double>(total + 1) * static_cast<double>(items);
  res.floorCpuPerRecordUs = floor.CpuSeconds() / records * 1e6;
  res.floorMissing = sentDatagrams - std::min(sentDatagrams, floor.Datagrams());
  res.cpuPerRecordUs = linkCpu / records * 1e6;
  res.linkCpuShare = linkCpu / seconds;
  res.senderLateMaxUs = sent.lateMaxNs / 1000;
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double f) {
      return static_cast<double>(latencies[static_cast<std::size_t>(f * static_cast<double>(latencies.size() - 1))]) *
             1e-6;
    };
    res.p50Ms = at(0.5);
    res.p99Ms = at(0.99);
    res.maxMs = static_cast<double>(latencies.back()) * 1e-6;
  }
  const std::uint64_t drops = AllDropCounters() - drops0;
  res.socketDrops = sockDrops;
  res.linkDrops = drops;
  if (res.why.empty() && sent.failed) res.why = "sendmmsg failed";
  if (res.why.empty() && sockDrops > 0) res.why = std::to_string(sockDrops) + " datagrams dropped by the socket";
  if (res.why.empty() && drops > 0) res.why = std::to_string(drops) + " items dropped by the link";
  if (res.why.empty() && sink->problems.load() > 0) res.why = std::to_string(sink->problems.load()) + " warnings";
  if (res.why.empty() && mcu->commands.load() > 0) res.why = "sync commands sent";
  res.sustained = res.why.empty();
  return res;
}

void Print(int racks, const Result& r) {
  std::printf(
      "R=%3d  %7.0f records/s  %s  (%s)  sequences=%llu  cpu/record=%.3f us  floor=%.3f us  ratio=%.2f  "
      "link cpu=%.2f cores  latency p50=%.3f ms p99=%.3f ms max=%.3f ms  sender late max=%lld us  "
      "socket drops=%llu link drops=%llu floor missing=%llu%s%s\n",
      racks, racks * 12 * 100.0, r.sustained ? "SUSTAINED" : "FAILED   ", r.load.c_str(),
      static_cast<unsigned long long>(r.sequences), r.cpuPerRecordUs, r.floorCpuPerRecordUs,
      r.floorCpuPerRecordUs > 0 ? r.cpuPerRecordUs / r.floorCpuPerRecordUs : 0.0, r.linkCpuShare, r.p50Ms, r.p99Ms,
      r.maxMs, static_cast<long long>(r.senderLateMaxUs), static_cast<unsigned long long>(r.socketDrops),
      static_cast<unsigned long long>(r.linkDrops), static_cast<unsigned long long>(r.floorMissing),
      r.why.empty() ? "" : "  why: ", r.why.c_str());
  std::fflush(stdout);
}

// ---------------------------------------------------------------- micro benchmark

void BM_CountsFrame(benchmark::State& state) {
  std::vector<helpers::IntegratedData> items(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = {0, static_cast<std::uint32_t>(i + 1), 1234};
  for (auto _ : state) benchmark::DoNotOptimize(datastream::CountsFrame::Encode(1700000000000, 1, items));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CountsFrame)->Arg(12)->Arg(3060);

}  // namespace

int main(int argc, char** argv) {
  int racks = 0;
  int repeat = 3;
  double seconds = 30;
  std::size_t workers = 0;
  bool micro = false;
  Pacing pacing;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--racks=", 0) == 0) {
      racks = std::stoi(a.substr(8));
    } else if (a.rfind("--repeat=", 0) == 0) {
      repeat = std::max(1, std::stoi(a.substr(9)));
    } else if (a.rfind("--duration=", 0) == 0) {
      seconds = std::stod(a.substr(11));
    } else if (a.rfind("--workers=", 0) == 0) {
      workers = static_cast<std::size_t>(std::stoul(a.substr(10)));
    } else if (a.rfind("--line-rate=", 0) == 0) {
      pacing.lineRateMbit = std::stod(a.substr(12));
    } else if (a.rfind("--records-per-task=", 0) == 0) {
      pacing.recordsPerTask = std::stoul(a.substr(19));
    } else if (a.rfind("--rcvbuf=", 0) == 0) {
      pacing.rcvbuf = std::stoi(a.substr(9));
    } else if (a.rfind("--chunk=", 0) == 0) {
      pacing.chunk = std::max<std::size_t>(1, std::stoul(a.substr(8)));
    } else if (a == "--search") {
      racks = 0;
    } else if (a == "--micro") {
      micro = true;
    }
  }
  if (micro) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  if (racks < 0 || racks > 255 || seconds < 1) {
    std::fprintf(stderr, "usage: countpath_bench [--racks=1..255] [--duration=S>=1] [--workers=N] [--search]\n");
    return 2;
  }
  std::printf("count path: %u processors, %.0f s per run, integration size 1, ", std::thread::hardware_concurrency(),
              seconds);
  if (pacing.lineRateMbit > 0) {
    std::printf("datagrams paced at %.0f Mbit/s in chunks of %zu", pacing.lineRateMbit, pacing.chunk);
  } else {
    std::printf("each sequence's datagrams in one sendmmsg burst");
  }
  if (pacing.rcvbuf > 0) {
    std::printf(", link socket SO_RCVBUF %d\n", pacing.rcvbuf);
  } else {
    std::printf(", link socket buffer as the system sets it\n");
  }
  if (racks > 0) {
    std::vector<double> cpu, floorCpu, ratio, p50, p99, max;
    int sustained = 0;
    for (int run = 1; run <= repeat; ++run) {
      const Result r = RunLoad(racks, seconds, workers, pacing);
      Print(racks, r);
      sustained += r.sustained ? 1 : 0;
      cpu.push_back(r.cpuPerRecordUs);
      floorCpu.push_back(r.floorCpuPerRecordUs);
      ratio.push_back(r.floorCpuPerRecordUs > 0 ? r.cpuPerRecordUs / r.floorCpuPerRecordUs : 0.0);
      p50.push_back(r.p50Ms);
      p99.push_back(r.p99Ms);
      max.push_back(r.maxMs);
    }
    if (repeat > 1) {
      using benchsupport::Spread;
      std::printf(
          "R=%3d over %d runs, median (lowest-highest): cpu/record %s us, floor %s us, ratio %s; "
          "latency p50 %s ms, p99 %s ms, max %s ms; sustained in %d of %d\n",
          racks, repeat, Spread(cpu, "%.3f").c_str(), Spread(floorCpu, "%.3f").c_str(), Spread(ratio, "%.2f").c_str(),
          Spread(p50, "%.3f").c_str(), Spread(p99, "%.3f").c_str(), Spread(max, "%.3f").c_str(), sustained, repeat);
    }
    return 0;
  }
  // Largest sustained R: 255 first, then a binary search below it.
  int best = 0;
  const Result full = RunLoad(255, seconds, workers, pacing);
  Print(255, full);
  if (full.sustained) {
    best = 255;
  } else {
    int lo = 1;
    int hi = 254;
    while (lo <= hi) {
      const int mid = (lo + hi) / 2;
      const Result r = RunLoad(mid, seconds, workers, pacing);
      Print(mid, r);
      if (r.sustained) {
        best = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
  }
  std::printf("largest R sustained for %.0f s: %d (%d records/s)\n", seconds, best, best * 12 * 100);
  return 0;
}
