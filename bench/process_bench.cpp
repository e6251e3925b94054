// Load driver of the real program's count path, whole process: R racks of
// 12 channel units send one datagram each per 10 ms sequence to the
// program's CU port, acquisition on with an integration of one sequence, so
// every sequence gives one count frame, read by WebSocket clients on
// "/counts". It runs in a network namespace of its own when it can (as
// root), so the fixed ports (8080, 5005, 5006) never meet anything else.
//
// The program is set up as a lab user sets it up: its settings document
// with R racks is written into -cfgdir before it starts; acquisition and the
// integration time go through "setSettings"; the racks' microcontrollers
// report every 5 s. Each record's counts name its channel and sequence, so
// every client checks that it got every window of every channel, in order,
// with the exact counts sent.
//
// Printed per run, each beside its floor of the same run:
//  - the program's CPU per record (utime + stime of the process over the
//    load, per record sent) against a bare poll + recvmmsg reader that takes
//    the same datagrams (the sender writes every chunk to the program and
//    then to the floor's socket, which has the CU endpoint's receive buffer
//    and the link's batch size), and their ratio. The reader runs in a
//    process of its own, apart from the sender as the program is, so that
//    the scheduler wakes and places both alike;
//  - the latency as a client sees it, on one clock (the steady clock of this
//    process, where the racks' sender and the clients both run): from the
//    moment the last datagram of the sequence that closes a window has left
//    the sender (the call that sent it has returned) to the moment a client
//    has read that window's whole frame (its thread reads the clock once the
//    frame is in). p50, p99 and max over every frame and client, from the
//    first after acquisition began, as a client sees them all; and the same
//    from the first datagram of that sequence (its own pacing, about 1 ms at
//    R = 255, inside the figure);
//  - drops of any kind: frames missing or wrong at a client, the program's
//    drop counters ("getDropCounters"), the kernel's drops on its CU socket,
//    warnings and errors in its log, datagrams the floor did not get;
//  - the program's resident memory (VmRSS) at rest after set-up and under
//    load at the end of the sending.
// --repeat runs the whole measurement again with a fresh program each time
// and prints the median and range of each figure; --racks-list does so for
// each R in turn and prints the memory under load per R with its growth
// per rack.
//
//   process_bench [--binary=<quillon>] [--racks=255] [--racks-list=1,64,128,255]
//                 [--clients=10] [--duration=20] [--repeat=3]
//                 [--line-rate=MBIT] [--chunk=N]
//
// The datagrams of a sequence go out in chunks of 16 paced at 1 Gbit/s, the
// racks' own link (--line-rate=0: one burst). It never fails on a figure; it
// exits 1 only when the set-up fails.
//
// Run it from a Release build as root (for the namespace), at the data
// model's largest size and for the memory per rack:
//   build/release/bench/process_bench --racks=255 --repeat=3
//   build/release/bench/process_bench --racks-list=1,64,128,255 --repeat=3
// On a shared machine, read each run's load average beside its figures.

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchSupport.hpp"
#include "CountLoad.hpp"
#include "datastream/Frames.hpp"
#include "helpers/CommandRunner.hpp"
#include "helpers/LittleEndian.hpp"
#include "shared/ChannelUnit.hpp"
#include "shared/Settings.hpp"
#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/WsTestClient.hpp"
#include "types/McuCommand.hpp"
#include "types/UDPChannelUnitRcv.hpp"
#include "types/UDPMicrocontrollerRcv.hpp"

namespace {

namespace le = helpers::le;
using namespace std::chrono_literals;
using benchsupport::Flag;
using benchsupport::LoadAverage;
using benchsupport::ProcessCpu;
using benchsupport::RssKiB;
using countload::Clock;
using countload::kCus;
using countload::NowNs;

constexpr std::uint16_t kHttpPort = 8080;
constexpr std::uint16_t kCuPort = 5005;
constexpr std::uint16_t kMcuPort = 5006;
constexpr auto kMcuPeriod = 5s;                 // how often a rack's microcontroller reports
constexpr std::uint32_t kBase = 1000;           // first sequence sent
constexpr std::size_t kMinBatchDatagrams = 16;  // the link reads at least this many datagrams per call

// The counts channel `rank` (1..3060) reports in sequence `seq`: both can be
// read back from it.
std::uint32_t CountsOf(std::uint32_t rank, std::uint32_t seq) { return seq << 12 | rank; }
std::uint32_t SequenceOf(std::uint32_t counts) { return counts >> 12; }

struct Options {
  std::string binary = QUILLON_BINARY;
  std::vector<int> racks = {255};
  bool racksList = false;
  int clients = 10;
  double seconds = 20;
  int repeat = 3;
  countload::Pacing pacing;
};

// Writes the settings document of `racks` racks of 12 channel units to
// `path` and returns the racks' datagrams, one per rack: each record an exact
// echo of its channel's settings as the program loads them, so no
// correction is ever due.
helpers::Result<std::vector<std::uint8_t>> WriteSettings(const std::string& path, int racks) {
  benchsupport::NullRunner runner;
  const shared::SettingsEnv env{&runner, nullptr};
  auto made = shared::DefaultConfig(path, "bench", "bench", env);
  if (!made) return helpers::Error("default settings", made.Err());
  auto& settings = **made;
  for (int m = 1; m <= racks; ++m) {
    for (std::size_t c = 1; c <= kCus; ++c) {
      (void)settings.Channels.AddChannel(static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(c));
    }
  }
  settings.Mcus.FromChannels(settings.Channels);
  if (helpers::Error err = settings.Save(path)) return helpers::Error("save settings", err);
  auto loaded = shared::LoadFromFile(path, "bench", "bench", env);
  if (!loaded) return helpers::Error("load settings", loaded.Err());
  std::vector<std::uint8_t> wire(static_cast<std::size_t>(racks) * countload::kDatagram);
  for (int m = 1; m <= racks; ++m) {
    for (std::size_t c = 1; c <= kCus; ++c) {
      auto ch = (*loaded)->Channels.Get(shared::Rank(static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(c)));
      if (!ch) return helpers::Error("channel missing from the document");
      types::EchoSettings(ch->ToUpdateMessage())
          .Encode(wire.data() + static_cast<std::size_t>(m - 1) * countload::kDatagram + (c - 1) * countload::kRecord);
    }
  }
  return wire;
}

// The racks' microcontrollers: each reports its status (running, PLL
// locked) every kMcuPeriod from the start, as the boards do, so the program
// sees its racks alive.
class McuReporter {
 public:
  explicit McuReporter(int racks) {
    for (int m = 1; m <= racks; ++m) {
      types::UDPMicrocontrollerRcv r;
      r.McuId = static_cast<std::uint8_t>(m);
      r.Status = types::mcucmd::Normal;
      r.PllLock = true;
      r.Temp1 = 1.612f;  // sensor voltages of a cold stage
      r.Temp2 = 1.088f;
      records_.emplace_back();
      r.Encode(records_.back().data());
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    thread_ = std::thread([this] { loop(); });
  }
  ~McuReporter() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ::close(fd_);
  }
  McuReporter(const McuReporter&) = delete;
  McuReporter& operator=(const McuReporter&) = delete;

 private:
  void loop() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(kMcuPort);
    std::unique_lock lk(mu_);
    do {
      for (const auto& r : records_) {
        ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
    } while (!cv_.wait_for(lk, kMcuPeriod, [this] { return stop_; }));
  }

  std::vector<std::array<std::uint8_t, types::UDPMicrocontrollerRcv::Size>> records_;
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

std::optional<nlohmann::json> Call(const std::string& method, const std::string& params) {
  auto j = nlohmann::json::parse(testsupport::RpcCall(kHttpPort, method, params), nullptr, false);
  if (j.is_discarded() || !j.contains("result")) return std::nullopt;
  return j["result"];
}

// The sum of the program's drop counters, and the names of those above 0.
std::pair<std::uint64_t, std::string> DropCounters() {
  const auto counters = Call("getDropCounters", "null");
  if (!counters || !counters->is_object()) return {0, "unreadable"};
  std::uint64_t sum = 0;
  std::string named;
  for (const auto& [name, v] : counters->items()) {
    const auto n = v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
    sum += n;
    if (n > 0) named += " " + name + "=" + std::to_string(n);
  }
  return {sum, named};
}

// Warning and error lines of the program's log.
std::vector<std::string> LogProblems(const std::filesystem::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" WARN ") == std::string::npos && line.find(" ERROR ") == std::string::npos) continue;
    // The racks' first sequence dates the run: expected once.
    if (line.find("Setting new time stamp") != std::string::npos) continue;
    out.push_back(line);
  }
  return out;
}

// When each sequence's first and last datagram went out.
struct SendTimes {
  explicit SendTimes(std::size_t n) : first(n), last(n) {}
  std::vector<std::atomic<std::int64_t>> first, last;
};

// One "/counts" client on a thread of its own: checks every frame as it
// comes (the windows kBase + 1 .. last, in order, each holding every channel
// once with the counts sent) and notes when it read each, on the sender's
// clock.
class CountsClient {
 public:
  CountsClient(std::size_t channels, std::uint32_t last) : channels_(channels), last_(last), seen_(channels + 1, 0) {}
  ~CountsClient() { Stop(); }
  CountsClient(const CountsClient&) = delete;
  CountsClient& operator=(const CountsClient&) = delete;

  bool Connect() { return !client_.Connect(kHttpPort, "/counts"); }
  void Start() {
    readAt_.reserve(last_ - kBase);
    thread_ = std::thread([this] { loop(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_.load(); }
  // After Stop.
  const std::string& Fault() const { return fault_; }
  // After Stop, once the sender is done: for each window, the time from the last datagram of the sequence that closed
  // it leaving the sender to this client reading the frame; and the same from the first datagram of that sequence.
  void Latencies(const SendTimes& sent, std::vector<std::int64_t>& fromLast,
                 std::vector<std::int64_t>& fromFirst) const {
    for (const auto& [seq, at] : readAt_) {
      // Window `seq` closes with sequence seq + 1, complete with its last datagram.
      fromLast.push_back(at - sent.last[seq + 1 - kBase].load());
      fromFirst.push_back(at - sent.first[seq + 1 - kBase].load());
    }
  }
  std::uint32_t Missing() const { return last_ + 1 - next_; }

 private:
  void loop() {
    while (!stop_) {
      const auto r = client_.Read(200ms);
      if (!r.frame) {
        if (r.TimedOut()) continue;
        fail("the stream ended: " + r.ec.message());
        return;
      }
      const std::int64_t at = NowNs();
      check(*r.frame, at);
      if (!fault_.empty()) return;
    }
  }
  void fail(std::string why) {
    if (fault_.empty()) fault_ = std::move(why);
  }
  void check(const testsupport::WsFrame& f, std::int64_t at) {
    using datastream::CountsFrame;
    const auto* p = reinterpret_cast<const std::uint8_t*>(f.data.data());
    if (!f.binary || f.data.size() != CountsFrame::HeaderSize + CountsFrame::ItemSize * channels_ ||
        p[0] != CountsFrame::Kind || le::GetU32(p + 9) != 1) {
      return fail("a frame of " + std::to_string(f.data.size()) + " bytes where window " + std::to_string(next_) +
                  " was due");
    }
    const std::uint32_t seq = SequenceOf(le::GetU32(p + CountsFrame::HeaderSize + 5));
    if (seq != next_) return fail("window " + std::to_string(seq) + " where " + std::to_string(next_) + " was due");
    // A frame is dated by the sequence that closed its windows.
    const std::int64_t epoch = le::GetI64(p + 1) - 10 * static_cast<std::int64_t>(seq + 1);
    if (seq > kBase + 1 && epoch != epoch_) return fail("window " + std::to_string(seq) + " dated out of step");
    epoch_ = epoch;
    for (std::size_t k = 0; k < channels_; ++k) {
      const std::uint8_t* it = p + CountsFrame::HeaderSize + CountsFrame::ItemSize * k;
      const std::uint32_t rank = le::GetU32(it + 1);
      if (rank == 0 || rank > channels_ || seen_[rank] == seq || it[0] != 0 ||
          le::GetU32(it + 5) != CountsOf(rank, seq)) {
        return fail("wrong item for rank " + std::to_string(rank) + " in window " + std::to_string(seq));
      }
      seen_[rank] = seq;
    }
    readAt_.emplace_back(seq, at);
    if (seq == last_) done_ = true;
    if (seq > last_) return fail("window " + std::to_string(seq) + " after the last");
    ++next_;
  }

  const std::size_t channels_;
  const std::uint32_t last_;
  testsupport::WsTestClient client_;
  std::vector<std::uint32_t> seen_;                             // rank -> the window it was last seen in
  std::vector<std::pair<std::uint32_t, std::int64_t>> readAt_;  // window, when its frame was read
  std::uint32_t next_ = kBase + 1;  // the first sequence re-synchronises: its records are not counted
  std::int64_t epoch_ = 0;
  std::string fault_;
  std::atomic<bool> done_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once the members above exist
};

struct Figures {
  double cpuUs = 0;    // the program's CPU per record
  double floorUs = 0;  // the floor's
  double ratio = 0;
  double p50Ms = 0, p99Ms = 0, maxMs = 0;  // from the last datagram of the closing sequence
  double firstP50Ms = 0, firstP99Ms = 0;   // from its first: its own pacing included
  double restKiB = 0, loadKiB = 0;
};

struct Outcome {
  bool setUp = false;  // false: the set-up failed (why)
  std::string why;
  std::string note;  // what went wrong after the measurement
  std::string load;  // the machine's load average as the run began
  Figures f;
  std::uint64_t frames = 0;        // frames checked, all clients
  std::uint64_t missing = 0;       // windows not received, all clients
  std::string clientFault;         // the first client's fault
  std::uint64_t dropCounters = 0;  // the program's, summed
  std::string dropNames;
  std::uint64_t socketDrops = 0;      // the kernel's, on the program's CU socket
  std::uint64_t floorMissing = 0;     // datagrams the floor reader did not get
  std::vector<std::string> logLines;  // warnings and errors in the program's log
  long senderLateUs = 0;
  bool senderFailed = false;

  bool ZeroDrops() const {
    return clientFault.empty() && missing == 0 && dropCounters == 0 && dropNames.empty() && socketDrops == 0 &&
           floorMissing == 0 && logLines.empty() && !senderFailed;
  }
};

double Percentile(std::vector<std::int64_t>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]) * 1e-6;
}

Outcome RunOnce(const Options& o, int racks, int run) {
  Outcome out;
  out.load = LoadAverage();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("process_bench." + std::to_string(::getpid()) + "." + std::to_string(run));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "config");
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  auto wire = WriteSettings(dir / "config/config.json", racks);
  if (!wire) {
    out.why = wire.Err().Text();
    return out;
  }
  std::unique_ptr<testsupport::ServerProcess> server;
  try {
    server = std::make_unique<testsupport::ServerProcess>(
        o.binary, std::vector<std::string>{"-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp"});
  } catch (const std::exception& e) {
    out.why = std::string("cannot start the program: ") + e.what();
    return out;
  }
  const pid_t pid = server->Pid();
  if (!testsupport::WaitForListener(kHttpPort, 60s)) {
    out.why = "the program does not listen on 8080: " + server->Output();
    return out;
  }
  const std::size_t channels = static_cast<std::size_t>(racks) * kCus;
  const auto got = Call("getChannels", "null");
  if (!got || got->size() != channels) {
    out.why = "the program does not have the " + std::to_string(channels) + " channels of the document";
    return out;
  }
  const McuReporter mcus(racks);
  if (!Call("setSettings", R"({"backend":{"isRunning":true,"intTime":10}})")) {
    out.why = "setSettings refused";
    return out;
  }

  const auto total = static_cast<std::uint32_t>(o.seconds * 100.0);  // sequences sent after the first
  const std::uint32_t last = kBase + total - 1;                      // the last window closed
  SendTimes times(total + 1);
  std::vector<std::unique_ptr<CountsClient>> clients;
  for (int c = 0; c < o.clients; ++c) {
    clients.push_back(std::make_unique<CountsClient>(channels, last));
    if (!clients.back()->Connect()) {
      out.why = "WebSocket client " + std::to_string(c) + " could not connect";
      return out;
    }
  }
  for (auto& c : clients) c->Start();
  std::this_thread::sleep_for(1s);  // what the program does once set up, before any datagram
  out.f.restKiB = static_cast<double>(RssKiB(pid));
  const std::uint64_t sockDrops0 = countload::SocketDrops(kCuPort);
  const std::size_t logLines0 = LogProblems(dir / "logs/server.log").size();

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(kCuPort);
  countload::FloorReader floor(std::clamp<std::size_t>(static_cast<std::size_t>(racks), kMinBatchDatagrams, 255),
                               /*ownProcess=*/true);
  sockaddr_in toFloor = to;
  toFloor.sin_port = htons(floor.Port());
  const double cpu0 = ProcessCpu(pid);
  const countload::SendStats sent =
      countload::SendSequences(*wire, kBase, total + 1, CountsOf, to, toFloor, o.pacing, times.last, &times.first);
  out.f.loadKiB = static_cast<double>(RssKiB(pid));
  // The frames still on their way.
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline &&
         !std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->Done(); })) {
    std::this_thread::sleep_for(1ms);
  }
  const double cpu1 = ProcessCpu(pid);
  const std::uint64_t datagrams = static_cast<std::uint64_t>(total + 1) * static_cast<std::uint64_t>(racks);
  floor.Finish(datagrams, 2s);

  std::vector<std::int64_t> latencies, fromFirst;
  for (auto& c : clients) {
    c->Stop();
    if (out.clientFault.empty() && !c->Fault().empty()) out.clientFault = c->Fault();
    out.missing += c->Missing();
    out.frames += last - kBase - c->Missing();
    c->Latencies(times, latencies, fromFirst);
  }
  std::tie(out.dropCounters, out.dropNames) = DropCounters();
  out.socketDrops = countload::SocketDrops(kCuPort) - sockDrops0;
  out.floorMissing = datagrams - std::min(datagrams, floor.Datagrams());
  out.senderFailed = sent.failed;
  out.senderLateUs = static_cast<long>(sent.lateMaxNs / 1000);
  const double records = static_cast<double>(datagrams * kCus);
  out.f.cpuUs = (cpu1 - cpu0) / records * 1e6;
  out.f.floorUs = floor.CpuSeconds() / records * 1e6;
  out.f.ratio = out.f.floorUs > 0 ? out.f.cpuUs / out.f.floorUs : 0;
  out.f.p50Ms = Percentile(latencies, 0.5);
  out.f.p99Ms = Percentile(latencies, 0.99);
  out.f.maxMs = latencies.empty() ? 0 : static_cast<double>(latencies.back()) * 1e-6;
  out.f.firstP50Ms = Percentile(fromFirst, 0.5);
  out.f.firstP99Ms = Percentile(fromFirst, 0.99);

  clients.clear();
  server->Signal(SIGTERM);
  if (!server->WaitExit(30s)) out.note = "the program did not end within 30 s of SIGTERM";
  auto lines = LogProblems(dir / "logs/server.log");
  out.logLines.assign(lines.begin() + static_cast<std::ptrdiff_t>(std::min(logLines0, lines.size())), lines.end());
  out.setUp = out.why.empty();
  return out;
}

void PrintRun(int racks, int run, const Outcome& r) {
  std::printf(
      "R=%3d run %d (%s): cpu/record %.3f us, floor %.3f us, ratio %.2f; "
      "last datagram of the closing sequence sent -> frame read by a client: p50 %.3f ms, p99 %.3f ms, max %.3f ms "
      "(from its first datagram: p50 %.3f ms, p99 %.3f ms); "
      "RSS at rest %.0f KiB, under load %.0f KiB; frames %llu, sender late max %ld us\n",
      racks, run, r.load.c_str(), r.f.cpuUs, r.f.floorUs, r.f.ratio, r.f.p50Ms, r.f.p99Ms, r.f.maxMs, r.f.firstP50Ms,
      r.f.firstP99Ms, r.f.restKiB, r.f.loadKiB, static_cast<unsigned long long>(r.frames), r.senderLateUs);
  std::printf(
      "         drops: %s (windows missing %llu, program counters %llu%s, socket %llu, floor missing %llu, "
      "log warnings/errors %zu%s)%s%s\n",
      r.ZeroDrops() ? "NONE" : "SOME", static_cast<unsigned long long>(r.missing),
      static_cast<unsigned long long>(r.dropCounters), r.dropNames.c_str(),
      static_cast<unsigned long long>(r.socketDrops), static_cast<unsigned long long>(r.floorMissing),
      r.logLines.size(), r.senderFailed ? ", a send failed" : "",
      r.clientFault.empty() ? "" : "; client: ", r.clientFault.c_str());
  for (std::size_t i = 0; i < std::min<std::size_t>(r.logLines.size(), 5); ++i) {
    std::printf("         log: %s\n", r.logLines[i].c_str());
  }
  if (!r.note.empty()) std::printf("         note: %s\n", r.note.c_str());
  std::fflush(stdout);
}

std::vector<double> Sorted(const std::vector<Outcome>& runs, double Figures::*field) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.f.*field);
  std::sort(v.begin(), v.end());
  return v;
}

double Median(const std::vector<Outcome>& runs, double Figures::*field) {
  const auto v = Sorted(runs, field);
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "median [min .. max]" of one figure over the runs, each printed with `format`.
std::string Spread(const std::vector<Outcome>& runs, double Figures::*field, const char* format) {
  const auto v = Sorted(runs, field);
  char one[3][32];
  const double values[3] = {Median(runs, field), v.front(), v.back()};
  for (int i = 0; i < 3; ++i) std::snprintf(one[i], sizeof one[i], format, values[i]);
  return std::string(one[0]) + " [" + one[1] + " .. " + one[2] + "]";
}

void PrintSummary(int racks, const std::vector<Outcome>& runs) {
  std::size_t clean = 0;
  for (const auto& r : runs) clean += r.ZeroDrops() ? 1 : 0;
  std::printf("R=%3d over %zu runs (median [min .. max]):\n", racks, runs.size());
  std::printf("  cpu/record  %s us   floor %s us   ratio %s\n", Spread(runs, &Figures::cpuUs, "%.3f").c_str(),
              Spread(runs, &Figures::floorUs, "%.3f").c_str(), Spread(runs, &Figures::ratio, "%.2f").c_str());
  std::printf(
      "  last datagram of the closing sequence sent -> frame read by a client: p50 %s ms   p99 %s ms   "
      "max %s ms\n",
      Spread(runs, &Figures::p50Ms, "%.3f").c_str(), Spread(runs, &Figures::p99Ms, "%.3f").c_str(),
      Spread(runs, &Figures::maxMs, "%.3f").c_str());
  std::printf("  first datagram of the closing sequence sent -> frame read by a client: p50 %s ms   p99 %s ms\n",
              Spread(runs, &Figures::firstP50Ms, "%.3f").c_str(), Spread(runs, &Figures::firstP99Ms, "%.3f").c_str());
  std::printf("  RSS at rest %s KiB   under load %s KiB\n", Spread(runs, &Figures::restKiB, "%.0f").c_str(),
              Spread(runs, &Figures::loadKiB, "%.0f").c_str());
  std::printf("  runs without any drop: %zu of %zu; load average as each run began:", clean, runs.size());
  for (const auto& r : runs) std::printf(" [%s]", r.load.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    const std::string_view a = argv[i];
    if (Flag(a, "--binary", v)) {
      o.binary = v;
    } else if (Flag(a, "--racks", v)) {
      o.racks = {std::atoi(v.c_str())};
    } else if (Flag(a, "--racks-list", v)) {
      o.racks.clear();
      std::istringstream in(v);
      for (std::string r; std::getline(in, r, ',');) o.racks.push_back(std::atoi(r.c_str()));
      o.racksList = true;
    } else if (Flag(a, "--clients", v)) {
      o.clients = std::atoi(v.c_str());
    } else if (Flag(a, "--duration", v)) {
      o.seconds = std::atof(v.c_str());
    } else if (Flag(a, "--repeat", v)) {
      o.repeat = std::atoi(v.c_str());
    } else if (Flag(a, "--line-rate", v)) {
      o.pacing.lineRateMbit = std::atof(v.c_str());
    } else if (Flag(a, "--chunk", v)) {
      o.pacing.chunk = static_cast<std::size_t>(std::max(1, std::atoi(v.c_str())));
    } else {
      std::fprintf(stderr,
                   "usage: process_bench [--binary=<quillon>] [--racks=255] [--racks-list=1,64,128,255] "
                   "[--clients=10] [--duration=20] [--repeat=3] [--line-rate=MBIT] [--chunk=N]\n");
      return 1;
    }
  }
  const bool racksValid =
      !o.racks.empty() && std::all_of(o.racks.begin(), o.racks.end(), [](int r) { return r >= 1 && r <= 255; });
  if (!racksValid || o.clients < 1 || o.seconds < 2 || o.repeat < 1) {
    std::fprintf(stderr, "process_bench: racks 1..255, clients >= 1, duration >= 2 s, repeat >= 1\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0) {
    std::printf("network: a namespace of its own (loopback only)\n");
  } else {
    std::printf("network: shared (no namespace could be made); ports 8080, 5005 and 5006 must be free\n");
  }
  std::printf("program %s; %u processors; %s\n", o.binary.c_str(), std::thread::hardware_concurrency(),
              LoadAverage().c_str());
  std::printf("%d \"/counts\" clients, integration of one sequence, %.0f s per run, %d run(s) per R, ", o.clients,
              o.seconds, o.repeat);
  if (o.pacing.lineRateMbit > 0) {
    std::printf("datagrams paced at %.0f Mbit/s in chunks of %zu\n", o.pacing.lineRateMbit, o.pacing.chunk);
  } else {
    std::printf("each sequence's datagrams in one burst\n");
  }
  std::fflush(stdout);

  std::vector<std::pair<int, std::vector<Outcome>>> all;
  int run = 0;
  for (const int racks : o.racks) {
    std::vector<Outcome> runs;
    for (int k = 1; k <= o.repeat; ++k) {
      Outcome r = RunOnce(o, racks, ++run);
      if (!r.setUp) {
        std::fprintf(stderr, "R=%d run %d: set-up failed: %s\n", racks, k, r.why.c_str());
        return 1;
      }
      PrintRun(racks, k, r);
      runs.push_back(std::move(r));
    }
    PrintSummary(racks, runs);
    all.emplace_back(racks, std::move(runs));
  }
  if (o.racksList && all.size() >= 2) {
    // Memory per rack: the least-squares slope of the medians over every R,
    // and the two-point slope from the smallest R to the largest.
    std::printf("RSS under load per R (median of the runs; %s):\n", LoadAverage().c_str());
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [racks, runs] : all) {
      const double rest = Median(runs, &Figures::restKiB);
      const double load = Median(runs, &Figures::loadKiB);
      std::printf("  R=%3d  at rest %8.0f KiB  under load %8.0f KiB\n", racks, rest, load);
      n += 1;
      sx += racks;
      sy += load;
      sxx += static_cast<double>(racks) * racks;
      sxy += racks * load;
    }
    const auto& [r0, first] =
        *std::min_element(all.begin(), all.end(), [](auto& a, auto& b) { return a.first < b.first; });
    const auto& [r1, lastRuns] =
        *std::max_element(all.begin(), all.end(), [](auto& a, auto& b) { return a.first < b.first; });
    const double denom = n * sxx - sx * sx;
    if (denom > 0 && r1 > r0) {
      std::printf("  growth per rack: %.1f KiB (least squares over every R), %.1f KiB ((RSS(%d) - RSS(%d)) / %d)\n",
                  (n * sxy - sx * sy) / denom,
                  (Median(lastRuns, &Figures::loadKiB) - Median(first, &Figures::loadKiB)) / (r1 - r0), r1, r0,
                  r1 - r0);
    }
  }
  return 0;
}
