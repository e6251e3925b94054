#pragma once

// What every harness shares: a silent logger, and the check that turns a
// broken promise into a finding (libFuzzer keeps the input that aborts).

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "helpers/Error.hpp"
#include "helpers/Log.hpp"

namespace fuzzsupport {

struct NullSink : helpers::LogSink {
  void WriteLine(std::string_view) override {}
};

// Once per process: log lines would only slow the run down.
inline void Quiet() {
  static const bool done = [] {
    helpers::SetLogSink(std::make_shared<NullSink>());
    return true;
  }();
  (void)done;
}

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz oracle: %s\n", what.c_str());
  std::abort();
}

inline void Require(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

}  // namespace fuzzsupport
