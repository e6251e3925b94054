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
