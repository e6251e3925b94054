#include "web/WsClients.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <boost/beast/websocket/error.hpp>

#include "helpers/DropCounters.hpp"
#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"
#include "support/Eventually.hpp"
#include "support/HttpTestClient.hpp"
#include "support/LogCapture.hpp"
#include "support/WsTestClient.hpp"
#include "web/HttpServer.hpp"
#include "web/WebSocketHandler.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::CountLinesWith;
using testsupport::Eventually;
using Clock = std::chrono::steady_clock;
using testsupport::WsFrame;
using testsupport::WsRead;
using testsupport::WsTestClient;
namespace websocket = boost::beast::websocket;

// The log line of a read error, from the level on.
std::string ReadErrorLine(std::string_view err) {
  std::string line = "WARN Websocket read error err=";
  helpers::AppendLogValue(line, err);
  return line + "\n";
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A numbered payload: the index in 4 little-endian bytes, then `filler`.
std::string Numbered(std::uint32_t i, const std::string& filler) {
  std::string s(4, '\0');
  for (int b = 0; b < 4; ++b) s[b] = static_cast<char>((i >> (8 * b)) & 0xff);
  return s + filler;
}
std::uint32_t NumberOf(const std::string& s) {
  std::uint32_t i = 0;
  for (int b = 0; b < 4 && b < static_cast<int>(s.size()); ++b) i |= std::uint32_t(std::uint8_t(s[b])) << (8 * b);
  return i;
}

// Passes everything on to the real set and remembers the connections, so
// that a test can hand one back to Remove and wait until every connection
// has been let go by its handler, writer and ping task.
class RecordingSet final : public web::WsClientSet {
 public:
  explicit RecordingSet(std::shared_ptr<web::WsClients> inner) : inner_(std::move(inner)) {}
  void Add(std::shared_ptr<web::WsConnection> conn) override {
    std::function<void()> onAdd;
    {
      std::lock_guard lk(mu_);
      added_.push_back(conn);
      onAdd = onAdd_;
    }
    if (onAdd) onAdd();
    inner_->Add(std::move(conn));
  }
  // Runs on each Add, before the connection joins the real set.
  void OnAdd(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    onAdd_ = std::move(fn);
  }
  bool Open(const std::shared_ptr<web::WsConnection>& conn) override { return inner_->Open(conn); }
  void CloseAll() override { inner_->CloseAll(); }
  void Remove(const std::shared_ptr<web::WsConnection>& conn) override { inner_->Remove(conn); }
  void SendAll(std::string bytes) override { inner_->SendAll(std::move(bytes)); }
  void SendAllBinary(std::string bytes) override { inner_->SendAllBinary(std::move(bytes)); }

  std::shared_ptr<web::WsConnection> Added(std::size_t i) const {
    std::lock_guard lk(mu_);
    return i < added_.size() ? added_[i].lock() : nullptr;
  }
  std::size_t AddedCount() const {
    std::lock_guard lk(mu_);
    return added_.size();
  }
  bool AllGone() const {
    std::lock_guard lk(mu_);
    for (const auto& w : added_) {
      if (!w.expired()) return false;
    }
    return true;
  }

 private:
  std::shared_ptr<web::WsClients> inner_;
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<web::WsConnection>> added_;
  std::function<void()> onAdd_;
};

class WsClientsTest : public ::testing::Test {
 protected:
  void Start(web::WsTiming timing = {}, unsigned ioThreads = web::kDefaultIoThreads) {
    web::ServerConfig cfg;
    cfg.ioThreads = ioThreads;
    server_ = std::make_unique<web::Server>(cfg);
    server_->Use("/counts", web::WebsocketUpgradeHandler);
    server_->Use("/updates", web::WebsocketUpgradeHandler);
    server_->Get("/counts", web::WebSocketHandlerAdapter(recorder_, timing));
    server_->Get("/updates", web::WebSocketHandlerAdapter(std::make_shared<web::WsClients>(), timing));
    ASSERT_FALSE(server_->StartOnFreePort("127.0.0.1"));
    port_ = server_->Port();
  }

  void TearDown() override {
    clients_->CloseAll();
    if (server_) {
      EXPECT_FALSE(server_->Shutdown(5s));
    }
    // Nothing of this test may run on into the next one.
    EXPECT_TRUE(Eventually([&] { return recorder_->AllGone(); }));
  }

  std::unique_ptr<WsTestClient> Connect(int receiveBuffer = 0) {
    auto c = std::make_unique<WsTestClient>();
    const auto ec = c->Connect(port_, "/counts", receiveBuffer);
    EXPECT_FALSE(ec) << ec.message();
    return c;
  }

  bool WaitCount(std::size_t n) {
    return Eventually([&] { return clients_->Count() == n; });
  }

  std::size_t WsLines() const { return CountLinesWith(log_.Lines(), "Websocket"); }

  testsupport::LogCapture log_;
  std::shared_ptr<web::WsClients> clients_ = std::make_shared<web::WsClients>();
  std::shared_ptr<RecordingSet> recorder_ = std::make_shared<RecordingSet>(clients_);
  std::unique_ptr<web::Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(WsClientsTest, RequestsThatAreNoUpgradeAreAnswered426) {
  Start();
  struct Case {
    const char* method;
    const char* path;
    const char* headers;
  } cases[] = {
      {"GET", "/counts", ""},
      {"GET", "/updates", ""},
      {"POST", "/counts", ""},
      {"GET", "/counts", "Upgrade: websocket\r\n"},  // no "Connection: Upgrade"
      {"HEAD", "/updates",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Sec-WebSocket-Version: 13\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.headers);
    auto reply = testsupport::Fetch(port_, c.method, c.path, {}, c.headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 426u);
    EXPECT_EQ(reply->Header("Upgrade"), "websocket");
  }
  EXPECT_EQ(clients_->Count(), 0u);
}

TEST_F(WsClientsTest, TextAndBinaryFramesReachEveryClientInOrder) {
  Start();
  std::vector<std::unique_ptr<WsTestClient>> cs;
  for (int i = 0; i < 3; ++i) cs.push_back(Connect());
  ASSERT_TRUE(WaitCount(3));

  // Fewer than a queue holds, so that no client can fall behind.
  constexpr std::uint32_t kMessages = 12;
  for (std::uint32_t i = 0; i < kMessages; ++i) {
    if (i % 2 == 0) {
      clients_->SendAll(Numbered(i, "text"));
    } else {
      clients_->SendAllBinary(Numbered(i, std::string("\0\x01\xff", 3)));
    }
  }
  for (std::size_t k = 0; k < cs.size(); ++k) {
    SCOPED_TRACE(k);
    for (std::uint32_t i = 0; i < kMessages; ++i) {
      WsRead r = cs[k]->Read();
      ASSERT_TRUE(r.frame) << i << ": " << r.ec.message();
      EXPECT_EQ(NumberOf(r.frame->data), i);
      EXPECT_EQ(r.frame->binary, i % 2 == 1);
      EXPECT_EQ(r.frame->data, i % 2 == 0 ? Numbered(i, "text") : Numbered(i, std::string("\0\x01\xff", 3)));
    }
  }
  EXPECT_EQ(WsLines(), 0u);
}

TEST_F(WsClientsTest, AClientThatStopsReadingIsDroppedWhileAnotherKeepsReceiving) {
  web::WsTiming timing;
  timing.writeTimeout = 120s;  // the stalled writes must wait for the client, not time out
  Start(timing);
  auto stalled = Connect(4096);
  auto fast = Connect();
  ASSERT_TRUE(WaitCount(2));

  // Large frames fill the stalled client's socket buffers, then its writer
  // waits on the frame in flight and its queue fills. The fast client reads
  // each frame before the next broadcast, so it never falls behind.
  const std::uint64_t dropsBefore = helpers::Drops().WsClientDropped.load();
  const std::string filler(64 * 1024, 'x');
  std::uint32_t dropAt = 0;
  bool dropped = false;
  for (std::uint32_t i = 0; i < 2000 && !dropped; ++i) {
    clients_->SendAllBinary(Numbered(i, filler));
    WsRead r = fast->Read();
    ASSERT_TRUE(r.frame) << i << ": " << r.ec.message();
    ASSERT_EQ(NumberOf(r.frame->data), i);
    if (helpers::Drops().WsClientDropped.load() != dropsBefore) {
      dropped = true;
      dropAt = i;
    }
  }
  ASSERT_TRUE(dropped);
  // One frame in flight and 16 queued before the broadcast that found the
  // queue full.
  EXPECT_GE(dropAt, 17u);
  EXPECT_EQ(helpers::Drops().WsClientDropped.load() - dropsBefore, 1u);
  EXPECT_EQ(CountLinesWith(log_.Lines(), "WARN Websocket client too slow to keep up, dropping connection\n"), 1u);
  EXPECT_EQ(clients_->Count(), 1u);

  // The other client goes on receiving.
  clients_->SendAll(Numbered(dropAt + 1, "after"));
  WsRead r = fast->Read();
  ASSERT_TRUE(r.frame) << r.ec.message();
  EXPECT_EQ(r.frame->data, Numbered(dropAt + 1, "after"));

  // The dropped client still gets what was queued for it, in order, and then
  // a close frame with status 1000.
  std::vector<WsFrame> got;
  WsRead end = stalled->ReadToEnd(&got, 60s);
  ASSERT_EQ(got.size(), dropAt);
  for (std::uint32_t i = 0; i < dropAt; ++i) ASSERT_EQ(NumberOf(got[i].data), i);
  EXPECT_EQ(end.ec, websocket::error::closed) << end.ec.message();
  EXPECT_EQ(end.closeCode, 1000);
  EXPECT_EQ(CountLinesWith(log_.Lines(), "Websocket write error"), 0u);
  EXPECT_EQ(CountLinesWith(log_.Lines(), "Websocket read error"), 0u);
}

// A dropped slow client still gets its queued frames and the close frame,
// each under the full write deadline, even when it reads them only after
// the shutdown's tighter bound would have cut it.
TEST_F(WsClientsTest, ADroppedSlowClientGetsEveryQueuedFrameUnderTheFullWriteDeadline) {
  Start();  // the real deadlines: 10 s per write
  auto stalled = Connect(4096);
  ASSERT_TRUE(WaitCount(1));
  const std::uint64_t dropsBefore = helpers::Drops().WsClientDropped.load();
  const std::string filler(64 * 1024, 'x');
  std::uint32_t sent = 0;
  while (helpers::Drops().WsClientDropped.load() == dropsBefore && sent < 2000) {
    clients_->SendAllBinary(Numbered(sent++, filler));
  }
  ASSERT_EQ(helpers::Drops().WsClientDropped.load() - dropsBefore, 1u);
  const std::uint32_t queued = sent - 1;  // the last broadcast found the queue full

  // The client is slow, not gone: it reads only after longer than a
  // shutdown would wait.
  std::this_thread::sleep_for(web::kCloseDrainLimit + web::kCloseAnswerWait + 500ms);
  std::vector<WsFrame> got;
  WsRead end = stalled->ReadToEnd(&got, 30s);
  ASSERT_EQ(got.size(), queued);
  for (std::uint32_t i = 0; i < queued; ++i) ASSERT_EQ(NumberOf(got[i].data), i);
  EXPECT_EQ(end.ec, websocket::error::closed) << end.ec.message();
  EXPECT_EQ(end.closeCode, 1000);
}

// At the server's shutdown the same slow client is cut within the tighter
// bound instead.
TEST_F(WsClientsTest, AtShutdownASlowClientIsCutWithinTheShutdownBound) {
  Start();
  auto stalled = Connect(4096);
  ASSERT_TRUE(WaitCount(1));
  // More than the socket buffers hold, fewer than the queue holds.
  const std::string filler(1024 * 1024, 'x');
  for (std::uint32_t i = 0; i < 12; ++i) clients_->SendAllBinary(Numbered(i, filler));
  const auto closedAt = Clock::now();
  clients_->CloseAll();
  ASSERT_TRUE(Eventually([&] { return recorder_->AllGone(); }, 10s));
  EXPECT_LT(Clock::now() - closedAt, web::kCloseDrainLimit + 2s);
  std::vector<WsFrame> got;
  WsRead end = stalled->ReadToEnd(&got);
  EXPECT_LT(got.size(), 12u);
  EXPECT_NE(end.ec, websocket::error::closed) << "a close frame arrived with status " << end.closeCode;
}

TEST_F(WsClientsTest, HandshakesWithAKeyThatIsNotSixteenBytesAreAnswered400) {
  Start();
  for (const char* key :
       {"", "dGhlIHNhbXBsZSBub25jZQ", "c2hvcnQ=", "dGhlIHNhbXBsZSBub25jZR==", "!!!!!!!!!!!!!!!!!!!!!!=="}) {
    SCOPED_TRACE(key);
    testsupport::HttpConn conn(port_);
    ASSERT_TRUE(conn.Send(std::string("GET /counts HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                      "Sec-WebSocket-Key: ") +
                          key + "\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400u);
  }
  auto good = Connect();
  ASSERT_TRUE(WaitCount(1));
  EXPECT_EQ(clients_->Count(), 1u);
}

// Like every other answer of the server, the handshake's names no server
// software, whether it accepts or refuses.
TEST_F(WsClientsTest, TheHandshakeAnswerCarriesNoServerHeader) {
  Start();
  for (const auto& [key, status] : {std::pair<std::string, unsigned>{"dGhlIHNhbXBsZSBub25jZQ==", 101u},
                                    std::pair<std::string, unsigned>{"c2hvcnQ=", 400u}}) {
    SCOPED_TRACE(key);
    testsupport::HttpConn conn(port_);
    ASSERT_TRUE(
        conn.Send("GET /counts HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: " +
                  key + "\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->Header("Server"), "");
  }
}

// A client joins its set before the handshake's answer is written, so that
// a frame broadcast once the client has its answer always reaches it (a
// script that connects to "/updates" and then makes a call gets that call's
// notification).
TEST_F(WsClientsTest, AClientJoinsItsSetBeforeItHasTheHandshakesAnswer) {
  Start();
  testsupport::HttpConn raw(port_);
  std::atomic<int> answeredBeforeJoining{-1};
  recorder_->OnAdd([&] {
    char byte = 0;
    answeredBeforeJoining = ::recv(raw.Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0 ? 1 : 0;
  });
  ASSERT_TRUE(
      raw.Send("GET /counts HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  // Nothing is read here until the client has joined: an answer written
  // before it joined is then still waiting in the socket.
  ASSERT_TRUE(Eventually([&] { return answeredBeforeJoining.load() != -1; }));
  EXPECT_EQ(answeredBeforeJoining.load(), 0);
  ASSERT_TRUE(raw.ReadUntil("\r\n\r\n"));
  ASSERT_TRUE(raw.Received().starts_with("HTTP/1.1 101 ")) << raw.Received();
  clients_->SendAll("first");
  EXPECT_TRUE(
      raw.ReadUntil(std::string("\x81\x05"
                                "first",
                                7)));
  recorder_->OnAdd({});

  // The same from a client that broadcasts the moment its handshake is done.
  auto c = Connect();
  clients_->SendAll("second");
  const WsRead r = c->Read(2s);
  ASSERT_TRUE(r.frame) << r.ec.message();
  EXPECT_EQ(r.frame->data, "second");
}

TEST_F(WsClientsTest, AWriteThatMissesItsDeadlineCutsTheConnectionWithoutCloseFrame) {
  web::WsTiming timing;
  timing.writeTimeout = 300ms;
  Start(timing);
  auto stalled = Connect(4096);
  ASSERT_TRUE(WaitCount(1));
  const std::uint64_t dropsBefore = helpers::Drops().WsClientDropped.load();

  // More than the socket buffers hold, fewer than the queue holds.
  const std::string filler(1024 * 1024, 'y');
  for (std::uint32_t i = 0; i < 8; ++i) clients_->SendAllBinary(Numbered(i, filler));

  ASSERT_TRUE(WaitCount(0));
  ASSERT_TRUE(Eventually([&] { return CountLinesWith(log_.Lines(), "Websocket write error") == 1; }));
  const auto lines = log_.Lines();
  EXPECT_EQ(CountLinesWith(lines, "WARN Websocket write error err=\"write deadline exceeded\"\n"), 1u);
  EXPECT_EQ(helpers::Drops().WsClientDropped.load(), dropsBefore);

  std::vector<WsFrame> got;
  WsRead end = stalled->ReadToEnd(&got);
  EXPECT_LT(got.size(), 8u);
  EXPECT_FALSE(end.TimedOut());
  EXPECT_NE(end.ec, websocket::error::closed) << "a close frame arrived with status " << end.closeCode;
  EXPECT_EQ(CountLinesWith(log_.Lines(), "Websocket write error"), 1u);
}

TEST_F(WsClientsTest, MessagesUpToTheReadLimitAreDiscardedALongerOneEndsTheConnection) {
  Start();
  // The 512-byte message is read and thrown away: the client's close frame
  // after it is still read (and logged). The 513-byte one ends the
  // connection (close status 1009) before anything after it is read, and
  // without a log line.
  struct Case {
    std::size_t size;
    bool readOn;
  } cases[] = {{512, true}, {513, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::size_t before = CountLinesWith(log_.Lines(), "Websocket read error");
    auto client = Connect();
    ASSERT_TRUE(WaitCount(1));
    ASSERT_TRUE(client->Write(false, std::string(c.size, 'm')));
    if (c.readOn) {
      EXPECT_TRUE(client->Close(1000));
      ASSERT_TRUE(WaitCount(0));
      const auto lines = log_.Lines();
      EXPECT_EQ(CountLinesWith(lines, "Websocket read error") - before, 1u);
      EXPECT_TRUE(EndsWith(lines.back(), ReadErrorLine("websocket: close 1000 (normal closure)"))) << lines.back();
    } else {
      WsRead end = client->ReadToEnd();
      EXPECT_EQ(end.ec, websocket::error::closed) << end.ec.message();
      EXPECT_EQ(end.closeCode, 1009);
      ASSERT_TRUE(WaitCount(0));
      EXPECT_EQ(CountLinesWith(log_.Lines(), "Websocket read error") - before, 0u);
    }
  }
}

TEST_F(WsClientsTest, AClientsCloseIsLoggedUnlessItIsGoingAwayOrADrop) {
  Start();
  struct Case {
    const char* name;
    bool drop;           // end the TCP connection without a close frame (1006)
    std::uint16_t code;  // 0: a close frame without a status
    const char* reason;
    std::optional<std::string> logged;  // the "err" of the one Warn line, if any
  } cases[] = {
      {"normal closure", false, 1000, "", "websocket: close 1000 (normal closure)"},
      {"going away", false, 1001, "", std::nullopt},
      {"dropped without close frame", true, 0, "", std::nullopt},
      {"no status", false, 0, "", "websocket: close 1005 (no status received)"},
      {"policy violation with a reason", false, 1008, "bye", "websocket: close 1008 (policy violation): bye"},
      {"application status", false, 4000, "", "websocket: close 4000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's line is written, not held back as a repeat of the last.
    helpers::LogLimiter::Shared().Forget();
    const std::size_t before = log_.Lines().size();
    auto client = Connect();
    ASSERT_TRUE(WaitCount(1));
    if (c.drop) {
      client->Drop();
    } else {
      EXPECT_TRUE(client->Close(c.code, c.reason));
    }
    // The handler logs before it removes the client.
    ASSERT_TRUE(WaitCount(0));
    const auto lines = log_.Lines();
    const std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    if (c.logged) {
      ASSERT_EQ(CountLinesWith(fresh, "Websocket"), 1u);
      EXPECT_EQ(CountLinesWith(fresh, ReadErrorLine(*c.logged)), 1u) << fresh.front();
    } else {
      EXPECT_EQ(CountLinesWith(fresh, "Websocket"), 0u);
    }
  }
}

TEST_F(WsClientsTest, PingsComeAtThePeriodAndEachPongKeepsTheConnection) {
  web::WsTiming timing;
  timing.pingPeriod = 50ms;
  timing.readTimeout = 400ms;
  Start(timing);
  const auto before = Clock::now();
  auto client = Connect();
  ASSERT_TRUE(WaitCount(1));

  // Reading answers every ping; 20 pings take more than twice the read
  // time-out.
  ASSERT_TRUE(client->WaitPings(20));
  const auto& pings = client->PingTimes();
  for (std::size_t k = 0; k < pings.size(); ++k) {
    EXPECT_GE(pings[k] - before, timing.pingPeriod * static_cast<long>(k + 1)) << k;
  }
  EXPECT_EQ(clients_->Count(), 1u);
  clients_->SendAll("still here");
  WsRead r = client->Read();
  ASSERT_TRUE(r.frame) << r.ec.message();
  EXPECT_EQ(r.frame->data, "still here");
  EXPECT_EQ(WsLines(), 0u);
}

TEST_F(WsClientsTest, WithoutPongsTheConnectionEndsAtTheReadDeadlineEvenIfTheClientSends) {
  web::WsTiming timing;
  timing.pingPeriod = 50ms;
  timing.readTimeout = 400ms;
  Start(timing);
  const auto before = Clock::now();
  auto client = Connect();
  ASSERT_TRUE(WaitCount(1));

  // The client never reads, so it answers no ping, but it keeps sending.
  bool gone = false;
  const auto deadline = Clock::now() + 10s;
  while (!gone && Clock::now() < deadline) {
    (void)client->Write(false, "tick", 1s);
    gone = Eventually([&] { return clients_->Count() == 0; }, 20ms);
  }
  ASSERT_TRUE(gone);
  EXPECT_GE(Clock::now() - before, timing.readTimeout);
  EXPECT_EQ(WsLines(), 0u);

  WsRead end = client->ReadToEnd();
  EXPECT_FALSE(end.TimedOut());
  EXPECT_NE(end.ec, websocket::error::closed) << "a close frame arrived with status " << end.closeCode;
}

TEST_F(WsClientsTest, CloseAllSendsTheQueuedMessagesThenStatus1000AndEmptiesTheSet) {
  Start();
  std::vector<std::unique_ptr<WsTestClient>> cs;
  for (int i = 0; i < 3; ++i) cs.push_back(Connect());
  ASSERT_TRUE(WaitCount(3));

  clients_->SendAll("a");
  clients_->SendAllBinary("b");
  clients_->SendAll("c");

  // Two racing removals of the same client, and one of a connection that
  // was never added: the client is closed once, nothing else changes.
  auto first = recorder_->Added(0);
  ASSERT_TRUE(first);
  std::thread t1([&] { clients_->Remove(first); });
  std::thread t2([&] { clients_->Remove(first); });
  t1.join();
  t2.join();
  clients_->Remove(nullptr);
  EXPECT_EQ(clients_->Count(), 2u);
  first.reset();

  clients_->CloseAll();
  EXPECT_EQ(clients_->Count(), 0u);
  clients_->SendAll("late");  // reaches nobody

  for (std::size_t k = 0; k < cs.size(); ++k) {
    SCOPED_TRACE(k);
    std::vector<WsFrame> got;
    WsRead end = cs[k]->ReadToEnd(&got);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data, "a");
    EXPECT_FALSE(got[0].binary);
    EXPECT_EQ(got[1].data, "b");
    EXPECT_TRUE(got[1].binary);
    EXPECT_EQ(got[2].data, "c");
    EXPECT_EQ(end.ec, websocket::error::closed) << end.ec.message();
    EXPECT_EQ(end.closeCode, 1000);
  }
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
  // This side's close is no read error, and nothing was dropped.
  EXPECT_EQ(WsLines(), 0u);
}

// Clients spread over several I/O threads, each with its own io_context:
// every broadcast reaches every client whole, in order, and of its type,
// whatever the frame's length form (7-bit, 16-bit and 64-bit lengths).
TEST_F(WsClientsTest, ClientsOnSeveralIoThreadsGetEveryFrameWholeAndInOrder) {
  constexpr unsigned kThreads = 3;
  Start({}, kThreads);
  std::vector<std::unique_ptr<WsTestClient>> cs;
  for (int i = 0; i < 7; ++i) cs.push_back(Connect());
  ASSERT_TRUE(WaitCount(cs.size()));
  std::vector<const void*> contexts;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    auto conn = recorder_->Added(i);
    ASSERT_TRUE(conn);
    const void* ctx = &conn->IoExecutor().context();
    if (std::find(contexts.begin(), contexts.end(), ctx) == contexts.end()) contexts.push_back(ctx);
  }
  EXPECT_EQ(contexts.size(), kThreads);

  // Numbered payloads; the filler around each length-form boundary.
  const std::size_t fillers[] = {0, 121, 122, 65531, 65532, 70000};
  std::vector<std::string> sent;
  for (std::uint32_t i = 0; i < 120; ++i) {
    sent.push_back(Numbered(i, std::string(fillers[i % std::size(fillers)], static_cast<char>('a' + i % 26))));
    if (i % 2 == 0) {
      clients_->SendAll(sent.back());
    } else {
      clients_->SendAllBinary(sent.back());
    }
    if (i % 12 == 11) {
      // Every client takes what was sent so far, so that no queue fills.
      for (std::size_t k = 0; k < cs.size(); ++k) {
        for (std::uint32_t j = i - 11; j <= i; ++j) {
          WsRead r = cs[k]->Read();
          ASSERT_TRUE(r.frame) << k << " " << j << ": " << r.ec.message();
          ASSERT_EQ(r.frame->data.size(), sent[j].size()) << k << " " << j;
          ASSERT_EQ(r.frame->data, sent[j]) << k << " " << j;
          ASSERT_EQ(r.frame->binary, j % 2 == 1) << k << " " << j;
        }
      }
    }
  }
  EXPECT_EQ(WsLines(), 0u);
}

// Data frames are written beside the WebSocket library, which still writes
// its own control frames: a ping that falls due, and the answer to a
// client's close, while a data frame is only partly out must wait for it
// (a control frame inside a data frame breaks the stream for the client).
TEST_F(WsClientsTest, ControlFramesWaitForTheDataFrameUnderWay) {
  web::WsTiming timing;
  timing.pingPeriod = 10ms;
  timing.writeTimeout = 120s;  // the stalled writes wait for the client
  Start(timing);
  struct Case {
    const char* name;
    bool closeFromClient;  // else the server's pings fall due meanwhile
  } cases[] = {{"pings", false}, {"client's close", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect(4096);
    ASSERT_TRUE(WaitCount(1));
    // Each frame is far more than the socket buffers hold: the first stays
    // partly written until the client reads.
    const std::string filler(1024 * 1024, 'z');
    for (std::uint32_t i = 0; i < 4; ++i) clients_->SendAllBinary(Numbered(i, filler));
    // Several ping periods pass while the first frame waits on the socket.
    std::this_thread::sleep_for(timing.pingPeriod * 10);
    if (c.closeFromClient) {
      // The library's client reads (and throws away) the data frames until
      // the server's close frame; a frame broken by the answer fails it.
      EXPECT_TRUE(client->Close(1000, {}, 30s));
      ASSERT_TRUE(WaitCount(0));
    } else {
      ASSERT_TRUE(client->WaitPings(3, 30s));
      for (std::uint32_t i = 0; i < 4; ++i) {
        WsRead r = client->Read();
        ASSERT_TRUE(r.frame) << i << ": " << r.ec.message();
        ASSERT_EQ(r.frame->data, Numbered(i, filler)) << i;
      }
      clients_->Remove(recorder_->Added(recorder_->AddedCount() - 1));
      WsRead end = client->ReadToEnd();
      EXPECT_EQ(end.ec, websocket::error::closed) << end.ec.message();
      ASSERT_TRUE(WaitCount(0));
    }
  }
  EXPECT_EQ(CountLinesWith(log_.Lines(), "Websocket write error"), 0u);
}

}  // namespace
