#include "web/SessionRegistry.hpp"

#include "web/Session.hpp"

namespace web::detail {

void SessionRegistry::SetCap(std::size_t cap) {
  std::lock_guard lk(mu_);
  cap_ = cap;
}

std::size_t SessionRegistry::Cap() const {
  std::lock_guard lk(mu_);
  return cap_;
}

SessionRegistry::Admission SessionRegistry::Admit(std::uint32_t peer, const MakeSession& make) {
  Admission out;
  std::shared_ptr<Session> released;  // let go after the lock
  {
    std::lock_guard lk(mu_);
    const auto held = held_.find(peer);
    const std::size_t own = held == held_.end() ? 0 : held->second;
    // Well below the cap (under a quarter of it) nobody needs protecting
    // from anybody. Not higher: each connection an attacker may hold costs
    // the others time while it is set up.
    if (sessions_.size() >= cap_ / 4) {
      out.evicted = evictionLocked(peer, own, out.refusal);
      if (out.refusal != nullptr) return out;
      if (out.evicted) {
        if (auto it = sessions_.find(out.evicted->Id); it != sessions_.end()) unregisterLocked(it, released);
      }
    }
    const std::uint64_t id = nextId_++;
    out.admitted = make(id, peer);
    sessions_.emplace(id, out.admitted);
    ++held_[peer];
  }
  return out;
}

// What must make room for a newcomer from `peer`, which holds `own`
// connections, on a busy server: nothing, a connection to close, or a
// refusal.
std::shared_ptr<Session> SessionRegistry::evictionLocked(std::uint32_t peer, std::size_t own, const char*& refusal) {
  if (own >= std::min(perAddress_, cap_)) {
    std::shared_ptr<Session> idlest;
    for (const auto& [id, s] : sessions_) {
      if (s->Peer == peer && s->Idle() && (!idlest || s->IdleSince() < idlest->IdleSince())) idlest = s;
    }
    if (!idlest) refusal = "too many connections from one address";
    return idlest;
  }
  if (sessions_.size() < cap_) return nullptr;

  std::shared_ptr<Session> victim;  // none: the newcomer is the one
  std::size_t victimWeight = own + 1;
  bool victimIdle = false;
  for (const auto& [id, s] : sessions_) {
    if (s->TakenOver()) continue;
    const std::size_t weight = held_[s->Peer] + (s->Peer == peer ? 1 : 0);
    const bool idle = s->Idle();
    bool better = weight > victimWeight;
    if (weight == victimWeight) {
      if (idle) {
        better = !victimIdle || s->IdleSince() < victim->IdleSince();
      } else {
        better = !victimIdle && victim != nullptr;  // the newest of equals (ids grow)
      }
    }
    if (better) {
      victim = s;
      victimWeight = weight;
      victimIdle = idle;
    }
  }
  if (!victim) refusal = "connection cap reached";
  return victim;
}

void SessionRegistry::Finished(std::uint64_t id) {
  std::shared_ptr<Session> last;  // released after the lock
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;  // made room for another
    unregisterLocked(it, last);
    if (sessions_.empty()) emptied_.notify_all();
  }
}

void SessionRegistry::unregisterLocked(Map::iterator it, std::shared_ptr<Session>& release) {
  if (auto n = held_.find(it->second->Peer); n != held_.end() && --n->second == 0) held_.erase(n);
  release = std::move(it->second);
  sessions_.erase(it);
}

std::vector<std::shared_ptr<Session>> SessionRegistry::Snapshot() const {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lk(mu_);
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

std::size_t SessionRegistry::Size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

bool SessionRegistry::WaitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return emptied_.wait_until(lk, deadline, [&] { return sessions_.empty(); });
}

}  // namespace web::detail
