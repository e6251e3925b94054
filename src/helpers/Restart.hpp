#pragma once

#include <chrono>
#include <functional>

namespace helpers {

// Asks the running process to restart by sending SIGUSR1 to itself; the
// entry point closes the application and replaces the process image. Prints
// "Sending SIGUSR1 signal..." on standard output; when the signal cannot be
// sent it prints "Failed to send signal: <reason>" and nothing else happens.
// Returns as soon as the signal is sent. Callable from any thread.
void TriggerRestart();

// Blocks the caller for `seconds` seconds (0 or less: no wait), then calls
// TriggerRestart.
void DelayedRestart(int seconds);

// The same without blocking anyone: `timer` must run its action once the
// given wait has passed (a timer of the caller's); the action calls
// TriggerRestart and then `done`. With 0 or less both happen at once.
using RestartTimer = std::function<void(std::chrono::seconds wait, std::function<void()> action)>;
void DelayedRestartAsync(int seconds, const RestartTimer& timer, std::function<void()> done);

// Test seams. The sender sends a signal to the own process and returns 0 or
// the errno of its failure; the sleeper waits the given time. An empty
// function restores the real one.
using RestartSignalSender = std::function<int(int sig)>;
using RestartSleeper = std::function<void(std::chrono::seconds)>;
void SetRestartHooks(RestartSignalSender sender, RestartSleeper sleeper);
// A timer that takes the place of DelayedRestartAsync's (empty: the caller's).
void SetRestartTimer(RestartTimer timer);

}  // namespace helpers
