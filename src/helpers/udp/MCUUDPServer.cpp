/*
 * Sends two-byte commands to microcontrollers at the addresses learned by the wrapped UDPServer;
 * SetStatus wraps TrySetStatus and drops its bool.
 */
#include "helpers/udp/MCUUDPServer.hpp"

#include "helpers/Log.hpp"
#include "types/McuCommand.hpp"

namespace udp {

helpers::Error MCUUDPServer::SetStatus(std::uint8_t id, std::uint8_t command) {
  return TrySetStatus(id, command).Err();
}

helpers::Result<bool> MCUUDPServer::TrySetStatus(std::uint8_t id, std::uint8_t command) {
  const auto addr = server_->GetAddr(id);
  if (!addr) {
    bool first = false;
    {
      std::lock_guard lk(warnedMu_);
      // insert reports true only the first time an id is added, so each rack is warned about at
      // most once for the life of this object; the set is never cleared.
      first = warned_.insert(id).second;
    }
    if (first) {
      helpers::LogWarn("MCU has not reported yet, command not sent",
                       {{"mcuID", static_cast<int>(id)}, {"command", static_cast<int>(command)}});
    }
    return false;
  }
  const auto bytes = types::McuCommand{id, command}.ToBytes();
  if (helpers::Error e = server_->SendTo(bytes.data(), bytes.size(), *addr)) return e;
  return true;
}

helpers::Error MCUUDPServer::SetStatusALL(std::uint8_t command) {
  // Iterates a copy of the registry, so no registry lock is held while sending; ids after a failed
  // send get nothing.
  for (const auto& [id, addr] : server_->getclients()) {
    const auto bytes = types::McuCommand{id, command}.ToBytes();
    if (helpers::Error e = server_->SendTo(bytes.data(), bytes.size(), addr)) return e;
  }
  return {};
}

helpers::Result<std::unique_ptr<MCUUDPServer>> NewMCUUDPCServer(std::string_view port, std::string_view host) {
  helpers::LogInfo("udp: starting mcu udp server");
  helpers::LogInfo("udp: starting udp server...");
  auto s = UDPServer::Open(port, host);
  if (!s) return s.Err();
  return std::make_unique<MCUUDPServer>(std::move(*s));
}

}  // namespace udp
