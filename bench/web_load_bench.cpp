// Load driver for the web layer of the real program. It runs everything in a
// network namespace of its own when it can (as root), so the fixed ports
// never collide with anything on the machine, and prints:
//  - the program's threads and resident memory at rest, with 1,000 idle
//    keep-alive connections, and with 200 WebSocket clients (100 "/counts",
//    100 "/updates") on top;
//  - the threads by name, the board links' own counted apart;
//  - the peak resident memory and the threads while 200 delayed reboots and
//    200 uploads whose body trickles in wait, and while 30 camera-map
//    uploads of 20 MiB each arrive at once;
//  - GET "/" from 50 keep-alive clients, for the program and, side by side
//    in the same run, for nginx serving the same file on another loopback
//    port with as many worker processes as the program has I/O threads. The
//    two take turns for the given number of rounds, each round with the
//    machine's load average (the machine may be shared). For each: requests/s,
//    the round trip's p50 and p99, the CPU per request (utime + stime of the
//    program's process, or of nginx's master and workers, over the load, per
//    request answered), the threads that were busy and what the load
//    generator itself used; then the median and range over the rounds of
//    each figure and of the two ratios (the program's requests/s and CPU per
//    request as multiples of nginx's).
//
//   web_load_bench --binary=<path to quillon> --page=<web/static/index.html>
//                  [--seconds=10] [--clients=50] [--rounds=3] [--nginx=/usr/sbin/nginx]
//                  [--nginx-workers=N (default: the program's I/O threads)]
//
// Run it from a Release build as root (for the namespace), e.g.
//   build/release/bench/web_load_bench --binary=build/release/quillon --page=web/static/index.html
// It never fails on a figure; it exits 1 only when the set-up fails.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "web/HttpServer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string binary;
  std::string page;
  std::string nginx = "/usr/sbin/nginx";
  int nginxWorkers = 0;  // 0: as many as the program has I/O threads
  double seconds = 10;
  int clients = 50;
  int rounds = 3;
};

using benchsupport::Flag;
using benchsupport::LoadAverage;

// A connection from 127.0.0.1, or from 127.0.1.`host` (the server gives
// each client address only its share of connections: many idle ones are
// spread over several).
int Connect(std::uint16_t port, int host = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && host > 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<std::uint32_t>(host & 0xff));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one HTTP response (header and a Content-Length body); `buf` keeps
// what follows. Returns the status, 0 on failure.
int ReadResponse(int fd, std::string& buf) {
  std::size_t headerEnd;
  char chunk[16384];
  while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string head = buf.substr(0, headerEnd);
  int status = std::atoi(head.c_str() + 9);
  std::size_t length = 0;
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto p = lower.find("content-length:"); p != std::string::npos)
    length = std::strtoul(lower.c_str() + p + 15, nullptr, 10);
  const std::size_t total = headerEnd + 4 + length;
  while (buf.size() < total) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  buf.erase(0, total);
  return status;
}

struct ProcStat {
  long threads = 0;
  long rssKiB = 0;
  long linkThreads = 0;  // the board links' own ("cu.*", "mcu.*")
  std::string others;    // every other thread by name: "http.io, http.worker x2, ..."
};

ProcStat Stat(pid_t pid) {
  ProcStat s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atol(line.c_str() + 6);
  }
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.rfind("cu.", 0) == 0 || name.rfind("mcu.", 0) == 0) {
      ++s.linkThreads;
    } else {
      ++names[name];
    }
  }
  for (const auto& [name, n] : names) {
    if (!s.others.empty()) s.others += ", ";
    s.others += name;
    if (n > 1) s.others += " x" + std::to_string(n);
  }
  return s;
}

// "threads 21 (13 of the board links, 8 others: ...)"
std::string Threads(const ProcStat& s) {
  return "threads " + std::to_string(s.threads) + " (" + std::to_string(s.linkThreads) + " of the board links, " +
         std::to_string(s.threads - s.linkThreads) + " others: " + s.others + ")";
}

pid_t Spawn(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

bool WaitListening(std::uint16_t port) {
  for (int i = 0; i < 300; ++i) {
    const int fd = Connect(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

struct LoadResult {
  std::uint64_t requests = 0;
  double seconds = 0;
  double perSecond = 0;
  double p50us = 0;
  double p99us = 0;
  long failures = 0;
};

// `clients` keep-alive connections, each a thread doing GET "/" in a loop.
LoadResult Load(std::uint16_t port, int clients, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<float>> lat(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& mine = lat[static_cast<std::size_t>(c)];
      mine.reserve(1 << 20);
      int fd = Connect(port);
      std::string buf;
      while (!stop.load(std::memory_order_relaxed)) {
        if (fd < 0) {
          ++failures;
          fd = Connect(port);
          continue;
        }
        const auto t0 = Clock::now();
        if (!SendAll(fd, req) || ReadResponse(fd, buf) != 200) {
          ++failures;
          ::close(fd);
          fd = -1;
          buf.clear();
          continue;
        }
        mine.push_back(std::chrono::duration<float, std::micro>(Clock::now() - t0).count());
      }
      if (fd >= 0) ::close(fd);
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<float> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  LoadResult r;
  r.failures = failures;
  r.seconds = took;
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.requests = all.size();
  r.perSecond = static_cast<double>(all.size()) / took;
  r.p50us = all[all.size() / 2];
  r.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

double CpuOf(const std::vector<pid_t>& pids) {
  double s = 0;
  for (const pid_t p : pids) s += benchsupport::ProcessCpu(p);
  return s;
}

std::vector<benchsupport::ThreadCpu> ThreadsOf(const std::vector<pid_t>& pids) {
  std::vector<benchsupport::ThreadCpu> out;
  for (const pid_t p : pids) {
    const auto some = benchsupport::ThreadsCpu(p);
    out.insert(out.end(), some.begin(), some.end());
  }
  return out;
}

// A server's side of one load: requests/s and round trips, and the CPU its
// processes (`pids`: the program, or nginx's master and workers) used for
// them, measured the same way for both (utime + stime from /proc).
struct Served {
  LoadResult load;
  double cpuSeconds = 0;
  std::string busy;        // its threads that were busy, with their share of one core
  double driverCores = 0;  // what the load generator (this process) used, in cores
  ProcStat most;           // the most threads of the first process while loaded

  double CpuPerRequestUs() const {
    return load.requests > 0 ? cpuSeconds / static_cast<double>(load.requests) * 1e6 : 0;
  }
};

Served Serve(const std::vector<pid_t>& pids, std::uint16_t port, int clients, double seconds) {
  Served s;
  std::atomic<bool> loaded{true};
  std::thread sampler([&] {
    while (loaded) {
      const ProcStat now = Stat(pids.front());
      if (now.threads > s.most.threads) s.most = now;
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto threads0 = ThreadsOf(pids);
  const double cpu0 = CpuOf(pids);
  const double own0 = benchsupport::ProcessCpu(::getpid());
  s.load = Load(port, clients, seconds);
  const double cpu1 = CpuOf(pids);
  const double own1 = benchsupport::ProcessCpu(::getpid());
  const auto threads1 = ThreadsOf(pids);
  loaded = false;
  sampler.join();
  s.cpuSeconds = cpu1 - cpu0;
  s.driverCores = s.load.seconds > 0 ? (own1 - own0) / s.load.seconds : 0;
  s.busy = benchsupport::BusyThreads(threads0, threads1, s.load.seconds);
  return s;
}

void PrintServed(const char* name, const Served& s) {
  std::printf(
      "    %-8s %9.0f requests/s, %6.2f us CPU per request (%.2f cores), p50 %7.0f us, p99 %7.0f us, "
      "failures %ld\n",
      (std::string(name) + ":").c_str(), s.load.perSecond, s.CpuPerRequestUs(),
      s.load.seconds > 0 ? s.cpuSeconds / s.load.seconds : 0.0, s.load.p50us, s.load.p99us, s.load.failures);
  std::printf("             busy: %s; the load generator used %.2f cores\n", s.busy.c_str(), s.driverCores);
}

}  // namespace

// The highest resident memory and thread count of `pid` while `load` runs.
template <class Load>
ProcStat PeakDuring(pid_t pid, Load&& load) {
  std::atomic<bool> running{true};
  ProcStat peak;
  std::thread sampler([&] {
    while (running) {
      const ProcStat now = Stat(pid);
      if (now.rssKiB > peak.rssKiB) peak.rssKiB = now.rssKiB;
      if (now.threads > peak.threads) {
        peak.threads = now.threads;
        peak.linkThreads = now.linkThreads;
        peak.others = now.others;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  load();
  running = false;
  sampler.join();
  return peak;
}

std::string Multipart(std::string_view content) {
  return "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"m.json\"\r\n\r\n" + std::string(content) +
         "\r\n--B--\r\n";
}

std::string UploadHeader(std::size_t length) {
  return "POST /upload/cameraMap HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
         "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// Requests that wait (delayed reboots, trickling uploads), then large parsed
// uploads at once: what each costs the program.
void WaitingAndUploads(pid_t server, std::uint16_t port) {
  std::vector<int> waiting;
  const ProcStat withWaiting = PeakDuring(server, [&] {
    const std::string reboot = R"({"jsonrpc":"2.0","id":1,"method":"reboot","params":{"delay":3600}})";
    const std::string form = Multipart("{}");
    for (int i = 0; i < 200; ++i) {
      const int a = Connect(port);
      if (a >= 0 && SendAll(a, "POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(reboot.size()) +
                                   "\r\n\r\n" + reboot)) {
        waiting.push_back(a);
      }
      const int u = Connect(port);
      if (u >= 0 && SendAll(u, UploadHeader(form.size()) + form.substr(0, 1))) waiting.push_back(u);
    }
    std::this_thread::sleep_for(1s);
  });
  std::string buf;
  const int probe = Connect(port);
  const auto asked = Clock::now();
  const int status = probe >= 0 && SendAll(probe, "GET / HTTP/1.1\r\nHost: x\r\n\r\n") ? ReadResponse(probe, buf) : -1;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  if (probe >= 0) ::close(probe);
  std::printf(
      "with %zu waiting requests (delayed reboots, trickling uploads): peak RSS %ld KiB, %s; GET / %d in %.1f ms\n",
      waiting.size(), withWaiting.rssKiB, Threads(withWaiting).c_str(), status, ms);
  for (int fd : waiting) ::close(fd);

  constexpr int kUploads = 30;
  std::string map = "{";
  for (unsigned i = 1; map.size() < (20u << 20); ++i) {
    map.append(1, '"').append(std::to_string(i)).append("\":").append(std::to_string(i % 4000)).append(1, ',');
  }
  map.back() = '}';
  const std::string body = Multipart(map);
  std::map<int, int> statuses;
  std::mutex mu;
  const ProcStat withUploads = PeakDuring(server, [&] {
    std::vector<std::thread> senders;
    for (int i = 0; i < kUploads; ++i) {
      senders.emplace_back([&] {
        const int fd = Connect(port);
        std::string reply;
        const int st = fd >= 0 && SendAll(fd, UploadHeader(body.size()) + body) ? ReadResponse(fd, reply) : -1;
        if (fd >= 0) ::close(fd);
        std::lock_guard lk(mu);
        ++statuses[st];
      });
    }
    for (auto& t : senders) t.join();
  });
  std::string answers;
  for (const auto& [st, n] : statuses)
    answers.append(1, ' ').append(std::to_string(n)).append(" x ").append(std::to_string(st));
  std::this_thread::sleep_for(1s);
  std::printf("%d camera-map uploads of %zu MiB at once: peak RSS %ld KiB, RSS after %ld KiB; answers%s\n", kUploads,
              map.size() >> 20, withUploads.rssKiB, Stat(server).rssKiB, answers.c_str());
}

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    const std::string_view a = argv[i];
    if (Flag(a, "--binary", v))
      o.binary = v;
    else if (Flag(a, "--page", v))
      o.page = v;
    else if (Flag(a, "--nginx", v))
      o.nginx = v;
    else if (Flag(a, "--nginx-workers", v))
      o.nginxWorkers = std::atoi(v.c_str());
    else if (Flag(a, "--seconds", v))
      o.seconds = std::atof(v.c_str());
    else if (Flag(a, "--clients", v))
      o.clients = std::atoi(v.c_str());
    else if (Flag(a, "--rounds", v))
      o.rounds = std::max(1, std::atoi(v.c_str()));
  }
  if (o.binary.empty() || o.page.empty()) {
    std::fprintf(
        stderr,
        "usage: web_load_bench --binary=<quillon> --page=<index.html> [--seconds=10] [--clients=50] [--rounds=3] "
        "[--nginx=<path>] [--nginx-workers=N]\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0) {
    std::printf("network: a namespace of its own (loopback only)\n");
  } else {
    std::printf("network: shared (no namespace could be made); ports 8080, 5005, 5006 and 8081 must be free\n");
  }
  const std::uint16_t port = 8080;
  const std::uint16_t nginxPort = 8081;
  const auto tmp = std::filesystem::temp_directory_path() / ("web_load_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp / "www");
  std::filesystem::copy_file(o.page, tmp / "www/index.html", std::filesystem::copy_options::overwrite_existing);

  const pid_t server = Spawn({o.binary, "-cfgdir", tmp / "config", "-logdir", tmp / "logs", "-tmpdir", tmp / "tmp"});
  if (!WaitListening(port)) {
    std::fprintf(stderr, "the program does not listen on %u\n", port);
    ::kill(server, SIGKILL);
    return 1;
  }
  std::this_thread::sleep_for(1s);
  std::printf("%s\n", LoadAverage().c_str());
  const ProcStat rest = Stat(server);
  std::printf("at rest:                   RSS %ld KiB, %s\n", rest.rssKiB, Threads(rest).c_str());

  // 1,000 idle keep-alive connections from ten hosts, each after one request.
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = Connect(port, 1 + i % 10);
    std::string buf;
    if (fd < 0 || !SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n") || ReadResponse(fd, buf) != 200) {
      std::fprintf(stderr, "idle connection %d failed\n", i);
      break;
    }
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  const ProcStat withIdle = Stat(server);
  std::printf("with %zu idle connections: RSS %ld KiB (%.1f KiB per connection), %s\n", idle.size(), withIdle.rssKiB,
              idle.empty() ? 0.0 : double(withIdle.rssKiB - rest.rssKiB) / double(idle.size()),
              Threads(withIdle).c_str());

  // 200 WebSocket clients on top.
  std::vector<int> ws;
  for (int i = 0; i < 200; ++i) {
    const int fd = Connect(port);
    const std::string path = i % 2 == 0 ? "/counts" : "/updates";
    const std::string req = "GET " + path +
                            " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    char head[1024];
    if (fd < 0 || !SendAll(fd, req) || ::recv(fd, head, sizeof head, 0) < 12 || std::strncmp(head + 9, "101", 3) != 0) {
      std::fprintf(stderr, "websocket client %d failed\n", i);
      break;
    }
    ws.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  const ProcStat withWs = Stat(server);
  std::printf("with %zu WebSocket clients too: RSS %ld KiB, %s\n", ws.size(), withWs.rssKiB, Threads(withWs).c_str());
  for (int fd : ws) ::close(fd);
  for (int fd : idle) ::close(fd);
  WaitingAndUploads(server, port);

  // GET "/" side by side with nginx, which gets as many workers as the
  // program has I/O threads.
  const unsigned nginxWorkers = o.nginxWorkers > 0 ? static_cast<unsigned>(o.nginxWorkers) : web::kProgramIoThreads;
  std::ofstream(tmp / "nginx.conf") << "worker_processes " << nginxWorkers << ";\ndaemon off;\npid "
                                    << (tmp / "nginx.pid").string() << ";\nerror_log " << (tmp / "nginx.err").string()
                                    << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                                       "  keepalive_requests 1000000;\n  server {\n    listen 127.0.0.1:"
                                    << nginxPort << ";\n    root " << (tmp / "www").string()
                                    << ";\n    location / { index index.html; }\n  }\n}\n";
  const pid_t nginx = Spawn({o.nginx, "-c", tmp / "nginx.conf", "-p", tmp});
  const bool haveNginx = WaitListening(nginxPort);

  std::printf(
      "GET / (%zu-byte page), %d keep-alive clients, %.0f s each, %d round(s) taking turns; "
      "the program with %u I/O threads, nginx with %u workers:\n",
      static_cast<std::size_t>(std::filesystem::file_size(o.page)), o.clients, o.seconds, o.rounds,
      web::kProgramIoThreads, nginxWorkers);
  if (!haveNginx) std::printf("  nginx:   not available (%s)\n", o.nginx.c_str());
  std::vector<double> ourRate, ourCpu, ourP99, theirRate, theirCpu, theirP99, rateRatio, cpuRatio;
  std::vector<std::string> loads;
  for (int round = 1; round <= o.rounds; ++round) {
    loads.push_back(LoadAverage());
    std::printf("  round %d (%s)\n", round, loads.back().c_str());
    // The two take turns, the first going first in odd rounds, so that
    // neither always meets what the other left behind.
    Served ours, theirs;
    const auto serveOurs = [&] {
      ours = Serve({server}, port, o.clients, o.seconds);
      PrintServed("quillon", ours);
      std::printf("             most threads under load: %s\n", Threads(ours.most).c_str());
    };
    const auto serveTheirs = [&] {
      std::vector<pid_t> nginxProcesses{nginx};
      for (const pid_t w : benchsupport::Children(nginx)) nginxProcesses.push_back(w);
      theirs = Serve(nginxProcesses, nginxPort, o.clients, o.seconds);
      PrintServed("nginx", theirs);
    };
    if (round % 2 == 1 || !haveNginx) {
      serveOurs();
      if (haveNginx) serveTheirs();
    } else {
      serveTheirs();
      serveOurs();
    }
    ourRate.push_back(ours.load.perSecond);
    ourCpu.push_back(ours.CpuPerRequestUs());
    ourP99.push_back(ours.load.p99us);
    if (!haveNginx) continue;
    theirRate.push_back(theirs.load.perSecond);
    theirCpu.push_back(theirs.CpuPerRequestUs());
    theirP99.push_back(theirs.load.p99us);
    if (theirs.load.perSecond > 0 && theirs.CpuPerRequestUs() > 0) {
      rateRatio.push_back(ours.load.perSecond / theirs.load.perSecond);
      cpuRatio.push_back(ours.CpuPerRequestUs() / theirs.CpuPerRequestUs());
      std::printf("    ratio:   %.2f x nginx's requests/s, %.2f x nginx's CPU per request\n", rateRatio.back(),
                  cpuRatio.back());
    }
  }
  using benchsupport::Spread;
  std::printf("GET / over %d round(s), median (lowest-highest); load as each round began:", o.rounds);
  for (const auto& l : loads) std::printf(" [%s]", l.c_str());
  std::printf("\n  quillon: %s requests/s, %s us CPU per request, p99 %s us\n", Spread(ourRate, "%.0f").c_str(),
              Spread(ourCpu, "%.2f").c_str(), Spread(ourP99, "%.0f").c_str());
  if (haveNginx) {
    std::printf("  nginx:   %s requests/s, %s us CPU per request, p99 %s us\n", Spread(theirRate, "%.0f").c_str(),
                Spread(theirCpu, "%.2f").c_str(), Spread(theirP99, "%.0f").c_str());
    std::printf("  quillon / nginx: %s x the requests/s, %s x the CPU per request\n", Spread(rateRatio, "%.2f").c_str(),
                Spread(cpuRatio, "%.2f").c_str());
  }
  std::this_thread::sleep_for(1s);
  const ProcStat after = Stat(server);
  std::printf("after the load:            RSS %ld KiB, %s\n", after.rssKiB, Threads(after).c_str());

  ::kill(server, SIGTERM);
  if (nginx > 0) ::kill(nginx, SIGTERM);
  ::waitpid(server, nullptr, 0);
  if (nginx > 0) ::waitpid(nginx, nullptr, 0);
  std::filesystem::remove_all(tmp);
  return 0;
}
