#pragma once

#include <cstddef>
#include <cstdint>

namespace types {

// The 16-byte status record of a microcontroller board.
struct UDPMicrocontrollerRcv {
  static constexpr std::size_t Size = 16;
  // Shorter datagrams are rejected; the bytes a 12..15-byte datagram lacks read as 0.
  static constexpr std::size_t MinSize = 12;

  std::uint8_t McuId = 0;
  std::uint8_t Status = 0;
  std::uint8_t Error = 0;
  bool PllLock = false;
  float Temp1 = 0;
  float Temp2 = 0;
  std::uint8_t Major = 0;
  std::uint8_t Minor = 0;

  // Reads a record from `len` bytes (only the first 16 count; missing bytes read as 0).
  static UDPMicrocontrollerRcv Decode(const std::uint8_t* p, std::size_t len);
  // Writes the 16 bytes, the two reserved ones as zeros.
  void Encode(std::uint8_t* out) const;

  bool operator==(const UDPMicrocontrollerRcv&) const = default;
};

}  // namespace types
