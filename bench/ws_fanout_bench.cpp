// Fan-out load driver for the "/counts" stream, against its floor.
//
//   ws_fanout_bench [--clients=100] [--seconds=10] [--repeat=3] [--rate=100]
//                   [--frame=121] [--io-threads=N (default: the program's)]
//                   [--client-threads=4 (threads of the client process)]
//
// Run it from a Release build (QUILLON_BENCH=ON); e.g. at 100 and at 500
// clients: `ws_fanout_bench --clients=100` then `--clients=500`. On a shared
// machine, measure while its load is low: each run prints the load average.
//
// N WebSocket clients each receive one frame per 10 ms sequence (121 bytes:
// twelve channels, integration size 1) for the given time. Each run is a
// fresh process pair: the server side in one, the clients in a child, so that
// the server side's CPU (getrusage of its own process) never includes a
// client's. In each run, one after the other (taking turns going first),
// with the same clients:
//  - the program: the HTTP server with the program's I/O threads, the client
//    set, its writer and ping tasks, and a producer thread that broadcasts
//    each frame as the CU link does;
//  - the floor, the cheapest honest way to do the same work on the same
//    threads: the same frames, framed once per sequence by the same kind of
//    producer thread, handed to as many writer threads as the program has
//    I/O threads, each writing its share of the connections (taken in turn,
//    as the program spreads them) with one bare send() per connection and
//    frame. The connections are WebSocket connections opened by the same
//    clients, so what reads them (and what waking it costs the writer) is
//    the same for both.
// Both are measured the same way: the CPU time of their process (user +
// system, every thread) over the sending window.
//
// Printed per run, for the program and for the floor: frames sent, received,
// lost and out of order, "wsClientDropped" (program only), the latency from
// the broadcast to each client's receipt of the frame (median, p99, highest
// over every frame and client; frames of 17 bytes or more carry their send
// time), the CPU as a share of one core over the window (and the median,
// lowest and highest of its 1-s windows: a neighbour's burst lands in a few
// windows), the CPU per frame delivered to one client, and the program's
// CPU as a multiple of the floor's. After the runs: the median and range of
// each figure, with the machine's load average at the start of each run.
// It never fails on a figure; it exits 1 only when the set-up fails.

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

#include "BenchSupport.hpp"
#include "helpers/DropCounters.hpp"
#include "web/HttpServer.hpp"
#include "web/WebSocketHandler.hpp"
#include "web/WsClients.hpp"
#include "web/WsConnection.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using benchsupport::Flag;
using benchsupport::Median;

struct Options {
  double seconds = 10;
  int clients = 100;
  int rate = 100;     // frames per second to every client
  int frame = 121;    // bytes per frame (12 channels)
  int ioThreads = 0;  // the HTTP server's I/O threads, and the floor's writers; 0: the program's
  int clientThreads = 4;
  int repeat = 3;
};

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
    } else if (Flag(a, "--repeat", v)) {
      o.repeat = std::atoi(v.c_str());
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  if (o.seconds <= 0 || o.clients <= 0 || o.rate <= 0 || o.frame < 9 || o.clientThreads <= 0 || o.repeat <= 0 ||
      o.ioThreads < 0) {
    std::fprintf(stderr, "invalid options\n");
    std::exit(2);
  }
  if (o.ioThreads == 0) o.ioThreads = static_cast<int>(web::kProgramIoThreads);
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

// Numbers the frame and dates it now.
void Stamp(std::string& frame, std::uint64_t seq) {
  for (int i = 0; i < 8; ++i) frame[1 + static_cast<std::size_t>(i)] = static_cast<char>((seq >> (8 * i)) & 0xff);
  if (frame.size() >= kStampAt + 8) {
    const auto now = static_cast<std::uint64_t>(SteadyNanos());
    for (std::size_t i = 0; i < 8; ++i) frame[kStampAt + i] = static_cast<char>((now >> (8 * i)) & 0xff);
  }
}

std::optional<std::int64_t> StampOf(const beast::flat_buffer& b) {
  if (b.size() < kStampAt + 8) return std::nullopt;
  const auto* p = static_cast<const unsigned char*>(b.data().data());
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(p[kStampAt + static_cast<std::size_t>(i)]) << (8 * i);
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
// The clients (child process), the same for the program and for the floor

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

// Connects the clients to `port`, reads until the server side has closed
// every connection, and returns what they saw as one line (see
// ClientFigures).
std::string RunWsClients(const Options& o, std::uint16_t port) {
  // The clients are spread over threads, each with its own io_context, so
  // that the latency measured is the server side's and not the wait of the
  // last client for one thread to read the other clients' frames first.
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
  // Runs until every client's connection has ended, with a generous limit.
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
  return std::to_string(connected) + " " + std::to_string(received) + " " + std::to_string(outOfOrder) + " " +
         std::to_string(closed1000) + " " + std::to_string(open) + " " + std::to_string(at(0.5)) + " " +
         std::to_string(at(0.99)) + " " + std::to_string(at(1.0)) + "\n";
}

// Serves one port after another (the program's, then the floor's) until the
// server side sends an empty line.
int RunClients(const Options& o, int fromParent, int toParent) {
  for (;;) {
    const std::string port = ReadLine(fromParent);
    if (port.empty()) return 0;
    WriteAll(toParent, RunWsClients(o, static_cast<std::uint16_t>(std::atoi(port.c_str()))));
  }
}

// What the clients saw of one side.
struct ClientFigures {
  unsigned long long connected = 0, received = 0, outOfOrder = 0, closed1000 = 0, open = 0;
  double p50 = -1, p99 = -1, highest = -1;  // microseconds; -1: frames too short to carry their time

  static std::optional<ClientFigures> Parse(const std::string& line) {
    ClientFigures f;
    if (std::sscanf(line.c_str(), "%llu %llu %llu %llu %llu %lf %lf %lf", &f.connected, &f.received, &f.outOfOrder,
                    &f.closed1000, &f.open, &f.p50, &f.p99, &f.highest) != 8) {
      return std::nullopt;
    }
    return f;
  }
};

// ---------------------------------------------------------------------------
// The server side (a process of its own per run)

double Seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }
double CpuSeconds(const rusage& r) { return Seconds(r.ru_utime) + Seconds(r.ru_stime); }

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

  double Share() const { return wall > 0 ? (user + sys) / wall : 0; }  // of one core, over the whole window
};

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

// One side's run: the sending window and what its clients saw.
struct Side {
  Window window;
  std::size_t connections = 0;
  ClientFigures seen;

  std::uint64_t Expected() const { return window.ticks * connections; }
  // CPU per frame delivered to one client, in microseconds.
  double UsPerFrame() const {
    return Expected() > 0 ? (window.user + window.sys) / static_cast<double>(Expected()) * 1e6 : 0;
  }
  double MedianWindow() const { return Median(window.perSecond); }
};

std::optional<Side> RunProgram(const Options& o, int toChild, int fromChild) {
  auto set = std::make_shared<web::WsClients>();
  web::ServerConfig cfg;
  cfg.ioThreads = static_cast<unsigned>(o.ioThreads);
  // Every client comes from 127.0.0.1: the per-address share must hold them all.
  cfg.maxConnectionsPerAddress = std::max(cfg.maxConnectionsPerAddress, static_cast<std::size_t>(o.clients));
  web::Server server(cfg);
  server.Use("/counts", web::WebsocketUpgradeHandler);
  server.Get("/counts", web::WebSocketHandlerAdapter(set));
  if (auto err = server.StartOnFreePort("127.0.0.1")) {
    std::fprintf(stderr, "server: %s\n", err.Text().c_str());
    return std::nullopt;
  }
  WriteAll(toChild, std::to_string(server.Port()) + "\n");
  const auto connectDeadline = Clock::now() + std::chrono::seconds(60);
  while (set->Count() < static_cast<std::size_t>(o.clients) && Clock::now() < connectDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Side side;
  side.connections = set->Count();
  if (side.connections < static_cast<std::size_t>(o.clients)) {
    std::fprintf(stderr, "only %zu of %d clients connected to the program\n", side.connections, o.clients);
  }
  const std::uint64_t dropsBefore = helpers::Drops().WsClientDropped.load();
  std::string frame(static_cast<std::size_t>(o.frame), '\0');
  side.window = Paced(o, [&](std::uint64_t seq) {
    Stamp(frame, seq);
    set->SendAllBinary(frame);  // copied into the one shared payload, as the CU link hands over its frame
    return true;
  });
  set->CloseAll();
  const auto seen = ClientFigures::Parse(ReadLine(fromChild));
  (void)server.Shutdown(std::chrono::seconds(5));
  if (!seen) {
    std::fprintf(stderr, "no result from the clients\n");
    return std::nullopt;
  }
  side.seen = *seen;
  const auto dropped = helpers::Drops().WsClientDropped.load() - dropsBefore;
  std::printf("  program: %zu clients on %d I/O threads, wsClientDropped %llu\n", side.connections, o.ioThreads,
              static_cast<unsigned long long>(dropped));
  return side;
}

// Sleeps while `word` holds `expected` (or until a wake-up).
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes every thread sleeping on `word`.
void FutexWake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// The floor (see the top of the file): accepts the clients' WebSocket
// connections, then sends every frame with one bare send() per connection
// from `o.ioThreads` writer threads, each woken once per frame.
std::optional<Side> RunFloor(const Options& o, int toChild, int fromChild) {
  net::io_context ioc(1);
  net::ip::tcp::acceptor acceptor(ioc, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0));
  WriteAll(toChild, std::to_string(acceptor.local_endpoint().port()) + "\n");
  std::vector<std::unique_ptr<websocket::stream<net::ip::tcp::socket>>> conns;
  for (int i = 0; i < o.clients; ++i) {
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    error_code ec;
    net::ip::tcp::socket sock = acceptor.accept(ec);
    if (ec) break;
    sock.set_option(net::ip::tcp::no_delay(true), ec);
    const timeval limit{10, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto ws = std::make_unique<websocket::stream<net::ip::tcp::socket>>(std::move(sock));
    ws->accept(ec);
    if (ec) break;
    conns.push_back(std::move(ws));
  }
  Side side;
  side.connections = conns.size();
  if (side.connections < static_cast<std::size_t>(o.clients)) {
    std::fprintf(stderr, "only %zu of %d clients connected to the floor\n", side.connections, o.clients);
  }

  // The producer publishes frame k as tick k + 1; writer w writes it to the
  // connections w, w + W, w + 2W, ... and reports the tick done. The waits
  // are bare futex waits: std::atomic's wait spins and yields first, which
  // costs the writers a context switch per yield when the machine is busy.
  constexpr std::uint32_t kStop = ~0u;
  const auto writers = static_cast<std::size_t>(o.ioThreads);
  std::string wire;
  std::atomic<std::uint32_t> published{0};
  std::vector<std::atomic<std::uint32_t>> done(writers);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < writers; ++w) {
    std::vector<int> mine;
    for (std::size_t i = w; i < conns.size(); i += writers) mine.push_back(conns[i]->next_layer().native_handle());
    threads.emplace_back([&, w, mine = std::move(mine)] {
      for (std::uint32_t seen = 0;;) {
        while (published.load(std::memory_order_acquire) == seen) FutexWait(published, seen);
        seen = published.load(std::memory_order_acquire);
        if (seen == kStop) return;
        for (const int fd : mine) {
          if (::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(wire.size())) {
            failed.store(true);
          }
        }
        done[w].store(seen, std::memory_order_release);
        FutexWake(done[w]);
      }
    });
  }
  // Waits until every writer has written the last frame published.
  const auto allWritten = [&] {
    const std::uint32_t last = published.load(std::memory_order_relaxed);
    for (auto& d : done) {
      for (std::uint32_t at = d.load(std::memory_order_acquire); at != last; at = d.load(std::memory_order_acquire)) {
        FutexWait(d, at);
      }
    }
    return last;
  };
  std::string frame(static_cast<std::size_t>(o.frame), '\0');
  side.window = Paced(o, [&](std::uint64_t seq) {
    // The previous frame is out everywhere (long since, at any sane rate)
    // before its bytes are reused.
    const std::uint32_t last = allWritten();
    Stamp(frame, seq);
    wire = *web::EncodeWsFrame(web::kWsBinaryMessage, frame);
    published.store(last + 1, std::memory_order_release);
    FutexWake(published);
    return !failed.load();
  });
  allWritten();
  published.store(kStop, std::memory_order_release);
  FutexWake(published);
  for (auto& t : threads) t.join();
  // The closing handshake as the program ends it: a close frame (1000) and
  // the end of the server's sending side, then what the client answers until
  // its end. Raw, so that a client that never answers stops it only for a
  // while.
  const std::string closeFrame("\x88\x02\x03\xe8", 4);
  for (auto& c : conns) {
    const int fd = c->next_layer().native_handle();
    (void)::send(fd, closeFrame.data(), closeFrame.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  }
  const auto closeDeadline = Clock::now() + std::chrono::seconds(10);
  for (auto& c : conns) {
    const int fd = c->next_layer().native_handle();
    char drain[256];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(closeDeadline - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      if (::recv(fd, drain, sizeof drain, MSG_DONTWAIT) <= 0) break;
    }
  }
  conns.clear();
  const auto seen = ClientFigures::Parse(ReadLine(fromChild));
  if (!seen) {
    std::fprintf(stderr, "no result from the clients\n");
    return std::nullopt;
  }
  if (failed) std::fprintf(stderr, "a send of the floor did not take a whole frame\n");
  side.seen = *seen;
  std::printf("  floor:   %zu clients, %d writer threads\n", side.connections, o.ioThreads);
  return side;
}

// "median 8.1 %, lowest 6.9 %, highest 14.2 % of 1-s windows"
std::string WindowText(const Window& w) {
  if (w.perSecond.empty()) return "no whole 1-s window";
  char text[128];
  std::snprintf(text, sizeof text, "1-s windows: median %.1f %%, lowest %.1f %%, highest %.1f %%",
                100.0 * Median(w.perSecond), 100.0 * w.perSecond.front(), 100.0 * w.perSecond.back());
  return text;
}

void PrintSide(const char* name, const Side& s) {
  const auto expected = static_cast<long long>(s.Expected());
  std::printf(
      "  %-8s frames %lld sent, %llu received, %lld lost, %llu out of order; closed with 1000 %llu, open %llu\n", name,
      expected, s.seen.received, expected - static_cast<long long>(s.seen.received), s.seen.outOfOrder,
      s.seen.closed1000, s.seen.open);
  if (s.seen.p50 < 0) {
    std::printf("           latency not measured (frames under %zu bytes)\n", kStampAt + 8);
  } else {
    std::printf("           latency broadcast to receipt: median %.3f ms, p99 %.3f ms, highest %.3f ms\n",
                s.seen.p50 / 1000.0, s.seen.p99 / 1000.0, s.seen.highest / 1000.0);
  }
  std::printf(
      "           CPU user %.3f s + sys %.3f s over %.2f s = %.1f %% of one core, %.3f us per frame and client\n",
      s.window.user, s.window.sys, s.window.wall, 100.0 * s.window.Share(), s.UsPerFrame());
  std::printf("           %s; context switches %ld voluntary, %ld involuntary\n", WindowText(s.window).c_str(),
              s.window.voluntary, s.window.involuntary);
}

// One run's figures, as the run's process hands them to the parent.
struct RunFigures {
  double ratio = 0;        // the program's CPU over the floor's, whole windows
  double ratioMedian = 0;  // the same by the medians of the 1-s windows
  double programShare = 0, floorShare = 0;
  double programUs = 0, floorUs = 0;  // per frame and client
  double programP99 = 0, floorP99 = 0;
  double lost = 0, floorLost = 0;
  double outOfOrder = 0;

  std::string Line() const {
    char text[512];
    std::snprintf(text, sizeof text, "%.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.0f %.0f %.0f\n", ratio, ratioMedian,
                  programShare, floorShare, programUs, floorUs, programP99, floorP99, lost, floorLost, outOfOrder);
    return text;
  }
  static std::optional<RunFigures> Parse(const std::string& line) {
    RunFigures f;
    if (std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf", &f.ratio, &f.ratioMedian,
                    &f.programShare, &f.floorShare, &f.programUs, &f.floorUs, &f.programP99, &f.floorP99, &f.lost,
                    &f.floorLost, &f.outOfOrder) != 11) {
      return std::nullopt;
    }
    return f;
  }
};

// One run in a process of its own: forks the clients (before any thread),
// runs the program, then the floor, prints both and writes the figures to
// `toParent`.
int RunOnce(const Options& o, int run, int toParent) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return 1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    std::_Exit(RunClients(o, down[0], up[1]));
  }
  ::close(down[0]);
  ::close(up[1]);
  const int toChild = down[1];
  const int fromChild = up[0];
  // The two take turns going first, so that neither always meets what the
  // other left behind.
  std::optional<Side> program, floor;
  if (run % 2 == 1) {
    program = RunProgram(o, toChild, fromChild);
    if (program) floor = RunFloor(o, toChild, fromChild);
  } else {
    floor = RunFloor(o, toChild, fromChild);
    if (floor) program = RunProgram(o, toChild, fromChild);
  }
  WriteAll(toChild, "\n");
  if (!program || !floor) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return 1;
  }
  ::waitpid(child, nullptr, 0);
  PrintSide("program", *program);
  PrintSide("floor", *floor);
  RunFigures f;
  f.programShare = 100.0 * program->window.Share();
  f.floorShare = 100.0 * floor->window.Share();
  f.ratio = f.floorShare > 0 ? f.programShare / f.floorShare : 0;
  f.ratioMedian = floor->MedianWindow() > 0 ? program->MedianWindow() / floor->MedianWindow() : 0;
  f.programUs = program->UsPerFrame();
  f.floorUs = floor->UsPerFrame();
  f.programP99 = program->seen.p99 / 1000.0;
  f.floorP99 = floor->seen.p99 / 1000.0;
  f.lost =
      static_cast<double>(static_cast<long long>(program->Expected()) - static_cast<long long>(program->seen.received));
  f.floorLost =
      static_cast<double>(static_cast<long long>(floor->Expected()) - static_cast<long long>(floor->seen.received));
  f.outOfOrder = static_cast<double>(program->seen.outOfOrder + floor->seen.outOfOrder);
  std::printf("  program / floor: %.2f over the whole windows, %.2f by the medians of the 1-s windows\n", f.ratio,
              f.ratioMedian);
  std::fflush(stdout);
  WriteAll(toParent, f.Line());
  return 0;
}

// The median and range of one figure over the runs.
std::string Spread(const std::vector<RunFigures>& runs, double RunFigures::*field, const char* format) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.*field);
  return benchsupport::Spread(std::move(v), format);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  std::printf("fan-out: %d clients on %d client threads, %d frames/s of %d bytes, %.0f s per side, %d run(s)\n",
              o.clients, o.clientThreads, o.rate, o.frame, o.seconds, o.repeat);
  // This process starts no thread: each run forks from it.
  std::vector<RunFigures> runs;
  std::vector<std::string> loads;
  for (int run = 1; run <= o.repeat; ++run) {
    loads.push_back(benchsupport::LoadAverage());
    std::printf("run %d (%s)\n", run, loads.back().c_str());
    std::fflush(stdout);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
      std::perror("pipe");
      return 1;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid == 0) {
      ::close(pipe[0]);
      std::fflush(stdout);
      std::_Exit(RunOnce(o, run, pipe[1]));
    }
    ::close(pipe[1]);
    const auto figures = RunFigures::Parse(ReadLine(pipe[0]));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!figures) {
      std::fprintf(stderr, "run %d: set-up failed\n", run);
      return 1;
    }
    runs.push_back(*figures);
  }
  std::printf("over %zu runs, median (lowest-highest); load at the start of each run:", runs.size());
  for (const auto& l : loads) std::printf(" [%s]", l.c_str());
  std::printf("\n");
  std::printf("  program / floor CPU     %s over the whole windows, %s by the medians of the 1-s windows\n",
              Spread(runs, &RunFigures::ratio, "%.2f").c_str(), Spread(runs, &RunFigures::ratioMedian, "%.2f").c_str());
  std::printf("  CPU, %% of one core      program %s, floor %s\n",
              Spread(runs, &RunFigures::programShare, "%.2f").c_str(),
              Spread(runs, &RunFigures::floorShare, "%.2f").c_str());
  std::printf("  CPU per frame and client program %s us, floor %s us\n",
              Spread(runs, &RunFigures::programUs, "%.3f").c_str(), Spread(runs, &RunFigures::floorUs, "%.3f").c_str());
  std::printf("  latency p99             program %s ms, floor %s ms\n",
              Spread(runs, &RunFigures::programP99, "%.3f").c_str(),
              Spread(runs, &RunFigures::floorP99, "%.3f").c_str());
  std::printf("  frames lost             program %s, floor %s; out of order (both) %s\n",
              Spread(runs, &RunFigures::lost, "%.0f").c_str(), Spread(runs, &RunFigures::floorLost, "%.0f").c_str(),
              Spread(runs, &RunFigures::outOfOrder, "%.0f").c_str());
  return 0;
}
