#pragma once

// What the count-path load drivers share: the racks' sender, paced as on
// their own link, and the floor it is measured against, a bare poll +
// recvmmsg loop that takes the same datagrams on a socket of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/LittleEndian.hpp"
#include "helpers/udp/CUUDPServer.hpp"
#include "shared/ChannelUnit.hpp"
#include "types/UDPChannelUnitRcv.hpp"

namespace countload {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kCus = 12;  // channel units of a rack, one record each per datagram
constexpr std::size_t kRecord = types::UDPChannelUnitRcv::Size;
constexpr std::size_t kDatagram = kCus * kRecord;

inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Kernel drops of the UDP socket bound to `port` (the "drops" column of
// /proc/net/udp, which shows the sockets of the reader's network namespace).
inline std::uint64_t SocketDrops(std::uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode, ref, ptr, drops;
    ls >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode >> ref >> ptr >> drops;
    if (local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0) return std::stoull(drops);
  }
  return 0;
}

// The floor reference: a socket with the CU endpoint's options (receive
// buffer, receive times), drained by a bare receive loop in batches of
// `batch` datagrams, on a thread of its own in this process, or in a process
// of its own (`ownProcess`) when what it stands beside is a process apart
// from the sender too, so that both are scheduled alike.
class FloorReader {
 public:
  explicit FloorReader(std::size_t batch = 255, bool ownProcess = false) : batch_(std::max<std::size_t>(batch, 1)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    int buf = udp::kCUReceiveBuffer;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    }
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // The loop's memory is all made here: a forked loop must not allocate
    // (another thread may have held the allocator's lock at the fork).
    data_.resize(batch_ * kCap);
    ctl_.resize(batch_ * kCtl / sizeof(std::uint64_t));
    msgs_.resize(batch_);
    iov_.resize(batch_);
    from_.resize(batch_);
    void* shared = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    shared_ = shared == MAP_FAILED ? nullptr : new (shared) Shared;
    if (!shared_) return;
    if (ownProcess) {
      child_ = ::fork();
      if (child_ == 0) {
        loop(CLOCK_PROCESS_CPUTIME_ID);
        ::_exit(0);
      }
    } else {
      thread_ = std::thread([this] { loop(CLOCK_THREAD_CPUTIME_ID); });
    }
  }
  ~FloorReader() {
    Stop();
    ::close(fd_);
    if (shared_) ::munmap(shared_, sizeof(Shared));
  }
  FloorReader(const FloorReader&) = delete;
  FloorReader& operator=(const FloorReader&) = delete;

  std::uint16_t Port() const { return port_; }
  void Stop() {
    if (!shared_) return;
    shared_->stop.store(true);
    if (thread_.joinable()) thread_.join();
    if (child_ > 0) {
      ::waitpid(child_, nullptr, 0);
      child_ = -1;
    }
  }
  // The loop's CPU seconds (after Stop) and the datagrams it took.
  double CpuSeconds() const { return shared_ ? shared_->cpu : 0; }
  std::uint64_t Datagrams() const { return shared_ ? shared_->datagrams.load() : 0; }
  // Waits until `n` datagrams came or `timeout` passed (what is still on its
  // way at the end of a run), then stops the loop.
  void Finish(std::uint64_t n, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Datagrams() < n && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Stop();
  }

 private:
  static constexpr std::size_t kCap = types::UDPChannelUnitRcv::MaxDatagram;
  static constexpr std::size_t kCtl = CMSG_SPACE(sizeof(timespec));
  // What the loop and its owner share (across a fork too).
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> datagrams{0};
    double cpu = 0;  // written by the loop as it ends
  };

  static double CpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

  void loop(clockid_t clock) {
    const double c0 = CpuSeconds(clock);
    while (!shared_->stop.load(std::memory_order_relaxed)) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      for (std::size_t i = 0; i < batch_; ++i) {
        iov_[i] = {data_.data() + i * kCap, kCap};
        msgs_[i] = {};
        msgs_[i].msg_hdr.msg_iov = &iov_[i];
        msgs_[i].msg_hdr.msg_iovlen = 1;
        msgs_[i].msg_hdr.msg_name = &from_[i];
        msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        msgs_[i].msg_hdr.msg_control = ctl_.data() + i * kCtl / sizeof(std::uint64_t);
        msgs_[i].msg_hdr.msg_controllen = kCtl;
      }
      const int n = ::recvmmsg(fd_, msgs_.data(), static_cast<unsigned>(batch_), MSG_DONTWAIT, nullptr);
      if (n > 0) shared_->datagrams.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }
    shared_->cpu = CpuSeconds(clock) - c0;
  }

  std::size_t batch_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::uint8_t> data_;
  std::vector<std::uint64_t> ctl_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
  std::vector<sockaddr_in> from_;
  Shared* shared_ = nullptr;
  pid_t child_ = -1;
  std::thread thread_;
};

// How the racks' datagrams of one sequence are put on the wire: all in one
// sendmmsg call (lineRateMbit 0), or in chunks paced at a line rate.
// Loopback delivers a sendmmsg burst far faster than any wire; by default
// the chunks of 16 go out at 1 Gbit/s, the racks' own link.
struct Pacing {
  double lineRateMbit = 1000;
  std::size_t chunk = 16;
};

struct SendStats {
  bool failed = false;         // a sendmmsg call failed for good
  double cpuSeconds = 0;       // the sending thread's
  std::int64_t lateMaxNs = 0;  // the latest start of a sequence after its due time
};

// The counts a record of channel `rank` carries in sequence `seq`.
using CountsOf = std::uint32_t (*)(std::uint32_t rank, std::uint32_t seq);

// Plays the racks: `wire` holds one datagram (kDatagram bytes) per rack,
// each record's other fields already set. Sends sequences `first` to
// `first + count - 1`, 10 ms apart, each record's sequence and counts
// patched before its sequence goes out; every chunk goes to `to`, then to
// `floor`. sentAt[k] (count entries at least) receives when the last
// datagram of sequence first + k had gone to `to` (the call that sent it
// returned: loopback delivers during the call), and startedAt[k], when
// given, when its first chunk started going out.
inline SendStats SendSequences(std::vector<std::uint8_t>& wire, std::uint32_t first, std::uint32_t count,
                               CountsOf countsOf, const sockaddr_in& to, const sockaddr_in& floor, const Pacing& pacing,
                               std::vector<std::atomic<std::int64_t>>& sentAt,
                               std::vector<std::atomic<std::int64_t>>* startedAt = nullptr) {
  namespace le = helpers::le;
  SendStats stats;
  const double c0 = ThreadCpuSeconds();
  const std::size_t racks = wire.size() / kDatagram;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int sndbuf = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  std::vector<mmsghdr> msgs(racks);
  std::vector<mmsghdr> floorMsgs(racks);
  std::vector<iovec> iov(racks);
  for (std::size_t m = 0; m < racks; ++m) {
    iov[m] = {wire.data() + m * kDatagram, kDatagram};
    msgs[m] = {};
    msgs[m].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
    msgs[m].msg_hdr.msg_namelen = sizeof to;
    msgs[m].msg_hdr.msg_iov = &iov[m];
    msgs[m].msg_hdr.msg_iovlen = 1;
    floorMsgs[m] = msgs[m];
    floorMsgs[m].msg_hdr.msg_name = const_cast<sockaddr_in*>(&floor);
  }
  // Time one chunk takes on the wire: payload plus UDP, IP and Ethernet
  // framing (8 + 20 + 38 bytes).
  const std::int64_t chunkGapNs =
      pacing.lineRateMbit > 0
          ? static_cast<std::int64_t>(static_cast<double>(pacing.chunk) * static_cast<double>(kDatagram + 66) * 8.0 *
                                      1e3 / pacing.lineRateMbit)
          : 0;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (std::uint32_t k = 0; k < count && !stats.failed; ++k) {
    const std::uint32_t seq = first + k;
    for (std::size_t m = 0; m < racks; ++m) {
      std::uint8_t* d = wire.data() + m * kDatagram;
      for (std::size_t c = 0; c < kCus; ++c) {
        std::uint8_t* r = d + c * kRecord;
        le::PutU32(r + 8, seq);
        le::PutU32(r + 12, countsOf(shared::Rank(r[0], r[1]), seq));
      }
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    const std::int64_t t = NowNs();
    const std::int64_t due = static_cast<std::int64_t>(next.tv_sec) * 1000000000 + next.tv_nsec;
    stats.lateMaxNs = std::max(stats.lateMaxNs, t - due);
    if (startedAt) (*startedAt)[k].store(t);
    std::size_t off = 0;
    std::size_t chunkNo = 0;
    while (off < msgs.size()) {
      std::size_t end = msgs.size();
      if (chunkGapNs > 0) {
        end = std::min(msgs.size(), off + pacing.chunk);
        if (chunkNo > 0) {
          const std::int64_t at = due + static_cast<std::int64_t>(chunkNo) * chunkGapNs;
          timespec ts{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
          clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        }
      }
      for (auto* batch : {&msgs, &floorMsgs}) {
        for (std::size_t at = off; at < end;) {
          const int n = ::sendmmsg(fd, batch->data() + at, static_cast<unsigned>(end - at), 0);
          if (n <= 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
            stats.failed = true;
            end = msgs.size();
            break;
          }
          at += static_cast<std::size_t>(n);
        }
        // The sequence's last datagram has left (loopback has put it in
        // the reader's socket) once the call that sent it returns.
        if (batch == &msgs && end == msgs.size()) sentAt[k].store(NowNs());
      }
      off = end;
      ++chunkNo;
    }
    next.tv_nsec += 10000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
  }
  ::close(fd);
  stats.cpuSeconds = ThreadCpuSeconds() - c0;
  return stats;
}

}  // namespace countload
