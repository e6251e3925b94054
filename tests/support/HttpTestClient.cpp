/*
 * Drives an HTTP server from tests over blocking sockets: HttpConn connects to loopback, Send
 * writes raw bytes, and Fill appends whatever arrives to pending_, which Read, ReadUntil and
 * WaitClosed consume against a deadline. Read feeds pending_ to a Boost.Beast response parser and
 * leaves bytes after one reply in pending_ for the next call, so pipelined replies can be read one
 * at a time. Fetch and RpcCall send one complete request on a fresh connection and read one reply.
 */
#include "HttpTestClient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace testsupport {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

std::string HttpReply::Header(std::string_view name) const {
  // Beast's field lookup ignores case; a missing header gives an empty string, the same as an
  // empty value.
  auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
  return it == headers.end() ? std::string() : std::string(it->value());
}

// A zero time-out means no send time-out is set, so the connect may block as long as the system
// allows.
HttpConn::HttpConn(std::uint16_t port, std::string_view from) : HttpConn(port, std::string(from), {}) {}

HttpConn::HttpConn(std::uint16_t port, const std::string& from, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // Example: 2500 ms becomes 2 seconds and 500000 microseconds.
  if (timeout.count() > 0) {
    // The send time-out bounds the connect as well.
    const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  // A throwing constructor never runs the destructor, so the socket is closed here or it would
  // leak.
  auto fail = [this](const std::string& what) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(what);
  };
  if (!from.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0)
      fail("bind to " + from + " failed");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    fail(from.empty() ? std::string("connect failed") : "connect from " + from + " failed");
}

HttpConn::~HttpConn() { Close(); }

void HttpConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE ending
    // the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A short send loops for the rest; any other error, or zero bytes sent, gives false.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long HttpConn::Fill(Clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each pass, so interrupted polls do not stretch the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // r == 0 is the poll time-out.
    if (r <= 0) return -1;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 0;  // reset: the connection is over
    // recv returning 0 at end of stream also reaches here, appends nothing and returns the 0 that
    // means the connection ended.
    pending_.append(buf, static_cast<std::size_t>(n));
    return n;
  }
}

std::optional<HttpReply> HttpConn::Read(bool head, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  http::response_parser<http::string_body> parser;
  // Eager parsing lets one put consume body bytes together with the header instead of stopping
  // after the header.
  parser.eager(true);
  // Lifts Beast's default body limit so large replies are read whole.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // skip tells the parser that a HEAD reply has no body despite its Content-Length.
  if (head) parser.skip(true);
  for (;;) {
    if (!pending_.empty()) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
      // put may consume only part of the buffer; only the used prefix is erased, so the start of a
      // next reply stays in pending_.
      pending_.erase(0, used);
      if (ec && ec != http::error::need_more) return std::nullopt;
      if (parser.is_done()) break;
      // Progress without error means the rest may still be taken; on need_more or nothing used,
      // more bytes must be read first.
      if (!ec && used > 0) continue;
    }
    const long n = Fill(deadline);
    if (n < 0) return std::nullopt;
    // End of stream: put_eof completes a reply whose body ends at close; a close before any byte
    // or in the middle of a message yields nullopt.
    if (n == 0) {
      if (!parser.got_some()) return std::nullopt;
      boost::beast::error_code ec;
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return std::nullopt;
      break;
    }
  }
  auto msg = parser.release();
  HttpReply reply;
  reply.status = msg.result_int();
  // Each field is inserted separately, so repeated headers stay as separate entries.
  for (const auto& f : msg) reply.headers.insert(f.name_string(), f.value());
  reply.body = std::move(msg.body());
  return reply;
}

bool HttpConn::ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The whole of pending_ is searched each pass, so a needle split across two reads is still
  // found.
  while (pending_.find(needle) == std::string::npos) {
    if (Fill(deadline) <= 0) return pending_.find(needle) != std::string::npos;
  }
  return true;
}

bool HttpConn::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Positive counts are data still arriving; it is kept in pending_ and visible through
    // Received.
    const long n = Fill(deadline);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

std::optional<HttpReply> Fetch(std::uint16_t port, std::string_view method, std::string_view target,
                               std::string_view body, std::string_view extraHeaders) {
  HttpConn conn(port);
  std::string req;
  // Connection: close makes a reply without a length end at end of stream, which Read handles
  // through put_eof.
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n");
  req.append(extraHeaders);
  // POST and PUT always get a Content-Length, 0 for an empty body; other methods only when a body
  // is given.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  req.append("\r\n").append(body);
  if (!conn.Send(req)) return std::nullopt;
  return conn.Read(method == "HEAD");
}

std::string RpcCall(std::uint16_t port, std::string_view method, std::string_view params) {
  // params goes in as raw JSON text, unescaped and unchecked, and the id is always "1"; RpcCall(p,
  // "ping", "[]") sends {"jsonrpc":"2.0","id":"1","method":"ping","params":[]}.
  std::string body = R"({"jsonrpc":"2.0","id":"1","method":")";
  body.append(method).append(R"(","params":)").append(params).append("}");
  const auto reply = Fetch(port, "POST", "/api", body, "Content-Type: application/json\r\n");
  // A failed request and an empty reply body both give "".
  return reply ? reply->body : std::string();
}

}  // namespace testsupport
