#include "datastream/Frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    const auto c = static_cast<unsigned char>(b[i]);
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

TEST(FramesTest, CountsFrameBytes) {
  const std::vector<helpers::IntegratedData> items = {{1, 258, 0x01020304}, {200, 3061, 0}};
  EXPECT_EQ(Hex(datastream::CountsFrame::Encode(1700000000123, 100, items)),
            "00 7b 68 e5 cf 8b 01 00 00 64 00 00 00 "
            "01 02 01 00 00 04 03 02 01 "
            "c8 f5 0b 00 00 00 00 00 00");
  // Before 1970 the time is negative, in two's complement.
  EXPECT_EQ(Hex(datastream::CountsFrame::Encode(-1, 1, {})), "00 ff ff ff ff ff ff ff ff 01 00 00 00");
}

// The windows closed in one sequence go out as one frame per span, in the
// order each span first appears, each keeping its items' order; windows of
// one span (the steady case) make the single frame Encode makes.
TEST(FramesTest, CountsFramesBySpan) {
  using helpers::IntegratedData;
  struct Case {
    const char* name;
    std::vector<IntegratedData> items;
    std::vector<std::pair<std::uint32_t, std::vector<IntegratedData>>> frames;  // size, items
  };
  const IntegratedData a{0, 1, 10, 100}, b{1, 2, 20, 100}, c{0, 3, 30, 65}, d{2, 4, 40, 1}, e{0, 5, 50, 65};
  const std::vector<Case> cases = {
      {"nothing closed", {}, {}},
      {"one span", {a, b}, {{100, {a, b}}}},
      {"a span that is not the size in force", {c, e}, {{65, {c, e}}}},
      {"three spans, interleaved", {c, a, d, e, b}, {{65, {c, e}}, {100, {a, b}}, {1, {d}}}},
  };
  std::vector<IntegratedData> scratch;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> got;
    datastream::CountsFrame::EncodeBySpan(42, tc.items, scratch, [&](std::string f) { got.push_back(std::move(f)); });
    std::vector<std::string> want;
    for (const auto& [size, items] : tc.frames) want.push_back(datastream::CountsFrame::Encode(42, size, items));
    EXPECT_EQ(got, want);
  }
}

TEST(FramesTest, IvFrameBytes) {
  helpers::IVData p;
  p.ID = 255;
  p.Inverted = true;  // not in the frame
  p.Rank = 13;
  p.Counts = 1000;
  p.MonitorV = -0.5f;
  p.BiasI = 1.5f;
  p.IntSize = 7;
  p.BiasIStart = 9;  // not in the frame
  EXPECT_EQ(Hex(datastream::IvFrame::Encode(std::vector<helpers::IVData>{p, p})),
            "01 "
            "ff 0d 00 00 00 e8 03 00 00 00 00 00 bf 00 00 c0 3f 07 00 00 00 "
            "ff 0d 00 00 00 e8 03 00 00 00 00 00 bf 00 00 c0 3f 07 00 00 00");
  EXPECT_EQ(Hex(datastream::IvFrame::Encode({})), "01");
}

}  // namespace
