/*
 * Builds the byte strings of the two stream frame kinds: each string is sized once from header and
 * item sizes, then every field is written little-endian at its fixed offset.
 */
#include "datastream/Frames.hpp"

#include "helpers/LittleEndian.hpp"

namespace datastream {

namespace le = helpers::le;

std::string CountsFrame::Encode(std::int64_t unixMillis, std::uint32_t intSize,
                                std::span<const helpers::IntegratedData> items) {
  // Sized and zero-filled up front so each Put writes into existing bytes; three items give 13 + 3
  // × 9 = 40 bytes.
  std::string out(HeaderSize + ItemSize * items.size(), '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  le::PutU8(p, Kind);
  le::PutI64(p + 1, unixMillis);
  le::PutU32(p + 9, intSize);
  // Items start after the kind byte, the 8-byte time and the 4-byte size.
  p += HeaderSize;
  for (const helpers::IntegratedData& it : items) {
    le::PutU8(p, it.CuStatus);
    le::PutU32(p + 1, it.Rank);
    le::PutU32(p + 5, it.Counts);
    p += ItemSize;
  }
  return out;
}

std::string IvFrame::Encode(std::span<const helpers::IVData> points) {
  std::string out(HeaderSize + ItemSize * points.size(), '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(out.data());
  le::PutU8(p, Kind);
  p += HeaderSize;
  for (const helpers::IVData& point : points) {
    // Six fields at offsets 0, 1, 5, 9, 13 and 17 fill the 21 bytes.
    const helpers::IVMsgData m = point.ToMsg();
    le::PutU8(p, m.ID);
    le::PutU32(p + 1, m.Rank);
    le::PutU32(p + 5, m.Counts);
    le::PutF32(p + 9, m.MonitorV);
    le::PutF32(p + 13, m.BiasI);
    le::PutU32(p + 17, m.IntSize);
    p += ItemSize;
  }
  return out;
}

}  // namespace datastream
