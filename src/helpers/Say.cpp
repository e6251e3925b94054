#include "helpers/Say.hpp"

#include <cstdio>

namespace helpers {

void Say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace helpers
