#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "helpers/udp/UDPServer.hpp"

namespace udp {

// The microcontroller endpoint: the UDP socket plus the command senders.
class MCUUDPServer {
 public:
  explicit MCUUDPServer(std::unique_ptr<UDPServer> server) : server_(std::move(server)) {}

  UDPServer& Server() { return *server_; }

  // Sends the 2-byte command [id, command] to MCU `id`. A microcontroller
  // whose address was never learned cannot be reached: that is an error.
  helpers::Error SetStatus(std::uint8_t id, std::uint8_t command);
  // Sends the command to every learned MCU; stops at the first send error.
  helpers::Error SetStatusALL(std::uint8_t command);

 private:
  std::unique_ptr<UDPServer> server_;
};

// Logs "udp: starting mcu udp server" and opens the endpoint.
helpers::Result<std::unique_ptr<MCUUDPServer>> NewMCUUDPCServer(std::string_view port, std::string_view host = {});

}  // namespace udp
