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

std::uint64_t Session::Promised() {
  std::lock_guard lk(deferMu_);
  promised_ = true;
  return requestNumber_;
}

void Session::Answered(std::uint64_t request, const std::function<void(Context&)>& fill) {
  {
    std::lock_guard lk(deferMu_);
    // A promise of an earlier request (already answered otherwise) must not
    // answer this one.
    if (!promised_ || request != requestNumber_) return;
    promised_ = false;
    if (handlerRunning_) {
      // The handler's own thread sends it as the handler returns.
      earlyAnswer_ = true;
      earlyFill_ = fill;
      return;
    }
  }
  if (fill) RunFill(fill);
  net::post(ex_, [self = shared_from_this()] { self->OnAnswered(); });
}

void Session::RunFill(const std::function<void(Context&)>& fill) {
  try {
    fill(*ctx_);
  } catch (...) {
    helpers::LimitedError("http handler failed", {{"method", ctx_->Method()}, {"path", ctx_->Path()}});
    ctx_->ClearResponse();
    ctx_->RespondText(500, "internal server error");
  }
}

void Session::OnHandlerReturned(bool wait) {
  BOOST_ASSERT(onStrand());
  if (wait) {
    // The context is the promise keeper's now (a body reader or a slow-lane
    // task on a worker may be filling it this moment): nothing of it is read
    // here until OnAnswered. A handler that gave a promise neither failed nor
    // took the connection over (either voids the promise).
    if (ended_) return;
    awaiting_ = true;
    selfHold_ = shared_from_this();
    if (!pieces_) WatchPeer();
    return;
  }
  if (ctx_->kind_ == Context::Kind::TakenOver) {
    // The stream is no longer ours; the connection leaves the count when
    // its taker lets the stream go (TakenLease).
    phase_ = Phase::TakenOver;
    ended_ = true;
    ctx_.reset();
    request_.reset();
    return;
  }
  if (ended_) {
    // Cut while its handler ran: a stream it opened is never written, and
    // its producer learns so.
    if (ctx_->streamState_) ctx_->streamState_->Fail(helpers::Error("connection closed"));
    return;
  }
  WriteResponse();
}

void Session::OnAnswered() {
  BOOST_ASSERT(onStrand());
  if (!awaiting_) return;
  awaiting_ = false;
  selfHold_.reset();
  if (ended_) return;
  // The watching read ends first.
  if (watching_) return StopWatching(&Session::WriteResponse);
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
  if (ended_ || watching_ || peerDone_ || buffer_.size() >= kIdleBufferKept) return;
  watching_ = true;
  stream_.socket().async_read_some(
      buffer_.prepare(kIdleRead),
      [self = shared_from_this()](error_code ec, std::size_t n) { self->OnPeerRead(ec, n); });
}

void Session::OnPeerRead(error_code ec, std::size_t n) {
  BOOST_ASSERT(onStrand());
  watching_ = false;
  buffer_.commit(n);
  if (ended_) return;
  if (afterWatch_ != nullptr) return (this->*std::exchange(afterWatch_, nullptr))();
  if (ec == net::error::eof) {
    peerDone_ = true;
    if (!awaiting_) return End();
    if (buffer_.size() == 0) keepAlive_ = false;  // no next request can come
    return;
  }
  if (ec) return End();
  WatchPeer();
}

void Session::StopWatching(void (Session::*next)()) {
  BOOST_ASSERT(onStrand());
  afterWatch_ = next;
  error_code ignored;
  stream_.socket().cancel(ignored);
}

}  // namespace web::detail
