#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "helpers/Clock.hpp"

// A share of memory that uploads take while they are read and parsed, and
// the queue of those that wait for room. An upload that does not fit now
// waits its turn holding no thread: it is a callback in the queue, run with
// its share on the thread that gives back the room it needs (a parse that
// has just ended), in the order the uploads asked. A wait is bounded: one
// that lasts its limit is told so instead, on the clock's timer thread.
//
// The queue is strict: nobody overtakes, so a large upload is not starved by
// smaller ones that keep arriving. Whoever waits always waits behind room
// that is in use (room that nobody holds is handed out at once), so the next
// release comes. An upload that leaves the queue (Wait::Cancel) gives back
// nothing, since it held nothing, and whoever it kept waiting behind it is
// served at that next release.
namespace web {

class UploadBudget {
  struct State;

 public:
  // Bytes taken; given back when this goes (or with Release). Those who
  // then fit are served on the releasing thread.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();
    std::size_t Bytes() const { return bytes_; }
    void Release();

   private:
    friend class UploadBudget;
    Share(std::shared_ptr<State> state, std::size_t bytes) : state_(std::move(state)), bytes_(bytes) {}
    std::shared_ptr<State> state_;
    std::size_t bytes_ = 0;
  };

  using Granted = std::function<void(Share)>;
  using Expired = std::function<void()>;

  // One upload's place in the queue.
  class Wait {
   public:
    // Leaves the queue: true when it still waited (neither callback has run
    // nor ever will; both are let go here). False once it has been served
    // or has expired.
    bool Cancel();

   private:
    friend class UploadBudget;
    struct Entry;
    Wait(std::weak_ptr<State> state, std::shared_ptr<Entry> entry)
        : state_(std::move(state)), entry_(std::move(entry)) {}
    std::weak_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };

  UploadBudget(std::size_t total, std::chrono::nanoseconds waitLimit, std::shared_ptr<helpers::Clock> clock);
  UploadBudget(const UploadBudget&) = delete;
  UploadBudget& operator=(const UploadBudget&) = delete;

  std::size_t Total() const { return total_; }
  std::size_t InUse() const;
  std::size_t Waiting() const;

  // `bytes` now, when they fit and nobody waits; nullopt otherwise.
  std::optional<Share> TryTake(std::size_t bytes);
  // `bytes` now or in turn. When they fit and nobody waits, `granted` runs
  // at once on this thread and nullptr is returned; otherwise the upload
  // waits and `granted` runs on the thread that makes room for it, or
  // `expired` after the wait limit. More than Total() never fits: `expired`
  // runs at once.
  std::shared_ptr<Wait> Ask(std::size_t bytes, Granted granted, Expired expired);

 private:
  const std::size_t total_;
  const std::chrono::nanoseconds waitLimit_;
  std::shared_ptr<helpers::Clock> clock_;
  std::shared_ptr<State> state_;
};

}  // namespace web
