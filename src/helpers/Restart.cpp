/*
 * Restarts the process by sending itself SIGUSR1, either at once, after a blocking sleep, or
 * through a timer. Tests can replace the sender, sleeper and timer through hooks kept behind one
 * mutex. Each hook is copied under that lock and called after the lock is released.
 */
#include "helpers/Restart.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "helpers/Say.hpp"

namespace helpers {

namespace {

// Returns 0 on success or the errno from kill, which TriggerRestart prints.
int SendToSelf(int sig) { return ::kill(::getpid(), sig) == 0 ? 0 : errno; }

void SleepFor(std::chrono::seconds d) { std::this_thread::sleep_for(d); }

struct Hooks {
  std::mutex mu;
  RestartSignalSender sender;
  RestartSleeper sleeper;
  RestartTimer timer;
};

Hooks& TheHooks() {
  static Hooks* h = new Hooks();  // never destroyed: usable from any exit path
  return *h;
}

RestartSignalSender CurrentSender() {
  Hooks& h = TheHooks();
  std::lock_guard lock(h.mu);
  // An empty hook falls back to the real kill.
  return h.sender ? h.sender : RestartSignalSender(SendToSelf);
}

RestartSleeper CurrentSleeper() {
  Hooks& h = TheHooks();
  std::lock_guard lock(h.mu);
  return h.sleeper ? h.sleeper : RestartSleeper(SleepFor);
}

}  // namespace

void SetRestartHooks(RestartSignalSender sender, RestartSleeper sleeper) {
  Hooks& h = TheHooks();
  std::lock_guard lock(h.mu);
  h.sender = std::move(sender);
  h.sleeper = std::move(sleeper);
}

void SetRestartTimer(RestartTimer timer) {
  Hooks& h = TheHooks();
  std::lock_guard lock(h.mu);
  h.timer = std::move(timer);
}

void TriggerRestart() {
  Say("Sending SIGUSR1 signal...");
  const int err = CurrentSender()(SIGUSR1);
  if (err != 0) Say(std::string("Failed to send signal: ") + std::strerror(err));
}

void DelayedRestart(int seconds) {
  if (seconds > 0) CurrentSleeper()(std::chrono::seconds(seconds));
  TriggerRestart();
}

void DelayedRestartAsync(int seconds, const RestartTimer& timer, std::function<void()> done) {
  auto action = [done = std::move(done)] {
    TriggerRestart();
    if (done) done();
  };
  // Without a delay, the signal and done both run on the caller's thread before this returns.
  if (seconds <= 0) return action();
  RestartTimer chosen;
  {
    Hooks& h = TheHooks();
    std::lock_guard lock(h.mu);
    // An installed timer takes precedence over the one passed in.
    chosen = h.timer ? h.timer : timer;
  }
  chosen(std::chrono::seconds(seconds), std::move(action));
}

}  // namespace helpers
