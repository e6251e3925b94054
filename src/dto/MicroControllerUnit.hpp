#pragma once

// API form of one rack's microcontroller as "getSettings" shows it under
// "mcus". All six members are always written.

#include <cstdint>
#include <map>

#include "helpers/Error.hpp"
#include "helpers/Json.hpp"

namespace dto {

struct MicroControllerUnit {
  std::uint8_t McuId = 0;      // "mcuId"
  std::uint8_t McuStatus = 0;  // "mcuStatus"
  std::uint8_t Error = 0;      // "error"
  bool PllLock = false;        // "plllock"
  std::uint8_t Major = 0;      // "major"
  std::uint8_t Minor = 0;      // "minor"

  bool operator==(const MicroControllerUnit&) const = default;
};

// Keyed by McuId; written with the keys in text order.
using MicroControllerUnitMap = std::map<std::uint8_t, MicroControllerUnit>;

// Reads the form (members that are absent or null keep their value). The
// system applies no such record; the decoder lets write forms that carry
// "mcus" be type-checked like every other member.
helpers::Error Decode(const helpers::json::Value& v, MicroControllerUnit& out);
void WriteValue(helpers::json::Writer& w, const MicroControllerUnit& v);

}  // namespace dto
