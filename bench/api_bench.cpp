// Load on the JSON-RPC endpoint: 50 kept-alive clients calling "getChannels",
// 50 calling "getSettings" and, in the same run as the reference, 50 fetching
// the embedded entry page "/", all at once for 8 s (QUILLON_API_BENCH_SECONDS
// overrides) against the HTTP server with the program's routes, its I/O
// threads and the default twelve-channel settings. Then each kind alone, in
// turn, with the same clients and with three times as many (150 by
// default). The seven phases run 3 times (QUILLON_API_BENCH_RUNS).
//
// Printed per phase and kind: requests per second, the round trip's p50 and
// p99, the server's CPU per request (this process's CPU over the phase less
// the load drivers' own threads, per request answered; with the kinds
// together, per request of any kind), and each kind's rate as a share of
// the entry page's in the same phase or, alone, of the entry page's alone.
// After the runs: the median and range of each figure, with the machine's
// load average as each run began. QUILLON_API_BENCH_CLIENTS sets the clients
// per kind (to see the round trip of a server that is not saturated),
// QUILLON_API_BENCH_DRIVERS the load driver threads (2).
//
// Run it from a Release build: build/release/bench/api_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "shared/AppContext.hpp"
#include "shared/Settings.hpp"
#include "web/Api.hpp"
#include "web/HttpServer.hpp"
#include "web/RequestLimits.hpp"
#include "web/StaticAdapter.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Kind;

// A kept-alive client connection with one request in flight.
struct ClientConn {
  int fd;
  Kind* kind;
  std::vector<double>* latencies;  // microseconds
  std::string in;
  Clock::time_point sentAt;
};

bool SendAll(int fd, const std::string& req) {
  for (std::size_t off = 0; off < req.size();) {
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// 1 when `in` holds a whole 200 reply (by Content-Length), 0 when more is
// needed, -1 when it is not a 200 reply.
int WholeReply(const std::string& in) {
  const auto end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  const auto cl = in.find("Content-Length: ");
  if (cl == std::string::npos || cl > end) return -1;
  const auto need = end + 4 + std::strtoull(in.c_str() + cl + 16, nullptr, 10);
  if (in.size() < need) return 0;
  return in.compare(9, 3, "200") == 0 ? 1 : -1;
}

std::string ApiRequest(const std::string& method) {
  const std::string body = R"({"jsonrpc":"2.0","id":"b","method":")" + method + R"("})";
  return "POST /api HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Kind {
  Kind(const char* n, std::string r) : name(n), request(std::move(r)) {}
  const char* name;
  std::string request;
  std::vector<std::vector<double>> latencies;  // per client, microseconds
  std::atomic<std::uint64_t> failures{0};
};

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ProcessCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto s = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Runs the given connections until `stop`: each sends its kind's request,
// waits for the whole reply, notes the round trip and sends the next. A
// connection that fails counts a failure and stops.
void Drive(const std::vector<ClientConn*>& conns, const std::atomic<bool>& stop, double& cpuSeconds) {
  const double cpu0 = ThreadCpuSeconds();
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  int live = 0;
  for (auto* c : conns) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    c->sentAt = Clock::now();
    if (SendAll(c->fd, c->kind->request))
      ++live;
    else
      c->kind->failures.fetch_add(1);
  }
  std::vector<epoll_event> events(conns.size() + 1);
  char buf[65536];
  while (live > 0 && !stop.load(std::memory_order_relaxed)) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<ClientConn*>(events[static_cast<std::size_t>(i)].data.ptr);
      const ssize_t got = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      int whole = -1;
      if (got > 0) {
        c->in.append(buf, static_cast<std::size_t>(got));
        whole = WholeReply(c->in);
      }
      if (whole == 0) continue;
      if (whole < 0) {
        c->kind->failures.fetch_add(1);
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        --live;
        continue;
      }
      const auto now = Clock::now();
      c->latencies->push_back(std::chrono::duration<double, std::micro>(now - c->sentAt).count());
      c->in.clear();
      c->sentAt = now;
      if (!SendAll(c->fd, c->kind->request)) {
        c->kind->failures.fetch_add(1);
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        --live;
      }
    }
  }
  ::close(ep);
  cpuSeconds = ThreadCpuSeconds() - cpu0;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[at];
}

void BM_ApiLoad(benchmark::State& state) {
  int kClients = 50;
  int seconds = 8;
  if (const char* s = std::getenv("QUILLON_API_BENCH_SECONDS")) seconds = std::max(1, std::atoi(s));
  if (const char* s = std::getenv("QUILLON_API_BENCH_CLIENTS")) kClients = std::max(1, std::atoi(s));
  int driverThreads = 2;
  if (const char* s = std::getenv("QUILLON_API_BENCH_DRIVERS")) driverThreads = std::max(1, std::atoi(s));

  const auto dir = std::filesystem::temp_directory_path() / ("quillon-api-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto settings = shared::DefaultConfig((dir / "config.json").string(), "bench", "bench");
  if (!settings) {
    state.SkipWithError(settings.Err().Text().c_str());
    return;
  }
  shared::AppContext ctx;
  ctx.Settings = *settings;
  // The program's HTTP set-up: its I/O threads, the per-path limits, "/api"
  // and the embedded files.
  web::ServerConfig config;
  config.ioThreads = web::kProgramIoThreads;
  web::Server server(config);
  server.SetLimitsHook(web::RequestLimits);
  server.Post("/api", web::ApiHandlerAdapter(ctx));
  auto files = web::StaticAdapter();
  if (!files) {
    state.SkipWithError(files.Err().Text().c_str());
    return;
  }
  server.Use("/", std::move(*files));
  if (server.StartOnFreePort("127.0.0.1")) {
    state.SkipWithError("server did not start");
    return;
  }

  std::vector<std::unique_ptr<Kind>> kinds;
  kinds.push_back(std::make_unique<Kind>("static /", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  kinds.push_back(std::make_unique<Kind>("getChannels", ApiRequest("getChannels")));
  kinds.push_back(std::make_unique<Kind>("getSettings", ApiRequest("getSettings")));

  // Every figure of every run, by name, in the order first printed.
  std::vector<std::string> names;
  std::map<std::string, std::vector<double>> figures;
  const auto note = [&](const std::string& name, double value) {
    auto [it, added] = figures.try_emplace(name);
    if (added) names.push_back(name);
    it->second.push_back(value);
  };

  // One phase: every client of the given kinds runs at once for `seconds`;
  // prints each kind's rate, round trip and the server's CPU per request,
  // the rate as a share of the first kind's, and returns the rates.
  const auto runPhase = [&](const char* phase, const std::vector<Kind*>& phaseKinds, int clientsPerKind) {
    // The clients are kept-alive connections served by a few driver threads
    // (epoll, one request in flight per connection), as a load generator
    // does: a thread per connection would put the scheduler's noise into
    // the round trip.
    std::vector<ClientConn> conns;
    for (auto* k : phaseKinds) {
      k->latencies.assign(static_cast<std::size_t>(clientsPerKind), {});
      k->failures.store(0);
      for (int c = 0; c < clientsPerKind; ++c) {
        conns.push_back(ClientConn{Connect(server.Port()), k, &k->latencies[static_cast<std::size_t>(c)], {}, {}});
        conns.back().latencies->reserve(1 << 16);
      }
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> drivers;
    std::vector<double> driverCpu(static_cast<std::size_t>(driverThreads), 0.0);
    const double cpu0 = ProcessCpuSeconds();
    const auto start = Clock::now();
    for (int d = 0; d < driverThreads; ++d) {
      std::vector<ClientConn*> mine;
      for (std::size_t i = static_cast<std::size_t>(d); i < conns.size(); i += static_cast<std::size_t>(driverThreads))
        mine.push_back(&conns[i]);
      drivers.emplace_back(
          [mine = std::move(mine), &stop, &cpu = driverCpu[static_cast<std::size_t>(d)]] { Drive(mine, stop, cpu); });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop.store(true);
    for (auto& t : drivers) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double serverCpu = ProcessCpuSeconds() - cpu0;
    for (const double c : driverCpu) serverCpu -= c;
    for (auto& c : conns) ::close(c.fd);

    std::vector<double> rates;
    double requests = 0;
    for (auto* k : phaseKinds) {
      std::vector<double> all;
      for (auto& v : k->latencies) all.insert(all.end(), v.begin(), v.end());
      requests += static_cast<double>(all.size());
      rates.push_back(static_cast<double>(all.size()) / elapsed);
      const double p50 = Percentile(all, 0.50) / 1000.0;
      const double p99 = Percentile(all, 0.99) / 1000.0;
      const std::string name = std::string(phase) + " " + std::to_string(clientsPerKind) + " " + k->name;
      std::printf("%-9s %-12s %5d clients  %9.0f req/s  p50 %6.2f ms  p99 %6.2f ms  %5.1f %% of %s  failures %llu\n",
                  phase, k->name, clientsPerKind, rates.back(), p50, p99, 100.0 * rates.back() / rates.front(),
                  phaseKinds.front()->name, static_cast<unsigned long long>(k->failures.load()));
      note(name + " req/s", rates.back());
      note(name + " p99 ms", p99);
      if (k != phaseKinds.front())
        note(name + " % of " + phaseKinds.front()->name, 100.0 * rates.back() / rates.front());
    }
    const double perRequest = requests > 0 ? serverCpu / requests * 1e6 : 0;
    std::printf("%-9s %-12s %5d clients  server CPU %.2f cores, %.2f us per request%s\n", phase,
                phaseKinds.size() == 1 ? phaseKinds.front()->name : "all kinds", clientsPerKind, serverCpu / elapsed,
                perRequest, phaseKinds.size() == 1 ? "" : " of any kind");
    note(std::string(phase) + " " + std::to_string(clientsPerKind) + " " +
             (phaseKinds.size() == 1 ? phaseKinds.front()->name : "all kinds") + " CPU us/request",
         perRequest);
    std::fflush(stdout);
    return rates;
  };

  int runs = 3;
  if (const char* s = std::getenv("QUILLON_API_BENCH_RUNS")) runs = std::max(1, std::atoi(s));
  std::vector<std::string> loads;
  std::vector<Kind*> all;
  for (auto& k : kinds) all.push_back(k.get());
  for (auto _ : state) {
    for (int run = 1; run <= runs; ++run) {
      loads.push_back(benchsupport::LoadAverage());
      std::printf("run %d of %d (%s), %d I/O threads, %d load driver threads\n", run, runs, loads.back().c_str(),
                  config.ioThreads, driverThreads);
      runPhase("together", all, kClients);
      // Each kind alone, at the same connections and at three times as
      // many: the rates of the kinds side by side without sharing the
      // server, and the round trip of one kind at a crowd of its own.
      for (const int n : {kClients, 3 * kClients}) {
        double staticAlone = 0;
        for (auto* k : all) {
          const auto rates = runPhase("alone", {k}, n);
          if (k == all.front()) {
            staticAlone = rates.front();
          } else if (staticAlone > 0) {
            std::printf("alone     %-12s %5d clients  %5.1f %% of %s alone\n", k->name, n,
                        100.0 * rates.front() / staticAlone, all.front()->name);
            note("alone " + std::to_string(n) + " " + k->name + " % of " + all.front()->name + " alone",
                 100.0 * rates.front() / staticAlone);
          }
        }
      }
      std::fflush(stdout);
    }
  }
  std::printf("over %d run(s), median (lowest-highest); load as each run began:", runs);
  for (const auto& l : loads) std::printf(" [%s]", l.c_str());
  std::printf("\n");
  for (const auto& name : names) {
    const auto& v = figures[name];
    const bool rate = name.size() > 5 && name.compare(name.size() - 5, 5, "req/s") == 0;
    std::printf("  %-48s %s\n", name.c_str(), benchsupport::Spread(v, rate ? "%.0f" : "%.2f").c_str());
    state.counters[name] = benchsupport::Median(v);
  }
  std::fflush(stdout);
  (void)server.Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ApiLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
