#include "web/HttpServer.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "web/Session.hpp"

// The server: the listener, the connection cap and the shutdown. The
// sessions (Session), the request context (Context), the route table
// (Router) and the text helpers (HttpText) live apart.
namespace web {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// How long the accept loop backs off when the system refuses a connection
// (out of descriptors or memory), instead of spinning.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// A connection refused at the cap is still read this long (and its data
// thrown away) so that the client sees the answer instead of a reset.
constexpr auto kBusyLinger = std::chrono::seconds(2);
// Refused connections that may linger at once (each holds a descriptor for
// up to kBusyLinger); beyond them a refused connection is closed at once, so
// that a flood of refusals cannot spend the descriptors the reserve keeps.
constexpr int kMaxLingeringRefusals = 64;
// Connections taken from the listen queue in one go before the I/O threads
// turn to other work (among it, closing the connections that made room).
constexpr int kAcceptBatch = 32;
// While this many connections that made room are still to be closed by their
// I/O threads, and with them the server would hold more than its cap (the
// descriptors left are then the reserve), the accept loop looks again after
// kCloseWait instead of taking more: their descriptors come back first.
// Below that it goes on taking connections: a pause would leave the listen
// queue to fill, and a full queue drops a newcomer's SYN, which its client
// sends again only after a second.
constexpr int kClosesAhead = kAcceptBatch;
constexpr auto kCloseWait = std::chrono::milliseconds(2);

// The connection cap that the descriptor limit allows: what the soft limit
// leaves after the reserve (half of a limit too small for it).
std::size_t FitToDescriptors(std::size_t wanted) {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t left = lim.rlim_cur > 2 * kDescriptorReserve ? lim.rlim_cur - kDescriptorReserve : lim.rlim_cur / 2;
  const std::size_t cap = std::min<std::size_t>(wanted, std::max<rlim_t>(left, 1));
  if (cap < wanted) {
    helpers::LogWarn("http connection cap lowered to fit the descriptor limit",
                     {{"cap", cap}, {"limit", static_cast<std::uint64_t>(lim.rlim_cur)}});
  }
  return cap;
}

std::string AddressText(std::uint32_t addr) { return net::ip::address_v4(addr).to_string(); }

std::string ErrnoText(int e) {
  char buf[256];
  return std::string(::strerror_r(e, buf, sizeof buf));
}

// Over the connection cap with no idle connection to close: a short 503 and
// close, then reading until the client closes (or a short time-out).
struct BusyReply : std::enable_shared_from_this<BusyReply> {
  BusyReply(tcp::socket sock, std::shared_ptr<std::atomic<int>> lingering)
      : stream(std::move(sock)), lingering(std::move(lingering)) {}
  ~BusyReply() { --*lingering; }
  void Start() {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 20\r\nConnection: close\r\n\r\ntoo many connections";
    stream.expires_after(kBusyLinger);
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
  std::shared_ptr<std::atomic<int>> lingering;
  std::array<char, 1024> scratch{};
};

}  // namespace

class Server::Impl : public detail::ServerCore, public std::enable_shared_from_this<Server::Impl> {
 public:
  explicit Impl(ServerConfig c) : detail::ServerCore(c) {}

  helpers::Error Start(std::string_view address, int port, bool anyPort);
  helpers::Error Shutdown(std::chrono::milliseconds timeout);
  helpers::Error Wait();

  enum class Phase { Idle, Serving, Stopping, Stopped };
  // The server's phase, and whether the listener has closed; under PhaseMu.
  mutable std::mutex PhaseMu;
  std::condition_variable PhaseCv;
  Phase CurrentPhase = Phase::Idle;
  bool AcceptorClosed = false;
  std::atomic<std::uint16_t> BoundPort{0};
  std::unique_ptr<tcp::acceptor> Acceptor;
  std::unique_ptr<net::steady_timer> RetryTimer;

 private:
  void DoAccept();
  void OnReadable(error_code ec);
  void OnAccepted(int fd, std::uint32_t peer);
  void RetryLater(std::chrono::milliseconds after);
  void Refuse(tcp::socket sock, std::uint32_t peer, const char* why);

  helpers::LogLimiter log_;
  std::shared_ptr<std::atomic<int>> lingering_ = std::make_shared<std::atomic<int>>(0);
};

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
    std::lock_guard lk(PhaseMu);
    if (CurrentPhase != Phase::Idle) return helpers::Error(where, helpers::Error("server already started"));
  }

  Registry.SetCap(FitToDescriptors(Config.maxConnections));
  auto newIo = std::make_shared<detail::IoPool>(Config.ioThreads);
  auto newAcceptor = std::make_unique<tcp::acceptor>(net::make_strand(newIo->Ioc()));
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
    std::lock_guard lk(PhaseMu);
    if (CurrentPhase != Phase::Idle) return helpers::Error(where, helpers::Error("server already started"));
    Io = std::move(newIo);
    Acceptor = std::move(newAcceptor);
    RetryTimer = std::make_unique<net::steady_timer>(Acceptor->get_executor());
    BoundPort = bound.port();
    CurrentPhase = Phase::Serving;
  }
  StartWorkerChecks();
  net::post(Acceptor->get_executor(), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->DoAccept();
  });
  return {};
}

void Server::Impl::DoAccept() {
  Acceptor->async_wait(tcp::acceptor::wait_read, [weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock()) self->OnReadable(ec);
  });
}

void Server::Impl::OnReadable(error_code ec) {
  if (Stopping || ec == net::error::operation_aborted || !Acceptor->is_open()) return;
  if (ec) {
    log_.Log(helpers::LogLevel::Error, "http accept failed", {{"err", ec.message()}});
    RetryLater(kAcceptRetry);
    return;
  }
  for (int accepted = 0;; ++accepted) {
    if (accepted == kAcceptBatch) {
      // The rest after what this batch set going, the closes of connections
      // that made room among it, so that those free their descriptors first.
      net::post(Acceptor->get_executor(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->OnReadable({});
      });
      return;
    }
    if (Registry.ClosesAhead(kClosesAhead)) {
      RetryLater(kCloseWait);
      return;
    }
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const int fd = ::accept4(Acceptor->native_handle(), reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC);
    if (fd >= 0) {
      OnAccepted(fd, ntohl(from.sin_addr.s_addr));
      continue;
    }
    const int e = errno;
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) break;
    // Out of descriptors (EMFILE, ENFILE) or memory: the connection waits in
    // the listen queue while the accept backs off, then it is tried again.
    log_.Log(helpers::LogLevel::Error, "http accept failed", {{"err", ErrnoText(e)}});
    RetryLater(kAcceptRetry);
    return;
  }
  DoAccept();
}

void Server::Impl::RetryLater(std::chrono::milliseconds after) {
  RetryTimer->expires_after(after);
  RetryTimer->async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self || ec || self->Stopping) return;
    self->DoAccept();
  });
}

void Server::Impl::OnAccepted(int fd, std::uint32_t peer) {
  tcp::socket sock(net::make_strand(Io->NextIoc()));
  error_code ec;
  sock.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  sock.set_option(tcp::no_delay(true), ec);

  if (Stopping) {
    sock.close(ec);
    return;
  }
  // Two words of captures: the maker fits in place, no allocation per connection.
  auto admission = Registry.Admit(peer, [this, &sock](std::uint64_t id, std::uint32_t from) {
    return std::make_shared<detail::Session>(*this, id, from, std::move(sock));
  });
  if (admission.evicted) admission.evicted->ForceClose();
  if (!admission.admitted) {
    Refuse(std::move(sock), peer, admission.refusal);
    return;
  }
  admission.admitted->Start();
}

void Server::Impl::Refuse(tcp::socket sock, std::uint32_t peer, const char* why) {
  log_.Log(helpers::LogLevel::Warn, "http connection refused", {{"reason", why}, {"addr", AddressText(peer)}});
  if (lingering_->fetch_add(1) >= kMaxLingeringRefusals) {
    --*lingering_;
    error_code ignored;
    sock.close(ignored);
    return;
  }
  std::make_shared<BusyReply>(std::move(sock), lingering_)->Start();
}

helpers::Error Server::Impl::Shutdown(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lk(PhaseMu);
    if (CurrentPhase == Phase::Idle || CurrentPhase == Phase::Stopped) {
      CurrentPhase = Phase::Stopped;
      Stopping = true;
      PhaseCv.notify_all();
      return {};
    }
    CurrentPhase = Phase::Stopping;
    Stopping = true;
  }
  StopSource.request_stop();
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  // No new connections.
  net::post(Acceptor->get_executor(), [self = shared_from_this()] {
    error_code ec;
    self->Acceptor->close(ec);
    self->RetryTimer->cancel();
    std::lock_guard lk(self->PhaseMu);
    self->AcceptorClosed = true;
    self->PhaseCv.notify_all();
  });

  // Connections that wait for a request end now; running requests finish
  // and their connections close after the response.
  {
    std::unique_lock lk(PhaseMu);
    PhaseCv.wait_until(lk, deadline, [&] { return AcceptorClosed; });
  }
  for (auto& s : Registry.Snapshot()) s->CloseIfWaiting(true);

  helpers::Error err;
  if (!Registry.WaitUntilEmpty(deadline)) {
    auto open = Registry.Snapshot();
    for (auto& s : open) s->ForceClose();
    err = helpers::Error("http server shutdown",
                         helpers::Error(std::to_string(open.size()) + " connection(s) still open after " +
                                        std::to_string(timeout.count()) + " ms"));
  }
  std::lock_guard lk(PhaseMu);
  CurrentPhase = Phase::Stopped;
  PhaseCv.notify_all();
  return err;
}

helpers::Error Server::Impl::Wait() {
  std::unique_lock lk(PhaseMu);
  PhaseCv.wait(lk, [&] { return CurrentPhase == Phase::Stopped || CurrentPhase == Phase::Idle; });
  return {};
}

// ----------------------------------------------------------------------------
// Server

Server::Server(ServerConfig config) : impl_(std::make_shared<Impl>(config)) { impl_->WeakSelf = impl_; }

Server::~Server() {
  bool running;
  {
    std::lock_guard lk(impl_->PhaseMu);
    running = impl_->CurrentPhase == Impl::Phase::Serving;
  }
  if (running) (void)impl_->Shutdown(std::chrono::seconds(5));
}

const ServerConfig& Server::Config() const { return impl_->Config; }

void Server::SetLimitsHook(LimitsHook hook) {
  std::lock_guard lk(impl_->PhaseMu);
  if (impl_->CurrentPhase != Impl::Phase::Idle) {
    helpers::LogError("http server: limits hook set after start; ignored");
    return;
  }
  impl_->LimitsFor = std::move(hook);
}

void Server::Handle(std::vector<http::verb> methods, std::string path, Handler handler) {
  std::lock_guard lk(impl_->PhaseMu);
  if (impl_->CurrentPhase != Impl::Phase::Idle) {
    helpers::LogError("http server: route registered after start; ignored", {{"path", path}});
    return;
  }
  impl_->Routes.push_back(detail::MakeRoute(std::move(methods), std::move(path), std::move(handler), false));
}

void Server::Get(std::string path, Handler handler) { Handle({http::verb::get}, std::move(path), std::move(handler)); }

void Server::Post(std::string path, Handler handler) {
  Handle({http::verb::post}, std::move(path), std::move(handler));
}

void Server::Use(std::string prefix, Handler handler) {
  std::lock_guard lk(impl_->PhaseMu);
  if (impl_->CurrentPhase != Impl::Phase::Idle) {
    helpers::LogError("http server: route registered after start; ignored", {{"path", prefix}});
    return;
  }
  impl_->Routes.push_back(detail::MakeRoute({}, std::move(prefix), std::move(handler), true));
}

helpers::Error Server::Start(std::string_view address, int port) { return impl_->Start(address, port, false); }

helpers::Error Server::StartOnFreePort(std::string_view address) { return impl_->Start(address, 0, true); }

std::uint16_t Server::Port() const { return impl_->BoundPort; }

helpers::Error Server::Wait() { return impl_->Wait(); }

helpers::Error Server::ListenAndServe(std::string_view address, int port) {
  if (helpers::Error err = Start(address, port)) return err;
  return Wait();
}

helpers::Error Server::Shutdown(std::chrono::milliseconds timeout) { return impl_->Shutdown(timeout); }

std::size_t Server::OpenConnections() const { return impl_->Registry.Size(); }

std::stop_token Server::ShutdownToken() const { return impl_->StopSource.get_token(); }

}  // namespace web
