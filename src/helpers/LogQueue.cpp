/*
 * Callers push lines into a deque bounded by bytes under one mutex. The first Push or Wake starts
 * a thread that swaps out the whole deque, writes it without the lock, and runs the idle work
 * between batches. The accepted and written counters let Flush wait for a point in the queue. Stop
 * wakes the thread, joins it, and writes what arrived too late for it.
 */
#include "helpers/LogQueue.hpp"

#include <utility>
#include <vector>

#include "helpers/Log.hpp"
#include "helpers/SafeGo.hpp"

namespace helpers {

LogQueue::LogQueue(std::function<void(std::string_view)> write, std::function<bool()> idle, std::size_t maxBytes)
    : write_(std::move(write)), idle_(std::move(idle)), maxBytes_(maxBytes) {}

LogQueue::~LogQueue() { Stop(); }

bool LogQueue::Push(std::string_view line) {
  {
    std::lock_guard lock(mu_);
    // bytes_ never exceeds maxBytes_, so the subtraction cannot wrap. A line that exactly fills
    // the room left is kept.
    if (line.size() > maxBytes_ - bytes_) {
      ++dropped_;
      ++unreported_;
      return false;
    }
    lines_.emplace_back(line);
    bytes_ += line.size();
    ++queued_;
    startLocked();
  }
  wake_.notify_one();
  return true;
}

void LogQueue::Wake() {
  {
    std::lock_guard lock(mu_);
    idlePending_ = true;
    startLocked();
  }
  wake_.notify_one();
}

void LogQueue::startLocked() {
  // While Stop waits for the thread, it takes what is left itself.
  if (running_ || stopping_) return;
  running_ = true;
  // The thread returns only while stopping_ is set, and Stop joins it before clearing that flag,
  // so thread_ is never reassigned while it is still joinable.
  thread_ = std::thread([this] { run(); });
}

bool LogQueue::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = queued_;
  return moved_.wait_for(lock, timeout, [&] { return written_ >= target; });
}

std::uint64_t LogQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void LogQueue::guarded(const std::function<void()>& body) { RunRecovered(kThreadName, body); }

void LogQueue::run() {
  SetThreadName(kThreadName);
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return !lines_.empty() || idlePending_ || unreported_ > 0 || stopping_; });
    // Lines come before idle work. Resetting bytes_ with the swap gives Push the full budget again
    // while this batch is written outside the lock.
    if (!lines_.empty() || unreported_ > 0) {
      std::deque<std::string> batch;
      batch.swap(lines_);
      bytes_ = 0;
      // A drop report is written even when no line is queued, which is why unreported_ also wakes
      // the thread.
      const std::uint64_t dropped = std::exchange(unreported_, 0);
      lock.unlock();
      writeBatch(batch, dropped);
      lock.lock();
      written_ += batch.size();
      moved_.notify_all();
      continue;
    }
    if (idlePending_) {
      idlePending_ = false;
      lock.unlock();
      bool more = false;
      if (idle_) guarded([&] { more = idle_(); });
      lock.lock();
      // Keeps both a Wake that came during the idle call and the idle work's own request for more.
      idlePending_ = idlePending_ || more;
      continue;
    }
    // Stop requested and nothing left.
    running_ = false;
    return;
  }
}

void LogQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  // Lines queued after the thread found the queue empty are written here.
  std::deque<std::string> batch;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    batch.swap(lines_);
    bytes_ = 0;
    dropped = std::exchange(unreported_, 0);
  }
  writeBatch(batch, dropped);
  {
    std::lock_guard lock(mu_);
    written_ += batch.size();
    stopping_ = false;
  }
  moved_.notify_all();
}

void LogQueue::writeBatch(const std::deque<std::string>& batch, std::uint64_t dropped) {
  for (const auto& line : batch) guarded([&] { write_(line); });
  // The lines dropped came after the ones queued, so their count follows them.
  if (dropped > 0) {
    const LogAttr count("count", dropped);
    const std::string note = FormatLogRecordNow(LogLevel::Warn, kDroppedMessage, std::span(&count, 1));
    guarded([&] { write_(note); });
  }
}

}  // namespace helpers
