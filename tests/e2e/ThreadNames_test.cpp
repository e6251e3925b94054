// The threads of the running instrument carry the names of their tasks, so a
// user can tell in `top -H` which part of the program is busy; and their
// number does not grow with the clients.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"
#include "support/WsTestClient.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The names of every thread of `pid`, as /proc shows them.
std::multiset<std::string> ThreadNames(pid_t pid) {
  std::multiset<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/comm");
    std::string name;
    if (std::getline(in, name)) names.insert(name);
  }
  ::closedir(d);
  return names;
}

std::string Describe(const std::multiset<std::string>& names) {
  std::string seen;
  for (const auto& n : names) seen += "[" + n + "] ";
  return seen;
}

const std::vector<std::string> kLinkTasks = {"cu.Proxy",  "cu.Handler",  "cu.Worker", "cu.IvDataWriter",
                                             "mcu.Proxy", "mcu.Handler", "web.listen"};

// Waits until every task of `want` runs in `pid` and the program has set up
// its threads: each has taken its task's name (only the main thread keeps
// the program's) and the CU link runs one worker task per processor. The
// threads then.
std::multiset<std::string> WaitForTasks(pid_t pid, const std::vector<std::string>& want) {
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  std::multiset<std::string> names;
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    names = ThreadNames(pid);
    bool all = names.count("quillon") == 1 && names.count("cu.Worker") == workers;
    for (const auto& w : want) all = all && names.count(w) > 0;
    if (all || Clock::now() > deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  return names;
}

TEST(ThreadNames, TheLinksTasksAreTellableApartInTheRunningProgram) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    testsupport::ServerProcess server(
        QUILLON_BINARY, {"-sim", "-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp"});
    ASSERT_TRUE(testsupport::WaitForListener(8080, 30s)) << server.Output();

    const std::vector<std::string>& want = kLinkTasks;
    const std::multiset<std::string> names = WaitForTasks(server.Pid(), want);
    const std::string seen = Describe(names);
    for (const auto& w : want) EXPECT_EQ(names.count(w) > 0, true) << w << " missing; threads: " << seen;
    // One reader and one handler per link; the worker pool is several threads of one task.
    for (const char* single : {"cu.Proxy", "cu.Handler", "mcu.Proxy", "mcu.Handler"}) {
      EXPECT_EQ(names.count(single), 1u) << single << "; threads: " << seen;
    }
    // Only the main thread keeps the program's name.
    EXPECT_EQ(names.count("quillon"), 1u) << seen;
  });
}

// Clients cost descriptors and memory, never threads: with 200 WebSocket
// clients, 200 open event streams and 1,000 idle connections the program
// runs exactly the threads it runs at rest.
TEST(ThreadNames, ClientsAddNoThread) {
  QUILLON_RUN_ISOLATED([] {
    constexpr int kWebSockets = 200;
    constexpr int kEventStreams = 200;
    constexpr int kIdle = 1000;
    // Both ends of every connection are descriptors of this process and of
    // the program, which inherits the limit.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GT(files.rlim_cur, rlim_t{2 * (kWebSockets + kEventStreams + kIdle) + 200}) << "descriptor limit too low";

    testsupport::TempDir dir;
    testsupport::ServerProcess server(QUILLON_BINARY,
                                      {"-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp"});
    ASSERT_TRUE(testsupport::WaitForListener(8080, 30s)) << server.Output();
    const std::multiset<std::string> rest = WaitForTasks(server.Pid(), kLinkTasks);
    for (const auto& w : kLinkTasks) ASSERT_GT(rest.count(w), 0u) << w << " missing; threads: " << Describe(rest);

    // One client at a time, each answered before the next: no request ever
    // waits for a handler worker, so the pool has no reason to grow. The
    // kinds come from different hosts, each within its per-address share.
    std::vector<std::unique_ptr<testsupport::WsTestClient>> sockets;
    for (int i = 0; i < kWebSockets; ++i) {
      sockets.push_back(std::make_unique<testsupport::WsTestClient>());
      ASSERT_FALSE(sockets.back()->Connect(8080, "/updates")) << i;
    }
    std::vector<std::unique_ptr<testsupport::HttpConn>> streams;
    for (int i = 0; i < kEventStreams; ++i) {
      streams.push_back(std::make_unique<testsupport::HttpConn>(8080, "127.0.0.2"));
      ASSERT_TRUE(streams.back()->Send("GET /heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << i;
      ASSERT_TRUE(streams.back()->ReadUntil("\r\n\r\n")) << i;
      ASSERT_EQ(streams.back()->Received().rfind("HTTP/1.1 200", 0), 0u) << streams.back()->Received();
    }
    std::vector<std::unique_ptr<testsupport::HttpConn>> idle;
    // Spread over hosts, each under the server's share of one address.
    for (int i = 0; i < kIdle; ++i)
      idle.push_back(std::make_unique<testsupport::HttpConn>(8080, "127.0.1." + std::to_string(1 + i / 200)));
    // Connections are accepted in the order they arrive: once a later one is
    // answered, every idle one has been accepted.
    const auto page = testsupport::Fetch(8080, "GET", "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);

    const std::multiset<std::string> loaded = ThreadNames(server.Pid());
    EXPECT_EQ(loaded.size(), rest.size())
        << "at rest: " << Describe(rest) << "\nwith the clients: " << Describe(loaded);
  });
}

}  // namespace
