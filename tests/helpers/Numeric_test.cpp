#include "helpers/Numeric.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FloatToInt, TruncatesTowardZeroAndRefusesWhatDoesNotFit) {
  struct Case {
    double v;
    std::optional<std::int32_t> i32;
    std::optional<std::uint8_t> u8;
  };
  const Case cases[] = {
      {0.0, 0, 0},
      {-0.0, 0, 0},
      {2.9, 2, 2},
      {-2.9, -2, std::nullopt},
      {-0.9, 0, 0},  // truncates to zero: fits an unsigned type
      {255.99, 255, 255},
      {256.0, 256, std::nullopt},
      {2147483647.0, 2147483647, std::nullopt},
      {2147483647.5, 2147483647, std::nullopt},
      {2147483648.0, std::nullopt, std::nullopt},
      {-2147483648.0, std::numeric_limits<std::int32_t>::min(), std::nullopt},
      {-2147483649.0, std::nullopt, std::nullopt},
      {kNaN, std::nullopt, std::nullopt},
      {kInf, std::nullopt, std::nullopt},
      {-kInf, std::nullopt, std::nullopt},
      {1e300, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(helpers::FloatToInt<std::int32_t>(c.v), c.i32);
    EXPECT_EQ(helpers::FloatToInt<std::uint8_t>(c.v), c.u8);
  }
  // A 32-bit float just below 2^31 (2147483520) fits; 2^31 itself does not.
  EXPECT_EQ(helpers::FloatToInt<std::int32_t>(2147483520.0f), 2147483520);
  EXPECT_EQ(helpers::FloatToInt<std::int32_t>(2147483648.0f), std::nullopt);
  // The limits of 64-bit integers, where a double cannot hold every value.
  EXPECT_EQ(helpers::FloatToInt<std::int64_t>(9223372036854775808.0), std::nullopt);
  EXPECT_EQ(helpers::FloatToInt<std::int64_t>(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(helpers::FloatToInt<std::uint64_t>(18446744073709551616.0), std::nullopt);
}

TEST(FloatToIntClamped, ClampsToTheLimitsAndMapsNaN) {
  EXPECT_EQ(helpers::FloatToIntClamped<std::uint8_t>(300.0), 255);
  EXPECT_EQ(helpers::FloatToIntClamped<std::uint8_t>(-1.0), 0);
  EXPECT_EQ(helpers::FloatToIntClamped<std::int32_t>(kInf), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(helpers::FloatToIntClamped<std::int32_t>(-kInf), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(helpers::FloatToIntClamped<std::int32_t>(kNaN), 0);
  EXPECT_EQ(helpers::FloatToIntClamped<std::int32_t>(kNaN, -7), -7);
  EXPECT_EQ(helpers::FloatToIntClamped<std::int32_t>(-3.7f), -3);
}

TEST(FloatToIntWrapped, TruncatesThenKeepsTheLowBits) {
  struct Case {
    double in;
    std::optional<std::uint8_t> u8;
    std::optional<std::uint32_t> u32;
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0, 0, 0},
      {16.7, 16, 16},
      {99.9, 99, 99},
      {-0.5, 0, 0},
      {255, 255, 255},
      {257, 1, 257},
      {-1, 255, 4294967295u},
      {-256.9, 0, 4294967040u},
      {4294967295.0, 255, 4294967295u},
      {4294967297.0, 1, 1},
      {18446744073709551616.0, 0, 0},  // 2^64
      {1e300, 0, 0},
      {-1e300, 0, 0},
      {inf, std::nullopt, std::nullopt},
      {-inf, std::nullopt, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(helpers::FloatToIntWrapped<std::uint8_t>(c.in), c.u8);
    EXPECT_EQ(helpers::FloatToIntWrapped<std::uint32_t>(c.in), c.u32);
  }
}

}  // namespace
