#include "datastream/CUProxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "datastream/WorkerStore.hpp"
#include "helpers/DropCounters.hpp"
#include "helpers/Json.hpp"
#include "helpers/udp/UDPServer.hpp"
#include "shared/ChannelUnit.hpp"
#include "shared/Proxy.hpp"
#include "shared/Settings.hpp"
#include "shared/WorkerStates.hpp"
#include "support/Eventually.hpp"
#include "support/FakeBroadcaster.hpp"
#include "support/FakeCommandRunner.hpp"
#include "support/FakeDataRecorder.hpp"
#include "support/FakeMCUProxy.hpp"
#include "support/LogCapture.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"
#include "support/UdpPeer.hpp"
#include "types/TimeStamp.hpp"
#include "types/UDPChannelUnitRcv.hpp"

namespace {

using namespace std::chrono_literals;
using datastream::CUProxy;
using testsupport::CountLinesWith;
using testsupport::Eventually;
using types::UDPChannelUnitRcv;

constexpr std::int64_t kT0 = 1700000000000;  // the wall clock while a test does not move it

std::string Hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// Little-endian bytes of an expected frame, field by field.
class Bytes {
 public:
  Bytes& U8(std::uint8_t v) {
    s_.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) U8(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& I64(std::int64_t v) {
    for (int i = 0; i < 8; ++i) U8(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
    return *this;
  }
  Bytes& F32(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    return U32(u);
  }
  const std::string& Str() const { return s_; }

 private:
  std::string s_;
};

struct Item {
  std::uint8_t status;
  std::uint32_t rank;
  std::uint32_t counts;
};

std::string CountFrame(std::int64_t time, std::uint32_t size, const std::vector<Item>& items) {
  Bytes b;
  b.U8(0).I64(time).U32(size);
  for (const auto& it : items) b.U8(it.status).U32(it.rank).U32(it.counts);
  return b.Str();
}

// One channel-unit rack on loopback: sends datagrams of records, receives settings.
class FakeRack : public testsupport::UdpPeer {
 public:
  void SendBytes(const std::vector<std::uint8_t>& bytes, std::uint16_t to) const { UdpPeer::Send(bytes, to); }
  void Send(const std::vector<UDPChannelUnitRcv>& records, std::uint16_t to) const {
    std::vector<std::uint8_t> b(records.size() * UDPChannelUnitRcv::Size);
    for (std::size_t i = 0; i < records.size(); ++i) records[i].Encode(b.data() + i * UDPChannelUnitRcv::Size);
    UdpPeer::Send(b, to);
  }
};

// A store whose reported size is 0, so that the link's output queues hold nothing.
class NoRoomStore final : public shared::ChannelStore {
 public:
  explicit NoRoomStore(std::shared_ptr<shared::ChannelStore> inner) : inner_(std::move(inner)) {}
  void All(const std::function<bool(const shared::WorkerKey&, shared::Worker&)>& visit) override { inner_->All(visit); }
  std::shared_ptr<shared::Worker> GetWorker(const shared::WorkerKey& key) override { return inner_->GetWorker(key); }
  std::size_t Length() override { return 0; }
  void ResetAll(std::uint32_t sequence) override { inner_->ResetAll(sequence); }

 private:
  std::shared_ptr<shared::ChannelStore> inner_;
};

// Passes every call on to the real worker and notes, per sequence, the name
// and id of each thread that ran a record of the channel.
class ThreadNotingWorker final : public shared::Worker {
 public:
  struct Ran {
    std::uint32_t sequence;
    std::string thread;
    std::thread::id id;
  };
  ThreadNotingWorker(std::shared_ptr<shared::Worker> inner, std::shared_ptr<std::mutex> mu,
                     std::shared_ptr<std::vector<Ran>> ran)
      : inner_(std::move(inner)), mu_(std::move(mu)), ran_(std::move(ran)) {}

  void FullReset(std::uint32_t sequence) override { inner_->FullReset(sequence); }
  shared::ChannelUnit& GetConfig() override { return inner_->GetConfig(); }
  helpers::IntegratedData GetDataIntergratedData(std::uint8_t status) override {
    return inner_->GetDataIntergratedData(status);
  }
  helpers::IVData GetDataIntergratedIVData() override { return inner_->GetDataIntergratedIVData(); }
  std::pair<std::uint8_t, std::uint8_t> GetIDs() override { return inner_->GetIDs(); }
  helpers::Ticker& GetRateLimiter() override { return inner_->GetRateLimiter(); }
  shared::WorkerStates& GetStates() override { return inner_->GetStates(); }
  void HandleErrors(std::uint8_t errorByte) override { inner_->HandleErrors(errorByte); }
  void HandleFirmwareVersion(const UDPChannelUnitRcv& record) override { inner_->HandleFirmwareVersion(record); }
  void IntegrateData(const UDPChannelUnitRcv& record, std::uint32_t size,
                     helpers::Outbox<helpers::IntegratedData>& out) override {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    {
      std::lock_guard lk(*mu_);
      ran_->push_back({record.Sequence, name, std::this_thread::get_id()});
    }
    inner_->IntegrateData(record, size, out);
  }
  void ProcessIV(const UDPChannelUnitRcv& record, helpers::Chan<helpers::IVData>& out, bool running,
                 bool ended) override {
    inner_->ProcessIV(record, out, running, ended);
  }

 private:
  std::shared_ptr<shared::Worker> inner_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<std::vector<Ran>> ran_;
};

// A store whose workers note the threads that run their records.
class ThreadNotingStore final : public shared::ChannelStore {
 public:
  explicit ThreadNotingStore(std::shared_ptr<shared::ChannelStore> inner) : inner_(std::move(inner)) {}
  void All(const std::function<bool(const shared::WorkerKey&, shared::Worker&)>& visit) override { inner_->All(visit); }
  std::shared_ptr<shared::Worker> GetWorker(const shared::WorkerKey& key) override {
    std::lock_guard lk(*mu_);
    auto& w = wrapped_[key];
    if (!w) {
      auto inner = inner_->GetWorker(key);
      if (!inner) return nullptr;
      w = std::make_shared<ThreadNotingWorker>(std::move(inner), mu_, ran_);
    }
    return w;
  }
  std::size_t Length() override { return inner_->Length(); }
  void ResetAll(std::uint32_t sequence) override { inner_->ResetAll(sequence); }

  std::vector<ThreadNotingWorker::Ran> Ran() const {
    std::lock_guard lk(*mu_);
    return *ran_;
  }

 private:
  std::shared_ptr<shared::ChannelStore> inner_;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<ThreadNotingWorker::Ran>> ran_ = std::make_shared<std::vector<ThreadNotingWorker::Ran>>();
  std::map<shared::WorkerKey, std::shared_ptr<shared::Worker>> wrapped_;
};

class CUProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner.OnAny(testsupport::FakeCommandRunner::Output(""));
    auto s = shared::NewSettings(dir / "config.json", "1.3.1", "test", shared::SettingsEnv{&runner, nullptr});
    ASSERT_TRUE(s.Ok()) << s.Err().Text();
    settings = *s;
    settings->Backend->IntSize.store(1);
    settings->Backend->IsRunning.store(true);
    parts.Settings = settings;
    parts.TimeStamp = timestamp;
    parts.Recorder = recorder;
    parts.Counts = counts;
    parts.MCU = mcu;
  }

  void TearDown() override {
    if (proxy) (void)proxy->Close();
  }

  // Racks follow from the channels, as when the settings document loads.
  void Channels(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& ids) {
    for (const auto& [m, c] : ids) ASSERT_FALSE(settings->Channels.AddChannel(m, c));
    settings->Mcus.FromChannels(settings->Channels);
  }

  void StartLink(std::size_t workers = 1, bool noRoom = false) {
    auto store = datastream::NewWorkerStore(settings->Channels, [this] { return tickClock.load(); });
    ASSERT_TRUE(store.Ok()) << store.Err().Text();
    if (noRoom) {
      parts.ChannelWorkers = std::make_shared<NoRoomStore>(*store);
    } else if (noteThreads) {
      noting = std::make_shared<ThreadNotingStore>(*store);
      parts.ChannelWorkers = noting;
    } else {
      parts.ChannelWorkers = *store;
    }
    datastream::CUProxyOptions o;
    if (!processClocks) o.Clock = clock;
    o.Workers = workers;
    o.SilencePeriod = silence;
    o.RecordsPerTask = recordsPerTask;
    proxy = std::make_shared<CUProxy>("0", "127.0.0.1", o);
    const helpers::Error err = proxy->Start(parts);
    ASSERT_FALSE(err) << err.Text();
    port = proxy->LocalPort();
    ASSERT_NE(port, 0);
  }

  shared::ChannelUnit& Channel(std::uint8_t m, std::uint8_t c) { return *settings->Channels.Get(shared::Rank(m, c)); }

  // What a board running exactly the channel's settings reports.
  UDPChannelUnitRcv Echo(std::uint8_t m, std::uint8_t c, std::uint32_t seq, std::uint32_t cnt = 0) {
    UDPChannelUnitRcv r = types::EchoSettings(Channel(m, c).ToUpdateMessage());
    r.McuId = m;
    r.CuId = c;
    r.Sequence = seq;
    r.Counts = cnt;
    return r;
  }

  // Rack `m` reports sequence `seq` for the given CUs, each with counts Counts(rank, seq).
  void SendSeq(const FakeRack& rack, std::uint8_t m, const std::vector<std::uint8_t>& cus, std::uint32_t seq) {
    std::vector<UDPChannelUnitRcv> recs;
    for (auto c : cus) recs.push_back(Echo(m, c, seq, Counts(shared::Rank(m, c), seq)));
    rack.Send(recs, port);
  }
  static std::uint32_t Counts(std::uint32_t rank, std::uint32_t seq) { return rank * 1000 + seq % 997; }

  std::uint32_t LastSequence(std::uint8_t m, std::uint8_t c) {
    return parts.ChannelWorkers->GetWorker({m, c})->GetStates().Sequence.load();
  }
  // Waits until the records of `seq` of channel [m, c] went through its worker.
  void WaitIntegrated(std::uint8_t m, std::uint8_t c, std::uint32_t seq) {
    ASSERT_TRUE(Eventually([&] { return LastSequence(m, c) == seq; })) << "at " << LastSequence(m, c);
  }

  testsupport::LogCapture logs;
  testsupport::TempDir dir;
  testsupport::FakeCommandRunner runner;
  std::shared_ptr<shared::Settings> settings;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>(kT0);
  std::atomic<std::chrono::nanoseconds> tickClock{std::chrono::nanoseconds(0)};
  std::chrono::nanoseconds silence = std::chrono::hours(1);
  std::size_t recordsPerTask = 0;  // the link's own choice
  bool noteThreads = false;        // the workers note the threads that run them (in `noting`)
  std::shared_ptr<ThreadNotingStore> noting;
  bool processClocks = false;  // the link runs on the process's clocks, not the test's
  std::shared_ptr<types::TimeStamp> timestamp = std::make_shared<types::TimeStamp>(clock->Wall());
  std::shared_ptr<testsupport::FakeDataRecorder> recorder = std::make_shared<testsupport::FakeDataRecorder>();
  std::shared_ptr<testsupport::FakeBroadcaster> counts = std::make_shared<testsupport::FakeBroadcaster>();
  std::shared_ptr<testsupport::FakeMCUProxy> mcu = std::make_shared<testsupport::FakeMCUProxy>();
  shared::CUProxyParts parts;
  std::shared_ptr<CUProxy> proxy;
  std::uint16_t port = 0;
  FakeRack rack;
};

// ---------------------------------------------------------------- corrections

TEST_F(CUProxyTest, ExactEchoOfTheSettingsIsNeverCorrected) {
  Channels({{1, 1}, {1, 2}});
  Channel(1, 2).EnableDebug(true);
  StartLink();
  tickClock.store(5s);  // ticks are there to be taken: only a difference takes one
  for (std::uint32_t s = 1000; s <= 1005; ++s) SendSeq(rack, 1, {1, 2}, s);
  // A frame of sequence q is sent after the corrections of q (1002 to 1005:
  // 1001 closes only the window of the re-synchronisation, which holds nothing).
  ASSERT_EQ(counts->WaitForBinaries(4).size(), 4u);
  EXPECT_TRUE(rack.Receive(0ms).empty());
  const auto lines = logs.Lines();
  EXPECT_EQ(CountLinesWith(lines, "updating channel"), 0u);
  EXPECT_EQ(CountLinesWith(lines, " but should be "), 0u);
  // The debug channel's records are logged field by field.
  EXPECT_EQ(CountLinesWith(lines, " INFO {1 2 0 0 16 1 0 0 1001 2004 0 0.6725 -0 0.05 0 1e+10 100 -0 -1 -0.1 1}"), 1u);
}

TEST_F(CUProxyTest, MismatchIsCorrectedOncePerSecondPerChannel) {
  Channels({{1, 1}, {1, 2}});
  StartLink();
  std::uint32_t seq = 1000;
  std::size_t frames = 0;
  // Channel 1 1 runs prescale 5 instead of 16; channel 1 2 is in order.
  auto send = [&](int n) {
    for (int i = 0; i < n; ++i, ++seq) {
      auto wrong = Echo(1, 1, seq);
      wrong.Prescale = 5;
      rack.Send({wrong, Echo(1, 2, seq)}, port);
    }
    frames = seq - 1002;  // frames of 1002 .. seq - 1
    ASSERT_EQ(counts->WaitForBinaries(frames).size(), frames);
  };
  const std::string warn = " WARN prescale of channel 1 1 is 5 but should be 16";
  const std::string info =
      " INFO updating channel: {McuId:1 CuId:1 Status:0 Prescale:16 PgaGain:1 _:[0 0 0] TriggerV:0.6725 "
      "BiasV:-0 LatchV:0.05 LatchFLow:0 LatchFHigh:1e+10 UnlatchT:100 BiasVStart:-0 BiasVStop:-1 BiasVStep:-0.1 "
      "BiasSweepT:1}";
  const std::string bytes =
      "01 01 00 10 01 00 00 00 f6 28 2c 3f 00 00 00 80 cd cc 4c 3d 00 00 00 00 f9 02 15 50 64 00 00 00 "
      "00 00 00 80 00 00 80 bf cd cc cc bd 01 00 00 00";

  // No tick within the first second of the worker.
  send(5);
  EXPECT_TRUE(rack.Receive(0ms).empty());
  EXPECT_EQ(CountLinesWith(logs.Lines(), warn), 0u);

  for (int second = 1; second <= 2; ++second) {
    SCOPED_TRACE(second);
    tickClock.store(std::chrono::seconds(second));
    send(6);
    EXPECT_EQ(Hex(rack.Receive(0ms)), bytes);
    EXPECT_TRUE(rack.Receive(0ms).empty());
    const auto lines = logs.Lines();
    EXPECT_EQ(CountLinesWith(lines, warn), static_cast<std::size_t>(second));
    EXPECT_EQ(CountLinesWith(lines, info), static_cast<std::size_t>(second));
    EXPECT_EQ(CountLinesWith(lines, "channel 1 2"), 0u);
  }
}

// The link keeps copies of the channels' settings between records: a change
// made while it runs must reach the very next record.
TEST_F(CUProxyTest, SettingsChangedWhileRunningApplyToTheNextRecord) {
  Channels({{1, 1}, {1, 2}});
  StartLink();
  tickClock.store(5s);
  const UDPChannelUnitRcv atStart = Echo(1, 1, 0);  // what the board keeps running
  auto send = [&](std::uint32_t seq) {
    UDPChannelUnitRcv r = atStart;
    r.Sequence = seq;
    rack.Send({r, Echo(1, 2, seq)}, port);
  };
  for (std::uint32_t s = 1000; s <= 1003; ++s) send(s);
  ASSERT_EQ(counts->WaitForBinaries(2).size(), 2u);  // 1002 and 1003
  EXPECT_TRUE(rack.Receive(0ms).empty());

  ASSERT_FALSE(Channel(1, 1).SetPgaGain("2"));
  Channel(1, 2).EnableDebug(true);
  send(1004);
  ASSERT_EQ(counts->WaitForBinaries(3).size(), 3u);
  EXPECT_FALSE(rack.Receive(0ms).empty());
  const auto lines = logs.Lines();
  EXPECT_EQ(CountLinesWith(lines, " INFO updating channel: {McuId:1 CuId:1 Status:0 Prescale:16 PgaGain:4 "), 1u);
  EXPECT_EQ(CountLinesWith(lines, " INFO {1 2 0 0 16 1 0 0 1004 0 "), 1u);
}

// ---------------------------------------------------------------- count frames

TEST_F(CUProxyTest, RacksOfASequenceAreAssembledIntoOneFrame) {
  // Racks 1 and 3: accepted by membership, not by their number.
  Channels({{1, 1}, {1, 2}, {3, 1}});
  recorder->running.store(true);
  StartLink();
  FakeRack rack3;
  for (std::uint32_t s = 1000; s <= 1003; ++s) {
    SendSeq(rack, 1, {1, 2}, s);
    SendSeq(rack3, 3, {1}, s);
  }
  SendSeq(rack, 1, {1, 2}, 1004);
  const auto frames = counts->WaitForBinaries(2);
  ASSERT_EQ(frames.size(), 2u);
  // The first sequence re-synchronises (dated now) and is not counted, so
  // the window 1001 closes holds nothing and goes nowhere; a sequence's
  // frame carries the windows its records closed.
  const std::vector<std::string> want = {
      CountFrame(kT0 + 20, 1, {{0, 1, Counts(1, 1001)}, {0, 2, Counts(2, 1001)}, {0, 25, Counts(25, 1001)}}),
      CountFrame(kT0 + 30, 1, {{0, 1, Counts(1, 1002)}, {0, 2, Counts(2, 1002)}, {0, 25, Counts(25, 1002)}}),
  };
  EXPECT_EQ(frames, want);
  const auto writes = recorder->WaitForWrites(2);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].first, kT0 + 30);
  const std::vector<helpers::IntegratedData> items = {
      {0, 1, Counts(1, 1002), 1}, {0, 2, Counts(2, 1002), 1}, {0, 25, Counts(25, 1002), 1}};
  EXPECT_EQ(writes[1].second, items);
  EXPECT_TRUE(proxy->LearnedAddr(3).has_value());
}

TEST_F(CUProxyTest, SequenceGoesOutOnceEveryRackDeliveredIt) {
  Channels({{1, 1}, {2, 1}});
  StartLink();
  FakeRack rack2;
  for (std::uint32_t s = 1000; s <= 1002; ++s) {
    SendSeq(rack, 1, {1}, s);
    SendSeq(rack2, 2, {1}, s);
  }
  // 1002 is complete: its frame needs no datagram of a later sequence.
  auto frames = counts->WaitForBinaries(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], CountFrame(kT0 + 20, 1, {{0, 1, Counts(1, 1001)}, {0, 13, Counts(13, 1001)}}));

  // Rack 2 misses 1003: the sequence is held until the next one begins, and
  // 1004 in turn until rack 2 delivers it.
  SendSeq(rack, 1, {1}, 1003);
  SendSeq(rack, 1, {1}, 1004);
  frames = counts->WaitForBinaries(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], CountFrame(kT0 + 30, 1, {{0, 1, Counts(1, 1002)}}));
  SendSeq(rack2, 2, {1}, 1004);
  frames = counts->WaitForBinaries(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2], CountFrame(kT0 + 40, 1, {{0, 1, Counts(1, 1003)}, {0, 13, Counts(13, 1002)}}));
}

TEST_F(CUProxyTest, IntegrationSize100SumsAlignedWindows) {
  Channels({{1, 1}});
  settings->Backend->IntSize.store(100);
  recorder->running.store(false);
  StartLink();
  // Re-synchronised at 1234: 1235..1299 make the first, partial window of 65
  // sequences, closed by 1300; 1300..1399 the next, closed by 1400.
  for (std::uint32_t s = 1234; s <= 1401; ++s) {
    SendSeq(rack, 1, {1}, s);
    if (s % 25 == 0) WaitIntegrated(1, 1, s);  // keep the socket's buffer from overflowing
  }
  const auto frames = counts->WaitForBinaries(2);
  ASSERT_EQ(frames.size(), 2u);
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  for (std::uint32_t s = 1235; s < 1300; ++s) first += Counts(1, s);
  for (std::uint32_t s = 1300; s < 1400; ++s) second += Counts(1, s);
  EXPECT_EQ(frames[0], CountFrame(kT0 + 660, 65, {{0, 1, first}}));
  EXPECT_EQ(frames[1], CountFrame(kT0 + 1660, 100, {{0, 1, second}}));
  EXPECT_TRUE(recorder->Writes().empty());  // no recording runs
}

// A frame's integration size is the number of sequences its windows hold,
// whatever size is in force when they close, so that counts / size is the
// rate: at a change of the size (early or late in a window, either way),
// after a re-synchronisation, over missing records and in the first frame
// after acquisition starts. Windows of different spans that close together
// go out as one frame each, with the same time; the recording gets every
// window of the sequence in one write with that time, as always.
TEST_F(CUProxyTest, AFramesSizeIsTheSpanOfItsWindows) {
  struct Step {
    std::uint32_t from, to;  // sequences sent, inclusive
    std::uint32_t size;      // in force for them
    bool running = true;
    std::vector<std::uint8_t> cus = {1, 2};  // the units whose records the rack sends
  };
  struct Want {
    std::uint32_t closedBy, size;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> windows;  // unit, first sequence of its window
  };
  struct Case {
    const char* name;
    std::uint32_t resync;  // the first datagram's sequence; its own records are not counted
    std::vector<Step> steps;
    std::vector<Want> frames;
  };
  const std::vector<Case> cases = {
      {"100 ms to 10 ms late in a window",
       1009,
       {{1010, 1027, 10}, {1028, 1030, 1}},
       {{1020, 10, {{1, 1010}, {2, 1010}}},
        {1028, 8, {{1, 1020}, {2, 1020}}},
        {1029, 1, {{1, 1028}, {2, 1028}}},
        {1030, 1, {{1, 1029}, {2, 1029}}}}},
      {"100 ms to 10 ms early in a window",
       1009,
       {{1010, 1021, 10}, {1022, 1023, 1}},
       {{1020, 10, {{1, 1010}, {2, 1010}}}, {1022, 2, {{1, 1020}, {2, 1020}}}, {1023, 1, {{1, 1022}, {2, 1022}}}}},
      {"10 ms to 100 ms late in a window: the open window runs to the next boundary",
       1009,
       {{1010, 1017, 1}, {1018, 1030, 10}},
       {{1011, 1, {{1, 1010}, {2, 1010}}},
        {1012, 1, {{1, 1011}, {2, 1011}}},
        {1013, 1, {{1, 1012}, {2, 1012}}},
        {1014, 1, {{1, 1013}, {2, 1013}}},
        {1015, 1, {{1, 1014}, {2, 1014}}},
        {1016, 1, {{1, 1015}, {2, 1015}}},
        {1017, 1, {{1, 1016}, {2, 1016}}},
        {1020, 3, {{1, 1017}, {2, 1017}}},
        {1030, 10, {{1, 1020}, {2, 1020}}}}},
      {"10 ms to 100 ms early in a window",
       1009,
       {{1010, 1011, 1}, {1012, 1030, 10}},
       {{1011, 1, {{1, 1010}, {2, 1010}}}, {1020, 9, {{1, 1011}, {2, 1011}}}, {1030, 10, {{1, 1020}, {2, 1020}}}}},
      {"the first window after a re-synchronisation",
       1234,
       {{1235, 1250, 10}},
       {{1240, 5, {{1, 1235}, {2, 1235}}}, {1250, 10, {{1, 1240}, {2, 1240}}}}},
      {"missing sequences within a window and across a boundary",
       1009,
       {{1010, 1020, 10}, {1023, 1038, 10}, {1041, 1050, 10}},
       {{1020, 10, {{1, 1010}, {2, 1010}}},
        {1030, 8, {{1, 1020}, {2, 1020}}},
        {1041, 9, {{1, 1030}, {2, 1030}}},
        {1050, 9, {{1, 1041}, {2, 1041}}}}},
      {"one unit's records missing: a frame per span, at the same time",
       1009,
       {{1010, 1024, 10}, {1025, 1026, 10, true, {1}}, {1027, 1030, 10}},
       {{1020, 10, {{1, 1010}, {2, 1010}}}, {1030, 10, {{1, 1020}}}, {1030, 8, {{2, 1020}}}}},
      {"the first frame after acquisition starts, with 10 ms set at the same moment",
       1009,
       {{1010, 1042, 100, false}, {1043, 1044, 1}},
       {{1043, 33, {{1, 1010}, {2, 1010}}}, {1044, 1, {{1, 1043}, {2, 1043}}}}},
  };
  Channels({{1, 1}, {1, 2}});
  recorder->running.store(true);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StartLink();
    std::map<std::uint8_t, std::set<std::uint32_t>> sent;  // unit -> sequences counted
    settings->Backend->IsRunning.store(tc.steps.front().running);
    settings->Backend->IntSize.store(tc.steps.front().size);
    SendSeq(rack, 1, {1, 2}, tc.resync);
    WaitIntegrated(1, 1, tc.resync);
    for (const Step& st : tc.steps) {
      // The handler takes the size with the sequence: once the last record
      // went through, the next sequence sees the new one.
      settings->Backend->IntSize.store(st.size);
      settings->Backend->IsRunning.store(st.running);
      for (std::uint32_t s = st.from; s <= st.to; ++s) {
        SendSeq(rack, 1, st.cus, s);
        for (auto c : st.cus) sent[c].insert(s);
        ASSERT_NO_FATAL_FAILURE(WaitIntegrated(1, 1, s));
      }
    }
    std::vector<std::string> want;
    std::map<std::uint32_t, std::vector<helpers::IntegratedData>> recorded;  // closing sequence -> items
    for (const Want& w : tc.frames) {
      std::vector<Item> items;
      for (const auto& [cu, from] : w.windows) {
        const std::uint32_t rank = shared::Rank(1, cu);
        std::uint32_t sum = 0;
        std::uint32_t n = 0;
        for (std::uint32_t s : sent[cu]) {
          if (s < from || s >= w.closedBy) continue;
          sum += Counts(rank, s);
          ++n;
        }
        ASSERT_EQ(n, w.size) << "the case's own arithmetic, unit " << int(cu) << " closed by " << w.closedBy;
        items.push_back({0, rank, sum});
        recorded[w.closedBy].push_back({0, rank, sum, n});
      }
      want.push_back(CountFrame(kT0 + 10 * std::int64_t(w.closedBy - tc.resync), w.size, items));
    }
    EXPECT_EQ(counts->WaitForBinaries(want.size()), want);
    std::vector<testsupport::FakeDataRecorder::Written> wantWrites;
    for (auto& [q, items] : recorded) wantWrites.emplace_back(kT0 + 10 * std::int64_t(q - tc.resync), items);
    EXPECT_EQ(recorder->WaitForWrites(wantWrites.size()), wantWrites);
    ASSERT_FALSE(proxy->Close());
    proxy.reset();
    counts = std::make_shared<testsupport::FakeBroadcaster>();
    recorder = std::make_shared<testsupport::FakeDataRecorder>();
    recorder->running.store(true);
    parts.Counts = counts;
    parts.Recorder = recorder;
  }
}

TEST_F(CUProxyTest, ManyChannelsOnSeveralWorkerTasks) {
  // Racks 1, 2 and 5 land in three different shares of five (the handler's
  // and four worker tasks').
  const std::vector<std::uint8_t> racks = {1, 2, 5};
  std::vector<std::pair<std::uint8_t, std::uint8_t>> ids;
  std::vector<std::uint8_t> cus;
  std::vector<std::uint32_t> ranks;
  for (std::uint8_t c = 1; c <= 12; ++c) cus.push_back(c);
  for (auto m : racks) {
    for (auto c : cus) {
      ids.push_back({m, c});
      ranks.push_back(shared::Rank(m, c));
    }
  }
  Channels(ids);
  recordsPerTask = 1;  // spread even a small sequence over every task
  StartLink(4);
  for (std::uint32_t s = 1000; s <= 1010; ++s) {
    for (auto m : racks) SendSeq(rack, m, cus, s);
  }
  const auto frames = counts->WaitForBinaries(9);
  ASSERT_EQ(frames.size(), 9u);
  for (std::uint32_t q = 1002; q <= 1010; ++q) {
    SCOPED_TRACE(q);
    const std::string& f = frames[q - 1002];
    ASSERT_EQ(f.size(), 13u + 9u * ranks.size());
    EXPECT_EQ(f.substr(0, 13), CountFrame(kT0 + (q - 1000) * 10, 1, {}));
    // Shares emit in any order; every channel once, with its counts.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> want;
    for (std::size_t k = 0; k < ranks.size(); ++k) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(f.data()) + 13 + 9 * k;
      std::uint32_t rank = 0, cnt = 0;
      for (int i = 3; i >= 0; --i) rank = (rank << 8) | p[1 + i];
      for (int i = 3; i >= 0; --i) cnt = (cnt << 8) | p[5 + i];
      got.push_back({rank, cnt});
      want.push_back({ranks[k], Counts(ranks[k], q - 1)});
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(CUProxyTest, WorkerTasksShareTheRecordsOfOneSequence) {
  // Racks 1, 2 and 5 land in three different shares of five: the handler
  // runs one, two worker tasks one each.
  const std::vector<std::uint8_t> racks = {1, 2, 5};
  std::vector<std::pair<std::uint8_t, std::uint8_t>> ids;
  const std::vector<std::uint8_t> cus = {1, 2, 3};
  for (auto m : racks) {
    for (auto c : cus) ids.push_back({m, c});
  }
  Channels(ids);
  recordsPerTask = 1;
  noteThreads = true;
  StartLink(4);
  constexpr std::uint32_t kFirst = 1000;
  constexpr std::uint32_t kLast = 1006;
  for (std::uint32_t s = kFirst; s <= kLast; ++s) {
    for (auto m : racks) SendSeq(rack, m, cus, s);
  }
  ASSERT_EQ(counts->WaitForBinaries(kLast - kFirst - 1).size(), kLast - kFirst - 1);
  std::map<std::uint32_t, std::set<std::thread::id>> workerTasks;  // per sequence
  std::map<std::uint32_t, std::size_t> records;
  for (const auto& r : noting->Ran()) {
    ++records[r.sequence];
    if (r.thread == "cu.Worker") workerTasks[r.sequence].insert(r.id);
  }
  // Every sequence after the re-synchronisation is complete in the frames.
  for (std::uint32_t s = kFirst + 1; s < kLast; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(records[s], ids.size());
    EXPECT_EQ(workerTasks[s].size(), 2u) << "records of one sequence not handed to the worker tasks";
  }
}

TEST_F(CUProxyTest, CountTimeOfASequenceBeyond32Bits) {
  Channels({{1, 1}});
  StartLink();
  const std::uint32_t s = 500000000;  // s × 10 does not fit in 32 bits
  for (std::uint32_t q = s; q <= s + 2; ++q) SendSeq(rack, 1, {1}, q);
  const auto frames = counts->WaitForBinaries(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(timestamp->Get(), kT0 - 5000000000);
  EXPECT_EQ(frames[0], CountFrame(kT0 + 20, 1, {{0, 1, Counts(1, s + 1)}}));
}

// ---------------------------------------------------------------- IV sweep

TEST_F(CUProxyTest, IvSweepFramesAndResultsWhileAcquisitionIsOff) {
  Channels({{1, 1}});
  settings->Backend->IsRunning.store(false);
  recorder->running.store(true);  // acquisition off: nothing is recorded all the same
  const float r = Channel(1, 1).ConvertFactor();
  const auto c = Channel(1, 1).Load();
  settings->IVData.AddChannel(1, c.BiasVStart, c.BiasVStop, c.BiasVStep, r, c.BiasSweepT);
  Channel(1, 1).SetStatus(10);  // an IV sweep was asked for
  StartLink();

  // The inverted channel's board reports negative voltages: two steps of two
  // records each, then it leaves the sweep.
  struct Step {
    std::uint8_t status;
    float bias;
    float monitor;
    std::uint32_t counts;
  };
  const std::vector<Step> steps = {
      {2, -0.1f, -0.5f, 7},  {2, -0.1f, -0.25f, 5}, {2, -0.2f, -1.0f, 11},
      {2, -0.2f, -0.5f, 13}, {0, -0.0f, 0, 1},      {0, -0.0f, 0, 1},
  };
  std::uint32_t seq = 1000;
  for (const auto& st : steps) {
    auto rec = Echo(1, 1, seq++, st.counts);
    rec.Status = st.status;
    rec.BiasV = st.bias;
    rec.MonitorV = st.monitor;
    rack.Send({rec}, port);
  }
  const auto frames = counts->WaitForBinaries(2);
  ASSERT_EQ(frames.size(), 2u);
  // ID 0, rank 1, counts, mean monitor voltage (sign flipped), |bias| / R, sequences per step.
  EXPECT_EQ(frames[0], Bytes().U8(1).U8(0).U32(1).U32(12).F32(0.375f).F32(0.1f / r).U32(1).Str());
  EXPECT_EQ(frames[1], Bytes().U8(1).U8(0).U32(1).U32(24).F32(0.75f).F32(0.2f / r).U32(1).Str());

  ASSERT_TRUE(Eventually([&] { return settings->IVData.Find(1)->GetRequest().Data.size() == 2; }));
  auto json = helpers::json::Encode(settings->IVData.Find(1)->GetRequest());
  ASSERT_TRUE(json.Ok());
  EXPECT_EQ(*json, R"({"data":[{"biasI":0.0000014306152,"monitorV":0.375,"counts":12},)"
                   R"({"biasI":0.0000028612303,"monitorV":0.75,"counts":24}],)"
                   R"("start":0,"stop":0.000014306152,"step":0.0000014306152,"inverted":true,"intTime":10})");
  // The sweep is counted and the channel goes back to normal operation.
  EXPECT_EQ(parts.ChannelWorkers->GetWorker({1, 1})->GetStates().ID.load(), 1);
  EXPECT_EQ(Channel(1, 1).GetStatus(), 0);
  EXPECT_TRUE(recorder->Writes().empty());
}

// "stopIV" commands status 3. With no sweep being collected the next record
// puts the channel back to 0; during a sweep the channel keeps 3 until the
// board leaves the sweep, which ends the sweep as any other end does.
TEST_F(CUProxyTest, StopIvCommandReturnsTheChannelToNormal) {
  Channels({{1, 1}});
  settings->Backend->IsRunning.store(false);
  const auto c = Channel(1, 1).Load();
  settings->IVData.AddChannel(1, c.BiasVStart, c.BiasVStop, c.BiasVStep, Channel(1, 1).ConvertFactor(), c.BiasSweepT);
  Channel(1, 1).SetStatus(3);
  StartLink();
  // A sequence goes to the workers once the next one begins: each record
  // below is handled when the one after it arrives.
  std::uint32_t seq = 1000;
  auto send = [&](std::uint8_t status, float bias) {
    auto rec = Echo(1, 1, seq++, 1);
    rec.Status = status;
    rec.BiasV = bias;
    rack.Send({rec}, port);
  };

  send(0, 0.0f);
  send(0, 0.0f);
  ASSERT_TRUE(Eventually([&] { return Channel(1, 1).GetStatus() == 0; }));

  Channel(1, 1).SetStatus(10);
  send(2, -0.1f);
  send(2, -0.2f);  // the sweep starts
  send(2, -0.2f);  // the first step ends: one point
  ASSERT_EQ(counts->WaitForBinaries(1).size(), 1u);
  Channel(1, 1).SetStatus(3);  // stop while the board still sweeps
  send(2, -0.3f);
  send(2, -0.3f);  // the second step ends, under the stop command
  ASSERT_EQ(counts->WaitForBinaries(2).size(), 2u);
  EXPECT_EQ(Channel(1, 1).GetStatus(), 3);
  const auto worker = parts.ChannelWorkers->GetWorker({1, 1});
  ASSERT_NE(worker, nullptr);
  EXPECT_TRUE(worker->GetStates().IvRunning.load());
  EXPECT_EQ(worker->GetStates().ID.load(), 0);

  send(0, 0.0f);  // the board left the sweep: its last step and the end
  send(0, 0.0f);
  ASSERT_EQ(counts->WaitForBinaries(3).size(), 3u);
  ASSERT_TRUE(Eventually([&] { return Channel(1, 1).GetStatus() == 0; }));
  EXPECT_FALSE(worker->GetStates().IvRunning.load());
  EXPECT_EQ(worker->GetStates().ID.load(), 1);
}

// ---------------------------------------------------------------- synchronisation

TEST_F(CUProxyTest, CounterJumpsOfTheTrackedChannel) {
  struct Case {
    const char* name;
    std::uint32_t next;
    bool resync;
  };
  const std::vector<Case> cases = {
      {"counter restart", 3, true},
      {"step back", 4980, false},
  };
  Channels({{1, 1}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock->SetUnixMillis(kT0);
    StartLink();
    SendSeq(rack, 1, {1}, 4999);
    SendSeq(rack, 1, {1}, 5000);
    WaitIntegrated(1, 1, 5000);
    ASSERT_EQ(timestamp->Get(), kT0 - 49990);

    clock->SetUnixMillis(kT0 + 777);
    SendSeq(rack, 1, {1}, c.next);
    SendSeq(rack, 1, {1}, c.next + 1);
    WaitIntegrated(1, 1, c.next + 1);
    EXPECT_EQ(timestamp->Get(), c.resync ? kT0 + 777 - 10 * std::int64_t(c.next) : kT0 - 49990);
    EXPECT_TRUE(mcu->Commands().empty());
    ASSERT_FALSE(proxy->Close());
    proxy.reset();
  }
}

TEST_F(CUProxyTest, PauseOfTheTrackedChannel) {
  struct Case {
    std::chrono::milliseconds pause;
    bool resync;
  };
  Channels({{1, 1}});
  for (const auto& c : std::vector<Case>{{100ms, false}, {101ms, true}}) {
    SCOPED_TRACE(c.pause.count());
    StartLink();
    const auto before = CountLinesWith(logs.Lines(), "sync: resetting tracker");
    for (std::uint32_t s = 2000; s <= 2002; ++s) SendSeq(rack, 1, {1}, s);
    WaitIntegrated(1, 1, 2002);
    clock->Advance(c.pause);
    clock->SetUnixMillis(kT0 + 5000);
    SendSeq(rack, 1, {1}, 2003);
    SendSeq(rack, 1, {1}, 2004);
    WaitIntegrated(1, 1, 2004);
    EXPECT_EQ(timestamp->Get(), c.resync ? kT0 + 5000 - 20030 : kT0 - 20000);
    EXPECT_EQ(CountLinesWith(logs.Lines(), " WARN sync: resetting tracker. id: [1 1] has been missing"),
              before + (c.resync ? 1 : 0));
    ASSERT_FALSE(proxy->Close());
    proxy.reset();
    clock->SetUnixMillis(kT0);
  }
}

TEST_F(CUProxyTest, LaggingRackSendsSyncToRack1AtMostOncePerSecond) {
  Channels({{1, 1}, {2, 1}});
  StartLink();
  FakeRack rack2;
  std::uint32_t seq = 1000;
  auto inPhase = [&](int n) {
    for (int i = 0; i < n; ++i, ++seq) {
      SendSeq(rack, 1, {1}, seq);
      SendSeq(rack2, 2, {1}, seq);
    }
    WaitIntegrated(1, 1, seq - 1);
  };
  // Rack 2 five sequences behind rack 1: its datagram restarts the assembly
  // at its own sequence, and rack 1's next one finds a gap of 6.
  auto lag = [&] {
    const std::uint32_t n = seq;
    SendSeq(rack, 1, {1}, n);
    SendSeq(rack2, 2, {1}, n - 5);
    SendSeq(rack, 1, {1}, n + 1);
    seq = n + 2;
    WaitIntegrated(2, 1, n - 5);
  };
  const std::string warn = " WARN Rack 1 is out of phase by 6 sequences. Sending sync signal to rack 1.";

  inPhase(3);
  lag();
  EXPECT_EQ(mcu->WaitForCommands(1), (std::vector<testsupport::FakeMCUProxy::Command>{{1, 1}}));
  inPhase(2);
  lag();       // within the second
  inPhase(1);  // the handler is past the check
  EXPECT_EQ(mcu->Commands().size(), 1u);
  EXPECT_EQ(CountLinesWith(logs.Lines(), warn), 1u);

  // A second later (in steps short enough to keep the tracked channel
  // present) the sync is asked again; it fails, and the line says so.
  mcu->FailWith(helpers::Error("udp server not initialized"));
  for (int i = 0; i < 11; ++i) {
    clock->Advance(95ms);
    inPhase(1);
  }
  lag();
  EXPECT_EQ(mcu->WaitForCommands(2), (std::vector<testsupport::FakeMCUProxy::Command>{{1, 1}, {1, 1}}));
  const std::string failed =
      " ERROR Rack 1 is out of phase by 6 sequences. Sync signal to rack 1 not sent error=\"udp server not "
      "initialized\"";
  ASSERT_TRUE(Eventually([&] { return CountLinesWith(logs.Lines(), failed) == 1; }))
      << testing::PrintToString(logs.Lines());
  const auto lines = logs.Lines();
  EXPECT_EQ(CountLinesWith(lines, warn), 1u);
  EXPECT_EQ(CountLinesWith(lines, "Setting new time stamp"), 2u);  // the handler's start and the first datagram
}

// While rack 1 has not reported, the link cannot reach it: the sync is
// asked for (the link says once that nothing went out) but no line claims a
// sync was sent, by either path that asks for one. Once rack 1 is reached,
// the next ask sends it and says so.
TEST_F(CUProxyTest, NoSyncLineWhileTheSyncCannotGoOut) {
  struct Case {
    const char* name;
    bool steadyLoss;   // racks three sequences apart for good; else one wide lag
    const char* warn;  // the line once the sync goes out
  };
  const std::vector<Case> cases = {
      {"wide lag", false, " WARN Rack 1 is out of phase by 6 sequences. Sending sync signal to rack 1."},
      {"ten lost sequences", true, " WARN Rack 1 is out of phase by 2 sequences. Sending sync signal to rack 1."},
  };
  Channels({{1, 1}, {2, 1}});
  FakeRack rack2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = logs.Lines().size();
    auto since = [&] {
      const auto all = logs.Lines();
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    mcu->NotReported(true);
    StartLink();
    std::uint32_t seq = 1000;
    // Enough of the pattern for one ask, starting a second of the link's
    // clock after the last (the tracker starts over: the first datagram
    // re-synchronises).
    auto askOnce = [&](std::size_t asked) {
      clock->Advance(2s);
      if (c.steadyLoss) {
        for (int t = 0; t < 30; ++t, ++seq) {
          SendSeq(rack, 1, {1}, seq);
          SendSeq(rack2, 2, {1}, seq + 3);
        }
      } else {
        for (int t = 0; t < 3; ++t, ++seq) {
          SendSeq(rack, 1, {1}, seq);
          SendSeq(rack2, 2, {1}, seq);
        }
        SendSeq(rack, 1, {1}, seq);
        SendSeq(rack2, 2, {1}, seq - 5);
        SendSeq(rack, 1, {1}, seq + 1);
        seq += 2;
      }
      ASSERT_EQ(mcu->WaitForCommands(asked).size(), asked);
      // The boards go on in step, so that the handler is past the ask.
      seq += 10;
      for (int t = 0; t < 3; ++t, ++seq) {
        SendSeq(rack, 1, {1}, seq);
        SendSeq(rack2, 2, {1}, seq);
      }
      WaitIntegrated(1, 1, seq - 1);
    };
    askOnce(1);
    askOnce(2);
    EXPECT_EQ(mcu->Commands(), (std::vector<testsupport::FakeMCUProxy::Command>{{1, 1}, {1, 1}}));
    EXPECT_EQ(CountLinesWith(since(), "out of phase"), 0u);
    EXPECT_EQ(CountLinesWith(since(), "Sending sync signal"), 0u);

    mcu->NotReported(false);
    askOnce(3);
    EXPECT_EQ(mcu->Commands().size(), 3u);
    const auto lines = since();
    EXPECT_EQ(CountLinesWith(lines, "out of phase"), 1u);
    EXPECT_EQ(CountLinesWith(lines, c.warn), 1u);
    ASSERT_FALSE(proxy->Close());
    proxy.reset();
    mcu = std::make_shared<testsupport::FakeMCUProxy>();
    parts.MCU = mcu;
  }
}

// Two racks whose counters stand a few sequences apart for good (one was
// switched on a tick before the other, and a rack's counter stands still
// while it is off). Each tick rack 1 sends first; whenever the other rack's
// datagram of an earlier sequence follows, what was held of the later one is
// dropped, so the rack ahead would never be counted nor corrected (an IV
// sweep asked on it would never start). Such a steady loss asks for the sync
// as a wide gap does; once the boards follow it, both racks are counted.
TEST_F(CUProxyTest, RacksAFewSequencesApartForGoodAskForTheSync) {
  struct Case {
    const char* name;
    std::uint32_t ahead1;  // sequences rack 1 is ahead of the base
    std::uint32_t ahead2;
    const char* warn;  // the late rack and how far behind the held sequence; nullptr: no sync is due
  };
  const std::vector<Case> cases = {
      {"rack 1 one ahead", 1, 0, " WARN Rack 2 is out of phase by 1 sequences. Sending sync signal to rack 1."},
      // Rack 1's datagram interrupts rack 2's of the tick before.
      {"rack 2 two ahead", 0, 2, " WARN Rack 1 is out of phase by 1 sequences. Sending sync signal to rack 1."},
      {"rack 2 three ahead", 0, 3, " WARN Rack 1 is out of phase by 2 sequences. Sending sync signal to rack 1."},
      {"rack 2 one ahead", 0, 1, nullptr},
  };
  Channels({{1, 1}, {2, 1}});
  FakeRack rack2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto warnsBefore = CountLinesWith(logs.Lines(), "is out of phase");
    StartLink();
    for (std::uint32_t t = 0; t < 30; ++t) {
      SendSeq(rack, 1, {1}, 1000 + t + c.ahead1);
      SendSeq(rack2, 2, {1}, 1000 + t + c.ahead2);
    }
    if (c.warn) {
      EXPECT_EQ(mcu->WaitForCommands(1), (std::vector<testsupport::FakeMCUProxy::Command>{{1, 1}}));
    } else {
      WaitIntegrated(1, 1, 1029);
      WaitIntegrated(2, 1, 1029);
    }
    // The boards restart their counters together, as after the sync.
    for (std::uint32_t s = 1; s <= 5; ++s) {
      SendSeq(rack, 1, {1}, s);
      SendSeq(rack2, 2, {1}, s);
    }
    WaitIntegrated(1, 1, 5);
    WaitIntegrated(2, 1, 5);
    // Within one second of the link's clock a steady loss asks once.
    EXPECT_EQ(mcu->Commands().size(), c.warn ? 1u : 0u);
    const auto lines = logs.Lines();
    EXPECT_EQ(CountLinesWith(lines, "is out of phase"), warnsBefore + (c.warn ? 1 : 0));
    if (c.warn) {
      EXPECT_EQ(CountLinesWith(lines, c.warn), 1u);
    }
    ASSERT_FALSE(proxy->Close());
    proxy.reset();
    mcu = std::make_shared<testsupport::FakeMCUProxy>();
    parts.MCU = mcu;
  }
}

// ---------------------------------------------------------------- what the reader refuses

TEST_F(CUProxyTest, StrayRacksAndMalformedDatagramsNeverReachTheAssembly) {
  Channels({{1, 1}, {3, 1}});
  StartLink();
  FakeRack stray;
  SendSeq(stray, 1, {1}, 1000);
  auto foreign = Echo(1, 1, 7);
  foreign.McuId = 2;  // no such rack in the model
  stray.Send({foreign}, port);

  SendSeq(rack, 1, {1}, 1000);
  SendSeq(rack, 1, {1}, 1001);  // held while the junk arrives
  rack.SendBytes({}, port);
  std::vector<std::uint8_t> rec(60);
  Echo(1, 1, 0).Encode(rec.data());
  rack.SendBytes(std::vector<std::uint8_t>(rec.begin(), rec.begin() + 30), port);
  rec.push_back(0);
  rack.SendBytes(rec, port);  // 61 bytes
  SendSeq(rack, 1, {1}, 1002);
  WaitIntegrated(1, 1, 1001);  // rack 3 stays silent: 1002 is held

  EXPECT_FALSE(proxy->LearnedAddr(2).has_value());
  EXPECT_FALSE(proxy->LearnedAddr(0).has_value());
  ASSERT_TRUE(proxy->LearnedAddr(1).has_value());
  EXPECT_EQ(proxy->LearnedAddr(1)->port, rack.Port());  // the rack's last datagram
  const auto lines = logs.Lines();
  // Two wrong sizes within a second: the second is held back.
  EXPECT_EQ(CountLinesWith(lines, " ERROR Messages is of wrong size. Should be of N*60"), 1u);
  EXPECT_EQ(CountLinesWith(lines, " ERROR "), 1u);                     // the stray rack goes without a word
  EXPECT_EQ(CountLinesWith(lines, "udp: board address changed"), 1u);  // stray, then the rack, as rack 1
}

TEST_F(CUProxyTest, FullQueuesDropWithWarnAndCounter) {
  Channels({{1, 1}});
  StartLink(1, /*noRoom=*/true);
  tickClock.store(1s);
  const auto updates = helpers::Drops().UpdateChannelFull.load();
  const auto integrated = helpers::Drops().IntegratedDataChannelFull.load();
  auto wrong = Echo(1, 1, 1000);
  wrong.PgaGain = 4;
  rack.Send({wrong}, port);
  wrong.Sequence = 1001;
  rack.Send({wrong}, port);
  SendSeq(rack, 1, {1}, 1002);
  WaitIntegrated(1, 1, 1002);
  ASSERT_TRUE(Eventually([&] { return helpers::Drops().IntegratedDataChannelFull.load() > integrated; }));
  EXPECT_EQ(helpers::Drops().UpdateChannelFull.load(), updates + 1);
  const auto lines = logs.Lines();
  EXPECT_EQ(CountLinesWith(lines, " WARN Update channel is full. The update operation was skipped."), 1u);
  EXPECT_GE(CountLinesWith(lines, " WARN IntegratedData channel is full. The send operation was skipped."), 1u);
  EXPECT_TRUE(rack.Receive(0ms).empty());
  EXPECT_TRUE(counts->Binaries().empty());
}

// ---------------------------------------------------------------- lifecycle

TEST_F(CUProxyTest, StartAndCloseErrors) {
  Channels({{1, 1}});
  CUProxy idle("0", "127.0.0.1");
  EXPECT_EQ(idle.Close().Text(), "proxy not running");

  StartLink();
  EXPECT_EQ(proxy->Start(parts).Text(), "Proxy is already started");

  // A port that is taken: the endpoint's error, and nothing runs.
  CUProxy clash(std::to_string(port), "127.0.0.1");
  const helpers::Error err = clash.Start(parts);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("bind"), std::string::npos) << err.Text();
  EXPECT_EQ(clash.Close().Text(), "proxy not running");

  EXPECT_FALSE(proxy->Close());
  EXPECT_EQ(proxy->Close().Text(), "proxy not running");
  EXPECT_EQ(proxy->LocalPort(), 0);
  // Started again after a close.
  EXPECT_FALSE(proxy->Start(parts));
  EXPECT_NE(proxy->LocalPort(), 0);
}

TEST_F(CUProxyTest, SilenceWhileAcquiringIsReportedPerRackNotOff) {
  Channels({{1, 1}, {2, 1}, {3, 1}});
  settings->Mcus.Get(2)->SetStatus(100);
  silence = 20ms;
  StartLink();
  const std::string text = " WARN Not receiving messages from CUs while being turned on";
  // Each step of the clock is one more period of silence.
  ASSERT_TRUE(Eventually([&] {
    clock->Advance(20ms);
    return CountLinesWith(logs.Lines(), text) >= 4;
  }));
  ASSERT_FALSE(proxy->Close());
  const auto lines = logs.Lines();
  EXPECT_EQ(CountLinesWith(lines, text + " mcuID=1"), CountLinesWith(lines, text + " mcuID=3"));
  EXPECT_EQ(CountLinesWith(lines, text + " mcuID=2"), 0u);
}

// ---------------------------------------------------------------- stalls

// Passes frames on, but holds the handler up once, at frame `stallAt`.
class StallingBroadcaster final : public shared::FrameSink {
 public:
  StallingBroadcaster(std::shared_ptr<testsupport::FakeBroadcaster> inner, int stallAt, std::chrono::milliseconds d)
      : inner_(std::move(inner)), stallAt_(stallAt), stall_(d) {}
  void CloseAll() override { inner_->CloseAll(); }
  void SendAll(std::string b) override { inner_->SendAll(std::move(b)); }
  void SendAllBinary(std::string b) override {
    if (++frames_ == stallAt_) std::this_thread::sleep_for(stall_);  // the stall under test
    inner_->SendAllBinary(std::move(b));
  }

 private:
  std::shared_ptr<testsupport::FakeBroadcaster> inner_;
  int frames_ = 0;
  const int stallAt_;
  const std::chrono::milliseconds stall_;
};

TEST_F(CUProxyTest, StallOfTheProcessingWhileDatagramsKeepArriving) {
  Channels({{1, 1}, {1, 2}, {2, 1}, {2, 2}});
  processClocks = true;
  constexpr std::uint32_t kFirst = 1000;
  constexpr std::uint32_t kLast = 1040;
  FakeRack rack2;
  std::map<std::string, std::uint64_t> drops;
  std::size_t linesBefore = 0;
  // The boards must keep their own pace: on a machine so loaded that the
  // sending thread itself pauses for about as long as a silent board, the
  // data really has a gap and must re-synchronise. Such a run is repeated.
  bool onTime = false;
  for (int attempt = 0; attempt < 5 && !onTime; ++attempt) {
    if (proxy) {
      ASSERT_FALSE(proxy->Close());
      proxy.reset();
    }
    counts = std::make_shared<testsupport::FakeBroadcaster>();
    parts.Counts = std::make_shared<StallingBroadcaster>(counts, 5, 150ms);
    mcu = std::make_shared<testsupport::FakeMCUProxy>();
    parts.MCU = mcu;
    drops = helpers::Drops().Snapshot();
    linesBefore = logs.Lines().size();
    StartLink();
    std::chrono::steady_clock::duration late{0};
    // The boards go on every 10 ms, in order, while the handler stands still.
    std::thread boards([&] {
      auto next = std::chrono::steady_clock::now();
      for (std::uint32_t s = kFirst; s <= kLast; ++s) {
        std::this_thread::sleep_until(next);
        late = std::max(late, std::chrono::steady_clock::now() - next);
        SendSeq(rack, 1, {1, 2}, s);
        SendSeq(rack2, 2, {1, 2}, s);
        next += 10ms;
      }
    });
    boards.join();
    onTime = late < 50ms;
  }
  ASSERT_TRUE(onTime) << "the sending thread never kept its pace";
  // Every sequence gives a frame once all its racks are in, but the first
  // (it re-synchronises) and the next (the window it closes holds nothing).
  const std::size_t want = kLast - kFirst - 1;
  const auto frames = counts->WaitForBinaries(want);
  ASSERT_EQ(frames.size(), want);
  const std::int64_t epoch = timestamp->Get();
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const std::uint32_t q = kFirst + 2 + static_cast<std::uint32_t>(k);
    SCOPED_TRACE(q);
    const auto& f = frames[k];
    ASSERT_EQ(f.size(), 13u + 4 * 9u);
    std::int64_t t = 0;
    std::memcpy(&t, f.data() + 1, 8);
    EXPECT_EQ(t, epoch + 10 * std::int64_t(q));
    for (std::size_t i = 0; i < 4; ++i) {
      std::uint32_t rank = 0;
      std::uint32_t c = 0;
      std::memcpy(&rank, f.data() + 13 + 9 * i + 1, 4);
      std::memcpy(&c, f.data() + 13 + 9 * i + 5, 4);
      EXPECT_EQ(c, Counts(rank, q - 1)) << "rank " << rank;
    }
  }
  const auto all = logs.Lines();
  const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(linesBefore), all.end());
  EXPECT_EQ(CountLinesWith(lines, "sync: resetting tracker"), 0u);
  EXPECT_EQ(CountLinesWith(lines, "out of phase"), 0u);
  EXPECT_TRUE(mcu->Commands().empty());
  EXPECT_EQ(helpers::Drops().Snapshot(), drops);
}

}  // namespace
