#pragma once

// The two binary frames of the "/counts" WebSocket stream, little-endian and
// packed field by field:
//
// CountsFrame, 13 + 9 n bytes:
//   0 u8 = 0, 1 i64 time of the windows (Unix ms), 9 u32 integration size
//   (sequences of 10 ms), then per item: u8 CuStatus, u32 Rank, u32 Counts.
// IvFrame, 1 + 21 n bytes:
//   0 u8 = 1, then per point: u8 ID (sweep counter), u32 Rank, u32 Counts,
//   f32 MonitorV (V), f32 BiasI (A), u32 IntSize (sequences per step).
//
// Items keep the order in which they are given.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "helpers/IVData.hpp"
#include "helpers/IntegratedData.hpp"

namespace datastream {

struct CountsFrame {
  static constexpr std::uint8_t Kind = 0;
  static constexpr std::size_t HeaderSize = 13;
  static constexpr std::size_t ItemSize = 9;

  static std::string Encode(std::int64_t unixMillis, std::uint32_t intSize,
                            std::span<const helpers::IntegratedData> items);
};

struct IvFrame {
  static constexpr std::uint8_t Kind = 1;
  static constexpr std::size_t HeaderSize = 1;
  static constexpr std::size_t ItemSize = 21;

  // Each point travels in its message form (helpers::IVData::ToMsg).
  static std::string Encode(std::span<const helpers::IVData> points);
};

}  // namespace datastream
