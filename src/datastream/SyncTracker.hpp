#pragma once

// Follows the sequence counter of one channel to tell when the racks were
// (re)started and their sequence numbers no longer continue the old run.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "helpers/Clock.hpp"
#include "helpers/LogLimiter.hpp"

namespace datastream {

class SyncTracker {
 public:
  // The tracked channel counts as missing after this long without a record.
  static constexpr std::chrono::milliseconds kMissingAfter{100};

  // Tracks no channel yet; "last seen" is now. Times are the clock's
  // monotonic readings: a step of the wall clock (NTP) must not look like a
  // pause in the data.
  explicit SyncTracker(std::shared_ptr<helpers::Clock> clock = helpers::SystemClock());

  // Looks at one datagram (records of 60 bytes; its first record names the
  // rack) whose first record has `sequence`. True when the racks must be
  // re-synchronised at `sequence`:
  //  - no channel is tracked (first datagram, or the tracked one went missing
  //    for more than 100 ms, which is logged): the datagram's first channel
  //    becomes the tracked one;
  //  - the tracked channel's counter restarted: it went from above 100 to
  //    below 100, by more than 50.
  // The datagram counts as arrived now (the tracker's clock).
  bool IsSynced(std::span<const std::uint8_t> datagram, std::uint32_t sequence);
  // The same for a datagram that arrived at `arrival` (the tracker's clock):
  // a datagram that waited in a queue while its reader was held up is judged
  // by when it came, so a stall of this process never looks like a silent
  // channel. Arrival times of successive datagrams never go back.
  bool IsSynced(std::span<const std::uint8_t> datagram, std::uint32_t sequence, std::chrono::nanoseconds arrival);
  // The tracker's clock.
  std::chrono::nanoseconds Now() const { return clock_->Now(); }

  // The tracked [McuId, CuId]; [0, 0] when none.
  std::array<std::uint8_t, 2> ID() const;
  std::uint32_t Sequence() const;

 private:
  std::shared_ptr<helpers::Clock> clock_;
  // A channel that comes and goes could reset the tracker ten times a second.
  helpers::LogLimiter resetLog_{[this] { return clock_->Now(); }};
  mutable std::mutex mu_;
  std::uint32_t sequence_ = 0;
  std::array<std::uint8_t, 2> id_{0, 0};
  std::chrono::nanoseconds lastSeen_{0};
};

}  // namespace datastream
