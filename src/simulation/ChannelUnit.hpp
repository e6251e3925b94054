#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <vector>

#include "simulation/CountModel.hpp"
#include "simulation/Random.hpp"
#include "types/ChannelUnitUpdate.hpp"
#include "types/UDPChannelUnitRcv.hpp"

namespace simulation {

// The 60-byte data record a simulated channel sends.
using ChannelUnitMessage = types::UDPChannelUnitRcv;

// One simulated channel-unit board: the settings it was last sent, its count
// table, and the IV sweep it may be playing. The receive task writes it while
// the send task reads and updates it; the lock serialises both. The sequence
// counter is atomic and lives outside the lock.
class ChannelUnit {
 public:
  // Draws the channel's random parameters from `rng`, in this order: the
  // plateau, the switching voltage, the noise factor, the initial sequence
  // counter, then the count table. Every setting starts at 0, so the channel
  // reports no counts until a settings record sets its trigger level.
  ChannelUnit(std::uint8_t mcuId, std::uint8_t cuId, Random& rng);
  ChannelUnit(const ChannelUnit&) = delete;
  ChannelUnit& operator=(const ChannelUnit&) = delete;

  std::atomic<std::uint32_t>& Counter() { return counter_; }
  std::uint8_t CuId() const { return cuId_; }

  // The per-tick update: a count reading, or the next sweep point, by status.
  void SimulateData();
  // Applies a settings record. One of the wrong length prints "Received wrong
  // message size" on standard output and changes nothing.
  void updateFromBuffer(std::span<const std::uint8_t> rec);
  // The channel's data record with the given sequence number.
  ChannelUnitMessage packData(std::uint32_t sequence) const;

  // The random parameters (fixed for the channel's life).
  float SwitchingVoltage() const { return switchingV_; }
  int CountsBase() const { return countsBase_; }
  double NoiseFactor() const { return noiseFactor_; }
  std::span<const double> Sigmoid() const { return sigmoid_; }

 private:
  void genCounts();  // caller holds the writer lock

  std::atomic<std::uint32_t> counter_{0};

  mutable std::shared_mutex mu_;
  std::uint8_t mcuId_ = 0;
  std::uint8_t cuId_ = 0;
  // The settings last received; the status and the bias as the channel
  // moved them since (a sweep runs and ends). The ids are the channel's own.
  types::ChannelUnitUpdate settings_;
  std::uint8_t error_ = 0;
  std::uint32_t counts_ = 0;
  float monitorV_ = 0;
  float switchingV_ = 0;
  int countsBase_ = 0;
  double noiseFactor_ = 0;
  std::vector<double> sigmoid_;
  bool isIvRunning_ = false;
  IVSweep ivData_;
  float biasVNormal_ = 0;
  Random rng_;  // per-reading noise
};

}  // namespace simulation
