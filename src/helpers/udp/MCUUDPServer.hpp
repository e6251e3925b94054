#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "helpers/udp/UDPServer.hpp"

namespace udp {

// The microcontroller endpoint: the UDP socket plus the command senders.
class MCUUDPServer {
 public:
  explicit MCUUDPServer(std::unique_ptr<UDPServer> server) : server_(std::move(server)) {}

  UDPServer& Server() { return *server_; }

  // Sends the 2-byte command [id, command] to MCU `id`. A microcontroller
  // that has not reported yet (normal while the racks start) cannot be
  // reached: nothing is sent, one Warn line per rack says so, and the call
  // succeeds.
  helpers::Error SetStatus(std::uint8_t id, std::uint8_t command);
  // The same, telling whether the command went out (false: the
  // microcontroller has not reported yet).
  helpers::Result<bool> TrySetStatus(std::uint8_t id, std::uint8_t command);
  // Sends the command to every learned MCU; stops at the first send error.
  helpers::Error SetStatusALL(std::uint8_t command);

 private:
  std::unique_ptr<UDPServer> server_;
  std::mutex warnedMu_;
  std::set<std::uint8_t> warned_;  // racks already reported as not heard from
};

// Logs "udp: starting mcu udp server" and opens the endpoint.
helpers::Result<std::unique_ptr<MCUUDPServer>> NewMCUUDPCServer(std::string_view port, std::string_view host = {});

}  // namespace udp
