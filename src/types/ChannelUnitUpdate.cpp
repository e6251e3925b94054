/*
 * Converts the settings record to and from little-endian bytes, each expansion of
 * QUILLON_CHANNEL_WIRE visiting only the setting rows S at their settings offsets, while rows R
 * expand to nothing.
 */
#include "types/ChannelUnitUpdate.hpp"

#include "helpers/LittleEndian.hpp"

namespace types {

std::array<std::uint8_t, ChannelUnitUpdate::Size> ChannelUnitUpdate::ToBytes() const {
  std::array<std::uint8_t, Size> b{};  // the bytes between fields stay zero
#define QUILLON_FIELD_PUT(member, type, settingsOffset, ...) helpers::le::Put(b.data() + settingsOffset, member);
  QUILLON_CHANNEL_WIRE(QUILLON_FIELD_PUT, QUILLON_FIELD_NONE)
#undef QUILLON_FIELD_PUT
  return b;
}

std::optional<ChannelUnitUpdate> ChannelUnitUpdate::FromBytes(std::span<const std::uint8_t> bytes) {
  // A short span returns nullopt before any read, so no Get reaches past its end.
  if (bytes.size() < Size) return std::nullopt;
  ChannelUnitUpdate u;
#define QUILLON_FIELD_GET(member, type, settingsOffset, ...) helpers::le::Get(bytes.data() + settingsOffset, u.member);
  QUILLON_CHANNEL_WIRE(QUILLON_FIELD_GET, QUILLON_FIELD_NONE)
#undef QUILLON_FIELD_GET
  return u;
}

}  // namespace types
