// The temperature calibration text: two columns (temperature, voltage), one
// point per line, as uploaded. Oracles, for a text that loads:
//  - the table as written for download loads again (a downloaded table can
//    always be uploaded again), and that second table writes the same text
//    once more (a fixpoint after one round trip);
//  - when no value is lost to the six decimals of the written text (a value
//    below half a millionth reads back as zero, which the reader skips), the
//    table reads back point for point, each value within that rounding;
//  - a table of two points or more converts a voltage to a finite temperature.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.hpp"
#include "shared/Calibration.hpp"

using fuzzsupport::Require;

namespace {

// The largest difference the six decimals of the written text allow between
// a value and what reads back: half a unit of the last decimal, and the
// nearest-double error of numbers written with many integer digits.
bool WithinRounding(double a, double b) { return std::fabs(a - b) <= 5e-7 + std::fabs(a) * 1e-15; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Quiet();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  shared::Calibration first;
  if (first.LoadTDV(text, "upload")) return 0;
  const std::vector<double> x1 = first.GetFile().X.value_or(std::vector<double>{});
  const std::vector<double> y1 = first.GetFile().Y.value_or(std::vector<double>{});
  Require(x1.size() == y1.size(), "a loaded table with lists of different lengths");

  const std::string written = first.WriteTDV();
  shared::Calibration second;
  const helpers::Error e = second.LoadTDV(written, "again");
  Require(!e, "the written table does not load: " + e.Text());
  const std::string again = second.WriteTDV();
  shared::Calibration third;
  Require(!third.LoadTDV(again, "third") && third.WriteTDV() == again, "writing a loaded table is no fixpoint");

  bool lost = false;
  for (std::size_t i = 0; i < x1.size(); ++i) lost = lost || std::fabs(x1[i]) < 1e-6 || std::fabs(y1[i]) < 1e-6;
  if (!lost) {
    const std::vector<double> x2 = second.GetFile().X.value_or(std::vector<double>{});
    const std::vector<double> y2 = second.GetFile().Y.value_or(std::vector<double>{});
    Require(x2.size() == x1.size() && y2.size() == y1.size(), "points lost in the written table");
    for (std::size_t i = 0; i < x1.size(); ++i) {
      Require(WithinRounding(x1[i], x2[i]) && WithinRounding(y1[i], y2[i]),
              "point " + std::to_string(i) + " reads back as another value");
    }
  }

  if (x1.size() >= 2) {
    // Inside, at and beyond the table's ends.
    for (const double v : {x1.front(), x1.back(), (x1.front() + x1.back()) / 2, x1.front() - 1.0, x1.back() + 1.0}) {
      if (!std::isfinite(v)) continue;
      auto temperature = first.TemperatureFromVoltage(v);
      // Interpolating between huge values may overflow; then the conversion
      // must say so rather than answer a non-finite number.
      if (temperature) Require(std::isfinite(*temperature), "a non-finite temperature");
    }
  }
  return 0;
}
