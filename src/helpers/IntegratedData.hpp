#pragma once

#include <cstdint>

namespace helpers {

// The integrated counts of one channel for one closed integration window, as
// a channel worker emits them: the status of the record that closed the
// window, the channel's rank and the window's summed counts.
struct IntegratedData {
  std::uint8_t CuStatus = 0;
  std::uint32_t Rank = 0;
  std::uint32_t Counts = 0;

  bool operator==(const IntegratedData&) const = default;
};

}  // namespace helpers
