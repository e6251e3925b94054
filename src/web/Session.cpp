#include "web/Session.hpp"

#include <time.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/assert.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "web/StreamState.hpp"

// One connection: its life, its deadlines, reading a request, handing it to
// a worker and writing the answer. A body taken as it arrives
// (SessionBody.cpp), an answer given later and the watch on the client
// meanwhile (SessionAnswers.cpp) and a streamed answer (SessionStream.cpp)
// live apart.
namespace web::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// How long a refused connection is still read (and its data thrown away)
// after the refusal was sent, so that the client sees the answer instead of
// a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// Deadlines are kept this far from the clock's overflow (a 365-day write
// time-out is real: event streams).
constexpr auto kLongestDeadline = std::chrono::hours(24 * 365 * 10);

std::string_view Sv(beast::string_view s) { return {s.data(), s.size()}; }

std::chrono::milliseconds OrDefault(std::chrono::seconds chosen, std::chrono::milliseconds fallback) {
  return chosen.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(chosen) : fallback;
}

Clock::time_point DeadlineAfter(std::chrono::milliseconds after) {
  return Clock::now() + std::min<std::chrono::milliseconds>(after, kLongestDeadline);
}

// Held by whoever took a connection over: keeps the I/O threads alive, and
// the connection in the server's count (so the shutdown waits for it, within
// its time-out) until the taken stream has been let go.
struct TakenLease {
  std::shared_ptr<IoPool> Io;
  std::weak_ptr<ServerCore> Core;
  std::uint64_t Id = 0;
  ~TakenLease() {
    if (auto c = Core.lock()) c->Registry.Finished(Id);
  }
};

}  // namespace

std::optional<std::pair<unsigned, std::string>> BodyRefusal(error_code ec) {
  if (ec == http::error::body_limit) return std::pair<unsigned, std::string>{413, "request body too large"};
  if (ec == beast::error::timeout) return std::pair<unsigned, std::string>{408, "request timeout"};
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
    return std::pair<unsigned, std::string>{400, "bad request"};
  }
  return std::nullopt;
}

std::string_view CurrentHttpDate() {
  thread_local std::int64_t second = -1;
  thread_local std::string text;
  const std::int64_t now = ::time(nullptr);
  if (now != second) {
    text = HttpDate(now);
    second = now;
  }
  return text;
}

// ----------------------------------------------------------------------------
// Session

Session::Session(ServerCore& core, std::uint64_t id, std::uint32_t peer, tcp::socket sock)
    : Id(id),
      Peer(peer),
      core_(core),
      ex_(sock.get_executor()),
      stream_(std::move(sock)),
      readTimer_(ex_),
      trickleTimer_(ex_) {
  error_code ec;
  remote_ = stream_.socket().remote_endpoint(ec);
  idleSince_ = Clock::now().time_since_epoch().count();
}

Session::~Session() = default;

bool Session::onStrand() const {
  const auto* strand = ex_.target<net::strand<net::io_context::executor_type>>();
  return strand != nullptr && strand->running_in_this_thread();
}

void Session::Start() {
  net::post(ex_, [self = shared_from_this()] { self->WaitForRequest(); });
}

void Session::CloseIfWaiting(bool alsoReadingHeader) {
  net::post(ex_, [self = shared_from_this(), alsoReadingHeader] {
    if (self->ended_) return;
    const Phase p = self->phase_.load();
    if (p == Phase::Waiting || (alsoReadingHeader && p == Phase::ReadingHeader)) self->End();
  });
}

void Session::ForceClose() {
  core_.Registry.CloseStarted();
  net::post(ex_, [self = shared_from_this()] {
    bool taken = false;
    {
      std::lock_guard lk(self->mu_);
      taken = self->taken_;
    }
    if (!taken) self->End();
    self->core_.Registry.CloseDone();
  });
}

void Session::End() {
  BOOST_ASSERT(onStrand());
  if (ended_) return;
  ended_ = true;
  phase_ = Phase::Ended;
  {
    std::lock_guard lk(mu_);
    if (!taken_) {
      socketGone_ = true;
      error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream_.close();
    }
  }
  ++readGen_;
  readTimer_.cancel();
  trickleTimer_.cancel();
  if (out_.stream) {
    out_.stream->Fail(helpers::Error("connection closed"));
    out_.stream.reset();
  }
  if (cur_) {
    if (cur_->pieces) cur_->pieces->Fail(helpers::Error("connection closed"));
    {
      // A promise kept from now on has nobody to answer: it runs nothing.
      std::lock_guard lk(cur_->mu);
      cur_->promised = false;
      cur_->over = true;
    }
    // Whoever keeps something for its answer (an upload waiting for room)
    // lets it go now.
    cur_->abandoned.request_stop();
  }
  auto held = std::move(pending_.selfHold);  // let go when End returns
  pending_.Reset();
  bool taken;
  {
    std::lock_guard lk(mu_);
    taken = taken_;
  }
  if (!taken) core_.Registry.Finished(Id);  // a taken connection leaves with its lease
}

// The deadlines only move a time: one timer wait runs lazily behind them and
// looks at them when it expires, so a request costs no timer operation.
void Session::ArmReadDeadline(Clock::time_point deadline) {
  readTimedOut_ = false;
  readDeadline_ = deadline;
  WakeTimerBy(deadline);
}

void Session::DisarmReadDeadline() { readDeadline_ = Clock::time_point::max(); }

void Session::WakeTimerBy(Clock::time_point deadline) {
  BOOST_ASSERT(onStrand());
  if (timerArmed_ && timerAt_ <= deadline) return;
  // Not later than a read time-out from now: the deadline of the next
  // header then falls after it, and the wait need not move.
  timerAt_ = std::min(deadline, DeadlineAfter(core_.Config.readTimeout));
  timerArmed_ = true;
  const std::uint64_t gen = ++readGen_;
  readTimer_.expires_at(timerAt_);
  readTimer_.async_wait([weak = weak_from_this(), gen](error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->readGen_ != gen) return;
    self->OnTimer();
  });
}

void Session::OnTimer() {
  BOOST_ASSERT(onStrand());
  timerArmed_ = false;
  if (ended_) return;
  const auto now = Clock::now();
  if (now >= writeDue_) {
    End();  // a client that does not take its answer
    return;
  }
  if (now >= readDeadline_) {
    readDeadline_ = Clock::time_point::max();
    // The read is cancelled, not the socket closed, so that a refusal can
    // still be sent.
    readTimedOut_ = true;
    error_code ignored;
    stream_.socket().cancel(ignored);
  }
  const auto next = std::min(readDeadline_, writeDue_);
  if (next != Clock::time_point::max()) WakeTimerBy(next);
}

error_code Session::ReadOutcome(error_code ec) {
  if (ec == net::error::operation_aborted && readTimedOut_) return beast::error::timeout;
  return ec;
}

void Session::WaitForRequest() {
  BOOST_ASSERT(onStrand());
  if (ended_) return;
  if (core_.Stopping) {
    End();
    return;
  }
  // Each concern of the connection starts afresh; the request before is gone.
  parser_.reset();
  intake_.Reset();
  cur_.reset();
  out_.Reset();
  if (buffer_.size() > 0) {  // a pipelined request is already here
    ReadHeader();
    return;
  }
  // An idle connection holds no parser and no thread, and a small buffer
  // into which the next request's first bytes are read (a read tried at
  // once, and otherwise left with the reactor, which costs no system call
  // beyond it).
  if (buffer_.capacity() > kIdleBufferKept) buffer_.shrink_to_fit();
  const auto now = Clock::now();
  idleSince_ = now.time_since_epoch().count();
  phase_ = Phase::Waiting;
  ArmReadDeadline(now + std::min<std::chrono::milliseconds>(
                            first_ ? core_.Config.readTimeout : core_.Config.idleTimeout, kLongestDeadline));
  first_ = false;
  stream_.socket().async_read_some(buffer_.prepare(std::max(kIdleRead, buffer_.capacity())),
                                   [self = shared_from_this()](error_code ec, std::size_t n) {
                                     self->buffer_.commit(n);
                                     self->DisarmReadDeadline();
                                     if (self->ended_) return;
                                     if (ec) {
                                       self->End();  // the idle time-out, or the connection failed or closed
                                       return;
                                     }
                                     self->ReadHeader();
                                   });
}

void Session::ReadHeader() {
  BOOST_ASSERT(onStrand());
  phase_ = Phase::ReadingHeader;
  parser_.emplace();
  parser_->header_limit(core_.Config.headerLimit);
  // The server-wide limit first: a header announcing more is refused at
  // once; the per-path limit follows once the path is known.
  parser_->body_limit(core_.Config.bodyLimit);
  // The whole header must arrive within the read time-out of its first
  // byte, however slowly it trickles in.
  ArmReadDeadline(DeadlineAfter(core_.Config.readTimeout));
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->OnHeader(ec); });
}

void Session::OnHeader(error_code ec) {
  BOOST_ASSERT(onStrand());
  DisarmReadDeadline();
  if (ended_) return;
  ec = ReadOutcome(ec);
  if (ec) {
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
      End();
    }
    return;
  }
  phase_ = Phase::Busy;
  headerAt_ = Clock::now();
  const auto& header = parser_->get();
  if (auto refusal = text::StrictnessRefusal(header); !refusal.empty()) {
    Refuse(400, std::string(refusal));
    return;
  }

  const Limits lim = core_.LimitsFor ? core_.LimitsFor(header.base()) : Limits{};
  readTimeout_ = OrDefault(lim.readTimeout, core_.Config.readTimeout);
  writeTimeout_ = OrDefault(lim.writeTimeout, core_.Config.writeTimeout);
  const std::uint64_t bodyLimit = lim.bodyLimit > 0 ? lim.bodyLimit : core_.Config.bodyLimit;
  if (auto length = parser_->content_length(); length && *length > bodyLimit) {
    Refuse(413, "request body too large");
    return;
  }
  parser_->body_limit(bodyLimit);
  if (parser_->is_done()) {
    RunRequest();
    return;
  }
  const bool expectContinue = text::IEquals(Sv(header[http::field::expect]), "100-continue");
  if (lim.streamBody && !StartBodyPieces(bodyLimit)) return;  // `header` goes with the parser
  if (expectContinue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_at(headerAt_ + readTimeout_);
    net::async_write(stream_, net::const_buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](error_code wec, std::size_t) {
                       if (self->ended_) return;
                       self->stream_.expires_never();
                       if (wec) {
                         self->End();
                         return;
                       }
                       self->ReadBody();
                     });
    return;
  }
  ReadBody();
}

void Session::ReadBody() {
  BOOST_ASSERT(onStrand());
  ArmReadDeadline(headerAt_ + readTimeout_);
  if (intake_.parser) return ReadBodyPieces();
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](error_code ec, std::size_t) { self->OnBody(ec); });
}

void Session::OnBody(error_code ec) {
  BOOST_ASSERT(onStrand());
  DisarmReadDeadline();
  if (ended_) return;
  ec = ReadOutcome(ec);
  if (auto refusal = BodyRefusal(ec)) {
    Refuse(refusal->first, std::move(refusal->second));
  } else if (ec) {
    End();
  } else {
    RunRequest();
  }
}

bool Session::RunRequest() {
  BOOST_ASSERT(onStrand());
  if (!intake_.parser) {
    cur_ = std::make_shared<Exchange>();
    cur_->request = std::make_unique<RawRequest>(parser_->release());
  }
  parser_.reset();
  const RawRequest& req = *cur_->request;
  head_ = req.method() == http::verb::head;
  version_ = req.version();
  keepAlive_ = req.keep_alive();
  // Handlers may block: they run on a worker, never on this I/O thread.
  if (!core_.Workers->Post([self = shared_from_this(), e = cur_] { self->RunHandler(e); })) {
    Refuse(503, "server busy");
    return false;
  }
  return true;
}

void Session::RunHandler(const std::shared_ptr<Exchange>& e) {
  e->ctx.reset(new Context(*e->request, core_.StopSource.get_token(), remote_, core_.Routes, this, e.get()));
  Context& ctx = *e->ctx;
  ctx.pieces_ = e->pieces;
  {
    std::lock_guard lk(e->mu);
    e->handlerRunning = true;
  }
  ctx.Dispatch();
  std::function<void(Context&)> fill;
  bool early = false;
  bool wait = false;
  std::shared_ptr<Responder> voided;  // let go after the lock: its end takes the lock too
  {
    std::lock_guard lk(e->mu);
    e->handlerRunning = false;
    if (ctx.failed_ || ctx.kind_ == Context::Kind::TakenOver) {
      // The handler's failure is the answer; a promise it gave is void.
      e->promised = false;
      e->earlyAnswer = false;
      e->earlyFill = nullptr;
      ctx.bodyReader_ = nullptr;
      ctx.blockingWork_ = nullptr;
      voided = std::move(ctx.laterPromise_);
    }
    early = std::exchange(e->earlyAnswer, false);
    fill = std::move(e->earlyFill);
    e->earlyFill = nullptr;
    wait = e->promised;
    if (wait) {
      // Posted under the lock: the promise's answer, which takes it too,
      // reaches the strand after this.
      net::post(ex_, [self = shared_from_this(), e] { self->OnHandlerReturned(e, true); });
    }
  }
  if (ctx.bodyReader_) return ConsumeBody(e);
  if (ctx.blockingWork_) {
    auto promise = std::move(ctx.laterPromise_);
    auto work = std::move(ctx.blockingWork_);
    ctx.blockingWork_ = nullptr;
    const bool posted = core_.Workers->Post([promise, work] { promise->Answer(work); }, /*slow=*/true);
    if (!posted) promise->Answer([](Context& c) { c.RespondText(503, "server busy"); });
    return;
  }
  if (wait) return;  // written when the promise is kept (OnAnswered)
  if (early && fill) RunFill(*e, fill);
  net::post(ex_, [self = shared_from_this(), e] { self->OnHandlerReturned(e, false); });
}

std::optional<TakenConnection> Session::TakeOver(RawRequest& req) {
  std::lock_guard lk(mu_);
  if (taken_ || socketGone_) return std::nullopt;
  taken_ = true;
  phase_ = Phase::TakenOver;  // out of the server's reach from now on
  // No operation of this session is pending: the request has been read and
  // nothing is written while its handler runs.
  stream_.expires_never();
  auto lease = std::make_shared<TakenLease>();
  lease->Io = core_.Io;
  lease->Core = core_.WeakSelf;
  lease->Id = Id;
  return TakenConnection{std::move(stream_), std::move(req), std::move(lease)};
}

template <class Message>
void Session::SendMessage(std::shared_ptr<Message> msg) {
  out_.message = msg;
  writeDue_ = writeDeadline_;
  WakeTimerBy(writeDue_);
  http::async_write(stream_, *msg,
                    [self = shared_from_this()](error_code ec, std::size_t) { self->AfterResponse(ec); });
}

// The common answer, a body in memory on a kept HTTP/1.1 connection, goes
// out as a header written here and the body as it lies (no copy), byte for
// byte what the general path writes. Anything else (a header that shapes the
// message itself, a status without a body, HTTP/1.0, a closing connection)
// takes the general path: false.
bool Session::WritePlain(std::string_view body) {
  const Context& ctx = *cur_->ctx;
  const unsigned status = ctx.status_;
  if (version_ != 11 || !keepAlive_ || status < 200 || status > 999 || status == 204 || status == 304) return false;
  bool hasDate = false;
  for (const auto& f : ctx.headers_) {
    const auto name = f.name();
    if (name == http::field::connection || name == http::field::content_length ||
        name == http::field::transfer_encoding) {
      return false;
    }
    hasDate = hasDate || name == http::field::date;
  }
  std::string& h = out_.headText;
  h.assign("HTTP/1.1 ");
  h.push_back(static_cast<char>('0' + status / 100));
  h.push_back(static_cast<char>('0' + status / 10 % 10));
  h.push_back(static_cast<char>('0' + status % 10));
  h.push_back(' ');
  h.append(Sv(http::obsolete_reason(static_cast<http::status>(status)))).append("\r\n");
  for (const auto& f : ctx.headers_) h.append(Sv(f.name_string())).append(": ").append(Sv(f.value())).append("\r\n");
  if (!hasDate) h.append("Date: ").append(CurrentHttpDate()).append("\r\n");
  h.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  const std::array<net::const_buffer, 2> bufs{net::buffer(h), net::const_buffer(body.data(), head_ ? 0 : body.size())};
  writeDue_ = writeDeadline_;
  WakeTimerBy(writeDue_);
  net::async_write(stream_, bufs, [self = shared_from_this()](error_code ec, std::size_t) { self->AfterResponse(ec); });
  return true;
}

void Session::WriteResponse() {
  BOOST_ASSERT(onStrand());
  if (ended_) return;
  Exchange& e = *cur_;
  if (e.bodyRefusal) return Refuse(e.bodyRefusal->first, std::move(e.bodyRefusal->second));
  if (e.pieces && !e.pieces->Complete()) {
    // Answered before the whole body was read: what is left of it cannot be
    // told from a next request.
    keepAlive_ = false;
    e.pieces->Fail(helpers::Error("body not read"));
  }
  Context& ctx = *e.ctx;
  // A stream opened and then replaced by another answer (a failure's) is
  // never written: its producer learns so at once.
  if (ctx.streamState_ && ctx.kind_ != Context::Kind::OpenStream) {
    ctx.streamState_->Fail(helpers::Error("stream not sent"));
  }
  keepAlive_ = keepAlive_ && !core_.Stopping && !text::HasToken(Sv(ctx.headers_[http::field::connection]), "close");
  writeDeadline_ = DeadlineAfter(writeTimeout_);
  const auto status = ctx.status_;
  auto bodiless = [&](std::uint64_t length) {
    auto res = std::make_shared<http::response<http::empty_body>>();
    PrepareHeader(*res, status, ctx.headers_, version_, keepAlive_);
    res->content_length(length);
    SendMessage(std::move(res));
  };
  switch (ctx.kind_) {
    case Context::Kind::None:
    case Context::Kind::Buffer: {
      if (WritePlain(ctx.body_)) return;
      if (head_) return bodiless(ctx.body_.size());
      auto res = std::make_shared<http::response<http::string_body>>();
      PrepareHeader(*res, status, ctx.headers_, version_, keepAlive_);
      res->body() = std::move(ctx.body_);
      res->prepare_payload();
      return SendMessage(std::move(res));
    }
    case Context::Kind::View: {
      if (WritePlain(ctx.view_)) return;
      if (head_) return bodiless(ctx.view_.size());
      auto res = std::make_shared<http::response<http::span_body<const char>>>();
      PrepareHeader(*res, status, ctx.headers_, version_, keepAlive_);
      res->body() = http::span_body<const char>::value_type(ctx.view_.data(), ctx.view_.size());
      res->prepare_payload();
      return SendMessage(std::move(res));
    }
    case Context::Kind::File: {
      if (head_) return bodiless(ctx.file_.size());
      auto res = std::make_shared<http::response<http::file_body>>();
      PrepareHeader(*res, status, ctx.headers_, version_, keepAlive_);
      res->body() = std::move(ctx.file_);
      res->prepare_payload();
      return SendMessage(std::move(res));
    }
    case Context::Kind::OpenStream:
      return StartStream();
    case Context::Kind::TakenOver:
      return End();
  }
  End();
}

void Session::AfterResponse(error_code ec) {
  BOOST_ASSERT(onStrand());
  if (ended_) return;
  stream_.expires_never();
  writeDue_ = Clock::time_point::max();
  out_.Reset();
  cur_.reset();
  if (ec) {
    End();
    return;
  }
  // A stream's watching read ends first.
  if (watch_.watching) return StopWatching(&Session::NextRequest);
  NextRequest();
}

void Session::NextRequest() {
  BOOST_ASSERT(onStrand());
  if (!keepAlive_) {
    CloseGracefully();
    return;
  }
  WaitForRequest();
}

void Session::Refuse(unsigned status, std::string text) {
  BOOST_ASSERT(onStrand());
  phase_ = Phase::Busy;
  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
  res->set(http::field::content_type, text::kTextPlain);
  res->set(http::field::date, HttpDate(::time(nullptr)));
  res->keep_alive(false);
  res->body() = std::move(text);
  res->prepare_payload();
  out_.message = res;
  stream_.expires_after(core_.Config.writeTimeout);
  http::async_write(stream_, *res, [self = shared_from_this()](error_code ec, std::size_t) {
    if (self->ended_) return;
    self->out_.message.reset();
    if (ec) {
      self->End();
      return;
    }
    self->Linger();
  });
}

// Stops sending, reads what the client still sends for a short while (so
// the refusal is not lost to a reset), then closes.
void Session::Linger() {
  BOOST_ASSERT(onStrand());
  if (!scratch_) {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    scratch_ = std::make_unique<std::array<char, 16 * 1024>>();
    lingerUntil_ = Clock::now() + kLingerTime;
  }
  stream_.expires_at(lingerUntil_);
  stream_.async_read_some(net::buffer(*scratch_), [self = shared_from_this()](error_code ec, std::size_t n) {
    if (self->ended_) return;
    self->lingered_ += n;
    if (ec || self->lingered_ >= kLingerBytes) {
      self->End();
      return;
    }
    self->Linger();
  });
}

void Session::CloseGracefully() {
  BOOST_ASSERT(onStrand());
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  End();
}

}  // namespace web::detail
