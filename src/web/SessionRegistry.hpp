#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace web::detail {

class Session;

// What the choice of a connection to close for a newcomer sees of one open
// session.
struct OpenSession {
  std::uint64_t id = 0;
  std::uint32_t peer = 0;
  bool idle = false;  // waiting for a request
  std::chrono::steady_clock::time_point idleSince{};
  bool takenOver = false;
};

// Whom a newcomer from `peer` displaces on a busy server (see
// SessionRegistry::Admit): `evict` (an id of `open`), nobody (both empty), or
// the newcomer is refused for `refusal`. `count` is how many connections the
// server holds (newcomers still being built included), `open` those of them
// that may be looked at, in the order they came (ids grow); `held(peer)` is
// how many an address holds.
struct Eviction {
  std::optional<std::uint64_t> evict;
  const char* refusal = nullptr;
};
Eviction ChooseEviction(std::uint32_t peer, std::size_t perAddress, std::size_t cap, std::size_t count,
                        const std::vector<OpenSession>& open, const std::function<std::size_t(std::uint32_t)>& held);

// The open sessions of a server (taken-over ones until their stream is let
// go), how many of them each client address holds, and who may connect.
// Its lock is its own and is held only inside these methods, for a few
// instructions, taking nothing but the log's locks: a session it evicts is
// closed, and the last hold of one it lets go is released, by the caller
// after the lock is let go.
class SessionRegistry {
 public:
  // `perAddress`: connections one client address may hold once the server
  // is busy (see Admit).
  explicit SessionRegistry(std::size_t perAddress) : perAddress_(perAddress) {}

  // The connection cap in force (set once, at start).
  void SetCap(std::size_t cap);
  std::size_t Cap() const;

  // What becomes of a new connection: it is served (`admitted`, registered;
  // `evicted`, if set, is no longer counted and must be closed), or refused
  // for the reason given.
  struct Admission {
    std::shared_ptr<Session> admitted;
    std::shared_ptr<Session> evicted;
    const char* refusal = nullptr;
  };
  using MakeSession = std::function<std::shared_ptr<Session>(std::uint64_t id, std::uint32_t peer)>;
  // (`make` builds the session outside the registry's lock: the newcomer's
  // place is kept, counted for its address, while it is built.)
  // While the server holds under a quarter of its cap, every connection is
  // served:
  // many users behind one address (a proxy, a tunnel, a lab's NAT) are then
  // no threat to anyone. From there on one address may hold at most its
  // share; beyond it its connection idle longest makes room, or the newcomer
  // is refused. At the cap, room is made at the expense of the address that
  // would hold the most: the newcomer counts for its own address, an idle
  // connection goes before a busy one, and among equals the newcomer is
  // refused rather than a connection in use cut. Taken-over connections are
  // out of reach. `make` builds the session with its id and address.
  Admission Admit(std::uint32_t peer, const MakeSession& make);

  // Sessions told to close to make room whose strand has not closed them
  // yet. Each still holds its descriptor: the accept loop waits while many
  // are under way near the cap (ClosesAhead), so that a flood of newcomers
  // cannot spend the reserve before the connections they displaced are gone.
  void CloseStarted() { ++closing_; }
  void CloseDone() { --closing_; }
  // At least `ahead` closes are under way and, counted with the sessions,
  // they take the server past its cap.
  bool ClosesAhead(int ahead) const;

  // Called once by each session (or its taker) when it ends.
  void Finished(std::uint64_t id);
  // The sessions open now.
  std::vector<std::shared_ptr<Session>> Snapshot() const;
  std::size_t Size() const;
  // Waits until no session is left; false at the deadline.
  bool WaitUntilEmpty(std::chrono::steady_clock::time_point deadline);

 private:
  using Map = std::map<std::uint64_t, std::shared_ptr<Session>>;
  // Takes a session out of the map and its address's count; its last hold
  // goes to `release`.
  void unregisterLocked(Map::iterator it, std::shared_ptr<Session>& release);
  std::shared_ptr<Session> evictionLocked(std::uint32_t peer, const char*& refusal);

  const std::size_t perAddress_;
  mutable std::mutex mu_;
  std::condition_variable emptied_;
  Map sessions_;                                         // under mu_
  std::unordered_map<std::uint32_t, std::size_t> held_;  // under mu_: per client address
  std::uint64_t nextId_ = 1;                             // under mu_
  std::size_t cap_ = 0;                                  // under mu_
  std::size_t building_ = 0;  // under mu_: newcomers admitted whose session is being built
  std::vector<OpenSession> view_;  // under mu_: what the eviction choice sees (kept for its room)
  std::atomic<int> closing_{0};
};

}  // namespace web::detail
