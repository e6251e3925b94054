#include "helpers/SafeGo.hpp"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "helpers/Log.hpp"

namespace helpers {

namespace {

std::string DescribeCurrentException() {
  const std::exception_ptr ep = std::current_exception();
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

}  // namespace

std::string StackText() {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  std::string out;
  if (n <= 0) return out;
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, n), &std::free);
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    if (names) {
      out += names.get()[i];
    } else {
      char buf[2 + 2 * sizeof(void*) + 1];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
  }
  return out;
}

void Recover(std::string_view name) noexcept {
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
    auto task = [name, body = std::move(body)] { RunRecovered(name, body); };
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    try {
      LogError("failed to start task " + name, {{"error", e.what()}});
    } catch (...) {
    }
  } catch (...) {
    try {
      LogError("failed to start task " + name, {{"error", "unknown exception"}});
    } catch (...) {
    }
  }
}

}  // namespace helpers
