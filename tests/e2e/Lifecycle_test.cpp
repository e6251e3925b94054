// Runs the real program and checks its command line, its stop and restart
// signals, its exit statuses and what survives a restart.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempDir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A free TCP port on loopback (nothing listens on it yet).
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s >= 0) close(s);
    return 18080;
  }
  close(s);
  return ntohs(a.sin_port);
}

struct Launch {
  std::vector<std::string> argv;   // argv[0] included
  std::string program;             // path to execute; empty: search PATH for argv[0]
  std::string cwd;                 // empty: the test's
  std::optional<std::string> path; // PATH of the child
  int inheritFrom = -1;            // descriptor passed to the child...
  int inheritAs = -1;              // ...under this number, without close-on-exec
};

// Runs the program at its full path with these arguments.
Launch Direct(std::vector<std::string> argv) {
  Launch l;
  l.argv = std::move(argv);
  l.program = QUILLON_BINARY;
  return l;
}

// A started program with its standard output and error read through pipes.
class Program {
 public:
  explicit Program(const Launch& l) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> argv;
    for (const auto& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      const int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (l.inheritFrom >= 0) dup2(l.inheritFrom, l.inheritAs);  // dup2 clears close-on-exec
      if (!l.cwd.empty() && chdir(l.cwd.c_str()) != 0) _exit(126);
      // The program binds the fixed UDP ports of the boards: give it a
      // network namespace of its own (loopback only) where that is allowed,
      // so parallel tests and a server running on the machine never collide.
      if (unshare(CLONE_NEWNET) == 0) {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, "lo", 3);
        if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
          ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
          ioctl(s, SIOCSIFFLAGS, &ifr);
        }
        if (s >= 0) close(s);
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (l.path) setenv("PATH", l.path->c_str(), 1);
      if (l.program.empty()) {
        execvp(argv[0], argv.data());
      } else {
        execv(l.program.c_str(), argv.data());
      }
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
  }

  ~Program() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
  }

  pid_t Pid() const { return pid_; }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

  // Reads output until `done` holds for standard output or the time-out
  // passes; false on time-out or end of output without it.
  bool WaitOut(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout = 60s) {
    const auto until = Clock::now() + timeout;
    while (!done(out_)) {
      if (outEof_ && errEof_) return false;
      if (!ReadSome(until)) return false;
    }
    return true;
  }
  bool WaitOutCount(const std::string& line, int n) {
    return WaitOut([&](const std::string& s) { return Count(s, line) >= n; });
  }

  // Reads both outputs to their end, then reaps the process. The exit status,
  // or -1 when it did not end in time or ended by a signal.
  int WaitExit(std::chrono::milliseconds timeout = 90s) {
    const auto until = Clock::now() + timeout;
    while (!(outEof_ && errEof_)) {
      if (!ReadSome(until)) return -1;
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static int Count(const std::string& s, const std::string& line) {
    int n = 0;
    for (std::size_t at = s.find(line); at != std::string::npos; at = s.find(line, at + 1)) ++n;
    return n;
  }

 private:
  bool ReadSome(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{outEof_ ? -1 : outFd_, POLLIN, 0}, {errEof_ ? -1 : errFd_, POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0) return errno == EINTR;
    if (n == 0) return false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        (i == 0 ? outEof_ : errEof_) = true;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  bool outEof_ = false, errEof_ = false, reaped_ = false;
  std::string out_, err_;
};

std::vector<std::string> ServerArgs(const std::string& argv0, const testsupport::TempDir& dir) {
  return {argv0, "-logdir", dir / "logs", "-cfgdir", dir / "config", "-tmpdir", dir / "tmp",
          "-port", std::to_string(FreePort())};
}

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

const std::vector<std::string> kCloseOrder = {"Closing...", "Stop Recording if still running...",
                                              "Stop Temperature Recorder...", "Closing CU Proxy...",
                                              "Closing MCU Proxy...", "Closing WS Clients...",
                                              "Shutting down HTTP server..."};

std::vector<std::string> Then(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}



TEST(CommandLine, HelpPrintsTheUsageAndEndsWithStatusZero) {
  for (const char* opt : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(opt);
    Program p(Direct({QUILLON_BINARY, opt}));
    EXPECT_EQ(p.WaitExit(), 0);
    const std::string all = p.Out() + p.Err();
    for (const char* entry : {"-cfgdir string", "-dev bool", "-logdir string", "-port int", "-sim bool",
                              "-startsynced bool", "-tmpdir string", "(default 8080)"}) {
      EXPECT_NE(all.find(entry), std::string::npos) << entry;
    }
    EXPECT_EQ(p.Out().find("Make paths..."), std::string::npos);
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
    std::vector<std::string> argv = {QUILLON_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Program p(Direct(argv));
    EXPECT_EQ(p.WaitExit(), 2);
    EXPECT_EQ(p.Out(), "");
    EXPECT_NE(p.Err().find(c.complaint), std::string::npos) << p.Err();
    EXPECT_NE(p.Err().find("-tmpdir string"), std::string::npos) << p.Err();
  }
}

TEST(Signals, StopSignalsCloseAndEndWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    testsupport::TempDir dir;
    Program p(Direct(ServerArgs(QUILLON_BINARY, dir)));
    ASSERT_TRUE(p.WaitOutCount("Setting up logger...\n", 1)) << p.Out() << p.Err();
    // The stop signal is held from the program's first line, so it is never
    // lost or fatal however early it comes.
    ASSERT_EQ(kill(p.Pid(), sig), 0);
    EXPECT_EQ(p.WaitExit(), 0) << p.Out() << p.Err();
    EXPECT_TRUE(InOrder(p.Out(), Then({"Make paths...", "Setting up logger...",
                                       "Received interrupt signal, shutting down..."},
                                      kCloseOrder)));

    // The run's time stamp is in the log, in the log's line format.
    const std::string log = testsupport::ReadFile(dir / "logs/server.log");
    const std::regex line(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} WARN Setting new time stamp at \d{13}\n)");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
  }
}

TEST(Signals, RestartReplacesTheImageInTheSameProcessKeepingOnlyStandardDescriptors) {
  testsupport::TempDir dir;
  const std::string marker = dir / "inherited";
  testsupport::WriteFile(marker, "x");
  const int inherited = open(marker.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(inherited, 0);
  constexpr int kInheritedAs = 57;

  Launch l = Direct(ServerArgs(QUILLON_BINARY, dir));
  l.inheritFrom = inherited;
  l.inheritAs = kInheritedAs;
  Program p(l);
  close(inherited);
  ASSERT_TRUE(p.WaitOutCount("Setting up logger...\n", 1)) << p.Out() << p.Err();

  const auto before = Descriptors(p.Pid());
  ASSERT_EQ(before.count(kInheritedAs), 1u);
  EXPECT_EQ(before.at(kInheritedAs), marker);

  ASSERT_EQ(kill(p.Pid(), SIGUSR1), 0);
  // A fresh image announces its build again.
  ASSERT_TRUE(p.WaitOutCount("Setting up logger...\n", 2)) << p.Out() << p.Err();
  const std::string restartPart = p.Out().substr(p.Out().find("Restarting..."));
  EXPECT_TRUE(InOrder(restartPart, Then(Then({"Restarting..."}, kCloseOrder), {"Make paths...", "Setting up logger..."})));

  // Same process, still running.
  EXPECT_EQ(waitpid(p.Pid(), nullptr, WNOHANG), 0);
  const auto after = Descriptors(p.Pid());
  for (int fd : {0, 1, 2}) {
    ASSERT_EQ(after.count(fd), 1u) << fd;
    EXPECT_EQ(after.at(fd), before.at(fd)) << fd;
  }
  EXPECT_EQ(after.count(kInheritedAs), 0u) << "inherited descriptor survived the restart";

  ASSERT_EQ(kill(p.Pid(), SIGTERM), 0);
  EXPECT_EQ(p.WaitExit(), 0) << p.Out() << p.Err();
  EXPECT_EQ(Program::Count(p.Out(), "Received interrupt signal, shutting down...\n"), 1);
}

TEST(Signals, RestartOfAProgramFoundThroughPathFailsWithStatusOne) {
  testsupport::TempDir dir;
  const std::filesystem::path binary = std::filesystem::canonical(QUILLON_BINARY);
  const std::string name = binary.filename().string();
  const char* oldPath = getenv("PATH");

  Launch l;
  l.argv = ServerArgs(name, dir);  // a bare name, searched on PATH at start
  l.cwd = dir.Path();  // does not hold the program
  l.path = binary.parent_path().string() + ":" + (oldPath ? oldPath : "/usr/bin:/bin");
  Program p(l);
  ASSERT_TRUE(p.WaitOutCount("Setting up logger...\n", 1)) << p.Out() << p.Err();

  ASSERT_EQ(kill(p.Pid(), SIGUSR1), 0);
  EXPECT_EQ(p.WaitExit(), 1) << p.Out() << p.Err();
  EXPECT_TRUE(InOrder(p.Out(), Then(Then({"Restarting..."}, kCloseOrder),
                                    {"Failed to restart: No such file or directory"})));
  EXPECT_EQ(Program::Count(p.Out(), "Make paths...\n"), 1);
}

}  // namespace

namespace {

TEST(Settings, InvalidDocumentStopsTheBuildAfterLoadingConfig) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "config");
  testsupport::WriteFile(dir / "config/config.json", "{\"backend\": [");
  Program p(Direct(ServerArgs(QUILLON_BINARY, dir)));
  EXPECT_EQ(p.WaitExit(), 0) << p.Out() << p.Err();
  EXPECT_TRUE(InOrder(p.Out(), {"Make paths...", "Setting up logger...", "Loading config..."}));
  const std::string after = p.Out().substr(p.Out().find("Loading config...\n") + 18);
  EXPECT_NE(after.find("json"), std::string::npos) << p.Out();
  EXPECT_EQ(p.Out().find("Setting up HTTP server..."), std::string::npos) << p.Out();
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
    Program p(Direct(ServerArgs(QUILLON_BINARY, dir)));
    EXPECT_EQ(p.WaitExit(20s), 0) << p.Out() << p.Err();
    EXPECT_TRUE(InOrder(p.Out(), {"Loading config...", "settings document " + doc + c.message})) << p.Err();
    EXPECT_EQ(p.Out().find("Setting up HTTP server..."), std::string::npos) << p.Out();
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(dir / "config")) {
      entries.push_back(e.path().filename().string());
    }
    EXPECT_EQ(entries, std::vector<std::string>{"config.json"});
    EXPECT_FALSE(std::filesystem::exists(dir / "config/elsewhere"));
  }
}

TEST(Settings, FreshStartWritesTheDefaultDocumentAndARestartKeepsIt) {
  testsupport::TempDir dir;
  std::string first;
  for (int run = 0; run < 2; ++run) {
    Program p(Direct(ServerArgs(QUILLON_BINARY, dir)));
    ASSERT_TRUE(p.WaitOutCount("Setting up WS Streams...\n", 1)) << p.Out() << p.Err();
    ASSERT_EQ(kill(p.Pid(), SIGTERM), 0);
    EXPECT_EQ(p.WaitExit(), 0) << p.Out() << p.Err();
    const std::string doc = testsupport::ReadFile(dir / "config/config.json");
    if (run == 0) {
      // The document's directory is printed when the document is written.
      EXPECT_NE(p.Out().find("Loading config...\n" + std::string(dir / "config") + "\n"), std::string::npos)
          << p.Out();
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
}

}  // namespace
