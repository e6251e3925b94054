// Runs the real program and checks its command line, its stop and restart
// signals, its exit statuses and what survives a restart.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/HttpTestClient.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::LaunchOptions;
using testsupport::ServerProcess;

constexpr auto kStartTimeout = 60s;
constexpr auto kExitTimeout = 90s;

// The program's directories in `dir`; the default ports, since every program
// that gets as far as binding them runs in a network namespace of its own.
std::vector<std::string> ServerArgs(const testsupport::TempDir& dir) {
  return {"-logdir", dir / "logs", "-cfgdir", dir / "config", "-tmpdir", dir / "tmp"};
}

int ExitOf(ServerProcess& p) { return p.WaitExit(kExitTimeout).value_or(-1); }

// Descriptor number -> what it refers to, for a running process.
std::map<int, std::string> Descriptors(pid_t pid) {
  std::map<int, std::string> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    fds[std::stoi(e.path().filename().string())] = ec ? "?" : target.string();
  }
  return fds;
}

// Whether every line of `lines` appears in `out`, in this order (other lines may stand between).
::testing::AssertionResult InOrder(const std::string& out, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& l : lines) {
    const std::size_t found = out.find(l + "\n", at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "missing in order: " << l << "\n" << out;
    at = found + l.size() + 1;
  }
  return ::testing::AssertionSuccess();
}

const std::vector<std::string> kCloseOrder = {"Closing...",
                                              "Stop Recording if still running...",
                                              "Stop Temperature Recorder...",
                                              "Closing CU Proxy...",
                                              "Closing MCU Proxy...",
                                              "Closing WS Clients...",
                                              "Shutting down HTTP server..."};

std::vector<std::string> Then(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The command-line tests end before anything binds a port: no namespace needed.
TEST(CommandLine, HelpPrintsTheUsageAndEndsWithStatusZero) {
  for (const char* opt : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(opt);
    ServerProcess p(QUILLON_BINARY, {opt});
    EXPECT_EQ(ExitOf(p), 0);
    const std::string all = p.Output();
    for (const char* entry : {"-cfgdir string", "-dev bool", "-logdir string", "-port int", "-sim bool",
                              "-startsynced bool", "-tmpdir string", "(default 8080)"}) {
      EXPECT_NE(all.find(entry), std::string::npos) << entry;
    }
    EXPECT_EQ(p.StdOut().find("Make paths..."), std::string::npos);
  }
}

TEST(CommandLine, BadOptionComplainsWithUsageOnStandardErrorAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* complaint;
  };
  const Case cases[] = {
      {{"-nosuch"}, "-nosuch"},
      {{"-port", "eighty"}, "eighty"},
      {{"-sim=maybe"}, "maybe"},
      {{"-logdir"}, "-logdir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.complaint);
    ServerProcess p(QUILLON_BINARY, c.args);
    EXPECT_EQ(ExitOf(p), 2);
    EXPECT_EQ(p.StdOut(), "");
    EXPECT_NE(p.StdErr().find(c.complaint), std::string::npos) << p.StdErr();
    EXPECT_NE(p.StdErr().find("-tmpdir string"), std::string::npos) << p.StdErr();
  }
}

TEST(Signals, StopSignalsCloseAndEndWithStatusZero) {
  QUILLON_RUN_ISOLATED([] {
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(sig);
      testsupport::TempDir dir;
      ServerProcess p(QUILLON_BINARY, ServerArgs(dir));
      ASSERT_TRUE(p.WaitStdOutCount("Setting up logger...\n", 1, kStartTimeout)) << p.Output();
      // The stop signal is held from the program's first line, so it is never
      // lost or fatal however early it comes.
      ASSERT_TRUE(p.Signal(sig));
      EXPECT_EQ(ExitOf(p), 0) << p.Output();
      EXPECT_TRUE(InOrder(
          p.StdOut(),
          Then({"Make paths...", "Setting up logger...", "Received interrupt signal, shutting down..."}, kCloseOrder)));

      // The run's time stamp is in the log, in the log's line format.
      const std::string log = testsupport::ReadFile(dir / "logs/server.log");
      const std::regex line(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} WARN Setting new time stamp at \d{13}\n)");
      EXPECT_TRUE(std::regex_search(log, line)) << log;
    }
  });
}

// The lines after `from` in `out`, each without its line end.
std::vector<std::string> LinesAfter(const std::string& out, const std::string& from) {
  std::vector<std::string> lines;
  std::size_t at = out.find(from + "\n");
  if (at == std::string::npos) return lines;
  at += from.size() + 1;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// A stop while a recording runs prints the close lines and nothing else, in
// their order.
TEST(Signals, StopWithARecordingRunningPrintsExactlyTheCloseLines) {
  QUILLON_RUN_ISOLATED(
      [] {
        testsupport::TempDir dir;
        auto args = ServerArgs(dir);
        args.push_back("-sim");
        ServerProcess p(QUILLON_BINARY, args);
        ASSERT_TRUE(testsupport::WaitForListener(8080, kStartTimeout)) << p.Output();
        ASSERT_NE(testsupport::RpcCall(8080, "setSettings", R"({"backend":{"isRunning":true,"intTime":10}})")
                      .find("\"result\""),
                  std::string::npos);
        ASSERT_NE(testsupport::RpcCall(8080, "setRecord", R"({"value":true})").find(R"("result":{"value":true})"),
                  std::string::npos);
        const std::string h5 = dir / "tmp/recordings/recording.h5";
        for (const auto until = std::chrono::steady_clock::now() + 30s;
             !std::filesystem::exists(h5) && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(20ms);  // polls for the recording's file, bounded by the deadline
        }
        ASSERT_TRUE(std::filesystem::exists(h5)) << p.Output();

        ASSERT_TRUE(p.Signal(SIGTERM));
        EXPECT_EQ(ExitOf(p), 0) << p.Output();
        // The CU link, started, prints its own close lines inside its step.
        const std::vector<std::string> closeLines = {"Closing...",
                                                     "Stop Recording if still running...",
                                                     "Stop Temperature Recorder...",
                                                     "Closing CU Proxy...",
                                                     "Stopping CU Proxy tasks",
                                                     "Closing CU Proxy UDP Server",
                                                     "Closing CU Proxy Tickers",
                                                     "Waiting for CU Proxy tasks to finish",
                                                     "Clean Up Channels",
                                                     "CU Proxy closed",
                                                     "Closing MCU Proxy...",
                                                     "Closing WS Clients...",
                                                     "Shutting down HTTP server..."};
        EXPECT_EQ(LinesAfter(p.StdOut(), "Received interrupt signal, shutting down..."), closeLines) << p.StdOut();
      },
      std::chrono::seconds(180));
}

TEST(Signals, RestartReplacesTheImageInTheSameProcessKeepingOnlyStandardDescriptors) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    const std::string marker = dir / "inherited";
    testsupport::WriteFile(marker, "x");
    const int inherited = open(marker.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(inherited, 0);
    constexpr int kInheritedAs = 57;

    LaunchOptions l;
    l.inheritFrom = inherited;
    l.inheritAs = kInheritedAs;
    ServerProcess p(QUILLON_BINARY, ServerArgs(dir), l);
    close(inherited);
    ASSERT_TRUE(p.WaitStdOutCount("Setting up logger...\n", 1, kStartTimeout)) << p.Output();

    const auto before = Descriptors(p.Pid());
    ASSERT_EQ(before.count(kInheritedAs), 1u);
    EXPECT_EQ(before.at(kInheritedAs), marker);

    ASSERT_TRUE(p.Signal(SIGUSR1));
    // A fresh image announces its build again.
    ASSERT_TRUE(p.WaitStdOutCount("Setting up logger...\n", 2, kStartTimeout)) << p.Output();
    const std::string out = p.StdOut();
    const std::string restartPart = out.substr(out.find("Restarting..."));
    EXPECT_TRUE(
        InOrder(restartPart, Then(Then({"Restarting..."}, kCloseOrder), {"Make paths...", "Setting up logger..."})));

    // Same process, still running.
    EXPECT_EQ(waitpid(p.Pid(), nullptr, WNOHANG), 0);
    const auto after = Descriptors(p.Pid());
    for (int fd : {0, 1, 2}) {
      ASSERT_EQ(after.count(fd), 1u) << fd;
      EXPECT_EQ(after.at(fd), before.at(fd)) << fd;
    }
    EXPECT_EQ(after.count(kInheritedAs), 0u) << "inherited descriptor survived the restart";

    ASSERT_TRUE(p.Signal(SIGTERM));
    EXPECT_EQ(ExitOf(p), 0) << p.Output();
    EXPECT_EQ(ServerProcess::Count(p.StdOut(), "Received interrupt signal, shutting down...\n"), 1);
  });
}

TEST(Signals, RestartOfAProgramFoundThroughPathFailsWithStatusOne) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    const std::filesystem::path binary = std::filesystem::canonical(QUILLON_BINARY);
    const char* oldPath = std::getenv("PATH");

    LaunchOptions l;
    l.argv0 = binary.filename().string();  // a bare name, searched on PATH at start
    l.searchPath = true;
    l.cwd = dir.Path();  // does not hold the program
    l.path = binary.parent_path().string() + ":" + (oldPath ? oldPath : "/usr/bin:/bin");
    ServerProcess p(binary.string(), ServerArgs(dir), l);
    ASSERT_TRUE(p.WaitStdOutCount("Setting up logger...\n", 1, kStartTimeout)) << p.Output();

    ASSERT_TRUE(p.Signal(SIGUSR1));
    EXPECT_EQ(ExitOf(p), 1) << p.Output();
    EXPECT_TRUE(InOrder(p.StdOut(),
                        Then(Then({"Restarting..."}, kCloseOrder), {"Failed to restart: No such file or directory"})));
    EXPECT_EQ(ServerProcess::Count(p.StdOut(), "Make paths...\n"), 1);
  });
}

// A second signal while the close runs forces the end: status 1.
TEST(ExitStatus, ForcedCloseEndsWithStatusOne) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    ServerProcess p(QUILLON_BINARY, ServerArgs(dir));
    ASSERT_TRUE(p.WaitStdOutCount("Setting up WS Streams...\n", 1, kStartTimeout)) << p.Output();
    ASSERT_TRUE(testsupport::WaitForListener(8080, kStartTimeout)) << p.Output();
    // A request whose body never comes: the HTTP server's graceful shutdown
    // waits for it, which keeps the close running for seconds.
    const int slow = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(slow, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n";
    ASSERT_EQ(write(slow, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_TRUE(p.Signal(SIGTERM));
    // The second signal counts once the first has been taken (until then a
    // further one is discarded); from then on it keeps coming until the
    // program ends, so one arrives while the close runs.
    ASSERT_TRUE(p.WaitOutput("Received interrupt signal, shutting down...\n", kStartTimeout)) << p.Output();
    std::optional<int> status;
    while (!(status = p.WaitStatus(1ms))) p.Signal(SIGINT);
    ASSERT_TRUE(WIFEXITED(*status)) << p.Output();
    EXPECT_EQ(WEXITSTATUS(*status), 1) << p.Output();
    close(slow);
    EXPECT_TRUE(InOrder(
        p.StdOut(), {"Received interrupt signal, shutting down...", "Received interrupt while closing, forcing exit"}));
  });
}

// The HTTP port is taken: the listener's error is printed, the application
// closes, and the status is 0.
TEST(ExitStatus, ListenerErrorClosesAndEndsWithStatusZero) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);

    ServerProcess p(QUILLON_BINARY, ServerArgs(dir));
    EXPECT_EQ(ExitOf(p), 0) << p.Output();
    const std::string out = p.StdOut();
    const std::size_t failed = out.find("listen tcp ");
    ASSERT_NE(failed, std::string::npos) << out;
    EXPECT_NE(out.find(":8080: Address already in use\n", failed), std::string::npos) << out;
    EXPECT_TRUE(InOrder(out, kCloseOrder));
    EXPECT_EQ(out.find("Received interrupt signal"), std::string::npos) << out;
    close(taken);
  });
}

// A board port is taken: the start fails, its error is printed, the
// application closes, and the status is 0.
TEST(ExitStatus, TakenBoardPortFailsTheStartWithStatusZero) {
  QUILLON_RUN_ISOLATED([] {
    for (const std::uint16_t port : {5006, 5005}) {
      SCOPED_TRACE(port);
      testsupport::TempDir dir;
      const int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(taken, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

      ServerProcess p(QUILLON_BINARY, ServerArgs(dir));
      EXPECT_EQ(ExitOf(p), 0) << p.Output();
      const std::string out = p.StdOut();
      std::string needle = ":";
      needle += std::to_string(port);
      needle += ": bind: Address already in use\n";
      const std::size_t failed = out.find(needle);
      ASSERT_NE(failed, std::string::npos) << out;
      // Every close line and nothing else: the CU link never ran.
      const std::size_t lineStart = out.rfind('\n', failed);
      const std::string errorLine =
          out.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                     failed + needle.size() - 1 - (lineStart == std::string::npos ? 0 : lineStart + 1));
      EXPECT_EQ(LinesAfter(out, errorLine), kCloseOrder) << out;
      close(taken);
    }
  });
}

// The document is refused before any port is bound: no namespace needed.
TEST(Settings, InvalidDocumentStopsTheBuildAfterLoadingConfig) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "config");
  testsupport::WriteFile(dir / "config/config.json", "{\"backend\": [");
  ServerProcess p(QUILLON_BINARY, ServerArgs(dir));
  EXPECT_EQ(ExitOf(p), 0) << p.Output();
  const std::string out = p.StdOut();
  EXPECT_TRUE(InOrder(out, {"Make paths...", "Setting up logger...", "Loading config..."}));
  const std::string after = out.substr(out.find("Loading config...\n") + 18);
  EXPECT_NE(after.find("json"), std::string::npos) << out;
  EXPECT_EQ(out.find("Setting up HTTP server..."), std::string::npos) << out;
  // The broken document is left as it was.
  EXPECT_EQ(testsupport::ReadFile(dir / "config/config.json"), "{\"backend\": [");
}

// A settings document that cannot be read as a file stops the start with a
// message naming it, at once (a FIFO never holds the start), and nothing
// takes its place.
TEST(Settings, UnreadableDocumentPlaceStopsTheStartWithAMessage) {
  const struct {
    const char* name;
    std::function<void(const std::string& doc)> make;
    std::string message;  // after the document's path
  } cases[] = {
      {"dangling link", [](const std::string& doc) { std::filesystem::create_symlink("elsewhere/gone.json", doc); },
       " is a symbolic link to elsewhere/gone.json, which leads to no file"},
      {"FIFO", [](const std::string& doc) { ASSERT_EQ(mkfifo(doc.c_str(), 0600), 0); },
       " is a FIFO, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir / "config");
    const std::string doc = dir / "config/config.json";
    c.make(doc);
    ServerProcess p(QUILLON_BINARY, ServerArgs(dir));
    EXPECT_EQ(ExitOf(p), 0) << p.Output();
    EXPECT_TRUE(InOrder(p.StdOut(), {"Loading config...", "settings document " + doc + c.message})) << p.Output();
    EXPECT_EQ(p.StdOut().find("Setting up HTTP server..."), std::string::npos) << p.Output();
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(dir / "config")) {
      entries.push_back(e.path().filename().string());
    }
    EXPECT_EQ(entries, std::vector<std::string>{"config.json"});
    EXPECT_FALSE(std::filesystem::exists(dir / "config/elsewhere"));
  }
}

TEST(Settings, FreshStartWritesTheDefaultDocumentAndARestartKeepsIt) {
  QUILLON_RUN_ISOLATED([] {
    testsupport::TempDir dir;
    std::string first;
    for (int run = 0; run < 2; ++run) {
      ServerProcess p(QUILLON_BINARY, ServerArgs(dir));
      ASSERT_TRUE(p.WaitStdOutCount("Setting up WS Streams...\n", 1, kStartTimeout)) << p.Output();
      ASSERT_TRUE(p.Signal(SIGTERM));
      EXPECT_EQ(ExitOf(p), 0) << p.Output();
      const std::string doc = testsupport::ReadFile(dir / "config/config.json");
      if (run == 0) {
        // The document's directory is printed when the document is written.
        EXPECT_NE(p.StdOut().find("Loading config...\n" + std::string(dir / "config") + "\n"), std::string::npos)
            << p.Output();
        first = doc;
        struct stat st {};
        ASSERT_EQ(stat((dir / "config/config.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      } else {
        EXPECT_EQ(doc, first);
      }
    }
    EXPECT_EQ(first.rfind("{\n\t\"backend\": {", 0), 0u);
    EXPECT_NE(first.back(), '\n');
  });
}

}  // namespace
