// Writer of network folders from explicit nodes and links, for tests, tools and benchmarks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/qxtypes.h"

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
// temporary file renamed into place. Returns 0, or a result code with `error` set:
// err::TooManyLinks for a node with more than 1900 link ends, err::OutOfBounds for a negative key,
// err::General for a network that breaks the format's numbering rules or offsets, err::FileError
// for a file that cannot be written.
int32_t WriteCoreFiles(const std::string& directory, const Network& net, const WriteOptions& options,
                       std::string* error = nullptr);

// Length of a polyline in kilometres; `points` holds x0, y0, x1, y1, ...
using LengthFunction = std::function<float(const double* points, size_t pointCount)>;

// Planar length times the unit factor of `coord`, summed per segment in double, stored as Single.
LengthFunction PlanarLength(TCoordinate coord);
// The engine's air distance of `coord`: great-circle kilometres for LatLong (x = longitude,
// y = latitude, degrees), the planar length otherwise.
LengthFunction AirLength(TCoordinate coord);

// ---- optional files. Each is written through a temporary file renamed into place; the result is 0
// or a result code with `error` set: err::OutOfBounds for a negative key or an out-of-range number,
// err::General for data that breaks the format, err::FileError for a file that cannot be written.

// coord2.bin: per link the vertex next to the from end and the one next to the to end.
int32_t WriteCoord2(const std::string& directory, const Network& net, std::string* error = nullptr);
// spatialindex.bin: the box of every vertex widened by 0.1 %, about `linksPerCell` links per cell,
// each link in every cell its segments pass through, each node in its own cell.
int32_t WriteSpatialIndex(const std::string& directory, const Network& net, int32_t linksPerCell = 50,
                          std::string* error = nullptr);
// attribute.bin: one word per link.
int32_t WriteAttributes(const std::string& directory, const std::vector<uint16_t>& words, int32_t key = 0,
                        std::string* error = nullptr);
// hierarchy.bin: one level per link.
int32_t WriteHierarchy(const std::string& directory, const std::vector<uint8_t>& levels, int32_t key = 0,
                       std::string* error = nullptr);
// limit<slot>.bin (slot 1..9): one value per link.
int32_t WriteLimit(const std::string& directory, int32_t slot, const std::vector<uint8_t>& values, int32_t key = 0,
                   std::string* error = nullptr);
// roadname<NN>.bin and roadnumber<NN>.bin (pair 1..99) from one name per link: the distinct names
// in ascending byte order as records as wide as the longest (at most 1000), an empty name stored
// as one blank.
int32_t WriteRoadNames(const std::string& directory, int32_t pair, const std::vector<std::string>& names,
                       int32_t key = 0, std::string* error = nullptr);
// index.bin with integer keys, one per link.
int32_t WriteExternIdsInteger(const std::string& directory, const std::vector<int32_t>& keys,
                              std::string* error = nullptr);
// index.bin with text keys of `width` bytes (1..100), one per link, cut to the width.
int32_t WriteExternIdsText(const std::string& directory, const std::vector<std::string>& keys, int32_t width,
                           std::string* error = nullptr);

// Numbers a network from link polylines the way the topology build does: link k is polyline k;
// ends at exactly equal coordinates are one node; nodes are numbered by falling valency, then
// ascending x, then ascending y. A polyline with fewer than two points is a skipped object.
Network NumberFromPolylines(const std::vector<std::vector<double>>& polylines, const LengthFunction& length,
                            const std::string& coordsys = std::string());

}  // namespace qx::netwriter
