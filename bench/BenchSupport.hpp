#pragma once

// Small pieces the load drivers share: their "--name=value" arguments, the
// machine's load, a program's resident memory and CPU time as they print
// them, the median and range of a figure over runs, and a command runner for
// settings built inside a driver.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

// CPU seconds (user + system) that the process or thread whose stat file is
// `stat` ("/proc/<pid>/stat", "/proc/<pid>/task/<tid>/stat") has used, with
// its name; 0 when unreadable.
inline double CpuOfStat(const std::filesystem::path& stat, std::string* name = nullptr) {
  std::ifstream in(stat);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return 0;
  if (name) *name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds that process `pid` (all its threads) has used so far.
inline double ProcessCpu(pid_t pid) { return CpuOfStat("/proc/" + std::to_string(pid) + "/stat"); }

// The processes whose parent is `pid` (an nginx master's workers).
inline std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == pid) out.push_back(static_cast<pid_t>(std::atol(n.c_str())));
  }
  return out;
}

// The CPU seconds each thread of `pid` has used so far, with its name.
struct ThreadCpu {
  std::string tid, name;
  double seconds = 0;
};
inline std::vector<ThreadCpu> ThreadsCpu(pid_t pid) {
  std::vector<ThreadCpu> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadCpu t;
    t.tid = task.path().filename().string();
    t.seconds = CpuOfStat(task.path() / "stat", &t.name);
    out.push_back(std::move(t));
  }
  return out;
}

// The threads that were busy between two readings: "http.io 97 %, ..." for
// each thread that used more than 5 % of one core over `wall` seconds, the
// busiest first.
inline std::string BusyThreads(const std::vector<ThreadCpu>& before, const std::vector<ThreadCpu>& after, double wall) {
  std::vector<std::pair<double, std::string>> busy;
  for (const auto& a : after) {
    double was = 0;
    for (const auto& b : before) {
      if (b.tid == a.tid) was = b.seconds;
    }
    const double share = wall > 0 ? (a.seconds - was) / wall : 0;
    if (share > 0.05) busy.emplace_back(share, a.name);
  }
  std::sort(busy.begin(), busy.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::string out;
  for (const auto& [share, name] : busy) {
    char one[96];
    std::snprintf(one, sizeof one, "%s%s %.0f %%", out.empty() ? "" : ", ", name.c_str(), 100.0 * share);
    out += one;
  }
  return out.empty() ? "none above 5 %" : out;
}

// The median of `v`, 0 when empty.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "1.23 (1.10-1.41)": the median of `v` and its range, each printed with
// `format`.
inline std::string Spread(std::vector<double> v, const char* format) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char a[48], b[48], c[48];
  std::snprintf(a, sizeof a, format, Median(v));
  std::snprintf(b, sizeof b, format, v.front());
  std::snprintf(c, sizeof c, format, v.back());
  return std::string(a) + " (" + b + "-" + c + ")";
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
