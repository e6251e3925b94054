#pragma once

#include <cstdint>

namespace helpers {

// An IV point as it travels in the IV stream frame: the sweep id, rank,
// counts, mean monitor voltage, bias current and sequences per step.
struct IVMsgData {
  std::uint8_t ID = 0;
  std::uint32_t Rank = 0;
  std::uint32_t Counts = 0;
  float MonitorV = 0;
  float BiasI = 0;
  std::uint32_t IntSize = 0;

  bool operator==(const IVMsgData&) const = default;
};

// One IV point as a channel worker emits it at the end of a bias step: the
// step's summed counts, mean monitor voltage and bias current, with the sweep
// it belongs to (id, direction, range as currents, sequences per step).
struct IVData {
  std::uint8_t ID = 0;
  bool Inverted = false;
  std::uint32_t Rank = 0;
  std::uint32_t Counts = 0;
  float MonitorV = 0;
  float BiasI = 0;
  std::uint32_t IntSize = 0;
  float BiasIStart = 0;
  float BiasIStop = 0;
  float BiasIStep = 0;

  // The fields that the IV stream frame carries.
  IVMsgData ToMsg() const { return {ID, Rank, Counts, MonitorV, BiasI, IntSize}; }
};

}  // namespace helpers
