#pragma once

// The settings record (48 bytes) the system sends to one channel-unit board.
// Little-endian, its fields at the offsets of the rows S of
// QUILLON_CHANNEL_WIRE (types/ChannelFields.hpp); the bytes between them
// (5..7) are sent as zero.
// The values are made by shared::ChannelUnit::ToUpdateMessage, which calls
// the record shared::ChannelUnitUpdate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "types/ChannelFields.hpp"

namespace types {

struct ChannelUnitUpdate {
  static constexpr std::size_t Size = field::kSettingsRecordSize;

#define QUILLON_FIELD_DECLARE(member, type, ...) type member = 0;
  QUILLON_CHANNEL_WIRE(QUILLON_FIELD_DECLARE, QUILLON_FIELD_NONE)
#undef QUILLON_FIELD_DECLARE

  // The record as sent on the wire, written field by field.
  std::array<std::uint8_t, Size> ToBytes() const;
  // Reads a record; nullopt when fewer than Size bytes are given (extra bytes are ignored).
  static std::optional<ChannelUnitUpdate> FromBytes(std::span<const std::uint8_t> bytes);

  bool operator==(const ChannelUnitUpdate&) const = default;
};

}  // namespace types
