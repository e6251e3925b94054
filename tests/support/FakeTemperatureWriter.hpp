#pragma once

// A TemperatureWriter for unit tests: records every sample handed to Write,
// replays a scripted history from LoadHistory and counts Start and Stop.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <mutex>
#include <ostream>
#include <vector>

#include "shared/TemperatureWriter.hpp"

namespace testsupport {

class FakeTemperatureWriter final : public shared::TemperatureWriter {
 public:
  struct Sample {
    std::uint8_t Sensor = 0;
    double Time = 0;
    double Voltage = 0;
    double Temperature = 0;
    bool operator==(const Sample&) const = default;
    friend void PrintTo(const Sample& s, std::ostream* os) {
      *os << "{sensor " << int(s.Sensor) << ", time " << std::setprecision(17) << s.Time << ", voltage " << s.Voltage
          << ", temperature " << s.Temperature << "}";
    }
  };

  // What LoadHistory replays, and the failure it returns afterwards.
  void SetHistory(std::vector<Sample> history, helpers::Error failure = {});

  helpers::Error LoadHistory(const SampleFunc& sample) override;
  void Start() override;
  void Stop() override;
  void Write(std::uint8_t sensor, double unixSeconds, double volts, double kelvin) override;

  std::vector<Sample> Written() const;
  int Starts() const;
  int Stops() const;
  // Waits until at least `n` samples were written or the time-out passed;
  // returns the samples seen.
  std::vector<Sample> WaitForWritten(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Sample> history_;
  helpers::Error failure_;
  std::vector<Sample> written_;
  int starts_ = 0;
  int stops_ = 0;
};

}  // namespace testsupport
