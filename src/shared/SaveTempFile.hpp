#pragma once

// Atomic writing of a JSON document (the settings document, its backup, the
// document written by a driver-setup change), and the ordering that keeps an
// older snapshot of a document from replacing a newer one when two writes
// overlap.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/Error.hpp"
#include "helpers/Json.hpp"

namespace shared {

// Decides whether and when the final rename of a document runs: called once
// the temporary file holds the complete, synced document, with the step that
// renames it over the target. Returns that step's result, or no error when it
// chose not to run it.
using RenameGate = std::function<helpers::Error(const std::function<helpers::Error()>& rename)>;

// The names of the temporary files: "temp-<random number>.json".
inline constexpr std::string_view kTempPrefix = "temp-";
inline constexpr std::string_view kTempSuffix = ".json";

// Writes the text that `encode` produces as the document at `path`:
//  1. prints the directory of `path` on standard output;
//  2. creates "temp-<random number>.json" (mode 0600) in that directory, or,
//     when `path` is a symbolic link, in the directory of the file the link
//     points to, which step 6 then replaces (the link stays);
//  3. encodes; an encoding failure is returned;
//  4. writes the bytes; a failure is also printed on standard output as
//     "Error writing to temporary file: <error>";
//  5. syncs and closes the file, checking both;
//  6. renames it over `path` (through `gate` when given) and syncs the directory.
// Whatever happens, the temporary file does not outlive the call.
helpers::Error SaveTempText(const std::string& path, const std::function<helpers::Result<std::string>()>& encode,
                            const RenameGate& gate = {});

// Removes the temporary files that saves of the document at `path`, cut
// short by a kill, left behind: in the document's directory and, when the
// document is a symbolic link, in the directory of its target; only regular
// files named "temp-<digits>.json" with mode 0600. Returns their paths. For
// the start, before anything saves.
std::vector<std::string> RemoveStrayTempFiles(const std::string& path);

// SaveTempText with `value` encoded as a tab-indented JSON document.
template <class T>
helpers::Error SaveTempFile(const std::string& path, const T& value, const RenameGate& gate = {}) {
  return SaveTempText(
      path, [&value] { return helpers::json::Encode(value, true); }, gate);
}

// Orders the replacements of documents. A writer takes a ticket at the moment
// it takes its snapshot (under the lock that makes the snapshot); when it is
// ready to replace the document, Commit runs its step only if no later ticket
// has already replaced that document. Replacements of one document therefore
// land in snapshot order even when their writes overlap, and an older one
// that arrives late is dropped.
class SaveOrder {
 public:
  using Ticket = std::uint64_t;

  // A ticket later than every ticket taken before.
  Ticket Take();

  // Runs `step` for the document at `path` unless a later ticket's step has
  // already succeeded for it; steps run one at a time. Returns the step's
  // error, or no error when the step was dropped (`ran` tells which).
  helpers::Error Commit(const std::string& path, Ticket ticket, const std::function<helpers::Error()>& step,
                        bool* ran = nullptr);

 private:
  std::mutex mu_;
  Ticket next_ = 1;
  std::map<std::string, Ticket> done_;  // per document: the ticket of its last successful step
};

}  // namespace shared
