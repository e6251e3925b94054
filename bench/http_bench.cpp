// Request round trips through the HTTP server on loopback: a small GET on a
// kept-alive connection, the same on a fresh connection each time (the cost
// of accepting and setting up a session), and a 4 MiB POST to "/api".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "web/HttpServer.hpp"
#include "web/RequestLimits.hpp"

namespace {

// Each benchmark builds its own server outside the timed loop, so start-up is not measured. It
// serves a "/ping" route that answers "pong" and an "/api" route that answers with the size of the
// request body in decimal, so every reply's body length is known in advance.
class Fixture {
 public:
  Fixture() {
    server_.SetLimitsHook(web::RequestLimits);
    server_.Get("/ping", [](web::Context& c) -> helpers::Error {
      c.RespondText(200, "pong");
      return {};
    });
    server_.Post("/api", [](web::Context& c) -> helpers::Error {
      c.RespondText(200, std::to_string(c.Body().size()));
      return {};
    });
    // A non-empty error from the start converts to true here, so a failed start throws instead of
    // leaving the benchmark with a server that is not listening.
    if (server_.StartOnFreePort("127.0.0.1")) throw std::runtime_error("start failed");
  }
  ~Fixture() { (void)server_.Shutdown(); }
  std::uint16_t Port() const { return server_.Port(); }

 private:
  web::Server server_;
};

// TCP_NODELAY is set so that small requests and replies are not held back waiting to be merged
// with later writes, which would inflate each round trip.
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

// Sends `req` and reads until the reply's body (of a known size) is complete.
void RoundTrip(int fd, const std::string& req, std::size_t bodySize) {
  // send may take only part of the buffer, so the loop repeats from the offset until the whole
  // request is out. A zero or negative return throws.
  for (std::size_t off = 0; off < req.size();) {
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    off += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[4096];
  for (;;) {
    const auto end = in.find("\r\n\r\n");
    // The reply counts as complete once the header terminator has arrived and at least bodySize
    // bytes follow it. For "/ping" that is 4 bytes ("pong"). Content-Length is never read, so the
    // caller must pass the right size.
    if (end != std::string::npos && in.size() >= end + 4 + bodySize) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("recv");
    in.append(buf, static_cast<std::size_t>(n));
  }
}

void BM_GetKeptAlive(benchmark::State& state) {
  Fixture f;
  const int fd = Connect(f.Port());
  // There is no Connection: close, so the one socket is reused for every iteration.
  const std::string req = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  for (auto _ : state) RoundTrip(fd, req, 4);
  ::close(fd);
}
BENCHMARK(BM_GetKeptAlive);

void BM_GetNewConnection(benchmark::State& state) {
  Fixture f;
  // Connection: close, plus a connect and a close inside the loop, make each iteration include
  // accepting and tearing down a connection.
  const std::string req = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    const int fd = Connect(f.Port());
    RoundTrip(fd, req, 4);
    ::close(fd);
  }
}
BENCHMARK(BM_GetNewConnection);

void BM_Post4MiB(benchmark::State& state) {
  Fixture f;
  const int fd = Connect(f.Port());
  const std::string body(4 * 1024 * 1024, 'x');
  const std::string req =
      "POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // The "/api" reply is the body size written in decimal: 4194304 has 7 digits, so 7 body bytes
  // are awaited.
  for (auto _ : state) RoundTrip(fd, req, std::to_string(body.size()).size());
  // Only the request body is counted as processed bytes, not the headers or the reply.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
  ::close(fd);
}
BENCHMARK(BM_Post4MiB);

}  // namespace
