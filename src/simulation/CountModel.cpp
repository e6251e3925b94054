#include "simulation/CountModel.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "helpers/Numeric.hpp"

namespace simulation {

namespace {

// The table entry for a voltage: trunc(size × (v / fullScale)), taken at the
// magnitude and capped at the last entry (NaN reads the last entry too).
std::uint32_t CountsAt(std::span<const double> table, float v, float fullScale) {
  if (table.empty()) return 0;
  const float r = v / fullScale;
  float x = static_cast<float>(kTableSize) * r;
  if (x < 0) x = -x;
  const std::size_t last = table.size() - 1;
  std::size_t j = last;
  if (x < static_cast<float>(last)) j = static_cast<std::size_t>(x);
  return helpers::FloatToIntClamped<std::uint32_t>(table[j]);
}

}  // namespace

double addNoise(double value, int index, double noiseFactor, int knee, Random& rng) {
  const double u = rng.Float64();
  const double distance = std::abs(static_cast<double>(knee) - static_cast<double>(index));
  return value + noiseFactor * (u * value) + 0.5 * value * (1.0 / (1.0 + std::pow(distance, 1.7)));
}

std::vector<double> generateSigmoid(int plateau, double switchingVoltage, double noiseFactor, Random& rng) {
  std::vector<double> table(kTableSize);
  const int knee = helpers::FloatToIntClamped<int>(std::floor(switchingVoltage / kFullScale * kTableSize));
  const double offset = 11.0 + 5.0 * rng.Float64();
  for (std::size_t i = 0; i < kTableSize; ++i) {
    const int idx = static_cast<int>(i);
    const double x = static_cast<double>(i) / static_cast<double>(kTableSize) * kFullScale;
    double base = 0;
    if (knee / 10 <= idx && idx < knee) {
      const double e = -12.0 * x + offset;
      base = plateau / (1.0 + std::exp(e));
    }
    table[i] = addNoise(base, idx, noiseFactor, knee, rng);
  }
  return table;
}

bool IVSweep::Next(IVData& out) {
  if (index_ >= total_) return false;
  if (index_ % ticksPerStep_ == 0) {
    v_ = v_ + step_;
    current_.MonitorV = v_ > switching_ ? level_ : 0.0f;
    current_.Counts = CountsAt(table_, v_, fullScale_);
    current_.BiasV = sign_ * v_;
  }
  ++index_;
  out = current_;
  return true;
}

IVSweep ivDataGenerator(float start, float stop, float step, std::uint32_t ticksPerStep, float fullScale,
                        float switchingVoltage, std::span<const double> table) {
  IVSweep s;
  if (!std::isfinite(start) || !std::isfinite(stop) || !std::isfinite(step) || step == 0.0f || ticksPerStep == 0 ||
      !std::isfinite(fullScale) || fullScale == 0.0f) {
    return s;
  }
  s.sign_ = 1.0f;
  s.level_ = 1.2f;
  if (stop < 0) {
    start = -start;
    stop = -stop;
    step = -step;
    s.sign_ = -1.0f;
    s.level_ = -1.2f;
  }
  float span = stop - start;
  span = span + step;
  const float q = span / step;
  // A quotient below 1 (a step leading away from the stop, or overshooting
  // it) or not finite (an overflowing range) means no step at all. Very long
  // sweeps are capped at 2^32 - 1 steps.
  if (!(q >= 1.0f) || !std::isfinite(q)) return s;
  const std::uint64_t steps = helpers::FloatToIntClamped<std::uint32_t>(q);
  s.table_ = table;
  s.step_ = step;
  s.switching_ = switchingVoltage;
  s.fullScale_ = fullScale;
  s.ticksPerStep_ = ticksPerStep;
  s.total_ = steps * ticksPerStep;
  s.v_ = start - step;
  return s;
}

}  // namespace simulation
