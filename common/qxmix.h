// The one pseudo-random mixer of the project (SplitMix64). Tables, key-line layouts, test data and
// generated benchmark networks must come out the same on every platform and compiler, which the
// standard library's engines and distributions do not promise; so everything that needs
// reproducible numbers draws them from here.
#pragma once

#include <cstdint>

namespace qx {

// Step between two states of the sequence (the golden ratio as a 64-bit fraction).
inline constexpr uint64_t kMixGamma = 0x9E3779B97F4A7C15ULL;

// Scrambles a 64-bit value so that neighbouring inputs give unrelated outputs.
constexpr uint64_t Mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The sequence from a seed: each number mixes the state after one more step.
struct TSplitMix64 {
  uint64_t state;
  constexpr uint64_t Next() { return Mix64(state += kMixGamma); }
  // Uniform in [0, 1) from the top 53 bits.
  constexpr double Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
};

}  // namespace qx
