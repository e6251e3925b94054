#pragma once

#include <atomic>
#include <cstdint>

namespace shared {

// The running state of one channel worker between records. Written by the
// task that handles the channel's record (and by a reset between sequences);
// the fields are relaxed atomics so that a reader on another task never sees
// a torn value, at the cost of a plain load or store.
struct WorkerStates {
  // An IV sweep is being collected.
  std::atomic<bool> IvRunning{false};
  // The last sequence integrated (or the sequence of the last reset).
  std::atomic<std::uint32_t> Sequence{0};
  // The sweep counter; the CU link adds 1 when a sweep ends (255 wraps to 0).
  std::atomic<std::uint8_t> ID{0};
};

}  // namespace shared
