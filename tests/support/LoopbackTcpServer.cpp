#include "support/LoopbackTcpServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace testsupport {

LoopbackTcpServer::LoopbackTcpServer(const std::string& name, std::uint16_t port, Handler handler)
    : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error(name + ": cannot listen");
  // SO_REUSEADDR lets a fixed port be bound again while an earlier test's connections on it are
  // still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  // getsockname reads back the port actually bound, so asking for port 0 yields the kernel's
  // choice in port_.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listenFd_);
    throw std::runtime_error(name + ": cannot listen");
  }
  port_ = ntohs(a.sin_port);
  // The thread starts last because acceptLoop uses listenFd_ and Port() must already be valid.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackTcpServer::~LoopbackTcpServer() { Stop(); }

void LoopbackTcpServer::Stop() {
  {
    std::lock_guard lock(mu_);
    // A second call returns here, so the destructor's call after an explicit Stop does nothing.
    if (stopping_) return;
    stopping_ = true;
    // Shutting the connections down makes handlers blocked in recv or send see an end or a failure
    // and return.
    for (const int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  // Shutting the listener down makes accept4 fail, which ends acceptLoop. The descriptor is closed
  // only after the join, so its number is not reused while accept4 may still use it.
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // The workers are joined outside the lock because each worker takes mu_ on its way out.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::size_t LoopbackTcpServer::Connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void LoopbackTcpServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Any other failure ends the loop, including the one caused by Stop shutting the listener
      // down.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // A connection accepted after Stop's shutdown pass would never be shut down, so it is closed
    // here instead.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    conns_.push_back(fd);
    workers_.emplace_back([this, fd] {
      handler_(fd);
      // The descriptor is removed under the lock before it is closed, so Stop never shuts down a
      // number that may already be reused.
      std::lock_guard lock(mu_);
      conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
      ::close(fd);
    });
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
    // the test.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool SendAll(int fd, const std::vector<std::uint8_t>& data) {
  return SendAll(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

bool RecvAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    // A return of 0 means the peer closed before all n bytes arrived.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace testsupport
