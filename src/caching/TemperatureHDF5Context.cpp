/*
 * Records time, voltage and temperature samples of sensors 1 and 2 into an HDF5 file, one packet
 * table "Data" per sensor group, and replays that file through a callback. Write puts samples on a
 * bounded queue. The task that Start launches moves them into a per-sensor buffer under mu_,
 * appends the buffer to the tables once each flush period and flushes the file to disk. When a
 * table grows past Kept + Slack records, the task rewrites the file with each sensor's last Kept
 * records under a temporary name, renames it over the original and reopens it. Every HDF5 call
 * runs under the library lock.
 */
#include "caching/TemperatureHDF5Context.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hdf5_hl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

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

// A sensor's index here is its slot in the rotation's kept array, and its group is named by its
// decimal ID ("1", "2").
constexpr std::array<std::uint8_t, 2> kSensors{1, 2};

// An open group with its "Data" table. Closed under the HDF5 lock when it
// goes away; never destroyed while the lock is held.
struct OpenTable {
  hdf5util::Group group;
  hdf5util::Table table;
  OpenTable() = default;
  OpenTable(const OpenTable&) = delete;
  OpenTable& operator=(const OpenTable&) = delete;
  ~OpenTable() {
    // An object that opened nothing returns here without taking the lock.
    if (!group && !table) return;
    hdf5util::Lock lock;
    table.Close();
    group.Close();
  }
};

// Same for a whole file.
struct OpenFile {
  hdf5util::File file;
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (!file) return;
    hdf5util::Lock lock;
    file.Close();
  }
};

// Writes the kept samples of each sensor to a new file at `path`; the close
// is checked. A failure removes the file. Call with the HDF5 lock held.
helpers::Error writeRotated(const std::string& path, const std::array<std::vector<TemperatureDataPoint>, 2>& kept) {
  hdf5util::File file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
  if (!file) return helpers::Error("failed to create temp file", hdf5util::FailedIO("H5Fcreate"));
  // Closes the file before removing it, so no partly written temporary file stays behind.
  auto fail = [&](helpers::Error err) {
    file.Close();
    ::unlink(path.c_str());
    return err;
  };
  for (std::uint8_t id : kSensors) {
    if (helpers::Error err = hdf5util::InitGroup(file.get(), std::to_string(id), temperatureGroupSchema(id))) {
      return fail(helpers::Error("failed to init group", err));
    }
  }
  for (std::size_t i = 0; i < kSensors.size(); ++i) {
    // A sensor with nothing kept still has the empty group and table that InitGroup made, so the
    // rewritten file always holds both groups.
    if (kept[i].empty()) continue;
    const std::string name = std::to_string(kSensors[i]);
    hdf5util::Group group(H5Gopen2(file.get(), name.c_str(), H5P_DEFAULT));
    if (!group) return fail(helpers::Error("failed to open group " + name, hdf5util::CallFailed("H5Gopen2")));
    hdf5util::Table table(H5PTopen(group.get(), "Data"));
    if (!table) return fail(helpers::Error("failed to open table in group " + name, hdf5util::CallFailed("H5PTopen")));
    if (H5PTappend(table.get(), kept[i].size(), kept[i].data()) < 0) {
      table.Close();
      group.Close();
      return fail(helpers::Error("failed to append to group " + name, hdf5util::CallFailed("H5PTappend")));
    }
  }
  // A failed close may mean the records never reached the file, so the file is removed rather than
  // renamed into place.
  if (!file.Close()) {
    ::unlink(path.c_str());
    return helpers::Error("failed to close temp file", hdf5util::CallFailed("H5Fclose"));
  }
  return {};
}

// Syncs the directory so that a rename inside it is on the device. If the directory cannot be
// opened, or fsync fails, nothing is reported.
void syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

// Builds a compound type that matches TemperatureDataPoint's memory layout, so records are written
// from and read into the struct directly. The caller owns the returned id. If an insert fails, the
// type is closed before the error returns.
helpers::Result<hid_t> newTemperatureCompoundType() {
  const hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(TemperatureDataPoint));
  if (type < 0) return hdf5util::CallFailed("H5Tcreate");
  const struct {
    const char* name;
    std::size_t offset;
  } members[] = {{"Time", offsetof(TemperatureDataPoint, Time)},
                 {"Voltage", offsetof(TemperatureDataPoint, Voltage)},
                 {"Temp", offsetof(TemperatureDataPoint, Temp)}};
  for (const auto& m : members) {
    if (H5Tinsert(type, m.name, m.offset, H5T_NATIVE_DOUBLE) < 0) {
      H5Tclose(type);
      return helpers::Error(std::string("failed to insert '") + m.name + "'", hdf5util::CallFailed("H5Tinsert"));
    }
  }
  return type;
}

// Each call creates a new type id.
helpers::Result<hid_t> temperatureGroupSchema::CompoundType() const { return newTemperatureCompoundType(); }

helpers::Error temperatureGroupSchema::WriteAttrs(hid_t group, hid_t space) const {
  return hdf5util::WriteAttrUint8(group, sensorID, space, "sensorId");
}

TemperatureHDF5Context::TemperatureHDF5Context(std::string fileName, TemperatureLimits limits)
    : FileName(std::move(fileName)), limits_(limits) {
  // The queue and the quit channel raise the same notifier, so run waits for both in one place.
  dataQueue_.Subscribe(wake_);
  quit_.Subscribe(wake_);
}

// Stopping here ensures the task and the open file never outlive the object.
TemperatureHDF5Context::~TemperatureHDF5Context() { Stop(); }

helpers::Error TemperatureHDF5Context::LoadHistory(const SampleFunc& sample) {
  struct stat st {};
  // A missing file means no history and no error. Any other stat failure falls through to H5Fopen,
  // which reports it.
  if (::stat(FileName.c_str(), &st) != 0 && errno == ENOENT) return {};
  OpenFile f;
  {
    hdf5util::Lock lock;
    f.file = hdf5util::File(H5Fopen(FileName.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  }
  if (!f.file) return helpers::Error("temperature recorder: open for reading", hdf5util::CallFailed("H5Fopen"));
  std::vector<TemperatureDataPoint> block;
  for (std::uint8_t id : kSensors) {
    const std::string name = std::to_string(id);
    // t is declared before the lock below, so the lock is released first and t's destructor can
    // take it again.
    OpenTable t;
    hsize_t count = 0;
    {
      hdf5util::Lock lock;
      // A sensor whose group or table is absent or unreadable is skipped rather than failing the
      // load.
      if (H5Lexists(f.file.get(), name.c_str(), H5P_DEFAULT) <= 0) continue;
      t.group = hdf5util::Group(H5Gopen2(f.file.get(), name.c_str(), H5P_DEFAULT));
      if (!t.group) continue;
      if (H5Lexists(t.group.get(), "Data", H5P_DEFAULT) <= 0) continue;
      t.table = hdf5util::Table(H5PTopen(t.group.get(), "Data"));
      if (!t.table) continue;
      if (H5PTget_num_packets(t.table.get(), &count) < 0) continue;
    }
    // Blocks are read under the HDF5 lock and handed over outside it: the
    // call-back takes the sensor history's own lock.
    block.resize(static_cast<std::size_t>(std::min<hsize_t>(count, kReadBlock)));
    for (hsize_t start = 0; start < count; start += block.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<hsize_t>(block.size(), count - start));
      {
        hdf5util::Lock lock;
        if (H5PTread_packets(t.table.get(), start, n, block.data()) < 0) {
          // A failed read ends the whole load; samples already passed to the callback stay where
          // they went.
          return helpers::Error("temperature recorder: read group " + name, hdf5util::CallFailed("H5PTread_packets"));
        }
      }
      for (std::size_t i = 0; i < n; ++i) sample(id, block[i].Time, block[i].Voltage, block[i].Temp);
    }
  }
  return {};
}

void TemperatureHDF5Context::Start() {
  std::lock_guard lock(mu_);
  // taskAlive_ also covers a task that a failed reopen left running with running_ false; without
  // this check Start would launch a second task.
  if (running_.load(std::memory_order_acquire) || taskAlive_) return;
  hid_t file = -1;
  {
    hdf5util::Lock h5;
    // The file must already exist, as NewTemperatureRecorder ensures; it is opened read-write.
    file = H5Fopen(FileName.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  }
  if (file < 0) {
    helpers::LogError("temperature recorder: failed to open file: " + hdf5util::CallFailed("H5Fopen").Text());
    return;
  }
  file_ = file;
  // Set before the task starts, so Write queues samples from this point on.
  running_.store(true, std::memory_order_release);
  taskAlive_ = true;
  wg_.Go("temperature-cache.run", [this] {
    try {
      run();
    } catch (...) {
      helpers::Recover("temperature-cache.run");
    }
    // running_ is cleared however run ends, so Write stops queuing; taskAlive_ stays true until
    // Stop.
    running_.store(false, std::memory_order_release);
  });
}

void TemperatureHDF5Context::Stop() {
  {
    std::lock_guard lock(mu_);
    // A task left idle by a failed reopen is ended too, so that nothing
    // outlives the recorder.
    if (!running_.load(std::memory_order_acquire) && !taskAlive_) return;
    running_.store(false, std::memory_order_release);
    (void)quit_.TrySend(true);
  }
  // Waits outside mu_ because the task takes mu_ in add and around rotate; holding mu_ here would
  // deadlock.
  wg_.Wait();
  std::lock_guard lock(mu_);
  taskAlive_ = false;
  // The file is closed only after the task has ended, since the task uses file_ without this lock.
  // file_ is already -1 if a reopen failed.
  if (file_ >= 0) {
    hdf5util::Lock h5;
    if (H5Fclose(file_) < 0) {
      helpers::LogError("temperature recorder: failed to close file: " + hdf5util::CallFailed("H5Fclose").Text());
    }
    file_ = -1;
  }
}

void TemperatureHDF5Context::Write(std::uint8_t sensor, double unixSeconds, double volts, double kelvin) {
  // When not running, the sample is discarded without being counted as a drop.
  if (!running_.load(std::memory_order_acquire)) return;
  // Never blocks the caller: a full queue (kQueueCapacity 1000) counts as a drop.
  if (dataQueue_.TrySend(temperatureQueueItem{sensor, unixSeconds, volts, kelvin}) != helpers::ChanStatus::Ok) {
    dropSample();
  }
}

void TemperatureHDF5Context::dropSample() {
  dropLog_.Log(helpers::LogLevel::Warn, "temperature recorder: queue full, dropping data point");
  helpers::Drops().TemperatureQueueFull.fetch_add(1, std::memory_order_relaxed);
}

void TemperatureHDF5Context::run() {
  using Clock = std::chrono::steady_clock;
  auto nextTick = Clock::now() + limits_.FlushPeriod;
  std::vector<temperatureQueueItem> batch;
  batch.reserve(kBatch);
  // Samples past MaxBuffered are dropped. Their count is taken under mu_, but they are logged and
  // counted only after mu_ is released.
  auto add = [this](const std::vector<temperatureQueueItem>& items) {
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      for (const auto& it : items) {
        if (buffered_ >= limits_.MaxBuffered) {
          ++dropped;
          continue;
        }
        buffer_[it.SensorID].push_back({it.Time, it.Voltage, it.Temp});
        ++buffered_;
      }
    }
    for (std::size_t i = 0; i < dropped; ++i) dropSample();
  };
  for (;;) {
    // The generation is read before the checks, so a notify that arrives between them and the wait
    // below is not missed.
    const std::uint64_t seen = wake_->Generation();
    if (quit_.TryRecv()) {
      helpers::LogInfo("temperature recorder: flushing final data");
      // Every sample written before the stop goes into the file first.
      batch.clear();
      dataQueue_.TryRecvAll(batch);
      add(batch);
      (void)flush();
      // Puts the final appends on the device before Stop closes the file.
      flushFile();
      return;
    }
    const auto now = Clock::now();
    // The timer flush comes before draining the queue, so steady input cannot postpone it.
    if (now >= nextTick) {
      nextTick = now + limits_.FlushPeriod;
      bool any = false;
      {
        std::lock_guard lock(mu_);
        // Nothing buffered means no file I/O for the period.
        for (const auto& [id, list] : buffer_) any = any || !list.empty();
      }
      if (any) {
        const bool rotationDue = flush();
        // Durable at every timer flush: a crash loses at most one period.
        flushFile();
        if (rotationDue) {
          // rotate and reopen need mu_ held. add waits during the rotation, while Write keeps
          // queuing.
          std::lock_guard lock(mu_);
          rotate();
        }
      }
      continue;
    }
    batch.clear();
    // At most kBatch items per round, so quit and the timer are checked between batches.
    while (batch.size() < kBatch) {
      auto item = dataQueue_.TryRecv();
      if (!item) break;
      batch.push_back(*item);
    }
    if (!batch.empty()) {
      add(batch);
      continue;
    }
    // Sleeps until either channel notifies or the next flush is due.
    wake_->WaitChange(seen, nextTick);
  }
}

bool TemperatureHDF5Context::flush() {
  std::map<std::uint8_t, std::vector<TemperatureDataPoint>> points;
  {
    std::lock_guard lock(mu_);
    // The buffer is swapped out under mu_, so the appends below run without it. A group that fails
    // to open or append loses its samples after a limited log line.
    points.swap(buffer_);
    buffered_ = 0;
  }
  // After a failed reopen file_ is -1, and the swapped-out samples are discarded.
  if (file_ < 0) return false;
  bool rotationDue = false;
  hdf5util::Lock h5;
  for (const auto& [id, list] : points) {
    if (list.empty()) continue;
    const std::string name = std::to_string(id);
    hdf5util::Group group(H5Gopen2(file_, name.c_str(), H5P_DEFAULT));
    if (!group) {
      helpers::LogLimiter::Shared().LogKeyed(
          "temperature recorder: failed to open group", helpers::LogLevel::Error,
          "temperature recorder: failed to open group " + name + ": " + hdf5util::CallFailed("H5Gopen2").Text());
      continue;
    }
    hdf5util::Table table(H5PTopen(group.get(), "Data"));
    if (!table) {
      helpers::LogLimiter::Shared().LogKeyed("temperature recorder: failed to open table", helpers::LogLevel::Error,
                                             "temperature recorder: failed to open table in group " + name + ": " +
                                                 hdf5util::CallFailed("H5PTopen").Text());
      continue;
    }
    if (H5PTappend(table.get(), list.size(), list.data()) < 0) {
      helpers::LogLimiter::Shared().LogKeyed(
          "temperature recorder: failed to append", helpers::LogLevel::Error,
          "temperature recorder: failed to append to group " + name + ": " + hdf5util::FailedIO("H5PTappend").Text());
      continue;
    }
    hsize_t n = 0;
    // With the defaults, a rotation is due once a table holds more than 250000 + 25000 = 275000
    // records.
    if (H5PTget_num_packets(table.get(), &n) >= 0 && n > limits_.Kept + limits_.Slack) rotationDue = true;
  }
  return rotationDue;
}

void TemperatureHDF5Context::flushFile() {
  if (file_ < 0) return;
  hdf5util::Lock h5;
  if (helpers::Error err = hdf5util::FlushToDisk(file_)) {
    helpers::LogLimiter::Shared().LogKeyed("temperature recorder: failed to flush", helpers::LogLevel::Error,
                                           "temperature recorder: failed to flush: " + err.Text());
  }
}

void TemperatureHDF5Context::rotate() {
  if (file_ < 0) return;
  std::array<std::vector<TemperatureDataPoint>, 2> kept;
  const std::string tmp = FileName + ".tmp";
  bool rotated = false;
  {
    hdf5util::Lock h5;
    for (std::size_t i = 0; i < kSensors.size(); ++i) {
      const std::string name = std::to_string(kSensors[i]);
      if (H5Lexists(file_, name.c_str(), H5P_DEFAULT) <= 0) continue;
      hdf5util::Group group(H5Gopen2(file_, name.c_str(), H5P_DEFAULT));
      if (!group || H5Lexists(group.get(), "Data", H5P_DEFAULT) <= 0) continue;
      hdf5util::Table table(H5PTopen(group.get(), "Data"));
      if (!table) continue;
      hsize_t count = 0;
      // Returns before anything is written, so the file stays open and unchanged.
      if (H5PTget_num_packets(table.get(), &count) < 0) {
        // Going on would drop this sensor's whole history from the file.
        helpers::LogError("temperature recorder: rotate: failed to count group " + name + ": " +
                          hdf5util::CallFailed("H5PTget_num_packets").Text());
        return;
      }
      // Keeps the newest records. For count 280000 and Kept 250000, 250000 packets are read
      // starting at packet 30000.
      const hsize_t keep = std::min<hsize_t>(count, limits_.Kept);
      if (keep == 0) continue;
      kept[i].resize(static_cast<std::size_t>(keep));
      if (H5PTread_packets(table.get(), count - keep, kept[i].size(), kept[i].data()) < 0) {
        helpers::LogError("temperature recorder: rotate: failed to read group " + name + ": " +
                          hdf5util::CallFailed("H5PTread_packets").Text());
        return;
      }
    }
    // The rewritten file is complete and on the device before the original
    // is touched; any failure up to here leaves the original open and
    // unchanged.
    helpers::Error err = writeRotated(tmp, kept);
    if (!err) {
      if (helpers::Error syncErr = hdf5util::SyncPath(tmp)) {
        ::unlink(tmp.c_str());
        err = syncErr;
      }
    }
    if (err) {
      helpers::LogError("temperature recorder: rotate: " + err.Text());
      return;
    }
    // file_ becomes -1 here, so each path below leaves the recorder without an open file until
    // reopen.
    const hid_t original = std::exchange(file_, -1);
    rotated = false;
    // If the close fails, the original stays on disk and reopen opens it again.
    if (H5Fclose(original) < 0) {
      helpers::LogError("temperature recorder: rotate: failed to close file: " +
                        hdf5util::CallFailed("H5Fclose").Text());
      ::unlink(tmp.c_str());
    } else if (::rename(tmp.c_str(), FileName.c_str()) != 0) {
      helpers::LogError("temperature recorder: rotate: failed to replace file: " + std::string(std::strerror(errno)));
      ::unlink(tmp.c_str());
    } else {
      syncDir(helpers::DirOf(FileName));
      rotated = true;
    }
  }
  // Runs after every path that closed the file: it opens the new file after a rename, or the
  // original otherwise.
  reopen();
  if (rotated) helpers::LogInfo("temperature recorder: rotated file, trimmed sensor groups to most recent samples");
}

void TemperatureHDF5Context::reopen() {
  hdf5util::Lock h5;
  // If the reopen fails, running_ is cleared so Write stops queuing; the task keeps running with
  // file_ -1 until Stop.
  file_ = H5Fopen(FileName.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  if (file_ < 0) {
    helpers::LogError("temperature recorder: failed to reopen file after rotation: " +
                      hdf5util::CallFailed("H5Fopen").Text());
    running_.store(false, std::memory_order_release);
  }
}

helpers::Result<std::shared_ptr<TemperatureHDF5Context>> NewTemperatureRecorder(std::string fileName,
                                                                                TemperatureLimits limits) {
  struct stat st {};
  // The file is created only when stat reports ENOENT. An existing file is used as it is, and its
  // groups are not checked.
  if (::stat(fileName.c_str(), &st) != 0 && errno == ENOENT) {
    hdf5util::Lock lock;
    hdf5util::File file(H5Fcreate(fileName.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
    if (!file) return helpers::Error("temperature recorder: failed to create file", hdf5util::CallFailed("H5Fcreate"));
    for (std::uint8_t id : kSensors) {
      if (helpers::Error err = hdf5util::InitGroup(file.get(), std::to_string(id), temperatureGroupSchema(id))) {
        return helpers::Error("temperature recorder", err);
      }
    }
  }
  return std::make_shared<TemperatureHDF5Context>(std::move(fileName), limits);
}

}  // namespace caching
