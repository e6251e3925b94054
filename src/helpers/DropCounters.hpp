#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace helpers {

// Monotonic counters of items that a full queue dropped and of UDP read
// errors. One instance for the process (Drops()), zero at start, never reset;
// each counter only grows by an atomic increment of 1 (`++c` or
// `c.fetch_add(1, std::memory_order_relaxed)`).
struct DropCounters {
  std::atomic<std::uint64_t> IntegratedDataChannelFull{0};
  std::atomic<std::uint64_t> IvChannelFull{0};
  std::atomic<std::uint64_t> UpdateChannelFull{0};
  std::atomic<std::uint64_t> StatusChannelFull{0};
  std::atomic<std::uint64_t> PllChannelFull{0};
  std::atomic<std::uint64_t> TemperatureChannelFull{0};
  std::atomic<std::uint64_t> RecordingQueueFull{0};
  std::atomic<std::uint64_t> TemperatureQueueFull{0};
  std::atomic<std::uint64_t> WsClientDropped{0};
  std::atomic<std::uint64_t> CuUdpReadErrors{0};
  std::atomic<std::uint64_t> McuUdpReadErrors{0};

  // All eleven counters under their report names ("integratedDataChannelFull",
  // ...). Each counter is read on its own: the snapshot is not a consistent
  // cut across counters.
  std::map<std::string, std::uint64_t> Snapshot() const;
};

// The process-wide counters.
DropCounters& Drops();

}  // namespace helpers
