// The attacks of one host on the real program at full size (the end-to-end
// test Exhaustion replays them briefly), each against a fresh program in a
// network namespace of its own, printing for each the program's resident
// memory at rest, at most and after, and the other user's latencies (p50,
// p99, worst) for GET "/", "getSettings" and the "/updates" handshake, with
// the machine's load average as the attack began (the latencies are worst
// cases on a machine that may be shared: read them beside it).
//
//   exhaustion_bench --binary=<path to a Release quillon> [--seconds=60]
//                    [--only=<attack name>] [--short]
//
// GET "/" requests/s beside nginx are measured by web_load_bench.
// It never fails on a figure; it exits 1 only when the set-up fails.

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "BenchSupport.hpp"
#include "support/Exhaustion.hpp"

using benchsupport::Flag;

int main(int argc, char** argv) {
  namespace attack = testsupport::exhaustion;
  std::string binary, only;
  attack::Scale scale = attack::FullScale();
  for (int i = 1; i < argc; ++i) {
    std::string v;
    const std::string_view a = argv[i];
    if (Flag(a, "--binary", v)) {
      binary = v;
    } else if (Flag(a, "--only", v)) {
      only = v;
    } else if (Flag(a, "--seconds", v) && std::atoi(v.c_str()) > 0) {
      scale.flood = std::chrono::seconds(std::atoi(v.c_str()));
    } else if (a == "--short") {
      const auto flood = scale.flood;
      scale = attack::ShortScale();
      if (flood != attack::FullScale().flood) scale.flood = flood;
    }
  }
  if (binary.empty()) {
    std::fprintf(stderr, "usage: exhaustion_bench --binary=<quillon> [--seconds=60] [--only=<attack>] [--short]\n");
    return 1;
  }
  // The program binds fixed ports and the attacker needs a second loopback
  // address: both only in a namespace of its own.
  if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "no network namespace could be made (needs root or CAP_SYS_ADMIN)\n");
    return 1;
  }
  std::printf("each attack %lld s, then %lld s of aftermath; the user asks every 250 ms and waits up to %lld ms\n",
              static_cast<long long>(scale.flood.count()), static_cast<long long>(scale.aftermath.count()),
              static_cast<long long>(attack::kAnswerWithin.count()));
  bool any = false;
  for (const auto& a : attack::Attacks()) {
    if (!only.empty() && a.name != only) continue;
    any = true;
    const std::string load = benchsupport::LoadAverage();
    const attack::Report r = attack::RunAttack(a, scale, binary);
    std::printf("%s  machine as the attack began: %s\n", attack::Describe(r).c_str(), load.c_str());
    std::fflush(stdout);
    if (!r.setUp.empty()) return 1;
  }
  if (!any) {
    std::fprintf(stderr, "no attack named %s\n", only.c_str());
    return 1;
  }
  return 0;
}
