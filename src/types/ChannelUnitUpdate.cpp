#include "types/ChannelUnitUpdate.hpp"

#include "helpers/LittleEndian.hpp"

namespace types {

std::array<std::uint8_t, ChannelUnitUpdate::Size> ChannelUnitUpdate::ToBytes() const {
  std::array<std::uint8_t, Size> b{};  // reserved bytes 5..7 stay zero
  std::uint8_t* p = b.data();
  helpers::le::PutU8(p + 0, McuId);
  helpers::le::PutU8(p + 1, CuId);
  helpers::le::PutU8(p + 2, Status);
  helpers::le::PutU8(p + 3, Prescale);
  helpers::le::PutU8(p + 4, PgaGain);
  helpers::le::PutF32(p + 8, TriggerV);
  helpers::le::PutF32(p + 12, BiasV);
  helpers::le::PutF32(p + 16, LatchV);
  helpers::le::PutF32(p + 20, LatchFLow);
  helpers::le::PutF32(p + 24, LatchFHigh);
  helpers::le::PutU32(p + 28, UnlatchT);
  helpers::le::PutF32(p + 32, BiasVStart);
  helpers::le::PutF32(p + 36, BiasVStop);
  helpers::le::PutF32(p + 40, BiasVStep);
  helpers::le::PutU32(p + 44, BiasSweepT);
  return b;
}

std::optional<ChannelUnitUpdate> ChannelUnitUpdate::FromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < Size) return std::nullopt;
  const std::uint8_t* p = bytes.data();
  ChannelUnitUpdate u;
  u.McuId = p[0];
  u.CuId = p[1];
  u.Status = p[2];
  u.Prescale = p[3];
  u.PgaGain = p[4];
  u.TriggerV = helpers::le::GetF32(p + 8);
  u.BiasV = helpers::le::GetF32(p + 12);
  u.LatchV = helpers::le::GetF32(p + 16);
  u.LatchFLow = helpers::le::GetF32(p + 20);
  u.LatchFHigh = helpers::le::GetF32(p + 24);
  u.UnlatchT = helpers::le::GetU32(p + 28);
  u.BiasVStart = helpers::le::GetF32(p + 32);
  u.BiasVStop = helpers::le::GetF32(p + 36);
  u.BiasVStep = helpers::le::GetF32(p + 40);
  u.BiasSweepT = helpers::le::GetU32(p + 44);
  return u;
}

}  // namespace types
