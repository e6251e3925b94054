#pragma once

#include <cstdint>

namespace simulation {

// A small, fast uniform source for the simulated boards (xoshiro256++). Not
// thread-safe: each board or channel owns its own and draws under its lock.
// A draw never allocates, so it is fit for the 10 ms path.
class Random {
 public:
  // Seeded from the system's entropy source (a different sequence on every start).
  Random();
  // A fixed sequence, for reproducible tables.
  explicit Random(std::uint64_t seed);

  std::uint64_t Next64();
  // Uniform in [0, 1), never 1.
  double Float64();
  float Float32();
  // Uniform integer in [0, n); 0 when n is 0.
  std::uint32_t IntN(std::uint32_t n);

 private:
  std::uint64_t s_[4] = {};
};

}  // namespace simulation
