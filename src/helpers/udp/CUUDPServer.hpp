#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "helpers/udp/UDPServer.hpp"

namespace udp {

// The channel-unit endpoint: the UDP socket plus the settings sender. All CUs
// of one rack share the address learned from the rack's last datagram.
class CUUDPServer {
 public:
  explicit CUUDPServer(std::unique_ptr<UDPServer> server) : server_(std::move(server)) {}

  UDPServer& Server() { return *server_; }

  // Sends one serialised settings record to rack `id`; a rack never heard
  // from gets nothing and that is no error.
  helpers::Error UpdateConfig(std::uint8_t id, const std::uint8_t* record, std::size_t len);

 private:
  std::unique_ptr<UDPServer> server_;
};

// Receive buffer of the CU endpoint: room for several sequences of 255 racks.
inline constexpr int kCUReceiveBuffer = 4 << 20;

// Logs "udp: starting channel units udp server" and opens the endpoint.
helpers::Result<std::unique_ptr<CUUDPServer>> NewCUUDPCServer(std::string_view port, std::string_view host = {});

}  // namespace udp
