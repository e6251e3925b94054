/*
 * Exercises shared::IVDataChannel, which places each incoming point into a slot derived from its
 * sweep's start, stop and step, and shared::IVData, which keeps one channel per rank. A new sweep
 * id empties a channel, and a point on an occupied slot replaces the old one in place. Points off
 * the grid, non-finite points and points beyond a slot limit are dropped. GetRequest gives the
 * JSON form with intTime, and GetSnapshot gives the raw values.
 */
#include "shared/IVData.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "helpers/Json.hpp"

namespace {

using shared::IVDataChannel;

helpers::IVData Point(std::uint8_t id, float biasI, std::uint32_t counts, float start = 0, float stop = 4,
                      float step = 1) {
  helpers::IVData p;
  p.ID = id;
  p.Rank = 1;
  p.BiasI = biasI;
  p.MonitorV = 0.5f;
  p.Counts = counts;
  p.IntSize = 100;
  p.BiasIStart = start;
  p.BiasIStop = stop;
  p.BiasIStep = step;
  return p;
}

// Returns the counts in the order Data stores them, which shows which point holds each slot.
std::vector<std::uint32_t> Counts(const IVDataChannel& c) {
  std::vector<std::uint32_t> out;
  for (const auto& e : c.GetRequest().Data) out.push_back(e.Counts);
  return out;
}

// Start 0, stop 4, step 1: five slots 0..4. Each point is placed first; a
// second point exactly on the expected slot must then overwrite it.
TEST(IVDataChannel, SlotPlacement) {
  struct Case {
    float biasI;
    int slot;  // -1: ignored
  };
  // The expected slots fit rounding (biasI - start) / step to the nearest integer with halves away
  // from zero, then dropping anything below 0 or above (stop - start) / step. So 2.5 goes to 3 and
  // -0.4 to 0, while -0.5 rounds to -1 and 4.5 to 5, both outside.
  const std::vector<Case> cases = {
      {0, 0},      {4, 4},     {2.5f, 3},   {1.5f, 2},  {2.4f, 2},   {4.4f, 4},    {4.6f, -1},
      {-0.6f, -1}, {-0.4f, 0}, {-0.5f, -1}, {4.5f, -1}, {1e30f, -1}, {-1e30f, -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.biasI);
    IVDataChannel c;
    c.Add(Point(1, tc.biasI, 1));
    if (tc.slot < 0) {
      EXPECT_TRUE(c.GetRequest().Data.empty());
      continue;
    }
    // A second point with counts 2, placed exactly on the expected slot, must replace the first
    // and leave one entry, which proves both points map to the same slot.
    c.Add(Point(1, static_cast<float>(tc.slot), 2));
    EXPECT_EQ(Counts(c), (std::vector<std::uint32_t>{2}));
  }
}

TEST(IVDataChannel, RefilledSlotKeepsItsPlace) {
  IVDataChannel c;
  c.Add(Point(1, 1, 10));
  c.Add(Point(1, 3, 30));
  c.Add(Point(1, 2, 20));
  c.Add(Point(1, 3, 31));
  // The slot for bias 3 keeps its second position when refilled, so Data is in order of each
  // slot's first arrival.
  EXPECT_EQ(Counts(c), (std::vector<std::uint32_t>{10, 31, 20}));
}

TEST(IVDataChannel, NewSweepIdEmptiesTheChannel) {
  IVDataChannel c;
  c.Add(Point(1, 1, 10));
  c.Add(Point(1, 2, 20));
  // Outside the new sweep's range, yet the old points are gone.
  c.Add(Point(2, 100, 5, 0, 2, 1));
  const auto r = c.GetRequest();
  EXPECT_TRUE(r.Data.empty());
  // The channel has taken the new range, stop 2, even though the point that brought it was
  // dropped.
  EXPECT_EQ(r.Stop, 2);
  c.Add(Point(2, 2, 7, 0, 2, 1));
  EXPECT_EQ(Counts(c), (std::vector<std::uint32_t>{7}));
  // A later point of the new sweep uses its own start and step.
  c.Add(Point(2, 1.5f, 8, 0.5f, 2, 1));
  EXPECT_EQ(Counts(c), (std::vector<std::uint32_t>{7, 8}));
}

TEST(IVDataChannel, DegenerateSweeps) {
  struct Case {
    const char* name;
    float start, stop, step;
    float biasI;
    std::size_t points;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Slots are capped at 100000, so bias 99999 on a 0..1e9 sweep is the last slot kept and 100000
  // is dropped. Step 0, a falling range and NaN in the point or range give no slot, and encoding
  // still succeeds in every case.
  const std::vector<Case> cases = {
      {"step 0", 0, 4, 0, 0, 0},
      {"falling range", 4, 0, 1, 4, 0},
      {"single slot", 1, 1, 1, 1, 1},
      {"huge sweep is cut at the bound: last slot", 0, 1e9f, 1, 99999, 1},
      {"huge sweep is cut at the bound: beyond", 0, 1e9f, 1, 100000, 0},
      {"sweep beyond any integer is cut too", 0, 1e30f, 1, 5, 1},
      {"non-finite point", 0, 4, 1, nan, 0},
      {"non-finite range", 0, nan, 1, 1, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    IVDataChannel c;
    c.Add(Point(1, tc.biasI, 1, tc.start, tc.stop, tc.step));
    EXPECT_EQ(c.GetRequest().Data.size(), tc.points);
    EXPECT_TRUE(helpers::json::Encode(c.GetRequest()).Ok());
  }
}

TEST(IVDataChannel, OutOfOrderPointsStayInArrivalOrder) {
  IVDataChannel c;
  // Points stay in the order they arrived; Data is not sorted by bias.
  for (float b : {3.0f, 0.0f, 4.0f, 1.0f}) c.Add(Point(9, b, static_cast<std::uint32_t>(b)));
  EXPECT_EQ(Counts(c), (std::vector<std::uint32_t>{3, 0, 4, 1}));
}

TEST(IVDataChannel, JsonForm) {
  IVDataChannel c;
  auto p = Point(3, 1e-6f, 7, 0, 4e-6f, 1e-6f);
  p.Inverted = true;
  p.IntSize = 100;
  p.MonitorV = 0.1f;
  c.Add(p);
  p.BiasI = 3e-6f;
  p.MonitorV = -2.5f;
  p.Counts = 4294967295u;
  c.Add(p);
  // Floats are written in their shortest form, so 1e-6f becomes 0.000001. intTime is ten times
  // IntSize, so 100 becomes 1000, and the largest 32-bit count passes through unchanged.
  EXPECT_EQ(*helpers::json::Encode(c.GetRequest()),
            R"({"data":[{"biasI":0.000001,"monitorV":0.1,"counts":7},)"
            R"({"biasI":0.000003,"monitorV":-2.5,"counts":4294967295}],)"
            R"("start":0,"stop":0.000004,"step":0.000001,"inverted":true,"intTime":1000})");
  // The snapshot keeps the sweep id and the raw IntSize of 100, not the scaled intTime.
  const auto snap = c.GetSnapshot();
  EXPECT_EQ(snap.ID, 3);
  EXPECT_EQ(snap.IntSize, 100u);
  EXPECT_EQ(snap.Data.size(), 2u);
}

TEST(IVData, ChannelsBeforeAnySweep) {
  shared::IVData iv;
  // Before any sweep, start, stop and step are divided by the fifth argument, and intTime is ten
  // times the sixth. So 0.1 over 10000 gives stop 0.00001, and 50 gives intTime 500.
  iv.AddChannel(2, 0, 0.1f, 0.01f, 10000, 50);
  // 429496730 times 10 is 4294967300, which wraps past 2^32 to intTime 4.
  iv.AddChannel(10, 0, 1, 0.5f, 2, 429496730);  // 32-bit product of the step time wraps
  iv.AddChannel(1, -1, 1, 1, 1, 1);
  EXPECT_EQ(iv.Find(3), nullptr);
  ASSERT_NE(iv.Find(2), nullptr);
  // No sweep has arrived, so the channel has no id yet.
  EXPECT_FALSE(iv.Find(2)->GetSnapshot().ID.has_value());
  const float start2 = 0 / 10000.0f, stop2 = 0.1f / 10000.0f, step2 = 0.01f / 10000.0f;
  EXPECT_EQ(iv.Find(2)->GetRequest().Stop, stop2);
  EXPECT_EQ(iv.Find(2)->GetRequest().Step, step2);
  EXPECT_EQ(iv.Find(2)->GetRequest().Start, start2);
  // Channels are keyed by rank as strings and listed in string order, so "10" sorts between "1"
  // and "2".
  EXPECT_EQ(*helpers::json::Encode(iv.GetRequest()),
            R"({"1":{"data":[],"start":-1,"stop":1,"step":1,"inverted":false,"intTime":10},)"
            R"("10":{"data":[],"start":0,"stop":0.5,"step":0.25,"inverted":false,"intTime":4},)"
            R"("2":{"data":[],"start":0,"stop":0.00001,"step":0.000001,"inverted":false,"intTime":500}})");
}

}  // namespace
