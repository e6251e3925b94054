/*
 * Builds camera-map upload requests and drives many uploads at once against the program, measuring
 * from outside. SendTogether starts one thread per connection; each sends all but the last 16
 * bytes. The main thread then uses Unread to wait until the program has taken in all of those
 * bytes, and a latch releases every tail together. Unread adds up the clients' send queues and the
 * program's receive queues on the port, read from /proc/net/tcp. Accepted sums up the outcomes,
 * and PeakResidentKiB reads the program's memory peak from /proc.
 */
#include "support/UploadClients.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <latch>
#include <sstream>
#include <string_view>
#include <thread>

#include "support/Eventually.hpp"

namespace testsupport::uploads {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes that the program has not read yet on its connections of `port`, and
// that the clients' connections have not delivered yet.
std::uint64_t Unread(std::uint16_t port, const std::vector<int>& clientFds) {
  std::uint64_t total = 0;
  for (int fd : clientFds) {
    int queued = 0;
    // SIOCOUTQ gives the bytes still queued on the client socket; a slot whose connect failed
    // keeps fd -1 and is skipped.
    if (fd >= 0 && ::ioctl(fd, SIOCOUTQ, &queued) == 0) total += static_cast<std::uint64_t>(queued);
  }
  char portHex[8];
  // Local addresses in /proc/net/tcp end in an upper-case hex port, so port 8080 becomes ":1F90";
  // matching the end of the local field selects the program's side of each connection.
  std::snprintf(portHex, sizeof portHex, ":%04X", static_cast<unsigned>(port));
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() < 5 || local.substr(local.size() - 5) != portHex) continue;
    // The fifth field is tx_queue:rx_queue in hex; the part after the colon is what the program's
    // socket holds unread.
    total += std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return total;
}

}  // namespace

std::string Form(const std::string& content) {
  return "--f0rm\r\nContent-Disposition: form-data; name=\"file\"; filename=\"map.json\"\r\n"
         "Content-Type: application/json\r\n\r\n" +
         content + "\r\n--f0rm--\r\n";
}

std::string CameraMapRequest(const std::string& content) {
  const std::string body = Form(content);
  return "POST /upload/cameraMap HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: multipart/form-data; boundary=f0rm\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string DenseMap(std::size_t bytes) {
  std::string out = "{";
  for (std::size_t tile = 1; out.size() < bytes; ++tile) {
    // Tile 1 gives "1":2 and tile 2 gives ,"2":3; the loop stops after the first tile that reaches
    // `bytes`, so the result can pass it by one entry plus the brace.
    out += (tile > 1 ? ",\"" : "\"") + std::to_string(tile) + "\":" + std::to_string(tile % 3060 + 1);
  }
  return out + "}";
}

std::string PaddedMap(std::size_t bytes) {
  const std::string head = "{\"1\": 2,";
  const std::string tail = "\"3\": 4}";
  // The head is 8 characters and the tail 7, so `bytes` must be at least 15; 100 gives 85 blanks
  // and exactly 100 characters.
  return head + std::string(bytes - head.size() - tail.size(), ' ') + tail;
}

Together SendTogether(std::uint16_t port, const std::string& request, int count, std::chrono::seconds readWithin,
                      std::chrono::seconds patience) {
  Together result;
  result.outcomes.resize(static_cast<std::size_t>(count));
  std::vector<int> fds(static_cast<std::size_t>(count), -1);
  std::vector<Clock::time_point> answered(static_cast<std::size_t>(count), Clock::time_point{});
  std::latch headsSent(count);
  std::latch go(1);
  std::vector<std::thread> clients;
  // The request must hold at least 16 bytes; the last 16 go out only after the release.
  const std::string_view head = std::string_view(request).substr(0, request.size() - 16);
  const std::string_view tail = std::string_view(request).substr(request.size() - 16);
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      const auto at = static_cast<std::size_t>(i);
      Outcome& out = result.outcomes[at];
      std::optional<HttpConn> conn;
      try {
        conn.emplace(port, "127.0.0.1", std::chrono::milliseconds(10000));
      } catch (const std::exception& e) {
        out.failed = std::string("connect: ") + e.what();
        // Counted down even when the connect failed, so the main thread's wait on headsSent always
        // ends.
        headsSent.count_down();
        return;
      }
      // Written before the count-down, so the main thread sees every descriptor once
      // headsSent.wait returns.
      fds[at] = conn->Fd();
      const bool sent = conn->Send(head);
      headsSent.count_down();
      // A client whose head failed still waits here and reports its failure only after the
      // release.
      go.wait();
      if (!sent || !conn->Send(tail)) {
        out.failed = "send: " + conn->Received();
        return;
      }
      out.reply = conn->Read(false, patience);
      // Stamped even when the read failed. Slots that never got this far keep the epoch, which
      // loses to `start` below.
      answered[at] = Clock::now();
      if (!out.reply) out.failed = "read: " + conn->Received();
    });
  }
  headsSent.wait();
  result.allRead = Eventually([&] { return Unread(port, fds) == 0; }, readWithin);
  if (!result.allRead) result.unread = Unread(port, fds);
  // Taken after the wait for the heads, so answeredIn covers only the tails and the replies.
  const auto start = Clock::now();
  go.count_down();
  for (auto& c : clients) c.join();
  Clock::time_point last = start;
  for (const auto& t : answered) last = std::max(last, t);
  result.answeredIn = last - start;
  return result;
}

std::pair<int, std::string> Accepted(const std::vector<Outcome>& outcomes) {
  int accepted = 0;
  std::string first;
  for (const auto& o : outcomes) {
    if (o.reply && o.reply->status == 200u && o.reply->body == kSuccess) {
      ++accepted;
    } else if (first.empty()) {
      // A failure is described by its status and body, or by the failed text when no reply came;
      // `first` stays empty when every outcome was accepted.
      first = o.reply ? std::to_string(o.reply->status) + " " + o.reply->body : o.failed;
    }
  }
  return {accepted, first};
}

long PeakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmHWM:   1234 kB", stol skips the blanks and stops at the unit, giving 1234.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace testsupport::uploads
