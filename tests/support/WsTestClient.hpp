#pragma once

// A WebSocket client for tests against a server on 127.0.0.1. Everything runs
// on the calling thread, one operation at a time, and every wait is bounded
// by a deadline so that a faulty server fails a test instead of hanging it.
// The client answers pings only while a read is pending (as any client
// library does), so a test controls the pongs by reading or not.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

namespace testsupport {

struct WsFrame {
  bool binary = false;
  std::string data;
};

// One read: a message, or why none came.
struct WsRead {
  std::optional<WsFrame> frame;
  // Set when no message came: the connection ended
  // (websocket::error::closed after a close frame from the server) or the
  // deadline passed (boost::beast::error::timeout).
  boost::system::error_code ec;
  // The status of the server's close frame (ec == websocket::error::closed).
  std::uint16_t closeCode = 0;

  bool TimedOut() const;
};

class WsTestClient {
 public:
  using Clock = std::chrono::steady_clock;

  WsTestClient();
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Connects and performs the opening handshake on `path`. A receive buffer
  // size above 0 is set on the socket before it connects (a small one makes
  // a client that does not read stall the server's writes early).
  boost::system::error_code Connect(std::uint16_t port, std::string_view path, int receiveBuffer = 0,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The next message, or the end of the connection, or a time-out (after
  // which the read stays pending and a later Read goes on with it).
  WsRead Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the connection ends; returns how it ended and stores the
  // messages that came before it in `frames` when given.
  WsRead ReadToEnd(std::vector<WsFrame>* frames = nullptr,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Keeps a read pending (answering pings; messages are kept for Read) until
  // `n` pings in all have arrived. False at the deadline or when the
  // connection ends first.
  bool WaitPings(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // When each ping arrived.
  const std::vector<Clock::time_point>& PingTimes() const { return pings_; }

  // Sends one message; false when it could not be sent in time.
  bool Write(bool binary, std::string_view data, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends a close frame with `code` (and `reason`) and waits for the
  // closing handshake to end.
  bool Close(std::uint16_t code, std::string_view reason = {},
             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends the TCP connection without a close frame.
  void Drop();

 private:
  void startRead();
  // Runs handlers until `done` holds or the deadline passes.
  bool runUntil(const std::function<bool()>& done, Clock::time_point deadline);

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buf_;
  bool reading_ = false;
  bool ended_ = false;
  std::deque<WsRead> results_;
  std::vector<Clock::time_point> pings_;
};

}  // namespace testsupport
