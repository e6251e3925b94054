#pragma once

#include <cstddef>
#include <cstdint>

#include "types/ChannelFields.hpp"
#include "types/ChannelUnitUpdate.hpp"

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

// The record (60 bytes) a channel-unit board sends every 10 ms sequence.
// Its fields and their offsets are the rows of QUILLON_CHANNEL_WIRE.
struct UDPChannelUnitRcv {
  static constexpr std::size_t Size = field::kDataRecordSize;
  // A datagram carries at most this many bytes (12 records of one rack).
  static constexpr std::size_t MaxDatagram = 12 * Size;

#define QUILLON_FIELD_DECLARE_S(member, type, ...) type member = 0;
#define QUILLON_FIELD_DECLARE_R(member, type, ...) type member = 0;
  QUILLON_CHANNEL_WIRE(QUILLON_FIELD_DECLARE_S, QUILLON_FIELD_DECLARE_R)
#undef QUILLON_FIELD_DECLARE_S
#undef QUILLON_FIELD_DECLARE_R

  // Reads one record from Size bytes.
  static UDPChannelUnitRcv Decode(const std::uint8_t* p);
  // Writes the record as Size bytes.
  void Encode(std::uint8_t* out) const;

  bool operator==(const UDPChannelUnitRcv&) const = default;
};

// The data record of a board that runs exactly with `settings`: every
// setting echoed, the fields only a board reports zero.
UDPChannelUnitRcv EchoSettings(const ChannelUnitUpdate& settings);

}  // namespace types
