/*
 * Handles the parts of the process's life that sit outside the application: taking over signals,
 * closing under a deadline, the descriptor limit, and restarting by replacing the process image.
 * The signals are blocked on every thread from the start. A single task collects them with sigwait
 * into a one-slot queue. WaitForEvent and closeWithDeadline each subscribe a notifier to that
 * queue and to a second source (the error channel, or a done channel), then recheck their sources
 * whenever the notifier's generation moves. FormatDuration writes the deadline for the close
 * messages.
 */
#include "main/Lifecycle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "helpers/SafeGo.hpp"
#include "helpers/Say.hpp"

extern char** environ;

namespace app {

namespace {

// One set serves the start-up mask, the sigwait task and the block before exec, so these three
// places always agree on which signals are taken.
sigset_t TakenSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

// v / unit with the fraction's trailing zeros dropped: (1500, 1000) -> "1.5".
std::string Fraction(std::uint64_t v, std::uint64_t unit) {
  std::string out = std::to_string(v / unit);
  std::uint64_t rem = v % unit;
  if (rem == 0) return out;
  std::string digits;
  // This assumes unit is a power of ten, so rem / u is always one digit. For (1500, 1000): rem 500
  // gives the digits "500", which trim to "5", so the result is "1.5".
  for (std::uint64_t u = unit / 10; u > 0; u /= 10) {
    digits += static_cast<char>('0' + rem / u);
    rem %= u;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

void TakeOverSignals() {
  const sigset_t set = TakenSignals();
  pthread_sigmask(SIG_SETMASK, &set, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
  sigaction(SIGUSR1, &dfl, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  // With SIGPIPE ignored, a write to a closed connection returns an error instead of ending the
  // process.
  sigaction(SIGPIPE, &ign, nullptr);
}

std::shared_ptr<SignalQueue> SubscribeSignals() {
  auto queue = std::make_shared<SignalQueue>(kSignalQueueCapacity);
  helpers::SafeGo("main.signals", [queue] {
    const sigset_t set = TakenSignals();
    for (;;) {
      int sig = 0;
      // A failed wait is retried. A full queue drops the signal.
      if (sigwait(&set, &sig) != 0) continue;
      queue->TrySend(sig);  // full: the signal is discarded
    }
  });
  return queue;
}

std::string SignalDescription(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGUSR1:
      return "user defined signal 1";
    default:
      return "signal " + std::to_string(sig);
  }
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  const bool negative = ns < 0;
  // The negation is done in unsigned arithmetic, so the most negative count becomes 2^63 instead
  // of overflowing.
  const std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  constexpr std::uint64_t kSecond = 1'000'000'000;
  std::string out;
  if (u == 0) {
    return "0s";
  } else if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = Fraction(u, 1'000) + "\u00b5s";
  } else if (u < kSecond) {
    out = Fraction(u, 1'000'000) + "ms";
  } else {
    // For 3,723.5 s: minutes is 62 and the rest is "3.5s", then "2m3.5s", then "1h2m3.5s". Exactly
    // 60 s gives "1m0s".
    const std::uint64_t minutes = u / (60 * kSecond);
    out = Fraction(u % (60 * kSecond), kSecond) + "s";
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

bool closeWithDeadline(std::function<void()> close, SignalQueue& signals, std::chrono::nanoseconds deadline,
                       std::shared_ptr<helpers::Clock> clock) {
  if (!clock) clock = helpers::SystemClock();
  // The done channel is closed, never sent on. Closing also wakes the notifier, on success and on
  // an exception alike.
  auto done = std::make_shared<helpers::Chan<bool>>(1);
  auto wake = std::make_shared<helpers::Notifier>();
  signals.Subscribe(wake);
  done->Subscribe(wake);

  helpers::SafeGo("app.close", [close = std::move(close), done] {
    // Raised on every way out of the close, a failure included.
    struct RaiseOnExit {
      helpers::Chan<bool>& done;
      ~RaiseOnExit() { done.Close(); }
    } raise{*done};
    close();
  });

  // Saturated, so a very long deadline cannot wrap past the clock's range.
  const std::chrono::nanoseconds until = helpers::AddSaturated(clock->Now(), deadline);
  for (;;) {
    // The generation is taken before the checks and handed to the wait, so the wait starts from
    // the state the checks saw.
    const std::uint64_t seen = wake->Generation();
    if (done->Closed()) return true;
    // Any signal, for example a second SIGINT, is taken off the queue and forces the exit.
    if (const auto sig = signals.TryRecv()) {
      helpers::Say("Received " + SignalDescription(*sig) + " while closing, forcing exit");
      return false;
    }
    if (clock->Now() >= until) {
      helpers::Say("Close did not finish within " + FormatDuration(deadline) + ", forcing exit");
      return false;
    }
    clock->WaitUntil(until, *wake, seen, {});
  }
}

bool closeWithDeadline(shared::AppContext& ctx, SignalQueue& signals, std::chrono::nanoseconds deadline) {
  // ctx is captured by reference, and a forced close keeps running, so the context must outlive
  // the process.
  return closeWithDeadline([&ctx] { ctx.Close(); }, signals, deadline);
}

void RaiseDescriptorLimit() {
  struct rlimit lim {};
  // Nothing is done when the limits cannot be read or the soft limit already equals the hard one.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

void markFDsCloseOnExec() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    int fd = -1;
    const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    // Skips ".", "..", any name that is not all digits, and descriptors 0 to 2, which stay open
    // across exec.
    if (ec != std::errc() || ptr != name.data() + name.size() || fd <= 2) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // e.g. the listing's own descriptor, closed by now
    (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

Event WaitForEvent(SignalQueue& signals, const std::shared_ptr<helpers::Chan<helpers::Error>>& errors) {
  auto wake = std::make_shared<helpers::Notifier>();
  signals.Subscribe(wake);
  if (errors) errors->Subscribe(wake);
  for (;;) {
    const std::uint64_t seen = wake->Generation();
    // Signals are checked first, so when a signal and an error are both pending the signal wins.
    if (const auto sig = signals.TryRecv()) return Event{*sig, {}};
    if (errors) {
      // Signal 0 marks an event caused by the listener's error.
      if (auto err = errors->TryRecv()) return Event{0, std::move(*err)};
    }
    wake->WaitChange(seen);
  }
}

std::string ReplaceImage(char** argv) {
  std::fflush(stdout);
  std::fflush(stderr);
  // The mask survives the exec: with the stop and restart signals blocked on
  // this thread (whatever thread calls), one that arrives while the new image
  // starts stays pending until that image takes the signals over, instead of
  // ending the process by its default action.
  const sigset_t taken = TakenSignals();
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  ::execve(argv[0], argv, environ);
  return std::strerror(errno);
}

}  // namespace app
