#include "helpers/Say.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace {

// Standard output replaced by an unbuffered stream that records each write
// it is given, as it is made.
class WritesOfStdout {
 public:
  WritesOfStdout() {
    cookie_io_functions_t io{};
    io.write = [](void* self, const char* data, size_t n) -> ssize_t {
      static_cast<WritesOfStdout*>(self)->writes.emplace_back(data, n);
      return static_cast<ssize_t>(n);
    };
    stream_ = fopencookie(this, "w", io);
    setvbuf(stream_, nullptr, _IONBF, 0);
    saved_ = stdout;
    stdout = stream_;
  }
  ~WritesOfStdout() {
    stdout = saved_;
    fclose(stream_);
  }
  WritesOfStdout(const WritesOfStdout&) = delete;
  WritesOfStdout& operator=(const WritesOfStdout&) = delete;

  std::vector<std::string> writes;

 private:
  FILE* stream_ = nullptr;
  FILE* saved_ = nullptr;
};

// Lifecycle lines come from several threads at a forced close ("Received
// interrupt while closing, forcing exit" beside "Stop Recording if still
// running..."). Each line, newline included, goes to the stream in one
// write, within which no other thread's line can start.
TEST(Say, EachLineReachesTheStreamInOneWrite) {
  std::vector<std::string> writes;
  {
    WritesOfStdout out;
    helpers::Say("Received interrupt while closing, forcing exit");
    helpers::Say("");
    writes = out.writes;
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"Received interrupt while closing, forcing exit\n", "\n"}));
}

}  // namespace
