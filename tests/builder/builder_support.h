// Helpers of the builder tests: builds from polylines, folder snapshots, generated networks.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/qxnetformat.h"
#include "builder/qxnwcreate.h"
#include "qxtest.h"

namespace bt {

using Lines = std::vector<std::vector<double>>;

// Every file of a folder by name.
inline std::map<std::string, std::vector<uint8_t>> Snapshot(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : std::filesystem::directory_iterator(qxtest::PathOf(dir))) {
    if (!e.is_regular_file()) continue;
    // u8string() yields char8_t under C++20, so the name is copied byte by byte into a plain
    // string and stays UTF-8.
    const std::u8string name = e.path().filename().u8string();
    const std::string n(name.begin(), name.end());
    // The name is appended directly, so dir must end with a path separator.
    files[n] = qxtest::ReadBytes(dir + n);
  }
  return files;
}

// Names come out sorted because Snapshot returns a map; it also reads every file's contents on the
// way.
inline std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& [n, bytes] : Snapshot(dir)) names.push_back(n);
  return names;
}

struct BuildOptions {
  int32_t key = 0;
  qx::TCoordinate coord = qx::XYm;
  bool reference = false;
  bool coord2 = false;
  bool nodeLayer = false;
  int32_t extendedCheck = 0;
  std::string coordsys = "CoordSys NonEarth Units \"m\" Bounds (0, 0) (1, 1)";
  std::string zLevelFile;
};

// Leaves out nodeLayer and coordsys: Build hands these to NWcreate and to the source, so a caller
// using Configure alone must pass them itself.
inline void Configure(qx::builder::TQXnetBuilder& net, const std::string& dir, const BuildOptions& o) {
  net.SetDirectory(dir);
  net.SetEncryptionKey(o.key);
  net.SetCoord(o.coord);
  net.SetReferenceBuild(o.reference);
  net.SetCoord2(o.coord2);
  net.SetExtendedDataCheck(o.extendedCheck);
  net.SetZLevelFile(o.zLevelFile);
}

inline int32_t Build(const std::string& dir, const Lines& lines, const BuildOptions& o = {}) {
  qx::builder::TQXnetBuilder net;
  Configure(net, dir, o);
  qx::builder::TNWMemorySource source(lines, o.coordsys);
  return net.NWcreate(source, o.nodeLayer);
}

using Rng = qxtest::Rng;

// A street-like network: links between points of a jittered grid (shared ends match exactly),
// some with inner vertices, a few loops, skipped objects and hubs of high valency.
inline Lines RandomNetwork(int64_t links, uint64_t seed, bool hubs = true) {
  Rng r{seed};
  const int64_t side = std::max<int64_t>(3, static_cast<int64_t>(std::sqrt(static_cast<double>(links))) / 1);
  // The jitter is seeded from the grid point and the network seed, not drawn from r. Links meeting
  // at g therefore get bit-identical coordinates, however many draws came before.
  auto px = [&](int64_t g) {
    Rng q{static_cast<uint64_t>(g) * 7919 + seed};
    return std::round((static_cast<double>(g % side) * 100 + q.Unit() * 60) * 100) / 100;
  };
  auto py = [&](int64_t g) {
    Rng q{static_cast<uint64_t>(g) * 104729 + seed};
    return std::round((static_cast<double>(g / side) * 100 + q.Unit() * 60) * 100) / 100;
  };
  Lines out;
  for (int64_t k = 0; k < links; ++k) {
    // One draw picks the shape: 0 and 1 are skipped objects, 2 to 5 hub links, 6 and 7 loops, the
    // rest links to a neighbour. With hubs off, 2 to 5 fall through to the loop branch.
    const int64_t kind = r.Below(100);
    if (kind < 2) {  // skipped: a single vertex or nothing
      out.push_back(kind == 0 ? std::vector<double>{} : std::vector<double>{px(k), py(k)});
      continue;
    }
    int64_t a = r.Below(side * side), b;
    if (hubs && kind < 6) {
      b = 0;  // many links end at grid point 0
    } else if (kind < 8) {
      b = a;  // a loop
    } else {
      // Stepping by 1 from the end of a row lands on the start of the next, giving a long link.
      // Past the last point it steps back instead: with side 3, a = 8 gives 9 or 11, so b becomes
      // 7.
      b = a + (r.Next() & 1 ? 1 : side);
      if (b >= side * side) b = a - 1 >= 0 ? a - 1 : a + 1;
    }
    std::vector<double> l{px(a), py(a)};
    // Hub links and loops get at least one inner vertex; a loop without one would be just the same
    // point twice.
    const int64_t inner = kind < 8 ? 1 + r.Below(2) : r.Below(4) == 0 ? 1 + r.Below(3) : 0;
    for (int64_t i = 1; i <= inner; ++i) {
      // Inner vertices divide the straight line evenly, two of them at 1/3 and 2/3, before the
      // random offset. In a loop both ends coincide, so only that offset moves them away from the
      // node.
      const double t = static_cast<double>(i) / static_cast<double>(inner + 1);
      l.push_back(std::round((px(a) + (px(b) - px(a)) * t + (r.Unit() - 0.5) * 30) * 100) / 100);
      l.push_back(std::round((py(a) + (py(b) - py(a)) * t + (r.Unit() - 0.5) * 30) * 100) / 100);
    }
    l.push_back(px(b));
    l.push_back(py(b));
    out.push_back(l);
  }
  return out;
}

}  // namespace bt
