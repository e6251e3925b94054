#pragma once

#include <array>
#include <cstdint>

namespace types {

// Command codes of the 2-byte MCU command; an MCU reports the same codes as its status.
namespace mcucmd {
inline constexpr std::uint8_t Normal = 0;
inline constexpr std::uint8_t Sync = 1;
inline constexpr std::uint8_t Reset = 2;
inline constexpr std::uint8_t Off = 100;
}  // namespace mcucmd

// The 2-byte command sent to a microcontroller: its id, then the command code.
struct McuCommand {
  std::uint8_t McuId = 0;
  std::uint8_t Code = 0;

  std::array<std::uint8_t, 2> ToBytes() const { return {McuId, Code}; }
};

}  // namespace types
