// Saves of the settings document cut short by kill -9, on the real program.
// Each run starts the program on the folder the run before left, checks that
// "config.json" is complete and valid and holds the value before or after
// the last change, and that no temporary file is left once it runs; then it
// changes a value through "setSettings" and kills the program at a random
// moment of the debounced save that follows (the save announces itself by
// printing the document's folder before it creates its temporary file).
//
// A save comes 3 s after the change, so one run takes 4 to 8 s: the 100 runs
// are shared out among ten workers, each a process with a network namespace
// (and fixed ports) of its own, to keep the test near a minute without
// crowding the tests that run beside it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ServerProcess;

constexpr std::uint16_t kPort = 8080;
constexpr int kWorkers = 10;
constexpr int kRunsPerWorker = 10;
constexpr double kDefaultBaseTemperature = 4;

// The names in the settings folder.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool HasTempFile(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (n.starts_with("temp-")) return true;
  }
  return false;
}

// The cooldown base temperature the document holds; fails the test when the
// document is not complete, valid JSON with every section.
double DocumentValue(const std::string& path) {
  const std::string text = testsupport::ReadFile(path);
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << "not valid JSON (" << text.size() << " bytes):\n" << text;
  if (doc.is_discarded()) return -1;
  for (const char* section : {"backend", "autocool", "channels", "frontend", "plotting", "temperature"}) {
    EXPECT_TRUE(doc.contains(section)) << section << " missing:\n" << text;
  }
  const auto& v = doc["autocool"]["baseTemperature"];
  EXPECT_TRUE(v.is_number()) << text;
  return v.is_number() ? v.get<double>() : -1;
}

struct Tally {
  int oldKept = 0;   // the kill came before the rename
  int newSaved = 0;  // ... after it
  int strays = 0;    // a temporary file was left for the next start
};

// Runs of one worker, inside its own network namespace.
void Worker(int worker, unsigned seed) {
  SCOPED_TRACE("worker " + std::to_string(worker) + ", seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Up to 25 ms after the save's first line: its temporary file is written,
  // synced and renamed in that time (a few milliseconds on an idle disk,
  // tens on a busy one), so kills land before, during and after the rename.
  std::uniform_int_distribution<int> delayUs(0, 25000);
  testsupport::TempDir dir;
  const std::string config = dir / "config";
  const std::string doc = config + "/config.json";
  const std::string announce = config + "\n";
  double before = kDefaultBaseTemperature;
  double changed = kDefaultBaseTemperature;
  Tally tally;

  for (int run = 0; run <= kRunsPerWorker; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const bool strayBefore = run > 0 && HasTempFile(Entries(config));
    ServerProcess server(QUILLON_BINARY, {"-cfgdir", config, "-logdir", dir / "logs", "-tmpdir", dir / "tmp"});
    ASSERT_TRUE(testsupport::WaitForListener(kPort, 60s)) << server.Output();

    // The start found the old or the new document and removed the leftover.
    EXPECT_EQ(Entries(config), std::vector<std::string>{"config.json"});
    const double found = DocumentValue(doc);
    if (run > 0) {
      EXPECT_TRUE(found == before || found == changed) << found << " is neither " << before << " nor " << changed;
      tally.oldKept += found == before;
      tally.newSaved += found == changed;
      tally.strays += strayBefore;
    }
    if (run == kRunsPerWorker) break;

    before = found;
    changed = 100 + run;
    const int saves = ServerProcess::Count(server.StdOut(), announce);
    const std::string call =
        R"({"jsonrpc":"2.0","id":"kill","method":"setSettings","params":{"autocool":{"baseTemperature":)" +
        std::to_string(run + 100) + "}}}";
    auto reply = testsupport::Fetch(kPort, "POST", "/api", call, "Content-Type: application/x-www-form-urlencoded\r\n");
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200u) << reply->body;

    ASSERT_TRUE(server.WaitStdOutCount(announce, saves + 1, 20s)) << server.Output();
    // The random moment inside the save.
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    ASSERT_TRUE(server.Signal(SIGKILL));
    const auto status = server.WaitStatus(20s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status)) << server.Output();
  }
  std::fprintf(stderr, "worker %d: %d kills before the rename (%d left a temporary file), %d after it\n", worker,
               tally.oldKept, tally.strays, tally.newSaved);
}

}  // namespace

TEST(SaveUnderKill, DocumentIsTheOldOrTheNewOneAndNoTemporaryFileStays) {
  const unsigned base = std::random_device{}();
  std::vector<pid_t> workers;
  std::fflush(stdout);
  std::fflush(stderr);
  for (int w = 0; w < kWorkers; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only this test's own work happens here: no other thread was running at the fork.
      const auto run = testsupport::RunInOwnNetwork([&] { Worker(w, base + static_cast<unsigned>(w)); }, 170s);
      if (run.outcome != testsupport::IsolatedRun::Outcome::Passed) {
        std::fprintf(stderr, "worker %d %s: %s\n", w, testsupport::OutcomeName(run.outcome), run.detail.c_str());
      }
      std::fflush(stderr);
      ::_exit(run.outcome == testsupport::IsolatedRun::Outcome::Passed        ? 0
              : run.outcome == testsupport::IsolatedRun::Outcome::Unsupported ? 77
                                                                              : 1);
    }
    workers.push_back(pid);
  }
  int unsupported = 0;
  for (std::size_t w = 0; w < workers.size(); ++w) {
    int status = 0;
    while (::waitpid(workers[w], &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "worker " << w;
    if (WEXITSTATUS(status) == 77) {
      ++unsupported;
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "worker " << w << " failed (seed " << base + w << ")";
  }
  if (unsupported == kWorkers) GTEST_SKIP() << "no network namespace can be created here";
}
