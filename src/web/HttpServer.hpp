#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

#include "helpers/Error.hpp"
#include "web/RequestLimits.hpp"

// The HTTP/1.1 server that carries every external interface but the board
// link. Each accepted connection gets a thread of its own on which its
// requests are read, routed and answered one after the other, so a handler
// may block (a delayed restart, a slow device call) without holding up any
// other client. The socket work itself runs on a small pool of I/O threads;
// the connection thread waits for each operation, which keeps the time-outs
// exact (a deadline on an asynchronous operation) and the handler code
// straight-line.
namespace web {

namespace http = boost::beast::http;

// A request as parsed, body included.
using RawRequest = http::request<http::string_body>;

struct ServerConfig {
  std::uint64_t bodyLimit = 50ull * 1024 * 1024;  // server-wide, refined per request by the limits hook
  std::chrono::milliseconds readTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);  // between requests of a kept-alive connection
  std::uint32_t headerLimit = 64 * 1024;  // bytes of a request header block; larger is answered 431
  // Simultaneous connections (each holds a thread). Beyond it a connection
  // is answered 503 and closed at once.
  std::size_t maxConnections = 256;
  unsigned ioThreads = 2;
};

// Chooses the limits of a request from its header (see RequestLimits).
using LimitsHook = std::function<Limits(const http::request_header<>&)>;

// The body of a streamed response (server-sent events). It runs on the
// connection's thread after the handler has returned; the response is sent
// chunked. The writer returns when the stream is over; the server then ends
// the body.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Appends to the pending data; fails once the connection has failed.
  virtual helpers::Error Write(std::string_view data) = 0;
  // Sends the pending data now; fails when the client has gone (noticed at
  // the latest on the write after the connection broke).
  virtual helpers::Error Flush() = 0;
  // Fires when the server shuts down: every stream should then end.
  virtual std::stop_token ShutdownToken() const = 0;
};
using StreamBody = std::function<void(StreamWriter&)>;

// A connection handed over to a handler (WebSocket upgrade): the socket with
// no time-out set, and the request as parsed, ready for
// websocket::stream<beast::tcp_stream>::accept(request). The stream's
// executor is a strand of the server's I/O pool, which keeps running while
// the server lives: start asynchronous operations on the stream from inside
// that executor (boost::asio::post/dispatch, or web::Await below).
struct TakenConnection {
  boost::beast::tcp_stream stream;
  RawRequest request;
  // Keeps the I/O pool (the stream's executor) alive: hold it for as long
  // as the stream lives.
  std::shared_ptr<void> ioGuard;
};

namespace detail {
struct Route;
class Session;
}  // namespace detail

class Context;
// A request handler. It answers through the context; an error that it
// returns without having answered becomes status 500 with the error's text
// (text/plain). An exception that escapes it is logged and answered 500.
using Handler = std::function<helpers::Error(Context&)>;

// One request and its response.
class Context {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- the request
  http::verb Verb() const { return req_->method(); }
  std::string_view Method() const;
  std::string_view Target() const;              // as received
  std::string_view Path() const { return path_; }  // the target up to "?", still percent-encoded
  std::string_view RawQuery() const { return query_; }
  // First value of a query parameter, percent-decoded ("+" is a blank);
  // nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // The same, "" when absent.
  std::string QueryValue(std::string_view name) const;
  // A request header ("" when absent); names ignore letter case.
  std::string_view Header(std::string_view name) const;
  // A path parameter of the matched route (":fileType" → "fileType"; a
  // trailing "*" segment → "*"), percent-decoded; "" when absent.
  std::string Param(std::string_view name) const;
  const std::string& Body() const { return req_->body(); }
  const RawRequest& Request() const { return *req_; }
  bool IsWebSocketUpgrade() const;
  boost::asio::ip::tcp::endpoint RemoteEndpoint() const { return remote_; }
  // Fires when the server shuts down.
  std::stop_token ShutdownToken() const { return shutdown_; }

  // ---- the response. A HEAD request is answered with the headers (and the
  // length) of the GET response and no body; handlers need not care.
  void SetHeader(std::string_view name, std::string_view value);
  void Respond(unsigned status, std::string_view contentType, std::string body);
  // The same with a body that is not copied: it must outlive the response
  // (embedded files).
  void RespondView(unsigned status, std::string_view contentType, std::string_view body);
  // text/plain; charset=utf-8
  void RespondText(unsigned status, std::string text);
  // Answers with a file from disk: status 200, the content type from the
  // extension of `attachmentName` (or of the file's own name when that is
  // empty) or else from the content, "Last-Modified", and
  // `Content-Disposition: attachment; filename="<name>"` when a name is
  // given. A missing file is answered 404, an unreadable one 403/500, with a
  // short plain-text reason.
  void SendFile(const std::filesystem::path& file, std::string_view attachmentName = {});
  // Answers with a body that `body` writes while the connection lasts.
  void Stream(unsigned status, StreamBody body);
  // Takes the connection over (once): the server writes nothing more on it
  // and forgets it when the handler returns. The connection still counts
  // against the connection cap until the handler returns.
  std::optional<TakenConnection> TakeOver();
  bool Answered() const { return kind_ != Kind::None; }
  unsigned Status() const { return status_; }

  // ---- middleware: passes the request on to the routes registered after
  // the running one and returns what they return.
  helpers::Error Next();

 private:
  friend class detail::Session;
  Context(RawRequest& req, std::stop_token shutdown, boost::asio::ip::tcp::endpoint remote,
          const std::vector<detail::Route>& routes, detail::Session* session);

  helpers::Error RunFrom(std::size_t first);
  void ClearResponse();

  enum class Kind { None, Buffer, View, File, Stream, TakenOver };

  RawRequest* req_;
  std::stop_token shutdown_;
  boost::asio::ip::tcp::endpoint remote_;
  const std::vector<detail::Route>* routes_;
  detail::Session* session_;
  std::string path_;
  std::string query_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::size_t current_ = 0;
  bool unhandled_ = false;              // no route took the request
  std::vector<http::verb> otherMethods_;  // methods of routes whose path matched

  Kind kind_ = Kind::None;
  unsigned status_ = 200;
  http::fields headers_;
  std::string body_;
  std::string_view view_;
  http::file_body::value_type file_;
  StreamBody stream_;
};

// The server. Routes are registered before Start and never change.
class Server {
 public:
  explicit Server(ServerConfig config = {});
  // Shuts down (with a grace of 5 s) if still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const ServerConfig& Config() const;
  void SetLimitsHook(LimitsHook hook);

  // Route paths: literal segments, ":name" segments (one non-empty segment)
  // and a last "*" segment (the rest of the path, possibly empty, so
  // "/docs/*" also serves "/docs"). Paths match without regard to letter
  // case and with one trailing "/" ignored.
  void Handle(std::vector<http::verb> methods, std::string path, Handler handler);
  // GET, which also answers HEAD.
  void Get(std::string path, Handler handler);
  void Post(std::string path, Handler handler);
  // A middleware route for every method and every path that begins with
  // `prefix` (letter case ignored). It answers, or passes the request on
  // with Context::Next.
  void Use(std::string prefix, Handler handler);

  // Listens on an IPv4 address ("" or "0.0.0.0": every local address) and
  // starts serving; returns at once. A port outside 1..65535 fails.
  helpers::Error Start(std::string_view address, int port);
  // The same on a port that the system picks (see Port).
  helpers::Error StartOnFreePort(std::string_view address);
  // The bound port (0 before Start).
  std::uint16_t Port() const;
  // Blocks until the server has been shut down; returns the failure that
  // ended serving (none after Shutdown).
  helpers::Error Wait();
  // Start, then Wait.
  helpers::Error ListenAndServe(std::string_view address, int port);
  // Graceful shutdown: stops accepting, closes idle connections, fires the
  // shutdown token, lets running requests finish and waits for their
  // connections to close. After `timeout` the remaining connections are cut
  // (taken-over ones excepted) and an error says how many were still open.
  helpers::Error Shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Connections open now (taken-over ones while their handler runs).
  std::size_t OpenConnections() const;
  std::stop_token ShutdownToken() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Runs `initiate(handler)` on `executor` and waits until the asynchronous
// operation it starts calls handler(error_code, size_t). For code outside the
// I/O threads that drives a stream of the server (for example a WebSocket
// writer). Never call it from an I/O thread. `initiate` runs on the
// executor; when it calls the handler itself, that call must be its last
// touch of anything the waiting thread owns, because the waiting thread goes
// on at once. An operation that can no longer complete (the I/O pool went
// away) reports operation_aborted.
template <class Executor, class Initiate>
std::pair<boost::system::error_code, std::size_t> Await(const Executor& executor, Initiate&& initiate) {
  using Outcome = std::pair<boost::system::error_code, std::size_t>;
  auto done = std::make_shared<std::promise<Outcome>>();
  auto result = done->get_future();
  boost::asio::post(executor, [&initiate, done]() mutable {
    initiate([done](boost::system::error_code ec, std::size_t n) { done->set_value(Outcome{ec, n}); });
  });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return {boost::asio::error::operation_aborted, 0};
  }
}

// Percent-decodes `text`; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsBlank = false);
// The content type for a file name's extension ("" when unknown).
std::string_view ContentTypeFor(std::string_view fileName);
// A content type guessed from the first bytes of a content: plain text or
// octet stream (HTML, PNG, GZIP and PDF signatures recognised).
std::string_view SniffContentType(std::string_view head);
// An HTTP date ("Tue, 15 Nov 1994 08:12:31 GMT") from Unix seconds.
std::string HttpDate(std::int64_t unixSeconds);

}  // namespace web
