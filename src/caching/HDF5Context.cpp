#include "caching/HDF5Context.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <cstddef>

#include <hdf5_hl.h>

#include "caching/RecordingJSON.hpp"
#include "caching/RecordingRecovery.hpp"
#include "hdf5util/Handle.hpp"
#include "hdf5util/Library.hpp"
#include "hdf5util/Sync.hpp"
#include "helpers/AtomicFile.hpp"
#include "helpers/DropCounters.hpp"
#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "helpers/SafeGo.hpp"

namespace caching {

namespace {

constexpr std::size_t kInitialRoom = 100;
// How often the task collects queued items: 20 ms hold 2 items per channel
// at the shortest integration window, far below the queue's 1000.
constexpr std::chrono::milliseconds kCollectPeriod{20};

// Deletes any file at `path`, then creates it with one empty group per
// channel of `stack` and closes it.
helpers::Error createRecordingFile(const std::string& path, const RecordingStack& stack) {
  ::unlink(path.c_str());  // a failed delete is ignored: the create truncates anyway
  hdf5util::Lock lock;
  hdf5util::File file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
  if (!file) return helpers::Error("hdf5 recording: failed to create file", hdf5util::FailedIO("H5Fcreate"));
  for (const auto& [rank, ids] : stack) {
    const recordingGroupSchema schema(rank, ids.first, ids.second);
    if (helpers::Error err = hdf5util::InitGroup(file.get(), std::to_string(rank), schema)) {
      return helpers::Error("hdf5 recording", err);
    }
  }
  if (!file.Close()) return helpers::Error("hdf5 recording: failed to close file", hdf5util::CallFailed("H5Fclose"));
  // Building a group per channel leaves the library's free lists holding
  // what its metadata took (about 80 KiB per rack of 12 channels), spread
  // between the model's own allocations: hand it back, and the emptied pages
  // to the system, so that the process does not keep the peak for good.
  H5garbage_collect();
  ::malloc_trim(0);
  return {};
}

}  // namespace

helpers::Result<hid_t> newCompoundDatatype() {
  const hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(RecordingDataPoint));
  if (type < 0) return hdf5util::CallFailed("H5Tcreate");
  if (H5Tinsert(type, "Time", offsetof(RecordingDataPoint, Time), H5T_NATIVE_INT64) < 0) {
    H5Tclose(type);
    return helpers::Error("hdf5 recording: failed to insert 'Time'", hdf5util::CallFailed("H5Tinsert"));
  }
  if (H5Tinsert(type, "Counts", offsetof(RecordingDataPoint, Counts), H5T_NATIVE_UINT32) < 0) {
    H5Tclose(type);
    return helpers::Error("hdf5 recording: failed to insert 'Counts'", hdf5util::CallFailed("H5Tinsert"));
  }
  return type;
}

helpers::Result<hid_t> recordingGroupSchema::CompoundType() const { return newCompoundDatatype(); }

helpers::Error recordingGroupSchema::WriteAttrs(hid_t group, hid_t space) const {
  if (helpers::Error err = hdf5util::WriteAttrUint8(group, mcuID, space, "mcuId")) return err;
  if (helpers::Error err = hdf5util::WriteAttrUint8(group, cuID, space, "cuId")) return err;
  return hdf5util::WriteAttrUint32(group, rank, space, "rank");
}

HDF5Context::HDF5Context(std::string fileName, RecordingStack stack, RecordingLimits limits)
    : FileName(std::move(fileName)), stack_(std::move(stack)), limits_(limits) {
  // Only the stop signal wakes the task; queued items are collected every
  // kCollectPeriod. A Write thus never wakes (and never yields its CPU to)
  // the task on the count path.
  quit_.Subscribe(wake_);
}

HDF5Context::~HDF5Context() { Stop(); }

bool HDF5Context::IsRunning() { return running_.load(std::memory_order_acquire); }

void HDF5Context::Start() {
  std::lock_guard op(opMu_);
  if (IsRunning()) {
    helpers::LimitedInfo("hdf5 recording: recording worker is already running");
    return;
  }
  // A task that stopped itself may still be exporting.
  wg_.Wait();

  helpers::LimitedInfo("hdf5 recording: starting recording worker");
  while (dataQueue_.TryRecv()) {
  }
  (void)quit_.TryRecv();
  {
    std::lock_guard lock(mu_);
    buffer_.clear();
    bufferSize_ = 0;
  }

  ::unlink(toJSONFile(FileName).c_str());

  // The file is made without mu_: opMu_ keeps Start and Stop apart, and no
  // task runs that could touch the file until it is handed over below.
  if (helpers::Error err = createRecordingFile(FileName, stack_)) {
    helpers::LogLimiter::Shared().LogKeyed("hdf5 recording: failed to create HDF5 file", helpers::LogLevel::Error,
                                           "hdf5 recording: failed to create HDF5 file: " + err.Text());
    return;
  }
  hid_t file = -1;
  {
    hdf5util::Lock h5;
    file = H5Fopen(FileName.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  }
  if (file < 0) {
    helpers::LogLimiter::Shared().LogKeyed(
        "hdf5 recording: failed to open HDF5 file for writing", helpers::LogLevel::Error,
        "hdf5 recording: failed to open HDF5 file for writing: " + hdf5util::CallFailed("H5Fopen").Text());
    return;
  }
  {
    std::lock_guard lock(mu_);
    file_ = file;
    running_.store(true, std::memory_order_release);
  }
  wg_.Go("recording-cache.run", [this] {
    std::string reason;
    try {
      reason = run();
    } catch (...) {
      helpers::Recover("recording-cache.run");
    }
    // The file is exported and closed whatever ended the loop.
    try {
      finalise();
    } catch (...) {
      helpers::Recover("recording-cache.run");
    }
    if (!reason.empty() && OnAutoStop) {
      try {
        OnAutoStop(reason);
      } catch (...) {
        helpers::Recover("recording-cache.run");
      }
    }
  });
}

void HDF5Context::Stop() {
  std::lock_guard op(opMu_);
  {
    std::lock_guard lock(mu_);
    if (running_.load(std::memory_order_acquire)) {
      helpers::LimitedInfo("hdf5 recording: stopping recording worker");
      running_.store(false, std::memory_order_release);
      if (quit_.TrySend(true) != helpers::ChanStatus::Ok) {
        helpers::LimitedInfo("hdf5 recording: stop signal already sent");
      }
    } else {
      helpers::LimitedInfo("hdf5 recording: recording worker is already stopped");
    }
  }
  wg_.Wait();
}

void HDF5Context::Write(std::int64_t unixMillis, std::vector<helpers::IntegratedData> data) {
  if (!running_.load(std::memory_order_acquire)) {
    helpers::LimitedWarn("hdf5 recording: attempted to write data to non-running HDF5 context.");
    return;
  }
  if (dataQueue_.TrySend(HDF5QueueItem{unixMillis, std::move(data)}) != helpers::ChanStatus::Ok) {
    helpers::LimitedWarn("hdf5 recording: data queue is full. Disk write is falling behind. Dropping incoming data.");
    helpers::Drops().RecordingQueueFull.fetch_add(1, std::memory_order_relaxed);
  }
}

std::string HDF5Context::run() {
  using Clock = std::chrono::steady_clock;
  auto nextTick = Clock::now() + limits_.FlushPeriod;
  std::vector<HDF5QueueItem> batch;
  batch.reserve(kBatch);
  for (;;) {
    const std::uint64_t seen = wake_->Generation();
    if (quit_.TryRecv()) {
      helpers::LimitedInfo("hdf5 recording: HDF5 run loop received stop signal. Flushing final data.");
      // Everything written before the stop goes into the file first.
      batch.clear();
      dataQueue_.TryRecvAll(batch);
      addBatch(batch);
      flush();
      flushFile();
      return {};
    }
    const auto now = Clock::now();
    if (now >= nextTick) {
      nextTick = now + limits_.FlushPeriod;
      if (bufferSize_ > 0) {
        helpers::LogDebug("hdf5 recording: timer flush triggered");
        if (std::string reason = flushWithLimitCheck(); !reason.empty()) return reason;
      }
      continue;
    }
    batch.clear();
    while (batch.size() < kBatch) {
      auto item = dataQueue_.TryRecv();
      if (!item) break;
      batch.push_back(std::move(*item));
    }
    if (!batch.empty()) {
      addBatch(batch);
      if (bufferSize_ >= limits_.BufferThreshold) {
        if (std::string reason = flushWithLimitCheck(); !reason.empty()) return reason;
      }
      continue;
    }
    wake_->WaitChange(seen, std::min(nextTick, Clock::now() + kCollectPeriod));
  }
}

void HDF5Context::addBatch(std::vector<HDF5QueueItem>& batch) {
  std::lock_guard lock(mu_);
  std::int64_t added = 0;
  for (const auto& item : batch) {
    for (const auto& d : item.Data) {
      auto [it, isNew] = buffer_.try_emplace(std::to_string(d.Rank));
      if (isNew) it->second.reserve(kInitialRoom);
      it->second.push_back(RecordingDataPoint{item.Timestamp, d.Counts});
      ++added;
    }
  }
  bufferSize_ += kPointSize * added;
}

void HDF5Context::flush() {
  std::map<std::string, std::vector<RecordingDataPoint>> points;
  {
    std::lock_guard lock(mu_);
    points.swap(buffer_);
    bufferSize_ = 0;
  }
  hdf5util::Lock h5;
  for (const auto& [key, list] : points) {
    if (list.empty()) continue;
    hdf5util::Group group(H5Gopen2(file_, key.c_str(), H5P_DEFAULT));
    if (!group) {
      helpers::LogLimiter::Shared().LogKeyed(
          "hdf5 recording: failed to open group", helpers::LogLevel::Error,
          "hdf5 recording: failed to open group " + key + ": " + hdf5util::CallFailed("H5Gopen2").Text());
      continue;
    }
    hdf5util::Table table(H5PTopen(group.get(), "Data"));
    if (!table) {
      helpers::LogLimiter::Shared().LogKeyed("hdf5 recording: failed to open table", helpers::LogLevel::Error,
                                             "hdf5 recording: failed to open table 'Data' in group " + key + ": " +
                                                 hdf5util::CallFailed("H5PTopen").Text());
      continue;
    }
    if (H5PTappend(table.get(), list.size(), list.data()) < 0) {
      helpers::LogLimiter::Shared().LogKeyed("hdf5 recording: failed to append", helpers::LogLevel::Error,
                                             "hdf5 recording: failed to append data to HDF5 table for group " + key +
                                                 ": " + hdf5util::FailedIO("H5PTappend").Text());
    }
  }
}

void HDF5Context::flushFile() {
  hdf5util::Lock h5;
  if (helpers::Error err = hdf5util::FlushToDisk(file_)) {
    helpers::LogLimiter::Shared().LogKeyed("hdf5 recording: failed to flush", helpers::LogLevel::Error,
                                           "hdf5 recording: failed to flush HDF5 file: " + err.Text());
  }
}

std::string HDF5Context::flushWithLimitCheck() {
  flush();
  // Every timer or size flush makes the appended points durable: a crash
  // loses at most the points of one flush period.
  flushFile();
  std::string reason = limitReached();
  if (reason.empty()) return reason;
  helpers::LimitedWarn("hdf5 recording: " + reason);
  std::lock_guard lock(mu_);
  running_.store(false, std::memory_order_release);
  return reason;
}

std::string HDF5Context::limitReached() const {
  struct stat st {};
  if (::stat(FileName.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= limits_.MaxFileSize) {
    return "Maximum recording size (" + std::to_string(limits_.MaxFileSize >> 20) + " MB) reached, recording stopped.";
  }
  struct statvfs vfs {};
  if (::statvfs(helpers::DirOf(FileName).c_str(), &vfs) == 0) {
    const unsigned __int128 freeBytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
    if (freeBytes < limits_.MinFreeSpace) {
      return "Less than " + std::to_string(limits_.MinFreeSpace >> 20) +
             " MB of free disk space left, recording stopped.";
    }
  }
  return {};
}

void HDF5Context::finalise() {
  hid_t file = -1;
  {
    std::lock_guard lock(mu_);
    running_.store(false, std::memory_order_release);
    file = std::exchange(file_, -1);
  }
  if (file < 0) return;
  copy2json(file, FileName);
  hdf5util::Lock h5;
  if (H5Fclose(file) < 0) {
    helpers::LogLimiter::Shared().LogKeyed(
        "hdf5 recording: failed to close HDF5 file", helpers::LogLevel::Error,
        "hdf5 recording: failed to close HDF5 file: " + hdf5util::CallFailed("H5Fclose").Text());
  }
}

helpers::Result<std::shared_ptr<HDF5Context>> NewHDF5Recording(std::string fileName, RecordingStack stack,
                                                               RecordingLimits limits) {
  // A recording that a crash cut short is saved before its file is emptied;
  // one that could not be saved stays as it is until the next Start.
  if (!RecoverRecording(fileName)) {
    if (helpers::Error err = createRecordingFile(fileName, stack)) return err;
  }
  return std::make_shared<HDF5Context>(std::move(fileName), std::move(stack), limits);
}

}  // namespace caching
