#pragma once

#include <hdf5.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/Error.hpp"

namespace caching {

// Records read per block while exporting.
inline constexpr std::size_t kJSONBlockRecords = 65536;

// Writes the JSON copy of the open recording file `file` (a negative id: no
// file) next to `h5Path` (see toJSONFile). The document is streamed group by
// group in blocks of `blockRecords` records, so memory stays flat whatever
// the recording's size, and goes to a temporary name
// (".recording.json-<n>.tmp") that is renamed over the export only when
// complete; its permission bits are 0666 narrowed by the process's
// file-creation mask. Records that cannot be read are written as zero
// records, so every entry keeps its table's length. Takes hdf5util::Lock for
// each step itself; call it without the lock. Failures are logged; true when
// the export was written.
bool copy2json(hid_t file, const std::string& h5Path, std::size_t blockRecords = kJSONBlockRecords);

// Removes the temporary files of exports next to `h5Path` that a crash cut
// short; returns their paths. For the start, before any export runs.
std::vector<std::string> RemoveStrayJSONTemps(const std::string& h5Path);

// The export's path: a final ".h5" of the last path element replaced by
// ".json", otherwise ".json" appended.
std::string toJSONFile(std::string_view path);

// A group name read as a decimal channel rank; "invalid group name: <name>"
// otherwise.
helpers::Result<std::uint32_t> groupNameToRank(const std::string& name);

// The ending of an export's temporary name.
inline constexpr std::string_view kJSONTempSuffix = ".tmp";

}  // namespace caching
