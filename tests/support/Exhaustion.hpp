#pragma once

// Attacks by one host on the real program ("-sim", in a network namespace of
// its own, fixed ports), and what another user sees meanwhile. The attacker
// connects from 127.0.0.1, the user from 127.0.0.2 (any 127.x reaches
// loopback, and the server tells the two apart by their addresses).
//
// Throughout each attack and for a while after the attacker has gone, the
// user asks every 250 ms for the page (GET "/"), for the settings (POST
// "/api" "getSettings") and opens an "/updates" WebSocket; each must be
// answered within 1 s. The program's resident memory is sampled meanwhile,
// and afterwards the lines it logged at start must still be in the log's
// history (the current file and its compressed backups).
//
// The end-to-end test replays the attacks briefly and checks the user's
// service; the benchmark replays them at full size and prints the figures.
// Every loop is bounded by a count and a deadline; nothing leaves loopback.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport::exhaustion {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint16_t kHttpPort = 8080;
inline constexpr std::uint16_t kChannelPort = 5005;
inline constexpr std::uint16_t kMicrocontrollerPort = 5006;
inline const std::string kAttacker = "127.0.0.1";
inline const std::string kUser = "127.0.0.2";

// The user's patience with each request, and the program's memory bound.
inline constexpr std::chrono::milliseconds kAnswerWithin{1000};
inline constexpr long kRssLimitKiB = 96 * 1024;

// How hard the attacks push.
struct Scale {
  std::chrono::seconds flood{8};      // how long each attack lasts
  std::chrono::seconds aftermath{3};  // the user is still watched this long after the attacker left
  int slowRequests = 200;             // delayed reboots; trickling uploads
  int crowd = 4200;                   // event streams, header dribblers, WebSocket clients
  int idleSockets = 1324;             // against a descriptor limit of 1,024
  int bigUploads = 30;
  std::size_t bigUploadBytes = 2u << 20;
  int terminalClients = 50;
  int installerLines = 20000;
};

// Brief attacks (for the test run) and the full figures (for the benchmark).
Scale ShortScale();
Scale FullScale();
// QUILLON_ATTACK_SCALE=full picks the full figures; QUILLON_ATTACK_SECONDS
// sets the length of each attack.
Scale ScaleFromEnvironment(Scale base = ShortScale());

// The running program as an attack sees it.
struct Target {
  pid_t pid = -1;
  std::string dir;  // holds "logs", "config", "tmp" and "bin"
};

struct Attack {
  std::string name;  // letters and digits only
  // The program's descriptor limit (soft and hard, as `ulimit -n` sets
  // both); 0: the limit the machine gives.
  unsigned long fileLimit = 0;
  // A fake installer first on the program's PATH that prints this many
  // lines (Scale::installerLines) and fails.
  bool fakeInstaller = false;
  // Runs the attack until `end`, leaves (closes every connection) and tells
  // what it did.
  std::function<std::string(const Scale&, const Target&, Clock::time_point end)> run;
};

// Every attack, in the order of the table.
const std::vector<Attack>& Attacks();

// What the user saw of one kind of request.
struct ProbeStats {
  std::string what;  // "GET /", "getSettings", "/updates handshake"
  int asked = 0;
  int failed = 0;    // no complete answer within kAnswerWithin, or a wrong one
  double p50ms = 0;  // over every attempt, a failed one counted at its time
  double p99ms = 0;
  double worstms = 0;
  std::string firstFailure;  // "at 1.3 s: ..." (since the attack began)
};

struct Report {
  std::string attack;
  std::string setUp;  // empty, or why the attack could not be made
  std::string note;   // what the attacker did
  std::vector<ProbeStats> probes;
  long restKiB = 0;                    // RSS before the attack
  long peakKiB = 0;                    // the most during the attack and the aftermath
  long afterKiB = 0;                   // at the end of the aftermath
  bool alive = false;                  // the program still ran at the end
  bool restarted = false;              // it started over meanwhile
  std::string lastWords;               // the end of its standard error when it ended
  std::vector<std::string> startLost;  // start-up lines gone from the log's history
  double seconds = 0;                  // the attack and its aftermath
};

// Starts `binary` with "-sim" and its own directories (in the caller's
// network namespace: the caller provides a fresh one), replays `attack`,
// watches the user's service throughout and stops the program.
Report RunAttack(const Attack& attack, const Scale& scale, const std::string& binary);

// A few lines for a person: the probes' latencies, the memory, the log.
std::string Describe(const Report& report);

// Raises this process's own soft descriptor limit to its hard one (an
// attacker needs thousands of sockets) and returns the limit it had, which
// the program is started with.
rlimit RaiseOwnDescriptorLimit();

}  // namespace testsupport::exhaustion
