// Load on the JSON-RPC endpoint: 50 kept-alive clients calling "getChannels",
// 50 calling "getSettings" and, in the same run as the reference, 50 fetching
// the embedded entry page "/", all at once for 20 s (QUILLON_API_BENCH_SECONDS
// overrides) against the HTTP server with the program's routes and the
// default twelve-channel settings. Prints requests per second and the 99th
// percentile of the round trip for each kind, and each kind's rate as a
// share of the entry page's. QUILLON_API_BENCH_CLIENTS sets the clients per
// kind (to see the round trip of a server that is not saturated).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// One request and its whole reply (by Content-Length) on a kept-alive
// connection; false when the connection failed or the status was not 200.
bool RoundTrip(int fd, const std::string& req, std::string& in) {
  for (std::size_t off = 0; off < req.size();) {
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  in.clear();
  char buf[16384];
  std::size_t need = std::string::npos;
  for (;;) {
    if (need == std::string::npos) {
      if (const auto end = in.find("\r\n\r\n"); end != std::string::npos) {
        const auto cl = in.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return false;
        need = end + 4 + std::strtoull(in.c_str() + cl + 16, nullptr, 10);
      }
    }
    if (need != std::string::npos && in.size() >= need) return in.compare(9, 3, "200") == 0;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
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

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[at];
}

void BM_ApiLoad(benchmark::State& state) {
  int kClients = 50;
  int seconds = 20;
  if (const char* s = std::getenv("QUILLON_API_BENCH_SECONDS")) seconds = std::max(1, std::atoi(s));
  if (const char* s = std::getenv("QUILLON_API_BENCH_CLIENTS")) kClients = std::max(1, std::atoi(s));

  const auto dir = std::filesystem::temp_directory_path() / ("quillon-api-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto settings = shared::DefaultConfig((dir / "config.json").string(), "bench", "bench");
  if (!settings) {
    state.SkipWithError(settings.Err().Text().c_str());
    return;
  }
  shared::AppContext ctx;
  ctx.Settings = *settings;
  // The program's HTTP set-up: one I/O thread, the per-path limits, "/api"
  // and the embedded files.
  web::ServerConfig config;
  config.ioThreads = 1;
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

  for (auto _ : state) {
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (auto& k : kinds) {
      k->latencies.assign(kClients, {});
      for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, kind = k.get(), c] {
          const int fd = Connect(server.Port());
          auto& lat = kind->latencies[static_cast<std::size_t>(c)];
          lat.reserve(1 << 16);
          std::string in;
          while (!go.load()) std::this_thread::yield();
          while (!stop.load(std::memory_order_relaxed)) {
            const auto t0 = Clock::now();
            if (!RoundTrip(fd, kind->request, in)) {
              kind->failures.fetch_add(1);
              break;
            }
            lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          }
          ::close(fd);
        });
      }
    }
    const auto start = Clock::now();
    go.store(true);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop.store(true);
    for (auto& t : clients) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    double staticRate = 0;
    for (auto& k : kinds) {
      std::vector<double> all;
      for (auto& v : k->latencies) all.insert(all.end(), v.begin(), v.end());
      const double rate = static_cast<double>(all.size()) / elapsed;
      if (staticRate == 0) staticRate = rate;
      const double p50 = Percentile(all, 0.50) / 1000.0;
      const double p99 = Percentile(all, 0.99) / 1000.0;
      std::printf("%-12s %5d clients  %9.0f req/s  p50 %6.2f ms  p99 %6.2f ms  %5.1f %% of static  failures %llu\n",
                  k->name, kClients, rate, p50, p99, 100.0 * rate / staticRate,
                  static_cast<unsigned long long>(k->failures.load()));
      state.counters[std::string(k->name) + " req/s"] = rate;
      state.counters[std::string(k->name) + " p99 ms"] = p99;
    }
    std::fflush(stdout);
  }
  (void)server.Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ApiLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
