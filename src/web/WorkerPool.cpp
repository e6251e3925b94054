#include "web/WorkerPool.hpp"

#include <algorithm>
#include <system_error>

#include "helpers/Log.hpp"
#include "helpers/SafeGo.hpp"

namespace web {

WorkerPool::WorkerPool(Limits limits) : limits_(limits) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    queue_.clear();
    threads = std::move(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

bool WorkerPool::Post(std::function<void()> task) {
  std::unique_lock lk(mu_);
  if (stopping_ || queue_.size() >= limits_.maxQueued) return false;
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size() || live_ >= limits_.maxThreads) {
    lk.unlock();
    cv_.notify_one();
    return true;
  }
  // Join the threads that ended by idling before adding one.
  if (!ended_.empty()) {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (std::find(ended_.begin(), ended_.end(), it->get_id()) != ended_.end()) {
        it->join();  // it has left Run and only returns
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    ended_.clear();
  }
  try {
    threads_.emplace_back([this] {
      helpers::SetThreadName("http.worker");
      Run();
    });
    ++live_;
  } catch (const std::system_error& e) {
    // Out of threads: the task waits for a running one.
    helpers::LogError("http worker could not start", {{"err", e.what()}});
  }
  return true;
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return live_;
}

void WorkerPool::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    const bool woke = cv_.wait_for(lk, limits_.idleExit, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) break;
    if (!woke) {
      if (live_ > limits_.keepThreads) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    try {
      task();
    } catch (...) {
      helpers::Recover("http worker");
    }
    task = nullptr;
    lk.lock();
  }
  --live_;
  if (!stopping_) ended_.push_back(std::this_thread::get_id());
}

}  // namespace web
