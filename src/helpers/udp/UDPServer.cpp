/*
 * Wraps one IPv4 UDP socket together with an eventfd that wakes blocked readers. Reads and sends
 * hold fdMu_ shared for the whole call, and Close takes it exclusively, so the descriptor is
 * closed only after every call using it has left. ReceiveBatch owns preallocated buffers that
 * ReadBatch fills through recvmmsg. The client registry is a separate map under its own lock,
 * filled by RegisterAddr and read by GetAddr and getclients.
 */
#include "helpers/udp/UDPServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"

namespace udp {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Converts from network to host byte order, the order Addr holds.
Addr FromSockaddr(const sockaddr_in& sa) { return Addr{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}; }

sockaddr_in ToSockaddr(const Addr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(a.ip);
  sa.sin_port = htons(a.port);
  return sa;
}

}  // namespace

// The system's side of a ReceiveBatch: one message header, address and
// control buffer per datagram.
struct BatchStorage {
  // msgs[i], iov[i], addrs[i] and control slice i all belong to datagram i; the headers point into
  // these vectors, so they are sized once and never resized.
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iov;
  std::vector<sockaddr_in> addrs;
  // Room per datagram for one SCM_TIMESTAMPNS message.
  static constexpr std::size_t kControl = CMSG_SPACE(sizeof(timespec));
  // Whole words keep every control buffer aligned as the headers need.
  std::vector<std::uint64_t> control;
};

// A request for zero datagrams still gets one slot. Example: 4 datagrams of cap 1500 give a
// 6000-byte data_, with datagram i at offset i*1500.
ReceiveBatch::ReceiveBatch(std::size_t datagrams, std::size_t cap)
    : cap_(cap), data_(std::max<std::size_t>(datagrams, 1) * cap), sys_(std::make_unique<BatchStorage>()) {
  const std::size_t n = std::max<std::size_t>(datagrams, 1);
  sys_->msgs.resize(n);
  sys_->iov.resize(n);
  sys_->addrs.resize(n);
  static_assert(BatchStorage::kControl % sizeof(std::uint64_t) == 0);
  // Control words per datagram; control slice i starts at word i*kWords.
  constexpr std::size_t kWords = BatchStorage::kControl / sizeof(std::uint64_t);
  sys_->control.resize(n * kWords);
  for (std::size_t i = 0; i < n; ++i) {
    sys_->iov[i] = {data_.data() + i * cap_, cap_};
    msghdr& h = sys_->msgs[i].msg_hdr;
    h.msg_iov = &sys_->iov[i];
    h.msg_iovlen = 1;
    h.msg_name = &sys_->addrs[i];
    h.msg_control = sys_->control.data() + i * kWords;
  }
}

ReceiveBatch::~ReceiveBatch() = default;

// Bytes the last ReadBatch stored for datagram i; it only has meaning for i below Count.
std::size_t ReceiveBatch::Length(std::size_t i) const { return sys_->msgs[i].msg_len; }

Addr ReceiveBatch::From(std::size_t i) const { return FromSockaddr(sys_->addrs[i]); }

std::int64_t ReceiveBatch::ReceivedAt(std::size_t i) const {
  const msghdr& h = sys_->msgs[i].msg_hdr;
  if (h.msg_controllen == 0) return 0;
  // The header is const only for us; the macros take a non-const pointer.
  auto* m = const_cast<msghdr*>(&h);
  for (cmsghdr* c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts{};
    // Copied out because the control data need not be aligned for a timespec.
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    // Example: 2 s and 5 ns give 2000000005 ns.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  return 0;
}

std::string Addr::ToString() const {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = htonl(ip);
  inet_ntop(AF_INET, &in, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(port);
}

helpers::Result<std::uint16_t> ParsePort(std::string_view port) {
  unsigned value = 0;
  const auto* end = port.data() + port.size();
  auto [p, ec] = std::from_chars(port.data(), end, value);
  // from_chars takes no sign or blank, so "-1", " 80", "80x" and "" fail, as does "65536" on the
  // range.
  if (port.empty() || ec != std::errc() || p != end || value > 65535) {
    return helpers::Error("address :" + std::string(port) + ": invalid port");
  }
  return static_cast<std::uint16_t>(value);
}

helpers::Result<std::unique_ptr<UDPServer>> UDPServer::Open(std::string_view port, std::string_view host,
                                                            int receiveBuffer) {
  auto parsed = ParsePort(port);
  if (!parsed) return parsed.Err();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(*parsed);
  // Binds to every interface unless `host` gives a dotted IPv4 address; names are not resolved.
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!host.empty()) {
    const std::string h(host);
    if (inet_pton(AF_INET, h.c_str(), &sa.sin_addr) != 1) {
      return helpers::Error("address " + h + ":" + std::string(port) + ": invalid IPv4 address");
    }
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return helpers::Error("listen udp4: socket: " + ErrnoText(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    ::close(fd);
    return helpers::Error("listen udp4 :" + std::string(port) + ": bind: " + ErrnoText(err));
  }
  if (receiveBuffer > 0) {
    // A sequence of every rack arrives as one burst: a larger buffer rides
    // out a scheduling stall of the reader. Forcing needs privileges; without
    // them the system's limit applies.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
  }
  // Reads back the bound port, which differs from the requested one when "0" asked for a free
  // port.
  sockaddr_in bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  // Only ever written to, never read, so after one Shutdown it stays readable and every later poll
  // reports it.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return helpers::Error("listen udp4: eventfd: " + ErrnoText(err));
  }
  return std::unique_ptr<UDPServer>(new UDPServer(fd, wake, ntohs(bound.sin_port)));
}

UDPServer::UDPServer(int fd, int wakeFd, std::uint16_t localPort) : fd_(fd), wakeFd_(wakeFd), localPort_(localPort) {}

UDPServer::~UDPServer() { Close(); }

helpers::Error UDPServer::waitReadable() const {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Blocks without a timeout; only a datagram, a socket error or the wake descriptor ends the
    // wait.
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return helpers::Error("read udp: poll: " + ErrnoText(errno));
    }
    // Checked before the socket, so a pending datagram does not delay a shutdown.
    if (fds[1].revents != 0) return helpers::Error("use of closed network connection");
    // POLLERR counts as readable so that the following receive call returns the socket's error.
    if ((fds[0].revents & (POLLIN | POLLERR)) != 0) return {};
  }
}

helpers::Result<std::size_t> UDPServer::ReadFrom(std::uint8_t* buf, std::size_t cap, Addr& from) {
  std::shared_lock lk(fdMu_);
  if (fd_ < 0) return helpers::Error("use of closed network connection");
  for (;;) {
    if (auto err = waitReadable()) return err;
    sockaddr_in sa{};
    socklen_t slen = sizeof sa;
    // MSG_DONTWAIT keeps this from blocking when another reader took the datagram between poll and
    // receive; the loop then waits again.
    const ssize_t got = ::recvfrom(fd_, buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &slen);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return helpers::Error("read udp: " + ErrnoText(errno));
    }
    from = FromSockaddr(sa);
    return static_cast<std::size_t>(got);
  }
}

helpers::Error UDPServer::ReadBatch(ReceiveBatch& batch) {
  // Cleared first so that Count reads 0 after any failure.
  batch.count_ = 0;
  std::shared_lock lk(fdMu_);
  if (fd_ < 0) return helpers::Error("use of closed network connection");
  BatchStorage& sys = *batch.sys_;
  for (;;) {
    if (auto err = waitReadable()) return err;
    for (auto& m : sys.msgs) {
      // The system writes back how much of each it used.
      m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
      m.msg_hdr.msg_controllen = BatchStorage::kControl;
      m.msg_hdr.msg_flags = 0;
      m.msg_len = 0;
    }
    // Takes up to msgs.size() queued datagrams in one call and returns at once with whatever is
    // there.
    const int got = ::recvmmsg(fd_, sys.msgs.data(), static_cast<unsigned>(sys.msgs.size()), MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return helpers::Error("read udp: " + ErrnoText(errno));
    }
    if (got == 0) continue;
    batch.count_ = static_cast<std::size_t>(got);
    return {};
  }
}

helpers::Error UDPServer::EnableReceiveTimes() {
  std::shared_lock lk(fdMu_);
  if (fd_ < 0) return helpers::Error("use of closed network connection");
  const int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    return helpers::Error("setsockopt SO_TIMESTAMPNS: " + ErrnoText(errno));
  }
  return {};
}

void UDPServer::RegisterAddr(std::uint8_t id, const Addr& from) {
  // The first datagram from an id stores its address without logging.
  std::unique_lock lk(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) {
    clients_.emplace(id, from);
    return;
  }
  if (it->second == from) return;
  const Addr old = it->second;
  it->second = from;
  // The old address is copied and the lock released before logging, so the Warn line does not hold
  // up readers of the registry.
  lk.unlock();
  // Two hosts that send as the same rack would write this line per datagram.
  helpers::LimitedWarn("udp: board address changed",
                       {{"id", static_cast<int>(id)}, {"old", old.ToString()}, {"new", from.ToString()}});
}

std::optional<Addr> UDPServer::GetAddr(std::uint8_t id) const {
  std::shared_lock lk(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return std::nullopt;
  return it->second;
}

std::map<std::uint8_t, Addr> UDPServer::getclients() const {
  std::shared_lock lk(mu_);
  return clients_;
}

helpers::Error UDPServer::SendTo(const std::uint8_t* data, std::size_t len, const Addr& to) {
  std::shared_lock lk(fdMu_);
  if (fd_ < 0) return helpers::Error("write udp " + to.ToString() + ": use of closed network connection");
  const sockaddr_in sa = ToSockaddr(to);
  for (;;) {
    const ssize_t n = ::sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return {};
    // Interrupted sends are retried; any other failure is returned with the destination.
    if (errno == EINTR) continue;
    return helpers::Error("write udp " + to.ToString() + ": " + ErrnoText(errno));
  }
}

void UDPServer::Shutdown() {
  // A shared lock is enough, since it only keeps Close from closing wakeFd_ during the write.
  std::shared_lock lk(fdMu_);
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
  }
}

void UDPServer::Close() {
  // Shutdown comes first because a reader blocked in poll holds the shared lock; without the wake,
  // this exclusive lock would wait for it forever.
  Shutdown();
  std::unique_lock lk(fdMu_);  // waits for readers and senders to leave
  // Descriptors are set to -1 after closing, so a second Close, such as the one from the
  // destructor, does nothing.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
}

}  // namespace udp
