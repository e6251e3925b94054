#include "datastream/Worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "helpers/DropCounters.hpp"
#include "support/LogCapture.hpp"

namespace {

using helpers::IntegratedData;
using helpers::IVData;
using types::UDPChannelUnitRcv;

constexpr std::uint32_t kRank = 15;  // rack 2, unit 3

// Large, distinct counts per sequence so that sums wrap in 32 bits.
std::uint32_t CountsOf(std::uint32_t seq) { return seq * 2654435761u; }
std::uint8_t StatusOf(std::uint32_t seq) { return static_cast<std::uint8_t>(seq % 251); }

UDPChannelUnitRcv Rec(std::uint32_t seq, std::uint32_t counts, std::uint8_t status = 0) {
  UDPChannelUnitRcv r;
  r.McuId = 2;
  r.CuId = 3;
  r.Status = status;
  r.Sequence = seq;
  r.Counts = counts;
  return r;
}

std::shared_ptr<shared::ChannelUnit> Channel(std::uint8_t mcu, std::uint8_t cu) {
  return std::make_shared<shared::ChannelUnit>(mcu, cu);
}

std::vector<IntegratedData> Drain(helpers::Outbox<IntegratedData>& q) {
  std::vector<IntegratedData> out;
  while (auto v = q.TryRecv()) out.push_back(*v);
  return out;
}

std::vector<IVData> Drain(helpers::Chan<IVData>& q) {
  std::vector<IVData> out;
  while (auto v = q.TryRecv()) out.push_back(*v);
  return out;
}

std::uint32_t Sum(std::uint32_t from, std::uint32_t n) {
  std::uint32_t s = 0;
  for (std::uint32_t i = 0; i < n; ++i) s += CountsOf(from + i);
  return s;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& level, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(" " + level + " ") != std::string::npos && l.find(text) != std::string::npos;
  });
}

TEST(WorkerData, RankAndIds) {
  datastream::WorkerData w(Channel(3, 7));
  EXPECT_EQ(w.Rank, 31u);
  EXPECT_EQ(w.GetIDs(), (std::pair<std::uint8_t, std::uint8_t>{3, 7}));
  datastream::WorkerData rack0(Channel(0, 12));
  EXPECT_EQ(rack0.Rank, 255u * 12u + 12u);
}

// Aligned integration windows. Each window is given as (the sequence of the
// record that closes it, its first sequence, its number of sequences); the
// emitted item carries the closing record's status, the window's sum and the
// number of sequences summed.
TEST(WorkerData, IntegrationWindows) {
  struct Window {
    std::uint32_t closedBy, from, n;
  };
  struct Range {
    std::uint32_t from, to;  // inclusive
  };
  struct Case {
    const char* name;
    std::uint32_t size;
    bool reset;
    std::uint32_t resetAt;
    std::vector<Range> records;
    std::vector<Window> windows;
    Window open;  // what is held at the end (closedBy unused)
  };
  const std::vector<Case> cases = {
      {"size 1: each record closes the one before; the reset's empty window is not emitted",
       1,
       true,
       5,
       {{6, 9}},
       {{7, 6, 1}, {8, 7, 1}, {9, 8, 1}},
       {0, 9, 1}},
      {"size 7 after a reset just before a boundary: its empty window is not emitted",
       7,
       true,
       13,
       {{14, 28}},
       {{21, 14, 7}, {28, 21, 7}},
       {0, 28, 1}},
      {"size 7 after a reset at 10", 7, true, 10, {{11, 30}}, {{14, 11, 3}, {21, 14, 7}, {28, 21, 7}}, {0, 28, 3}},
      {"size 7 after a reset on a boundary", 7, true, 14, {{15, 21}}, {{21, 15, 6}}, {0, 21, 1}},
      {"size 100 after a reset at 1234",
       100,
       true,
       1234,
       {{1235, 1400}},
       {{1300, 1235, 65}, {1400, 1300, 100}},
       {0, 1400, 1}},
      {"size 100 from a fresh worker", 100, false, 0, {{1, 250}}, {{100, 1, 99}, {200, 100, 100}}, {0, 200, 51}},
      {"size 100 with a jump from 1350 to 1620",
       100,
       true,
       1234,
       {{1235, 1350}, {1620, 1700}},
       {{1300, 1235, 65}, {1620, 1300, 51}, {1700, 1620, 80}},
       {0, 1700, 1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    datastream::WorkerData w(Channel(2, 3));
    helpers::Outbox<IntegratedData> q(1000);
    if (tc.reset) w.FullReset(tc.resetAt);
    for (const auto& range : tc.records) {
      for (std::uint32_t s = range.from; s <= range.to; ++s)
        w.IntegrateData(Rec(s, CountsOf(s), StatusOf(s)), tc.size, q);
    }
    std::vector<IntegratedData> want;
    for (const auto& win : tc.windows) want.push_back({StatusOf(win.closedBy), kRank, Sum(win.from, win.n), win.n});
    EXPECT_EQ(Drain(q), want);
    EXPECT_EQ(w.GetDataIntergratedData(9), (IntegratedData{9, kRank, Sum(tc.open.from, tc.open.n), tc.open.n}));
    EXPECT_EQ(w.MainBuffer.Length.load(), tc.open.n);
  }
}

// After a reset the window restarts at the reset's sequence: what was held
// before is never emitted, and the reset's own sequence is not counted.
TEST(WorkerData, FullResetRestartsTheWindow) {
  datastream::WorkerData w(Channel(2, 3));
  helpers::Outbox<IntegratedData> q(100);
  for (std::uint32_t s = 1; s <= 150; ++s) w.IntegrateData(Rec(s, CountsOf(s)), 100, q);
  ASSERT_EQ(Drain(q).size(), 1u);
  w.FullReset(500);
  EXPECT_EQ(w.GetStates().Sequence.load(), 500u);
  EXPECT_EQ(w.GetDataIntergratedData(0).Counts, 0u);
  for (std::uint32_t s = 500; s <= 600; ++s) w.IntegrateData(Rec(s, CountsOf(s)), 100, q);
  EXPECT_EQ(Drain(q), (std::vector<IntegratedData>{{0, kRank, Sum(501, 99), 99}}));
}

// A window is emitted when records went into it, whatever they counted; a
// window no record went into (the reset's own sequence, which is not
// counted) is not: its zeros would be invented.
TEST(WorkerData, EmptyWindowsAreNotEmittedZeroCountsAre) {
  struct Case {
    const char* name;
    std::uint32_t size;
    std::uint32_t resetAt;
    std::vector<std::uint32_t> sequences;  // each record counts 0
    std::vector<IntegratedData> want;
  };
  const std::vector<Case> cases = {
      {"size 1: the reset's window holds nothing", 1, 40, {41}, {}},
      {"size 1: a window of one record counting 0", 1, 40, {41, 42, 43}, {{0, kRank, 0, 1}, {0, kRank, 0, 1}}},
      {"size 10: the reset closes the window at once", 10, 49, {50}, {}},
      {"size 10: a partial window of zero counts", 10, 45, {46, 50}, {{0, kRank, 0, 1}}},
      {"size 10: a reset followed by a jump over the boundary", 10, 45, {60, 70}, {{0, kRank, 0, 1}}},
      {"size 10: the reset's own sequence repeated", 10, 49, {49, 50, 51, 60}, {{0, kRank, 0, 2}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    datastream::WorkerData w(Channel(2, 3));
    helpers::Outbox<IntegratedData> q(100);
    w.FullReset(tc.resetAt);
    for (std::uint32_t s : tc.sequences) w.IntegrateData(Rec(s, 0), tc.size, q);
    EXPECT_EQ(Drain(q), tc.want);
  }
}

TEST(WorkerData, RepeatedAndBackwardRecords) {
  datastream::WorkerData w(Channel(2, 3));
  helpers::Outbox<IntegratedData> q(100);
  w.FullReset(1000);
  for (std::uint32_t s : {1001u, 1002u, 1002u, 1003u}) w.IntegrateData(Rec(s, CountsOf(s)), 100, q);
  EXPECT_EQ(w.GetDataIntergratedData(0).Counts, Sum(1001, 3));  // the repeat is ignored
  // Back in time within the window: the sum so far is discarded.
  for (std::uint32_t s : {1001u, 1002u}) w.IntegrateData(Rec(s, CountsOf(s)), 100, q);
  w.IntegrateData(Rec(1100, 5), 100, q);
  EXPECT_EQ(Drain(q), (std::vector<IntegratedData>{{0, kRank, Sum(1001, 2), 2}}));
}

TEST(WorkerData, ZeroSizeIsTakenAsOne) {
  datastream::WorkerData w(Channel(2, 3));
  helpers::Outbox<IntegratedData> q(100);
  w.FullReset(10);
  for (std::uint32_t s = 11; s <= 13; ++s) w.IntegrateData(Rec(s, s), 0, q);
  EXPECT_EQ(Drain(q), (std::vector<IntegratedData>{{0, kRank, 11, 1}, {0, kRank, 12, 1}}));
}

TEST(WorkerData, FullCountQueueDropsWithWarning) {
  testsupport::LogCapture logs;
  datastream::WorkerData w(Channel(2, 3));
  helpers::Outbox<IntegratedData> q(1);
  const auto before = helpers::Drops().IntegratedDataChannelFull.load();
  w.FullReset(1);
  w.IntegrateData(Rec(2, 20), 1, q);  // the reset's own window was empty: nothing emitted
  w.IntegrateData(Rec(3, 30), 1, q);  // closes [2]: fills the queue
  w.IntegrateData(Rec(4, 40), 1, q);  // closes [3]: dropped
  EXPECT_EQ(helpers::Drops().IntegratedDataChannelFull.load(), before + 1);
  EXPECT_TRUE(HasLine(logs.Lines(), "WARN", "IntegratedData channel is full. The send operation was skipped."));
  // The state went on as if delivered.
  EXPECT_EQ(Drain(q), (std::vector<IntegratedData>{{0, kRank, 20, 1}}));
  w.IntegrateData(Rec(5, 50), 1, q);
  EXPECT_EQ(Drain(q), (std::vector<IntegratedData>{{0, kRank, 40, 1}}));
}

TEST(WorkerData, ErrorsAndFirmware) {
  testsupport::LogCapture logs;
  auto ch = Channel(1, 3);
  std::chrono::nanoseconds now{0};
  datastream::WorkerData w(ch, [&now] { return now; });
  w.HandleErrors(0);
  EXPECT_TRUE(logs.Lines().empty());
  // A board that keeps reporting an error at 100 Hz: one line a second, the
  // next telling how many were held back; another code shares the budget (a
  // board that cycles through codes must not write a line for each).
  for (int i = 0; i < 100; ++i) {
    w.HandleErrors(7);
    now += std::chrono::milliseconds(10);
  }
  w.HandleErrors(9);
  w.HandleErrors(7);
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" ERROR Channel MCU:1 CU:3 has error status: 7\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" ERROR Channel MCU:1 CU:3 has error status: 9 suppressed=99\n")) << lines[1];

  UDPChannelUnitRcv r = Rec(1, 0);
  r.Major = 2;
  r.Minor = 9;
  w.HandleFirmwareVersion(r);
  EXPECT_EQ(ch->GetFirmware(), (std::pair<std::uint8_t, std::uint8_t>{2, 9}));
}

// ---------------------------------------------------------------- IV sweeps

struct SweepRec {
  float biasV;
  float monitorV;
  std::uint32_t counts;
  std::uint8_t status = 2;
};

// Feeds records the way the CU link does: a record that is not status 2
// ends a running sweep (final call, sweep counter + 1); a status-2 record is
// collected, the first one starting the sweep.
void Drive(datastream::WorkerData& w, helpers::Chan<IVData>& q, const std::vector<SweepRec>& recs, float start,
           float stop, float step, std::uint32_t sweepT) {
  std::uint32_t seq = 100;
  for (const auto& sr : recs) {
    UDPChannelUnitRcv r = Rec(++seq, sr.counts, sr.status);
    r.BiasV = sr.biasV;
    r.MonitorV = sr.monitorV;
    r.BiasVStart = start;
    r.BiasVStop = stop;
    r.BiasVStep = step;
    r.BiasSweepT = sweepT;
    auto& st = w.GetStates();
    if (st.IvRunning && r.Status != 2) {
      w.ProcessIV(r, q, true, true);
      ++st.ID;
      st.IvRunning = false;
    }
    if (r.Status == 2) w.ProcessIV(r, q, st.IvRunning, false);
  }
}

// A full sweep over three steps of three records, ended by a status-0
// record: one point per step, the last one emitted by the end of the sweep.
TEST(WorkerData, IVSweepPoints) {
  shared::LoadedChannelUnit f = shared::DefaultChannel(1, 3);
  f.Inverted = false;
  f.ResistorBias = 1000.0f;
  auto ch = std::make_shared<shared::ChannelUnit>(f);
  datastream::WorkerData w(ch);
  helpers::Chan<IVData> q(100);
  const std::vector<SweepRec> recs = {
      {0.0f, 0.01f, 5}, {0.0f, 0.02f, 6},  {0.0f, 0.04f, 7},  {0.1f, 0.3f, 50},  {0.1f, 0.1f, 60},
      {0.1f, 0.7f, 70}, {0.2f, 1.1f, 500}, {0.2f, 1.3f, 600}, {0.2f, 1.7f, 700}, {0.0f, 0.0f, 1, 0},  // end of sweep
  };
  Drive(w, q, recs, 0.0f, 0.2f, 0.1f, 3);
  const auto mean = [](float a, float b, float c) { return ((a + b) + c) / 3.0f; };
  const auto point = [&](std::uint32_t counts, float monitor, float bias) {
    IVData p;
    p.ID = 0;
    p.Inverted = false;
    p.Rank = 3;
    p.Counts = counts;
    p.MonitorV = monitor;
    p.BiasI = bias / 1000.0f;
    p.IntSize = 3;
    p.BiasIStart = 0.0f;
    p.BiasIStop = 0.2f / 1000.0f;
    p.BiasIStep = 0.1f / 1000.0f;
    return p;
  };
  const std::vector<IVData> want = {point(18, mean(0.01f, 0.02f, 0.04f), 0.0f),
                                    point(180, mean(0.3f, 0.1f, 0.7f), 0.1f),
                                    point(1800, mean(1.1f, 1.3f, 1.7f), 0.2f)};
  const auto got = Drain(q);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].ToMsg(), want[i].ToMsg());
    EXPECT_EQ(got[i].Inverted, want[i].Inverted);
    EXPECT_EQ(got[i].BiasIStart, want[i].BiasIStart);
    EXPECT_EQ(got[i].BiasIStop, want[i].BiasIStop);
    EXPECT_EQ(got[i].BiasIStep, want[i].BiasIStep);
  }
  EXPECT_FALSE(w.GetStates().IvRunning.load());
  EXPECT_EQ(w.GetStates().ID.load(), 1);
  // The next sweep carries the next id.
  Drive(w, q, {{0.1f, 0.5f, 1}, {0.1f, 0.5f, 1}, {0.0f, 0.0f, 0, 0}}, 0.1f, 0.1f, 0.1f, 2);
  const auto second = Drain(q);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].ID, 1);
  EXPECT_EQ(second[0].Counts, 2u);
  EXPECT_EQ(second[0].IntSize, 2u);
}

// An inverted channel reports negative voltages: the currents come out
// positive and the monitor voltage's sign is flipped. Rp > 0 applies the
// parallel formula: R = ((Rp + (Rb + Rc)) × (Rs / Rp) + Rb) + Rc = 1425.
TEST(WorkerData, IVInvertedWithParallelResistor) {
  shared::LoadedChannelUnit f = shared::DefaultChannel(2, 1);
  f.Inverted = true;
  f.ResistorBias = 1000.0f;
  f.ResistorCryo = 100.0f;
  f.ResistorSeries = 50.0f;
  f.ResistorParallel = 200.0f;
  datastream::WorkerData w(std::make_shared<shared::ChannelUnit>(f));
  helpers::Chan<IVData> q(100);
  Drive(w, q, {{-0.1f, -0.5f, 3}, {-0.1f, -0.25f, 4}, {-0.2f, -1.0f, 9}, {0.0f, 0.0f, 0, 1}}, -0.1f, -0.2f, -0.1f, 2);
  const auto got = Drain(q);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Rank, 13u);
  EXPECT_TRUE(got[0].Inverted);
  EXPECT_EQ(got[0].Counts, 7u);
  EXPECT_EQ(got[0].MonitorV, 0.375f);
  EXPECT_EQ(got[0].BiasI, 0.1f / 1425.0f);
  EXPECT_EQ(got[0].BiasIStart, 0.1f / 1425.0f);
  EXPECT_EQ(got[0].BiasIStop, 0.2f / 1425.0f);
  EXPECT_EQ(got[0].BiasIStep, 0.1f / 1425.0f);
  EXPECT_EQ(got[1].Counts, 9u);
  EXPECT_EQ(got[1].MonitorV, 1.0f);
  EXPECT_EQ(got[1].BiasI, 0.2f / 1425.0f);
}

// Without a parallel resistor R = (Rb + Rc) + Rs.
TEST(WorkerData, IVSeriesResistance) {
  shared::LoadedChannelUnit f = shared::DefaultChannel(1, 1);
  f.Inverted = false;
  f.ResistorBias = 1000.0f;
  f.ResistorCryo = 100.0f;
  f.ResistorSeries = 50.0f;
  f.ResistorParallel = -1.0f;
  datastream::WorkerData w(std::make_shared<shared::ChannelUnit>(f));
  helpers::Chan<IVData> q(100);
  Drive(w, q, {{0.3f, 0.5f, 3}, {0.0f, 0.0f, 0, 0}}, 0.0f, 0.3f, 0.1f, 1);
  const auto got = Drain(q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].BiasI, 0.3f / 1150.0f);
}

// A record with a non-finite voltage takes no part in the sweep: it neither
// poisons the step's mean nor splits the step, and it cannot start a sweep.
TEST(WorkerData, IVNonFiniteRecordsAreLeftOut) {
  shared::LoadedChannelUnit f = shared::DefaultChannel(1, 1);
  f.Inverted = false;
  f.ResistorBias = 1000.0f;
  datastream::WorkerData w(std::make_shared<shared::ChannelUnit>(f));
  helpers::Chan<IVData> q(100);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Drive(w, q,
        {{nan, 0.5f, 100}, {0.1f, 0.5f, 1}, {0.1f, nan, 100}, {inf, 0.5f, 100}, {0.1f, 0.25f, 2}, {nan, nan, 100, 0}},
        0.0f, 0.2f, 0.1f, 2);
  const auto got = Drain(q);
  ASSERT_EQ(got.size(), 1u);  // the final record still ends the step
  EXPECT_EQ(got[0].Counts, 3u);
  EXPECT_EQ(got[0].MonitorV, 0.375f);
  EXPECT_EQ(got[0].BiasI, 0.1f / 1000.0f);
}

// Voltages that are finite one by one but overflow as a sum make no point.
TEST(WorkerData, IVOverflowingPointIsDropped) {
  testsupport::LogCapture logs;
  datastream::WorkerData w(Channel(1, 1));
  helpers::Chan<IVData> q(100);
  const float big = std::numeric_limits<float>::max();
  Drive(w, q, {{0.1f, big, 1}, {0.1f, big, 1}, {0.2f, 0.5f, 1}, {0.0f, 0.0f, 0, 0}}, 0.0f, 0.2f, 0.1f, 2);
  const auto got = Drain(q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].MonitorV, -0.5f);  // default channel is inverted
  EXPECT_TRUE(HasLine(logs.Lines(), "WARN", "IV point of channel 1 1 is not finite. The point was dropped."));
}

TEST(WorkerData, FullIVQueueDropsWithWarning) {
  testsupport::LogCapture logs;
  datastream::WorkerData w(Channel(1, 1));
  helpers::Chan<IVData> q(1);
  ASSERT_EQ(q.TrySend({}), helpers::ChanStatus::Ok);
  const auto before = helpers::Drops().IvChannelFull.load();
  Drive(w, q, {{0.1f, 0.5f, 1}, {0.2f, 0.5f, 1}}, 0.0f, 0.2f, 0.1f, 1);
  EXPECT_EQ(helpers::Drops().IvChannelFull.load(), before + 1);
  EXPECT_TRUE(HasLine(logs.Lines(), "WARN", "IV channel is full. The send operation was skipped."));
  // The next step was started all the same.
  EXPECT_EQ(w.IVBuffer.BiasV.Load(), 0.2f);
  EXPECT_EQ(w.IVBuffer.Length.load(), 1u);
}

// A reset ends a sweep without a point; the sweep counter and the stored
// sweep settings stay.
TEST(WorkerData, FullResetEndsASweepSilently) {
  datastream::WorkerData w(Channel(1, 1));
  helpers::Chan<IVData> q(100);
  Drive(w, q, {{0.1f, 0.5f, 1}, {0.1f, 0.5f, 1}}, 0.0f, 0.2f, 0.1f, 7);
  w.GetStates().ID = 4;
  w.FullReset(77);
  EXPECT_FALSE(w.GetStates().IvRunning.load());
  EXPECT_EQ(w.GetStates().ID.load(), 4);
  EXPECT_EQ(w.IVBuffer.Length.load(), 0u);
  EXPECT_EQ(w.IVBuffer.Counts.load(), 0u);
  EXPECT_EQ(w.IVBuffer.IntSize.load(), 7u);
  EXPECT_EQ(w.IVBuffer.BiasVStop.Load(), 0.2f);
  EXPECT_TRUE(Drain(q).empty());
}

}  // namespace
