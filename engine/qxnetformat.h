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

}  // namespace qx::netformat
