#include "web/UploadBudget.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace web {

struct UploadBudget::Wait::Entry {
  std::size_t bytes = 0;
  Granted granted;
  Expired expired;
  std::shared_ptr<helpers::TimerHandle> timer;
};

struct UploadBudget::State {
  explicit State(std::size_t total) : total(total) {}
  // A budget that goes with uploads still waiting lets their callbacks go
  // (which may hold their place in the queue).
  ~State() {
    for (auto& e : queue) {
      e->granted = nullptr;
      e->expired = nullptr;
    }
  }

  const std::size_t total;
  mutable std::mutex mu;
  std::size_t used = 0;
  std::deque<std::shared_ptr<Wait::Entry>> queue;

  // Gives `bytes` back and serves those who fit now, in turn.
  void give(const std::shared_ptr<State>& self, std::size_t bytes);
  // Takes the entry out of the queue, with its callbacks; false when it is no
  // longer there. Under mu.
  bool removeLocked(const std::shared_ptr<Wait::Entry>& entry, Granted& granted, Expired& expired);
};

namespace {

using Grant = std::pair<UploadBudget::Granted, UploadBudget::Share>;

// Grants that fall due while a grant runs on this thread: run after it
// returns, so that a chain of uploads served one after another never
// nests its parses on the stack.
thread_local std::deque<Grant>* tPending = nullptr;

void RunInTurn(std::vector<Grant> grants) {
  if (grants.empty()) return;
  if (tPending != nullptr) {
    for (auto& g : grants) tPending->push_back(std::move(g));
    return;
  }
  std::deque<Grant> pending(std::make_move_iterator(grants.begin()), std::make_move_iterator(grants.end()));
  grants.clear();
  tPending = &pending;
  while (!pending.empty()) {
    Grant g = std::move(pending.front());
    pending.pop_front();
    g.first(std::move(g.second));
  }
  tPending = nullptr;
}

}  // namespace

bool UploadBudget::State::removeLocked(const std::shared_ptr<Wait::Entry>& entry, Granted& granted, Expired& expired) {
  auto it = std::find(queue.begin(), queue.end(), entry);
  if (it == queue.end()) return false;
  queue.erase(it);
  granted = std::move(entry->granted);
  expired = std::move(entry->expired);
  if (entry->timer) entry->timer->Stop();
  return true;
}

void UploadBudget::State::give(const std::shared_ptr<State>& self, std::size_t bytes) {
  std::vector<Grant> grants;
  std::vector<Expired> unused;  // let go outside the lock
  {
    std::lock_guard lk(mu);
    used -= std::min(used, bytes);
    while (!queue.empty() && queue.front()->bytes <= total - used) {
      std::shared_ptr<Wait::Entry> e = std::move(queue.front());
      queue.pop_front();
      used += e->bytes;
      if (e->timer) e->timer->Stop();
      grants.emplace_back(std::move(e->granted), Share(self, e->bytes));
      unused.push_back(std::move(e->expired));
    }
  }
  RunInTurn(std::move(grants));
}

UploadBudget::Share::Share(Share&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

UploadBudget::Share& UploadBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

UploadBudget::Share::~Share() { Release(); }

void UploadBudget::Share::Release() {
  auto state = std::move(state_);
  state_.reset();
  const std::size_t bytes = std::exchange(bytes_, 0);
  if (state) state->give(state, bytes);
}

bool UploadBudget::Wait::Cancel() {
  auto state = state_.lock();
  if (!state) return false;
  Granted granted;
  Expired expired;
  {
    std::lock_guard lk(state->mu);
    if (!state->removeLocked(entry_, granted, expired)) return false;
  }
  return true;  // the callbacks go here, outside the lock
}

UploadBudget::UploadBudget(std::size_t total, std::chrono::nanoseconds waitLimit, std::shared_ptr<helpers::Clock> clock)
    : total_(total), waitLimit_(waitLimit), clock_(std::move(clock)), state_(std::make_shared<State>(total)) {}

std::size_t UploadBudget::InUse() const {
  std::lock_guard lk(state_->mu);
  return state_->used;
}

std::size_t UploadBudget::Waiting() const {
  std::lock_guard lk(state_->mu);
  return state_->queue.size();
}

std::optional<UploadBudget::Share> UploadBudget::TryTake(std::size_t bytes) {
  std::lock_guard lk(state_->mu);
  if (!state_->queue.empty() || bytes > total_ - state_->used) return std::nullopt;
  state_->used += bytes;
  return Share(state_, bytes);
}

std::shared_ptr<UploadBudget::Wait> UploadBudget::Ask(std::size_t bytes, Granted granted, Expired expired) {
  if (bytes > total_) {
    expired();
    return nullptr;
  }
  std::shared_ptr<State> state = state_;
  std::unique_lock lk(state->mu);
  if (state->queue.empty() && bytes <= total_ - state->used) {
    state->used += bytes;
    lk.unlock();
    granted(Share(state, bytes));
    return nullptr;
  }
  auto entry = std::make_shared<Wait::Entry>();
  entry->bytes = bytes;
  entry->granted = std::move(granted);
  entry->expired = std::move(expired);
  state->queue.push_back(entry);
  // The timer's lock is a leaf: it may be taken under ours.
  entry->timer = clock_->AfterFunc(
      waitLimit_, [weakState = std::weak_ptr<State>(state), weakEntry = std::weak_ptr<Wait::Entry>(entry)] {
        auto s = weakState.lock();
        auto e = weakEntry.lock();
        if (!s || !e) return;
        Granted g;
        Expired x;
        {
          std::lock_guard lk(s->mu);
          if (!s->removeLocked(e, g, x)) return;
        }
        if (x) x();
      });
  return std::shared_ptr<Wait>(new Wait(state, std::move(entry)));
}

}  // namespace web
