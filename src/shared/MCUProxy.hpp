#pragma once

#include <cstdint>
#include <memory>

#include "helpers/Error.hpp"

namespace shared {

class FrameSink;
class Settings;
class TemperatureWriter;

// What the microcontroller link works with; an empty member is skipped.
struct MCUProxyParts {
  std::shared_ptr<shared::Settings> Settings;
  std::shared_ptr<TemperatureWriter> TemperatureRecorder;
  std::shared_ptr<FrameSink> Updates;  // the "/updates" clients
};

// The microcontroller UDP link.
class MCUProxy {
 public:
  virtual ~MCUProxy() = default;

  // As Proxy::Close.
  virtual helpers::Error Close() = 0;
  // Sends one 2-byte command datagram to that microcontroller; an error when
  // the link is not running or the command cannot be sent.
  virtual helpers::Error SetStatus(std::uint8_t mcuId, std::uint8_t command) = 0;
  // The same, telling whether the datagram went out: false when it could
  // not, as a microcontroller that has not reported yet has no known address
  // (nothing is sent then, and no error returned).
  virtual helpers::Result<bool> TrySetStatus(std::uint8_t mcuId, std::uint8_t command) {
    if (helpers::Error e = SetStatus(mcuId, command)) return e;
    return true;
  }
  // Sends the command to every known microcontroller.
  virtual helpers::Error SetStatusALL(std::uint8_t command) = 0;
  // As Proxy::Start.
  virtual helpers::Error Start(const MCUProxyParts& parts) = 0;
};

}  // namespace shared
