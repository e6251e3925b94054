#pragma once

// How a simulated channel's counts depend on its bias: a table of counts per
// bias step with random parameters, a little noise per reading, and the IV
// sweep points a channel plays back.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "simulation/Random.hpp"

namespace simulation {

// The count table has one entry per 4 mV from 0 to 9.996 V.
inline constexpr std::size_t kTableSize = 2500;
inline constexpr double kFullScale = 10.0;

// One table entry with noise: value + noiseFactor × (u × value) plus a bump
// of up to half the value that peaks at the knee, u fresh from `rng`.
double addNoise(double value, int index, double noiseFactor, int knee, Random& rng);

// The count table of a channel: a sigmoid of height `plateau` rising over the
// bias, zero below a tenth of the knee (the switching voltage's entry) and
// from the knee on, with noise. Draws the sigmoid's offset, then one value
// per entry, from `rng`.
std::vector<double> generateSigmoid(int plateau, double switchingVoltage, double noiseFactor, Random& rng);

// One point of an IV sweep as the channel reports it.
struct IVData {
  float BiasV = 0;
  std::uint32_t Counts = 0;
  float MonitorV = 0;

  bool operator==(const IVData&) const = default;
};

// The points of one IV sweep, made one at a time as the sweep plays: a sweep
// of any length costs no memory, and the voltages are the same 32-bit sums
// (start, start + step, ...) a list made up front would hold. Refers to the
// count table it was made from, which must outlive it.
class IVSweep {
 public:
  // A sweep without points.
  IVSweep() = default;

  std::uint64_t Size() const { return total_; }
  std::uint64_t Remaining() const { return total_ - index_; }
  // The next point; false when none remain.
  bool Next(IVData& out);

 private:
  friend IVSweep ivDataGenerator(float start, float stop, float step, std::uint32_t ticksPerStep, float fullScale,
                                 float switchingVoltage, std::span<const double> table);

  std::span<const double> table_;
  float step_ = 0;
  float sign_ = 1;
  float level_ = 0;
  float switching_ = 0;
  float fullScale_ = static_cast<float>(kFullScale);
  std::uint32_t ticksPerStep_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t index_ = 0;
  float v_ = 0;
  IVData current_;
};

// The sweep from `start` to `stop` in steps of `step` (32-bit arithmetic),
// each step held for `ticksPerStep` points with the table's counts at that
// voltage and the monitor at ±1.2 V above the switching voltage. A sweep to a
// negative stop runs on the magnitudes and reports negative voltages.
// Settings that lead nowhere give no points: a step of zero, a step whose
// sign does not lead from start to stop, any value that is not finite. A
// sweep that crosses 0 V reads the table at the voltage's magnitude.
IVSweep ivDataGenerator(float start, float stop, float step, std::uint32_t ticksPerStep, float fullScale,
                        float switchingVoltage, std::span<const double> table);

}  // namespace simulation
