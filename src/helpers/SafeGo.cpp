/*
 * Runs tasks on detached, named threads and turns anything they throw into one logged error.
 * SafeGo copies the name and body into a lambda that names the thread (ThreadNameFor, then
 * SetThreadName) and runs the body through RunRecovered. RunRecovered's catch-all calls Recover,
 * which describes the current exception, adds StackText's backtrace and logs both. A thread that
 * cannot be created is logged through LimitedError instead.
 */
#include "helpers/SafeGo.hpp"

#include <execinfo.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/Log.hpp"
#include "helpers/LogLimiter.hpp"

namespace helpers {

namespace {

// Rethrows the current exception to learn its type. std::exception, std::string and C strings give
// text; anything else gives "unknown exception".
std::string DescribeCurrentException() {
  const std::exception_ptr ep = std::current_exception();
  // The pointer is null when this is called outside a catch block.
  if (!ep) return "unknown exception";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "unknown exception";
  } catch (...) {
    return "unknown exception";
  }
}

constexpr std::size_t kThreadNameMax = 15;  // the kernel's limit, without the final NUL

// Always returns at least one part: "abc" gives {"abc"}, "a." gives {"a", ""} and "a..b" gives
// {"a", "", "b"}.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t dot = s.find('.', at);
    parts.push_back(s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) return parts;
    at = dot + 1;
  }
}

// Each component is followed by a dot: {"cu"} with "Handler" gives "cu.Handler".
std::string JoinName(const std::vector<std::string_view>& component, std::string_view point) {
  std::string out;
  for (std::string_view c : component) {
    out += c;
    out += '.';
  }
  out += point;
  return out;
}

}  // namespace

std::string ThreadNameFor(std::string_view task) {
  if (task.size() <= kThreadNameMax) return std::string(task);
  std::vector<std::string_view> parts = SplitDots(task);
  std::string_view point = parts.back();
  parts.pop_back();
  for (std::string_view verb : {"run", "start"}) {
    // The verb is removed only before an uppercase letter, so "runHandler" becomes "Handler" while
    // "running" stays.
    if (point.size() > verb.size() && point.substr(0, verb.size()) == verb && point[verb.size()] >= 'A' &&
        point[verb.size()] <= 'Z') {
      point.remove_prefix(verb.size());
      break;
    }
  }
  // "cu-proxy.runHandler" (19 characters) becomes {"cu"} and "Handler", giving "cu.Handler". A
  // name without dots leaves no components and keeps only the point.
  for (auto& c : parts) c = c.substr(0, c.find('-'));
  std::string name = JoinName(parts, point);
  if (name.size() <= kThreadNameMax) return name;
  for (auto& c : parts) c = c.substr(0, 3);
  name = JoinName(parts, point);
  name.resize(std::min(name.size(), kThreadNameMax));
  return name;
}

void SetThreadName(std::string_view name) noexcept {
  // The zeroed buffer keeps a copy of at most 15 bytes NUL-terminated.
  char buf[kThreadNameMax + 1] = {};
  name.copy(buf, kThreadNameMax);
  ::pthread_setname_np(::pthread_self(), buf);
}

std::string StackText() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  std::string out;
  if (n <= 0) return out;
  // backtrace_symbols returns one block allocated with malloc, which free releases whole. When it
  // is null, the frames are printed as bare addresses.
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, n), &std::free);
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    if (names) {
      out += names.get()[i];
    } else {
      // Room for "0x", two hex digits per pointer byte, and the NUL.
      char buf[2 + 2 * sizeof(void*) + 1];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
  }
  return out;
}

void Recover(std::string_view name) noexcept {
  // Everything runs inside try because this function is noexcept and is called from catch blocks.
  try {
    const std::string panic = DescribeCurrentException();
    const std::string stack = StackText();
    LogError("panic recovered in " + std::string(name), {{"panic", panic}, {"stack", stack}});
  } catch (...) {
    // Out of memory while reporting: nothing sensible is left to do.
  }
}

void RunRecovered(std::string_view name, const std::function<void()>& body) {
  try {
    if (body) body();
  } catch (...) {
    Recover(name);
  }
}

void SafeGo(std::string name, std::function<void()> body) {
  try {
    // The name is copied into the task because it serves both for the thread name and for Recover.
    auto task = [name, body = std::move(body)] {
      SetThreadName(ThreadNameFor(name));
      RunRecovered(name, body);
    };
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    // Requests start tasks (a stop of the cooldown, an upgrade): with no
    // thread to be had, this line would come with every such request.
    try {
      LimitedError("failed to start task " + name, {{"error", e.what()}});
    } catch (...) {
    }
  } catch (...) {
    try {
      LimitedError("failed to start task " + name, {{"error", "unknown exception"}});
    } catch (...) {
    }
  }
}

}  // namespace helpers
