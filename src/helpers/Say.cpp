#include "helpers/Say.hpp"

#include <cstdio>
#include <string>

namespace helpers {

void Say(std::string_view line) {
  // The text and its newline in one call, which holds the stream's lock
  // throughout: lines said by two threads at once never run into each other.
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

}  // namespace helpers
