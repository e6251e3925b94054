#include "support/UdpPeer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace testsupport {

namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace

UdpPeer::UdpPeer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd_, 0);
  // Port 0 lets the kernel pick the port; getsockname reads it back into port_.
  sockaddr_in sa = Loopback(0);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpPeer::Send(const std::vector<std::uint8_t>& bytes, std::uint16_t to) const {
  const sockaddr_in sa = Loopback(to);
  EXPECT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa),
            static_cast<ssize_t>(bytes.size()));
}

std::vector<std::uint8_t> UdpPeer::Receive(std::chrono::milliseconds timeout) const {
  auto d = Next(timeout);
  // An empty vector comes back both at the time-out and for an empty datagram.
  return d ? std::move(d->bytes) : std::vector<std::uint8_t>{};
}

std::optional<UdpPeer::Datagram> UdpPeer::Next(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  // poll returns 0 at the time-out and -1 on an error; both give nullopt.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  Datagram d;
  // Datagrams longer than 2048 bytes are cut to this size, since UDP discards the bytes that do
  // not fit.
  d.bytes.resize(2048);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  d.bytes.resize(static_cast<std::size_t>(n));
  // The sender's port lets a test answer the sender through Send.
  d.fromPort = ntohs(from.sin_port);
  return d;
}

}  // namespace testsupport
