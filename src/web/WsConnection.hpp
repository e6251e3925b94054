#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/assert.hpp>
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

// The bytes of one unfragmented, unmasked data frame (kWsTextMessage or
// kWsBinaryMessage) as a server sends it: made once per message and written
// to every client as they are.
std::shared_ptr<const std::string> EncodeWsFrame(int messageType, std::string_view payload);

// How WsConnection::WriteFrame went.
enum class WsWrite { Done, Later, Failed };

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  using Opening = std::function<void(const std::shared_ptr<WsConnection>&)>;
  using Accepted = std::function<void(const std::shared_ptr<WsConnection>&, helpers::Error)>;
  // Completes the opening handshake (RFC 6455: any Origin, no subprotocol,
  // no compression) on a connection taken over from the HTTP server, then
  // sets the read limit and starts the read deadline. `opening` runs on the
  // strand before the handshake's answer is written (a client set registers
  // the connection there, so that a client that has its answer misses no
  // later frame); `done` runs on the strand once the answer is out, with an
  // empty error, or with the error of a failed handshake, which closes the
  // connection. Returns at once.
  static void AsyncAccept(TakenConnection taken, WsTiming timing, Opening opening, Accepted done);

  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  const WsTiming& Timing() const { return timing_; }

  // ---- the writer

  // Runs `fn` on the connection's strand (from any thread): at once when the
  // caller already runs on the connection's I/O thread and the strand is
  // free, else queued. The three operations below may only be called on
  // that thread: inside Dispatch, inside a completion that they call, or in
  // work posted to IoExecutor() (the thread is the only one that runs the
  // connection's io_context, so that is as exclusive as the strand).
  template <class Fn>
  void Dispatch(Fn&& fn) {
    boost::asio::dispatch(ex_, std::forward<Fn>(fn));
  }
  // The connection's I/O thread's executor without the strand: work posted
  // there may serve several of its connections in place, one wake-up for
  // all.
  boost::asio::io_context::executor_type IoExecutor() const { return ex_.get_inner_executor(); }
  // Writes one data frame, `wire` as EncodeWsFrame made it (the same bytes
  // may go to every client). When the socket takes it whole at once, which
  // is the rule for a client that keeps up, it is written before this
  // returns (Done) and costs one system call. Otherwise what is left goes
  // out under the write deadline after whatever control frame is under way,
  // and `makeDone()` is called for the function that runs on the strand with
  // the outcome (Later). Failed: an error in `err`, and the connection is
  // closed; or, with `err` empty, the closing handshake has begun (a data
  // frame would follow the close frame), nothing is written and the
  // connection closes by itself.
  template <class MakeDone>
  WsWrite WriteFrame(std::shared_ptr<const std::string> wire, MakeDone makeDone, helpers::Error& err) {
    if (!writable(err)) return WsWrite::Failed;
    boost::system::error_code ec;
    const auto sent = ws_.next_layer().WriteData(std::move(wire), ec);
    if (sent == WireSocket::Sent::Whole) return WsWrite::Done;
    if (sent == WireSocket::Sent::Later) {
      beginWriteDeadline();
      ws_.next_layer().FinishData([self = shared_from_this(), done = makeDone()](
                                      boost::system::error_code rest) mutable { done(self->endWrite(rest)); });
      return WsWrite::Later;
    }
    err = endWrite(ec);
    return WsWrite::Failed;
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
  // The socket as the WebSocket stream sees it. Two things differ from the
  // plain socket:
  //  - The first write, the handshake's answer, goes without the "Server"
  //    line that the WebSocket library insists on adding. No other answer of
  //    the server names server software, and this one must not either.
  //  - Data frames do not go through the library: the connection writes
  //    them here whole (WriteData), one system call for a frame that the
  //    socket takes at once. The library's own frames (pings, the pongs and
  //    the close frame it answers with, the close frame) still reach the
  //    socket only through async_write_some below, so this is the one place
  //    that sees every byte written after the handshake, and it keeps whole
  //    frames apart: a frame of the library's that is under way holds back
  //    a data frame, and a data frame whose rest is under way holds back the
  //    library's next write until the rest is out.
  //    The library writes a frame with a composed write that calls
  //    async_write_some again at once when a part went out short, with
  //    everything left (up to 64 KiB at a time; a control frame is at most
  //    129 bytes), so its frame is under way from that call until a part
  //    goes out whole or fails.
  class WireSocket {
   public:
    using executor_type = Strand;
    using next_layer_type = Socket;
    explicit WireSocket(Socket sock) : sock_(std::move(sock)) {}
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

    // ---- data frames (on the strand, one at a time)
    enum class Sent { Whole, Later, Failed };
    using RestDone = std::function<void(boost::system::error_code)>;
    // Whole: written before the call returns. Later: the frame is kept and
    // FinishData must follow at once. Failed: the error in `ec`; nothing
    // more of the frame is written.
    Sent WriteData(std::shared_ptr<const std::string> wire, boost::system::error_code& ec);
    // Writes the rest of the frame kept by WriteData, as soon as no frame of
    // the library's is under way; `rest` runs on the strand once it is out
    // or has failed.
    void FinishData(RestDone rest);

   private:
    template <class Buffers, class Handler>
    void writeSome(const Buffers& buffers, Handler handler) {
      if (!answered_) {
        answerHandshake(buffers, std::move(handler));
        return;
      }
      if (dataMoving_) {
        BOOST_ASSERT(!held_);  // the library writes one thing at a time
        held_ = std::make_unique<HeldWrite<Buffers, Handler>>(this, buffers, std::move(handler));
        return;
      }
      libraryWrite(buffers, std::move(handler));
    }
    template <class Buffers, class Handler>
    void libraryWrite(const Buffers& buffers, Handler handler) {
      libraryOpen_ = true;
      const std::size_t offered = boost::asio::buffer_size(buffers);
      sock_.async_write_some(
          buffers, [this, offered, handler = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
            libraryOpen_ = !ec && n < offered;
            // The data frame that waited goes first: a write the library
            // starts from its completion then waits for it.
            if (!libraryOpen_ && data_ && !dataMoving_) sendRest();
            std::move(handler)(ec, n);
          });
    }
    template <class Buffers, class Handler>
    void answerHandshake(const Buffers& buffers, Handler handler) {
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
    // Writes what is left of the data frame; then the held write of the
    // library's, if any, starts before the connection hears of the end.
    void sendRest();

    // A write of the library's held back while a data frame's rest is under
    // way (the library has at most one write at a time).
    struct Held {
      virtual ~Held() = default;
      virtual void Start() = 0;
    };
    template <class Buffers, class Handler>
    struct HeldWrite final : Held {
      HeldWrite(WireSocket* s, const Buffers& b, Handler h) : socket(s), buffers(b), handler(std::move(h)) {}
      void Start() override { socket->libraryWrite(buffers, std::move(handler)); }
      WireSocket* socket;
      Buffers buffers;
      Handler handler;
    };

    Socket sock_;
    bool answered_ = false;
    bool libraryOpen_ = false;                 // a frame of the library's is under way
    std::shared_ptr<const std::string> data_;  // a data frame not yet out whole
    std::size_t dataSent_ = 0;                 // of it
    bool dataMoving_ = false;                  // its rest is being written
    RestDone dataRest_;
    std::unique_ptr<Held> held_;
  };

 private:
  using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Strand>;
  // The server hands every connection over on a strand of its I/O threads.
  static Strand strandOf(boost::beast::tcp_stream& stream);
  // The same network connection on a socket bound to `strand`. A socket that
  // cannot be moved stays closed: the handshake then fails on it.
  static Socket adopt(const Strand& strand, boost::asio::ip::tcp::socket sock);

  // The caller runs on the connection's strand, or on its I/O thread, the
  // only one that runs its io_context: asserted in the Debug build (see
  // Dispatch).
  bool onOwnThread() const { return ex_.running_in_this_thread() || ex_.get_inner_executor().running_in_this_thread(); }

  // All of these run there.
  void closeSocket();
  void armReadDeadline();
  void onReadTimer(boost::system::error_code ec);
  void beginWriteDeadline(std::chrono::nanoseconds cap = std::chrono::nanoseconds::max());
  void endWriteDeadline() { writeDeadline_ = Clock::time_point::max(); }
  void onWriteTimer(boost::system::error_code ec);
  // Whether a data frame may be written now (see WriteFrame).
  bool writable(helpers::Error& err);
  // After a data frame's rest: the outcome (a failure closes the connection).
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
  boost::beast::websocket::stream<WireSocket> ws_;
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
void teardown(boost::beast::role_type role, WsConnection::WireSocket& socket, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, WsConnection::WireSocket& socket, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

// The text of a close status: "websocket: close 1000 (normal closure)",
// followed by ": <reason>" when the frame carried one.
std::string WsCloseText(std::uint16_t code, std::string_view reason);

}  // namespace web
