#pragma once

#include <hdf5.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hdf5util/Group.hpp"
#include "helpers/Chan.hpp"
#include "helpers/Error.hpp"
#include "helpers/IntegratedData.hpp"
#include "helpers/WaitGroup.hpp"
#include "shared/DataRecorder.hpp"

namespace caching {

// One sequence's integrated counts as handed to Write.
struct HDF5QueueItem {
  std::int64_t Timestamp = 0;  // Unix milliseconds of the integration window
  std::vector<helpers::IntegratedData> Data;
};

// One record of a channel's "Data" table; the in-memory layout is the file's
// 16-byte record (8-byte time, 4-byte counts, 4 bytes of padding).
struct RecordingDataPoint {
  std::int64_t Time = 0;  // Unix milliseconds
  std::uint32_t Counts = 0;
};
static_assert(sizeof(RecordingDataPoint) == 16);

// Channel rank -> (McuId, CuId): one group per entry.
using RecordingStack = std::map<std::uint32_t, std::pair<std::uint8_t, std::uint8_t>>;

// The group of one channel in "recording.h5".
struct recordingGroupSchema final : hdf5util::GroupSchema {
  std::uint32_t rank = 0;
  std::uint8_t mcuID = 0;
  std::uint8_t cuID = 0;

  recordingGroupSchema(std::uint32_t r, std::uint8_t m, std::uint8_t c) : rank(r), mcuID(m), cuID(c) {}
  helpers::Result<hid_t> CompoundType() const override;
  helpers::Error WriteAttrs(hid_t group, hid_t space) const override;
};

// The 16-byte record type: "Time" (int64 at 0), "Counts" (uint32 at 8).
helpers::Result<hid_t> newCompoundDatatype();

// Fixed values of the recorder; tests inject small ones.
struct RecordingLimits {
  std::uint64_t MaxFileSize = 256ull << 20;     // size limit of the file
  std::uint64_t MinFreeSpace = 1024ull << 20;   // free-space limit of its file system
  std::chrono::milliseconds FlushPeriod{5000};  // timer flush
  std::int64_t BufferThreshold = 10ll << 20;    // size-triggered flush (estimated bytes)
};

// The count recorder: every integrated count of every configured channel
// into "recording.h5" while a recording runs, and its JSON copy at the end.
// All HDF5 work happens on the recorder's task (and the file creation of
// Start); Write and IsRunning never wait for it.
class HDF5Context final : public shared::DataRecorder {
 public:
  static constexpr std::size_t kQueueCapacity = 1000;
  static constexpr std::size_t kBatch = 100;
  static constexpr std::int64_t kPointSize = 12;

  HDF5Context(std::string fileName, RecordingStack stack, RecordingLimits limits);
  ~HDF5Context() override;
  HDF5Context(const HDF5Context&) = delete;
  HDF5Context& operator=(const HDF5Context&) = delete;

  bool IsRunning() override;
  void Start() override;
  void Stop() override;
  void Write(std::int64_t unixMillis, std::vector<helpers::IntegratedData> data) override;

  const std::string FileName;
  // Called on the recorder's task with the reason of a stop the recorder
  // made by itself. Set once before the first Start; must not call Start or
  // Stop.
  std::function<void(const std::string& reason)> OnAutoStop;

 private:
  std::string run();  // the loop; returns the stop reason
  void finalise();    // JSON export and close, on every exit of the task
  void addBatch(std::vector<HDF5QueueItem>& batch);
  void flush();
  std::string flushWithLimitCheck();
  std::string limitReached() const;
  void flushFile();  // H5Fflush, then the bytes to the device

  std::mutex opMu_;
  std::mutex mu_;
  std::atomic<bool> running_{false};
  hid_t file_ = -1;  // the open recording file, or -1
  const RecordingStack stack_;
  const RecordingLimits limits_;
  helpers::Chan<HDF5QueueItem> dataQueue_{kQueueCapacity};
  helpers::Chan<bool> quit_{1};
  std::shared_ptr<helpers::Notifier> wake_ = std::make_shared<helpers::Notifier>();
  helpers::WaitGroup wg_;
  std::map<std::string, std::vector<RecordingDataPoint>> buffer_;
  std::int64_t bufferSize_ = 0;
};

// Creates the recording file (an empty group per channel of `stack`) and a
// recorder that is not running. Records an earlier run left in the file
// without exporting them are first saved to the JSON export
// (RecoverRecording); if that fails the file is kept until the first Start.
helpers::Result<std::shared_ptr<HDF5Context>> NewHDF5Recording(std::string fileName, RecordingStack stack,
                                                               RecordingLimits limits = {});

}  // namespace caching
