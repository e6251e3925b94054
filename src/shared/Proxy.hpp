#pragma once

#include <memory>

#include "helpers/Error.hpp"

namespace types {
class TimeStamp;
}

namespace shared {

class ChannelStore;
class DataRecorder;
class FrameSink;
class MCUProxy;
class Settings;

// What the channel-unit link works with; an empty member is skipped.
struct CUProxyParts {
  std::shared_ptr<shared::Settings> Settings;
  std::shared_ptr<ChannelStore> ChannelWorkers;
  std::shared_ptr<types::TimeStamp> TimeStamp;
  std::shared_ptr<DataRecorder> Recorder;
  std::shared_ptr<FrameSink> Counts;  // the "/counts" clients
  std::shared_ptr<shared::MCUProxy> MCU;
};

// The channel-unit UDP link.
class Proxy {
 public:
  virtual ~Proxy() = default;

  // Stops the link: cancels its tasks, closes its socket, waits for its
  // tasks, then closes its queues; afterwards no record is handled any more.
  // Harmless on a link that was never started.
  virtual helpers::Error Close() = 0;
  // Opens the link's socket and starts its tasks. An error means the link is
  // not running. The link keeps the parts it is given.
  virtual helpers::Error Start(const CUProxyParts& parts) = 0;
};

}  // namespace shared
