#pragma once

// The one way this process runs outside programs. Components take a
// CommandRunner& so unit tests can hand them a fake that records the exact
// command text; production uses PosixCommandRunner (DefaultCommandRunner()).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/Error.hpp"

namespace helpers {

struct Command {
  std::string Program;            // looked up on PATH when it holds no '/'
  std::vector<std::string> Args;  // without the program name
  // The child is killed (SIGKILL to its whole process group) and reaped once
  // this has passed; zero means no limit (only for commands that must never
  // be interrupted, such as a firmware installer).
  std::chrono::milliseconds Timeout{std::chrono::seconds(60)};
  bool MergeStderr = true;            // standard error into the same pipe as standard output
  bool NewSession = false;            // setsid: not tied to this process's session
  std::size_t MaxOutput = 16u << 20;  // Run: more output than this kills the child and fails
};

// The "sh" "-c" text command that several tools are driven with.
Command ShellCommand(std::string text, std::chrono::milliseconds timeout = std::chrono::seconds(60));

struct CommandResult {
  int ExitCode = 0;    // exit status; -1 when the child was ended by a signal
  int Signal = 0;      // the signal that ended the child, else 0
  std::string Output;  // standard output (with standard error when merged)
  std::string Errors;  // standard error when not merged

  bool Success() const { return ExitCode == 0 && Signal == 0; }
};

// A started command whose output is read line by line.
class StartedCommand {
 public:
  virtual ~StartedCommand() = default;  // an unfinished child is killed and reaped

  // Calls onLine for every output line (the line feed and a carriage return
  // before it removed; a last line without a line feed is delivered too) until
  // the output ends. Fails when a line is longer than maxLine bytes (reading
  // stops there), when reading fails or the time-out passes.
  virtual Error ReadLines(const std::function<void(std::string_view)>& onLine,
                          std::size_t maxLine = std::size_t{1} << 20) = 0;
  // Waits for the child to end (discarding any output still coming so that it
  // never blocks on a full pipe) and reaps it.
  virtual Result<CommandResult> Wait() = 0;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs the command to its end. A failure is returned only when the program
  // could not be started, timed out, or wrote too much; a non-zero exit status
  // is a result (see ExitError).
  virtual Result<CommandResult> Run(const Command& cmd) = 0;
  // Starts the command with its standard output on a pipe for
  // StartedCommand::ReadLines; standard error joins it (MergeStderr) or goes
  // to /dev/null. The time-out, when set, bounds ReadLines and Wait together.
  virtual Result<std::unique_ptr<StartedCommand>> Start(const Command& cmd) = 0;
};

// "exit status 3" or "terminated by signal 9"; no error for a successful end.
Error ExitError(const CommandResult& r);
// The failure a runner reports when a command's time-out passed.
Error TimeoutError(const Command& cmd);

// Runs "sh" "-c" text with standard error joined to standard output and
// returns the collected output; failing to start, a time-out and a non-zero
// exit status are failures (the output is then dropped).
Result<std::string> RunShell(CommandRunner& runner, std::string text,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Single-quotes a text for a shell command line: 'it'\''s'.
std::string ShellQuote(std::string_view s);

// Production runner on posix_spawn: the child gets an empty signal mask,
// default signal dispositions, stdin from /dev/null, only its stdio
// descriptors, and its own process group (or session).
class PosixCommandRunner final : public CommandRunner {
 public:
  Result<CommandResult> Run(const Command& cmd) override;
  Result<std::unique_ptr<StartedCommand>> Start(const Command& cmd) override;
};

// The process-wide production runner.
CommandRunner& DefaultCommandRunner();

}  // namespace helpers
