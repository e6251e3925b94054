#pragma once

#include <cstddef>
#include <shared_mutex>
#include <vector>

#include "dto/Temperature.hpp"
#include "helpers/Error.hpp"
#include "shared/Calibration.hpp"

namespace shared {

// One temperature sensor: a bounded history of samples (time, voltage,
// temperature), oldest first, and the calibration that converts its voltages.
// The history is a ring: once full, each new sample replaces the oldest.
class SensorData {
 public:
  static constexpr std::size_t kMaxSamples = 250000;

  struct Sample {
    double Time = 0;         // Unix seconds
    double Voltage = 0;      // V
    double Temperature = 0;  // K
  };

  // `capacity` is the bound of the history (at least 1).
  explicit SensorData(std::size_t capacity = kMaxSamples);
  SensorData(const SensorData&) = delete;
  SensorData& operator=(const SensorData&) = delete;

  // Converts `voltage` with the calibration and appends the sample. A
  // conversion failure is returned and nothing is stored; a non-finite time
  // or voltage is refused the same way (and logged).
  helpers::Error Add(double time, double voltage);

  // Appends a stored sample without converting. A sample holding a
  // non-finite value is dropped with a Warn line.
  void AddRaw(double time, double voltage, double temperature);

  // Empties the history; the calibration stays.
  void Clear();

  // The newest sample, or zeros when the history is empty.
  Sample GetLast() const;

  // Copies of the history's three lists, oldest first.
  dto::SensorData GetRequest() const;

  // The sensor's calibration: owned by the sensor, never replaced (its table is).
  shared::Calibration Calibration;

 private:
  void append(double time, double voltage, double temperature);  // mu_ held for writing

  mutable std::shared_mutex mu_;
  std::size_t capacity_;
  std::size_t head_ = 0;  // index of the oldest sample once the ring is full
  std::vector<double> time_;
  std::vector<double> voltage_;
  std::vector<double> temp_;
};

}  // namespace shared
