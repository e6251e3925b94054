#include "web/HttpServer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "helpers/Log.hpp"
#include "helpers/SafeGo.hpp"

namespace web {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
// How long a refused connection is still read (and its data thrown away)
// after the refusal was sent, so that the client sees the answer instead of
// a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// A streamed body is sent when this much is pending, even without Flush.
constexpr std::size_t kStreamAutoFlush = 64 * 1024;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IStartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && IEquals(text.substr(0, prefix.size()), prefix);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view Sv(beast::string_view s) { return {s.data(), s.size()}; }

// Path without one trailing "/" (the root stays "/").
std::string_view TrimOneSlash(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The segments of an absolute path ("/" has none).
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path == "/") return out;
  if (path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string DecodeOrRaw(std::string_view text) {
  auto decoded = PercentDecode(text);
  return decoded ? std::move(*decoded) : std::string(text);
}

std::chrono::milliseconds OrDefault(std::chrono::seconds chosen, std::chrono::milliseconds fallback) {
  return chosen.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(chosen) : fallback;
}

// A deadline `after` from now, kept far from the clock's overflow.
Clock::time_point DeadlineAfter(std::chrono::milliseconds after) {
  constexpr auto kMax = std::chrono::hours(24 * 365 * 10);
  return Clock::now() + std::min<std::chrono::milliseconds>(after, kMax);
}

bool HasCloseToken(beast::string_view connection) {
  for (const auto& token : http::token_list(connection)) {
    if (beast::iequals(token, "close")) return true;
  }
  return false;
}

std::string ErrnoText(int e) {
  char buf[256];
  return std::string(::strerror_r(e, buf, sizeof buf));
}

}  // namespace

// ----------------------------------------------------------------------------
// Small helpers of the public interface.

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view ContentTypeFor(std::string_view fileName) {
  const auto slash = fileName.find_last_of('/');
  if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
  const auto dot = fileName.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext;
  for (char c : fileName.substr(dot + 1)) ext.push_back(Lower(c));
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {"css", "text/css; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"gif", "image/gif"},
      {"gz", "application/gzip"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"md", "text/markdown; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"xml", "text/xml; charset=utf-8"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view{} : it->second;
}

std::string_view SniffContentType(std::string_view head) {
  std::string_view trimmed = head;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t' || trimmed.front() == '\r' ||
                              trimmed.front() == '\n')) {
    trimmed.remove_prefix(1);
  }
  if (IStartsWith(trimmed, "<!doctype html") || IStartsWith(trimmed, "<html")) return "text/html; charset=utf-8";
  if (head.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (head.starts_with(std::string_view("\x1f\x8b\x08", 3))) return "application/x-gzip";
  if (head.starts_with("%PDF-")) return "application/pdf";
  for (unsigned char c : head) {
    const bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b;
    if (control) return "application/octet-stream";
  }
  return kTextPlain;
}

std::string HttpDate(std::int64_t unixSeconds) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (::gmtime_r(&t, &tm) == nullptr) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<std::size_t>(tm.tm_wday)],
                tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// ----------------------------------------------------------------------------
// Routes

namespace detail {

struct Route {
  std::vector<http::verb> methods;  // empty: every method
  bool prefix = false;              // middleware on a path prefix
  std::string pattern;
  std::vector<std::string> segments;
  bool rest = false;  // the last segment is "*"
  Handler handler;

  bool Allows(http::verb v) const {
    if (methods.empty()) return true;
    for (auto m : methods) {
      if (m == v || (v == http::verb::head && m == http::verb::get)) return true;
    }
    return false;
  }

  bool Matches(std::string_view rawPath, std::vector<std::pair<std::string, std::string>>& params) const {
    params.clear();
    if (prefix) return IStartsWith(rawPath, pattern);
    if (rawPath.empty() || rawPath.front() != '/') return false;
    const std::string_view path = TrimOneSlash(rawPath);
    const auto segs = Segments(path);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::string& want = segments[i];
      if (rest && i + 1 == segments.size()) {
        const std::string_view remainder =
            i < segs.size() ? path.substr(static_cast<std::size_t>(segs[i].data() - path.data())) : std::string_view{};
        params.emplace_back("*", DecodeOrRaw(remainder));
        return true;
      }
      if (i >= segs.size()) return false;
      if (!want.empty() && want.front() == ':') {
        if (segs[i].empty()) return false;
        params.emplace_back(want.substr(1), DecodeOrRaw(segs[i]));
      } else if (!IEquals(want, segs[i])) {
        return false;
      }
    }
    return segs.size() == segments.size();
  }
};

}  // namespace detail

namespace {

detail::Route MakeRoute(std::vector<http::verb> methods, std::string path, Handler handler, bool prefix) {
  detail::Route r;
  r.methods = std::move(methods);
  r.prefix = prefix;
  r.handler = std::move(handler);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  r.pattern = path;
  if (!prefix) {
    for (auto seg : Segments(TrimOneSlash(path))) r.segments.emplace_back(seg);
    r.rest = !r.segments.empty() && r.segments.back() == "*";
  }
  return r;
}

// The I/O threads and their context. Shared by the server and by every
// connection it has handed over, so a taken-over stream never outlives its
// executor.
class IoPool {
 public:
  explicit IoPool(unsigned threads) : state_(std::make_unique<State>()) {
    state_->work.emplace(state_->ioc.get_executor());
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
      state_->threads.emplace_back([ioc = &state_->ioc] {
        helpers::SetThreadName("http.io");
        for (;;) {
          try {
            ioc->run();
            return;
          } catch (const std::exception& e) {
            helpers::LogError("http io thread: unexpected failure", {{"err", e.what()}});
          } catch (...) {
            helpers::LogError("http io thread: unexpected failure");
          }
        }
      });
    }
  }

  ~IoPool() {
    state_->work.reset();
    state_->ioc.stop();
    const auto self = std::this_thread::get_id();
    const bool onOwnThread = std::any_of(state_->threads.begin(), state_->threads.end(),
                                         [self](const std::thread& t) { return t.get_id() == self; });
    if (onOwnThread) {
      // The last user let go from inside one of our own handlers: that
      // thread cannot join itself, so a helper thread finishes the job once
      // the handler has returned.
      std::thread([state = std::move(state_)]() mutable {
        const auto me = std::this_thread::get_id();
        for (auto& t : state->threads) {
          if (t.get_id() != me && t.joinable()) t.join();
        }
        state.reset();
      }).detach();
      return;
    }
    for (auto& t : state_->threads) {
      if (t.joinable()) t.join();
    }
  }

  net::io_context& Ioc() { return state_->ioc; }

 private:
  struct State {
    net::io_context ioc;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::vector<std::thread> threads;
  };
  std::unique_ptr<State> state_;
};

}  // namespace

// ----------------------------------------------------------------------------
// The server's shared state.

class Server::Impl : public std::enable_shared_from_this<Server::Impl> {
 public:
  explicit Impl(ServerConfig c) : cfg(c) {}

  helpers::Error Start(std::string_view address, int port, bool anyPort);
  helpers::Error Shutdown(std::chrono::milliseconds timeout);
  helpers::Error Wait();
  void Finished(std::uint64_t id);

  ServerConfig cfg;
  LimitsHook limits;
  std::vector<detail::Route> routes;

  // Declared before the objects that live on it so that it goes last.
  std::shared_ptr<IoPool> pool;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<net::steady_timer> retryTimer;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, std::shared_ptr<detail::Session>> sessions;
  std::uint64_t nextId = 1;
  enum class Phase { Idle, Serving, Stopping, Stopped };
  Phase phase = Phase::Idle;
  std::atomic<bool> stopping{false};
  std::stop_source stopSource;
  std::atomic<std::uint16_t> port{0};

 private:
  void DoAccept();
  void OnReadable(error_code ec);
  void OnAccepted(int fd);
  void RetryLater();
  void Refuse(tcp::socket sock);
};

// ----------------------------------------------------------------------------
// One connection, driven by its own thread.

namespace detail {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& impl, std::uint64_t id, tcp::socket sock)
      : id(id), impl_(impl), ex_(sock.get_executor()), stream_(std::move(sock)) {
    error_code ec;
    remote_ = stream_.socket().remote_endpoint(ec);
  }

  const std::uint64_t id;

  // The whole life of the connection; runs on the connection's thread.
  void Run() {
    try {
      Serve();
    } catch (const std::exception& e) {
      helpers::LogError("http connection failed", {{"err", e.what()}});
      CloseNow();
    } catch (...) {
      helpers::LogError("http connection failed");
      CloseNow();
    }
  }

  // From Shutdown: ends the connection if it waits for a request.
  void CancelIfIdle() {
    net::post(ex_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lk(self->mu_);
      if (self->state_ == State::Idle) self->stream_.cancel();
    });
  }

  // From Shutdown after its time-out: cuts the connection.
  void ForceClose() {
    net::post(ex_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lk(self->mu_);
      if (self->state_ == State::TakenOver) return;
      error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close();
    });
  }

  std::optional<TakenConnection> TakeOver(RawRequest& req) {
    Await(ex_, [&](auto done) {
      stream_.expires_never();
      done(error_code{}, 0);
    });
    std::lock_guard lk(mu_);
    if (state_ == State::TakenOver) return std::nullopt;
    state_ = State::TakenOver;
    return TakenConnection{std::move(stream_), std::move(req), impl_.pool};
  }

  // Sends a chunk of a streamed body; used by the stream writer.
  error_code WriteChunk(std::string_view data) {
    auto chunk = http::make_chunk(net::const_buffer(data.data(), data.size()));
    return Await(ex_, [&](auto done) {
             stream_.expires_at(writeDeadline_);
             net::async_write(stream_, chunk, std::move(done));
           }).first;
  }

  std::stop_token ShutdownToken() const { return impl_.stopSource.get_token(); }

 private:
  enum class State { Idle, Busy, TakenOver };

  void SetState(State s) {
    std::lock_guard lk(mu_);
    state_ = s;
  }

  void Serve() {
    const ServerConfig& cfg = impl_.cfg;
    bool first = true;
    for (;;) {
      SetState(State::Idle);
      http::request_parser<http::string_body> parser;
      parser.header_limit(cfg.headerLimit);
      // The server-wide limit first: a header announcing more is refused
      // at once; the per-path limit follows once the path is known.
      parser.body_limit(cfg.bodyLimit);
      const auto headerTimeout = first ? cfg.readTimeout : cfg.idleTimeout;
      first = false;
      auto [ec, n] = ReadBefore(DeadlineAfter(headerTimeout), [&](auto done) {
        if (impl_.stopping) {
          done(error_code(net::error::operation_aborted), 0);
          return;
        }
        http::async_read_header(stream_, buffer_, parser, std::move(done));
      });
      (void)n;
      if (ec) {
        OnHeaderError(ec);
        return;
      }
      SetState(State::Busy);
      const auto headerAt = Clock::now();

      const Limits lim = impl_.limits ? impl_.limits(parser.get().base()) : Limits{};
      const auto readTimeout = OrDefault(lim.readTimeout, cfg.readTimeout);
      writeTimeout_ = OrDefault(lim.writeTimeout, cfg.writeTimeout);
      const std::uint64_t bodyLimit = lim.bodyLimit > 0 ? lim.bodyLimit : cfg.bodyLimit;
      if (auto length = parser.content_length(); length && *length > bodyLimit) {
        Refuse(413, "request body too large");
        return;
      }
      parser.body_limit(bodyLimit);

      if (!parser.is_done()) {
        if (IEquals(Sv(parser.get()[http::field::expect]), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = Await(ex_, [&](auto done) {
            stream_.expires_at(headerAt + readTimeout);
            net::async_write(stream_, net::const_buffer(kContinue.data(), kContinue.size()), std::move(done));
          });
          (void)wn;
          if (wec) {
            CloseNow();
            return;
          }
        }
        auto [bec, bn] = ReadBefore(headerAt + readTimeout, [&](auto done) {
          http::async_read(stream_, buffer_, parser, std::move(done));
        });
        (void)bn;
        if (bec == http::error::body_limit) {
          Refuse(413, "request body too large");
          return;
        }
        if (bec == beast::error::timeout) {
          Refuse(408, "request timeout");
          return;
        }
        if (bec) {
          CloseNow();
          return;
        }
      }

      RawRequest req = parser.release();
      const bool head = req.method() == http::verb::head;
      const unsigned version = req.version();
      bool keepAlive = req.keep_alive();
      Context ctx(req, impl_.stopSource.get_token(), remote_, impl_.routes, this);
      Dispatch(ctx);
      if (ctx.kind_ == Context::Kind::TakenOver) return;  // the stream is no longer ours
      keepAlive = keepAlive && !impl_.stopping && !HasCloseToken(ctx.headers_[http::field::connection]);
      if (!WriteResponse(ctx, version, head, keepAlive)) {
        CloseNow();
        return;
      }
      if (!keepAlive) {
        CloseGracefully();
        return;
      }
    }
  }

  // Runs a read that `start(handler)` begins, bounded by `deadline`. On
  // expiry the read is cancelled, not the socket closed (as the stream's own
  // time-out would do), so that the refusal can still be sent; the read then
  // reports beast::error::timeout.
  template <class Start>
  std::pair<error_code, std::size_t> ReadBefore(Clock::time_point deadline, Start&& start) {
    return Await(ex_, [&](auto done) {
      stream_.expires_never();
      const std::uint64_t op = ++readOp_;
      readTimedOut_ = false;
      readTimer_.expires_at(deadline);
      readTimer_.async_wait([weak = weak_from_this(), op](error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->readOp_ != op || !self->readPending_) return;
        self->readTimedOut_ = true;
        error_code ignored;
        self->stream_.socket().cancel(ignored);
      });
      readPending_ = true;
      start([this, done = std::move(done)](error_code ec, std::size_t n) mutable {
        readPending_ = false;
        readTimer_.cancel();
        if (ec == net::error::operation_aborted && readTimedOut_) ec = beast::error::timeout;
        done(ec, n);
      });
    });
  }

  void OnHeaderError(error_code ec) {
    if (ec == http::error::body_limit) {
      Refuse(413, "request body too large");
    } else if (ec == http::error::header_limit) {
      Refuse(431, "request header too large");
    } else if (ec == beast::error::timeout && buffer_.size() > 0) {
      Refuse(408, "request timeout");
    } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      Refuse(400, "bad request");
    } else {
      CloseNow();
    }
  }

  void Dispatch(Context& ctx) {
    helpers::Error err;
    std::string failure;
    bool failed = false;
    try {
      err = ctx.RunFrom(0);
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    } catch (...) {
      failed = true;
      failure = "unknown exception";
    }
    if (failed) {
      helpers::LogError("http handler failed",
                        {{"method", ctx.Method()}, {"path", ctx.Path()}, {"err", std::string_view(failure)}});
      if (ctx.kind_ == Context::Kind::TakenOver) return;
      ctx.ClearResponse();
      ctx.RespondText(500, "internal server error");
      return;
    }
    if (ctx.kind_ == Context::Kind::TakenOver || ctx.Answered()) return;
    if (err) {
      ctx.RespondText(500, err.Text());
      return;
    }
    if (ctx.unhandled_) {
      if (!ctx.otherMethods_.empty()) {
        std::vector<http::verb> allowed = ctx.otherMethods_;
        if (std::find(allowed.begin(), allowed.end(), http::verb::get) != allowed.end()) {
          allowed.push_back(http::verb::head);
        }
        std::sort(allowed.begin(), allowed.end());
        allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
        std::string allow;
        for (auto v : allowed) {
          if (!allow.empty()) allow += ", ";
          allow += Sv(http::to_string(v));
        }
        ctx.SetHeader("Allow", allow);
        ctx.RespondText(405, "method not allowed");
      } else {
        ctx.RespondText(404, "not found");
      }
      return;
    }
    ctx.Respond(200, {}, {});
  }

  template <class Body>
  void PrepareHeader(http::response<Body>& res, const Context& ctx, unsigned version, bool keepAlive) {
    res.result(ctx.status_);
    res.version(version);
    for (const auto& f : ctx.headers_) res.insert(f.name_string(), f.value());
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpDate(::time(nullptr)));
    // A "Connection" header of the handler's own (an event stream's
    // "keep-alive") stays as it is while the connection is kept.
    if (!keepAlive || version < 11) res.keep_alive(keepAlive);
  }

  template <class Message>
  error_code WriteMessage(Message& msg) {
    return Await(ex_, [&](auto done) {
             stream_.expires_at(writeDeadline_);
             http::async_write(stream_, msg, std::move(done));
           }).first;
  }

  bool WriteResponse(Context& ctx, unsigned version, bool head, bool keepAlive) {
    writeDeadline_ = DeadlineAfter(writeTimeout_);
    switch (ctx.kind_) {
      case Context::Kind::None:
      case Context::Kind::Buffer: {
        if (head) {
          http::response<http::empty_body> res;
          PrepareHeader(res, ctx, version, keepAlive);
          res.content_length(ctx.body_.size());
          return !WriteMessage(res);
        }
        http::response<http::string_body> res;
        PrepareHeader(res, ctx, version, keepAlive);
        res.body() = std::move(ctx.body_);
        res.prepare_payload();
        return !WriteMessage(res);
      }
      case Context::Kind::View: {
        if (head) {
          http::response<http::empty_body> res;
          PrepareHeader(res, ctx, version, keepAlive);
          res.content_length(ctx.view_.size());
          return !WriteMessage(res);
        }
        http::response<http::span_body<const char>> res;
        PrepareHeader(res, ctx, version, keepAlive);
        res.body() = http::span_body<const char>::value_type(ctx.view_.data(), ctx.view_.size());
        res.prepare_payload();
        return !WriteMessage(res);
      }
      case Context::Kind::File: {
        if (head) {
          http::response<http::empty_body> res;
          PrepareHeader(res, ctx, version, keepAlive);
          res.content_length(ctx.file_.size());
          return !WriteMessage(res);
        }
        http::response<http::file_body> res;
        PrepareHeader(res, ctx, version, keepAlive);
        res.body() = std::move(ctx.file_);
        res.prepare_payload();
        return !WriteMessage(res);
      }
      case Context::Kind::Stream:
        return WriteStream(ctx, version, head, keepAlive);
      case Context::Kind::TakenOver:
        return false;
    }
    return false;
  }

  bool WriteStream(Context& ctx, unsigned version, bool head, bool keepAlive);

  // Answers a request that is refused before any handler ran, then closes.
  void Refuse(unsigned status, std::string text) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, kTextPlain);
    res.set(http::field::date, HttpDate(::time(nullptr)));
    res.keep_alive(false);
    res.body() = std::move(text);
    res.prepare_payload();
    writeDeadline_ = DeadlineAfter(impl_.cfg.writeTimeout);
    if (WriteMessage(res)) {
      CloseNow();
      return;
    }
    LingeringClose();
  }

  // Stops sending, reads what the client still sends for a short while (so
  // the refusal is not lost to a reset), then closes.
  void LingeringClose() {
    Await(ex_, [&](auto done) {
      error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      done(ec, 0);
    });
    const auto deadline = Clock::now() + kLingerTime;
    std::array<char, 16 * 1024> scratch;
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
      auto [ec, n] = ReadBefore(deadline, [&](auto done) { stream_.async_read_some(net::buffer(scratch), std::move(done)); });
      if (ec) break;
      drained += n;
    }
    CloseNow();
  }

  void CloseGracefully() {
    Await(ex_, [&](auto done) {
      error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream_.close();
      done(ec, 0);
    });
  }

  // (In every initiation below, `done` comes last: once it has been called
  // the connection's thread may go on and destroy this session.)
  void CloseNow() {
    Await(ex_, [&](auto done) {
      {
        std::lock_guard lk(mu_);
        if (state_ != State::TakenOver) {
          error_code ec;
          stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
          stream_.close();
        }
      }
      done(error_code{}, 0);
    });
  }

  Server::Impl& impl_;
  net::any_io_executor ex_;  // a strand: every operation on the stream runs on it
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  tcp::endpoint remote_;
  std::chrono::milliseconds writeTimeout_{0};
  Clock::time_point writeDeadline_{};

  // The deadline of the read in progress (used on the strand only).
  net::steady_timer readTimer_{ex_};
  std::uint64_t readOp_ = 0;
  bool readPending_ = false;
  bool readTimedOut_ = false;

  std::mutex mu_;  // guards state_ (and the stream against a take-over)
  State state_ = State::Idle;
};

namespace {

class ChunkWriter final : public StreamWriter {
 public:
  explicit ChunkWriter(Session& session) : session_(session) {}

  helpers::Error Write(std::string_view data) override {
    if (failed_) return failed_;
    pending_.append(data);
    if (pending_.size() >= kStreamAutoFlush) return Flush();
    return {};
  }

  helpers::Error Flush() override {
    if (failed_) return failed_;
    if (pending_.empty()) return {};
    const error_code ec = session_.WriteChunk(pending_);
    pending_.clear();
    if (ec) failed_ = helpers::Error(ec.message());
    return failed_;
  }

  std::stop_token ShutdownToken() const override { return session_.ShutdownToken(); }

  bool Failed() const { return static_cast<bool>(failed_); }

 private:
  Session& session_;
  std::string pending_;
  helpers::Error failed_;
};

}  // namespace

bool Session::WriteStream(Context& ctx, unsigned version, bool head, bool keepAlive) {
  http::response<http::empty_body> res;
  PrepareHeader(res, ctx, version, keepAlive);
  res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  auto [ec, n] = Await(ex_, [&](auto done) {
    stream_.expires_at(writeDeadline_);
    http::async_write_header(stream_, sr, std::move(done));
  });
  (void)n;
  if (ec) return false;
  if (head) return true;

  ChunkWriter writer(*this);
  try {
    ctx.stream_(writer);
  } catch (const std::exception& e) {
    helpers::LogError("http stream writer failed", {{"path", ctx.Path()}, {"err", e.what()}});
    return false;
  } catch (...) {
    helpers::LogError("http stream writer failed", {{"path", ctx.Path()}});
    return false;
  }
  if (writer.Flush()) return false;
  auto last = http::make_chunk_last();
  auto [lec, ln] = Await(ex_, [&](auto done) {
    stream_.expires_at(writeDeadline_);
    net::async_write(stream_, last, std::move(done));
  });
  (void)ln;
  return !lec;
}

}  // namespace detail

// ----------------------------------------------------------------------------
// Context

Context::Context(RawRequest& req, std::stop_token shutdown, tcp::endpoint remote,
                 const std::vector<detail::Route>& routes, detail::Session* session)
    : req_(&req), shutdown_(std::move(shutdown)), remote_(remote), routes_(&routes), session_(session) {
  const std::string_view target = Target();
  std::string_view path = target;
  if (!target.empty() && target.front() != '/') {
    // Absolute form ("http://host/path?q"): keep the path and the query.
    const auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      const auto slash = target.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  if (path.empty()) path = "/";
  if (auto q = path.find('?'); q != std::string_view::npos) {
    query_ = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  if (auto h = path.find('#'); h != std::string_view::npos) path = path.substr(0, h);
  path_ = std::string(path);
}

std::string_view Context::Method() const { return Sv(req_->method_string()); }

std::string_view Context::Target() const { return Sv(req_->target()); }

std::optional<std::string> Context::Query(std::string_view name) const {
  std::string_view rest = query_;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto key = PercentDecode(rawKey, true);
    if (!key || *key != name) continue;
    auto value = PercentDecode(rawValue, true);
    return value ? std::move(*value) : std::string(rawValue);
  }
  return std::nullopt;
}

std::string Context::QueryValue(std::string_view name) const {
  auto v = Query(name);
  return v ? std::move(*v) : std::string();
}

std::string_view Context::Header(std::string_view name) const {
  auto it = req_->find(beast::string_view(name.data(), name.size()));
  return it == req_->end() ? std::string_view{} : Sv(it->value());
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

bool Context::IsWebSocketUpgrade() const { return beast::websocket::is_upgrade(*req_); }

void Context::SetHeader(std::string_view name, std::string_view value) {
  headers_.set(beast::string_view(name.data(), name.size()), beast::string_view(value.data(), value.size()));
}

void Context::Respond(unsigned status, std::string_view contentType, std::string body) {
  stream_ = nullptr;
  file_ = {};
  view_ = {};
  kind_ = Kind::Buffer;
  status_ = status;
  if (!contentType.empty()) SetHeader("Content-Type", contentType);
  body_ = std::move(body);
}

void Context::RespondView(unsigned status, std::string_view contentType, std::string_view body) {
  Respond(status, contentType, {});
  kind_ = Kind::View;
  view_ = body;
}

void Context::RespondText(unsigned status, std::string text) { Respond(status, kTextPlain, std::move(text)); }

void Context::SendFile(const std::filesystem::path& file, std::string_view attachmentName) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) {
      RespondText(404, "file not found");
    } else if (e == EACCES || e == EPERM) {
      RespondText(403, "forbidden");
    } else {
      RespondText(500, ErrnoText(e));
    }
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    RespondText(404, "file not found");
    return;
  }
  const std::string name = attachmentName.empty() ? file.filename().string() : std::string(attachmentName);
  std::string contentType(ContentTypeFor(name));
  if (contentType.empty()) {
    std::array<char, 512> head{};
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    contentType = SniffContentType(std::string_view(head.data(), got > 0 ? static_cast<std::size_t>(got) : 0));
  }
  beast::file f;
  f.native_handle(fd);  // the file now owns the descriptor
  http::file_body::value_type body;
  error_code ec;
  body.reset(std::move(f), ec);
  if (ec) {
    RespondText(500, ec.message());
    return;
  }
  stream_ = nullptr;
  body_.clear();
  view_ = {};
  SetHeader("Content-Type", contentType);
  SetHeader("Last-Modified", HttpDate(st.st_mtime));
  if (!attachmentName.empty()) {
    std::string quoted;
    for (char c : attachmentName) {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    SetHeader("Content-Disposition", "attachment; filename=\"" + quoted + "\"");
  }
  kind_ = Kind::File;
  status_ = 200;
  file_ = std::move(body);
}

void Context::Stream(unsigned status, StreamBody body) {
  body_.clear();
  view_ = {};
  file_ = {};
  kind_ = Kind::Stream;
  status_ = status;
  stream_ = std::move(body);
}

std::optional<TakenConnection> Context::TakeOver() {
  if (kind_ == Kind::TakenOver || session_ == nullptr) return std::nullopt;
  auto taken = session_->TakeOver(*req_);
  if (taken) {
    ClearResponse();
    kind_ = Kind::TakenOver;
  }
  return taken;
}

void Context::ClearResponse() {
  if (kind_ == Kind::TakenOver) return;
  kind_ = Kind::None;
  status_ = 200;
  headers_.clear();
  body_.clear();
  view_ = {};
  file_ = {};
  stream_ = nullptr;
}

helpers::Error Context::RunFrom(std::size_t first) {
  std::vector<std::pair<std::string, std::string>> params;
  for (std::size_t i = first; i < routes_->size(); ++i) {
    const detail::Route& r = (*routes_)[i];
    if (!r.Matches(path_, params)) continue;
    if (!r.Allows(Verb())) {
      if (!r.prefix) otherMethods_.insert(otherMethods_.end(), r.methods.begin(), r.methods.end());
      continue;
    }
    params_ = std::move(params);
    current_ = i;
    return r.handler(*this);
  }
  unhandled_ = true;
  return {};
}

helpers::Error Context::Next() { return RunFrom(current_ + 1); }

// ----------------------------------------------------------------------------
// Server::Impl

helpers::Error Server::Impl::Start(std::string_view address, int wantedPort, bool anyPort) {
  const std::string host = address.empty() ? std::string("0.0.0.0") : std::string(address);
  const std::string where = "listen tcp " + host + ":" + std::to_string(anyPort ? 0 : wantedPort);
  if (!anyPort && (wantedPort < 1 || wantedPort > 65535)) {
    return helpers::Error(where, helpers::Error("invalid port"));
  }
  error_code ec;
  const auto ip = net::ip::make_address_v4(host, ec);
  if (ec) return helpers::Error(where, helpers::Error("invalid IPv4 address"));

  {
    std::lock_guard lk(mu);
    if (phase != Phase::Idle) return helpers::Error(where, helpers::Error("server already started"));
  }

  auto newPool = std::make_shared<IoPool>(cfg.ioThreads);
  auto newAcceptor = std::make_unique<tcp::acceptor>(net::make_strand(newPool->Ioc()));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return helpers::Error(where, helpers::Error(ErrnoText(errno)));
  newAcceptor->assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return helpers::Error(where, helpers::Error(ec.message()));
  }
  newAcceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) newAcceptor->bind(tcp::endpoint(ip, static_cast<std::uint16_t>(anyPort ? 0 : wantedPort)), ec);
  if (!ec) newAcceptor->listen(net::socket_base::max_listen_connections, ec);
  if (!ec) newAcceptor->native_non_blocking(true, ec);
  if (ec) return helpers::Error(where, helpers::Error(ec.message()));
  const auto bound = newAcceptor->local_endpoint(ec);
  if (ec) return helpers::Error(where, helpers::Error(ec.message()));

  {
    std::lock_guard lk(mu);
    if (phase != Phase::Idle) return helpers::Error(where, helpers::Error("server already started"));
    pool = std::move(newPool);
    acceptor = std::move(newAcceptor);
    retryTimer = std::make_unique<net::steady_timer>(acceptor->get_executor());
    port = bound.port();
    phase = Phase::Serving;
  }
  net::post(acceptor->get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->DoAccept();
  });
  return {};
}

void Server::Impl::DoAccept() {
  acceptor->async_wait(tcp::acceptor::wait_read, [weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock()) self->OnReadable(ec);
  });
}

void Server::Impl::OnReadable(error_code ec) {
  if (stopping || ec == net::error::operation_aborted || !acceptor->is_open()) return;
  if (ec) {
    helpers::LogError("http accept failed", {{"err", ec.message()}});
    RetryLater();
    return;
  }
  for (;;) {
    const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      OnAccepted(fd);
      continue;
    }
    const int e = errno;
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) break;
    // Out of descriptors or memory: back off instead of spinning.
    helpers::LogError("http accept failed", {{"err", ErrnoText(e)}});
    RetryLater();
    return;
  }
  DoAccept();
}

void Server::Impl::RetryLater() {
  retryTimer->expires_after(std::chrono::milliseconds(100));
  retryTimer->async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self || ec || self->stopping) return;
    self->DoAccept();
  });
}

void Server::Impl::OnAccepted(int fd) {
  tcp::socket sock(net::make_strand(pool->Ioc()));
  error_code ec;
  sock.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  sock.set_option(tcp::no_delay(true), ec);

  std::shared_ptr<detail::Session> session;
  {
    std::lock_guard lk(mu);
    if (stopping) {
      sock.close(ec);
      return;
    }
    if (sessions.size() >= cfg.maxConnections) {
      // Refused below, outside the lock.
    } else {
      session = std::make_shared<detail::Session>(*this, nextId++, std::move(sock));
      sessions.emplace(session->id, session);
    }
  }
  if (!session) {
    Refuse(std::move(sock));
    return;
  }
  try {
    std::thread([impl = shared_from_this(), session]() mutable {
      helpers::SetThreadName("http.conn");
      session->Run();
      impl->Finished(session->id);
      session.reset();
      impl.reset();
    }).detach();
  } catch (const std::system_error& e) {
    helpers::LogError("http connection thread could not start", {{"err", e.what()}});
    Finished(session->id);
    session->ForceClose();
  }
}

// Over the connection cap: a short 503 and close, without a thread. After
// the answer the connection is read until the client closes it (or a short
// time-out), so that the client sees the answer instead of a reset.
namespace {
struct BusyReply : std::enable_shared_from_this<BusyReply> {
  explicit BusyReply(tcp::socket sock) : stream(std::move(sock)) {}
  void Start() {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 20\r\nConnection: close\r\n\r\ntoo many connections";
    stream.expires_after(kLingerTime);
    net::async_write(stream, net::const_buffer(kBusy.data(), kBusy.size()),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) {
                         self->stream.close();
                         return;
                       }
                       error_code ignored;
                       self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                       self->Drain();
                     });
  }
  void Drain() {
    stream.async_read_some(net::buffer(scratch), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        self->stream.close();
        return;
      }
      self->Drain();
    });
  }
  beast::tcp_stream stream;
  std::array<char, 1024> scratch{};
};
}  // namespace

void Server::Impl::Refuse(tcp::socket sock) { std::make_shared<BusyReply>(std::move(sock))->Start(); }

void Server::Impl::Finished(std::uint64_t id) {
  std::lock_guard lk(mu);
  sessions.erase(id);
  cv.notify_all();
}

helpers::Error Server::Impl::Shutdown(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lk(mu);
    if (phase == Phase::Idle || phase == Phase::Stopped) {
      phase = Phase::Stopped;
      stopping = true;
      cv.notify_all();
      return {};
    }
    phase = Phase::Stopping;
    stopping = true;
  }
  stopSource.request_stop();

  // No new connections.
  Await(acceptor->get_executor(), [&](auto done) {
    error_code ec;
    acceptor->close(ec);
    retryTimer->cancel();
    done(ec, 0);
  });

  // Connections that wait for a request end now; running requests finish
  // and their connections close after the response.
  std::vector<std::shared_ptr<detail::Session>> open;
  {
    std::lock_guard lk(mu);
    for (auto& [id, s] : sessions) open.push_back(s);
  }
  for (auto& s : open) s->CancelIfIdle();
  open.clear();

  helpers::Error err;
  std::unique_lock lk(mu);
  if (!cv.wait_for(lk, timeout, [&] { return sessions.empty(); })) {
    const std::size_t left = sessions.size();
    for (auto& [id, s] : sessions) open.push_back(s);
    lk.unlock();
    for (auto& s : open) s->ForceClose();
    open.clear();
    err = helpers::Error("http server shutdown", helpers::Error(std::to_string(left) + " connection(s) still open after " +
                                                                std::to_string(timeout.count()) + " ms"));
    lk.lock();
  }
  phase = Phase::Stopped;
  cv.notify_all();
  return err;
}

helpers::Error Server::Impl::Wait() {
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return phase == Phase::Stopped || phase == Phase::Idle; });
  return {};
}

// ----------------------------------------------------------------------------
// Server

Server::Server(ServerConfig config) : impl_(std::make_shared<Impl>(config)) {}

Server::~Server() {
  bool running;
  {
    std::lock_guard lk(impl_->mu);
    running = impl_->phase == Impl::Phase::Serving;
  }
  if (running) (void)impl_->Shutdown(std::chrono::seconds(5));
}

const ServerConfig& Server::Config() const { return impl_->cfg; }

void Server::SetLimitsHook(LimitsHook hook) {
  std::lock_guard lk(impl_->mu);
  if (impl_->phase != Impl::Phase::Idle) {
    helpers::LogError("http server: limits hook set after start; ignored");
    return;
  }
  impl_->limits = std::move(hook);
}

void Server::Handle(std::vector<http::verb> methods, std::string path, Handler handler) {
  std::lock_guard lk(impl_->mu);
  if (impl_->phase != Impl::Phase::Idle) {
    helpers::LogError("http server: route registered after start; ignored", {{"path", path}});
    return;
  }
  impl_->routes.push_back(MakeRoute(std::move(methods), std::move(path), std::move(handler), false));
}

void Server::Get(std::string path, Handler handler) { Handle({http::verb::get}, std::move(path), std::move(handler)); }

void Server::Post(std::string path, Handler handler) {
  Handle({http::verb::post}, std::move(path), std::move(handler));
}

void Server::Use(std::string prefix, Handler handler) {
  std::lock_guard lk(impl_->mu);
  if (impl_->phase != Impl::Phase::Idle) {
    helpers::LogError("http server: route registered after start; ignored", {{"path", prefix}});
    return;
  }
  impl_->routes.push_back(MakeRoute({}, std::move(prefix), std::move(handler), true));
}

helpers::Error Server::Start(std::string_view address, int port) { return impl_->Start(address, port, false); }

helpers::Error Server::StartOnFreePort(std::string_view address) { return impl_->Start(address, 0, true); }

std::uint16_t Server::Port() const { return impl_->port; }

helpers::Error Server::Wait() { return impl_->Wait(); }

helpers::Error Server::ListenAndServe(std::string_view address, int port) {
  if (helpers::Error err = Start(address, port)) return err;
  return Wait();
}

helpers::Error Server::Shutdown(std::chrono::milliseconds timeout) { return impl_->Shutdown(timeout); }

std::size_t Server::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

std::stop_token Server::ShutdownToken() const { return impl_->stopSource.get_token(); }

}  // namespace web
