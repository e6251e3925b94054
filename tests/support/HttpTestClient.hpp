#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace testsupport {

// One HTTP reply as a test sees it.
struct HttpReply {
  unsigned status = 0;
  boost::beast::http::fields headers;
  std::string body;

  std::string Header(std::string_view name) const;
};

// A raw client connection to 127.0.0.1 for tests of the HTTP server: sends
// exactly the bytes it is given and parses replies, every wait bounded by a
// deadline so that a faulty server fails the test instead of hanging it.
class HttpConn {
 public:
  // From `from` (any 127.x address plays another host; empty: the
  // system's choice, 127.0.0.1). Throws std::runtime_error when it cannot
  // connect.
  explicit HttpConn(std::uint16_t port, std::string_view from = {});
  // The same, giving up when the connection is not made within `timeout`
  // (none: zero).
  HttpConn(std::uint16_t port, const std::string& from, std::chrono::milliseconds timeout);
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  // False when the bytes could not be sent (the server closed).
  bool Send(std::string_view bytes);
  // Reads one reply (for a HEAD request: its header only); nullopt when the
  // connection ends or the deadline passes first.
  std::optional<HttpReply> Read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads raw bytes until `needle` has been received; true when it was.
  bool ReadUntil(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything read so far and not consumed by Read.
  const std::string& Received() const { return pending_; }
  // True when the server closes the connection within the deadline (data
  // still arriving is read and kept).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Close();
  int Fd() const { return fd_; }

 private:
  // Reads more bytes; 0 on end of stream, -1 on deadline or error.
  long Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

// One request on a fresh connection: `method target`, the given extra header
// lines ("Name: value\r\n"...) and body (with its Content-Length).
std::optional<HttpReply> Fetch(std::uint16_t port, std::string_view method, std::string_view target,
                               std::string_view body = {}, std::string_view extraHeaders = {});

// One JSON-RPC 2.0 call ("params" given as JSON text) over POST "/api" on a
// fresh connection; the reply's body, "" when none came.
std::string RpcCall(std::uint16_t port, std::string_view method, std::string_view params);

}  // namespace testsupport
