#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace web::detail {

class Session;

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
  // While the server holds under a quarter of its cap, every connection is
  // served:
  // many users behind one address (a proxy, a tunnel, a lab's NAT) are then
  // no threat to anyone. From there on one address may hold at most its
  // share; beyond it its connection idle longest makes room, or the newcomer
  // is refused. At the cap, room is made at the expense of the address that
  // would hold the most: the newcomer counts for its own address, an idle
  // connection goes before a busy one, and among equals the newcomer is
  // refused rather than a connection in use cut. Taken-over connections are
  // out of reach. `make` builds the session (under the lock) with its id
  // and address.
  Admission Admit(std::uint32_t peer, const MakeSession& make);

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
  std::shared_ptr<Session> evictionLocked(std::uint32_t peer, std::size_t own, const char*& refusal);

  const std::size_t perAddress_;
  mutable std::mutex mu_;
  std::condition_variable emptied_;
  Map sessions_;                                         // under mu_
  std::unordered_map<std::uint32_t, std::size_t> held_;  // under mu_: per client address
  std::uint64_t nextId_ = 1;                             // under mu_
  std::size_t cap_ = 0;                                  // under mu_
};

}  // namespace web::detail
