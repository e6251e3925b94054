#include "simulation/TaskGroup.hpp"

#include <memory>
#include <utility>

#include "helpers/SafeGo.hpp"

namespace simulation {

// Travels with the task's closure: whichever way the closure goes away (the
// task ended, failed, or never started), the group hears of it.
struct TaskGroup::Token {
  explicit Token(TaskGroup* g) : group(g) {}
  ~Token() { group->done(); }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  TaskGroup* group;
};

void TaskGroup::Go(std::string name, std::function<void()> body) {
  {
    std::lock_guard lk(mu_);
    ++running_;
  }
  std::shared_ptr<Token> token;
  try {
    token = std::make_shared<Token>(this);
  } catch (...) {
    done();
    throw;
  }
  helpers::SafeGo(std::move(name), [token = std::move(token), body = std::move(body)] {
    if (body) body();
  });
}

void TaskGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ == 0; });
}

void TaskGroup::done() {
  // Notify while holding the lock: a waiter that then destroys the group
  // cannot run before this thread has let go of it.
  std::lock_guard lk(mu_);
  if (running_ > 0) --running_;
  if (running_ == 0) cv_.notify_all();
}

}  // namespace simulation
