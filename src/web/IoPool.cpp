#include "web/IoPool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "helpers/LogLimiter.hpp"
#include "helpers/SafeGo.hpp"

namespace web::detail {

namespace net = boost::asio;

struct IoPool::State {
  struct Context {
    // Run by one thread only.
    net::io_context ioc{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  };
  std::vector<std::unique_ptr<Context>> contexts;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};

  void stopAll() {
    for (auto& c : contexts) {
      c->work.reset();
      c->ioc.stop();
    }
  }
};

IoPool::IoPool(unsigned threads) : state_(std::make_unique<State>()) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    auto& c = *state_->contexts.emplace_back(std::make_unique<State::Context>());
    c.work.emplace(c.ioc.get_executor());
  }
  for (auto& c : state_->contexts) {
    state_->threads.emplace_back([ioc = &c->ioc] {
      helpers::SetThreadName("http.io");
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          helpers::LimitedError("http io thread: unexpected failure", {{"err", e.what()}});
        } catch (...) {
          helpers::LimitedError("http io thread: unexpected failure");
        }
      }
    });
  }
}

void IoPool::Stop() {
  state_->stopAll();
  const auto self = std::this_thread::get_id();
  for (auto& t : state_->threads) {
    if (t.get_id() != self && t.joinable()) t.join();
  }
}

IoPool::~IoPool() {
  state_->stopAll();
  const auto self = std::this_thread::get_id();
  const bool onOwnThread = std::any_of(state_->threads.begin(), state_->threads.end(),
                                       [self](const std::thread& t) { return t.get_id() == self; });
  if (onOwnThread) {
    // The last holder let go inside a completion on one of these threads
    // (only in a test that drops its server while a taken-over stream still
    // ends): the thread cannot join itself, so one more thread finishes the
    // job once the completion has returned. The running program never gets
    // here, as its server lives as long as the process.
    std::thread([state = std::move(state_)]() mutable {
      const auto me = std::this_thread::get_id();
      for (auto& t : state->threads) {
        if (t.get_id() != me && t.joinable()) t.join();
      }
      state.reset();
    }).detach();
    return;
  }
  for (auto& t : state_->threads) {
    if (t.joinable()) t.join();
  }
}

net::io_context& IoPool::Ioc() { return state_->contexts.front()->ioc; }

net::io_context& IoPool::NextIoc() {
  const std::size_t n = state_->next.fetch_add(1, std::memory_order_relaxed);
  return state_->contexts[n % state_->contexts.size()]->ioc;
}

std::size_t IoPool::Threads() const { return state_->threads.size(); }

}  // namespace web::detail
