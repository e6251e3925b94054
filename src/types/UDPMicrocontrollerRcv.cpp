/*
 * Reads and writes a microcontroller's 16-byte status record at fixed offsets.
 */
#include "types/UDPMicrocontrollerRcv.hpp"

#include <algorithm>
#include <array>

#include "helpers/LittleEndian.hpp"

namespace types {

using namespace helpers::le;

UDPMicrocontrollerRcv UDPMicrocontrollerRcv::Decode(const std::uint8_t* p, std::size_t len) {
  std::array<std::uint8_t, Size> b{};
  // At most Size bytes are copied into the zeroed buffer, so a 12-byte datagram leaves Major and
  // Minor at 0 and bytes past 16 are ignored.
  std::copy_n(p, std::min(len, Size), b.begin());
  UDPMicrocontrollerRcv r;
  r.McuId = b[0];
  r.Status = b[1];
  r.Error = b[2];
  // Any nonzero byte counts as locked.
  r.PllLock = b[3] != 0;
  r.Temp1 = GetF32(b.data() + 4);
  r.Temp2 = GetF32(b.data() + 8);
  r.Major = b[12];
  r.Minor = b[13];
  return r;
}

void UDPMicrocontrollerRcv::Encode(std::uint8_t* out) const {
  out[0] = McuId;
  out[1] = Status;
  out[2] = Error;
  out[3] = PllLock ? 1 : 0;
  PutF32(out + 4, Temp1);
  PutF32(out + 8, Temp2);
  out[12] = Major;
  out[13] = Minor;
  out[14] = 0;
  out[15] = 0;
}

}  // namespace types
