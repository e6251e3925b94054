#include "types/UDPChannelUnitRcv.hpp"

#include "helpers/LittleEndian.hpp"

namespace types {

using namespace helpers::le;

UDPChannelUnitRcv UDPChannelUnitRcv::Decode(const std::uint8_t* p) {
  UDPChannelUnitRcv r;
  r.McuId = p[0];
  r.CuId = p[1];
  r.Status = p[2];
  r.Error = p[3];
  r.Prescale = p[4];
  r.PgaGain = p[5];
  r.Major = p[6];
  r.Minor = p[7];
  r.Sequence = GetU32(p + 8);
  r.Counts = GetU32(p + 12);
  r.MonitorV = GetF32(p + 16);
  r.TriggerV = GetF32(p + 20);
  r.BiasV = GetF32(p + 24);
  r.LatchV = GetF32(p + 28);
  r.LatchFLow = GetF32(p + 32);
  r.LatchFHigh = GetF32(p + 36);
  r.UnlatchT = GetU32(p + 40);
  r.BiasVStart = GetF32(p + 44);
  r.BiasVStop = GetF32(p + 48);
  r.BiasVStep = GetF32(p + 52);
  r.BiasSweepT = GetU32(p + 56);
  return r;
}

void UDPChannelUnitRcv::Encode(std::uint8_t* out) const {
  out[0] = McuId;
  out[1] = CuId;
  out[2] = Status;
  out[3] = Error;
  out[4] = Prescale;
  out[5] = PgaGain;
  out[6] = Major;
  out[7] = Minor;
  PutU32(out + 8, Sequence);
  PutU32(out + 12, Counts);
  PutF32(out + 16, MonitorV);
  PutF32(out + 20, TriggerV);
  PutF32(out + 24, BiasV);
  PutF32(out + 28, LatchV);
  PutF32(out + 32, LatchFLow);
  PutF32(out + 36, LatchFHigh);
  PutU32(out + 40, UnlatchT);
  PutF32(out + 44, BiasVStart);
  PutF32(out + 48, BiasVStop);
  PutF32(out + 52, BiasVStep);
  PutU32(out + 56, BiasSweepT);
}

}  // namespace types
