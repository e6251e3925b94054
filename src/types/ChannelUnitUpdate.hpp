#pragma once

// The 48-byte settings record the system sends to one channel-unit board.
// Little-endian, fields in this order with no padding:
//   0 McuId u8, 1 CuId u8, 2 Status u8, 3 Prescale u8, 4 PgaGain u8,
//   5..7 reserved (zero), 8 TriggerV f32, 12 BiasV f32, 16 LatchV f32,
//   20 LatchFLow f32, 24 LatchFHigh f32, 28 UnlatchT u32, 32 BiasVStart f32,
//   36 BiasVStop f32, 40 BiasVStep f32, 44 BiasSweepT u32.
// The values are made by shared::ChannelUnit::ToUpdateMessage, which calls
// the record shared::ChannelUnitUpdate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace types {

struct ChannelUnitUpdate {
  static constexpr std::size_t Size = 48;

  std::uint8_t McuId = 0;
  std::uint8_t CuId = 0;
  std::uint8_t Status = 0;
  std::uint8_t Prescale = 0;
  std::uint8_t PgaGain = 0;
  float TriggerV = 0;  // level the board applies: gain × level + offset
  float BiasV = 0;     // signed: negated for an inverted channel
  float LatchV = 0;
  float LatchFLow = 0;
  float LatchFHigh = 0;
  std::uint32_t UnlatchT = 0;
  float BiasVStart = 0;  // signed
  float BiasVStop = 0;   // signed
  float BiasVStep = 0;   // signed
  std::uint32_t BiasSweepT = 0;

  // The record as sent on the wire, written field by field.
  std::array<std::uint8_t, Size> ToBytes() const;
  // Reads a record; nullopt when fewer than 48 bytes are given (extra bytes are ignored).
  static std::optional<ChannelUnitUpdate> FromBytes(std::span<const std::uint8_t> bytes);

  bool operator==(const ChannelUnitUpdate&) const = default;
};

}  // namespace types
