#include <exception>

#include <boost/asio/post.hpp>
#include <boost/assert.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "helpers/LogLimiter.hpp"
#include "web/Session.hpp"

// A request body taken as it arrives (Limits::streamBody: uploads): read
// from the socket into two buffers (BodyPieces) while the handler's reader
// takes them, one short job on a worker per piece.
namespace web::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// A streamed body that keeps the reader waiting this long for its next bytes
// trickles in: from then on it holds no piece buffer while it waits.
constexpr auto kTrickleWait = std::chrono::milliseconds(200);

}  // namespace

// The handler starts now and takes the body piece by piece while it is read
// (ReadBodyPieces). False when the request was refused.
bool Session::StartBodyPieces(std::uint64_t bodyLimit) {
  intake_.parser.emplace(std::move(*parser_));
  intake_.parser->body_limit(bodyLimit);
  parser_.reset();
  cur_ = std::make_shared<Exchange>();
  cur_->pieces = std::make_shared<BodyPieces>([weak = weak_from_this()](const BodyPieces* p) {
    auto self = weak.lock();
    if (!self) return;
    net::post(self->ex_, [self, p] {
      if (self->cur_ && self->cur_->pieces.get() == p) self->ReadBodyPieces();
    });
  });
  cur_->request = std::make_unique<RawRequest>(intake_.parser->get().base());
  return RunRequest();
}

// Reads the next piece into a free buffer; pauses while the handler holds
// both.
void Session::ReadBodyPieces() {
  BOOST_ASSERT(onStrand());
  if (ended_ || !cur_ || !cur_->pieces || intake_.reading) return;
  BodyPieces& pieces = *cur_->pieces;
  if (pieces.Failed() || pieces.Complete()) return;
  if (readTimedOut_) return FailBody(beast::error::timeout);
  error_code unknown;  // taken as "none": the wait then tells
  if (buffer_.size() == 0 && stream_.socket().available(unknown) == 0) {
    // Nothing to parse yet: the buffers are taken once bytes are there. A
    // body that trickles in (its last wait was long) lets them go meanwhile;
    // one that streams in keeps them rather than allocate them again for
    // each piece.
    if (intake_.trickling) {
      ReleaseBodyBuffers();
    } else {
      // A wait that turns long lets them go from then on.
      trickleTimer_.expires_after(kTrickleWait);
      trickleTimer_.async_wait([weak = weak_from_this()](error_code ec) {
        auto self = weak.lock();
        // A wait that ended as the timer expired may have been followed by
        // a read into the buffers already: only a wait still under way
        // lets them go.
        if (ec || !self || self->ended_ || !self->cur_ || !self->cur_->pieces || !self->intake_.awaitingBytes) return;
        self->intake_.trickling = true;
        self->ReleaseBodyBuffers();
      });
    }
    intake_.reading = true;
    intake_.awaitingBytes = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->intake_.reading = false;
      self->intake_.awaitingBytes = false;
      if (!self->intake_.trickling) self->trickleTimer_.cancel();
      if (self->ended_) return;
      if ((ec = self->ReadOutcome(ec))) return self->FailBody(ec);
      self->ReadBodyPiece();
    });
    return;
  }
  ReadBodyPiece();
}

void Session::ReadBodyPiece() {
  BOOST_ASSERT(onStrand());
  if (ended_ || !cur_ || !cur_->pieces || intake_.reading) return;
  BodyPieces& pieces = *cur_->pieces;
  if (pieces.Failed() || pieces.Complete()) return;
  if (readTimedOut_) return FailBody(beast::error::timeout);
  char* buffer = pieces.TakeFree();
  if (buffer == nullptr) return;  // resumed when the handler frees one
  // The parser takes the body through the read buffer, and a read takes no
  // more than that buffer's free room: grown to a piece, one read fills a
  // piece when the socket holds that much (an idle connection's buffer of
  // 1 KiB would cut a large body into a thousand times more reads and
  // worker jobs).
  if (buffer_.capacity() < BodyPieces::kPieceSize) buffer_.reserve(BodyPieces::kPieceSize);
  auto& body = intake_.parser->get().body();
  body.data = buffer;
  body.size = BodyPieces::kPieceSize;
  body.more = true;
  intake_.reading = true;
  http::async_read_some(
      stream_, buffer_, *intake_.parser,
      [self = shared_from_this(), buffer](error_code ec, std::size_t) { self->OnBodyPiece(ec, buffer); });
}

void Session::OnBodyPiece(error_code ec, char* buffer) {
  BOOST_ASSERT(onStrand());
  intake_.reading = false;
  if (ended_) return;
  if (ec == http::error::need_buffer) ec = {};
  ec = ReadOutcome(ec);
  const bool last = !ec && intake_.parser->is_done();
  cur_->pieces->Put(buffer, ec ? 0 : BodyPieces::kPieceSize - intake_.parser->get().body().size, last);
  if (ec) return FailBody(ec);
  if (last) {
    DisarmReadDeadline();
    // Nothing of the client is read any more while its answer is awaited:
    // it is watched from now on, so that one that goes is seen at once.
    if (pending_.awaiting) WatchPeer();
    return;
  }
  ReadBodyPieces();
}

// A body that trickles in waits for its next bytes holding no buffer: the
// pieces go once neither is out, and the read buffer (empty while the strand
// waits) goes back to nothing.
void Session::ReleaseBodyBuffers() {
  BOOST_ASSERT(onStrand());
  cur_->pieces->ReleaseIfIdle();
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
}

// The handler learns of it from its next piece; the answer is the server's.
void Session::FailBody(error_code ec) {
  BOOST_ASSERT(onStrand());
  DisarmReadDeadline();
  keepAlive_ = false;
  cur_->bodyRefusal = BodyRefusal(ec);
  cur_->pieces->Fail(helpers::Error(cur_->bodyRefusal ? cur_->bodyRefusal->second : ec.message()));
  if (!cur_->bodyRefusal) End();
}

// The handler has returned; its reader takes the body from here on, one
// short job per piece on a worker. Each job holds the request it feeds: a
// worker that comes back late from a reader (one that served the uploads
// queued behind its own) finds its own request, whatever the connection has
// gone on to since.
void Session::ConsumeBody(const std::shared_ptr<Exchange>& e) {
  Context& ctx = *e->ctx;
  e->bodyReader = std::move(ctx.bodyReader_);
  ctx.bodyReader_ = nullptr;
  e->bodyPromise = std::move(ctx.laterPromise_);
  e->pieces->Consume([weak = weak_from_this(), weakExchange = std::weak_ptr<Exchange>(e)] {
    auto self = weak.lock();
    auto e = weakExchange.lock();
    if (!self || !e) return;
    if (!self->core_.Workers->Post([self, e] { self->PumpBody(e); })) BodyUnread(*e);
  });
}

void Session::PumpBody(const std::shared_ptr<Exchange>& e) {
  for (;;) {
    auto next = e->pieces->TryNext();
    if (!next) return;  // called again when the next piece is in
    const bool last = !*next || (*next)->empty();
    bool failed = false;
    try {
      e->bodyReader(*e->ctx, std::move(*next));
    } catch (const std::exception& ex) {
      helpers::LimitedError("http handler failed",
                            {{"method", e->ctx->Method()}, {"path", e->ctx->Path()}, {"err", ex.what()}});
      failed = true;
    } catch (...) {
      helpers::LimitedError("http handler failed", {{"method", e->ctx->Method()}, {"path", e->ctx->Path()}});
      failed = true;
    }
    if (failed) {
      // Through the promise: an answer already given stands.
      if (e->bodyPromise) {
        e->bodyPromise->Answer([](Context& c) {
          c.ClearResponse();
          c.RespondText(500, "internal server error");
        });
      }
      e->pieces->Fail(helpers::Error("handler failed"));
    }
    if (last || failed) return DropBody(*e);
  }
}

// No worker is free to take the next piece (every one busy, the queue
// full): the request is refused as any request that cannot run, never
// answered as if its body had been taken. Its reader is let go unheard.
void Session::BodyUnread(Exchange& e) {
  e.bodyReader = nullptr;
  auto promise = std::move(e.bodyPromise);
  e.bodyPromise.reset();
  if (!promise) return;
  promise->Answer([](Context& c) {
    c.ClearResponse();
    c.RespondText(503, "server busy");
  });
}

// The reader is done: its promise goes, which sends the answer unless the
// reader passed the promise on.
void Session::DropBody(Exchange& e) {
  e.bodyReader = nullptr;
  auto promise = std::move(e.bodyPromise);
  e.bodyPromise.reset();
  promise.reset();
}

}  // namespace web::detail
