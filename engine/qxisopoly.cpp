// Drive-time polygons: the Voronoi diagram of the nodes (and extra points along the links) that the
// calculator's last search reached, cut into cost bands, single coloured cells or the areas of
// the list entries that reach them first.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ios>
#include <new>
#include <numbers>
#include <string>
#include <unordered_set>

#include "common/platform/qxplatform.h"
#include "engine/qxsearch.h"
#include "gis/qxgeometry.h"
#include "gis/qxvoronoi.h"
#include "gis/qxvpoly.h"

namespace qx {

namespace {

// Strictly inside the window on both axes.
bool Inside(double x, double y, double x1, double x2, double y1, double y2) {
  return x > x1 && x < x2 && y > y1 && y < y2;
}

// Raised when the sites of a run would not fit the 32-bit site count: a point spacing far finer
// than the network (AddNodes, a client's value) must end in an error code, not in a count that
// wraps or a loop over billions of points.
struct TooManySites {};
constexpr int64_t kMaxSites = 2147483646;
// What the site arrays take per site (x, y, cost, id), before the diagram's own structures.
constexpr uint64_t kSiteBytes = 2 * sizeof(double) + sizeof(double) + sizeof(int32_t);

}  // namespace

// The engine's Voronoi run fed from a calculator's last search.
class TQXVoronoi : public TVoronoi {
 public:
  TQXVoronoi(TQXcalc& calc, int32_t progressStart) : calc_(calc) {
    ProgressStart = progressStart;
    last_ = progressStart;
  }

  // Read only when startIsPosition is set. startPercent is a fraction; IsoPolyRun lets through
  // just values strictly between 0 and 1.
  int32_t startLink = 0;
  bool startIsPosition = false;
  double startPercent = 0;
  int32_t centreCount = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

  bool HasWindow() const { return x1 != 0 || x2 != 0 || y1 != 0 || y2 != 0; }

  // Visits every site LoadSites takes: f(x, y, cost, id). Shared by the counting pass and the
  // loading pass so that the arrays are sized once and exactly.
  template <typename F>
  void ForEachSite(F&& f) const {
    // With a window and a spacing, nodes are found through the ends of the links; otherwise the
    // node numbers are walked directly.
    const TQXnetBase& n = *calc_.GetNet();
    const bool window = HasWindow();
    const bool results = calc_.NodeResultsHeld();
    const bool classes = OutputMode == vmode::Classes;
    // Without node results a site gets id 1. With them, a cost above a non-zero CostLimit gives 0:
    // for a limit of 30, cost 31 becomes 0 and cost 30 keeps its centre.
    auto idOf = [&](float cost, int32_t centre) {
      if (!results) return 1;
      if (CostLimit != 0 && cost > CostLimit) return 0;
      return centre;
    };
    auto node = [&](int32_t v) {
      const float c = calc_.NodeCost(v);
      f(n.NodeCoordX(v), n.NodeCoordY(v), classes ? 0.0 : static_cast<double>(c), idOf(c, calc_.NodeCentre(v)));
    };
    const double spacing = calc_.AddNodes();
    if (window && spacing > 0) {
      // Links share nodes, so the bit set admits a node once. It has NodeMax + 1 bits because
      // nodes count from 1.
      TBitSet added;
      added.Resize(static_cast<size_t>(n.NodeMax()) + 1);
      for (int32_t l = 1, L = n.LinkMax(); l <= L; ++l) {
        if (!n.CheckLink(l)) continue;
        for (int32_t v : {n.Link2FromNode(l), n.Link2ToNode(l)}) {
          if (added.Get(v)) continue;
          if (!Inside(n.NodeCoordX(v), n.NodeCoordY(v), x1, x2, y1, y2)) continue;
          added.Set(static_cast<size_t>(v));
          node(v);
        }
        // Called even when both ends lie outside, because the middle of such a link can still
        // cross the window; LinkPoints tests its points itself.
        LinkPoints(l, true, f, idOf);
      }
    } else if (window) {
      for (int32_t v = 1, N = n.NodeMax(); v <= N; ++v)
        if (Inside(n.NodeCoordX(v), n.NodeCoordY(v), x1, x2, y1, y2)) node(v);
    } else {
      for (int32_t v = 1, N = n.NodeMax(); v <= N; ++v) node(v);
      if (spacing > 0)
        for (int32_t l = 1, L = n.LinkMax(); l <= L; ++l)
          if (n.CheckLink(l)) LinkPoints(l, false, f, idOf);
    }
  }

  // Stops with TooManySites once the count passes kMaxSites.
  int64_t CountSites() const {
    int64_t k = 0;
    ForEachSite([&](double, double, double, int32_t) {
      if (++k > kMaxSites) throw TooManySites{};
    });
    return k;
  }

  void LoadSites() override {
    const TQXnetBase& n = *calc_.GetNet();
    if (HasWindow()) {
      MinX = x1;
      MaxX = x2;
      MinY = y1;
      MaxY = y2;
    } else {
      MinX = n.BoxMinX();
      MaxX = n.BoxMaxX();
      MinY = n.BoxMinY();
      MaxY = n.BoxMaxY();
    }
    size_t k = 0;
    auto put = [&](double x, double y, double cost, int32_t id) {
      // SiteCount was set before the run, from a count or an estimate. If more sites arrive than
      // the arrays hold, they grow here.
      if (k >= SiteX.size()) GrowTo(k + 1);
      SiteX[k] = x;
      SiteY[k] = y;
      if (OutputMode != vmode::Classes) SiteCost[k] = cost;
      SiteID[k] = id;
      ++k;
    };
    ForEachSite(put);
    // The start itself becomes a site with cost 0 and id 1. It is not tested against the window,
    // so the box is widened to take it in.
    if (startIsPosition) {
      double x = 0, y = 0;
      n.Location2Coordinate(startLink, startPercent, x, y);
      put(x, y, 0.0, 1);
      MinX = std::min(MinX, x);
      MaxX = std::max(MaxX, x);
      MinY = std::min(MinY, y);
      MaxY = std::max(MaxY, y);
    }
    // The number really stored replaces the one set by IsoPolyRun, which can be higher: LinkPoints
    // skips points whose location fails.
    SiteCount = static_cast<int32_t>(k);
    if (calc_.IsopolyRandomnization()) {
      // A tiny jitter breaks the ties of nodes on a common line or circle; the calculator's own
      // generator keeps runs reproducible and independent of other calculators.
      TRandom& r = calc_.Random();
      const double dx = (MaxX - MinX) / 1000000, dy = (MaxY - MinY) / 1000000;
      for (size_t i = 0; i < k; ++i) {
        SiteX[i] += (r.Random() - 0.5) * dx;
        SiteY[i] += (r.Random() - 0.5) * dy;
      }
    }
  }

  void GetCenter(int32_t index, double& x, double& y) override {
    const TQXnetBase& n = *calc_.GetNet();
    if (startIsPosition) {
      n.Location2Coordinate(startLink, startPercent, x, y);
      return;
    }
    const int32_t v = calc_.NodeListGet(index);
    x = n.NodeCoordX(v);
    y = n.NodeCoordY(v);
  }
  int32_t CenterCount() override { return centreCount; }
  int32_t BandCount() override { return OutputMode == vmode::Bands ? calc_.Steps().Count() : centreCount; }
  // Bands count from 1 and steps from 0, so band 1 ends at Steps().Get(0). The limit is narrowed
  // to float, the type of the node costs.
  double BandLimit(int32_t index) override { return static_cast<float>(calc_.Steps().Get(index - 1)); }
  double PointDistance(const TFloatPoint& p1, const TFloatPoint& p2) override {
    return static_cast<float>(calc_.GetNet()->AirDistPos(p1.x, p1.y, p2.x, p2.y));
  }
  void DoProgress(int32_t percent) override {
    if (!calc_.OnIsoChroneProgress || percent == last_) return;
    last_ = percent;
    calc_.OnIsoChroneProgress(&calc_, static_cast<uint8_t>(std::clamp(percent, 0, 255)));
  }

 private:
  template <typename F, typename Id>
  void LinkPoints(int32_t l, bool window, F& f, Id& idOf) const {
    // Spreads points evenly over the link, leaving out its ends, which are nodes. With L = 1 and s
    // = 0.3, L / s is 3.33, so three points fall at 0.25, 0.5 and 0.75.
    const TQXnetBase& n = *calc_.GetNet();
    const double s = calc_.AddNodes() / n.UnitDivisor();
    const double L = n.RawLength(l);
    if (!(L > s)) return;
    const double points = std::trunc(L / s);
    // Tested while still a double, because converting a value beyond the range of int32_t is
    // undefined behaviour.
    if (!(points <= static_cast<double>(kMaxSites))) throw TooManySites{};
    const int32_t k = static_cast<int32_t>(points);
    for (int32_t j = 1; j <= k; ++j) {
      const double p = static_cast<double>(j) / (k + 1);
      double x = 0, y = 0;
      if (n.Location2Coordinate(l, p, x, y) != 0) continue;
      if (window && !Inside(x, y, x1, x2, y1, y2)) continue;
      const float c = calc_.PositionCost(l, p);
      f(x, y, OutputMode == vmode::Classes ? 0.0 : static_cast<double>(c), idOf(c, calc_.PositionSource(l, p)));
    }
  }
  void GrowTo(size_t n) {
    SiteX.resize(n);
    SiteY.resize(n);
    SiteID.resize(n);
    if (OutputMode != vmode::Classes) SiteCost.resize(n);
  }

  TQXcalc& calc_;
  int32_t last_ = 0;
};

bool TQXcalc::NodeResultsHeld() const { return !nodeResult_.empty(); }

int32_t TQXcalc::NodeCentre(int32_t node) const {
  // A negative node turns into a huge size_t and fails the bound, so it yields 0 like a node
  // beyond the array.
  return static_cast<size_t>(node) < nodeResult_.size() ? nodeResult_[static_cast<size_t>(node)] : 0;
}

// Checks the request, runs the shortest path search, derives the window, counts the sites and
// hands over to TVoronoi. A bad request is refused before the long search starts.
int32_t TQXcalc::IsoPolyRun(const IsoPolyRequest& q) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  const bool position = q.link != 0;
  if (position) {
    if (!net_->CheckLink(q.link) || net_->RawOpenStatus(q.link) == 1536 || !(q.percent > 0 && q.percent < 1))
      return err::OutOfBounds;
  } else {
    if (q.nodenum <= 0 || q.nodenum > NodeListLimit()) return err::OutOfBounds;
    if (CheckNodeEntries(q.nodenum) != 0) return err::OutOfBounds;
  }
  if (q.buffer < 0 || !std::isfinite(q.buffer)) return err::OutOfBounds;
  if (q.mode == vmode::Cells && (q.maxcost < 0 || q.x1 > q.x2 || q.y1 > q.y2)) return err::OutOfBounds;
  double sx = 0, sy = 0;
  if (position) {
    const int32_t rc = net_->Location2Coordinate(q.link, q.percent, sx, sy);
    if (rc < 0) return rc;
  }
  if (addNodes_ > 0 && !net_->Coord3Reader().IsOpen()) return err::NoCoord3;
  if (q.mode == vmode::Bands && steps_.Count() == 0) return err::OutOfBounds;
  // Bands read largestLinkCost_ directly when they form the limit, so it is filled here if points
  // along the links are wanted.
  if (addNodes_ > 0 && largestLinkCost_ == 0) LargestLinkCost();

  // The search.
  const double S = q.mode == vmode::Bands ? steps_.Get(steps_.Count() - 1) : q.maxcost;
  // The largest link cost is added so that nodes just outside the outer limit get costs as well: a
  // last step of 30 and a largest link cost of 4 give 34. It stays 0 for a maxcost of 0, which
  // idOf also takes as no limit.
  float limit = 0;
  if (q.mode == vmode::Bands)
    limit = static_cast<float>(S + largestLinkCost_);
  else if (q.maxcost != 0)
    limit = static_cast<float>(q.maxcost + LargestLinkCost());
  // The search gets this percentage as its share of the progress, and the diagram carries on from
  // it.
  const int32_t share = q.mode == vmode::Cells ? 80 : 70;
  int32_t rc;
  if (position) {
    if (OnIsoChroneProgress) OnIsoChroneProgress(this, 0);
    // The position tree adds one largest link cost to its bound by itself.
    rc = ShortestPathTreeDyn(q.link, kTreeAll, 0, 0, share, 0, static_cast<float>(S), q.percent);
  } else {
    rc = ShortestPathTreeMulti(q.nodenum, static_cast<uint8_t>(share), limit);
  }
  if (rc != 0) return rc;

  try {
    TQXVoronoi v(*this, share);
    v.startIsPosition = position;
    v.startLink = q.link;
    v.startPercent = q.percent;
    v.centreCount = q.mode == vmode::Cells ? 0 : (position ? 1 : q.nodenum);
    double x1 = q.x1, x2 = q.x2, y1 = q.y1, y2 = q.y2;
    if (q.fast) {
      if (position) {
        x1 = x2 = sx;
        y1 = y2 = sy;
      } else {
        const int32_t n1 = nodeList_[1];
        x1 = x2 = net_->NodeCoordX(n1);
        y1 = y2 = net_->NodeCoordY(n1);
      }
    }
    const bool window = x1 != 0 || x2 != 0 || y1 != 0 || y2 != 0;
    if (window) {
      // Outside Bands both margins stay 0, so grow just stretches the window to include the
      // starts.
      double l = 0, m = 0;
      if (q.mode == vmode::Bands) {
        // h is the cost of one unit of distance at top speed, so S / h is the farthest a cost of S
        // can reach. With costDist_ = 0, costTime_ = 1 and V = 120, h is 0.5 and S = 30 reaches
        // 60.
        double h = 1;
        if (costTime_ != 0) {
          const double V = net_->MaxSpeed();
          h = (costDist_ + 60 / V * costTime_) / (costDist_ + costTime_);
        }
        l = q.buffer / net_->ResultFactor() + (S / h) / net_->UnitFactor();
        m = l;
        // About 40000 km around the earth make 360 degrees, and a degree of longitude shrinks with
        // the cosine of the latitude. A reach of 100 gives l = 0.9; at latitude 60 the cosine is
        // 0.5, so m = 1.8.
        if (net_->Coord() == LatLong) {
          l = l / 40000 * 360;
          m = l / std::cos(y2 * std::numbers::pi / 180);
        }
      }
      auto grow = [&](double x, double y) {
        x1 = std::min(x1, x - m);
        x2 = std::max(x2, x + m);
        y1 = std::min(y1, y - l);
        y2 = std::max(y2, y + l);
      };
      if (position) {
        grow(sx, sy);
      } else {
        for (int32_t i = 1; i <= q.nodenum; ++i) {
          const int32_t n = nodeList_[static_cast<size_t>(i)];
          grow(net_->NodeCoordX(n), net_->NodeCoordY(n));
        }
      }
      // Without a spatial index the network's own box bounds the window.
      const auto& g = net_->Grid();
      const bool grid = g.maxX > g.minX && g.maxY > g.minY;
      x1 = std::max(x1, grid ? g.minX : net_->BoxMinX());
      x2 = std::min(x2, grid ? g.maxX : net_->BoxMaxX());
      y1 = std::max(y1, grid ? g.minY : net_->BoxMinY());
      y2 = std::min(y2, grid ? g.maxY : net_->BoxMaxY());
      // HasWindow, CountSites and LoadSites go by these members, so they must be set before the
      // sites are counted.
      v.x1 = x1;
      v.x2 = x2;
      v.y1 = y1;
      v.y2 = y2;
    }
    v.OutputMode = q.mode;
    v.CostLimit = q.mode == vmode::Bands ? S : q.maxcost;
    int64_t sites = 0;
    if (window) {
      // Sites inside a window are counted by visiting them; without one, NodeMax and AddNodesCount
      // give the size without that pass.
      sites = v.CountSites();
    } else {
      // A spacing that is not a number adds no points; a count beyond 32 bits cannot be held.
      const int32_t added = AddNodesCount();
      if (added < 0 && std::isfinite(addNodes_)) return added;
      sites = static_cast<int64_t>(net_->NodeMax()) + std::max(0, added);
    }
    // LoadSites adds the start position as a site of its own.
    if (position) ++sites;
    if (sites > kMaxSites) return err::OutOfBounds;
    // Refused whole when the site arrays alone cannot fit, as the district rows are.
    const uint64_t physical = platform::PhysicalMemoryBytes();
    // A physical size of 0 skips the test. Dividing before multiplying avoids an overflow;
    // 4000000000 bytes allow 3000000000, about 107 million sites.
    if (physical != 0 && static_cast<uint64_t>(sites) * kSiteBytes > physical / 4 * 3) return err::OutOfMemory;
    v.SiteCount = static_cast<int32_t>(sites);
    // Reset first, so that a run that stops here does not leave the count of an earlier one. Cells
    // without a site end as a success.
    lastIsoSites_ = 0;
    if (q.mode == vmode::Cells && v.SiteCount == 0) return err::NoError;
    v.OutputFileName = q.fileName;
    v.OutputFormat = gisFormat_ != gf_None ? gisFormat_ : net_->GISFormat();
    v.OutputArray = featureArray_.get();
    v.CompactMIF = net_->CompactMIF();
    v.CostFieldName = q.mode == vmode::Classes ? "ID" : "Cost";
    v.CoordSys = net_->GetCoordsys();
    v.EPSGCode = net_->Epsg();
    v.ColourCells = true;
    v.BandRings = q.doughnut;
    v.SmoothIterations = 0;
    v.SmoothDivisor = 0;
    v.SmoothAngle = 0;
    v.SmoothAngleMode = net_->Coord() != LatLong;
    const int32_t result = v.Execute();
    // Read after Execute, because LoadSites replaces the count with the number of sites stored.
    lastIsoSites_ = v.SiteCount;
    return result;
  } catch (const TooManySites&) {
    return err::OutOfBounds;
  } catch (const std::bad_alloc&) {
    return err::OutOfMemory;
  } catch (...) {
    return err::General;
  }
}

int32_t TQXcalc::IsoPoly2(const std::string& fileName, int32_t nodenum, bool doughnut, double x1, double y1, double x2,
                          double y2) {
  IsoPolyRequest q;
  q.fileName = fileName;
  q.nodenum = nodenum;
  q.doughnut = doughnut;
  q.x1 = x1;
  q.y1 = y1;
  q.x2 = x2;
  q.y2 = y2;
  return IsoPolyRun(q);
}

// The window is worked out from the starts and the last step, widened by buffer, instead of coming
// from the caller.
int32_t TQXcalc::IsoPoly2Fast(const std::string& fileName, int32_t nodenum, bool doughnut, double buffer) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (NodeListLimit() < 1 || !net_->CheckNode(nodeList_[1])) return err::OutOfBounds;
  IsoPolyRequest q;
  q.fileName = fileName;
  q.nodenum = nodenum;
  q.doughnut = doughnut;
  q.buffer = buffer;
  q.fast = true;
  return IsoPolyRun(q);
}

int32_t TQXcalc::IsoPoly2Dyn(const std::string& fileName, int32_t link, double percent, bool doughnut, double x1,
                             double y1, double x2, double y2) {
  IsoPolyRequest q;
  q.fileName = fileName;
  q.link = link;
  q.percent = percent;
  q.doughnut = doughnut;
  q.x1 = x1;
  q.y1 = y1;
  q.x2 = x2;
  q.y2 = y2;
  // IsoPolyRun would read link 0 as a run from the node list, so it is refused here.
  if (link == 0) return net_ && net_->NWLoaded() ? err::OutOfBounds : err::NotLoaded;
  return IsoPolyRun(q);
}

int32_t TQXcalc::IsoPoly2DynFast(const std::string& fileName, int32_t link, double percent, bool doughnut,
                                 double buffer) {
  IsoPolyRequest q;
  q.fileName = fileName;
  q.link = link;
  q.percent = percent;
  q.doughnut = doughnut;
  q.buffer = buffer;
  q.fast = true;
  if (link == 0) return net_ && net_->NWLoaded() ? err::OutOfBounds : err::NotLoaded;
  return IsoPolyRun(q);
}

int32_t TQXcalc::IsoPoly3(const std::string& fileName, float maxcost, int32_t nodenum, int32_t /*min_valency*/,
                          double x1, double y1, double x2, double y2) {
  IsoPolyRequest q;
  q.fileName = fileName;
  q.mode = vmode::Cells;
  q.maxcost = maxcost;
  q.nodenum = nodenum;
  q.x1 = x1;
  q.y1 = y1;
  q.x2 = x2;
  q.y2 = y2;
  return IsoPolyRun(q);
}

int32_t TQXcalc::IsoPoly4(const std::string& fileName, float maxcost, int32_t nodenum, double x1, double y1, double x2,
                          double y2) {
  IsoPolyRequest q;
  q.fileName = fileName;
  q.mode = vmode::Classes;
  q.maxcost = maxcost;
  q.nodenum = nodenum;
  q.x1 = x1;
  q.y1 = y1;
  q.x2 = x2;
  q.y2 = y2;
  return IsoPolyRun(q);
}

// ---------------------------------------------------------------- hull polygons per step

namespace {

// angle, in degrees, and dist are measured from the middle of the points' bounding box and filled
// once a step's points are complete. onPolygon marks the corners.
struct HullPoint {
  double x = 0, y = 0, angle = 0, dist = 0;
  bool onPolygon = false;
};

// Exact coordinates as a hash key; -0.0 and 0.0 are one point.
struct PointKey {
  double x, y;
  bool operator==(const PointKey& o) const { return x == o.x && y == o.y; }
};
struct PointKeyHash {
  size_t operator()(const PointKey& k) const {
    // Adding 0.0 turns -0.0 into 0.0, so keys that compare equal also hash equal, as unordered_set
    // requires.
    const double x = k.x + 0.0, y = k.y + 0.0;
    return std::hash<double>()(x) * 1000003u ^ std::hash<double>()(y);
  }
};

// Degrees counter-clockwise from the positive x axis. atan covers half the circle, hence the
// corrections: (-1, 1) around the origin gives -45 + 180 = 135, and (1, -1) gives -45 + 360 = 315.
double AngleAround(double x, double y, double cx, double cy) {
  if (x == cx) return y > cy ? 90 : y < cy ? 270 : 0;
  double a = std::atan((y - cy) / (x - cx)) * 180 / std::numbers::pi;
  if (x < cx)
    a += 180;
  else if (y < cy)
    a += 360;
  return a;
}

// Marks the points of the convex hull (monotone chain; points on a straight hull edge stay off).
void MarkHull(std::vector<HullPoint>& p) {
  const size_t n = p.size();
  if (n == 3) {
    for (HullPoint& h : p) h.onPolygon = true;
    return;
  }
  std::vector<size_t> order(n);
  // Indices are sorted instead of the points, because the caller relies on p staying in angle
  // order.
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return p[a].x < p[b].x || (p[a].x == p[b].x && p[a].y < p[b].y); });
  // Positive for a left turn: o = (0, 0), a = (1, 0), b = (1, 1) gives 1. The loops drop the
  // middle point at 0 or less, a straight line or a right turn.
  auto cross = [&](size_t o, size_t a, size_t b) {
    return (p[a].x - p[o].x) * (p[b].y - p[o].y) - (p[a].y - p[o].y) * (p[b].x - p[o].x);
  };
  std::vector<size_t> hull(2 * n);
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], order[i]) <= 0) --k;
    hull[k++] = order[i];
  }
  // The upper chain runs back from right to left, starting at n - 2 as the rightmost point is
  // already in. t keeps its pops from reaching into the lower chain.
  for (size_t i = n - 1, t = k + 1; i-- > 0;) {
    while (k >= t && cross(hull[k - 2], hull[k - 1], order[i]) <= 0) --k;
    hull[k++] = order[i];
  }
  for (size_t i = 0; i + 1 < k; ++i) p[hull[i]].onPolygon = true;
}

}  // namespace

// One search covers all steps. For each step the points reached are collected, their hull is
// marked and, with convex > 0, outlying points are added; writing starts only after the last
// polygon is built.
int32_t TQXcalc::IsoPoly1new(const std::string& fileName, int32_t node, bool doughnut, float convex) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!net_->CheckNode(node)) return err::OutOfBounds;
  const int32_t K = steps_.Count();
  if (K == 0) return err::OutOfBounds;
  const float largest = LargestLinkCost();
  const double S = steps_.Get(K - 1);
  // Searching one largest link cost past the last step gives links that cross it a cost at both
  // ends, which the interpolation needs.
  const int32_t rc = ShortestPathTree(node, kTreeAll, 0, 100, 0, static_cast<float>(S + largest));
  if (rc != 0) return rc;
  std::unique_ptr<TGISWrite> w;
  try {
    w = CreateGISWrite(gisFormat_ != gf_None ? gisFormat_ : net_->GISFormat(), featureArray_.get());
    w->CompactMIF = net_->CompactMIF();
    w->BaseFileName = fileName;
    w->CoordSys = net_->GetCoordsys();
    w->EPSGCode = net_->Epsg();
    w->Open(2, 1);
    w->AddField("cost1", 5, 20, 5);
    w->AddField("cost2", 5, 20, 5);
    const int32_t N = net_->NodeMax(), L = net_->LinkMax();
    // Kept for all steps, since a step's polygon is compared with the previous one and may take it
    // as a hole. A count above 2 means that the step has a polygon.
    std::vector<TSegments> polygons(static_cast<size_t>(K));
    std::vector<size_t> counts(static_cast<size_t>(K), 0);
    std::vector<HullPoint> pts;
    std::unordered_set<PointKey, PointKeyHash> seen;
    for (int32_t k = 0; k < K; ++k) {
      const double s = steps_.Get(k);
      pts.clear();
      seen.clear();
      auto add = [&](double x, double y) {
        if (!seen.insert(PointKey{x, y}).second) return;
        pts.push_back(HullPoint{x, y});
      };
      for (int32_t v = 1; v <= N; ++v)
        if (NodeCost(v) <= s) add(net_->NodeCoordX(v), net_->NodeCoordY(v));
      for (int32_t l = 1; l <= L; ++l) {
        if (!net_->CheckLink(l)) continue;
        const int32_t f = net_->RawFromNode(l), t = net_->RawToNode(l);
        const double A = NodeCost(f), B = NodeCost(t);
        // Strict on both sides: an end whose cost equals s was already added as a node. It also
        // rules out A = B, so the division below has a non-zero divisor.
        if (!((A < s && s < B) || (B < s && s < A))) continue;
        // With A = 8, B = 12 and s = 10, r is 0.5 and the point lies halfway along the straight
        // line between the nodes.
        const double r = (s - A) / (B - A);
        const double x0 = net_->NodeCoordX(f), y0 = net_->NodeCoordY(f);
        add(x0 + r * (net_->NodeCoordX(t) - x0), y0 + r * (net_->NodeCoordY(t) - y0));
      }
      counts[static_cast<size_t>(k)] = pts.size();
      if (pts.size() <= 2) continue;
      double minX = HUGE_VAL, maxX = -HUGE_VAL, minY = HUGE_VAL, maxY = -HUGE_VAL;
      for (const HullPoint& p : pts) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
      }
      const double cx = (minX + maxX) / 2, cy = (minY + maxY) / 2;
      for (HullPoint& p : pts) {
        p.angle = AngleAround(p.x, p.y, cx, cy);
        p.dist = net_->AirDistPos(p.x, p.y, cx, cy);
      }
      // The order by angle serves twice: neighbours in the list are neighbours around the centre,
      // and the corners come out in ring order.
      std::sort(pts.begin(), pts.end(), [](const HullPoint& a, const HullPoint& b) { return a.angle < b.angle; });
      MarkHull(pts);
      const size_t n = pts.size();
      if (convex > 0) {
        // The shorter way round the circle: 350 and 10 are 20 apart, not 340.
        auto gap = [](double a, double b) {
          const double d = std::fabs(a - b);
          return std::min(d, 360 - d);
        };
        const TSegments* previous =
            k > 0 && counts[static_cast<size_t>(k) - 1] > 2 ? &polygons[static_cast<size_t>(k) - 1] : nullptr;
        // A point off the hull can become a corner when no other within convex degrees on either
        // side lies farther from the centre. With convex = 30, a point at 100 degrees is compared
        // with those between 70 and 130.
        for (size_t i = 0; i < n; ++i) {
          if (pts[i].onPolygon) continue;
          bool farthest = true;
          for (size_t d = 1; d < n && farthest; ++d) {
            const size_t j = (i + d) % n;
            if (gap(pts[i].angle, pts[j].angle) >= convex) break;
            if (pts[j].dist > pts[i].dist) farthest = false;
          }
          for (size_t d = 1; d < n && farthest; ++d) {
            const size_t j = (i + n - d) % n;
            if (gap(pts[i].angle, pts[j].angle) >= convex) break;
            if (pts[j].dist > pts[i].dist) farthest = false;
          }
          if (!farthest) continue;
          if (previous) {
            // The nearest corners on either side, including ones added earlier in this loop, would
            // be the ends of two new edges. If one of these crosses the previous step's polygon,
            // the point is left out. The hull's marks make both searches end.
            size_t after = (i + 1) % n, before = (i + n - 1) % n;
            while (!pts[after].onPolygon) after = (after + 1) % n;
            while (!pts[before].onPolygon) before = (before + n - 1) % n;
            if (SegmentCrossesPart(*previous, pts[i].x, pts[i].y, pts[after].x, pts[after].y) ||
                SegmentCrossesPart(*previous, pts[i].x, pts[i].y, pts[before].x, pts[before].y))
              continue;
          }
          pts[i].onPolygon = true;
        }
      }
      TSegments& poly = polygons[static_cast<size_t>(k)];
      poly.Points.clear();
      for (const HullPoint& p : pts)
        if (p.onPolygon) poly.Points.push_back({p.x, p.y});
      poly.Points.push_back(poly.Points.front());
      poly.Count = static_cast<int32_t>(poly.Points.size()) - 1;
      // The polygon needs three distinct corners; points on one line give none.
      if (poly.Count < 3) counts[static_cast<size_t>(k)] = 0;
    }
    static constexpr uint32_t kFill[4] = {0xFF00FF, 0xFFFF00, 0xFFA850, 0xFF0000};
    int32_t written = 0;
    // The last step is written first, so that the areas of earlier steps lie on top when objects
    // are drawn in file order.
    for (int32_t k = K - 1; k >= 0; --k) {
      if (counts[static_cast<size_t>(k)] <= 2) continue;
      w->Brush = MakeBrush(kFill[(k + 1) % 4]);
      TSegments outer = polygons[static_cast<size_t>(k)];
      if (!IsClockwise(outer)) ReversePart(outer);
      const std::string upper = GISFloatToStr(steps_.Get(k));
      // With steps 10 and 20, the object for 20 gets the polygon of 10 as its hole and the costs
      // 10 and 20; without doughnut it is whole and runs from 0 to 20.
      if (doughnut && k > 0 && counts[static_cast<size_t>(k) - 1] > 2 && steps_.Get(k - 1) != 0) {
        // Copied, because the next round needs the same polygon clockwise as its outer ring, while
        // a hole runs the other way.
        TSegments inner = polygons[static_cast<size_t>(k) - 1];
        if (IsClockwise(inner)) ReversePart(inner);
        w->BeginObjectAuto(2, GISFloatToStr(steps_.Get(k - 1)) + "," + upper);
        w->WritePartAuto(0, outer);
        w->WritePartAuto(1, inner);
      } else {
        const std::string lower = doughnut && k > 0 ? GISFloatToStr(steps_.Get(k - 1)) : "0";
        w->BeginObjectAuto(1, lower + "," + upper);
        w->WritePartAuto(0, outer);
      }
      ++written;
    }
    if (written == 0) {
      w->DeleteFiles();
      return err::IsoStepsTooBig;
    }
    w->Close();
    return err::NoError;
  } catch (const std::bad_alloc&) {
    // Close may throw as well; that is swallowed so that the code of the first failure is
    // returned.
    if (w) try {
        w->Close();
      } catch (...) {
      }
    return err::OutOfMemory;
  } catch (const std::ios_base::failure&) {
    if (w) try {
        w->Close();
      } catch (...) {
      }
    return err::FileError;
  } catch (...) {
    if (w) try {
        w->Close();
      } catch (...) {
      }
    return err::General;
  }
}

}  // namespace qx
