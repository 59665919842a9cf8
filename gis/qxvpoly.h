// Polygons of the Voronoi output: one cell per site from the Voronoi vertices around it, and one
// multi-ring polygon per cost band or class from the Voronoi edges that separate its sites from the
// others, closed along the clip frame where the boundary leaves it. Also the ring utilities that the
// drive-time output shares.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "common/qxtypes.h"
#include "gis/qxsegments.h"

namespace qx {

class TVoronoi;

// ---- ring utilities (closed rings: the last point repeats the first)

// Even-odd crossing test of (x, y) against the ring.
bool PointInRing(const TSegments& ring, double x, double y);
// True when the ring runs clockwise with y upwards (also for a flat ring).
bool IsClockwise(const TSegments& ring);
// Reverses the points in place and swaps the start and end members.
void ReversePart(TSegments& part);
// True when the segment (x1, y1)-(x2, y2) meets some segment of the part.
bool SegmentCrossesPart(const TSegments& part, double x1, double y1, double x2, double y2);

// Colour of the 76-step cost ramp of cell output (0 for the lowest cost, clamped to 0..75).
uint32_t CostRampColour(int32_t index);

// Points merged when they lie within the tolerances of each other.
class TVXytree : public TObject {
 public:
  struct Node {
    double x = 0, y = 0;
    Node* left = nullptr;
    Node* right = nullptr;
  };
  TVXytree(double xTolerance, double yTolerance) : xTol_(xTolerance), yTol_(yTolerance) {}
  Node* FindOrAdd(double x, double y);
  // Within the tolerances of each other.
  bool Near(const TFloatPoint& a, const TFloatPoint& b) const {
    return (a.x - b.x < xTol_ && b.x - a.x < xTol_) && (a.y - b.y < yTol_ && b.y - a.y < yTol_);
  }
  size_t Count() const { return nodes_.size(); }

 private:
  Node* root_ = nullptr;
  double xTol_, yTol_;
  std::deque<Node> nodes_;  // stable addresses, freed together
};

// Cells: collects the Voronoi vertices of every site, then writes one polygon per site.
class TVP1 : public TObject {
 public:
  explicit TVP1(TVoronoi& voronoi);
  void AddVertex(int32_t site, double x, double y);
  void Build();

 private:
  TVoronoi& v_;
  TVXytree tree_;
  std::vector<std::vector<TVXytree::Node*>> vertices_;
  double largest_ = -1e38;
  double smallest_ = 1e38;
};

// One band or class: its boundary edges, traced into rings by TraceBand.
class TVP2 : public TObject {
 public:
  struct TEdge {
    double x1, y1, x2, y2;
  };
  TVP2(TVoronoi& voronoi, int32_t band) : v_(voronoi), band_(band) {}
  void AddEdge(double x1, double y1, double x2, double y2) { edges_.push_back({x1, y1, x2, y2}); }
  const std::vector<TEdge>& Edges() const { return edges_; }
  int32_t Band() const { return band_; }
  TVoronoi& Voronoi() { return v_; }

 private:
  friend void TraceBand(TVP2& band);
  TVoronoi& v_;
  int32_t band_;
  std::vector<TEdge> edges_;
};

// Traces the band's boundary edges into rings, closes them along the clip frame, orders and
// orients them for the writer, smooths them and writes the band as one object.
void TraceBand(TVP2& band);

}  // namespace qx
