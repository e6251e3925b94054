#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "helpers/Clock.hpp"
#include "helpers/Error.hpp"
#include "helpers/Log.hpp"
#include "helpers/LogQueue.hpp"

namespace helpers {

// A log file that rotates by size. When a write would make the file larger
// than MaxSize, the file is renamed to a backup carrying the local time of the
// rotation ("server-2026-12-13T13-45-39.123.log"), a fresh file takes the
// original name, and the backup is gzip-compressed in the background
// ("...log.gz"). At most MaxBackups backups are kept, none older than MaxAge.
//
// As the logger's output (WriteLine) it never makes the caller wait: lines
// go through a bounded queue (LogQueue) to the writer's own thread, which
// writes them, rotates the file and compresses and removes backups.
class RotatingWriter : public LogSink {
 public:
  struct Options {
    std::uint64_t maxSize = 20ull * 1024 * 1024;
    int maxBackups = 7;                                                       // 0: no limit by count
    std::chrono::system_clock::duration maxAge = std::chrono::hours(24 * 7);  // zero: no limit by age
    // Its wall time names a rotation's backup and is the reference for the
    // age limit. Null: the process's clock.
    std::shared_ptr<Clock> clock;
  };

  explicit RotatingWriter(std::string path);
  RotatingWriter(std::string path, Options opts);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `data` as one piece, opening the file on first use (or after
  // Close) and rotating first when it would grow past the size limit. A
  // single piece larger than the limit is refused.
  Error Write(std::string_view data);

  // Writes every line queued so far, closes the file and waits for pending
  // compression and clean-up. A later Write or WriteLine opens the file again.
  Error Close();

  // LogSink: queues the line for the writer's thread without waiting (a
  // line that finds the queue full is dropped and counted). A line that
  // cannot be written to the file goes to standard error.
  void WriteLine(std::string_view line) override;

  // Waits until the lines queued so far are written, at most `timeout`.
  bool Flush(std::chrono::milliseconds timeout) { return queue_.Flush(timeout); }

  const std::string& Path() const { return path_; }

 private:
  Error openExistingOrNew(std::uint64_t writeLen);
  Error openNew();
  Error rotate();
  void requestMill();
  // Runs the pending compression and clean-up; false when nothing was pending.
  bool runPendingMill();
  void millOnce();
  void writeLineNow(std::string_view line);
  // The wall time of the writer's clock.
  std::chrono::system_clock::time_point now() const;

  const std::string path_;
  const Options opts_;
  const std::shared_ptr<Clock> clock_;
  std::string dir_;
  std::string prefix_;  // file name without its extension, followed by "-"
  std::string ext_;     // ".log"

  std::mutex mu_;  // guards fd_ and size_
  int fd_ = -1;
  std::uint64_t size_ = 0;

  std::mutex closeMu_;  // one Close at a time

  // Compression and removal of old backups, run by the queue's thread (or
  // by Close); at most one runs at a time.
  std::mutex millMu_;
  bool millPending_ = false;

  LogQueue queue_;  // last: its thread uses the members above
};

// Creates the rotating writer for `path` (20 MiB per file, 7 backups, 7 days)
// and makes it the output of the process-wide logger. The file is opened on
// the first record.
std::shared_ptr<RotatingWriter> SetupLogging(const std::string& path);

}  // namespace helpers
