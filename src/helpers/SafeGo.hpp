#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace helpers {

// Starts `body` as a detached background task named `name` (component, a
// point, the operation: "cu-proxy.runHandler") and returns at once. The
// thread is named ThreadNameFor(name). Any
// exception escaping the body is logged by Recover and the task ends; the
// process and every other task go on. The caller gets no handle: whoever must
// wait for the task keeps its own completion signal. Never throws; a task that
// cannot be started is logged.
void SafeGo(std::string name, std::function<void()> body);

// The name a task's thread carries (what `top -H`, `ps -L` and /proc show):
// the task name itself when it fits the system's 15 characters, else the
// component's first word and the point without a leading "run"/"start"
// ("cu-proxy.runHandler" -> "cu.Handler"), else with component words of at
// most three letters ("simulation.mcu.Listen" -> "sim.mcu.Listen"), else cut.
std::string ThreadNameFor(std::string_view task);
// Names the calling thread (cut to 15 characters); never throws.
void SetThreadName(std::string_view name) noexcept;

// Runs `body` on the calling thread with the same failure catch as SafeGo
// (for jobs that must survive their own failure, such as per-record work).
// Never throws.
void RunRecovered(std::string_view name, const std::function<void()>& body);

// The failure catch itself: call it only inside a catch block. Logs one Error
// line "panic recovered in <name>" with the attributes "panic" (the
// exception's text) and "stack" (the call stack of the catching thread).
void Recover(std::string_view name) noexcept;

// The current call stack as text, one frame per line.
std::string StackText();

}  // namespace helpers
