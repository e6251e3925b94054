#include "datastream/MCUProxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/DropCounters.hpp"
#include "shared/MCUProxy.hpp"
#include "shared/Settings.hpp"
#include "support/Eventually.hpp"
#include "support/FakeBroadcaster.hpp"
#include "support/FakeCommandRunner.hpp"
#include "support/FakeTemperatureWriter.hpp"
#include "support/LogCapture.hpp"
#include "support/ManualClock.hpp"
#include "support/TempDir.hpp"
#include "support/UdpPeer.hpp"
#include "types/UDPMicrocontrollerRcv.hpp"

namespace {

using namespace std::chrono_literals;
using datastream::MCUProxy;
using testsupport::CountLinesWith;
using testsupport::Eventually;
using types::UDPMicrocontrollerRcv;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A rack's microcontroller board on loopback.
class FakeBoard : public testsupport::UdpPeer {
 public:
  void Send(const UDPMicrocontrollerRcv& r, std::uint16_t to) const {
    std::vector<std::uint8_t> b(UDPMicrocontrollerRcv::Size);
    r.Encode(b.data());
    UdpPeer::Send(b, to);
  }
  void SendBytes(const std::vector<std::uint8_t>& bytes, std::uint16_t to) const { UdpPeer::Send(bytes, to); }
};

UDPMicrocontrollerRcv Rec(std::uint8_t id, std::uint8_t status, bool pll = false, float t1 = 0.5f, float t2 = 1.5f,
                          std::uint8_t major = 1, std::uint8_t minor = 0) {
  UDPMicrocontrollerRcv r;
  r.McuId = id;
  r.Status = status;
  r.PllLock = pll;
  r.Temp1 = t1;
  r.Temp2 = t2;
  r.Major = major;
  r.Minor = minor;
  return r;
}

std::size_t CountOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

class MCUProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner.OnAny(testsupport::FakeCommandRunner::Output(""));
    auto s = shared::NewSettings(dir / "config.json", "1.3.1", "test", shared::SettingsEnv{&runner, nullptr});
    ASSERT_TRUE(s.Ok()) << s.Err().Text();
    settings = *s;
    // A straight line: 0 V -> 300 K, 2 V -> 100 K, so 0.5 V reads 250 K and 1.5 V 150 K.
    settings->Temperature->Sensor1Data.Calibration.Set("line", {0.0, 2.0}, {300.0, 100.0});
    settings->Temperature->Sensor2Data.Calibration.Set("line", {0.0, 2.0}, {300.0, 100.0});
    parts.Settings = settings;
    parts.TemperatureRecorder = recorder;
    parts.Updates = updates;
  }

  // Racks follow from the channels, as when the settings document loads.
  void Channels(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& ids) {
    for (const auto& [mcu, cu] : ids) ASSERT_FALSE(settings->Channels.AddChannel(mcu, cu));
    settings->Mcus.FromChannels(settings->Channels);
  }

  void StartLink() {
    datastream::MCUProxyOptions opts;
    opts.Clock = clock;
    proxy = std::make_shared<MCUProxy>("0", "127.0.0.1", opts);
    const helpers::Error err = proxy->Start(parts);
    ASSERT_FALSE(err) << err.Text();
    port = proxy->LocalPort();
    ASSERT_NE(port, 0);
  }

  std::shared_ptr<shared::MicroControllerUnit> Mcu(std::uint8_t id) { return settings->Mcus.Get(id); }
  bool Powered(std::uint8_t mcu, std::uint8_t cu) {
    return settings->Channels.Get(static_cast<std::uint32_t>((mcu - 1) * 12 + cu))->IsPowered();
  }
  bool HasFirmware(std::uint8_t id, std::uint8_t major, std::uint8_t minor) {
    return Mcu(id)->GetFirmware() == std::make_pair(major, minor);
  }

  testsupport::LogCapture logs;
  testsupport::TempDir dir;
  testsupport::FakeCommandRunner runner;
  std::shared_ptr<shared::Settings> settings;
  std::shared_ptr<testsupport::FakeTemperatureWriter> recorder = std::make_shared<testsupport::FakeTemperatureWriter>();
  std::shared_ptr<testsupport::FakeBroadcaster> updates = std::make_shared<testsupport::FakeBroadcaster>();
  // Every reading of the wall clock moves it on by 100 ms.
  std::shared_ptr<testsupport::ManualClock> clock = [] {
    auto c = std::make_shared<testsupport::ManualClock>(1700000000123);
    c->SetWallStep(std::chrono::milliseconds(100));
    return c;
  }();
  shared::MCUProxyParts parts;
  std::shared_ptr<MCUProxy> proxy;
  std::uint16_t port = 0;
  FakeBoard board;
};

TEST_F(MCUProxyTest, StatusPllAndFirmwareReachTheModelAndPowerFollowsStatus) {
  Channels({{1, 1}, {2, 1}, {2, 2}});
  StartLink();
  struct Step {
    std::uint8_t status;
    bool pll;
    bool rack2Powered;
  };
  // 100 (off) clears the rack's powered flags, 0 (normal) sets them, sync
  // and reset leave them as they are.
  const std::vector<Step> steps = {
      {100, true, false}, {1, false, false}, {0, true, true}, {2, false, true}, {100, false, false}, {0, false, true},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto minor = static_cast<std::uint8_t>(i + 1);
    board.Send(Rec(2, steps[i].status, steps[i].pll, 0.5f, 1.5f, 7, minor), port);
    // Records are handled in order: once rack 1's marker shows, rack 2's record is done.
    board.Send(Rec(1, 0, false, 0.5f, 1.5f, 8, minor), port);
    ASSERT_TRUE(Eventually([&] { return HasFirmware(1, 8, minor); }));
    EXPECT_TRUE(HasFirmware(2, 7, minor));
    EXPECT_EQ(Mcu(2)->GetStatus(), steps[i].status);
    EXPECT_EQ(Mcu(2)->IsPLLLocked(), steps[i].pll);
    EXPECT_EQ(Powered(2, 1), steps[i].rack2Powered);
    EXPECT_EQ(Powered(2, 2), steps[i].rack2Powered);
    EXPECT_TRUE(Powered(1, 1));
  }
  EXPECT_EQ(Mcu(1)->GetStatus(), 0);
}

TEST_F(MCUProxyTest, UpdateMCUsNotificationText) {
  Channels({{1, 1}, {2, 1}, {10, 1}});
  StartLink();
  board.Send(Rec(1, 0, true, 0.5f), port);  // status unchanged, PLL locks, sample 1
  board.Send(Rec(2, 100), port);            // status change ...
  board.Send(Rec(10, 100), port);
  board.Send(Rec(2, 0), port);              // ... replaced by a later one of the same MCU
  board.Send(Rec(1, 0, true, 1.5f), port);  // sample 2
  ASSERT_EQ(recorder->WaitForWritten(2).size(), 2u);
  EXPECT_TRUE(updates->Texts().empty());  // nothing before the tick

  clock->Advance(100ms);
  auto texts = updates->WaitForTexts(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], R"({"jsonrpc":"2.0","method":"updateMCUs","params":{"temperatures":[)"
                      R"({"time":1700000000.1230001,"1":{"temperature":250,"voltage":0.5}},)"
                      R"({"time":1700000000.223,"1":{"temperature":150,"voltage":1.5}}],)"
                      R"("pllLock":{"1":true},"mcuStatus":{"10":100,"2":0}}})");

  // A tick with empty queues sends nothing: the next text is the next change.
  clock->Advance(100ms);
  board.Send(Rec(2, 100), port);
  ASSERT_TRUE(Eventually([&] { return Mcu(2)->GetStatus() == 100; }));
  clock->Advance(100ms);
  texts = updates->WaitForTexts(2);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], R"({"jsonrpc":"2.0","method":"updateMCUs","params":{"mcuStatus":{"2":100}}})");
}

TEST_F(MCUProxyTest, TemperaturesOfRackOne) {
  Channels({{1, 1}, {2, 1}});
  StartLink();
  auto& temps = *settings->Temperature;

  board.Send(Rec(2, 0, false, 0.5f, 1.5f), port);  // rack 2: no sample
  board.Send(Rec(1, 0, false, kNaN, 1.5f), port);  // not a number: dropped before the calibration
  board.Send(Rec(1, 0, false, kInf, 1.5f), port);
  board.Send(Rec(1, 0, false, 0.5f, 1.5f), port);  // sensor 2 disabled: sensor 1 only
  ASSERT_EQ(recorder->WaitForWritten(1).size(), 1u);
  // Every report of rack 1 is dated, also the two that were dropped.
  EXPECT_EQ(recorder->Written()[0], (testsupport::FakeTemperatureWriter::Sample{1, 1700000000.323, 0.5, 250}));
  // Let that record be finished before sensor 2 is switched on.
  board.Send(Rec(2, 0, false, 0.5f, 1.5f, 9, 1), port);
  ASSERT_TRUE(Eventually([&] { return HasFirmware(2, 9, 1); }));

  temps.EnableSecondSensor(true);
  board.Send(Rec(1, 0, false, 0.5f, kNaN), port);  // sensor 1 kept and recorded, no item
  board.Send(Rec(1, 0, false, 1.5f, 0.5f), port);
  ASSERT_EQ(recorder->WaitForWritten(4).size(), 4u);
  const std::vector<testsupport::FakeTemperatureWriter::Sample> want = {
      {1, 1700000000.323, 0.5, 250},
      {1, 1700000000.423, 0.5, 250},
      {1, 1700000000.523, 1.5, 150},
      {2, 1700000000.523, 0.5, 250},
  };
  EXPECT_EQ(recorder->Written(), want);
  EXPECT_EQ(temps.Sensor1Data.GetRequest().Time.size(), 3u);
  EXPECT_EQ(temps.Sensor2Data.GetRequest().Time.size(), 1u);

  clock->Advance(100ms);
  const auto texts = updates->WaitForTexts(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(
      texts[0],
      R"({"jsonrpc":"2.0","method":"updateMCUs","params":{"temperatures":[)"
      R"({"time":1700000000.323,"1":{"temperature":250,"voltage":0.5}},)"
      R"({"time":1700000000.523,"1":{"temperature":150,"voltage":1.5},"2":{"temperature":250,"voltage":0.5}}]}})");
  // Three such voltages, of both sensors, share one line a second.
  const auto warned = CountLinesWith(logs.Lines(), "MCU temperature voltage is not a finite number");
  EXPECT_GE(warned, 1u);
  EXPECT_LE(warned, 3u);
}

TEST_F(MCUProxyTest, RackOneOutsideTheModelStillGivesTheTemperatures) {
  Channels({{2, 1}});  // only rack 2 holds channels
  StartLink();
  board.Send(Rec(1, 100, true, 0.5f, 1.5f, 7, 3), port);
  ASSERT_EQ(recorder->WaitForWritten(1).size(), 1u);
  EXPECT_EQ(recorder->Written()[0], (testsupport::FakeTemperatureWriter::Sample{1, 1700000000123 * 0.001, 0.5, 250}));

  clock->Advance(100ms);
  const auto texts = updates->WaitForTexts(1);
  ASSERT_EQ(texts.size(), 1u);
  // Temperatures only: rack 1 has no status or PLL lock in the model.
  EXPECT_EQ(texts[0], R"({"jsonrpc":"2.0","method":"updateMCUs","params":{"temperatures":[)"
                      R"({"time":1700000000.1230001,"1":{"temperature":250,"voltage":0.5}}]}})");
  EXPECT_EQ(settings->Mcus.Get(1), nullptr);
  EXPECT_EQ(CountLinesWith(logs.Lines(), "not configured: temperatures only mcuID=1"), 1u);

  // Its address was not learned: a command to every rack does not reach it.
  ASSERT_FALSE(proxy->SetStatusALL(0));
  EXPECT_TRUE(board.Receive(200ms).empty());
}

TEST_F(MCUProxyTest, SilenceWarnsEveryTimeoutPeriodForRacksNotOff) {
  Channels({{1, 1}, {2, 1}, {3, 1}});
  Mcu(3)->SetStatus(100);
  StartLink();
  const auto heartbeats = [&] { return CountLinesWith(logs.Lines(), "MCU Heartbeat Timeout"); };

  clock->Advance(10s);
  ASSERT_TRUE(Eventually([&] { return heartbeats() >= 2; }));
  auto lines = logs.Lines();
  EXPECT_EQ(CountLinesWith(lines, "WARN MCU Heartbeat Timeout mcuID=1"), 1u);
  EXPECT_EQ(CountLinesWith(lines, "MCU Heartbeat Timeout mcuID=2"), 1u);
  EXPECT_EQ(CountLinesWith(lines, "MCU Heartbeat Timeout mcuID=3"), 0u);

  // A record at 15 s restarts the period: nothing at 21 s.
  clock->Advance(5s);
  board.Send(Rec(1, 2), port);
  ASSERT_TRUE(Eventually([&] { return Mcu(1)->GetStatus() == 2; }));
  clock->Advance(6s);
  ASSERT_EQ(updates->WaitForTexts(1).size(), 1u);  // the 21 s wake-up has been handled
  EXPECT_EQ(heartbeats(), 2u);

  clock->Advance(4s);  // 25 s
  ASSERT_TRUE(Eventually([&] { return heartbeats() >= 4; }));
  clock->Advance(10s);  // 35 s
  ASSERT_TRUE(Eventually([&] { return heartbeats() >= 6; }));
  EXPECT_EQ(CountLinesWith(logs.Lines(), "MCU Heartbeat Timeout mcuID=3"), 0u);
}

TEST_F(MCUProxyTest, DatagramSizes) {
  Channels({{1, 1}});
  StartLink();
  struct Case {
    std::size_t len;
    bool accepted;
    std::pair<std::uint8_t, std::uint8_t> firmware;  // after the datagram
  };
  const std::vector<Case> cases = {
      {11, false, {99, 99}},
      {12, true, {0, 0}},  // the missing bytes read as 0
      {16, true, {5, 6}},
      {20, true, {5, 6}},  // cut to its first 16 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    board.Send(Rec(1, 0, false, 0.5f, 1.5f, 99, 99), port);
    ASSERT_TRUE(Eventually([&] { return HasFirmware(1, 99, 99); }));

    std::vector<std::uint8_t> bytes(std::max<std::size_t>(c.len, 16), 0xEE);
    Rec(1, 0, false, 0.5f, 1.5f, 5, 6).Encode(bytes.data());
    bytes.resize(c.len);
    board.SendBytes(bytes, port);
    if (c.accepted) {
      ASSERT_TRUE(Eventually([&] { return HasFirmware(1, c.firmware.first, c.firmware.second); }));
    } else {
      ASSERT_TRUE(Eventually([&] {
        return CountLinesWith(logs.Lines(),
                              "WARN Unexpected packet size got=" + std::to_string(c.len) + " expected=16") == 1;
      }));
    }
  }
  EXPECT_EQ(CountLinesWith(logs.Lines(), "Unexpected packet size"), 1u);
  EXPECT_TRUE(HasFirmware(1, 5, 6));
}

TEST_F(MCUProxyTest, RacksByMembershipAndStrangersNotLearned) {
  Channels({{1, 1}, {3, 1}});  // two racks, the second with id 3
  StartLink();
  board.Send(Rec(2, 100), port);  // rack 2 is not configured
  board.Send(Rec(3, 100), port);
  board.Send(Rec(1, 0, true), port);
  ASSERT_TRUE(Eventually([&] { return Mcu(3)->GetStatus() == 100 && Mcu(1)->IsPLLLocked(); }));
  EXPECT_FALSE(Powered(3, 1));
  EXPECT_TRUE(Powered(1, 1));
  EXPECT_EQ(CountLinesWith(logs.Lines(), "mcuID=2"), 1u);

  // Rack 2's address never entered the registry: no command can follow it.
  ASSERT_FALSE(proxy->SetStatus(2, 0));
  ASSERT_FALSE(proxy->SetStatus(3, 0));
  EXPECT_EQ(board.Receive(), (std::vector<std::uint8_t>{3, 0}));

  ASSERT_FALSE(proxy->SetStatusALL(100));
  std::set<std::vector<std::uint8_t>> got = {board.Receive(), board.Receive()};
  EXPECT_EQ(got, (std::set<std::vector<std::uint8_t>>{{1, 100}, {3, 100}}));
}

TEST_F(MCUProxyTest, FullQueuesDropWithTheirWarningAndCounter) {
  Channels({{1, 1}});  // one MCU: Status and PLL hold 10 items, Temperature 11
  StartLink();
  auto& drops = helpers::Drops();
  const auto status0 = drops.StatusChannelFull.load();
  const auto pll0 = drops.PllChannelFull.load();
  const auto temp0 = drops.TemperatureChannelFull.load();

  // Twelve records within one period, each changing status and PLL lock.
  for (int i = 1; i <= 12; ++i) {
    board.Send(Rec(1, i % 2 == 1 ? 100 : 0, i % 2 == 1), port);
  }
  ASSERT_EQ(recorder->WaitForWritten(12).size(), 12u);
  ASSERT_TRUE(Eventually([&] { return drops.TemperatureChannelFull.load() == temp0 + 1; }));
  EXPECT_EQ(drops.StatusChannelFull.load(), status0 + 2);
  EXPECT_EQ(drops.PllChannelFull.load(), pll0 + 2);
  const auto lines = logs.Lines();
  // Every drop counted; each line at most once a second.
  EXPECT_GE(CountLinesWith(lines, "WARN MCU Status Channel is full. The update operation was skipped."), 1u);
  EXPECT_LE(CountLinesWith(lines, "WARN MCU Status Channel is full. The update operation was skipped."), 2u);
  EXPECT_GE(CountLinesWith(lines, "WARN PLL Channel is full. The update operation was skipped."), 1u);
  EXPECT_LE(CountLinesWith(lines, "WARN PLL Channel is full. The update operation was skipped."), 2u);
  EXPECT_EQ(CountLinesWith(lines, "WARN Temperature Channel is full. The update operation was skipped."), 1u);

  // The model has every change; the notification what the queues held.
  EXPECT_EQ(Mcu(1)->GetStatus(), 0);
  EXPECT_FALSE(Mcu(1)->IsPLLLocked());
  clock->Advance(100ms);
  const auto texts = updates->WaitForTexts(1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(CountOf(texts[0], "\"time\""), 11u);
  EXPECT_NE(texts[0].find(R"("pllLock":{"1":false},"mcuStatus":{"1":0}}})"), std::string::npos) << texts[0];
}

TEST_F(MCUProxyTest, Commands) {
  Channels({{1, 1}, {2, 1}});
  proxy = std::make_shared<MCUProxy>("0", "127.0.0.1");
  EXPECT_EQ(proxy->SetStatus(1, 0).Text(), "udp server not initialized");
  EXPECT_EQ(proxy->TrySetStatus(1, 0).Err().Text(), "udp server not initialized");
  EXPECT_EQ(proxy->SetStatusALL(0).Text(), "udp server not initialized");

  StartLink();
  EXPECT_EQ(proxy->SetStatusALL(0).Text(), "");  // nobody heard from yet: nothing to send
  // Address not learned (a rack that has not reported yet): nothing is sent,
  // one Warn line however often it is asked.
  EXPECT_FALSE(proxy->SetStatus(2, 100));
  EXPECT_FALSE(proxy->SetStatus(2, 1));
  // Its caller can tell that nothing went out.
  const helpers::Result<bool> unsent = proxy->TrySetStatus(2, 2);
  ASSERT_TRUE(unsent.Ok()) << unsent.Err().Text();
  EXPECT_FALSE(*unsent);
  EXPECT_EQ(CountLinesWith(logs.Lines(), "MCU has not reported yet, command not sent mcuID=2"), 1u);
  EXPECT_EQ(CountLinesWith(logs.Lines(), " ERROR "), 0u);

  FakeBoard second;
  board.Send(Rec(1, 0), port);
  second.Send(Rec(2, 0, false, 0.5f, 1.5f, 4, 2), port);
  ASSERT_TRUE(Eventually([&] { return HasFirmware(2, 4, 2); }));
  ASSERT_FALSE(proxy->SetStatus(2, 100));
  EXPECT_EQ(second.Receive(), (std::vector<std::uint8_t>{2, 100}));
  const helpers::Result<bool> sent = proxy->TrySetStatus(2, 2);
  ASSERT_TRUE(sent.Ok()) << sent.Err().Text();
  EXPECT_TRUE(*sent);
  EXPECT_EQ(second.Receive(), (std::vector<std::uint8_t>{2, 2}));
  ASSERT_FALSE(proxy->SetStatusALL(1));
  EXPECT_EQ(board.Receive(), (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(second.Receive(), (std::vector<std::uint8_t>{2, 1}));

  ASSERT_FALSE(proxy->Close());
  EXPECT_EQ(proxy->SetStatus(1, 0).Text(), "udp server not initialized");
  EXPECT_EQ(proxy->SetStatusALL(0).Text(), "udp server not initialized");
}

TEST_F(MCUProxyTest, Lifecycle) {
  Channels({{1, 1}});
  MCUProxy idle("0", "127.0.0.1");
  EXPECT_EQ(idle.Close().Text(), "proxy not running");

  StartLink();
  EXPECT_EQ(proxy->Start(parts).Text(), "proxy already running");
  ASSERT_FALSE(proxy->Close());
  EXPECT_EQ(proxy->Close().Text(), "proxy not running");
  EXPECT_EQ(CountLinesWith(logs.Lines(), "INFO MCU Proxy closed gracefully"), 1u);

  // A port that is taken fails the start with the endpoint's cause.
  MCUProxy busy(std::to_string(board.Port()), "127.0.0.1");
  const helpers::Error err = busy.Start(parts);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Own(), "failed to start UDP server");
  EXPECT_TRUE(err.HasCause());
  EXPECT_EQ(busy.Close().Text(), "proxy not running");

  // A closed link starts again and works.
  ASSERT_FALSE(proxy->Start(parts));
  port = proxy->LocalPort();
  board.Send(Rec(1, 2), port);
  ASSERT_TRUE(Eventually([&] { return Mcu(1)->GetStatus() == 2; }));
}

TEST_F(MCUProxyTest, CloseWhileCommandsAreSent) {
  Channels({{1, 1}});
  StartLink();
  board.Send(Rec(1, 0, false, 0.5f, 1.5f, 3, 3), port);
  ASSERT_TRUE(Eventually([&] { return HasFirmware(1, 3, 3); }));

  std::atomic<int> sent{0};
  std::atomic<bool> refused{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&, i] {
      for (;;) {
        const helpers::Error e = i % 2 == 0 ? proxy->SetStatus(1, 0) : proxy->SetStatusALL(0);
        if (!e) {
          ++sent;
          continue;
        }
        EXPECT_EQ(e.Text(), "udp server not initialized");
        refused = true;
        return;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return sent.load() > 50; }));
  ASSERT_FALSE(proxy->Close());
  for (auto& t : senders) t.join();
  EXPECT_TRUE(refused);
}

}  // namespace
