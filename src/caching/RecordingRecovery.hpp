#pragma once

#include <string>

namespace caching {

// What the start does with the recording file a previous run left, before it
// creates the empty one. A run that ends normally has copied the file to its
// JSON export (Stop), and a new recording deletes that export before it
// recreates the file (Start); the export is written under a temporary name and
// renamed only once complete. So a recording file that holds records while no
// export exists next to it was cut short by a crash (or its export failed):
// its records are copied to the export now, the same copy a stop writes.
//
// Also removes the temporary files of exports a crash cut short.
//
// Returns true when the file must be kept as it is: it holds records that
// could not be copied (the export failed; the next start tries again). An
// unreadable file is logged and not kept: nothing in it can be saved.
bool RecoverRecording(const std::string& h5Path);

}  // namespace caching
