/*
 * Holds one simulated board's status and two temperature readings behind a shared mutex.
 * setStatus, swapStatus and genTemps take it exclusively, while getStatus and generateMessage
 * share it. generateMessage copies the changing fields under the lock, then fills the constant
 * fields and encodes outside it.
 */
#include "simulation/Microcontroller.hpp"

#include <mutex>

namespace simulation {

void Microcontroller::setStatus(std::uint8_t status) {
  std::unique_lock lk(mu_);
  status_ = status;
}

std::uint8_t Microcontroller::getStatus() const {
  std::shared_lock lk(mu_);
  return status_;
}

bool Microcontroller::swapStatus(std::uint8_t from, std::uint8_t to) {
  std::unique_lock lk(mu_);
  if (status_ != from) return false;
  status_ = to;
  return true;
}

void Microcontroller::genTemps() {
  std::unique_lock lk(mu_);
  const float u1 = rng_.Float32();
  temp1_ = 1.612101f + 0.01f * u1;
  const float u2 = rng_.Float32();
  temp2_ = 1.08821f + 0.01f * u2;
}

std::array<std::uint8_t, MicrocontrollerMessage::Size> Microcontroller::generateMessage() const {
  MicrocontrollerMessage m;
  {
    std::shared_lock lk(mu_);
    m.McuId = McuId;
    m.Status = status_;
    m.Temp1 = temp1_;
    m.Temp2 = temp2_;
  }
  // These fields never change, so they are set after the lock is released.
  m.Error = 0;
  m.PllLock = true;
  m.Major = 0;
  m.Minor = 0;
  std::array<std::uint8_t, MicrocontrollerMessage::Size> out{};
  m.Encode(out.data());
  return out;
}

}  // namespace simulation
