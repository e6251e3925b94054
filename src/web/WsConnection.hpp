#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "helpers/Error.hpp"
#include "web/HttpServer.hpp"

// One accepted WebSocket connection. It is shared by three users, all of them
// asynchronous loops on the connection's strand of the HTTP server's I/O
// threads: the reader (reads and throws away what the client sends), the
// client's writer (data frames and the final close frame) and the pinger
// (ping control frames on a timer). None of them holds a thread while it
// waits; every deadline is a timer on the strand.
namespace web {

// At the server's own shutdown: how long the close handshake may take before
// the connection is dropped, and how long the frames still queued may take to
// go out. A client removed for any other reason gets the full write deadline
// per frame instead.
inline constexpr std::chrono::seconds kCloseAnswerWait{1};
inline constexpr std::chrono::seconds kCloseDrainLimit{3};

// The time limits of a connection. Injectable so that tests run the ping and
// deadline behaviour in milliseconds.
struct WsTiming {
  std::chrono::nanoseconds pingPeriod = std::chrono::seconds(54);
  // How long the connection stays open after the handshake and after each
  // pong without another pong. Messages from the client do not count.
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(60);
  // Each data frame, close frame and ping must be written within this time
  // of its start, or the connection is cut.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(10);
};

// The largest message a client may send; a longer one ends the connection.
inline constexpr std::size_t kWsReadLimit = 512;

// WebSocket frame types as the client sets use them.
inline constexpr int kWsTextMessage = 1;
inline constexpr int kWsBinaryMessage = 2;

// How the read side of a connection ended.
struct WsReadEnd {
  // The status of a close frame that the client sent (1005 when the frame
  // held no status). Empty for every other end: the connection dropped
  // (abnormal closure, 1006), a deadline passed, a message was too long, or
  // this side closed the connection first.
  std::optional<std::uint16_t> closeCode;
  // The failure as text ("websocket: close 1000 (normal closure)").
  std::string text;
};

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  using Accepted = std::function<void(helpers::Result<std::shared_ptr<WsConnection>>)>;
  // Completes the opening handshake (RFC 6455: any Origin, no subprotocol,
  // no compression) on a connection taken over from the HTTP server, then
  // sets the read limit and starts the read deadline; `done` runs on the
  // strand with the connection. A failed handshake closes the connection and
  // gives an error. Returns at once.
  static void AsyncAccept(TakenConnection taken, WsTiming timing, Accepted done);

  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  const WsTiming& Timing() const { return timing_; }

  // ---- the writer

  // Runs `fn` on the connection's strand (from any thread): at once when the
  // caller already runs on one of the server's I/O threads and the strand is
  // free, else queued. The three operations below may only be called there:
  // inside Dispatch or inside a completion that they call.
  template <class Fn>
  void Dispatch(Fn&& fn) {
    boost::asio::dispatch(ex_, std::forward<Fn>(fn));
  }
  // The I/O threads' executor without the strand: work posted there that
  // dispatches to several connections runs each of them in place, one
  // wake-up for all.
  boost::asio::io_context::executor_type IoExecutor() const { return ex_.get_inner_executor(); }
  // Starts writing one data frame (kWsTextMessage or kWsBinaryMessage) under
  // the write deadline; `done(helpers::Error)` runs on the strand with the
  // outcome. One frame at a time. The payload stays shared, never copied,
  // until written. After a failure the connection is closed. (A template so
  // that a frame costs no allocation for the call-back.)
  template <class Done>
  void AsyncWrite(int messageType, std::shared_ptr<const std::string> payload, Done done) {
    startWrite(messageType);
    const boost::asio::const_buffer bytes(payload->data(), payload->size());
    ws_.async_write(bytes, [self = shared_from_this(), payload = std::move(payload), done = std::move(done)](
                               boost::system::error_code ec, std::size_t) mutable { done(self->endWrite(ec)); });
  }
  // Writes the close frame (status 1000, no reason) under the write deadline
  // (at shutdown: under kCloseAnswerWait), ends the closing handshake and
  // closes the network connection; a failure of the close frame only closes
  // the network connection.
  void AsyncClose(bool shutdown);
  // Bounds the whole close of this connection (the frames still queued and
  // the close handshake): past `limit` the connection is dropped, so a client
  // that stopped reading cannot hold up a shutdown.
  void LimitClose(std::chrono::nanoseconds limit);

  // ---- the reader and the pinger

  using Ended = std::function<void(const std::shared_ptr<WsConnection>&, const WsReadEnd&)>;
  // Starts reading messages and throwing them away until the first read
  // failure (a pong renews the read deadline), and pinging every ping period
  // (an empty ping under the write deadline; one that fails closes the
  // connection). When the read fails the pinger stops, then `ended` runs
  // once, on the strand. Call on the strand, once.
  void Run(Ended ended);

  // ---- anyone

  // Closes the network connection at once, without a close frame. Returns
  // without waiting.
  void CloseNow();

 private:
  WsConnection(TakenConnection taken, WsTiming timing);

  using Clock = std::chrono::steady_clock;
  // The connection's strand, by its own type: every operation of a frame
  // (its work guards, its completion) then goes to the strand directly
  // rather than through a type-erased executor.
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Strand>;

 public:
  // The socket as the WebSocket stream sees it: everything passes through,
  // except that the first write, the handshake's answer, goes without the
  // "Server" line that the WebSocket library insists on adding. No other
  // answer of the server names server software, and this one must not
  // either.
  class HandshakeSocket {
   public:
    using executor_type = Strand;
    using next_layer_type = Socket;
    explicit HandshakeSocket(Socket sock) : sock_(std::move(sock)) {}
    executor_type get_executor() noexcept { return sock_.get_executor(); }
    Socket& next_layer() noexcept { return sock_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
      return sock_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
      return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
          [this](auto handler, const Buffers& b) { writeSome(b, std::move(handler)); }, token, buffers);
    }

   private:
    template <class Buffers, class Handler>
    void writeSome(const Buffers& buffers, Handler handler) {
      if (answered_) {
        sock_.async_write_some(buffers, std::move(handler));
        return;
      }
      answered_ = true;
      auto text = std::make_shared<std::string>(boost::beast::buffers_to_string(buffers));
      const std::size_t offered = text->size();
      DropServerLine(*text);
      boost::asio::async_write(
          sock_, boost::asio::buffer(*text),
          [text, offered, handler = std::move(handler)](boost::system::error_code ec, std::size_t) mutable {
            std::move(handler)(ec, ec ? 0 : offered);
          });
    }
    static void DropServerLine(std::string& head);

    Socket sock_;
    bool answered_ = false;
  };

 private:
  using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Strand>;
  // The server hands every connection over on a strand of its I/O threads.
  static Strand strandOf(boost::beast::tcp_stream& stream);
  // The same network connection on a socket bound to `strand`. A socket that
  // cannot be moved stays closed: the handshake then fails on it.
  static Socket adopt(const Strand& strand, boost::asio::ip::tcp::socket sock);

  // All of these run on the strand.
  void closeSocket();
  void armReadDeadline();
  void onReadTimer(boost::system::error_code ec);
  void beginWriteDeadline(std::chrono::nanoseconds cap = std::chrono::nanoseconds::max());
  void endWriteDeadline() { writeDeadline_ = Clock::time_point::max(); }
  void onWriteTimer(boost::system::error_code ec);
  // Before and after each data frame: its type and deadline, then the
  // outcome (a failure closes the connection).
  void startWrite(int messageType);
  helpers::Error endWrite(boost::system::error_code ec);
  void readNext();
  void schedulePing();
  void onPingTick(boost::system::error_code ec);

  // Declared first so that it is released last: it keeps the I/O pool that
  // runs the stream's executor alive.
  std::shared_ptr<void> ioGuard_;
  WsTiming timing_;
  Strand ex_;
  // On the plain socket: the deadlines are this class's own, so the
  // time-out machinery of the HTTP stream would only cost time per frame.
  boost::beast::websocket::stream<HandshakeSocket> ws_;
  http::request<http::string_body> request_;

  // ---- strand state
  boost::beast::flat_buffer readBuf_;
  Timer readTimer_;
  Timer writeTimer_;
  Timer pingTimer_;      // the deadline of the ping being written
  Timer pingTickTimer_;  // the ping period
  Timer closeTimer_;
  Clock::time_point nextPing_{};
  bool pingStopped_ = false;
  Ended ended_;
  Clock::time_point readDeadline_{};
  // The deadline of the frame being written (max while none is). One timer
  // wait follows it lazily, so a frame costs no timer operation.
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  bool writeTimerArmed_ = false;
  std::uint64_t pingGen_ = 0;  // tells a stale ping-deadline expiry from a live one
  bool writeTimedOut_ = false;
  bool closing_ = false;  // this side has started the closing handshake
  bool closed_ = false;   // the socket has been closed
};

// How the WebSocket stream closes the socket under the handshake's filter.
void teardown(boost::beast::role_type role, WsConnection::HandshakeSocket& socket, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, WsConnection::HandshakeSocket& socket, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

// The text of a close status: "websocket: close 1000 (normal closure)",
// followed by ": <reason>" when the frame carried one.
std::string WsCloseText(std::uint16_t code, std::string_view reason);

}  // namespace web
