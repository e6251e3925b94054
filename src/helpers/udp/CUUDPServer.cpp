/*
 * Sends settings records to racks at the addresses the wrapped UDPServer has learned, and opens
 * that server with the larger CU receive buffer.
 */
#include "helpers/udp/CUUDPServer.hpp"

#include "helpers/Log.hpp"

namespace udp {

helpers::Error CUUDPServer::UpdateConfig(std::uint8_t id, const std::uint8_t* record, std::size_t len) {
  const auto addr = server_->GetAddr(id);
  // For an unknown rack it returns success without sending.
  if (!addr) return {};
  return server_->SendTo(record, len, *addr);
}

helpers::Result<std::unique_ptr<CUUDPServer>> NewCUUDPCServer(std::string_view port, std::string_view host) {
  helpers::LogInfo("udp: starting channel units udp server");
  helpers::LogInfo("udp: starting udp server...");
  auto s = UDPServer::Open(port, host, kCUReceiveBuffer);
  if (!s) return s.Err();
  return std::make_unique<CUUDPServer>(std::move(*s));
}

}  // namespace udp
