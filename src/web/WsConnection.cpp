#include "web/WsConnection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/assert.hpp>

namespace web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {

std::string_view CloseName(std::uint16_t code) {
  switch (code) {
    case 1000:
      return "normal closure";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status received";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1014:
      return "bad gateway";
    case 1015:
      return "TLS handshake";
    default:
      return {};
  }
}

// The status a close frame without a status stands for (RFC 6455, 7.1.5).
constexpr std::uint16_t kNoStatusReceived = 1005;

}  // namespace

void WsConnection::WireSocket::DropServerLine(std::string& head) {
  static constexpr std::string_view kServer = "\r\nServer:";
  const std::size_t at = head.find(kServer);
  const std::size_t headEnd = head.find("\r\n\r\n");
  if (at == std::string::npos || at >= headEnd) return;
  const std::size_t lineEnd = head.find("\r\n", at + kServer.size());
  head.erase(at, lineEnd - at);  // the line's own end stays as the previous line's
}

void teardown(boost::beast::role_type role, WsConnection::WireSocket& socket, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.next_layer(), ec);
}

std::string WsCloseText(std::uint16_t code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (const auto name = CloseName(code); !name.empty()) text.append(" (").append(name).append(")");
  if (!reason.empty()) text.append(": ").append(reason);
  return text;
}

WsConnection::Strand WsConnection::strandOf(beast::tcp_stream& stream) {
  const auto ex = stream.get_executor();
  const auto* strand = ex.target<Strand>();
  if (strand == nullptr) throw std::logic_error("websocket connection without a strand");
  return *strand;
}

WsConnection::Socket WsConnection::adopt(const Strand& strand, net::ip::tcp::socket sock) {
  Socket out(strand);
  error_code ec;
  const auto local = sock.local_endpoint(ec);
  if (ec) return out;
  const auto fd = sock.release(ec);
  if (ec) return out;
  out.assign(local.protocol(), fd, ec);
  if (ec) ::close(fd);
  return out;
}

WsConnection::WsConnection(TakenConnection taken, WsTiming timing)
    : ioGuard_(std::move(taken.ioGuard)),
      timing_(timing),
      ex_(strandOf(taken.stream)),
      ws_(adopt(ex_, taken.stream.release_socket())),
      request_(std::move(taken.request)),
      readTimer_(ex_),
      writeTimer_(ex_),
      pingTimer_(ex_),
      pingTickTimer_(ex_),
      closeTimer_(ex_) {}

WsConnection::~WsConnection() = default;

void WsConnection::AsyncAccept(TakenConnection taken, WsTiming timing, Opening opening, Accepted done) {
  std::shared_ptr<WsConnection> c(new WsConnection(std::move(taken), timing));
  // The caller (a handler's worker) keeps no hold on the connection: were
  // it the last, the connection's lease on the server would end on that
  // worker, which could then be left to tear the server down and join its
  // own thread.
  const Strand ex = c->ex_;
  net::dispatch(ex, [c = std::move(c), opening = std::move(opening), done = std::move(done)]() mutable {
    c->ws_.read_message_max(kWsReadLimit);
    // Each message goes out as one frame, whatever its size.
    c->ws_.auto_fragment(false);
    // Only a pong keeps the connection alive; the callback runs on the strand
    // inside a read, while the connection is alive.
    c->ws_.control_callback([raw = c.get()](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) raw->readDeadline_ = Clock::now() + raw->timing_.readTimeout;
    });
    if (opening) opening(c);
    c->beginWriteDeadline();
    c->ws_.async_accept(c->request_, [c, done = std::move(done)](error_code ec) mutable {
      c->endWriteDeadline();
      if (ec) {
        c->closeSocket();
        done(c, helpers::Error("websocket handshake", helpers::Error(ec.message())));
        return;
      }
      c->armReadDeadline();
      done(c, {});
    });
  });
}

// ---------------------------------------------------------------------------
// Strand side

void WsConnection::closeSocket() {
  BOOST_ASSERT(onOwnThread());
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  auto& sock = ws_.next_layer().next_layer();
  sock.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  readTimer_.cancel();
  writeTimer_.cancel();
  pingTimer_.cancel();
  pingTickTimer_.cancel();
  closeTimer_.cancel();
}

void WsConnection::LimitClose(std::chrono::nanoseconds limit) {
  BOOST_ASSERT(onOwnThread());
  if (closed_) return;
  closeTimer_.expires_after(limit);
  closeTimer_.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self || ec) return;
    self->closeSocket();
  });
}

void WsConnection::armReadDeadline() {
  BOOST_ASSERT(onOwnThread());
  readDeadline_ = Clock::now() + timing_.readTimeout;
  readTimer_.expires_at(readDeadline_);
  readTimer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock()) self->onReadTimer(ec);
  });
}

// One wait is outstanding at a time; a pong only moves the deadline, and the
// expiry of an older deadline waits again for the newer one.
void WsConnection::onReadTimer(error_code ec) {
  BOOST_ASSERT(onOwnThread());
  if (ec || closed_) return;
  if (Clock::now() >= readDeadline_) {
    closeSocket();
    return;
  }
  readTimer_.expires_at(readDeadline_);
  readTimer_.async_wait([weak = weak_from_this()](error_code ec2) {
    if (auto self = weak.lock()) self->onReadTimer(ec2);
  });
}

void WsConnection::beginWriteDeadline(std::chrono::nanoseconds cap) {
  BOOST_ASSERT(onOwnThread());
  writeDeadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::min(timing_.writeTimeout, cap));
  if (writeTimerArmed_ || closed_) return;
  writeTimerArmed_ = true;
  writeTimer_.expires_at(writeDeadline_);
  writeTimer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock()) self->onWriteTimer(ec);
  });
}

// The wait runs while frames are being written; it ends at the first expiry
// that finds no frame in writing, and the next frame arms it again.
void WsConnection::onWriteTimer(error_code ec) {
  BOOST_ASSERT(onOwnThread());
  if (ec || closed_ || writeDeadline_ == Clock::time_point::max()) {
    writeTimerArmed_ = false;
    return;
  }
  if (Clock::now() >= writeDeadline_) {
    writeTimerArmed_ = false;
    writeTimedOut_ = true;
    closeSocket();
    return;
  }
  writeTimer_.expires_at(writeDeadline_);
  writeTimer_.async_wait([weak = weak_from_this()](error_code ec2) {
    if (auto self = weak.lock()) self->onWriteTimer(ec2);
  });
}

void WsConnection::readNext() {
  BOOST_ASSERT(onOwnThread());
  readBuf_.clear();
  ws_.async_read(readBuf_, [self = shared_from_this()](error_code ec, std::size_t) {
    if (!ec) {
      self->readNext();  // thrown away
      return;
    }
    WsReadEnd end;
    end.text = ec.message();
    // A close frame from the client. The echo of a closing handshake that
    // this side started is no close from the client.
    if (ec == websocket::error::closed && !self->closing_) {
      const auto& reason = self->ws_.reason();
      const std::uint16_t code =
          reason.code == websocket::close_code::none ? kNoStatusReceived : static_cast<std::uint16_t>(reason.code);
      end.closeCode = code;
      end.text = WsCloseText(code, std::string_view(reason.reason.data(), reason.reason.size()));
    }
    // The pinger stops first, then the owner hears of the end.
    self->pingStopped_ = true;
    self->pingTickTimer_.cancel();
    Ended ended = std::move(self->ended_);
    self->ended_ = nullptr;
    if (ended) ended(self, end);
  });
}

// ---------------------------------------------------------------------------
// The writer (strand)

bool WsConnection::writable(helpers::Error& err) {
  BOOST_ASSERT(onOwnThread());
  err = {};
  if (closed_) {
    err = helpers::Error(net::error::make_error_code(net::error::bad_descriptor).message());
    return false;
  }
  // Closing: the library has sent or answered a close frame, after which no
  // data frame may follow.
  return ws_.is_open();
}

helpers::Error WsConnection::endWrite(error_code ec) {
  BOOST_ASSERT(onOwnThread());
  endWriteDeadline();
  if (!ec) return {};
  helpers::Error err(writeTimedOut_ ? "write deadline exceeded" : ec.message());
  closeSocket();
  return err;
}

WsConnection::WireSocket::Sent WsConnection::WireSocket::WriteData(std::shared_ptr<const std::string> wire,
                                                                   error_code& ec) {
  BOOST_ASSERT(!data_);
  ec = {};
  std::size_t sent = 0;
  if (!libraryOpen_) {
    const ssize_t n = ::send(sock_.native_handle(), wire->data(), wire->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(wire->size())) return Sent::Whole;
    if (n >= 0) {
      sent = static_cast<std::size_t>(n);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      ec = error_code(errno, boost::system::system_category());
      return Sent::Failed;
    }
  }
  data_ = std::move(wire);
  dataSent_ = sent;
  return Sent::Later;
}

void WsConnection::WireSocket::FinishData(RestDone rest) {
  BOOST_ASSERT(data_ && !dataMoving_);
  dataRest_ = std::move(rest);
  // Behind a frame of the library's the rest starts when that one is out.
  if (!libraryOpen_) sendRest();
}

void WsConnection::WireSocket::sendRest() {
  dataMoving_ = true;
  net::async_write(sock_, net::buffer(data_->data() + dataSent_, data_->size() - dataSent_),
                   [this, rest = std::move(dataRest_)](error_code ec, std::size_t) {
                     data_.reset();
                     dataMoving_ = false;
                     if (auto held = std::move(held_)) held->Start();
                     rest(ec);
                   });
}

std::shared_ptr<const std::string> EncodeWsFrame(int messageType, std::string_view payload) {
  auto wire = std::make_shared<std::string>();
  wire->reserve(payload.size() + 10);
  // FIN with the opcode: 1 text, 2 binary.
  wire->push_back(static_cast<char>(0x80 | (messageType == kWsBinaryMessage ? 0x2 : 0x1)));
  const std::uint64_t n = payload.size();
  int lengthBytes = 0;
  if (n < 126) {
    wire->push_back(static_cast<char>(n));
  } else if (n < 65536) {
    wire->push_back(static_cast<char>(126));
    lengthBytes = 2;
  } else {
    wire->push_back(static_cast<char>(127));
    lengthBytes = 8;
  }
  for (int i = lengthBytes - 1; i >= 0; --i) wire->push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  wire->append(payload);
  return wire;
}

void WsConnection::AsyncClose(bool shutdown) {
  BOOST_ASSERT(onOwnThread());
  if (closed_ || !ws_.is_open()) {
    closeSocket();
    return;
  }
  closing_ = true;
  // At shutdown the close handshake waits for the client's answer only
  // briefly: a client that stopped reading must not hold up the server's
  // shutdown. Otherwise the close frame has the write deadline of any frame.
  beginWriteDeadline(shutdown ? std::chrono::nanoseconds(kCloseAnswerWait) : std::chrono::nanoseconds::max());
  ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](error_code) {
    self->endWriteDeadline();
    self->closeSocket();
  });
}

// ---------------------------------------------------------------------------
// The reader and the pinger

void WsConnection::Run(Ended ended) {
  BOOST_ASSERT(onOwnThread());
  ended_ = std::move(ended);
  nextPing_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(timing_.pingPeriod);
  schedulePing();
  readNext();
}

// Ticks at accept + k × period; a tick missed while a ping was being written
// is skipped.
void WsConnection::schedulePing() {
  BOOST_ASSERT(onOwnThread());
  if (pingStopped_ || closed_) return;
  pingTickTimer_.expires_at(nextPing_);
  pingTickTimer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock()) self->onPingTick(ec);
  });
}

void WsConnection::onPingTick(error_code ec) {
  BOOST_ASSERT(onOwnThread());
  if (ec || pingStopped_ || closed_) return;
  const auto period = std::chrono::duration_cast<Clock::duration>(timing_.pingPeriod);
  const auto now = Clock::now();
  do {
    nextPing_ += period;
  } while (nextPing_ <= now);
  const std::uint64_t gen = ++pingGen_;
  pingTimer_.expires_after(timing_.writeTimeout);
  pingTimer_.async_wait([weak = weak_from_this(), gen](error_code tec) {
    auto me = weak.lock();
    if (!me || tec || gen != me->pingGen_) return;
    me->closeSocket();
  });
  ws_.async_ping({}, [self = shared_from_this()](error_code pec) {
    ++self->pingGen_;
    self->pingTimer_.cancel();
    if (pec) {
      // The read then fails and the reader ends.
      self->closeSocket();
      return;
    }
    self->schedulePing();
  });
}

void WsConnection::CloseNow() {
  net::post(ex_, [self = shared_from_this()] { self->closeSocket(); });
}

}  // namespace web
