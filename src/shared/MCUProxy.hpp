#pragma once

#include <cstdint>

#include "helpers/Error.hpp"

namespace shared {

class AppContext;

// The microcontroller UDP link.
class MCUProxy {
 public:
  virtual ~MCUProxy() = default;

  // As Proxy::Close.
  virtual helpers::Error Close() = 0;
  // Sends one 2-byte command datagram to that microcontroller; an error when
  // the link is not running or the command cannot be sent.
  virtual helpers::Error SetStatus(std::uint8_t mcuId, std::uint8_t command) = 0;
  // Sends the command to every known microcontroller.
  virtual helpers::Error SetStatusALL(std::uint8_t command) = 0;
  // As Proxy::Start.
  virtual helpers::Error Start(AppContext& ctx) = 0;
};

}  // namespace shared
