#pragma once

#include <hdf5.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hdf5util/Group.hpp"
#include "helpers/Chan.hpp"
#include "helpers/Error.hpp"
#include "helpers/LogLimiter.hpp"
#include "helpers/WaitGroup.hpp"
#include "shared/TemperatureWriter.hpp"

namespace caching {

struct temperatureQueueItem {
  std::uint8_t SensorID = 0;
  double Time = 0;  // Unix seconds
  double Voltage = 0;
  double Temp = 0;
};

// One record of a sensor's "Data" table: 24 bytes, no padding.
struct TemperatureDataPoint {
  double Time = 0;     // Unix seconds
  double Voltage = 0;  // V
  double Temp = 0;     // K
};
static_assert(sizeof(TemperatureDataPoint) == 24);

// The group of one sensor in "temperature.h5".
struct temperatureGroupSchema final : hdf5util::GroupSchema {
  std::uint8_t sensorID = 0;

  explicit temperatureGroupSchema(std::uint8_t id) : sensorID(id) {}
  helpers::Result<hid_t> CompoundType() const override;
  helpers::Error WriteAttrs(hid_t group, hid_t space) const override;
};

// The 24-byte record type: "Time", "Voltage", "Temp" (doubles at 0, 8, 16).
helpers::Result<hid_t> newTemperatureCompoundType();

// Samples held between two flushes, all sensors together; past it a sample
// is dropped and counted like one a full queue drops. The boards report a few
// samples a second at most (the simulated ones one every 5 s): 25000 is more
// than 200 samples a second per sensor for a whole 60 s flush period, and
// 600 kB of records. It equals the rotation's slack, so one flush takes a
// table at most one slack past the rotation's threshold, and the file stays
// under 2 x 300000 records (about 15 MB) whatever the boards send.
inline constexpr std::size_t kTemperatureBufferBound = 25000;

// Fixed values of the recorder; tests inject small ones.
struct TemperatureLimits {
  std::uint64_t Kept = 250000;  // samples kept per sensor by a rotation
  std::uint64_t Slack = 25000;  // a rotation is due above Kept + Slack records
  std::chrono::milliseconds FlushPeriod{60000};
  std::size_t MaxBuffered = kTemperatureBufferBound;
};

// The temperature history recorder: every accepted sample of the two sensors
// into "temperature.h5", kept bounded by rotation, replayed at start-up.
class TemperatureHDF5Context final : public shared::TemperatureWriter {
 public:
  static constexpr std::size_t kQueueCapacity = 1000;
  static constexpr std::size_t kBatch = 100;
  // Records read per block by the replay and the rotation.
  static constexpr std::size_t kReadBlock = 65536;

  TemperatureHDF5Context(std::string fileName, TemperatureLimits limits);
  ~TemperatureHDF5Context() override;
  TemperatureHDF5Context(const TemperatureHDF5Context&) = delete;
  TemperatureHDF5Context& operator=(const TemperatureHDF5Context&) = delete;

  helpers::Error LoadHistory(const SampleFunc& sample) override;
  void Start() override;
  void Stop() override;
  void Write(std::uint8_t sensor, double unixSeconds, double volts, double kelvin) override;

  const std::string FileName;

 private:
  void run();
  bool flush();   // true when a rotation is due
  void rotate();  // mu_ held by the caller
  void reopen();  // mu_ held by the caller
  void flushFile();
  // Counts and logs (limited) a sample dropped for lack of room.
  void dropSample();

  std::mutex mu_;
  std::atomic<bool> running_{false};
  bool taskAlive_ = false;  // guarded by mu_
  hid_t file_ = -1;
  const TemperatureLimits limits_;
  helpers::Chan<temperatureQueueItem> dataQueue_{kQueueCapacity};
  helpers::Chan<bool> quit_{1};
  std::shared_ptr<helpers::Notifier> wake_ = std::make_shared<helpers::Notifier>();
  helpers::WaitGroup wg_;
  std::map<std::uint8_t, std::vector<TemperatureDataPoint>> buffer_;
  std::size_t buffered_ = 0;  // samples in buffer_, guarded by mu_
  helpers::LogLimiter dropLog_;
};

// Creates the history file with groups "1" and "2" when none exists, and a
// recorder that is not running.
helpers::Result<std::shared_ptr<TemperatureHDF5Context>> NewTemperatureRecorder(std::string fileName,
                                                                                TemperatureLimits limits = {});

}  // namespace caching
