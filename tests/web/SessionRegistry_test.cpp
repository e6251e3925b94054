// Whom a newcomer displaces on a busy server: a table of the sessions it
// meets and the choice.

#include "web/SessionRegistry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using web::detail::ChooseEviction;
using web::detail::OpenSession;
using Time = std::chrono::steady_clock::time_point;

// Three distinct peer addresses; only their difference matters to ChooseEviction.
constexpr std::uint32_t kA = 1, kB = 2, kC = 3;

// The braces fill OpenSession in declaration order: id, peer, then three further members. The
// third is true only in Idle, the fourth is set only in Idle, and the fifth is true only in Taken.
OpenSession Busy(std::uint64_t id, std::uint32_t peer) { return {id, peer, false, {}, false}; }
// since is counted in seconds from the steady clock's epoch, so a smaller value means idle for
// longer. In the second row, session 2 at 10 is chosen over session 1 at 20.
OpenSession Idle(std::uint64_t id, std::uint32_t peer, int since) {
  return {id, peer, true, Time(std::chrono::seconds(since)), false};
}
// The last row shows that sessions built this way are never chosen, even when their address holds
// the most.
OpenSession Taken(std::uint64_t id, std::uint32_t peer) { return {id, peer, false, {}, true}; }

TEST(SessionRegistry, ChoosesWhomANewcomerDisplaces) {
  // evict is the expected displaced session id, or nullopt for none. refusal is the expected
  // refusal text, or empty when the newcomer is let in.
  struct Case {
    const char* name;
    std::size_t perAddress;
    std::size_t cap;
    std::uint32_t newcomer;
    std::vector<OpenSession> open;
    std::optional<std::uint64_t> evict;
    std::string refusal;
  };
  // Worked case, fourth row: the cap is 4 and four sessions are open. Peer kB holds three of them
  // against kA's one, so kB's idle session 3 goes. In the next row none of them is idle, so kB's
  // newest, id 4, goes instead.
  const std::vector<Case> cases{
      {"under its share and the cap: nobody", 3, 8, kA, {Busy(1, kA), Busy(2, kB)}, std::nullopt, ""},
      {"at its share: its own idle longest", 2, 8, kA, {Idle(1, kA, 20), Idle(2, kA, 10), Busy(3, kB)}, 2, ""},
      {"at its share, none idle: refused", 2, 8, kA, {Busy(1, kA), Busy(2, kA), Idle(3, kB, 1)}, std::nullopt,
       "too many connections from one address"},
      {"at the cap: the address holding most, idle first",
       9,
       4,
       kA,
       {Busy(1, kA), Busy(2, kB), Idle(3, kB, 50), Busy(4, kB)},
       3,
       ""},
      {"at the cap, none idle: its newest", 9, 4, kA, {Busy(1, kA), Busy(2, kB), Busy(3, kB), Busy(4, kB)}, 4, ""},
      {"at the cap, the newcomer's own address weighs most, all busy: refused",
       9,
       4,
       kA,
       {Busy(1, kA), Busy(2, kA), Busy(3, kB), Busy(4, kB)},
       std::nullopt,
       "connection cap reached"},
      {"at the cap, equal weights: an idle one before the newcomer",
       9,
       4,
       kA,
       {Idle(1, kA, 5), Busy(2, kA), Busy(3, kB), Busy(4, kB)},
       1,
       ""},
      {"taken-over connections are out of reach",
       9,
       4,
       kC,
       {Taken(1, kB), Taken(2, kB), Taken(3, kB), Busy(4, kA)},
       std::nullopt,
       "connection cap reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::uint32_t, std::size_t> held;
    for (const auto& s : c.open) ++held[s.peer];
    // The open count passed is the full list size. The per-address lookup counts every listed
    // session, taken-over ones included, and an address missing from the list counts as zero.
    const auto e = ChooseEviction(c.newcomer, c.perAddress, c.cap, c.open.size(), c.open,
                                  [&](std::uint32_t p) { return held.count(p) ? held.at(p) : std::size_t{0}; });
    EXPECT_EQ(e.evict, c.evict);
    // A null refusal pointer is compared as the empty string, matching the rows that let the
    // newcomer in.
    EXPECT_EQ(std::string(e.refusal ? e.refusal : ""), c.refusal);
  }
}

}  // namespace
