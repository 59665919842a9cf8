// Shared pieces of the fuzzers of the optional network files: a valid network folder to start
// from, and edits of its files driven by the input.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/qxmain2.h"
#include "engine/qxnetwriter.h"
#include "qxtest.h"

namespace fuzz {

// A broken invariant stops the fuzzer on the input that broke it.
inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// A 4 x 4 grid of streets with bends, a loop and a skipped object.
inline qx::netwriter::Network BaseNetwork() {
  std::vector<std::vector<double>> lines;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      lines.push_back({double(i), double(j), i + 0.5, j + 0.2, i + 1.0, double(j)});
      lines.push_back({double(i), double(j), double(i), j + 1.0});
    }
  lines.push_back({});
  lines.push_back({0, 0, -0.5, -0.5, 0, -1, 0, 0});
  return qx::netwriter::NumberFromPolylines(lines, qx::netwriter::PlanarLength(qx::XYKm));
}

// Applies edits of 4 input bytes each (operation, offset, value, spare) to `b`: flip bits, cut,
// append, or put a small Int32 or a Double at a word boundary (counts, offsets and coordinates
// near their limits).
inline void Edit(std::vector<uint8_t>& b, const uint8_t* data, size_t size) {
  for (size_t pos = 0; pos + 4 <= size; pos += 4) {
    const uint8_t op = data[pos] % 6;
    const size_t off = static_cast<size_t>(data[pos + 1]) | (static_cast<size_t>(data[pos + 3]) << 8);
    const uint8_t v = data[pos + 2];
    if (op == 0 && !b.empty()) b[off % b.size()] ^= static_cast<uint8_t>(v | 1);
    if (op == 1) b.resize(std::min(b.size(), off));
    if (op == 2) b.insert(b.end(), v % 16, v);
    if (op == 3 && b.size() >= 4) {
      const size_t w = (off % (b.size() / 4)) * 4;
      const int32_t val = static_cast<int8_t>(v);
      std::memcpy(&b[w], &val, 4);
    }
    if (op == 4 && b.size() >= 8) {
      const size_t w = (off % (b.size() / 8)) * 8;
      const double vals[] = {0.0, -1.0, 1e308, -1e308, 1e-300, 0.5, 1e9, 3.0};
      double d = vals[v % 8];
      if (v & 0x80) std::memset(&d, 0xFF, 8);  // not a number
      std::memcpy(&b[w], &d, 8);
    }
    if (op == 5 && b.size() >= 4) {
      const size_t w = (off % (b.size() / 4)) * 4;
      const int32_t val = static_cast<int32_t>(b.size()) + static_cast<int8_t>(v);
      std::memcpy(&b[w], &val, 4);
    }
  }
}

}  // namespace fuzz
