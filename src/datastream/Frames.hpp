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
//
// A count frame's integration size is the span of its windows: the number of
// 10 ms sequences whose counts its items hold, so that counts / (size × 10
// ms) is the rate for every item. Windows of different spans that close in
// the same sequence (some channels just reset, or missing records of one
// rack) go out as one frame per span, all with the same time.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "helpers/IVData.hpp"
#include "helpers/IntegratedData.hpp"

namespace datastream {

struct CountsFrame {
  static constexpr std::uint8_t Kind = 0;
  static constexpr std::size_t HeaderSize = 13;
  static constexpr std::size_t ItemSize = 9;

  static std::string Encode(std::int64_t unixMillis, std::uint32_t intSize,
                            std::span<const helpers::IntegratedData> items);

  // Hands `send` the frames of `items` (windows closed in one sequence), one
  // per span (IntegratedData::Sequences) in the order of each span's first
  // item, each with that span's items in their order. When all share one
  // span, as steady windows do, that is one frame of all of them; only
  // otherwise is `scratch` used (its room is kept for the next time).
  template <class Send>
  static void EncodeBySpan(std::int64_t unixMillis, std::span<const helpers::IntegratedData> items,
                           std::vector<helpers::IntegratedData>& scratch, Send&& send) {
    if (items.empty()) return;
    const std::uint32_t first = items.front().Sequences;
    std::size_t other = 1;
    while (other < items.size() && items[other].Sequences == first) ++other;
    if (other == items.size()) {
      send(Encode(unixMillis, first, items));
      return;
    }
    // Rare (a reset or a gap that hit some channels only): a pass per span.
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::uint32_t span = items[i].Sequences;
      bool seen = false;
      for (std::size_t j = 0; j < i && !seen; ++j) seen = items[j].Sequences == span;
      if (seen) continue;
      scratch.clear();
      for (std::size_t j = i; j < items.size(); ++j) {
        if (items[j].Sequences == span) scratch.push_back(items[j]);
      }
      send(Encode(unixMillis, span, scratch));
    }
  }
};

struct IvFrame {
  static constexpr std::uint8_t Kind = 1;
  static constexpr std::size_t HeaderSize = 1;
  static constexpr std::size_t ItemSize = 21;

  // Each point travels in its message form (helpers::IVData::ToMsg).
  static std::string Encode(std::span<const helpers::IVData> points);
};

}  // namespace datastream
