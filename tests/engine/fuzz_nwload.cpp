// Fuzzes network loading. The input either edits a valid built-in network folder (so that the
// checks deep inside the loader are reached) or supplies the four core files outright.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/qxmain2.h"
#include "engine/qxnetwriter.h"
#include "qxtest.h"

namespace {

const char* kFiles[4] = {"node.bin", "link.bin", "dist.bin", "coord.bin"};

struct Base {
  qxtest::TempDir dir;
  std::vector<uint8_t> files[2][4];  // plain and keyed
  Base() {
    std::vector<std::vector<double>> lines;
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) {
        lines.push_back({double(i), double(j), i + 1.0, double(j)});
        lines.push_back({double(i), double(j), double(i), j + 1.0});
      }
    lines.push_back({5, 5});
    lines.push_back({0, 0, 0.5, -1, 0, 0});
    auto net = qx::netwriter::NumberFromPolylines(lines, qx::netwriter::PlanarLength(qx::XYKm));
    for (int k = 0; k < 2; ++k) {
      qx::netwriter::WriteCoreFiles(dir.Dir(), net, {.key = k ? 12345 : 0, .writeCoord3 = false});
      for (int f = 0; f < 4; ++f) files[k][f] = qxtest::ReadBytes(dir.File(kFiles[f]));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Base base;
  if (size < 1) return 0;
  const bool keyed = data[0] & 1, raw = data[0] & 2;
  std::vector<uint8_t> files[4];
  size_t pos = 1;
  if (raw) {
    for (int f = 0; f < 4; ++f) {
      uint32_t len = 0;
      if (f < 3 && pos + 2 <= size) {
        len = static_cast<uint32_t>(data[pos] | (data[pos + 1] << 8));
        pos += 2;
      } else {
        len = static_cast<uint32_t>(size - pos);
      }
      len = static_cast<uint32_t>(std::min<size_t>(len, size - pos));
      files[f].assign(data + pos, data + pos + len);
      pos += len;
    }
  } else {
    for (int f = 0; f < 4; ++f) files[f] = base.files[keyed][f];
    // Edits of 4 bytes: file, operation, offset, value.
    for (; pos + 4 <= size; pos += 4) {
      auto& b = files[data[pos] & 3];
      const uint8_t op = data[pos + 1] % 4;
      const size_t off = data[pos + 2];
      const uint8_t v = data[pos + 3];
      if (op == 0 && !b.empty()) b[(off * 4 + (v & 3)) % b.size()] ^= static_cast<uint8_t>(v | 1);
      if (op == 1) b.resize(std::min(b.size(), off));
      if (op == 2) b.insert(b.end(), v % 16, v);
      if (op == 3 && b.size() >= 4) {
        // Replace a word with a small number: counts, slots and node numbers near their limits.
        const size_t w = (off % (b.size() / 4)) * 4;
        int32_t val = static_cast<int8_t>(v);
        std::memcpy(&b[w], &val, 4);
      }
    }
  }
  for (int f = 0; f < 4; ++f) qxtest::WriteBytes(base.dir.File(kFiles[f]), files[f]);
  qx::TQXnetBase net;
  net.SetDirectory(base.dir.Dir());
  net.SetEncryptionKey(keyed ? 12345 : 0);
  const int32_t rc = net.NWload();
  if (rc == 0) {
    // Whatever loads must answer every query within its arrays.
    double sum = 0;
    for (int32_t n = 1; n <= net.NodeMax(); ++n)
      for (int32_t k = 1; k <= net.Valency(n); ++k) {
        const int32_t l = net.Node2Link(n, k);
        sum += net.GetLinkDist(l) + net.InboundLink(k, n);
        const int32_t other = net.RawFromNode(l) + net.RawToNode(l) - n;
        if (!net.CheckNode(other)) __builtin_trap();
        sum += net.NodeCoordX(other);
      }
    (void)sum;
  } else if (net.NWLoaded()) {
    __builtin_trap();
  }
  return 0;
}
