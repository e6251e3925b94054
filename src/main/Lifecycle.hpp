#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "helpers/Chan.hpp"
#include "helpers/Clock.hpp"
#include "helpers/Error.hpp"
#include "shared/AppContext.hpp"

namespace app {

// Signals that the process takes over: SIGINT and SIGTERM (stop), SIGUSR1
// (restart). They arrive as signal numbers on a queue of capacity 1; a
// signal that finds the queue full is discarded.
using SignalQueue = helpers::Chan<int>;
inline constexpr std::size_t kSignalQueueCapacity = 1;

// How long a stop or restart waits for the application to close.
inline constexpr std::chrono::seconds kCloseDeadline{60};

// First thing in main, before any thread exists: sets the signal mask to
// exactly SIGINT, SIGTERM and SIGUSR1 blocked (so every later thread has it,
// and no blocking inherited from the parent or the previous image remains),
// gives those three their default disposition (an ignored signal would
// otherwise be lost) and ignores SIGPIPE. Blocked, the three stay pending
// until SubscribeSignals takes them: an early SIGUSR1 cannot end the process.
void TakeOverSignals();

// Creates the signal queue and starts the task that moves the taken-over
// signals into it.
std::shared_ptr<SignalQueue> SubscribeSignals();

// The conventional description of a signal: "interrupt", "terminated",
// "user defined signal 1", ...
std::string SignalDescription(int sig);

// A duration written as minutes and seconds and so on: "1m0s", "5s",
// "500ms", "1.5s", "1h2m3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Runs `close` in the task "app.close" and waits for the first of: the
// close finishing (true), a signal on `signals` (prints "Received <signal>
// while closing, forcing exit"; false) or the deadline (prints "Close did not
// finish within <deadline>, forcing exit"; false). A forced close keeps
// running until the process ends: `close` must stay valid that long. The
// deadline runs on `clock` (null: the process's clock).
bool closeWithDeadline(std::function<void()> close, SignalQueue& signals,
                       std::chrono::nanoseconds deadline = kCloseDeadline,
                       std::shared_ptr<helpers::Clock> clock = nullptr);
// The same with the application's Close.
bool closeWithDeadline(shared::AppContext& ctx, SignalQueue& signals,
                       std::chrono::nanoseconds deadline = kCloseDeadline);

// Raises the soft limit of open descriptors to the hard limit: every
// connection the HTTP server keeps is a descriptor, and the common soft
// default of 1,024 would otherwise end accepting long before its cap (which
// the server fits to whatever limit is in force). Failures are ignored.
void RaiseDescriptorLimit();

// Marks every open descriptor above 2 close-on-exec (from "/proc/self/fd");
// failures are ignored.
void markFDsCloseOnExec();

// What ended the running state: a signal number, or the listener's error.
struct Event {
  int signal = 0;
  helpers::Error error;
};
// Waits for a signal on `signals` or an error on `errors` (may be null).
Event WaitForEvent(SignalQueue& signals, const std::shared_ptr<helpers::Chan<helpers::Error>>& errors);

// Replaces the process image with the program at argv[0], exactly as given
// (no search of PATH), with the same arguments and the current environment.
// Returns only on failure, with the system's error text.
std::string ReplaceImage(char** argv);

}  // namespace app
