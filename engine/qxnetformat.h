// The network folder: file names, record layouts and sizing rules shared by every writer and
// reader of the binary network files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qx::netformat {

constexpr int32_t kVersionCode = 20202020;
constexpr int32_t kMaxValency = 1900;
constexpr int kCoordsysMax = 239;         // characters of the coordinate-system text
constexpr int64_t kNodeHeaderSize = 244;  // version code, length byte, 239 text bytes
constexpr int kMaxRoadNameWidth = 1000;
constexpr int kMaxExternIdWidth = 100;
constexpr int kLimitSlots = 9;
constexpr int kRoadFilePairs = 99;

inline constexpr const char* kNodeFile = "node.bin";
inline constexpr const char* kLinkFile = "link.bin";
inline constexpr const char* kDistFile = "dist.bin";
inline constexpr const char* kCoordFile = "coord.bin";
inline constexpr const char* kCoord2File = "coord2.bin";
inline constexpr const char* kCoord3File = "coord3.bin";
inline constexpr const char* kSpatialIndexFile = "spatialindex.bin";
inline constexpr const char* kAttributeFile = "attribute.bin";
inline constexpr const char* kHierarchyFile = "hierarchy.bin";
inline constexpr const char* kIndexFile = "index.bin";
inline constexpr const char* kReportFile = "network_report.txt";

// The bits of an attribute.bin word (one word per link). The two closing bits double as the link's
// open status (CloseLink, GetOpenStatus), where they keep the same values.
namespace attribute {
inline constexpr uint16_t kSpeedClass = 0x001F;              // bits 0-4: the entry of the speed table
inline constexpr uint16_t kClosedInMode1 = 0x0020;           // bits 5-8: closed in Mode 1 .. Mode 4
inline constexpr uint16_t kClosedAgainstDirection = 0x0200;  // one way: not from the to end back
inline constexpr uint16_t kClosedAlongDirection = 0x0400;    // one way: not from the from end on
inline constexpr uint16_t kRoundabout = 0x0800;
inline constexpr uint16_t kNoDistance = 0x1000;
inline constexpr uint16_t kNoUTurnAtFrom = 0x2000;  // turn mode
inline constexpr uint16_t kNoUTurnAtTo = 0x4000;    // turn mode
inline constexpr uint16_t kNoSnapping = 0x8000;     // never the link a coordinate snaps to

// The bit that closes a link in Mode `mode` (1..4).
constexpr uint16_t ClosedInMode(int mode) { return static_cast<uint16_t>(kClosedInMode1 << (mode - 1)); }
}  // namespace attribute

// "limit3.bin" for slot 3 (1..9).
std::string LimitFileName(int slot);
// "roadnumber07.bin" and "roadname07.bin" for pair 7 (1..99).
std::string RoadNumberFileName(int pair);
std::string RoadNameFileName(int pair);

// The 240 bytes at offset 4 of node.bin: length byte, then the text cut to 239 characters and
// padded with zero bytes.
std::string CoordsysField(const std::string& text);

// Valency counts as stored: counts[k] for k = 1..V is the number of nodes with k or more links
// (counts[0] unused, counts[V + 1] = 0).
struct ValencyCounts {
  int32_t V = 0;
  std::vector<int64_t> counts;  // size V + 2

  int64_t NodeCount() const { return V >= 1 ? counts[1] : 0; }
  // Number of adjacency slots, sum over k of k * (C[k] - C[k+1]).
  int64_t SlotCount() const;
  // Slots of all classes above `valencyClass`.
  int64_t SlotsAbove(int32_t valencyClass) const;
  // Word index (from the start of node.bin) of the first slot of `node` whose valency is `cls`.
  int64_t SlotBase(int64_t node, int32_t cls) const;
  // Valency of a node by the counts (0 for a node above the node count).
  int32_t ValencyOf(int64_t node) const;
};

// Size of node.bin for V classes and S slots.
constexpr int64_t NodeFileSize(int64_t V, int64_t S) { return kNodeHeaderSize + 4 + 4 * V + 4 * S; }

// Box, cell count and shape of the spatial index grid.
struct SpatialGrid {
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  double w = 0, h = 0;
  int32_t nx = 0, ny = 0;
  int64_t cells = 0;
};

// Sizes the grid from the bounding box of the source vertices and the link count (skipped objects
// included). Returns nothing when the box has no extent in x or y or a value is not finite.
std::optional<SpatialGrid> SizeSpatialIndex(double x0, double y0, double x1, double y1, int64_t linkCount,
                                            int32_t linksPerCell);

// Round half to even, as every rounding of the format does.
double RoundHalfEven(double v);

// Column (along x) or row (along y) of a coordinate: Trunc((v - min) / size), held inside
// 0..count - 1 (clamped before the conversion, so any finite or infinite value is safe; a value
// that is not a number gives 0).
inline int32_t GridIndex(double v, double min, double size, int32_t count) {
  double t = (v - min) / size;
  if (!(t >= 0)) return 0;
  if (t >= static_cast<double>(count)) return count - 1;
  return static_cast<int32_t>(t);
}

// The grid walk of the spatial index: calls add(i, j) for every cell (column i, row j) that the
// segment from (x1, y1) to (x2, y2) passes through, from the cell of the first point to that of
// the second. Consecutive calls may name the same cell; the caller keeps a cell's list free of
// repeats. Ends after at most |i2 - i1| + |j2 - j1| steps.
template <typename Add>
void AddSegmentToGrid(const SpatialGrid& g, double x1, double y1, double x2, double y2, Add&& add) {
  const int32_t i1 = GridIndex(x1, g.minX, g.w, g.nx), j1 = GridIndex(y1, g.minY, g.h, g.ny);
  const int32_t i2 = GridIndex(x2, g.minX, g.w, g.nx), j2 = GridIndex(y2, g.minY, g.h, g.ny);
  if (i1 == i2 && j1 == j2) {
    add(i1, j1);
    return;
  }
  if (i1 == i2) {
    for (int32_t j = j1 < j2 ? j1 : j2, e = j1 < j2 ? j2 : j1; j <= e; ++j) add(i1, j);
    return;
  }
  if (j1 == j2) {
    for (int32_t i = i1 < i2 ? i1 : i2, e = i1 < i2 ? i2 : i1; i <= e; ++i) add(i, j1);
    return;
  }
  const double e = x2 - x1, f = y2 - y1, gg = x2 * y1 - x1 * y2;
  const int32_t si = i2 > i1 ? 1 : -1, sj = j2 > j1 ? 1 : -1;
  int32_t i = i1, j = j1;
  while (i != i2 || j != j2) {
    add(i, j);
    const double Y = g.minY + g.h * (f > 0 ? j + 1 : j);
    const double X = g.minX + g.w * (e > 0 ? i + 1 : i);
    const double th = ((e * Y - gg) / f - x1) / e;  // where the segment meets the next row line
    const double tv = ((gg + f * X) / e - y1) / f;  // where it meets the next column line
    bool stepJ = th <= tv, stepI = th >= tv;
    if (!stepI && !stepJ) stepI = stepJ = true;  // not a number: step both
    // An index at its target stays there; the other one moves, so every pass gets closer.
    if (j == j2) stepJ = false, stepI = true;
    if (i == i2) stepI = false, stepJ = true;
    if (stepJ) j += sj;
    if (stepI) i += si;
  }
  add(i2, j2);
}

}  // namespace qx::netformat
