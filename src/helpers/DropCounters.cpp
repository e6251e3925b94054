/*
 * Reports the process-wide drop and read-error counters by name, and hands out their single
 * instance, which is created on the first call and never freed.
 */
#include "helpers/DropCounters.hpp"

namespace helpers {

std::map<std::string, std::uint64_t> DropCounters::Snapshot() const {
  // Relaxed loads are enough here: the values are only reported and do not order any other memory
  // access.
  auto get = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  return {
      {"integratedDataChannelFull", get(IntegratedDataChannelFull)},
      {"ivChannelFull", get(IvChannelFull)},
      {"updateChannelFull", get(UpdateChannelFull)},
      {"statusChannelFull", get(StatusChannelFull)},
      {"pllChannelFull", get(PllChannelFull)},
      {"temperatureChannelFull", get(TemperatureChannelFull)},
      {"recordingQueueFull", get(RecordingQueueFull)},
      {"temperatureQueueFull", get(TemperatureQueueFull)},
      {"wsClientDropped", get(WsClientDropped)},
      {"cuUdpReadErrors", get(CuUdpReadErrors)},
      {"mcuUdpReadErrors", get(McuUdpReadErrors)},
  };
}

// The function-local static is initialised once, thread-safely, on the first call, so concurrent
// first callers get the same object.
DropCounters& Drops() {
  // Never destroyed: tasks may still count while the process exits.
  static DropCounters* d = new DropCounters();
  return *d;
}

}  // namespace helpers
