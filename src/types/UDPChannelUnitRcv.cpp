/*
 * Converts the 60-byte data record to and from bytes and builds the record a board running exactly
 * on given settings would send; all three walk QUILLON_CHANNEL_WIRE, so a new row reaches them
 * unedited.
 */
#include "types/UDPChannelUnitRcv.hpp"

#include "helpers/LittleEndian.hpp"

namespace types {

UDPChannelUnitRcv UDPChannelUnitRcv::Decode(const std::uint8_t* p) {
  UDPChannelUnitRcv r;
// Setting rows use their data offset and ignore the settings offset: the trigger voltage, for
// example, is read at byte 20, not 8.
#define QUILLON_FIELD_GET_S(member, type, settingsOffset, dataOffset, ...) helpers::le::Get(p + dataOffset, r.member);
#define QUILLON_FIELD_GET_R(member, type, dataOffset) helpers::le::Get(p + dataOffset, r.member);
  QUILLON_CHANNEL_WIRE(QUILLON_FIELD_GET_S, QUILLON_FIELD_GET_R)
#undef QUILLON_FIELD_GET_S
#undef QUILLON_FIELD_GET_R
  return r;
}

void UDPChannelUnitRcv::Encode(std::uint8_t* out) const {
#define QUILLON_FIELD_PUT_S(member, type, settingsOffset, dataOffset, ...) helpers::le::Put(out + dataOffset, member);
#define QUILLON_FIELD_PUT_R(member, type, dataOffset) helpers::le::Put(out + dataOffset, member);
  QUILLON_CHANNEL_WIRE(QUILLON_FIELD_PUT_S, QUILLON_FIELD_PUT_R)
#undef QUILLON_FIELD_PUT_S
#undef QUILLON_FIELD_PUT_R
}

UDPChannelUnitRcv EchoSettings(const ChannelUnitUpdate& settings) {
  UDPChannelUnitRcv r;
#define QUILLON_FIELD_ECHO(member, ...) r.member = settings.member;
  QUILLON_CHANNEL_WIRE(QUILLON_FIELD_ECHO, QUILLON_FIELD_NONE)
#undef QUILLON_FIELD_ECHO
  return r;
}

}  // namespace types
