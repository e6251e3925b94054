// The threads of the running instrument carry the names of their tasks, so a
// user can tell in `top -H` which part of the program is busy.

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"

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

TEST(ThreadNames, TheLinksTasksAreTellableApartInTheRunningProgram) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    testsupport::ServerProcess server(
        QUILLON_BINARY, {"-sim", "-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp"});
    ASSERT_TRUE(testsupport::WaitForListener(8080, 30s)) << server.Output();

    const std::vector<std::string> want = {"cu.Proxy",  "cu.Handler",  "cu.Worker", "cu.IvDataWriter",
                                           "mcu.Proxy", "mcu.Handler", "web.listen"};
    std::multiset<std::string> names;
    // The tasks start while the listener comes up; poll until all are there.
    const auto deadline = Clock::now() + 10s;
    for (;;) {
      names = ThreadNames(server.Pid());
      bool all = true;
      for (const auto& w : want) all = all && names.count(w) > 0;
      if (all || Clock::now() > deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    std::string seen;
    for (const auto& n : names) seen += "[" + n + "] ";
    for (const auto& w : want) EXPECT_EQ(names.count(w) > 0, true) << w << " missing; threads: " << seen;
    // One reader and one handler per link; the worker pool is several threads of one task.
    for (const char* single : {"cu.Proxy", "cu.Handler", "mcu.Proxy", "mcu.Handler"}) {
      EXPECT_EQ(names.count(single), 1u) << single << "; threads: " << seen;
    }
    // Only the main thread keeps the program's name.
    EXPECT_EQ(names.count("quillon"), 1u) << seen;
  });
}

}  // namespace
