#pragma once

#include <string_view>

namespace helpers {

// Prints one line (the text and a newline) on standard output and flushes it
// at once: the lifecycle lines a supervisor or a test reads as they come.
void Say(std::string_view line);

}  // namespace helpers
