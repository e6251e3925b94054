#pragma once

#include <array>
#include <cstdint>
#include <shared_mutex>

#include "simulation/Random.hpp"
#include "types/UDPMicrocontrollerRcv.hpp"

namespace simulation {

// The 16-byte status record a simulated microcontroller sends.
using MicrocontrollerMessage = types::UDPMicrocontrollerRcv;

// The state of one simulated microcontroller board, under its own lock.
class Microcontroller {
 public:
  explicit Microcontroller(std::uint8_t mcuId) : McuId(mcuId) {}
  Microcontroller(const Microcontroller&) = delete;
  Microcontroller& operator=(const Microcontroller&) = delete;

  void setStatus(std::uint8_t status);
  std::uint8_t getStatus() const;
  // Sets Status to `to` if it is `from`; true when it did. One step under the lock.
  bool swapStatus(std::uint8_t from, std::uint8_t to);
  // Draws the two sensor readings: 1.612101 + 0.01 u and 1.08821 + 0.01 u
  // volts (32-bit arithmetic, u uniform in [0, 1)).
  void genTemps();
  // The status record: the board's id, status and readings; no error, PLL
  // locked, firmware 0.0.
  std::array<std::uint8_t, MicrocontrollerMessage::Size> generateMessage() const;

  const std::uint8_t McuId;

 private:
  mutable std::shared_mutex mu_;
  std::uint8_t status_ = 0;
  float temp1_ = 0;
  float temp2_ = 0;
  Random rng_;
};

}  // namespace simulation
