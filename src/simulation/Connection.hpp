#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "helpers/Error.hpp"
#include "helpers/udp/UDPServer.hpp"

namespace simulation {

// The links' ports and the simulated boards' own ports (n = McuId): the
// microcontroller of rack n at base + 2n, its channel units at base + 2n + 1.
inline constexpr std::uint16_t kCuLinkPort = 5005;
inline constexpr std::uint16_t kMcuLinkPort = 5006;
inline constexpr std::uint16_t kLocalPortBase = 5998;

// A board's local port for a base; a base of 0 gives 0 (any free port). The
// result may exceed 65535 for a large base, which the socket then refuses.
int MCULocalPort(std::uint8_t mcuId, std::uint16_t base = kLocalPortBase);
int CULocalPort(std::uint8_t mcuId, std::uint16_t base = kLocalPortBase);

// Where a simulated board's socket lives and the one peer it talks to, as
// "host:port" texts ("localhost:6000", "localhost:5006").
struct BoardAddress {
  std::string Local;
  std::string Remote;
};

// "localhost:" followed by the decimal port.
std::string LoopbackAddress(int port);

// A simulated board's UDP socket: bound to its local address and tied to one
// peer, so it sends only to that peer and takes datagrams only from it (any
// other sender's datagrams are dropped unseen).
class Connection {
 public:
  Connection(std::unique_ptr<udp::UDPServer> socket, udp::Addr remote) : socket_(std::move(socket)), remote_(remote) {}

  // Waits for the next datagram from the peer; a longer one than `cap` is cut.
  // Fails once Shutdown or Close has been called.
  helpers::Result<std::size_t> Read(std::uint8_t* buf, std::size_t cap);
  // Sends one datagram to the peer.
  helpers::Error Send(const std::uint8_t* data, std::size_t len);
  // Wakes a waiting Read and makes later reads fail; sends still work.
  void Shutdown();
  void Close();

  std::uint16_t LocalPort() const { return socket_->LocalPort(); }
  udp::Addr Remote() const { return remote_; }

 private:
  std::unique_ptr<udp::UDPServer> socket_;
  udp::Addr remote_;
};

// Resolves both "host:port" texts as IPv4 UDP addresses and opens a socket
// bound to the local one, tied to the remote one. Only loopback hosts are
// accepted ("localhost", which always means 127.0.0.1, or a 127.x.y.z
// literal): the simulated boards never send off the machine.
helpers::Result<std::unique_ptr<Connection>> NewConnection(std::string_view local, std::string_view remote);

}  // namespace simulation
