#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

#include "helpers/Error.hpp"
#include "web/HttpText.hpp"
#include "web/RequestLimits.hpp"

// The HTTP/1.1 server that carries every external interface but the board
// link. Its I/O threads each run an io_context of their own, and accepted
// connections are spread over them in turn; each connection is an
// asynchronous session that owns its stream, its timers and its strand, all
// on its thread's io_context. Request handlers never run on an I/O thread: they run on a
// bounded worker pool (web::WorkerPool). What a request waits for holds no
// worker: a handler answers later through a promise (Context::Defer), takes
// a body piece by piece as it arrives (Context::ReadBody), and puts work that
// may block for seconds on the pool's slow lane (Context::Blocking), which
// never takes every worker. An idle connection, a WebSocket stream or an
// event stream that waits costs memory, never a thread.
namespace web {

namespace http = boost::beast::http;

// A request as parsed, body included.
using RawRequest = http::request<http::string_body>;

// The server's defaults. Every time and size of the HTTP layer is named here.
inline constexpr std::uint64_t kDefaultBodyLimit = 50ull * 1024 * 1024;
inline constexpr std::chrono::seconds kDefaultReadTimeout{30};
inline constexpr std::chrono::seconds kDefaultWriteTimeout{60};
inline constexpr std::chrono::seconds kDefaultIdleTimeout{120};
inline constexpr std::uint32_t kDefaultHeaderLimit = 64 * 1024;
inline constexpr std::size_t kDefaultMaxConnections = 4096;
// Connections one client address may hold. A lab host's browsers open a few
// connections each (six at most per server, plus their WebSocket and event
// streams) and its scripts a handful more: 256 is several times what a busy
// host needs, and under the cap of 4,096 it still leaves room for sixteen
// hosts that each hold their full share.
inline constexpr std::size_t kDefaultMaxConnectionsPerAddress = 256;
// Descriptors kept for the rest of the program when the connection cap is
// fitted to the process's descriptor limit: the board sockets, the log, the
// recordings and their HDF5 files, uploads and downloads in progress, and
// the refusals still being answered.
inline constexpr std::size_t kDescriptorReserve = 256;
inline constexpr unsigned kDefaultIoThreads = 1;
// The program's I/O threads, each with its own clients: a broadcast to
// hundreds of WebSocket clients is written by both side by side, so the last
// client waits for half the writes (handlers run on threads of their own).
inline constexpr unsigned kProgramIoThreads = 2;
inline constexpr std::size_t kDefaultMaxWorkers = 32;
inline constexpr std::size_t kDefaultCoreWorkers = 1;
// Workers that slow-lane work (Context::Blocking: device requests) may take
// at once; the rest stay for quick requests.
inline constexpr std::size_t kDefaultSlowWorkers = 24;
inline constexpr std::size_t kDefaultMaxQueuedRequests = 4096;
inline constexpr std::chrono::milliseconds kDefaultWorkerGrowAfter{50};
inline constexpr std::chrono::seconds kDefaultWorkerIdleExit{30};
inline constexpr std::chrono::microseconds kDefaultWorkerSpin{50};
// Bytes of a streamed body that may wait for a slow client beyond what its
// socket has taken; a client that would fall further behind is cut (and
// logged) rather than the server's memory spent on it. The streams are event
// streams: a heartbeat of 12 bytes every 5 s and an installer's output lines,
// which a reading client takes as they come, so 256 KiB is only ever filled
// by a client that does not read (50 of them cost some 13 MB). One flush of
// any size (an installer line may be 1 MiB) still goes to a client that has
// taken everything before it.
inline constexpr std::size_t kStreamMaxBacklog = 256 * 1024;

struct ServerConfig {
  std::uint64_t bodyLimit = kDefaultBodyLimit;  // server-wide, refined per request by the limits hook
  // The first request's header must arrive within it (slowloris), and a body
  // within it of its header (unless the limits hook says otherwise).
  std::chrono::milliseconds readTimeout = kDefaultReadTimeout;
  std::chrono::milliseconds writeTimeout = kDefaultWriteTimeout;
  // A kept-alive connection is closed when the next request's header has not
  // arrived within it.
  std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout;
  std::uint32_t headerLimit = kDefaultHeaderLimit;  // bytes of a request header block; larger is answered 431
  // Simultaneous connections, open streams and taken-over connections
  // included; never more than the descriptor limit leaves after
  // kDescriptorReserve. At the cap a new connection makes room at the
  // expense of the address that holds the most: its connection idle longest
  // is closed, or with none idle its newest; when that address is the
  // newcomer's own and none of its connections is idle, the newcomer is
  // answered 503.
  std::size_t maxConnections = kDefaultMaxConnections;
  // Connections one client address may hold once the server holds a
  // quarter of its cap (below that, any number). Beyond it that address's connection
  // idle longest makes room; with none idle the new one is answered 503 (and
  // the refusal logged, rate-limited).
  std::size_t maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
  unsigned ioThreads = kDefaultIoThreads;
  // The handler threads (see WorkerPool): `coreWorkers` from the start and
  // for good; one more only when a request waits and every worker has been
  // busy with one request for `workerGrowAfter` (a handler that blocks), up
  // to `maxWorkers`; an added worker ends after `workerIdleExit` idle.
  std::size_t maxWorkers = kDefaultMaxWorkers;
  std::size_t coreWorkers = kDefaultCoreWorkers;
  std::size_t slowWorkers = kDefaultSlowWorkers;              // below maxWorkers (see Context::Blocking)
  std::size_t maxQueuedRequests = kDefaultMaxQueuedRequests;  // beyond it: 503
  std::chrono::milliseconds workerGrowAfter = kDefaultWorkerGrowAfter;
  std::chrono::milliseconds workerIdleExit = kDefaultWorkerIdleExit;
  // How long an idle worker keeps looking for work before it sleeps (no
  // system call per hand-over under load; none on a single processor).
  std::chrono::microseconds workerSpin = kDefaultWorkerSpin;
};

// Chooses the limits of a request from its header (see RequestLimits).
using LimitsHook = std::function<Limits(const http::request_header<>&)>;

// The body of a streamed response (Context::OpenStream), written through a
// handle that any thread may use after the handler has returned; it costs
// no thread while it waits (the form for event streams fed by producers).
// Writing never waits for the network: Write appends to the pending data,
// Flush hands it to the connection's writer and returns at once. A client
// that falls more than kStreamMaxBacklog bytes behind is cut. On HTTP/1.1
// each flush is one chunk; on HTTP/1.0 the body goes unframed and the
// connection closes at its end. The stream ends with End() or when the last
// handle is let go.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Appends to the pending data; fails once the stream has ended.
  virtual helpers::Error Write(std::string_view data) = 0;
  // Sends the pending data; fails once the stream has ended.
  virtual helpers::Error Flush() = 0;
  // Fires when the stream can no longer be written: its client has gone
  // (a stream's client sends nothing, so a read that ends is its end), its
  // connection failed or was cut, or the server shuts down. Its producer
  // should then let it go, at once.
  virtual std::stop_token StopToken() const = 0;
  // Fires when the server shuts down (StopToken fires too).
  virtual std::stop_token ShutdownToken() const = 0;
  // Sends what is pending and ends the stream (the last chunk follows). Later
  // writes fail.
  virtual void End() = 0;
};

// A connection handed over to a handler (WebSocket upgrade): the socket with
// no time-out set, and the request as parsed, ready for
// websocket::stream<beast::tcp_stream>::accept(request). The stream's
// executor is the connection's strand on the server's I/O threads: run
// asynchronous operations on it (synchronous ones block the calling worker
// thread, never an I/O thread).
struct TakenConnection {
  boost::beast::tcp_stream stream;
  RawRequest request;
  // Keeps the I/O threads (the stream's executor) alive and the connection
  // in the server's count (a shutdown waits for it within its time-out):
  // hold it for as long as the stream lives.
  std::shared_ptr<void> ioGuard;
};

namespace detail {
struct Route;
class Session;
struct Exchange;
class BodyPieces;
class StreamState;
}  // namespace detail

class Context;

// A handler's promise to answer later (Context::Defer): the handler returns
// at once and no thread waits; whoever holds the promise answers from any
// thread. The connection stays open meanwhile (an answer's write time-out
// applies once it is given). A client that only ends its sending side has
// finished its requests: it still gets the answer, then the connection
// closes. One whose connection fails or is reset while no body is being read
// ends the connection at once, and a later answer is then dropped.
class Responder {
 public:
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  // Sends what the context holds when nobody answered (as a handler that
  // returns without answering: 200 and no body, unless it set a response).
  ~Responder();
  // Runs `fill` with the request's context on the calling thread, then sends
  // the answer it left. Only the first call counts; `fill` must be short (it
  // may run on an I/O thread) and must not throw. A promise answers its own
  // request only: kept or let go after that request was answered otherwise,
  // it does nothing.
  void Answer(const std::function<void(Context&)>& fill);

 private:
  friend class Context;
  Responder(std::weak_ptr<detail::Session> session, std::weak_ptr<detail::Exchange> request, std::shared_ptr<void> io)
      : session_(std::move(session)), request_(std::move(request)), io_(std::move(io)) {}
  std::weak_ptr<detail::Session> session_;
  std::weak_ptr<detail::Exchange> request_;  // the request it answers, and no other
  std::shared_ptr<void> io_;                 // keeps the session's executor alive
};

// A request body handed over as it arrives (Context::ReadBody): a piece, ""
// at the end, or the failure that ended it.
using BodyReader = std::function<void(Context&, helpers::Result<std::string_view> piece)>;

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
  std::string_view Target() const;                 // as received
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
  // The body without a thread waiting for it: `reader` gets each piece as
  // it arrives, each call a short job on a worker that is let go between
  // pieces (never two calls at once); the last call gets "" (the end) or the
  // failure. A body the server streams (Limits::streamBody) arrives while it
  // is being read, and Body() is then empty; any other comes as one piece.
  // A failure means the body could not be read: the server then answers
  // that itself (413, 408, 400) or closes, whatever the handler answers; when
  // no worker is free for a piece, the request is answered 503. The handler
  // returns at once after this; the answer goes out when the last call has
  // returned (or later, when that call defers it). Once per request.
  void ReadBody(BodyReader reader);
  // Answer later without holding this worker (see Responder). Every call
  // while a promise is held returns that same promise.
  std::shared_ptr<Responder> Defer();
  // Runs `work` on the workers' slow lane and answers when it has returned;
  // the handler returns at once. For work that may block for seconds (a
  // device request): at most ServerConfig.slowWorkers such jobs run at a
  // time and the rest wait their turn holding no thread, so that quick
  // requests always find a worker.
  void Blocking(std::function<void(Context&)> work);
  const RawRequest& Request() const { return *req_; }
  bool IsWebSocketUpgrade() const;
  boost::asio::ip::tcp::endpoint RemoteEndpoint() const { return remote_; }
  // Fires when the server shuts down.
  std::stop_token ShutdownToken() const { return shutdown_; }
  // Fires when this request's connection ends before its answer has gone
  // out (the client reset it, or the server cut it): whoever keeps something
  // for that answer (an upload waiting for room) may let it go, since the
  // answer will reach nobody. A client that only ends its sending side still
  // gets its answer: that does not fire it.
  std::stop_token ClientGone() const;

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
  // Answers with a body written through the returned handle after the
  // handler has returned (see StreamWriter). The response header goes out
  // when the handler returns.
  std::shared_ptr<StreamWriter> OpenStream(unsigned status);
  // The connection's strand on the server's I/O threads: where an open
  // stream's producer may run its timers and hand-offs. Only short work that
  // never blocks may run there.
  boost::asio::any_io_executor Executor() const;
  // Takes the connection over (once): the server writes nothing more on it.
  // The connection counts against the connection cap, and a shutdown waits
  // for it, until the returned ioGuard is let go.
  std::optional<TakenConnection> TakeOver();
  bool Answered() const { return kind_ != Kind::None; }
  unsigned Status() const { return status_; }

  // ---- middleware: passes the request on to the routes registered after
  // the running one and returns what they return.
  helpers::Error Next();

 private:
  friend class detail::Session;
  friend class Responder;
  Context(RawRequest& req, std::stop_token shutdown, boost::asio::ip::tcp::endpoint remote,
          const std::vector<detail::Route>& routes, detail::Session* session, detail::Exchange* exchange = nullptr);
  void Dispatch();

  helpers::Error RunFrom(std::size_t first);
  void ClearResponse();

  enum class Kind { None, Buffer, View, File, OpenStream, TakenOver };

  RawRequest* req_;
  std::stop_token shutdown_;
  boost::asio::ip::tcp::endpoint remote_;
  const std::vector<detail::Route>* routes_;
  detail::Session* session_;
  detail::Exchange* exchange_;  // the request this context belongs to (it owns the context)
  std::string path_;
  std::string query_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::size_t current_ = 0;
  bool unhandled_ = false;                // no route took the request
  std::vector<http::verb> otherMethods_;  // methods of routes whose path matched

  Kind kind_ = Kind::None;
  unsigned status_ = 200;
  http::fields headers_;
  std::string body_;
  std::string_view view_;
  http::file_body::value_type file_;
  // An open stream (OpenStream): the state the session writes from once the
  // handler has returned, and its first handle.
  std::shared_ptr<detail::StreamState> streamState_;
  std::shared_ptr<StreamWriter> openStream_;
  std::shared_ptr<detail::BodyPieces> pieces_;  // a streamed body
  bool failed_ = false;                         // the handler failed: its answer is the server's 500
  std::weak_ptr<Responder> responder_;          // the promise handed out (Defer)
  // Started once the handler has returned: the body's reader (ReadBody) and
  // the slow-lane work (Blocking), each with the promise it answers.
  BodyReader bodyReader_;
  std::function<void(Context&)> blockingWork_;
  std::shared_ptr<Responder> laterPromise_;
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

}  // namespace web
