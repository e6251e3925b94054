// The upload queue of the real program ("-sim", each test in a network
// namespace of its own), driven with raw sockets: a kept connection whose
// next upload starts while the worker of the one before it still serves the
// uploads queued behind it; a client that resets while its upload waits for
// room; and many uploads at once from several hosts, which may hold only a
// bounded room on disk.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.hpp"
#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"
#include "support/UploadClients.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::HttpConn;
using namespace testsupport::uploads;

constexpr std::uint16_t kPort = 8080;
constexpr std::uint64_t kMiB = 1024 * 1024;
// The disk room the program's uploads may hold together (its README).
constexpr std::uint64_t kSpoolBound = 200 * kMiB;

std::vector<std::string> ServerArgs(const testsupport::TempDir& dir) {
  return {"-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp", "-sim"};
}

std::filesystem::path UploadsFolder(const testsupport::TempDir& dir) { return std::filesystem::path(dir / "tmp") / "uploads"; }

// The files in the uploads folder and their sizes.
std::vector<std::uintmax_t> Spooled(const std::filesystem::path& folder) {
  std::vector<std::uintmax_t> sizes;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(it->path(), sizeError);
    if (!sizeError) sizes.push_back(size);
  }
  return sizes;
}

// The local port of a client socket.
std::uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Bytes sent on these connections that the program has not read yet
// (still in the client's send queue or in the program's receive queue).
std::uint64_t Unread(const std::vector<int>& fds) {
  std::uint64_t total = 0;
  std::vector<std::string> ports;
  for (int fd : fds) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0) total += static_cast<std::uint64_t>(queued);
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", static_cast<unsigned>(LocalPort(fd)));
    ports.emplace_back(hex);
  }
  char own[8];
  std::snprintf(own, sizeof own, ":%04X", static_cast<unsigned>(kPort));
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() < 5 || local.substr(local.size() - 5) != own) continue;
    if (std::find(ports.begin(), ports.end(), remote.substr(remote.size() - 5)) == ports.end()) continue;
    total += std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return total;
}

bool AllRead(const std::vector<int>& fds) {
  return Eventually([&] { return Unread(fds) == 0; }, 120s);
}

// Whether the program has sent anything on the connection.
bool Answered(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A form holding `content` as the file `name`.
std::string FormOf(const std::string& name, const std::string& content) {
  return "--f0rm\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: application/json\r\n\r\n" + content + "\r\n--f0rm--\r\n";
}

std::string UploadRequest(const std::string& name, const std::string& content) {
  const std::string body = FormOf(name, content);
  return "POST /upload/cameraMap HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: multipart/form-data; boundary=f0rm\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Maps that each take more than half the parse budget: one is parsed at a
// time while the rest wait. Their bodies are sent but for their last bytes
// (all read by the program), which `Finish` sends.
struct WaitingMaps {
  explicit WaitingMaps(int count) {
    for (int i = 0; i < count; ++i) {
      conns.push_back(std::make_unique<HttpConn>(kPort, "127.0.0." + std::to_string(2 + i % 8)));
      EXPECT_TRUE(conns.back()->Send(std::string_view(request).substr(0, request.size() - 16)));
      fds.push_back(conns.back()->Fd());
    }
  }
  void Finish() {
    for (auto& c : conns) EXPECT_TRUE(c->Send(std::string_view(request).substr(request.size() - 16)));
  }
  int Unanswered() const {
    int n = 0;
    for (const auto& c : conns) n += Answered(c->Fd()) ? 0 : 1;
    return n;
  }
  // Every one accepted in turn.
  void ExpectAccepted() {
    for (auto& c : conns) {
      auto r = c->Read(false, 180s);
      ASSERT_TRUE(r) << c->Received();
      EXPECT_EQ(r->status, 200u) << r->body;
    }
  }

  const std::string request = CameraMapRequest(DenseMap(13u << 17));
  std::vector<std::unique_ptr<HttpConn>> conns;
  std::vector<int> fds;
};

// An upload parsed at once whose worker then serves the twenty waiting
// behind it, one after another, before it comes back from its answer; the
// next upload on its connection comes meanwhile. That one is answered
// itself, after its body, and the program lives on.
TEST(UploadQueue, TheNextUploadOnAConnectionGetsItsOwnAnswerWhileTheQueueIsServed) {
  QUILLON_RUN_ISOLATED(
      [] {
        testsupport::TempDir dir;
        testsupport::ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
        ASSERT_TRUE(testsupport::WaitForListener(kPort, 60s)) << server.Output();

        // A dense map whose last tile is no number: refused once parsed.
        std::string failing = DenseMap(13u << 17);
        failing.back() = ',';
        failing += "\n\"last\": \"line\"}";
        const std::string first = UploadRequest("map.json", failing);
        // Refused for its name, once its body is in.
        const std::string second = UploadRequest("map.txt", std::string(300000, ' ') + "{}");
        for (int round = 0; round < 3; ++round) {
          SCOPED_TRACE("round " + std::to_string(round));
          WaitingMaps waiting(20);
          ASSERT_TRUE(AllRead(waiting.fds));
          HttpConn conn(kPort, "127.0.0.1");
          ASSERT_TRUE(conn.Send(first));
          // Parsed at once; the others end while it is.
          ASSERT_TRUE(AllRead({conn.Fd()}));
          waiting.Finish();
          auto refused = conn.Read(false, 120s);
          ASSERT_TRUE(refused) << conn.Received();
          EXPECT_EQ(refused->status, 400u) << refused->body;

          ASSERT_TRUE(conn.Send(std::string_view(second).substr(0, second.size() - 16)));
          ASSERT_TRUE(AllRead({conn.Fd()}));
          EXPECT_FALSE(Answered(conn.Fd())) << "answered before its body was in";
          ASSERT_TRUE(conn.Send(std::string_view(second).substr(second.size() - 16)));
          auto own = conn.Read(false, 120s);
          ASSERT_TRUE(own) << conn.Received();
          EXPECT_EQ(own->status, 415u);
          EXPECT_EQ(own->body, R"({"error":"Configuration files must be in JSON format (.json)."})");
          EXPECT_EQ(own->Header("Connection"), "");
          waiting.ExpectAccepted();
        }
        auto page = testsupport::Fetch(kPort, "GET", "/");
        ASSERT_TRUE(page) << server.Output();
        EXPECT_EQ(page->status, 200u);
        EXPECT_TRUE(server.Signal(SIGTERM));
        EXPECT_EQ(server.WaitExit(60s), 0) << server.Output();
      },
      std::chrono::seconds(280));
}

// A map that waits for room behind larger ones, whose client resets its
// connection: its file is gone at once, and it is never applied.
TEST(UploadQueue, AWaitingUploadWhoseClientResetsLeavesAtOnceAndIsNeverApplied) {
  QUILLON_RUN_ISOLATED(
      [] {
        testsupport::TempDir dir;
        testsupport::ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
        ASSERT_TRUE(testsupport::WaitForListener(kPort, 60s)) << server.Output();
        const auto folder = UploadsFolder(dir);
        const std::string ours = UploadRequest("map.json", R"({"7777777": 5})");
        const auto oursSpooled = [&] {
          const auto sizes = Spooled(folder);
          return std::count_if(sizes.begin(), sizes.end(), [](auto s) { return s < 1000; }) > 0;
        };

        // Ours must wait behind maps still unanswered when it resets: a round
        // in which the queue ran dry first is played again.
        bool waited = false;
        for (int round = 0; round < 5 && !waited; ++round) {
          WaitingMaps maps(20);
          ASSERT_TRUE(AllRead(maps.fds));
          maps.Finish();
          // The first is parsed: the others have asked for room before it is answered.
          ASSERT_TRUE(Eventually([&] { return maps.Unanswered() < 20; }, 120s));
          auto client = std::make_unique<HttpConn>(kPort, "127.0.0.20");
          ASSERT_TRUE(client->Send(ours));
          ASSERT_TRUE(AllRead({client->Fd()}));
          ASSERT_TRUE(Eventually(oursSpooled, 10s));
          waited = !Answered(client->Fd()) && maps.Unanswered() >= 2;
          if (waited) {
            linger reset{1, 0};
            ASSERT_EQ(::setsockopt(client->Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
            client->Close();
            EXPECT_TRUE(Eventually([&] { return !oursSpooled(); }, 1s)) << "its file is still there";
          }
          maps.ExpectAccepted();
        }
        ASSERT_TRUE(waited) << "no round in which the map waited";
        auto map = testsupport::Fetch(kPort, "GET", "/download/cameraMap");
        ASSERT_TRUE(map);
        EXPECT_EQ(map->body.find("7777777"), std::string::npos) << "applied after its client had gone";
        EXPECT_TRUE(Spooled(folder).empty());
        EXPECT_TRUE(server.Signal(SIGTERM));
        EXPECT_EQ(server.WaitExit(60s), 0) << server.Output();
      },
      std::chrono::seconds(280));
}

// One client of many that declare a large upload and send part of it.
struct PartialUpload {
  int fd = -1;
  std::uint64_t sent = 0;
  std::string reply;  // what the program answered, if it did
};

// Sends the header of an upload declaring `declared` bytes, then up to
// `send` bytes of its file, until the program answers or stops reading.
void SendPartially(PartialUpload& u, const std::string& from, std::uint64_t declared, std::uint64_t send) {
  u.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(kPort);
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  timeval wait{60, 0};
  ::setsockopt(u.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (::bind(u.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(u.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    u.reply = "no connection";
    return;
  }
  const std::string head =
      "POST /upload/cameraMap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
      "boundary=f0rm\r\nContent-Length: " +
      std::to_string(declared) +
      "\r\n\r\n--f0rm\r\nContent-Disposition: form-data; name=\"file\"; filename=\"map.json\"\r\n\r\n";
  // Numbers, which a JSON file keeps on disk (its blanks it need not).
  std::string piece;
  while (piece.size() < 64 * 1024) piece += "0,";
  bool ok = ::send(u.fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  while (ok && u.sent < send) {
    if (Answered(u.fd)) break;
    const ssize_t n = ::send(u.fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) u.sent += static_cast<std::uint64_t>(n);
  }
  // What came back (the connection then closes), or nothing while it is read on.
  char buf[4096];
  pollfd p{u.fd, POLLIN, 0};
  while (::poll(&p, 1, ok && u.sent >= send ? 0 : 10000) > 0) {
    const ssize_t n = ::recv(u.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    u.reply.append(buf, static_cast<std::size_t>(n));
  }
}

// A hundred uploads from ten hosts, each declaring 50 MiB and sending 8 MiB:
// the uploads folder never holds more than the stated room, each upload that
// finds none left is refused then and there (its body never ends), another
// host's page is served meanwhile, and the folder is empty soon after the
// clients leave.
TEST(UploadQueue, UploadsHoldABoundedRoomOnDiskAndTheRestAreRefusedAtOnce) {
  QUILLON_RUN_ISOLATED(
      [] {
        testsupport::TempDir dir;
        testsupport::ServerProcess server(QUILLON_BINARY, ServerArgs(dir));
        ASSERT_TRUE(testsupport::WaitForListener(kPort, 60s)) << server.Output();
        const auto folder = UploadsFolder(dir);

        std::atomic<bool> done{false};
        std::uintmax_t most = 0;
        std::thread watch([&] {
          while (!done.load()) {
            std::uintmax_t held = 0;
            for (auto s : Spooled(folder)) held += s;
            most = std::max(most, held);
            std::this_thread::sleep_for(5ms);
          }
        });
        int pages = 0;
        int pagesServed = 0;
        // Another host asks for the page all the while.
        std::thread user([&] {
          while (!done.load()) {
            std::optional<testsupport::HttpReply> r;
            try {
              HttpConn conn(kPort, "127.0.0.200", 10000ms);
              if (conn.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) r = conn.Read();
            } catch (const std::exception&) {
            }
            ++pages;
            pagesServed += r && r->status == 200u ? 1 : 0;
            std::this_thread::sleep_for(50ms);
          }
        });

        std::vector<PartialUpload> uploads(100);
        std::vector<std::thread> clients;
        for (int i = 0; i < 100; ++i) {
          clients.emplace_back([&, i] {
            SendPartially(uploads[static_cast<std::size_t>(i)], "127.0.0." + std::to_string(1 + i % 10), 50 * kMiB,
                          8 * kMiB);
          });
        }
        for (auto& c : clients) c.join();
        // A client's 8 MiB may lie in the sockets' buffers, not yet read by
        // the server, when it has sent them: such an upload is judged when
        // the server has taken or refused it, not when its client finished.
        // One the server took stays unanswered; every other is answered.
        const int room = static_cast<int>(kSpoolBound / (8 * kMiB));
        const auto unanswered = [&] {
          int n = 0;
          for (auto& u : uploads) {
            char buf[4096];
            pollfd p{u.fd, POLLIN, 0};
            while (::poll(&p, 1, 0) > 0) {
              const ssize_t got = ::recv(u.fd, buf, sizeof buf, 0);
              if (got <= 0) break;
              u.reply.append(buf, static_cast<std::size_t>(got));
            }
            n += u.reply.empty() ? 1 : 0;
          }
          return n;
        };
        EXPECT_TRUE(Eventually([&] { return unanswered() <= room; }, 20s))
            << unanswered() << " uploads neither answered nor within the room of " << room;
        done = true;
        watch.join();
        user.join();

        int admitted = 0;
        int refused = 0;
        std::string odd;
        for (const auto& u : uploads) {
          if (u.reply.empty() && u.sent >= 8 * kMiB) {
            ++admitted;
          } else if (u.reply.rfind("HTTP/1.1 503 ", 0) == 0 &&
                     u.reply.find(R"({"error":"Too many uploads being received, try again later"})") !=
                         std::string::npos) {
            ++refused;
          } else if (odd.empty()) {
            odd = u.reply.substr(0, 200) + " after " + std::to_string(u.sent) + " bytes";
          }
        }
        std::cout << "admitted " << admitted << ", refused " << refused << ", most on disk " << (most >> 20)
                  << " MiB; the page asked " << pages << " times\n";
        EXPECT_EQ(admitted + refused, 100) << odd;
        EXPECT_GE(admitted, 1);
        EXPECT_LE(admitted, room);
        EXPECT_LE(most, kSpoolBound);
        EXPECT_GT(pages, 0);
        EXPECT_EQ(pagesServed, pages);

        for (auto& u : uploads) ::close(u.fd);
        EXPECT_TRUE(Eventually([&] { return Spooled(folder).empty(); }, 2s)) << Spooled(folder).size() << " left";
        EXPECT_TRUE(server.Signal(SIGTERM));
        EXPECT_EQ(server.WaitExit(60s), 0) << server.Output();
      },
      std::chrono::seconds(280));
}

}  // namespace
