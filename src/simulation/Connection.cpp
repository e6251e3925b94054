/*
 * Turns "host:port" texts into loopback IPv4 UDP endpoints and wraps a bound socket tied to one
 * peer. NewConnection resolves both texts through ResolveLoopback, binds a socket to the local one
 * and hands it, with the peer's address, to a Connection. The free functions derive each board's
 * local port from a base.
 */
#include "simulation/Connection.hpp"

#include <arpa/inet.h>

#include <string>

namespace simulation {

namespace {

struct HostPort {
  std::string host;  // dotted IPv4 text
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
};

helpers::Result<HostPort> ResolveLoopback(std::string_view text) {
  // The last colon splits host from port, so "localhost:6000" gives "localhost" and "6000"; text
  // without a colon fails.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return helpers::Error("address " + std::string(text) + ": missing port in address");
  }
  std::string host(text.substr(0, colon));
  auto port = udp::ParsePort(text.substr(colon + 1));
  if (!port) return port.Err();
  // "localhost" is pinned to IPv4: a name lookup could answer ::1 first,
  // where the links (IPv4 only) never listen.
  if (host == "localhost") host = "127.0.0.1";
  in_addr in{};
  if (inet_pton(AF_INET, host.c_str(), &in) != 1) {
    return helpers::Error("address " + std::string(text) + ": not an IPv4 loopback address");
  }
  const std::uint32_t ip = ntohl(in.s_addr);
  if ((ip >> 24) != 127) {
    return helpers::Error("address " + std::string(text) + ": not an IPv4 loopback address");
  }
  return HostPort{host, ip, *port};
}

}  // namespace

// With mcuId 3 and base 5998 the microcontroller gets 6004 and its channel units get 6005, so
// racks never share a port.
int MCULocalPort(std::uint8_t mcuId, std::uint16_t base) { return base == 0 ? 0 : base + 2 * mcuId; }

int CULocalPort(std::uint8_t mcuId, std::uint16_t base) { return base == 0 ? 0 : base + 2 * mcuId + 1; }

std::string LoopbackAddress(int port) { return "localhost:" + std::to_string(port); }

helpers::Result<std::size_t> Connection::Read(std::uint8_t* buf, std::size_t cap) {
  // A datagram from any sender but remote_ is dropped without an error; the loop ends only on a
  // read failure or a datagram from the peer.
  for (;;) {
    udp::Addr from;
    auto got = socket_->ReadFrom(buf, cap, from);
    if (!got) return got;
    if (from == remote_) return got;
  }
}

helpers::Error Connection::Send(const std::uint8_t* data, std::size_t len) {
  return socket_->SendTo(data, len, remote_);
}

void Connection::Shutdown() { socket_->Shutdown(); }

void Connection::Close() { socket_->Close(); }

helpers::Result<std::unique_ptr<Connection>> NewConnection(std::string_view local, std::string_view remote) {
  auto l = ResolveLoopback(local);
  if (!l) return l.Err();
  auto r = ResolveLoopback(remote);
  if (!r) return r.Err();
  auto sock = udp::UDPServer::Open(std::to_string(l->port), l->host);
  if (!sock) return sock.Err();
  return std::make_unique<Connection>(std::move(*sock), udp::Addr{r->ip, r->port});
}

}  // namespace simulation
