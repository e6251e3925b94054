#include "helpers/WaitGroup.hpp"

#include <memory>
#include <utility>

#include "helpers/SafeGo.hpp"

namespace helpers {

namespace {

// Signals the end of a task when the task's body (and its copy) is gone.
struct WaitToken {
  explicit WaitToken(std::function<void()> f) : done(std::move(f)) {}
  ~WaitToken() { done(); }
  WaitToken(const WaitToken&) = delete;
  WaitToken& operator=(const WaitToken&) = delete;
  std::function<void()> done;
};

}  // namespace

void WaitGroup::Go(std::string name, std::function<void()> body) {
  {
    std::lock_guard lk(mu_);
    ++running_;
  }
  std::shared_ptr<WaitToken> token;
  try {
    token = std::make_shared<WaitToken>([this] { done(); });
  } catch (...) {
    done();
    throw;
  }
  SafeGo(std::move(name), [token = std::move(token), body = std::move(body)] {
    if (body) body();
  });
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

void WaitGroup::done() {
  // Notify under the lock: a waiter that then destroys the group cannot run
  // before this thread has let go of it.
  std::lock_guard lk(mu_);
  if (running_ > 0) --running_;
  if (running_ == 0) cv_.notify_all();
}

}  // namespace helpers
