// Fan-out load driver for the "/counts" stream: N WebSocket clients each
// receive one 121-byte counts frame per 10 ms sequence (integration size 1)
// for a given time. The server (HTTP server, client set, writer and ping
// tasks, and the producer that broadcasts like the CU link does) runs in this
// process; the clients run in a child process, so that getrusage of this
// process is the server's CPU alone.
//
//   ws_fanout_bench [--seconds=30] [--clients=100] [--rate=100] [--frame=121]
//                   [--io-threads=N (default: the program's)]
//                   [--client-threads=4 (threads of the client process)]
//
// Prints the frames sent and received, the frames lost (expected minus
// received over all clients), frames out of order, the "wsClientDropped"
// counter, the latency from the broadcast to each client's receipt of the
// frame (median, 99th percentile and highest over every frame and client;
// frames of 17 bytes or more carry their send time), and the server's CPU time over the sending window as a share of
// one core, with the median, lowest and highest of its 1-s windows (on a
// shared or virtual machine a neighbour's burst lands in a few windows; the
// median shows the server's own cost). It never fails on a figure; it exits 1
// only when the set-up fails.
//
// The floor, in the same run after the server has stopped: the same frames,
// already framed, written with one write() per client and frame to as many
// plain loopback TCP connections to the same client process, at the same
// rate for the same time. Its CPU is what the system's own loopback sends
// cost; the server's figure above it is what the server adds.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "helpers/DropCounters.hpp"
#include "web/HttpServer.hpp"
#include "web/WebSocketHandler.hpp"
#include "web/WsClients.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct Options {
  double seconds = 30;
  int clients = 100;
  int rate = 100;     // frames per second to every client
  int frame = 121;    // bytes per frame (12 channels)
  int ioThreads = 0;  // the HTTP server's I/O threads; 0: the program's
  int clientThreads = 4;
};

bool Flag(std::string_view arg, std::string_view name, std::string& value) {
  if (arg.substr(0, name.size()) != name || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = std::string(arg.substr(name.size() + 1));
  return true;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    const std::string_view a = argv[i];
    if (Flag(a, "--seconds", v)) {
      o.seconds = std::atof(v.c_str());
    } else if (Flag(a, "--clients", v)) {
      o.clients = std::atoi(v.c_str());
    } else if (Flag(a, "--rate", v)) {
      o.rate = std::atoi(v.c_str());
    } else if (Flag(a, "--frame", v)) {
      o.frame = std::atoi(v.c_str());
    } else if (Flag(a, "--io-threads", v)) {
      o.ioThreads = std::atoi(v.c_str());
    } else if (Flag(a, "--client-threads", v)) {
      o.clientThreads = std::atoi(v.c_str());
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  if (o.seconds <= 0 || o.clients <= 0 || o.rate <= 0 || o.frame < 9 || o.clientThreads <= 0) {
    std::fprintf(stderr, "invalid options\n");
    std::exit(2);
  }
  return o;
}

bool WriteAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ReadLine(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s.push_back(c);
  return s;
}

// Bytes 1..8 of a frame: its sequence number; bytes 9..16, when the frame is
// long enough: the steady clock at the broadcast, in nanoseconds (the same
// clock in both processes).
constexpr std::size_t kStampAt = 9;

std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::optional<std::int64_t> StampOf(const beast::flat_buffer& b) {
  if (b.size() < kStampAt + 8) return std::nullopt;
  const auto* p = static_cast<const unsigned char*>(b.data().data());
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(p[kStampAt + i]) << (8 * i);
  return static_cast<std::int64_t>(v);
}

std::uint64_t SeqOf(const beast::flat_buffer& b) {
  const auto* p = static_cast<const unsigned char*>(b.data().data());
  if (b.size() < 9) return ~0ull;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(p[1 + i]) << (8 * i);
  return v;
}

// ---------------------------------------------------------------------------
// The clients (child process)

struct Client : std::enable_shared_from_this<Client> {
  Client(net::io_context& ioc, std::vector<float>* latencies) : ws(ioc), latencies(latencies) {}
  websocket::stream<beast::tcp_stream> ws;
  std::vector<float>* latencies;  // microseconds, shared by the clients of one thread
  beast::flat_buffer buf;
  std::uint64_t received = 0;
  std::uint64_t outOfOrder = 0;
  std::uint64_t next = 0;
  bool ended = false;
  bool closed1000 = false;

  void Start(std::uint16_t port, int* connected) {
    beast::get_lowest_layer(ws).async_connect(net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port),
                                              [self = shared_from_this(), port, connected](error_code ec) {
                                                if (ec) {
                                                  self->ended = true;
                                                  return;
                                                }
                                                self->ws.async_handshake("127.0.0.1:" + std::to_string(port), "/counts",
                                                                         [self, connected](error_code ec2) {
                                                                           if (ec2) {
                                                                             self->ended = true;
                                                                             return;
                                                                           }
                                                                           ++*connected;
                                                                           self->Read();
                                                                         });
                                              });
  }

  void Read() {
    ws.async_read(buf, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        self->ended = true;
        self->closed1000 = ec == websocket::error::closed && self->ws.reason().code == websocket::close_code::normal;
        return;
      }
      if (const auto stamp = StampOf(self->buf)) {
        self->latencies->push_back(static_cast<float>(SteadyNanos() - *stamp) / 1000.0f);
      }
      const std::uint64_t seq = SeqOf(self->buf);
      if (seq != self->next) ++self->outOfOrder;
      self->next = seq + 1;
      ++self->received;
      self->buf.clear();
      self->Read();
    });
  }
};

// The floor's readers: plain connections read and thrown away until the
// writer closes them, spread over the same threads as the clients (a reader
// that sleeps costs its writer a wake-up); reports the bytes received.
std::uint64_t RunFloorReaders(const Options& o, std::uint16_t port) {
  struct Reader {
    explicit Reader(net::io_context& ioc) : sock(ioc) {}
    net::ip::tcp::socket sock;
    std::array<char, 4096> buf{};
    std::uint64_t bytes = 0;
  };
  const auto threads = static_cast<std::size_t>(std::min(o.clientThreads, o.clients));
  std::vector<std::unique_ptr<net::io_context>> iocs;
  for (std::size_t t = 0; t < threads; ++t) iocs.push_back(std::make_unique<net::io_context>(1));
  std::vector<std::unique_ptr<Reader>> readers;
  std::function<void(Reader&)> read = [&](Reader& r) {
    r.sock.async_read_some(net::buffer(r.buf), [&, rp = &r](error_code ec, std::size_t n) {
      rp->bytes += n;
      if (!ec) read(*rp);
    });
  };
  for (int i = 0; i < o.clients; ++i) {
    readers.push_back(std::make_unique<Reader>(*iocs[static_cast<std::size_t>(i) % threads]));
    error_code ec;
    readers.back()->sock.connect(net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
    if (!ec) read(*readers.back());
  }
  std::vector<std::thread> runners;
  for (auto& ioc : iocs) {
    runners.emplace_back([&o, ioc = ioc.get()] {
      ioc->run_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds + 120)));
    });
  }
  for (auto& r : runners) r.join();
  std::uint64_t bytes = 0;
  for (const auto& r : readers) bytes += r->bytes;
  return bytes;
}

int RunClients(const Options& o, int fromParent, int toParent) {
  const std::uint16_t port = static_cast<std::uint16_t>(std::atoi(ReadLine(fromParent).c_str()));
  // The clients are spread over threads, each with its own io_context, so
  // that the latency measured is the server's and not the wait of the last
  // client for one thread to read the other clients' frames first.
  const auto threads = static_cast<std::size_t>(std::min(o.clientThreads, o.clients));
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::vector<std::vector<float>> latencies(threads);
  std::vector<int> connectedBy(threads, 0);
  for (std::size_t t = 0; t < threads; ++t) {
    iocs.push_back(std::make_unique<net::io_context>(1));
    latencies[t].reserve(static_cast<std::size_t>(o.clients) / threads * static_cast<std::size_t>(o.rate) *
                         static_cast<std::size_t>(o.seconds + 1));
  }
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < o.clients; ++i) {
    const auto t = static_cast<std::size_t>(i) % threads;
    clients.push_back(std::make_shared<Client>(*iocs[t], &latencies[t]));
    clients.back()->Start(port, &connectedBy[t]);
  }
  // Runs until every client's connection has ended (the server closes them
  // all once it has sent its last frame), with a generous limit.
  std::vector<std::thread> runners;
  for (std::size_t t = 0; t < threads; ++t) {
    runners.emplace_back([&, t] {
      iocs[t]->run_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds + 120)));
    });
  }
  for (auto& r : runners) r.join();
  int connected = 0;
  for (int n : connectedBy) connected += n;
  std::vector<float> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::uint64_t received = 0, outOfOrder = 0, closed1000 = 0, open = 0;
  for (const auto& c : clients) {
    received += c->received;
    outOfOrder += c->outOfOrder;
    closed1000 += c->closed1000 ? 1 : 0;
    open += c->ended ? 0 : 1;
  }
  std::sort(all.begin(), all.end());
  const auto at = [&](double p) {
    return all.empty() ? -1.0
                       : static_cast<double>(all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]);
  };
  const std::string line = std::to_string(connected) + " " + std::to_string(received) + " " +
                           std::to_string(outOfOrder) + " " + std::to_string(closed1000) + " " + std::to_string(open) +
                           " " + std::to_string(at(0.5)) + " " + std::to_string(at(0.99)) + " " +
                           std::to_string(at(1.0)) + "\n";
  WriteAll(toParent, line);
  const std::string floorPort = ReadLine(fromParent);
  if (floorPort.empty()) return 0;
  const std::uint64_t bytes = RunFloorReaders(o, static_cast<std::uint16_t>(std::atoi(floorPort.c_str())));
  WriteAll(toParent, std::to_string(bytes) + "\n");
  return 0;
}

// ---------------------------------------------------------------------------
// The server (this process)

double Seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

// One sending window: `tick(k)` runs at every 1/rate for the given time
// (false stops the window early); the process's CPU over the window.
struct Window {
  std::uint64_t ticks = 0;
  double wall = 0;  // s
  double user = 0;  // s
  double sys = 0;   // s
  long voluntary = 0;
  long involuntary = 0;
  bool completed = true;
  std::vector<double> perSecond;  // the CPU share of one core in each whole second, sorted

  double Share() const { return (user + sys) / wall; }  // of one core, over the whole window
};

double CpuSeconds(const rusage& r) { return Seconds(r.ru_utime) + Seconds(r.ru_stime); }

template <class Tick>
Window Paced(const Options& o, Tick tick) {
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
  const auto sending = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  Window w;
  rusage r0{}, r1{};
  ::getrusage(RUSAGE_SELF, &r0);
  const auto t0 = Clock::now();
  rusage rs = r0;
  auto ts = t0;
  for (;;) {
    const auto due = t0 + period * static_cast<long>(w.ticks);
    if (due - t0 >= sending) break;
    if (w.ticks > 0 && w.ticks % static_cast<std::uint64_t>(o.rate) == 0) {
      rusage r{};
      ::getrusage(RUSAGE_SELF, &r);
      const auto t = Clock::now();
      w.perSecond.push_back((CpuSeconds(r) - CpuSeconds(rs)) / std::chrono::duration<double>(t - ts).count());
      rs = r;
      ts = t;
    }
    std::this_thread::sleep_until(due);
    if (!tick(w.ticks)) {
      w.completed = false;
      break;
    }
    ++w.ticks;
  }
  const auto t1 = Clock::now();
  ::getrusage(RUSAGE_SELF, &r1);
  w.wall = std::chrono::duration<double>(t1 - t0).count();
  w.user = Seconds(r1.ru_utime) - Seconds(r0.ru_utime);
  w.sys = Seconds(r1.ru_stime) - Seconds(r0.ru_stime);
  w.voluntary = r1.ru_nvcsw - r0.ru_nvcsw;
  w.involuntary = r1.ru_nivcsw - r0.ru_nivcsw;
  std::sort(w.perSecond.begin(), w.perSecond.end());
  return w;
}

double Median(const std::vector<double>& sorted) {
  if (sorted.empty()) return 0;
  const std::size_t n = sorted.size();
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

// "median 8.1 %, lowest 6.9 %, highest 14.2 % of 1-s windows"
std::string WindowText(const Window& w) {
  if (w.perSecond.empty()) return "no whole 1-s window";
  char text[128];
  std::snprintf(text, sizeof text, "1-s windows: median %.1f %%, lowest %.1f %%, highest %.1f %%",
                100.0 * Median(w.perSecond), 100.0 * w.perSecond.front(), 100.0 * w.perSecond.back());
  return text;
}

struct FloorResult {
  Window window;
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
};

// The bare sends (see the top of the file). Runs in this process once the
// server has stopped, so that the process's CPU is the sends' alone.
std::optional<FloorResult> RunFloor(const Options& o, int toChild, int fromChild, const std::string& frame) {
  net::io_context ioc(1);
  net::ip::tcp::acceptor acceptor(ioc, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0));
  WriteAll(toChild, std::to_string(acceptor.local_endpoint().port()) + "\n");
  std::vector<net::ip::tcp::socket> socks;
  for (int i = 0; i < o.clients; ++i) {
    error_code ec;
    socks.push_back(acceptor.accept(ec));
    if (ec) return std::nullopt;
    socks.back().set_option(net::ip::tcp::no_delay(true), ec);
  }
  // A server's unmasked binary frame: FIN + opcode 2, then the length.
  std::string wire;
  wire.push_back(static_cast<char>(0x82));
  if (frame.size() < 126) {
    wire.push_back(static_cast<char>(frame.size()));
  } else {
    const int bytes = frame.size() < 65536 ? 2 : 8;
    wire.push_back(static_cast<char>(bytes == 2 ? 126 : 127));
    for (int i = bytes - 1; i >= 0; --i) wire.push_back(static_cast<char>((frame.size() >> (8 * i)) & 0xff));
  }
  wire += frame;
  const Window w = Paced(o, [&](std::uint64_t) {
    for (auto& sock : socks) {
      if (::write(sock.native_handle(), wire.data(), wire.size()) != static_cast<ssize_t>(wire.size())) return false;
    }
    return true;
  });
  for (auto& sock : socks) sock.close();
  if (!w.completed) return std::nullopt;
  const std::string got = ReadLine(fromChild);
  FloorResult r;
  r.window = w;
  r.expected = w.ticks * socks.size() * wire.size();
  r.received = std::strtoull(got.c_str(), nullptr, 10);
  return r;
}

int RunServer(const Options& o, pid_t child, int toChild, int fromChild) {
  auto set = std::make_shared<web::WsClients>();
  web::ServerConfig cfg;
  cfg.ioThreads = o.ioThreads > 0 ? static_cast<unsigned>(o.ioThreads) : web::kProgramIoThreads;
  // Every client comes from 127.0.0.1: the per-address share must hold them all.
  cfg.maxConnectionsPerAddress = std::max(cfg.maxConnectionsPerAddress, static_cast<std::size_t>(o.clients));
  web::Server server(cfg);
  server.Use("/counts", web::WebsocketUpgradeHandler);
  server.Get("/counts", web::WebSocketHandlerAdapter(set));
  if (auto err = server.StartOnFreePort("127.0.0.1")) {
    std::fprintf(stderr, "server: %s\n", err.Text().c_str());
    ::kill(child, SIGKILL);
    return 1;
  }
  WriteAll(toChild, std::to_string(server.Port()) + "\n");

  const auto connectDeadline = Clock::now() + std::chrono::seconds(60);
  while (set->Count() < static_cast<std::size_t>(o.clients) && Clock::now() < connectDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (set->Count() < static_cast<std::size_t>(o.clients)) {
    std::fprintf(stderr, "only %zu of %d clients connected\n", set->Count(), o.clients);
  }
  const std::size_t clients = set->Count();
  const std::uint64_t dropsBefore = helpers::Drops().WsClientDropped.load();

  std::string frame(static_cast<std::size_t>(o.frame), '\0');
  const Window w = Paced(o, [&](std::uint64_t sent) {
    for (int i = 0; i < 8; ++i) frame[1 + i] = static_cast<char>((sent >> (8 * i)) & 0xff);
    if (frame.size() >= kStampAt + 8) {
      const auto now = static_cast<std::uint64_t>(SteadyNanos());
      for (std::size_t i = 0; i < 8; ++i) frame[kStampAt + i] = static_cast<char>((now >> (8 * i)) & 0xff);
    }
    set->SendAllBinary(frame);  // copied into the one shared payload, as the CU link hands over its frame
    return true;
  });
  const std::uint64_t sent = w.ticks;

  set->CloseAll();
  const std::string result = ReadLine(fromChild);
  (void)server.Shutdown(std::chrono::seconds(5));
  const auto floor = RunFloor(o, toChild, fromChild, frame);
  int status = 0;
  ::waitpid(child, &status, 0);

  unsigned long long connected = 0, received = 0, outOfOrder = 0, closed1000 = 0, open = 0;
  double p50 = -1, p99 = -1, highest = -1;
  if (std::sscanf(result.c_str(), "%llu %llu %llu %llu %llu %lf %lf %lf", &connected, &received, &outOfOrder,
                  &closed1000, &open, &p50, &p99, &highest) != 8) {
    std::fprintf(stderr, "no result from the clients\n");
    return 1;
  }
  const std::uint64_t expected = sent * clients;
  std::printf("clients             %zu (connected %llu), server I/O threads %u\n", clients, connected,
              server.Config().ioThreads);
  std::printf("sending time        %.2f s at %d frames/s of %d bytes\n", w.wall, o.rate, o.frame);
  std::printf("frames sent         %llu per client, %llu in all\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(expected));
  std::printf("frames received     %llu\n", received);
  std::printf("frames lost         %lld\n", static_cast<long long>(expected) - static_cast<long long>(received));
  std::printf("frames out of order %llu\n", outOfOrder);
  std::printf("wsClientDropped     %llu\n",
              static_cast<unsigned long long>(helpers::Drops().WsClientDropped.load() - dropsBefore));
  std::printf("closed with 1000    %llu, still open %llu\n", closed1000, open);
  if (p50 < 0) {
    std::printf("latency             not measured (frames under %zu bytes)\n", kStampAt + 8);
  } else {
    std::printf("latency             broadcast to receipt: median %.2f ms, p99 %.2f ms, highest %.2f ms\n",
                p50 / 1000.0, p99 / 1000.0, highest / 1000.0);
  }
  std::printf("server CPU          user %.3f s + sys %.3f s = %.1f %% of one core\n", w.user, w.sys, 100.0 * w.Share());
  std::printf("                    %s\n", WindowText(w).c_str());
  std::printf("context switches    %ld voluntary, %ld involuntary\n", w.voluntary, w.involuntary);
  if (!floor) {
    std::printf("floor               not measured (set-up failed)\n");
    return 0;
  }
  std::printf("floor (bare sends)  %.1f %% of one core, %llu of %llu bytes received; server / floor = %.2f\n",
              100.0 * floor->window.Share(), static_cast<unsigned long long>(floor->received),
              static_cast<unsigned long long>(floor->expected),
              floor->window.Share() > 0 ? w.Share() / floor->window.Share() : 0.0);
  const double floorMedian = Median(floor->window.perSecond);
  std::printf("                    %s; server / floor by medians = %.2f\n", WindowText(floor->window).c_str(),
              floorMedian > 0 ? Median(w.perSecond) / floorMedian : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return 1;
  }
  // Forked before any thread exists.
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    std::_Exit(RunClients(o, down[0], up[1]));
  }
  ::close(down[0]);
  ::close(up[1]);
  return RunServer(o, pid, down[1], up[0]);
}
