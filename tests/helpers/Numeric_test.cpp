// The guarded conversions of user numbers to unsigned fields: truncated
// toward zero, then the low bits, for every finite value; non-finite values
// are refused instead of reaching undefined behaviour.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "helpers/Numeric.hpp"

namespace {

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
