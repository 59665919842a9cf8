// Writer of network folders from explicit nodes and links, for tests, tools and benchmarks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qxtypes.h"

namespace qx::netwriter {

// A numbered network. Node n (1..N) is at index n - 1 of x and y; link k (1..L) at index k - 1 of
// from, to and length. A skipped object has from = to = 0.
struct Network {
  std::string coordsys;
  std::vector<double> x, y;
  std::vector<int32_t> from, to;
  std::vector<float> length;
  // Inner vertices of the links (coord3.bin), flat: link k's points are the pairs
  // shapeXY[2 * shapeStart[k - 1]] .. before shapeXY[2 * shapeStart[k]]. Empty: no shapes.
  std::vector<int64_t> shapeStart;
  std::vector<double> shapeXY;

  size_t NodeCount() const { return x.size(); }
  size_t LinkCount() const { return from.size(); }
};

struct WriteOptions {
  int32_t key = 0;          // EncryptionKey; 0 writes plain files
  bool writeCoord3 = true;  // coord3.bin (from shapeStart/shapeXY; no points when empty)
};

// Writes node.bin, link.bin, dist.bin, coord.bin (and coord3.bin) into `directory`, each through a
// temporary file renamed into place. Returns 0, or a result code with `error` set: -14 for a node
// with more than 1900 link ends, -30 for a negative key, -40 for a network that breaks the format's
// numbering rules or offsets, -32 for a file that cannot be written.
int32_t WriteCoreFiles(const std::string& directory, const Network& net, const WriteOptions& options,
                       std::string* error = nullptr);

// Length of a polyline in kilometres; `points` holds x0, y0, x1, y1, ...
using LengthFunction = std::function<float(const double* points, size_t pointCount)>;

// Planar length times the unit factor of `coord`, summed per segment in double, stored as Single.
LengthFunction PlanarLength(TCoordinate coord);

// Numbers a network from link polylines the way the topology build does: link k is polyline k;
// ends at exactly equal coordinates are one node; nodes are numbered by falling valency, then
// ascending x, then ascending y. A polyline with fewer than two points is a skipped object.
Network NumberFromPolylines(const std::vector<std::vector<double>>& polylines, const LengthFunction& length,
                            const std::string& coordsys = std::string());

}  // namespace qx::netwriter
