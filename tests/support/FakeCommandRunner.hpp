#pragma once

// A CommandRunner for unit tests: records every command it is asked to run
// (program, arguments, time-out) and answers with scripted replies, so tests
// can check exact command texts without running anything.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helpers/CommandRunner.hpp"

namespace testsupport {

class FakeCommandRunner final : public helpers::CommandRunner {
 public:
  struct Reply {
    helpers::Error Failure;          // returned instead of a result (could not start, ...)
    bool Hang = false;               // behaves as a command that never ends: its time-out fails it
    helpers::CommandResult Result;   // exit status and output of Run, exit status of Start/Wait
    std::vector<std::string> Lines;  // what Start's ReadLines delivers
  };
  static Reply Output(std::string output, int exitCode = 0);
  static Reply Fails(helpers::Error failure);
  static Reply Hangs();
  static Reply Streams(std::vector<std::string> lines, int exitCode = 0);

  // The reply for a command whose text (see TextOf) is exactly `text`.
  void On(std::string text, Reply reply);
  // The reply for every command without its own; without one, such a command
  // fails with "fake runner: unexpected command: <text>".
  void OnAny(Reply reply);

  // Command texts in the order they were run or started.
  std::vector<std::string> Texts() const;
  std::vector<helpers::Command> Calls() const;

  // "sh" "-c" TEXT gives TEXT; any other command its program and arguments
  // joined by blanks.
  static std::string TextOf(const helpers::Command& cmd);

  helpers::Result<helpers::CommandResult> Run(const helpers::Command& cmd) override;
  helpers::Result<std::unique_ptr<helpers::StartedCommand>> Start(const helpers::Command& cmd) override;

 private:
  Reply Take(const helpers::Command& cmd);

  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::optional<Reply> any_;
  std::vector<helpers::Command> calls_;
};

}  // namespace testsupport
