/*
 * Records each command and answers it from replies scripted by exact text. Take logs the call
 * under mu_ and picks the reply for its TextOf text, else the OnAny reply, else a failure naming
 * the command. Run returns that reply's failure, time-out or result at once. Start returns a
 * FakeStartedCommand whose ReadLines and Wait play back the lines, exit status or hang.
 */
#include "support/FakeCommandRunner.hpp"

#include <gtest/gtest.h>

namespace testsupport {

FakeCommandRunner::Reply FakeCommandRunner::Output(std::string output, int exitCode) {
  Reply r;
  r.Result.ExitCode = exitCode;
  r.Result.Output = std::move(output);
  return r;
}

FakeCommandRunner::Reply FakeCommandRunner::Fails(helpers::Error failure) {
  Reply r;
  r.Failure = std::move(failure);
  return r;
}

FakeCommandRunner::Reply FakeCommandRunner::Hangs() {
  Reply r;
  r.Hang = true;
  return r;
}

FakeCommandRunner::Reply FakeCommandRunner::Streams(std::vector<std::string> lines, int exitCode) {
  Reply r;
  r.Lines = std::move(lines);
  r.Result.ExitCode = exitCode;
  return r;
}

void FakeCommandRunner::On(std::string text, Reply reply) {
  std::lock_guard lk(mu_);
  replies_.insert_or_assign(std::move(text), std::move(reply));
}

void FakeCommandRunner::OnAny(Reply reply) {
  std::lock_guard lk(mu_);
  any_ = std::move(reply);
}

std::vector<std::string> FakeCommandRunner::Texts() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(TextOf(c));
  return out;
}

std::vector<helpers::Command> FakeCommandRunner::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::string FakeCommandRunner::TextOf(const helpers::Command& cmd) {
  // Only the exact shape sh -c TEXT is unwrapped; "ls" with argument "-l" gives "ls -l".
  if (cmd.Program == "sh" && cmd.Args.size() == 2 && cmd.Args[0] == "-c") return cmd.Args[1];
  std::string out = cmd.Program;
  for (const auto& a : cmd.Args) out += " " + a;
  return out;
}

FakeCommandRunner::Reply FakeCommandRunner::Take(const helpers::Command& cmd) {
  std::lock_guard lk(mu_);
  // Recorded before the lookup, so unexpected commands also show in Texts and Calls.
  calls_.push_back(cmd);
  const std::string text = TextOf(cmd);
  if (auto it = replies_.find(text); it != replies_.end()) return it->second;
  if (any_) return *any_;
  return Fails(helpers::Error("fake runner: unexpected command: " + text));
}

namespace {

// A hanging command is only ended by its time-out; without one the real
// runner would wait for ever, which is a fault of the caller.
helpers::Error HangResult(const helpers::Command& cmd) {
  if (cmd.Timeout.count() <= 0) {
    // Reports a test failure but still answers with a time-out error.
    ADD_FAILURE() << "command without a time-out would hang for ever: " << FakeCommandRunner::TextOf(cmd);
  }
  return helpers::TimeoutError(cmd);
}

class FakeStartedCommand final : public helpers::StartedCommand {
 public:
  FakeStartedCommand(helpers::Command cmd, FakeCommandRunner::Reply reply)
      : cmd_(std::move(cmd)), reply_(std::move(reply)) {}

  helpers::Error ReadLines(const std::function<void(std::string_view)>& onLine, std::size_t maxLine) override {
    for (const auto& line : reply_.Lines) {
      // Lines before the first over-long one are delivered; the rest are not.
      if (line.size() > maxLine) return helpers::Error("output line longer than " + std::to_string(maxLine) + " bytes");
      onLine(line);
    }
    if (reply_.Hang) return HangResult(cmd_);
    return {};
  }

  helpers::Result<helpers::CommandResult> Wait() override {
    if (reply_.Hang) return HangResult(cmd_);
    return reply_.Result;
  }

 private:
  helpers::Command cmd_;
  FakeCommandRunner::Reply reply_;
};

}  // namespace

helpers::Result<helpers::CommandResult> FakeCommandRunner::Run(const helpers::Command& cmd) {
  Reply r = Take(cmd);
  // A failure wins over a hang, and Run ignores Lines.
  if (r.Failure) return r.Failure;
  if (r.Hang) return HangResult(cmd);
  return r.Result;
}

helpers::Result<std::unique_ptr<helpers::StartedCommand>> FakeCommandRunner::Start(const helpers::Command& cmd) {
  Reply r = Take(cmd);
  if (r.Failure) return r.Failure;
  // A hang or the exit status shows only later, in ReadLines or Wait.
  return std::unique_ptr<helpers::StartedCommand>(std::make_unique<FakeStartedCommand>(cmd, std::move(r)));
}

}  // namespace testsupport
