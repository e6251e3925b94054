#pragma once

#include <array>
#include <cstdint>

namespace helpers {

// The key of a channel's worker: the board address (McuId, CuId). Its two
// bytes are also bytes 0 and 1 of a CU record, so a record's first two bytes
// serve directly as the key.
struct ChannelSub {
  std::uint8_t McuId = 0;
  std::uint8_t CuId = 0;

  std::array<std::uint8_t, 2> ToBytes() const { return {McuId, CuId}; }
  // The two bytes as one number (McuId in the high byte), for map keys.
  std::uint16_t Key() const { return static_cast<std::uint16_t>((McuId << 8) | CuId); }
  static ChannelSub FromBytes(const std::uint8_t* p) { return {p[0], p[1]}; }

  auto operator<=>(const ChannelSub&) const = default;
};

}  // namespace helpers
