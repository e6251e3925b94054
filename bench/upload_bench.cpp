// The real program's memory while many camera maps padded with blanks are
// uploaded at once (a map written by a tool that pads its output): N clients
// send a map of M MiB each, all bodies ending at the same moment, to a fresh
// program ("-sim", in a network namespace of its own) per run.
//
// Printed per run and as the median (min-max) over the runs: how many
// were answered {"status":"success"}, the program's resident memory at rest
// (VmRSS once it listens), at its peak (VmHWM, start-up included) and after
// the last answer, and the time from the last bytes sent to the last answer.
//
//   upload_bench [--binary=<quillon>] [--maps=30] [--mib=20] [--repeat=3]
//
// Measure a Release build. It never fails on a figure; it exits 1 only when
// the set-up fails.

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "support/IsolatedNetwork.hpp"
#include "support/ServerProcess.hpp"
#include "support/TempDir.hpp"
#include "support/UploadClients.hpp"

namespace {

using namespace std::chrono_literals;
using benchsupport::Flag;
namespace uploads = testsupport::uploads;

constexpr std::uint16_t kHttpPort = 8080;

struct Options {
  std::string binary = QUILLON_BINARY;
  int maps = 30;
  int mib = 20;
  int repeat = 3;
};

struct Figures {
  double accepted = 0;
  double restKiB = 0;
  double peakKiB = 0;
  double afterKiB = 0;
  double seconds = 0;
};

struct Run {
  bool setUp = false;
  std::string why;
  std::string firstOther;  // the first reply that was no success
  Figures f;
};

Run RunOnce(const Options& o, const std::string& request) {
  Run out;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::ServerProcess> server;
  try {
    server = std::make_unique<testsupport::ServerProcess>(
        o.binary,
        std::vector<std::string>{"-cfgdir", dir / "config", "-logdir", dir / "logs", "-tmpdir", dir / "tmp", "-sim"});
  } catch (const std::exception& e) {
    out.why = std::string("cannot start the program: ") + e.what();
    return out;
  }
  const pid_t pid = server->Pid();
  if (!testsupport::WaitForListener(kHttpPort, 60s)) {
    out.why = "the program does not listen on 8080: " + server->Output();
    return out;
  }
  out.f.restKiB = static_cast<double>(benchsupport::RssKiB(pid));
  const uploads::Together t = uploads::SendTogether(kHttpPort, request, o.maps, 120s, 300s);
  if (!t.allRead) {
    out.why = std::to_string(t.unread) + " bytes of the uploads left unread";
    return out;
  }
  const auto [accepted, other] = uploads::Accepted(t.outcomes);
  out.f.accepted = accepted;
  out.firstOther = other;
  out.f.peakKiB = static_cast<double>(uploads::PeakResidentKiB(pid));
  out.f.afterKiB = static_cast<double>(benchsupport::RssKiB(pid));
  out.f.seconds = t.answeredIn.count();
  server->Signal(SIGTERM);
  if (server->WaitExit(60s) != 0) {
    out.why = "the program did not end cleanly: " + server->Output();
    return out;
  }
  out.setUp = true;
  return out;
}

// "median (min-max)" of one figure over the runs, printed with `format`.
std::string Spread(const std::vector<Run>& runs, double Figures::*field, const char* format) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.f.*field);
  return benchsupport::Spread(std::move(v), format);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    const std::string_view a = argv[i];
    if (Flag(a, "--binary", v)) {
      o.binary = v;
    } else if (Flag(a, "--maps", v)) {
      o.maps = std::atoi(v.c_str());
    } else if (Flag(a, "--mib", v)) {
      o.mib = std::atoi(v.c_str());
    } else if (Flag(a, "--repeat", v)) {
      o.repeat = std::atoi(v.c_str());
    } else {
      std::fprintf(stderr, "usage: upload_bench [--binary=<quillon>] [--maps=30] [--mib=20] [--repeat=3]\n");
      return 1;
    }
  }
  if (o.maps < 1 || o.mib < 1 || o.mib > 49 || o.repeat < 1) {
    std::fprintf(stderr, "upload_bench: maps >= 1, 1 <= mib <= 49 (the upload limit is 50 MiB), repeat >= 1\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The program binds fixed ports: only in a namespace of its own.
  if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "no network namespace could be made (needs root or CAP_SYS_ADMIN)\n");
    return 1;
  }
  std::printf("program %s; %u processors; %s\n", o.binary.c_str(), std::thread::hardware_concurrency(),
              benchsupport::LoadAverage().c_str());
  std::printf("%d camera maps padded with blanks to %d MiB, bodies ending together; %d run(s)\n", o.maps, o.mib,
              o.repeat);
  std::fflush(stdout);

  const std::string request = uploads::CameraMapRequest(uploads::PaddedMap(static_cast<std::size_t>(o.mib) << 20));
  std::vector<Run> runs;
  for (int k = 1; k <= o.repeat; ++k) {
    Run r = RunOnce(o, request);
    if (!r.setUp) {
      std::fprintf(stderr, "run %d: set-up failed: %s\n", k, r.why.c_str());
      return 1;
    }
    std::printf(
        "run %d: %.0f of %d accepted%s%s; RSS at rest %.0f KiB, peak %.0f KiB, after %.0f KiB; "
        "answered in %.2f s; %s\n",
        k, r.f.accepted, o.maps, r.firstOther.empty() ? "" : ", first other: ", r.firstOther.c_str(), r.f.restKiB,
        r.f.peakKiB, r.f.afterKiB, r.f.seconds, benchsupport::LoadAverage().c_str());
    std::fflush(stdout);
    runs.push_back(std::move(r));
  }
  std::printf("over %zu runs, median (min-max); %s:\n", runs.size(), benchsupport::LoadAverage().c_str());
  std::printf("  accepted %s of %d\n", Spread(runs, &Figures::accepted, "%.0f").c_str(), o.maps);
  std::printf("  RSS at rest %s KiB   peak %s KiB   after %s KiB\n", Spread(runs, &Figures::restKiB, "%.0f").c_str(),
              Spread(runs, &Figures::peakKiB, "%.0f").c_str(), Spread(runs, &Figures::afterKiB, "%.0f").c_str());
  std::printf("  answered in %s s\n", Spread(runs, &Figures::seconds, "%.2f").c_str());
  return 0;
}
