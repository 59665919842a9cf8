// Network folders with their optional files, built from polylines, for the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/qxmain2.h"
#include "engine/qxnetwriter.h"
#include "qxtest.h"

namespace qxfix {

using Lines = std::vector<std::vector<double>>;

struct Folder {
  qxtest::TempDir dir;
  qx::netwriter::Network net;
};

// Numbers the polylines, writes the core files, coord3.bin and (unless linksPerCell is 0) the
// spatial index.
inline void Write(Folder& f, const Lines& lines, qx::TCoordinate coord = qx::XYKm, int32_t key = 0,
                  int32_t linksPerCell = 50) {
  f.net = qx::netwriter::NumberFromPolylines(lines, qx::netwriter::AirLength(coord));
  std::string error;
  ASSERT_EQ(qx::netwriter::WriteCoreFiles(f.dir.Dir(), f.net, {.key = key}, &error), 0) << error;
  if (linksPerCell > 0) {
    ASSERT_EQ(qx::netwriter::WriteSpatialIndex(f.dir.Dir(), f.net, linksPerCell, &error), 0) << error;
  }
}

// Loads a folder into `n` with the given unit and key; expects the load to succeed.
inline void Load(qx::TQXnetBase& n, const std::string& dir, qx::TCoordinate coord = qx::XYKm, int32_t key = 0,
                 bool cached = false) {
  n.SetDirectory(dir);
  n.SetCoord(coord);
  n.SetEncryptionKey(key);
  n.SetCoord3Cache(cached);
  ASSERT_EQ(n.NWload(), 0);
}

// The node at exactly (x, y), 0 when there is none.
inline int32_t NodeAt(const qx::TQXnetBase& n, double x, double y) {
  for (int32_t i = 1; i <= n.NodeMax(); ++i)
    if (n.NodeCoordX(i) == x && n.NodeCoordY(i) == y) return i;
  return 0;
}

using Rng = qxtest::Rng;

}  // namespace qxfix
