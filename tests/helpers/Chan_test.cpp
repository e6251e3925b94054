#include "helpers/Chan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using helpers::Chan;
using helpers::ChanStatus;

TEST(Chan, TrySendReportsFullAndClosed) {
  Chan<int> c(2);
  EXPECT_EQ(c.TrySend(1), ChanStatus::Ok);
  EXPECT_EQ(c.TrySend(2), ChanStatus::Ok);
  EXPECT_EQ(c.TrySend(3), ChanStatus::Full);
  c.Close();
  EXPECT_EQ(c.TrySend(4), ChanStatus::Closed);
  // Items queued before the close are still delivered, in order, then the end.
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.Recv(), 2);
  EXPECT_EQ(c.Recv(), std::nullopt);
}

TEST(Chan, HandOverTrySendNeedsWaitingReceiver) {
  Chan<int> c(0);
  EXPECT_EQ(c.TrySend(1), ChanStatus::Full);
  std::optional<int> got;
  std::thread rx([&] { got = c.Recv(); });
  // Retry until the receiver is waiting; bounded by a deadline, not a sleep.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  ChanStatus st = ChanStatus::Full;
  while (st != ChanStatus::Ok && std::chrono::steady_clock::now() < deadline) {
    st = c.TrySend(7);
    if (st != ChanStatus::Ok) std::this_thread::yield();
  }
  rx.join();
  EXPECT_EQ(st, ChanStatus::Ok);
  EXPECT_EQ(got, 7);
}

TEST(Chan, HandOverSendReturnsOnlyWhenTaken) {
  Chan<int> c(0);
  std::atomic<bool> sent{false};
  std::thread tx([&] {
    EXPECT_EQ(c.Send(5), ChanStatus::Ok);
    sent = true;
  });
  auto v = c.Recv();
  tx.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(v, 5);
}

TEST(Chan, SendAndRecvAreCancellable) {
  Chan<int> c(1);
  ASSERT_EQ(c.TrySend(1), ChanStatus::Ok);
  std::stop_source src;
  std::thread tx([&] { EXPECT_EQ(c.Send(2, src.get_token()), ChanStatus::Cancelled); });
  src.request_stop();
  tx.join();
  EXPECT_EQ(c.Size(), 1u);

  Chan<int> h(0);
  std::stop_source src2;
  std::thread tx2([&] { EXPECT_EQ(h.Send(9, src2.get_token()), ChanStatus::Cancelled); });
  src2.request_stop();
  tx2.join();
  // A withdrawn hand-over item is never delivered later.
  EXPECT_EQ(h.TryRecv(), std::nullopt);

  Chan<int> e(1);
  std::stop_source src3;
  std::thread rx([&] { EXPECT_EQ(e.Recv(src3.get_token()), std::nullopt); });
  src3.request_stop();
  rx.join();
}

TEST(Chan, RecvUntilTimesOut) {
  Chan<int> c(1);
  ChanStatus st = ChanStatus::Ok;
  auto v = c.RecvUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(5), &st);
  EXPECT_EQ(v, std::nullopt);
  EXPECT_EQ(st, ChanStatus::Timeout);
}

TEST(Chan, NotifierWakesOnAnyOfSeveralQueues) {
  auto n = std::make_shared<helpers::Notifier>();
  Chan<int> a(1), b(1);
  a.Subscribe(n);
  b.Subscribe(n);
  const auto gen = n->Generation();
  std::thread tx([&] { EXPECT_EQ(b.TrySend(3), ChanStatus::Ok); });
  n->WaitChange(gen);
  tx.join();
  EXPECT_EQ(a.TryRecv(), std::nullopt);
  EXPECT_EQ(b.TryRecv(), 3);
}

// Queues wake only the threads that sleep on them; a wake-up lost on the way
// leaves a sender or receiver asleep for good. Senders that block pass many
// items through small queues to receivers that block (and, in the mixed
// case, to receivers that drain without waiting, as the count path does):
// every item must arrive exactly once, well within the deadline.
TEST(Chan, BlockingSendersAndReceiversNeverMissAWakeUp) {
  constexpr int kThreads = 4;
  constexpr int kPerSender = 5000;
  constexpr long long kItems = kThreads * kPerSender;
  for (const bool mixed : {false, true}) {
    for (const std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE((mixed ? "mixed receivers, capacity " : "blocking receivers, capacity ") + std::to_string(capacity));
      Chan<int> c(capacity);
      std::atomic<long long> sum{0};
      std::atomic<long long> received{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 1; i <= kPerSender; ++i) {
            if (c.Send(t * kPerSender + i) != ChanStatus::Ok) return;
          }
        });
        threads.emplace_back([&, t] {
          std::vector<int> some;
          for (;;) {
            if (mixed && t % 2 == 1) {
              if (c.TryRecvAll(some) == 0) {
                if (c.Closed() && c.Size() == 0) return;
                std::this_thread::yield();
                continue;
              }
              for (int v : some) sum += v;
              received += static_cast<long long>(some.size());
              some.clear();
              continue;
            }
            const auto v = c.Recv();
            if (!v) return;
            sum += *v;
            ++received;
          }
        });
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (received < kItems && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const long long arrived = received;
      c.Close();  // also releases a thread left asleep, so that the test ends
      for (auto& th : threads) th.join();
      ASSERT_EQ(arrived, kItems) << "items arrived before the deadline";
      EXPECT_EQ(sum, kItems * (kItems + 1) / 2);
    }
  }
}
