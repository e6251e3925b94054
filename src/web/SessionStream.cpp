#include <boost/asio/write.hpp>
#include <boost/assert.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "helpers/LogLimiter.hpp"
#include "web/Session.hpp"
#include "web/StreamState.hpp"

// A streamed answer (Context::OpenStream): its header, then what its
// producers flush, written by the strand from the stream's buffer.
namespace web::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// The lines about stream clients cut for lagging: one host with many such
// clients must not fill the log.
helpers::LogLimiter& StreamLog() {
  static helpers::LogLimiter limiter;
  return limiter;
}

// A streamed response's header and the serializer that writes it.
struct StreamHead {
  http::response<http::empty_body> res;
  http::response_serializer<http::empty_body> sr{res};
};

}  // namespace

std::shared_ptr<StreamState> Session::NewStream() {
  return std::make_shared<StreamState>(weak_from_this(), core_.StopSource.get_token(), version_ >= 11);
}

void Session::StartStream() {
  BOOST_ASSERT(onStrand());
  Context& ctx = *cur_->ctx;
  out_.stream = ctx.streamState_;
  if (!out_.stream) return End();
  // HTTP/1.0 knows no chunks: the body goes as it is and the connection's
  // close ends it.
  if (!out_.stream->Chunked()) keepAlive_ = false;
  auto head = std::make_shared<StreamHead>();
  PrepareHeader(head->res, ctx.status_, ctx.headers_, version_, keepAlive_);
  if (out_.stream->Chunked()) head->res.chunked(true);
  out_.message = head;
  stream_.expires_at(writeDeadline_);
  http::async_write_header(stream_, head->sr, [self = shared_from_this()](error_code ec, std::size_t) {
    if (self->ended_) return;
    if (ec) {
      self->End();
      return;
    }
    auto state = self->out_.stream;
    if (self->head_) {
      state->Fail(helpers::Error("stream ended"));
      self->AfterResponse({});
      return;
    }
    state->Started();
    self->cur_.reset();  // an open stream's handle lives with its producer
    self->StreamChunkStep();
    self->WatchPeer();  // its client's leaving ends it
  });
}

void Session::StreamChunkStep() {
  BOOST_ASSERT(onStrand());
  if (ended_ || !out_.stream) return;
  auto state = out_.stream;
  auto bytes = std::make_shared<std::string>();
  switch (state->Next(*bytes)) {
    case StreamState::Step::Wait:
      return;
    case StreamState::Step::Failed:
      End();
      return;
    case StreamState::Step::Last:
      if (!state->Chunked()) return AfterResponse({});
      stream_.expires_at(writeDeadline_);
      net::async_write(stream_, http::make_chunk_last(),
                       [self = shared_from_this()](error_code ec, std::size_t) { self->AfterResponse(ec); });
      return;
    case StreamState::Step::Bytes:
      stream_.expires_at(writeDeadline_);
      net::async_write(stream_, net::buffer(*bytes),
                       [self = shared_from_this(), state, bytes](error_code ec, std::size_t) {
                         if (self->ended_) return;
                         if (ec) {
                           state->Fail(helpers::Error(ec.message()));
                           self->End();
                           return;
                         }
                         state->Written(bytes->size());
                         self->StreamChunkStep();
                       });
      return;
  }
}

// A client that fell more than kStreamMaxBacklog behind its stream. Said
// even when the session has ended already: a write that completed after the
// stream failed ends it (StreamChunkStep) before this runs, and the cut is
// still the client's lag.
void Session::CutSlowStream() {
  BOOST_ASSERT(onStrand());
  StreamLog().Log(helpers::LogLevel::Warn, "http stream client too slow, closed",
                  {{"addr", remote_.address().to_string()}, {"backlog", kStreamMaxBacklog}});
  End();
}

}  // namespace web::detail
