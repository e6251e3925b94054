#pragma once

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dto/Temperature.hpp"
#include "helpers/Error.hpp"

namespace shared {

// A temperature sensor's calibration: (voltage, temperature) points with
// linear interpolation between them and clamping outside them. Guarded by its
// own lock; every change installs a whole new table.
class Calibration {
 public:
  // Lines longer than this (before their line feed) make LoadTDV fail.
  static constexpr std::size_t kMaxLineLength = 65535;

  Calibration() = default;
  Calibration(const Calibration&) = delete;
  Calibration& operator=(const Calibration&) = delete;

  // Copies of the table's voltages ("x"), temperatures ("y") and file name.
  dto::Calibration GetFile() const;

  // Installs the three as given, unchecked (lists of different lengths included).
  void Set(std::string fileName, std::vector<double> voltages, std::vector<double> temperatures);

  // Installs empty lists and an empty file name.
  void Clear();

  // Installs the built-in table under the name "Default".
  helpers::Error Default();

  // Parses the two-column calibration text (temperature in K, voltage in V,
  // one point per line) and installs it under `fileName`. On failure the
  // table is left as it was.
  helpers::Error LoadTDV(std::string_view text, std::string fileName);

  // The table as calibration text: one "%f\t%f\n" line (temperature, voltage)
  // per point in table order. Stops at the shorter list when the two differ.
  std::string WriteTDV() const;

  // Converts a voltage to a temperature. Fails when the table holds fewer
  // than two points, when the voltage is not finite, or when the table cannot
  // give a finite answer.
  helpers::Result<double> TemperatureFromVoltage(double voltage) const;

 private:
  void install(std::string fileName, std::vector<double> voltages, std::vector<double> temperatures);

  mutable std::shared_mutex mu_;
  std::vector<double> voltage_;
  std::vector<double> temperature_;
  std::string fileName_;
};

}  // namespace shared
