#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/Error.hpp"

namespace udp {

// An IPv4 address and port (both in host order).
struct Addr {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;

  std::string ToString() const;  // "127.0.0.1:5005"
  bool operator==(const Addr&) const = default;
};

struct BatchStorage;

// Room for the datagrams one ReadBatch call takes from the socket, with
// their senders and the times the system received them. Allocated once, so
// reading allocates nothing.
class ReceiveBatch {
 public:
  // Room for `datagrams` datagrams of at most `cap` bytes each (longer ones are cut).
  ReceiveBatch(std::size_t datagrams, std::size_t cap);
  ~ReceiveBatch();
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;

  // Datagrams of the last read, in the order they arrived.
  std::size_t Count() const { return count_; }
  const std::uint8_t* Data(std::size_t i) const { return data_.data() + i * cap_; }
  std::size_t Length(std::size_t i) const;
  Addr From(std::size_t i) const;
  // When the system received datagram i (CLOCK_REALTIME, ns); 0 when it gave
  // no time (receive times not enabled on the socket).
  std::int64_t ReceivedAt(std::size_t i) const;

 private:
  friend class UDPServer;
  std::size_t cap_ = 0;
  std::size_t count_ = 0;
  std::vector<std::uint8_t> data_;
  std::unique_ptr<BatchStorage> sys_;
};

// One UDP socket bound to all IPv4 interfaces at a port, used both to receive
// and to send, plus the registry of the boards' learned source addresses
// (board id = byte 0 of a datagram -> address of its last accepted datagram).
class UDPServer {
 public:
  // Binds ":" + port ("0" picks a free port). `host` narrows the bind address
  // (tests bind "127.0.0.1"); empty means every IPv4 interface.
  // `receiveBuffer` > 0 asks for a socket receive buffer of that many bytes.
  static helpers::Result<std::unique_ptr<UDPServer>> Open(std::string_view port, std::string_view host = {},
                                                          int receiveBuffer = 0);
  ~UDPServer();
  UDPServer(const UDPServer&) = delete;
  UDPServer& operator=(const UDPServer&) = delete;

  // Waits for one datagram; a longer one than `cap` is cut. Fails once
  // Shutdown or Close has been called ("use of closed network connection").
  helpers::Result<std::size_t> ReadFrom(std::uint8_t* buf, std::size_t cap, Addr& from);

  // Waits for at least one datagram, then takes as many as are queued and
  // fit `batch` in one system call; each datagram as ReadFrom would read it.
  // Fails like ReadFrom.
  helpers::Error ReadBatch(ReceiveBatch& batch);
  // Asks the system to time each datagram as it arrives (see
  // ReceiveBatch::ReceivedAt); without it the times read 0.
  helpers::Error EnableReceiveTimes();

  // Learns a board's address; a changed address replaces the old one (logged at Warn).
  void RegisterAddr(std::uint8_t id, const Addr& from);
  std::optional<Addr> GetAddr(std::uint8_t id) const;
  std::map<std::uint8_t, Addr> getclients() const;

  // Sends one datagram; fails after Close.
  helpers::Error SendTo(const std::uint8_t* data, std::size_t len, const Addr& to);

  // Wakes every reader and makes later reads fail; sending still works.
  void Shutdown();
  // Closes the descriptor; later reads and sends fail (never reach a reused descriptor).
  void Close();

  std::uint16_t LocalPort() const { return localPort_; }

 private:
  UDPServer(int fd, int wakeFd, std::uint16_t localPort);
  // Waits until the socket has something to read; fails once Shutdown or
  // Close has been called. Called with fdMu_ held.
  helpers::Error waitReadable() const;

  mutable std::shared_mutex fdMu_;  // guards fd_ against Close while reading/sending
  int fd_ = -1;
  int wakeFd_ = -1;  // eventfd raised by Shutdown
  std::uint16_t localPort_ = 0;

  mutable std::shared_mutex mu_;  // guards clients_
  std::map<std::uint8_t, Addr> clients_;
};

// Parses a decimal port text 0..65535.
helpers::Result<std::uint16_t> ParsePort(std::string_view port);

}  // namespace udp
