/*
 * Tests the count model: generateSigmoid builds the 2500-entry count table for a channel, and
 * ivDataGenerator turns a sweep's start, stop, step, ticks per step, full scale and switching
 * voltage into an IVSweep played one point at a time with Next. The number of points is computed
 * up front in 32-bit float arithmetic and reported by Size. Each point reads the table at
 * trunc(2500 × |v| / fullScale), capped at the last entry, and the monitor shows ±1.2 V above the
 * switching voltage. Hostile settings must give an empty or bounded sweep.
 */
#include "simulation/CountModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using simulation::IVData;
using simulation::IVSweep;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A flat table (entry i holds i) makes the counts of a point name the entry it read.
std::vector<double> IndexTable() {
  // With entry i holding i, a point's counts equal the index it read, for example 250 at 1 V on a
  // 10 V scale.
  std::vector<double> t(simulation::kTableSize);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<double>(i);
  return t;
}

std::vector<IVData> Play(IVSweep s, std::size_t limit = 100000) {
  std::vector<IVData> out;
  IVData p;
  while (out.size() < limit && s.Next(p)) out.push_back(p);
  return out;
}

TEST(CountTable, ZeroOutsideTheRiseAndBoundedInside) {
  simulation::Random rng(42);
  const int plateau = 1100;
  const double s = 1.7;
  const double noise = 0.02;
  const auto t = simulation::generateSigmoid(plateau, s, noise, rng);
  ASSERT_EQ(t.size(), 2500u);
  // With s = 1.7 the knee is floor(425.0) = 425, so entries 42 to 424 are nonzero and all others
  // are zero.
  const int knee = static_cast<int>(std::floor(s / 10.0 * 2500.0));
  for (int i = 0; i < 2500; ++i) {
    if (i < knee / 10 || i >= knee) {
      EXPECT_EQ(t[i], 0.0) << i;
    } else {
      EXPECT_GT(t[i], 0.0) << i;
      // Sigmoid below the plateau, plus noise and at most half again at the knee.
      EXPECT_LT(t[i], plateau * (1 + noise + 0.5)) << i;
    }
  }
  // The rise: the last entries before the knee lie near the plateau, the first well below.
  EXPECT_GT(t[knee - 1], t[knee / 10]);
}

// Equal seeds must give equal tables, noise included.
TEST(CountTable, SameSeedSameTable) {
  simulation::Random a(7), b(7);
  EXPECT_EQ(simulation::generateSigmoid(1000, 1.5, 0.01, a), simulation::generateSigmoid(1000, 1.5, 0.01, b));
}

TEST(IVSweep, StepCountsIn32BitArithmetic) {
  const auto table = IndexTable();
  struct Case {
    const char* name;
    float start, stop, step;
    std::uint32_t ticks;
    std::uint64_t points;
  };
  // Points are floor((stop - start + step) / step) × ticks. For example, (1 - 0 + 0.1) / 0.1 gives
  // 11, held 3 ticks gives 33, and (-2.5 + 1 - 0.5) / -0.5 gives 4.
  const Case cases[] = {
      {"0 to 1 V by 0.1", 0.0f, 1.0f, 0.1f, 1, 11},
      // (1.5 - 0.5 + 0.05) / 0.05 is 20.999998 in 32-bit floats.
      {"0.5 to 1.5 V by 0.05", 0.5f, 1.5f, 0.05f, 1, 20},
      {"each step held 3 ticks", 0.0f, 1.0f, 0.1f, 3, 33},
      {"no ticks per step", 0.0f, 1.0f, 0.1f, 0, 0},
      {"negative range", -1.0f, -2.5f, -0.5f, 1, 4},
      {"downward with a negative step", 1.0f, 0.0f, -0.25f, 1, 5},
  };
  for (const auto& c : cases) {
    const IVSweep s = simulation::ivDataGenerator(c.start, c.stop, c.step, c.ticks, 10.0f, 1.7f, table);
    EXPECT_EQ(s.Size(), c.points) << c.name;
    // Next must yield exactly Size points, not just report them.
    EXPECT_EQ(Play(s).size(), c.points) << c.name;
  }
}

TEST(IVSweep, PointsHoldEachStepAndReadTheTable) {
  const auto table = IndexTable();
  // 11 voltages held 2 ticks each give 22 points.
  const auto pts = Play(simulation::ivDataGenerator(0.0f, 1.0f, 0.1f, 2, 10.0f, 0.55f, table));
  ASSERT_EQ(pts.size(), 22u);
  // The expected voltage is built by repeated float addition from -0.1, so the first step is 0.
  // Each point must match that sum and its table index exactly, with 1.2 V on the monitor once v
  // exceeds 0.55 V.
  float v = 0.0f - 0.1f;
  for (std::size_t i = 0; i < pts.size(); i += 2) {
    v = v + 0.1f;
    const IVData want{v, static_cast<std::uint32_t>(std::trunc(2500.0f * (v / 10.0f))), v > 0.55f ? 1.2f : 0.0f};
    EXPECT_EQ(pts[i], want) << i;
    EXPECT_EQ(pts[i + 1], want) << i;  // held for the second tick
  }
}

TEST(IVSweep, NegativeSweepReportsNegativeVoltagesAndMonitor) {
  const auto table = IndexTable();
  const float s = 1.7f;
  const auto pts = Play(simulation::ivDataGenerator(-1.0f, -2.5f, -0.5f, 1, 10.0f, s, table));
  ASSERT_EQ(pts.size(), 4u);
  const float want[] = {-1.0f, -1.5f, -2.0f, -2.5f};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(pts[i].BiasV, want[i]);
    EXPECT_EQ(pts[i].MonitorV, -want[i] > s ? -1.2f : 0.0f) << i;
    // The same entries as the positive sweep of the same magnitudes.
    EXPECT_EQ(pts[i].Counts, static_cast<std::uint32_t>(-want[i] * 250.0f)) << i;
  }
  EXPECT_EQ(pts.back().MonitorV, -1.2f);
}

TEST(IVSweep, FullScaleAndBeyondReadTheLastEntry) {
  const auto table = IndexTable();
  // 9 V reads entry 2250, while 10, 11 and 12 V would index 2500 or more and read entry 2499.
  const auto pts = Play(simulation::ivDataGenerator(9.0f, 12.0f, 1.0f, 1, 10.0f, 1.7f, table));
  ASSERT_EQ(pts.size(), 4u);
  EXPECT_EQ(pts[0].Counts, static_cast<std::uint32_t>(2500.0f * (9.0f / 10.0f)));
  EXPECT_EQ(pts[1].Counts, 2499u);
  EXPECT_EQ(pts[3].Counts, 2499u);
}

// Settings no real sweep would use: none may fail, read outside the table
// or cost memory in proportion to its length.
TEST(IVSweep, HostileSettings) {
  const auto table = IndexTable();
  struct Case {
    const char* name;
    float start, stop, step, fullScale;
    std::uint32_t ticks;
    bool empty;
  };
  // Zero, NaN or infinite values, a step pointing away from the stop and a range that overflows
  // float give empty sweeps. Tiny steps and huge values are allowed but must stay within
  // 0xffffffff points per tick held.
  const Case cases[] = {
      {"zero step", 0.0f, 1.0f, 0.0f, 10.0f, 1, true},
      {"negative zero step", 0.0f, 1.0f, -0.0f, 10.0f, 1, true},
      {"step away from the stop", 0.0f, 1.0f, -0.1f, 10.0f, 1, true},
      {"start above stop", 1.0f, 0.5f, 0.1f, 10.0f, 1, true},
      {"start above stop, negative", -2.0f, -1.0f, -0.1f, 10.0f, 1, true},
      {"NaN start", kNaN, 1.0f, 0.1f, 10.0f, 1, true},
      {"NaN stop", 0.0f, kNaN, 0.1f, 10.0f, 1, true},
      {"NaN step", 0.0f, 1.0f, kNaN, 10.0f, 1, true},
      {"infinite stop", 0.0f, kInf, 0.1f, 10.0f, 1, true},
      {"infinite step", 0.0f, 1.0f, kInf, 10.0f, 1, true},
      {"overflowing range", -3e38f, 3e38f, 1e38f, 10.0f, 1, true},
      {"zero full scale", 0.0f, 1.0f, 0.1f, 0.0f, 1, true},
      {"crossing zero", -1.0f, 1.0f, 0.5f, 10.0f, 1, false},
      {"tiny step", 0.0f, 10.0f, 1e-30f, 10.0f, 1, false},
      {"tiny step, long hold", 0.0f, 10.0f, 1e-30f, 10.0f, 0xffffffffu, false},
      {"huge values", 1e30f, 2e30f, 1e29f, 10.0f, 1, false},
  };
  for (const auto& c : cases) {
    const IVSweep s = simulation::ivDataGenerator(c.start, c.stop, c.step, c.ticks, c.fullScale, 1.7f, table);
    EXPECT_EQ(s.Size() == 0, c.empty) << c.name;
    EXPECT_LE(s.Size(), std::uint64_t{0xffffffffu} * c.ticks) << c.name;
    // Only the first 1000 points are played, enough to check that every index stays inside the
    // table.
    for (const IVData& p : Play(s, 1000)) {
      EXPECT_LT(p.Counts, table.size()) << c.name;
    }
  }
}

TEST(IVSweep, CrossingZeroReadsTheMagnitude) {
  const auto table = IndexTable();
  // -1 to 1 V by 0.5 gives 5 points; entry 250 at both ends and 0 at the middle point, 0 V.
  const auto pts = Play(simulation::ivDataGenerator(-1.0f, 1.0f, 0.5f, 1, 10.0f, 1.7f, table));
  ASSERT_EQ(pts.size(), 5u);
  EXPECT_EQ(pts[0].BiasV, -1.0f);
  EXPECT_EQ(pts[0].Counts, 250u);
  EXPECT_EQ(pts[2].Counts, 0u);
  EXPECT_EQ(pts[4].BiasV, 1.0f);
  EXPECT_EQ(pts[4].Counts, 250u);
}

}  // namespace
