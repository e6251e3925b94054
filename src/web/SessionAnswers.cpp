#include <boost/asio/post.hpp>
#include <boost/assert.hpp>

#include "helpers/LogLimiter.hpp"
#include "web/Session.hpp"
#include "web/StreamState.hpp"

// Answers given later (Context::Defer, Context::ReadBody, Context::Blocking)
// and the read that watches the client while the server reads nothing of it
// (an answer awaited, a stream written).
namespace web::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

void Session::Promised(Exchange& e) {
  std::lock_guard lk(e.mu);
  e.promised = !e.over;
}

void Session::Answered(Exchange& e, const std::function<void(Context&)>& fill) {
  {
    std::lock_guard lk(e.mu);
    // A promise of a request already answered otherwise, or whose connection
    // has ended, answers nothing.
    if (!e.promised) return;
    e.promised = false;
    if (e.handlerRunning) {
      // The handler's own thread sends it as the handler returns.
      e.earlyAnswer = true;
      e.earlyFill = fill;
      return;
    }
  }
  if (fill) RunFill(e, fill);
  net::post(ex_, [self = shared_from_this(), e = e.shared_from_this()] { self->OnAnswered(e); });
}

void Session::RunFill(Exchange& e, const std::function<void(Context&)>& fill) {
  Context& ctx = *e.ctx;
  try {
    fill(ctx);
  } catch (...) {
    helpers::LimitedError("http handler failed", {{"method", ctx.Method()}, {"path", ctx.Path()}});
    ctx.ClearResponse();
    ctx.RespondText(500, "internal server error");
  }
}

void Session::OnHandlerReturned(const std::shared_ptr<Exchange>& e, bool wait) {
  BOOST_ASSERT(onStrand());
  if (e != cur_) return;  // the connection has ended and moved on
  if (wait) {
    // The context is the promise keeper's now (a body reader or a slow-lane
    // task on a worker may be filling it this moment): nothing of it is read
    // here until OnAnswered. A handler that gave a promise neither failed nor
    // took the connection over (either voids the promise).
    if (ended_) return;
    pending_.awaiting = true;
    pending_.selfHold = shared_from_this();
    // The client is watched from the moment nothing of it is read any more:
    // at once, or once a body taken as it arrives is all in.
    if (!e->pieces || e->pieces->Complete()) WatchPeer();
    return;
  }
  Context& ctx = *e->ctx;
  if (ctx.kind_ == Context::Kind::TakenOver) {
    // The stream is no longer ours; the connection leaves the count when
    // its taker lets the stream go (TakenLease).
    phase_ = Phase::TakenOver;
    ended_ = true;
    cur_.reset();
    return;
  }
  if (ended_) {
    // Cut while its handler ran: a stream it opened is never written, and
    // its producer learns so.
    if (ctx.streamState_) ctx.streamState_->Fail(helpers::Error("connection closed"));
    return;
  }
  WriteResponse();
}

void Session::OnAnswered(const std::shared_ptr<Exchange>& e) {
  BOOST_ASSERT(onStrand());
  if (!pending_.awaiting || e != cur_) return;
  pending_.Reset();
  if (ended_) return;
  // The watching read ends first.
  if (watch_.watching) return StopWatching(&Session::WriteResponse);
  WriteResponse();
}

// A read on the socket while nothing else reads it. What it tells: the
// connection failed or was reset (ended at once); the client's end of
// stream, which while an answer is awaited only means that it has finished
// sending (the answer still goes out, then the connection closes), and on a
// stream that its client has gone (a stream's client sends nothing); bytes
// of a next request, kept for it (a few KiB at most, then the watch stops).
void Session::WatchPeer() {
  BOOST_ASSERT(onStrand());
  if (ended_ || watch_.watching || watch_.peerDone || buffer_.size() >= kIdleBufferKept) return;
  watch_.watching = true;
  stream_.socket().async_read_some(
      buffer_.prepare(kIdleRead),
      [self = shared_from_this()](error_code ec, std::size_t n) { self->OnPeerRead(ec, n); });
}

void Session::OnPeerRead(error_code ec, std::size_t n) {
  BOOST_ASSERT(onStrand());
  watch_.watching = false;
  buffer_.commit(n);
  if (ended_) return;
  if (watch_.after != nullptr) return (this->*std::exchange(watch_.after, nullptr))();
  if (ec == net::error::eof) {
    watch_.peerDone = true;
    if (!pending_.awaiting) return End();
    if (buffer_.size() == 0) keepAlive_ = false;  // no next request can come
    return;
  }
  if (ec) return End();
  WatchPeer();
}

void Session::StopWatching(void (Session::*next)()) {
  BOOST_ASSERT(onStrand());
  watch_.after = next;
  error_code ignored;
  stream_.socket().cancel(ignored);
}

}  // namespace web::detail
