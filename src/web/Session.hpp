#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "web/BodyPieces.hpp"
#include "web/HttpServer.hpp"
#include "web/ServerCore.hpp"

namespace web::detail {

class StreamState;

// One request on a connection, from its header to its answer: what belongs
// to it and to no other request. The connection's strand holds the current
// one; the worker that runs its handlers, the jobs that feed its body to its
// reader and its promises hold it too, and reach nothing of the connection's
// next request: a worker that finishes late touches only its own.
struct Exchange : std::enable_shared_from_this<Exchange> {
  std::unique_ptr<RawRequest> request;
  std::unique_ptr<Context> ctx;
  // A body taken as it arrives: its pieces; once the handler has returned,
  // its reader and the promise that answers it (one pump job at a time).
  std::shared_ptr<BodyPieces> pieces;
  BodyReader bodyReader;
  std::shared_ptr<Responder> bodyPromise;
  // On the strand: the server's answer to a body that could not be read,
  // given instead of the handler's.
  std::optional<std::pair<unsigned, std::string>> bodyRefusal;

  // ---- its answer given later (Context::Defer), under mu
  std::mutex mu;
  bool promised = false;        // a promise is out and not yet kept
  bool handlerRunning = false;  // the handlers run on their worker
  bool earlyAnswer = false;     // kept before the handler returned
  bool over = false;            // its connection ended: a promise kept from now on answers nothing
  std::function<void(Context&)> earlyFill;
  // Fires (on the strand) when its connection ends before it was answered:
  // whoever holds its promise may let go of what it keeps for it.
  std::stop_source abandoned;
};

// One connection. Everything it does on its stream runs on its strand, in
// asynchronous steps: wait for the next request, read its header and body
// under their deadlines, hand the request to a worker, write the answer.
// Between requests it holds no thread and no parser.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // `peer`: the client's IPv4 address (host order), the key of its count.
  Session(ServerCore& core, std::uint64_t id, std::uint32_t peer, boost::asio::ip::tcp::socket sock);
  ~Session();

  const std::uint64_t Id;
  const std::uint32_t Peer;

  // Starts serving (from any thread).
  void Start();
  // Ends the connection if it waits for a request; at shutdown also if it is
  // still receiving a request header (from any thread).
  void CloseIfWaiting(bool alsoReadingHeader);
  // Cuts the connection unless it was taken over (from any thread).
  void ForceClose();
  // Waiting for a request, and since when (for closing the longest idle one).
  bool Idle() const { return phase_.load() == Phase::Waiting; }
  // Taken over by a handler: the server can no longer close it.
  bool TakenOver() const { return phase_.load() == Phase::TakenOver; }
  Clock::time_point IdleSince() const { return Clock::time_point(Clock::duration(idleSince_.load())); }

  // From the handler's worker thread.
  std::optional<TakenConnection> TakeOver(RawRequest& req);
  std::stop_token ShutdownToken() const { return core_.StopSource.get_token(); }

  // ---- an answer given later (Context::Defer), from any thread. A promise
  // answers the request that gave it and no other: it names that request
  // when it is kept (with what `fill` sets) or let go (fill empty).
  void Promised(Exchange& request);
  void Answered(Exchange& request, const std::function<void(Context&)>& fill);
  std::shared_ptr<void> IoKeeper() const { return core_.Io; }

  // From the handler's worker thread: the state of an OpenStream body, kept
  // by the handler's context until the strand starts writing it.
  std::shared_ptr<StreamState> NewStream();
  boost::asio::any_io_executor Executor() const { return ex_; }

  // ---- the streamed body: writes what is queued (on the strand)
  void StreamChunkStep();
  // Ends a stream whose client fell too far behind, with a line in the log.
  void CutSlowStream();

 private:
  friend class StreamState;
  enum class Phase { Waiting, ReadingHeader, Busy, TakenOver, Ended };

  void WaitForRequest();
  void ReadHeader();
  void OnHeader(boost::system::error_code ec);
  void ReadBody();
  void OnBody(boost::system::error_code ec);
  bool RunRequest();                                   // false: refused (no worker free)
  void RunHandler(const std::shared_ptr<Exchange>& e);  // worker thread
  void WriteResponse();
  bool WritePlain(std::string_view body);
  template <class Message>
  void SendMessage(std::shared_ptr<Message> msg);
  void AfterResponse(boost::system::error_code ec);
  void NextRequest();
  void Refuse(unsigned status, std::string text);
  void Linger();
  void CloseGracefully();
  void End();  // closes the socket (unless taken over) and leaves the registry, once

  // ---- answers given later (SessionAnswers.cpp)
  void RunFill(Exchange& e, const std::function<void(Context&)>& fill);  // any thread, while the response waits
  void OnHandlerReturned(const std::shared_ptr<Exchange>& e, bool wait);  // strand
  void OnAnswered(const std::shared_ptr<Exchange>& e);                    // strand
  // While the server reads nothing of the client (an answer awaited, a
  // stream written), a read watches it (strand).
  void WatchPeer();
  void OnPeerRead(boost::system::error_code ec, std::size_t n);
  // Ends the watch, then goes on with `next` (strand).
  void StopWatching(void (Session::*next)());

  // ---- a body taken as it arrives (SessionBody.cpp)
  bool StartBodyPieces(std::uint64_t bodyLimit);
  void ReadBodyPieces();
  void ReadBodyPiece();
  void ReleaseBodyBuffers();
  void OnBodyPiece(boost::system::error_code ec, char* buffer);
  void FailBody(boost::system::error_code ec);
  // The handler's worker, once it has returned, then one job per piece: each
  // touches the request it was given and nothing else of the connection's.
  void ConsumeBody(const std::shared_ptr<Exchange>& e);
  void PumpBody(const std::shared_ptr<Exchange>& e);
  static void BodyUnread(Exchange& e);  // the reader cannot run: no worker free
  static void DropBody(Exchange& e);

  // ---- a streamed response (SessionStream.cpp)
  void StartStream();

  void ArmReadDeadline(Clock::time_point deadline);
  void DisarmReadDeadline();
  void WakeTimerBy(Clock::time_point deadline);
  void OnTimer();
  boost::system::error_code ReadOutcome(boost::system::error_code ec);
  // The caller runs on this connection's strand: asserted (in a build with
  // assertions) by every method that may only run there.
  bool onStrand() const;

  ServerCore& core_;
  boost::asio::any_io_executor ex_;  // the strand
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  boost::asio::ip::tcp::endpoint remote_;
  boost::asio::steady_timer readTimer_;
  boost::asio::steady_timer trickleTimer_;  // tells a long wait for the bytes of a streamed body
  std::optional<http::request_parser<http::string_body>> parser_;
  // ---- what the connection keeps between requests, by concern, each with
  // its own reset (all on the strand). The request itself is cur_'s.

  // Body intake: a body taken as it arrives (Limits::streamBody), read from
  // the socket into the request's pieces.
  struct BodyIntake {
    std::optional<http::request_parser<http::buffer_body>> parser;
    bool reading = false;        // a read into a piece, or a wait for bytes, is under way
    bool awaitingBytes = false;  // waiting for the body's next bytes (no read under way)
    bool trickling = false;      // a wait for its bytes was long: no buffer held while it waits
    void Reset() {
      parser.reset();
      reading = awaitingBytes = trickling = false;
    }
  } intake_;
  // Pending answer: a promise is awaited; the session keeps itself alive
  // meanwhile (let go by End).
  struct PendingAnswer {
    bool awaiting = false;
    std::shared_ptr<Session> selfHold;
    void Reset() {
      awaiting = false;
      selfHold.reset();
    }
  } pending_;
  // Peer watch: a read that watches the client while nothing else reads it;
  // what follows once it has been stopped; the client has finished sending
  // (its end of stream came).
  struct PeerWatch {
    bool watching = false;
    void (Session::*after)() = nullptr;
    bool peerDone = false;
  } watch_;
  // Stream out: what is being written (a message, a plain header) and the
  // streamed answer being written.
  struct Output {
    std::shared_ptr<void> message;
    std::string headText;  // the header being written by WritePlain
    std::shared_ptr<StreamState> stream;
    void Reset() {
      message.reset();
      stream.reset();
    }
  } out_;

  Clock::time_point headerAt_{};
  std::chrono::milliseconds readTimeout_{0};
  std::chrono::milliseconds writeTimeout_{0};
  Clock::time_point writeDeadline_{};
  bool first_ = true;
  bool readTimedOut_ = false;
  bool keepAlive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
  std::shared_ptr<Exchange> cur_;  // on the strand: the request being read, handled or answered
  std::unique_ptr<std::array<char, 16 * 1024>> scratch_;  // lingering close only
  Clock::time_point lingerUntil_{};
  std::size_t lingered_ = 0;
  std::uint64_t readGen_ = 0;  // tells a stale timer expiry from a live one
  // The deadline timer: the read deadline (cancels the read), the write
  // deadline of a response (ends the connection), and when its wait expires.
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDue_ = Clock::time_point::max();
  Clock::time_point timerAt_{};
  bool timerArmed_ = false;

  std::atomic<Phase> phase_{Phase::Waiting};
  std::atomic<Clock::rep> idleSince_{0};
  std::mutex mu_;            // guards the stream against a take-over racing a forced close
  bool taken_ = false;       // under mu_
  bool socketGone_ = false;  // under mu_
  bool ended_ = false;
};

// ---- what the session's files share

// What an idle connection reads its next request into, and a watching read
// its client's next bytes.
inline constexpr std::size_t kIdleRead = 1024;
// The buffer kept between requests (a larger one, grown by a large request,
// is let go), and the most of a next request's bytes that a watching read
// keeps before it stops.
inline constexpr std::size_t kIdleBufferKept = 4096;

// The answer to a request body that could not be read; nullopt: the
// connection is just closed.
std::optional<std::pair<unsigned, std::string>> BodyRefusal(boost::system::error_code ec);

// The "Date" of a response: formatted once a second per I/O thread.
std::string_view CurrentHttpDate();

template <class Body>
void PrepareHeader(http::response<Body>& res, unsigned status, const http::fields& headers, unsigned version,
                   bool keepAlive) {
  res.result(status);
  res.version(version);
  for (const auto& f : headers) res.insert(f.name_string(), f.value());
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, CurrentHttpDate());
  // A "Connection" header of the handler's own (an event stream's
  // "keep-alive") stays as it is while the connection is kept.
  if (!keepAlive || version < 11) res.keep_alive(keepAlive);
}

}  // namespace web::detail
