/*
 * Simulates one channel's counts from a random count table drawn for that channel. The constructor
 * draws the channel's parameters and table from a shared generator and seeds a private one for
 * reading noise. updateFromBuffer replaces the settings under the writer lock. SimulateData, once
 * per tick, turns the status into either a count reading or the next point of an IV sweep.
 * packData echoes the settings, together with the ids, counts and monitor voltage, into a data
 * record under the reader lock.
 */
#include "simulation/ChannelUnit.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "helpers/Numeric.hpp"
#include "helpers/Say.hpp"
#include "types/ChannelUnitUpdate.hpp"
#include "types/UDPChannelUnitRcv.hpp"

namespace simulation {

namespace {

// Below this trigger voltage a channel sees no pulses.
constexpr float kTriggerThreshold = 0.64f;

}  // namespace

ChannelUnit::ChannelUnit(std::uint8_t mcuId, std::uint8_t cuId, Random& rng) : mcuId_(mcuId), cuId_(cuId), rng_(0) {
  const double u1 = rng.Float64();
  const double u2 = rng.Float64();
  const double u3 = rng.Float64();
  // For u1 = 0.5 the plateau is 1000 + 100 = 1100.
  countsBase_ = 1000 + static_cast<int>(200.0 * u1);
  // For u2 = 0.5 the switching voltage is 1.4 + 0.35 = 1.75.
  const double s = 1.4 + 0.7 * u2;
  switchingV_ = static_cast<float>(s);
  noiseFactor_ = 0.01 + 0.02 * u3;
  counter_.store(1 + rng.IntN(999));
  sigmoid_ = generateSigmoid(countsBase_, s, noiseFactor_, rng);
  // The private generator is seeded last, from the shared one, so per-reading noise never draws
  // from the shared sequence.
  rng_ = Random(rng.Next64());
}

void ChannelUnit::genCounts() {
  // NaN compares false: a trigger level that is not a number sees nothing.
  if (!(settings_.TriggerV >= kTriggerThreshold)) {
    counts_ = 0;
    return;
  }
  // The sign of the bias does not matter. A bias at or beyond full scale,
  // infinite or NaN reads the last entry (0: far above the switching voltage).
  const double b = std::fabs(static_cast<double>(settings_.BiasV));
  std::size_t idx = kTableSize - 1;
  if (b < kFullScale) {
    // The bias is scaled to a table slot, so a bias of half kFullScale reads slot kTableSize / 2.
    // A result that lands on or past the last slot keeps idx at the last entry.
    const double x = std::floor(b / kFullScale * static_cast<double>(kTableSize));
    if (x < static_cast<double>(kTableSize - 1)) idx = static_cast<std::size_t>(x);
  }
  const double u = rng_.Float64();
  // Noise only raises the count, by at most noiseFactor_ times the table value, and the result is
  // clamped to the uint32 range.
  counts_ = helpers::FloatToIntClamped<std::uint32_t>(sigmoid_[idx] * (1.0 + u * noiseFactor_));
}

void ChannelUnit::SimulateData() {
  std::unique_lock lk(mu_);
  switch (settings_.Status) {
    case types::custatus::Normal:
    case types::custatus::Latch:
      isIvRunning_ = false;
      genCounts();
      return;
    case types::custatus::DelayedIv:
      // DelayedIv becomes Iv and starts the sweep on this same tick.
      settings_.Status = types::custatus::Iv;
      [[fallthrough]];
    case types::custatus::Iv: {
      // The first Iv tick builds the sweep from the settings and saves the bias to return to
      // afterwards.
      if (!isIvRunning_) {
        ivData_ = ivDataGenerator(settings_.BiasVStart, settings_.BiasVStop, settings_.BiasVStep, settings_.BiasSweepT,
                                  static_cast<float>(kFullScale), switchingV_, sigmoid_);
        biasVNormal_ = settings_.BiasV;
        isIvRunning_ = true;
      }
      IVData p;
      if (ivData_.Next(p)) {
        // During the sweep the bias in settings_ follows each point, so the echoed record reports
        // it.
        settings_.BiasV = p.BiasV;
        counts_ = p.Counts;
        monitorV_ = p.MonitorV;
        return;
      }
      // Once the sweep has no more points, the saved bias is restored, the status returns to
      // Normal and counts are read as usual on this same tick.
      settings_.BiasV = biasVNormal_;
      isIvRunning_ = false;
      ivData_ = IVSweep();
      settings_.Status = types::custatus::Normal;
      genCounts();
      return;
    }
    // EndIv cuts a sweep short in the same way.
    case types::custatus::EndIv:
      settings_.BiasV = biasVNormal_;
      isIvRunning_ = false;
      ivData_ = IVSweep();
      settings_.Status = types::custatus::Normal;
      genCounts();
      return;
    // Any other status leaves the counts and settings as they were.
    default:
      return;
  }
}

void ChannelUnit::updateFromBuffer(std::span<const std::uint8_t> rec) {
  if (rec.size() != types::ChannelUnitUpdate::Size) {
    helpers::Say("Received wrong message size");
    return;
  }
  const auto u = types::ChannelUnitUpdate::FromBytes(rec);
  // A record that does not decode is dropped without a message.
  if (!u) return;
  std::unique_lock lk(mu_);
  // All settings are replaced, the status included; isIvRunning_ keeps its value, so an Iv status
  // received again mid-sweep continues the current sweep.
  settings_ = *u;
}

ChannelUnitMessage ChannelUnit::packData(std::uint32_t sequence) const {
  std::shared_lock lk(mu_);
  ChannelUnitMessage m = types::EchoSettings(settings_);
  m.McuId = mcuId_;
  m.CuId = cuId_;
  m.Error = error_;
  m.Sequence = sequence;
  m.Counts = counts_;
  m.MonitorV = monitorV_;
  return m;
}

}  // namespace simulation
