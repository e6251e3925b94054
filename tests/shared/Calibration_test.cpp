/*
 * Exercises shared::Calibration, which reads a two-column temperature and voltage table, stores it
 * by rising voltage and converts a voltage to a temperature by linear interpolation, clamping
 * outside the table. Tables come from LoadTDV text, from Set with raw columns or from the built-in
 * Default. They are read back through GetFile, converted with TemperatureFromVoltage and written
 * again with WriteTDV. The checks cover exact parse error texts, that a failed load keeps the
 * previous table, the built-in rows, and that damaged or random input gives an error or a finite
 * answer.
 */
#include "shared/Calibration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using shared::Calibration;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Points {
  std::vector<double> x;
  std::vector<double> y;
};

// Reads the stored columns back as plain vectors; an absent column reads as empty, so a table
// never loaded compares equal to {}.
Points Table(const Calibration& c) {
  auto f = c.GetFile();
  return {f.X.value_or(std::vector<double>{}), f.Y.value_or(std::vector<double>{})};
}

TEST(CalibrationLoad, TwoPointTableInterpolatesAndClamps) {
  Calibration c;
  ASSERT_FALSE(c.LoadTDV("300 0.5\n4 1.6\n", "two.txt"));
  EXPECT_EQ(Table(c).x, (std::vector<double>{0.5, 1.6}));
  EXPECT_EQ(Table(c).y, (std::vector<double>{300, 4}));
  EXPECT_EQ(c.GetFile().FileName, "two.txt");
  // 1.05 lies halfway between 0.5 and 1.6, so the result is 300 + 0.5 × (4 − 300) = 152; outside
  // the range the end temperatures come back unchanged.
  EXPECT_NEAR(*c.TemperatureFromVoltage(1.05), 152.0, 1e-9);
  EXPECT_EQ(*c.TemperatureFromVoltage(0.2), 300.0);
  EXPECT_EQ(*c.TemperatureFromVoltage(2.0), 4.0);
}

TEST(CalibrationLoad, FallingVoltagesWithCrLfAreStoredRising) {
  Calibration c;
  // Rows arrive with falling voltage and CRLF endings, yet x must come out rising.
  ASSERT_FALSE(c.LoadTDV("4 1.6\r\n300 0.5\r\n", "crlf.txt"));
  EXPECT_EQ(Table(c).x, (std::vector<double>{0.5, 1.6}));
  EXPECT_EQ(Table(c).y, (std::vector<double>{300, 4}));
}

TEST(CalibrationLoad, LinesAndFields) {
  // The blanks between the two three-character fields make longOk exactly kMaxLineLength
  // characters and tooLong one more, so the limit is inclusive.
  const std::string longOk = "300" + std::string(Calibration::kMaxLineLength - 6, ' ') + "0.5";
  const std::string tooLong = "300" + std::string(Calibration::kMaxLineLength - 5, ' ') + "0.5";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: loads
    std::vector<double> x;
  };
  // An empty error text means the load must succeed with exactly the listed voltages. Rows with a
  // zero field, including −0 and an underflow to zero, are dropped. A number must fill its whole
  // field, and the first bad field of a line is the one reported.
  const std::vector<Case> cases = {
      {"two tabs", "300\t\t0.5\n4 1.6", "", {0.5, 1.6}},
      {"blanks around", "  300   0.5  \n\t4\t1.6\t", "", {0.5, 1.6}},
      {"empty lines skipped", "\n\n300 0.5\n\n\r\n4 1.6\n\n", "", {0.5, 1.6}},
      {"sign fraction exponent", "+3e2 .5\n4.0 16E-1", "", {0.5, 1.6}},
      {"final carriage return", "300 0.5\r\n4 1.6\r", "", {0.5, 1.6}},
      {"empty text", "", "", {}},
      {"zero temperature or voltage skipped", "0 0.5\n300 0\n-0 1\n4 1.6\n", "", {1.6}},
      {"longest line", longOk, "", {0.5}},
      {"comma after number", "300, 0.5", "invalid number \"300,\"", {}},
      {"three fields", "300 0.5 7", "wrong document shape", {}},
      {"one field", "300", "wrong document shape", {}},
      {"only a tab", "300 0.5\n\t\n", "wrong document shape", {}},
      {"only blanks", "   ", "wrong document shape", {}},
      {"carriage return inside", "300\r0.5", "wrong document shape", {}},
      {"bad temperature", "abc 0.5", "invalid number \"abc\"", {}},
      {"bad voltage", "300 x", "invalid number \"x\"", {}},
      {"both bad: temperature first", "a b", "invalid number \"a\"", {}},
      {"nan", "nan 0.5", "invalid number \"nan\"", {}},
      {"infinity", "300 inf", "invalid number \"inf\"", {}},
      {"hex", "0x10 0.5", "invalid number \"0x10\"", {}},
      {"exponent without digits", "3e 0.5", "invalid number \"3e\"", {}},
      {"overflow", "1e999 0.5", "number out of range \"1e999\"", {}},
      {"underflow reads as zero and is skipped", "1e-999 0.5\n4 1.6", "", {1.6}},
      {"line too long", tooLong, "calibration line too long", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Calibration c;
    // Loading the built-in table first makes a failed load visible: the name stays "Default" and
    // the 384 rows stay.
    ASSERT_FALSE(c.Default());
    const helpers::Error err = c.LoadTDV(tc.text, "new.txt");
    if (tc.error.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(Table(c).x, tc.x);
      EXPECT_EQ(c.GetFile().FileName, "new.txt");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), tc.error);
      // A failed load leaves the table as it was.
      EXPECT_EQ(c.GetFile().FileName, "Default");
      EXPECT_EQ(Table(c).x.size(), 384u);
    }
  }
}

TEST(CalibrationConvert, TooFewPointsFailWithTheCount) {
  Calibration c;
  // Both rows carry a zero field and are dropped, so the load succeeds with an empty table and
  // only conversion fails, naming the count.
  ASSERT_FALSE(c.LoadTDV("0 0.5\n300 0\n", "zeros.txt"));
  EXPECT_EQ(c.GetFile().FileName, "zeros.txt");
  EXPECT_EQ(c.TemperatureFromVoltage(1).Err().Text(), "insufficient calibration data (0 points, need at least 2)");
  ASSERT_FALSE(c.LoadTDV("300 0.5", "one.txt"));
  EXPECT_EQ(c.TemperatureFromVoltage(0.5).Err().Text(), "insufficient calibration data (1 points, need at least 2)");
  c.Clear();
  EXPECT_EQ(c.GetFile().FileName, "");
  EXPECT_FALSE(c.TemperatureFromVoltage(0.5));
}

TEST(CalibrationConvert, InterpolationAndClamping) {
  Calibration c;
  // For 3.75 the segment from 3 to 4 gives 20 + 0.75 × (10 − 20) = 12.5; the ends clamp to 40 and
  // 10.
  c.Set("t", {1, 2, 3, 4}, {40, 30, 20, 10});
  struct Case {
    double v;
    double want;
  };
  const std::vector<Case> cases = {
      {-1e300, 40}, {0.5, 40},    {1, 40}, {1.5, 35}, {2, 30},     {2.5, 25},
      {3, 20},      {3.75, 12.5}, {4, 10}, {5, 10},   {1e300, 10},
  };
  for (const auto& tc : cases) {
    auto t = c.TemperatureFromVoltage(tc.v);
    ASSERT_TRUE(t) << tc.v;
    EXPECT_DOUBLE_EQ(*t, tc.want) << tc.v;
  }
}

TEST(CalibrationConvert, NonFiniteVoltageIsRefused) {
  Calibration c;
  ASSERT_FALSE(c.Default());
  for (double v : {kNaN, kInf, -kInf}) {
    auto t = c.TemperatureFromVoltage(v);
    EXPECT_FALSE(t) << v;
  }
}

TEST(CalibrationConvert, DamagedTablesNeverFault) {
  struct Case {
    const char* name;
    std::vector<double> x;
    std::vector<double> y;
  };
  // Set stores columns unchecked, so these tables are mismatched, unsorted or non-finite; a lookup
  // may refuse, but any value it returns must be finite.
  const std::vector<Case> cases = {
      {"fewer temperatures", {1, 2, 3}, {10, 20}},   {"unsorted", {3, 1, 2, 0.5}, {1, 2, 3, 4}},
      {"nan last voltage", {1, 2, kNaN}, {1, 2, 3}}, {"nan first voltage", {kNaN, 2, 3}, {1, 2, 3}},
      {"nan temperature", {1, 2, 3}, {1, kNaN, 3}},  {"infinite voltages", {-kInf, kInf}, {1, 2}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Calibration c;
    c.Set("bad", tc.x, tc.y);
    for (double v : {-10.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 10.0}) {
      auto t = c.TemperatureFromVoltage(v);
      if (t) {
        EXPECT_TRUE(std::isfinite(*t));
      }
    }
  }
  Calibration c;
  c.Set("short", {1, 2, 3}, {10, 20});
  EXPECT_EQ(c.TemperatureFromVoltage(1.5).Err().Text(), "calibration data mismatch (3 voltages, 2 temperatures)");
}

TEST(CalibrationDefault, BuiltInTable) {
  Calibration c;
  ASSERT_FALSE(c.Default());
  const auto f = c.GetFile();
  EXPECT_EQ(f.FileName, "Default");
  const auto& x = *f.X;
  const auto& y = *f.Y;
  ASSERT_EQ(x.size(), 384u);
  ASSERT_EQ(y.size(), 384u);
  for (std::size_t i = 1; i < x.size(); ++i) EXPECT_LT(x[i - 1], x[i]) << i;
  for (std::size_t i = 1; i < y.size(); ++i) EXPECT_GT(y[i - 1], y[i]) << i;

  // Four runs of temperatures: 350..33 by 1, 31..20 by 1, 19.5..7 by 0.5, 6.8..1.4 by 0.2.
  std::vector<double> want;
  // The runs hold 318, 12, 26 and 28 values, which makes 384; 32 is not in the table.
  for (int t = 350; t >= 33; --t) want.push_back(t);
  for (int t = 31; t >= 20; --t) want.push_back(t);
  for (int k = 0; k < 26; ++k) want.push_back(19.5 - 0.5 * k);
  // Each value is built from an integer over 10, so there is no drift from repeatedly subtracting
  // 0.2.
  for (int k = 0; k < 28; ++k) want.push_back((68 - 2 * k) / 10.0);
  ASSERT_EQ(want.size(), 384u);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(y[i], want[i]) << i;

  const std::vector<std::pair<double, double>> rows = {
      {350, 0.43976}, {300, 0.55674}, {250, 0.67124}, {200, 0.78232}, {150, 0.8887},   {100, 0.9861},
      {77, 1.02642},  {50, 1.07188},  {33, 1.10124},  {31, 1.10295},  {20, 1.18193},   {15, 1.261547},
      {10, 1.360897}, {7, 1.451961},  {4, 1.57373},   {2, 1.645318},  {1.4, 1.660321},
  };
  for (const auto& [k, v] : rows) {
    SCOPED_TRACE(k);
    // The search matches within 1e-9 because the half and fifth steps are computed values.
    std::size_t i = 0;
    while (i < y.size() && std::abs(y[i] - k) > 1e-9) ++i;
    ASSERT_LT(i, y.size());
    EXPECT_EQ(x[i], v);
    EXPECT_DOUBLE_EQ(*c.TemperatureFromVoltage(v), k);
  }
  // Below the lowest voltage the result clamps to 350 and above the highest to 1.4; a row's own
  // voltage gives its temperature exactly.
  EXPECT_EQ(*c.TemperatureFromVoltage(0.2), 350.0);
  EXPECT_EQ(*c.TemperatureFromVoltage(0.43976), 350.0);
  EXPECT_EQ(*c.TemperatureFromVoltage(1.660321), 1.4);
  EXPECT_EQ(*c.TemperatureFromVoltage(3.0), 1.4);
  EXPECT_EQ(*c.TemperatureFromVoltage(1.10295), 31.0);
  // With 32 missing, the midpoint between the rows for 33 and 31 interpolates to 32.
  EXPECT_NEAR(*c.TemperatureFromVoltage((1.10124 + 1.10295) / 2), 32.0, 1e-9);
}

TEST(CalibrationWrite, TwoColumnText) {
  Calibration c;
  c.Set("t", {0.5, 1.6}, {300, 4.25});
  // Each row is temperature then voltage, tab-separated, six decimals, newline-terminated.
  EXPECT_EQ(c.WriteTDV(), "300.000000\t0.500000\n4.250000\t1.600000\n");
  // Three voltages and one temperature write one row, as many as the shorter column.
  c.Set("t", {0.5, 1.6, 2}, {300});
  EXPECT_EQ(c.WriteTDV(), "300.000000\t0.500000\n");
  c.Clear();
  EXPECT_EQ(c.WriteTDV(), "");
}

TEST(CalibrationWrite, BuiltInTableRoundTrips) {
  Calibration a;
  ASSERT_FALSE(a.Default());
  const std::string text = a.WriteTDV();
  // The lowest voltage comes first, and it belongs to the highest temperature.
  EXPECT_EQ(text.substr(0, text.find('\n')), "350.000000\t0.439760");
  Calibration b;
  ASSERT_FALSE(b.LoadTDV(text, "again.txt"));
  EXPECT_EQ(Table(b).x, Table(a).x);
  EXPECT_EQ(Table(b).y, Table(a).y);
}

// Random text into the parser and random voltages into the lookup: every
// outcome is an error or a finite answer, never a fault.
TEST(CalibrationFuzz, RandomTextAndVoltages) {
  std::mt19937_64 rng(12345);
  const std::string alphabet = "0123456789+-.eE \t\r\nnaixf,";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 120);
    for (int i = 0; i < len; ++i) {
      // One character in eight is any byte; the rest come from number syntax, letters of nan and
      // inf, separators and line ends.
      text.push_back(rng() % 8 == 0 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()]);
    }
    Calibration c;
    (void)c.LoadTDV(text, "fuzz");
    const auto f = c.GetFile();
    // Both columns are dereferenced unchecked, so after any load, good or failed, a fresh object
    // must expose them with equal lengths.
    EXPECT_EQ(f.X->size(), f.Y->size());
    for (int k = 0; k < 8; ++k) {
      double v = 0;
      switch (rng() % 4) {
        case 0:
          // Case 0 spreads [0, 2) over powers of two from 2^-10 to 2^9, case 1 gives small signed
          // integers, and case 2 picks NaN, infinities, signed zeros, the smallest subnormal and a
          // value near the largest double. The default case reinterprets 64 random bits as any
          // double.
          v = std::ldexp(static_cast<double>(rng() % 2000000) / 1000000.0, static_cast<int>(rng() % 20) - 10);
          break;
        case 1:
          v = (rng() % 2 ? 1 : -1) * static_cast<double>(rng() % 100);
          break;
        case 2: {
          const double edgeValues[] = {kNaN, kInf, -kInf, 0.0, -0.0, 5e-324, 1.7e308};
          v = edgeValues[rng() % 7];
          break;
        }
        default: {
          std::uint64_t bits = rng();
          std::memcpy(&v, &bits, sizeof v);
          break;
        }
      }
      auto t = c.TemperatureFromVoltage(v);
      if (t) {
        EXPECT_TRUE(std::isfinite(*t));
      }
    }
  }
}

}  // namespace
