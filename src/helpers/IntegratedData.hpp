#pragma once

#include <cstdint>

namespace helpers {

// The integrated counts of one channel for one closed integration window, as
// a channel worker emits them: the status of the record that closed the
// window, the channel's rank, the window's summed counts and the number of
// 10 ms sequences whose counts that sum holds. The last is the window's
// true span: it equals the integration size only for a window that ran its
// full length without a gap (the first after a reset, a change of the size
// or missing records make it shorter or longer).
struct IntegratedData {
  std::uint8_t CuStatus = 0;
  std::uint32_t Rank = 0;
  std::uint32_t Counts = 0;
  std::uint32_t Sequences = 0;

  bool operator==(const IntegratedData&) const = default;
};

}  // namespace helpers
