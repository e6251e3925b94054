#include "simulation/SimulationStack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "SimTestSupport.hpp"
#include "shared/Calibration.hpp"
#include "shared/ChannelUnit.hpp"
#include "shared/ChannelUnitUpdate.hpp"
#include "support/Eventually.hpp"
#include "support/LogCapture.hpp"
#include "support/UdpPeer.hpp"
#include "types/UDPChannelUnitRcv.hpp"
#include "types/UDPMicrocontrollerRcv.hpp"

namespace {

using namespace std::chrono_literals;
using simtest::ManualTicker;
using testsupport::Eventually;
using testsupport::UdpPeer;
using types::UDPChannelUnitRcv;
using Config = std::map<std::uint8_t, std::vector<std::uint8_t>>;

std::vector<UDPChannelUnitRcv> Records(const UdpPeer::Datagram& d) {
  EXPECT_EQ(d.bytes.size() % UDPChannelUnitRcv::Size, 0u);
  std::vector<UDPChannelUnitRcv> out;
  for (std::size_t off = 0; off + UDPChannelUnitRcv::Size <= d.bytes.size(); off += UDPChannelUnitRcv::Size) {
    out.push_back(UDPChannelUnitRcv::Decode(d.bytes.data() + off));
  }
  return out;
}

std::uint32_t Bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// A settings record with a marker in UnlatchT, so the test can see when the
// board has taken it.
shared::ChannelUnitUpdate Marked(std::uint8_t mcu, std::uint8_t cu, std::uint32_t marker) {
  shared::ChannelUnitUpdate u;
  u.McuId = mcu;
  u.CuId = cu;
  u.TriggerV = 0.6725f;
  u.UnlatchT = marker;
  return u;
}

class SimStack : public ::testing::Test {
 protected:
  UdpPeer cuLink;
  UdpPeer mcuLink;
  std::shared_ptr<ManualTicker> cuTicker = std::make_shared<ManualTicker>(simulation::kCuPeriod);
  std::shared_ptr<ManualTicker> mcuTicker = std::make_shared<ManualTicker>(simulation::kMcuPeriod);
  std::shared_ptr<simulation::SimulationStack> stack;

  simulation::SimulationOptions Options() {
    simulation::SimulationOptions o;
    o.CuLinkPort = cuLink.Port();
    o.McuLinkPort = mcuLink.Port();
    o.LocalPortBase = 0;
    o.McuClock = mcuTicker->Clock();
    o.CuClock = cuTicker->Clock();
    o.StatusDelay = 0ms;
    o.ReadRetryPause = 10ms;
    return o;
  }

  void StartStack(Config cfg, bool synced = false) {
    auto r = simulation::NewSimulationStack(std::move(cfg), synced, Options());
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    stack = *r;
    ASSERT_FALSE(stack->Start());
  }

  void TearDown() override {
    if (stack) stack->Close();
  }

  std::size_t Index(std::uint8_t mcuId) const {
    for (std::size_t i = 0; i < stack->McuProxies().size(); ++i) {
      if (stack->McuProxies()[i]->Config().McuId == mcuId) return i;
    }
    ADD_FAILURE() << "no rack " << int(mcuId);
    return 0;
  }
  std::uint16_t CuPort(std::uint8_t mcuId) const { return stack->CuProxies()[Index(mcuId)]->LocalPort(); }
  std::uint16_t McuPort(std::uint8_t mcuId) const { return stack->McuProxies()[Index(mcuId)]->LocalPort(); }
  std::uint8_t McuStatus(std::uint8_t mcuId) const { return stack->McuProxies()[Index(mcuId)]->Config().getStatus(); }

  // One channel-unit tick, and the datagrams that carry `records` records.
  std::vector<UdpPeer::Datagram> TickCu(std::size_t records) {
    EXPECT_TRUE(cuTicker->TickAndWait());
    std::vector<UdpPeer::Datagram> out;
    std::size_t got = 0;
    while (got < records) {
      auto d = cuLink.Next();
      if (!d) {
        ADD_FAILURE() << "missing records: " << got << " of " << records;
        break;
      }
      got += d->bytes.size() / UDPChannelUnitRcv::Size;
      out.push_back(std::move(*d));
    }
    return out;
  }

  // One tick's records by (McuId, CuId); each datagram holds one rack and one sequence.
  std::map<std::pair<int, int>, UDPChannelUnitRcv> TickRecords(std::size_t records) {
    std::map<std::pair<int, int>, UDPChannelUnitRcv> out;
    for (const auto& d : TickCu(records)) {
      const auto recs = Records(d);
      EXPECT_FALSE(recs.empty());
      EXPECT_LE(d.bytes.size(), UDPChannelUnitRcv::MaxDatagram);
      for (const auto& r : recs) {
        EXPECT_EQ(r.McuId, recs.front().McuId) << "two racks in one datagram";
        EXPECT_EQ(r.Sequence, recs.front().Sequence) << "two sequences in one datagram";
        EXPECT_EQ(d.fromPort, CuPort(r.McuId));
        out[{r.McuId, r.CuId}] = r;
      }
    }
    return out;
  }

  // Ticks until `pred` holds for a tick's records; false at the deadline.
  // The deadline is a time, not a number of ticks: a tick takes microseconds,
  // and on a loaded machine the board's reader may take longer than hundreds
  // of them to take a record sent to it.
  template <class F>
  bool TickUntil(std::size_t records, F pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return testsupport::Eventually([&] { return pred(TickRecords(records)); }, timeout);
  }

  void SendSettings(const shared::ChannelUnitUpdate& u) { cuLink.Send(u.ToBytes(), CuPort(u.McuId)); }
  void SendCommand(std::uint8_t mcuId, std::uint8_t code) {
    mcuLink.Send(std::vector<std::uint8_t>{mcuId, code}, McuPort(mcuId));
  }

  // One status round: every board's 16-byte record, by McuId.
  std::map<int, types::UDPMicrocontrollerRcv> TickMcu() {
    EXPECT_TRUE(mcuTicker->TickAndWait());
    std::map<int, types::UDPMicrocontrollerRcv> out;
    for (std::size_t i = 0; i < stack->McuProxies().size(); ++i) {
      auto d = mcuLink.Next();
      if (!d) {
        ADD_FAILURE() << "missing status record";
        break;
      }
      EXPECT_EQ(d->bytes.size(), 16u);
      EXPECT_EQ(d->bytes[14], 0);
      EXPECT_EQ(d->bytes[15], 0);
      const auto rec = types::UDPMicrocontrollerRcv::Decode(d->bytes.data(), d->bytes.size());
      EXPECT_EQ(d->fromPort, McuPort(rec.McuId));
      out[rec.McuId] = rec;
    }
    return out;
  }
};

TEST_F(SimStack, OneRecordPerChannelPerTickSequenceAdvancing) {
  StartStack({{1, {1, 2, 3, 4}}, {2, {5, 6}}});
  auto first = TickRecords(6);
  ASSERT_EQ(first.size(), 6u);
  for (const auto& [key, r] : first) {
    EXPECT_GE(r.Sequence, 2u);  // a random start in 1..999, advanced once
    EXPECT_LE(r.Sequence, 1000u);
    EXPECT_EQ(r.Counts, 0u);  // nothing configured yet
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Major, 0);
    EXPECT_EQ(r.Minor, 0);
  }
  for (int tick = 1; tick <= 3; ++tick) {
    const auto next = TickRecords(6);
    ASSERT_EQ(next.size(), 6u);
    for (const auto& [key, r] : next) EXPECT_EQ(r.Sequence, first.at(key).Sequence + tick);
  }
}

TEST_F(SimStack, StartSyncedSendsEachRackInOneDatagram) {
  StartStack({{1, {1, 2, 3, 4}}, {2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}}, true);
  for (std::uint32_t seq = 1; seq <= 2; ++seq) {
    const auto ds = TickCu(16);
    ASSERT_EQ(ds.size(), 2u);
    EXPECT_EQ(ds[0].bytes.size(), 240u);
    EXPECT_EQ(ds[1].bytes.size(), 720u);
    for (const auto& d : ds) {
      for (const auto& r : Records(d)) EXPECT_EQ(r.Sequence, seq);
    }
  }
}

TEST_F(SimStack, NoDatagramCarriesMoreThanTwelveRecords) {
  std::vector<std::uint8_t> cus;
  for (std::uint8_t cu = 1; cu <= 13; ++cu) cus.push_back(cu);
  cus.push_back(5);  // a repeated id is one channel
  StartStack({{1, cus}}, true);
  const auto ds = TickCu(13);
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].bytes.size(), 720u);
  EXPECT_EQ(ds[1].bytes.size(), 60u);
}

TEST_F(SimStack, CountsZeroAtDefaultBiasAndFlowAt14MicroAmps) {
  std::vector<std::uint8_t> cus;
  for (std::uint8_t cu = 1; cu <= 12; ++cu) cus.push_back(cu);
  StartStack({{1, cus}});

  for (std::uint8_t cu = 1; cu <= 12; ++cu) {
    auto u = shared::ToUpdateMessage(shared::DefaultChannel(1, cu));
    u.UnlatchT = 1000 + cu;  // marks the record as taken
    SendSettings(u);
  }
  ASSERT_TRUE(TickUntil(12, [](const auto& recs) {
    return std::all_of(recs.begin(), recs.end(), [](const auto& kv) { return kv.second.UnlatchT > 1000; });
  }));
  for (const auto& [key, r] : TickRecords(12)) EXPECT_EQ(r.Counts, 0u) << key.second;

  for (std::uint8_t cu = 1; cu <= 12; ++cu) {
    auto c = shared::DefaultChannel(1, cu);
    c.BiasV = 14e-6f * c.ConvertFactor();
    auto u = shared::ToUpdateMessage(c);
    u.UnlatchT = 2000 + cu;
    SendSettings(u);
  }
  ASSERT_TRUE(TickUntil(12, [](const auto& recs) {
    return std::all_of(recs.begin(), recs.end(), [](const auto& kv) { return kv.second.UnlatchT > 2000; });
  }));
  for (const auto& [key, r] : TickRecords(12)) {
    EXPECT_GT(r.Counts, 0u) << key.second;
    EXPECT_LT(r.Counts, 2000u) << key.second;
  }
}

TEST_F(SimStack, SettingsRecordEchoedBitForBit) {
  StartStack({{1, {1, 2}}});
  shared::ChannelUnitUpdate u;
  u.McuId = 1;
  u.CuId = 2;
  u.Status = 100;  // held as sent
  u.Prescale = 7;
  u.PgaGain = 5;
  u.TriggerV = 0.6725f;
  u.BiasV = -0.9786f;
  u.LatchV = std::bit_cast<float>(0x7fa00001u);  // NaN with a payload
  u.LatchFLow = -0.0f;
  u.LatchFHigh = 1e10f;
  u.UnlatchT = 4242;
  u.BiasVStart = std::numeric_limits<float>::denorm_min();
  u.BiasVStop = -1.0f;
  u.BiasVStep = -0.1f;
  u.BiasSweepT = 0xfffffffeu;
  SendSettings(u);
  ASSERT_TRUE(TickUntil(2, [](const auto& recs) { return recs.at({1, 2}).UnlatchT == 4242; }));
  const auto r = TickRecords(2).at({1, 2});
  EXPECT_EQ(r.Status, u.Status);
  EXPECT_EQ(r.Prescale, u.Prescale);
  EXPECT_EQ(r.PgaGain, u.PgaGain);
  EXPECT_EQ(Bits(r.TriggerV), Bits(u.TriggerV));
  EXPECT_EQ(Bits(r.BiasV), Bits(u.BiasV));
  EXPECT_EQ(Bits(r.LatchV), Bits(u.LatchV));
  EXPECT_EQ(Bits(r.LatchFLow), Bits(u.LatchFLow));
  EXPECT_EQ(Bits(r.LatchFHigh), Bits(u.LatchFHigh));
  EXPECT_EQ(Bits(r.BiasVStart), Bits(u.BiasVStart));
  EXPECT_EQ(Bits(r.BiasVStop), Bits(u.BiasVStop));
  EXPECT_EQ(Bits(r.BiasVStep), Bits(u.BiasVStep));
  EXPECT_EQ(r.BiasSweepT, u.BiasSweepT);
}

TEST_F(SimStack, IvSweepPlayedBack) {
  StartStack({{1, {1}}});
  auto u = Marked(1, 1, 77);
  u.Status = 10;
  u.BiasV = 0.05f;
  u.BiasVStart = 0.0f;
  u.BiasVStop = 0.3f;
  u.BiasVStep = 0.1f;
  u.BiasSweepT = 2;
  SendSettings(u);
  // The first tick after the board took the record plays the first point
  // (a record that lands between a tick's update and its send shows 10 once).
  UDPChannelUnitRcv r;
  ASSERT_TRUE(TickUntil(1, [&](const auto& recs) {
    r = recs.at({1, 1});
    if (r.UnlatchT == 77 && r.Status != 2) {
      EXPECT_EQ(r.Status, 10);
    }
    return r.UnlatchT == 77 && r.Status == 2;
  }));
  std::vector<float> biases{r.BiasV};
  for (;;) {
    r = TickRecords(1).at({1, 1});
    if (r.Status != 2) break;
    biases.push_back(r.BiasV);
    ASSERT_LT(biases.size(), 20u);
  }
  std::vector<float> want;
  float v = 0.0f - 0.1f;
  for (int step = 0; step < 4; ++step) {
    v = v + 0.1f;
    want.push_back(v);
    want.push_back(v);
  }
  EXPECT_EQ(biases, want);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.BiasV, 0.05f);
}

TEST_F(SimStack, StatusRecordsWithTemperatures) {
  StartStack({{1, {1}}, {2, {1}}});
  shared::Calibration cal;
  ASSERT_FALSE(cal.Default());
  for (int round = 0; round < 5; ++round) {
    const auto recs = TickMcu();
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& [id, m] : recs) {
      EXPECT_EQ(m.Status, 0);
      EXPECT_EQ(m.Error, 0);
      EXPECT_TRUE(m.PllLock);
      EXPECT_EQ(m.Major, 0);
      EXPECT_EQ(m.Minor, 0);
      EXPECT_GE(m.Temp1, 1.612101f);
      EXPECT_LE(m.Temp1, 1.622101f);
      EXPECT_GE(m.Temp2, 1.08821f);
      EXPECT_LE(m.Temp2, 1.09821f);
    }
    auto kelvin = cal.TemperatureFromVoltage(recs.at(1).Temp1);
    ASSERT_TRUE(kelvin.Ok());
    EXPECT_GT(*kelvin, 2.0);
    EXPECT_LT(*kelvin, 4.0);
  }
}

TEST_F(SimStack, SyncResetsEveryRackAndShowsWhilePending) {
  StartStack({{1, {1, 2}}, {2, {3}}});
  TickRecords(3);
  SendCommand(2, 1);  // any board's sync
  ASSERT_TRUE(Eventually([&] { return McuStatus(2) == 1; }));
  // Not yet taken by the channel units: the status record shows it.
  EXPECT_EQ(TickMcu().at(2).Status, 1);
  const auto recs = TickRecords(3);
  for (const auto& [key, r] : recs) EXPECT_EQ(r.Sequence, 1u) << key.first << "/" << key.second;
  EXPECT_EQ(TickMcu().at(2).Status, 0);
  for (const auto& [key, r] : TickRecords(3)) EXPECT_EQ(r.Sequence, 2u);
}

TEST_F(SimStack, OffSilencesTheRackAndBlocksSyncUntilOn) {
  testsupport::LogCapture logs;
  StartStack({{1, {1, 2}}, {2, {1}}});
  const auto before = TickRecords(3);

  SendCommand(1, 100);
  ASSERT_TRUE(Eventually([&] { return McuStatus(1) == 100; }));
  // Rack 1 sends before rack 2 on every tick: its silence shows as rack 2 coming first.
  for (int tick = 0; tick < 3; ++tick) {
    const auto ds = TickCu(1);
    ASSERT_EQ(ds.size(), 1u);
    for (const auto& r : Records(ds[0])) EXPECT_EQ(r.McuId, 2);
  }
  EXPECT_EQ(TickMcu().at(1).Status, 100);

  SendCommand(1, 1);  // ignored while off
  SendCommand(1, 2);  // ignored while off
  SendCommand(1, 0);
  ASSERT_TRUE(Eventually([&] { return McuStatus(1) == 0; }));
  EXPECT_FALSE(stack->SyncState().load());
  const auto after = TickRecords(3);
  // Rack 1's counters stood still while it was off; rack 2's went on.
  EXPECT_EQ(after.at({1, 1}).Sequence, before.at({1, 1}).Sequence + 1);
  EXPECT_EQ(after.at({1, 2}).Sequence, before.at({1, 2}).Sequence + 1);
  EXPECT_EQ(after.at({2, 1}).Sequence, before.at({2, 1}).Sequence + 4);

  SendCommand(1, 2);
  ASSERT_TRUE(Eventually([&] {
    const auto lines = logs.Lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Reset...") != l.npos; });
  }));
  int off = 0, on = 0, reset = 0, sync = 0;
  for (const auto& l : logs.Lines()) {
    off += l.find("OFF...") != l.npos;
    on += l.find("ON...") != l.npos;
    reset += l.find("Reset...") != l.npos;
    sync += l.find("Sync...") != l.npos;
  }
  EXPECT_EQ(off, 1);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(reset, 1);  // only the one sent while on
  EXPECT_EQ(sync, 0);
}

TEST_F(SimStack, CommandsTakenOnlyFromTheLinkAndWhole) {
  testsupport::LogCapture logs;
  StartStack({{1, {1}}});
  // Another sender on the machine is not the link: its "off" goes unseen.
  UdpPeer stranger;
  stranger.Send(std::vector<std::uint8_t>{1, 100}, McuPort(1));
  SendCommand(1, 1);
  // Datagrams too short to carry a command change nothing, even right after
  // one that did; a longer one counts by its first two bytes.
  mcuLink.Send(std::vector<std::uint8_t>{}, McuPort(1));
  mcuLink.Send(std::vector<std::uint8_t>{1}, McuPort(1));
  mcuLink.Send(std::vector<std::uint8_t>{1, 2, 100, 100}, McuPort(1));
  auto count = [&](std::string_view text) {
    const auto lines = logs.Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  ASSERT_TRUE(Eventually([&] { return count("Reset...") == 1; }));
  EXPECT_EQ(count("OFF..."), 0);
  EXPECT_EQ(count("Sync..."), 1);
  EXPECT_EQ(McuStatus(1), 1);
  EXPECT_TRUE(stack->SyncState().load());
}

// Settings no real link sends: none may end the receive loop, and the next
// proper record is still taken.
TEST_F(SimStack, HostileSettingsRecordsNeverStopTheBoard) {
  StartStack({{1, {1, 2}}});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto sweep = [](float start, float stop, float step, std::uint32_t ticks) {
    auto u = Marked(1, 1, 0);
    u.Status = 10;
    u.BiasV = 0.5f;
    u.BiasVStart = start;
    u.BiasVStop = stop;
    u.BiasVStep = step;
    u.BiasSweepT = ticks;
    return u.ToBytes();
  };
  auto raw = [](std::size_t len, std::uint8_t fill) { return std::vector<std::uint8_t>(len, fill); };
  auto withCu = [](std::uint8_t cu) {
    auto u = Marked(1, cu, 0);
    u.Status = 3;
    return u.ToBytes();
  };
  auto nanBias = [&] {
    auto u = Marked(1, 1, 0);
    u.BiasV = nan;
    u.TriggerV = nan;
    return u.ToBytes();
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool wrongSize;
  };
  auto vec = [](const auto& a) { return std::vector<std::uint8_t>(a.begin(), a.end()); };
  std::vector<std::uint8_t> longRecord = vec(Marked(1, 2, 0).ToBytes());
  longRecord.resize(1400, 0xff);  // taken as its first 48 bytes
  std::vector<Case> cases = {
      {"empty datagram", {}, true},
      {"one byte", raw(1, 1), true},
      {"47 bytes", raw(47, 1), true},
      {"long datagram", longRecord, false},
      {"unknown channel 7", vec(withCu(7)), false},
      {"channel 0", vec(withCu(0)), false},
      {"channel 255", vec(withCu(255)), false},
      {"zero step", vec(sweep(0.0f, 1.0f, 0.0f, 1)), false},
      {"negative step", vec(sweep(0.0f, 1.0f, -0.1f, 1)), false},
      {"start above stop", vec(sweep(2.0f, 1.0f, 0.1f, 1)), false},
      {"negative start", vec(sweep(-1.0f, 1.0f, 0.5f, 1)), false},
      {"NaN sweep", vec(sweep(nan, nan, nan, 1)), false},
      {"infinite sweep", vec(sweep(-inf, inf, inf, 1)), false},
      {"endless sweep", vec(sweep(0.0f, 1.0f, 1e-30f, 0xffffffffu)), false},
      {"NaN bias and trigger", vec(nanBias()), false},
  };
  testing::internal::CaptureStdout();
  std::uint32_t marker = 500;
  for (const auto& c : cases) {
    cuLink.Send(c.bytes, CuPort(1));
    // Let the board run a few ticks on whatever it took.
    for (int i = 0; i < 3; ++i) TickRecords(2);
    ++marker;
    SendSettings(Marked(1, 1, marker));
    SendSettings(Marked(1, 2, marker));
    const bool taken = TickUntil(2, [&](const auto& recs) {
      return recs.at({1, 1}).UnlatchT == marker && recs.at({1, 2}).UnlatchT == marker;
    });
    ASSERT_TRUE(taken) << c.name;
    const auto r = TickRecords(2).at({1, 1});
    EXPECT_EQ(r.Status, 0) << c.name;
    EXPECT_EQ(r.TriggerV, 0.6725f) << c.name;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  std::size_t prints = 0;
  for (std::size_t pos = 0; (pos = out.find("Received wrong message size\n", pos)) != out.npos; ++pos) ++prints;
  EXPECT_EQ(prints, 3u);
}

TEST_F(SimStack, BoardsWithoutSocketsStaySilentAndHarmless) {
  auto o = Options();
  o.LocalPortBase = 65535;  // every board's port lies beyond the range
  auto r = simulation::NewSimulationStack({{1, {1, 2}}, {2, {1}}}, true, o);
  ASSERT_TRUE(r.Ok());
  stack = *r;
  EXPECT_FALSE(stack->Start());
  for (const auto& m : stack->McuProxies()) EXPECT_EQ(m->LocalPort(), 0);
  for (const auto& c : stack->CuProxies()) EXPECT_EQ(c->LocalPort(), 0);
  EXPECT_TRUE(cuTicker->TickAndWait());
  EXPECT_TRUE(mcuTicker->TickAndWait());
  EXPECT_TRUE(cuTicker->TickAndWait());
}

TEST_F(SimStack, CloseEndsAStatusSendWaitingOutItsDelay) {
  auto o = Options();
  o.StatusDelay = std::chrono::hours(1);
  auto r = simulation::NewSimulationStack({{1, {1}}}, false, o);
  ASSERT_TRUE(r.Ok());
  stack = *r;
  ASSERT_FALSE(stack->Start());
  mcuTicker->Tick();
  stack->Close();  // returns: the delay gives way to the stop
  stack->Close();
}

// The running system's own beat: records arrive without a test driving the ticks.
TEST(SimStackTiming, TheProcessClockDrivesTheSends) {
  UdpPeer cuLink;
  UdpPeer mcuLink;
  simulation::SimulationOptions o;
  o.CuLinkPort = cuLink.Port();
  o.McuLinkPort = mcuLink.Port();
  o.LocalPortBase = 0;
  auto r = simulation::NewSimulationStack({{1, {1, 2, 3}}}, true, o);
  ASSERT_TRUE(r.Ok());
  auto stack = *r;
  ASSERT_FALSE(stack->Start());
  std::uint32_t last = 0;
  for (int i = 0; i < 5; ++i) {
    auto d = cuLink.Next();
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->bytes.size(), 180u);
    const auto seq = Records(*d).front().Sequence;
    EXPECT_GT(seq, last);
    last = seq;
  }
  stack->Close();
}

TEST(SimPorts, BoardPortsFollowTheMcuId) {
  EXPECT_EQ(simulation::MCULocalPort(1), 6000);
  EXPECT_EQ(simulation::CULocalPort(1), 6001);
  EXPECT_EQ(simulation::MCULocalPort(2), 6002);
  EXPECT_EQ(simulation::CULocalPort(2), 6003);
  EXPECT_EQ(simulation::MCULocalPort(2, 0), 0);
  EXPECT_EQ(simulation::CULocalPort(2, 0), 0);
  EXPECT_EQ(simulation::LoopbackAddress(5005), "localhost:5005");
}

TEST(SimConnection, OnlyLoopbackPeers) {
  struct Case {
    const char* remote;
    bool ok;
  };
  const Case cases[] = {
      {"localhost:5005", true},   {"127.0.0.1:5006", true},    {"127.0.0.2:5005", true}, {"10.0.0.1:5005", false},
      {"0.0.0.0:5005", false},    {"example.com:5005", false}, {"[::1]:5005", false},    {"localhost", false},
      {"localhost:70000", false}, {"localhost:-1", false},     {":5005", false},
  };
  for (const auto& c : cases) {
    auto conn = simulation::NewConnection("localhost:0", c.remote);
    EXPECT_EQ(conn.Ok(), c.ok) << c.remote;
  }
  auto conn = simulation::NewConnection("localhost:0", "localhost:5005");
  ASSERT_TRUE(conn.Ok());
  EXPECT_EQ((*conn)->Remote().ToString(), "127.0.0.1:5005");
  EXPECT_NE((*conn)->LocalPort(), 0);
  EXPECT_FALSE(simulation::NewConnection("192.168.1.1:0", "localhost:5005").Ok());
}

TEST(SimConnection, BoardWhosePortIsTakenStaysSilent) {
  UdpPeer taken;
  std::atomic<bool> off{false};
  auto cu = simulation::NewCUProxy(
      1, {1, 2}, off, {simulation::LoopbackAddress(taken.Port()), simulation::LoopbackAddress(taken.Port())});
  EXPECT_TRUE(static_cast<bool>(cu->Listen()));
  cu->stream();  // no socket: nothing to do, nothing fails
  EXPECT_FALSE(taken.Next(0ms).has_value());
  cu->Close();
}

}  // namespace
