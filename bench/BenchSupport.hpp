#pragma once

// Small pieces the load drivers share: their "--name=value" arguments, the
// machine's load and a program's resident memory as they print them, and a
// command runner for settings built inside a driver.

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "helpers/CommandRunner.hpp"

namespace benchsupport {

// True when `arg` is "<name>=<value>"; the value goes to `value`.
inline bool Flag(std::string_view arg, std::string_view name, std::string& value) {
  if (arg.substr(0, name.size()) != name || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = std::string(arg.substr(name.size() + 1));
  return true;
}

// The machine's load average as uptime prints it ("load 1.02 0.87 0.55").
inline std::string LoadAverage() {
  std::string one, five, fifteen;
  std::ifstream("/proc/loadavg") >> one >> five >> fifteen;
  return "load " + one + " " + five + " " + fifteen;
}

// The resident memory (VmRSS) of process `pid`, 0 when unreadable.
inline long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Runs nothing: settings built in a driver read no network tools.
class NullRunner final : public helpers::CommandRunner {
 public:
  helpers::Result<helpers::CommandResult> Run(const helpers::Command&) override {
    return helpers::Error("not available in the benchmark");
  }
  helpers::Result<std::unique_ptr<helpers::StartedCommand>> Start(const helpers::Command&) override {
    return helpers::Error("not available in the benchmark");
  }
};

}  // namespace benchsupport
