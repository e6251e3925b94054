#pragma once

// Hands log lines to a thread of their own, so that whoever logs (a socket
// thread, a board link) never waits for the disk: a slow write, a rotation or
// a compression of a backup happens on that thread alone.
//
// The queue is bounded by the bytes it holds. A line that does not fit is
// dropped and counted; once the thread has written what was queued, it writes
// one line of its own that tells how many were dropped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace helpers {

class LogQueue {
 public:
  static constexpr std::size_t kMaxBytes = 2u * 1024 * 1024;
  // The thread's name.
  static constexpr std::string_view kThreadName = "log.write";
  // The message of the line that reports dropped lines; its attribute "count" holds their number.
  static constexpr std::string_view kDroppedMessage = "log writer fell behind, lines dropped";

  // `write` writes one line (newline included); `idle` does a piece of the
  // writer's own work (compressing a backup) and returns whether more is
  // left. Both run only on the queue's thread, `idle` only when no line
  // waits. A failure escaping either is logged and the thread goes on.
  explicit LogQueue(std::function<void(std::string_view)> write, std::function<bool()> idle = {},
                    std::size_t maxBytes = kMaxBytes);
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues one line without waiting for the writer; false when it did not
  // fit and was dropped. Starts the thread when it is not running.
  bool Push(std::string_view line);

  // Tells the thread that `idle` has work.
  void Wake();

  // Waits until every line queued before the call is written, at most
  // `timeout`; true when they are.
  bool Flush(std::chrono::milliseconds timeout);

  // Writes every queued line, finishes the idle work and ends the thread.
  // A later Push or Wake starts it again.
  void Stop();

  // Lines dropped so far.
  std::uint64_t Dropped() const;

 private:
  void run();
  void startLocked();
  // Writes `batch`, then the line on `dropped` lines (when there were any).
  void writeBatch(const std::deque<std::string>& batch, std::uint64_t dropped);
  // Runs `body` and logs what escapes it.
  static void guarded(const std::function<void()>& body);

  const std::function<void(std::string_view)> write_;
  const std::function<bool()> idle_;
  const std::size_t maxBytes_;

  mutable std::mutex mu_;
  std::condition_variable wake_;   // the thread waits here
  std::condition_variable moved_;  // Flush waits here
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::uint64_t queued_ = 0;   // lines accepted so far
  std::uint64_t written_ = 0;  // of those, lines the thread is done with
  std::uint64_t dropped_ = 0;
  std::uint64_t unreported_ = 0;  // dropped, not yet told in a line
  bool idlePending_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace helpers
