#pragma once

#include <cstdint>
#include <functional>

#include "helpers/Error.hpp"

namespace shared {

// The continuous temperature history recorder.
class TemperatureWriter {
 public:
  virtual ~TemperatureWriter() = default;

  // One stored sample: sensor number, time (Unix seconds), voltage (V),
  // temperature (K).
  using SampleFunc = std::function<void(std::uint8_t sensor, double unixSeconds, double volts, double kelvin)>;

  // Calls `sample` once for every stored sample, in stored order; an error
  // when the stored history cannot be read.
  virtual helpers::Error LoadHistory(const SampleFunc& sample) = 0;
  // Opens the history file and starts recording; failures are only logged.
  virtual void Start() = 0;
  // Stops recording, writes what it holds and closes the file; returns when
  // done. Harmless when never started.
  virtual void Stop() = 0;
  // Hands one sample to the recorder without waiting.
  virtual void Write(std::uint8_t sensor, double unixSeconds, double volts, double kelvin) = 0;
};

}  // namespace shared
