#pragma once

// A board, a rack or any other UDP peer on loopback: a socket bound to
// 127.0.0.1 on an ephemeral port.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace testsupport {

class UdpPeer {
 public:
  struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::uint16_t fromPort = 0;  // the sender's port (on loopback)
  };

  UdpPeer();
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t Port() const { return port_; }

  // Sends one datagram to 127.0.0.1:`to`; a test failure when it is not sent whole.
  void Send(const std::vector<std::uint8_t>& bytes, std::uint16_t to) const;
  template <std::size_t N>
  void Send(const std::array<std::uint8_t, N>& bytes, std::uint16_t to) const {
    Send(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), to);
  }
  // The next datagram the peer receives; empty after the time-out.
  std::vector<std::uint8_t> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The next datagram with its sender; nothing after the time-out.
  std::optional<Datagram> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testsupport
