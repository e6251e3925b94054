/*
 * Follows one channel's [McuId, CuId] and last sequence under a mutex to decide whether the racks
 * must be re-synchronised. The first datagram adopts its first record's channel and answers true.
 * So does the first datagram after the tracked channel fell silent for over kMissingAfter. After
 * that, only a record of that channel whose counter restarted answers true.
 */
#include "datastream/SyncTracker.hpp"

#include <string>
#include <utility>

#include "helpers/Log.hpp"
#include "types/UDPChannelUnitRcv.hpp"

namespace datastream {

namespace {

constexpr std::uint32_t kRestartBelow = 100;  // a restarted counter is this low ...
constexpr std::uint32_t kRunningAbove = 100;  // ... after having been above this
constexpr std::uint32_t kRestartDrop = 50;    // ... and fell by more than this

}  // namespace

SyncTracker::SyncTracker(std::shared_ptr<helpers::Clock> clock)
    : clock_(clock ? std::move(clock) : helpers::SystemClock()) {
  lastSeen_ = clock_->Now();
}

std::array<std::uint8_t, 2> SyncTracker::ID() const {
  std::lock_guard lk(mu_);
  return id_;
}

std::uint32_t SyncTracker::Sequence() const {
  std::lock_guard lk(mu_);
  return sequence_;
}

bool SyncTracker::IsSynced(std::span<const std::uint8_t> datagram, std::uint32_t sequence) {
  if (datagram.size() < 2) return false;  // names no channel
  return IsSynced(datagram, sequence, clock_->Now());
}

bool SyncTracker::IsSynced(std::span<const std::uint8_t> datagram, std::uint32_t sequence,
                           std::chrono::nanoseconds now) {
  constexpr std::size_t kRecord = types::UDPChannelUnitRcv::Size;
  if (datagram.size() < 2) return false;  // names no channel

  std::array<std::uint8_t, 2> missing{0, 0};
  bool reset = false;
  bool answer = false;
  {
    std::lock_guard lk(mu_);
    const bool tracking = id_ != std::array<std::uint8_t, 2>{0, 0};
    // Expiry runs before adoption, so the same datagram that finds the channel silent becomes the
    // new tracked one.
    if (tracking && now > lastSeen_ + kMissingAfter) {
      missing = id_;
      reset = true;
      id_ = {0, 0};
    }
    if (id_ == std::array<std::uint8_t, 2>{0, 0}) {
      id_ = {datagram[0], datagram[1]};
      sequence_ = sequence;
      lastSeen_ = now;
      answer = true;
    } else if (datagram[0] == id_[0]) {
      // Records lie kRecord bytes apart, and only the first record naming both tracked bytes
      // counts. A datagram without one leaves lastSeen_ untouched, so it cannot keep a silent
      // channel alive.
      for (std::size_t off = 0; off + 1 < datagram.size(); off += kRecord) {
        if (datagram[off] != id_[0] || datagram[off + 1] != id_[1]) continue;
        lastSeen_ = now;
        const std::uint32_t old = sequence_;
        sequence_ = sequence;
        // Example: old 5000 and new 3 give true (3 < 100, 5000 > 100, a drop of 4997 > 50). Old
        // 120 and new 90 give false, since a drop of 30 is too small.
        answer = sequence < kRestartBelow && old > kRunningAbove && old - sequence > kRestartDrop;
        break;
      }
    }
  }
  // The warning is written after the lock is released, so logging never holds up other callers.
  if (reset) {
    resetLog_.Log(helpers::LogLevel::Warn, "sync: resetting tracker. id: [" + std::to_string(missing[0]) + " " +
                                               std::to_string(missing[1]) + "] has been missing");
  }
  return answer;
}

}  // namespace datastream
