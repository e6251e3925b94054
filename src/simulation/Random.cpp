#include "simulation/Random.hpp"

#include <chrono>
#include <random>

namespace simulation {

namespace {

std::uint64_t SplitMix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

std::uint64_t EntropySeed() {
  try {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  } catch (...) {
    // No entropy device: the clock still gives a different table per start.
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
}

}  // namespace

Random::Random() : Random(EntropySeed()) {}

Random::Random(std::uint64_t seed) {
  for (auto& s : s_) s = SplitMix(seed);
}

std::uint64_t Random::Next64() {
  const std::uint64_t result = Rotl(s_[0] + s_[3], 23) + s_[0];
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

// The top 53 (24) bits scaled by 2^-53 (2^-24): exact, and below 1.
double Random::Float64() { return static_cast<double>(Next64() >> 11) * 0x1.0p-53; }

float Random::Float32() { return static_cast<float>(Next64() >> 40) * 0x1.0p-24f; }

std::uint32_t Random::IntN(std::uint32_t n) {
  // Multiply-shift: the high half of a 32x32-bit product lies in [0, n).
  const std::uint64_t r = Next64() >> 32;
  return static_cast<std::uint32_t>((r * n) >> 32);
}

}  // namespace simulation
