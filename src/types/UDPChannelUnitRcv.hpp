#pragma once

#include <cstddef>
#include <cstdint>

namespace types {

// Channel status codes: reported in a CU record and commanded in a settings record.
namespace custatus {
inline constexpr std::uint8_t Normal = 0;
inline constexpr std::uint8_t Latch = 1;
inline constexpr std::uint8_t Iv = 2;
inline constexpr std::uint8_t EndIv = 3;
inline constexpr std::uint8_t DelayedIv = 10;
inline constexpr std::uint8_t Timeout = 100;
inline constexpr std::uint8_t Off = 200;
}  // namespace custatus

// The 60-byte record a channel-unit board sends every 10 ms sequence.
struct UDPChannelUnitRcv {
  static constexpr std::size_t Size = 60;
  // A datagram carries at most this many bytes (12 records of one rack).
  static constexpr std::size_t MaxDatagram = 12 * Size;

  std::uint8_t McuId = 0;
  std::uint8_t CuId = 0;
  std::uint8_t Status = 0;
  std::uint8_t Error = 0;
  std::uint8_t Prescale = 0;
  std::uint8_t PgaGain = 0;
  std::uint8_t Major = 0;
  std::uint8_t Minor = 0;
  std::uint32_t Sequence = 0;
  std::uint32_t Counts = 0;
  float MonitorV = 0;
  float TriggerV = 0;
  float BiasV = 0;
  float LatchV = 0;
  float LatchFLow = 0;
  float LatchFHigh = 0;
  std::uint32_t UnlatchT = 0;
  float BiasVStart = 0;
  float BiasVStop = 0;
  float BiasVStep = 0;
  std::uint32_t BiasSweepT = 0;

  // Reads one record from 60 bytes.
  static UDPChannelUnitRcv Decode(const std::uint8_t* p);
  // Writes the record as 60 bytes.
  void Encode(std::uint8_t* out) const;

  bool operator==(const UDPChannelUnitRcv&) const = default;
};

}  // namespace types
