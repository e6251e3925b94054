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
  std::uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    // Well below the cap (under a quarter of it) nobody needs protecting
    // from anybody. Not higher: each connection an attacker may hold costs
    // the others time while it is set up.
    if (sessions_.size() + building_ >= cap_ / 4) {
      out.evicted = evictionLocked(peer, out.refusal);
      if (out.refusal != nullptr) return out;
      if (out.evicted) {
        if (auto it = sessions_.find(out.evicted->Id); it != sessions_.end()) unregisterLocked(it, released);
      }
    }
    id = nextId_++;
    ++held_[peer];
    ++building_;
  }
  // Built outside the lock (its timers, stream and buffers are allocated),
  // its place kept meanwhile.
  std::shared_ptr<Session> made;
  try {
    made = make(id, peer);
  } catch (...) {
    std::lock_guard lk(mu_);
    --building_;
    if (auto n = held_.find(peer); n != held_.end() && --n->second == 0) held_.erase(n);
    if (sessions_.empty() && building_ == 0) emptied_.notify_all();
    throw;
  }
  {
    std::lock_guard lk(mu_);
    --building_;
    sessions_.emplace(id, made);
  }
  out.admitted = std::move(made);
  return out;
}

Eviction ChooseEviction(std::uint32_t peer, std::size_t perAddress, std::size_t cap, std::size_t count,
                        const std::vector<OpenSession>& open, const std::function<std::size_t(std::uint32_t)>& held) {
  Eviction out;
  const std::size_t own = held(peer);
  if (own >= std::min(perAddress, cap)) {
    // Its own connection idle longest makes room, or it is refused.
    const OpenSession* idlest = nullptr;
    for (const auto& s : open) {
      if (s.peer == peer && s.idle && !s.takenOver && (!idlest || s.idleSince < idlest->idleSince)) idlest = &s;
    }
    if (idlest) {
      out.evict = idlest->id;
    } else {
      out.refusal = "too many connections from one address";
    }
    return out;
  }
  if (count < cap) return out;

  // At the cap: the address that would hold the most (the newcomer counted
  // for its own) makes room, an idle connection before a busy one, the idle
  // longest or the newest busy one; among equals the newcomer goes first.
  const OpenSession* victim = nullptr;  // none: the newcomer is the one
  std::size_t victimWeight = own + 1;
  for (const auto& s : open) {
    if (s.takenOver) continue;
    const std::size_t weight = held(s.peer) + (s.peer == peer ? 1 : 0);
    bool better = weight > victimWeight;
    if (weight == victimWeight) {
      if (s.idle) {
        better = !victim || !victim->idle || s.idleSince < victim->idleSince;
      } else {
        better = victim != nullptr && !victim->idle;  // the newest of equals (ids grow)
      }
    }
    if (better) {
      victim = &s;
      victimWeight = weight;
    }
  }
  if (victim) {
    out.evict = victim->id;
  } else {
    out.refusal = "connection cap reached";
  }
  return out;
}

// What must make room for a newcomer from `peer` on a busy server: nothing,
// a connection to close, or a refusal.
std::shared_ptr<Session> SessionRegistry::evictionLocked(std::uint32_t peer, const char*& refusal) {
  view_.clear();
  for (const auto& [id, s] : sessions_) {
    view_.push_back({id, s->Peer, s->Idle(), s->IdleSince(), s->TakenOver()});
  }
  // Newcomers being built count, as connections that cannot be cut.
  const Eviction e = ChooseEviction(peer, perAddress_, cap_, sessions_.size() + building_, view_, [this](std::uint32_t p) {
    auto it = held_.find(p);
    return it == held_.end() ? std::size_t{0} : it->second;
  });
  refusal = e.refusal;
  if (!e.evict) return nullptr;
  auto it = sessions_.find(*e.evict);
  return it == sessions_.end() ? nullptr : it->second;
}

bool SessionRegistry::ClosesAhead(int ahead) const {
  const int closing = closing_.load();
  return closing >= ahead && Size() + static_cast<std::size_t>(closing) > Cap();
}

void SessionRegistry::Finished(std::uint64_t id) {
  std::shared_ptr<Session> last;  // released after the lock
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;  // made room for another
    unregisterLocked(it, last);
    if (sessions_.empty() && building_ == 0) emptied_.notify_all();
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
  return sessions_.size() + building_;
}

bool SessionRegistry::WaitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return emptied_.wait_until(lk, deadline, [&] { return sessions_.empty() && building_ == 0; });
}

}  // namespace web::detail
