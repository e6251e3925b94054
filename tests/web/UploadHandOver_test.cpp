// A request's worker that finishes late, on a kept connection whose next
// request has started meanwhile: an upload is answered, and the worker that
// parsed it then serves the uploads queued behind it (releasing its share of
// the budget) before it returns. The next upload on its connection must get
// its own body and its own answer, whatever that late worker does.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/HttpTestClient.hpp"
#include "support/ManualClock.hpp"
#include "web/HttpServer.hpp"
#include "web/UploadBudget.hpp"

namespace {

using namespace std::chrono_literals;
using web::Context;
using web::UploadBudget;

// A one-way flag that threads wait for, with a deadline.
class Flag {
 public:
  void Set() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

std::string Upload(const std::string& name, const std::string& body) {
  return "POST /up HTTP/1.1\r\nHost: x\r\nX-Name: " + name + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class UploadHandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetLimitsHook([](const web::http::request_header<>&) {
      web::Limits l;
      l.streamBody = true;
      return l;
    });
    // Each upload takes its body as it arrives, then the whole budget: the
    // first finds it free and is parsed at once, on the worker that read its
    // last piece; its answer goes out before that worker gives the budget
    // back. While it holds the budget another upload queues behind it
    // (asked from the same worker, as a client elsewhere would); the
    // release serves that one on this worker, which is held there until the
    // test lets it go.
    server.Post("/up", [this](Context& c) -> helpers::Error {
      auto got = std::make_shared<std::string>();
      const std::string name(c.Header("X-Name"));
      c.ReadBody([this, got, name](Context& c, helpers::Result<std::string_view> piece) {
        if (!piece) return;
        if (!piece->empty()) {
          got->append(*piece);
          if (name == "second") secondStarted.Set();
          return;
        }
        auto promise = c.Defer();
        budget.Ask(
            budget.Total(),
            [this, promise, got, name](UploadBudget::Share share) {
              promise->Answer([&](Context& c) { c.RespondText(200, name + " took " + std::to_string(got->size())); });
              if (name == "first") {
                budget.Ask(
                    budget.Total(),
                    [this](UploadBudget::Share) {
                      queuedServed.Set();
                      letQueuedGo.Wait();
                    },
                    [] {});
              }
              share.Release();
            },
            [promise] { promise->Answer([](Context& c) { c.RespondText(503, "no room"); }); });
        if (name == "first") firstReturned.Set();
      });
      return {};
    });
    ASSERT_FALSE(server.StartOnFreePort("127.0.0.1"));
  }
  void TearDown() override {
    letQueuedGo.Set();
    (void)server.Shutdown();
  }

  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
  UploadBudget budget{100, 60s, clock};
  web::Server server;
  Flag secondStarted, queuedServed, letQueuedGo, firstReturned;
};

TEST_F(UploadHandOver, TheNextUploadOnAConnectionIsNotTouchedByTheLateWorkerOfTheOneBefore) {
  testsupport::HttpConn conn(server.Port());
  ASSERT_TRUE(conn.Send(Upload("first", std::string(1000, 'a'))));
  auto first = conn.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(first->body, "first took 1000");
  // The first upload's worker now serves the queued one, held there.
  ASSERT_TRUE(queuedServed.Wait());

  // The next upload on the same connection: its header and part of its
  // body, taken by its own reader.
  const std::string body(200000, 'b');
  const std::string second = Upload("second", body);
  const std::size_t cut = second.size() - 50000;
  ASSERT_TRUE(conn.Send(std::string_view(second).substr(0, cut)));
  ASSERT_TRUE(secondStarted.Wait());

  // The late worker comes back from the queue and finishes the first upload.
  letQueuedGo.Set();
  ASSERT_TRUE(firstReturned.Wait());

  ASSERT_TRUE(conn.Send(std::string_view(second).substr(cut)));
  auto answer = conn.Read();
  ASSERT_TRUE(answer) << conn.Received();
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->body, "second took " + std::to_string(body.size()));
  EXPECT_EQ(answer->Header("Connection"), "");

  // The connection still serves.
  ASSERT_TRUE(conn.Send(Upload("third", "c")));
  auto third = conn.Read();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "third took 1");
}

}  // namespace
