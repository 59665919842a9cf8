// Drive-time polygons: the Voronoi diagram of the nodes (and extra points along the links) that the
// calculator's last search reached, cut into cost bands, single coloured cells or the areas of
// the list entries that reach them first.
#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <string>

#include "engine/qxsearch.h"
#include "gis/qxgeometry.h"
#include "gis/qxvoronoi.h"

namespace qx {

namespace {

// Strictly inside the window on both axes.
bool Inside(double x, double y, double x1, double x2, double y1, double y2) {
  return x > x1 && x < x2 && y > y1 && y < y2;
}

}  // namespace

// The engine's Voronoi run fed from a calculator's last search.
class TQXVoronoi : public TVoronoi {
 public:
  TQXVoronoi(TQXcalc& calc, int32_t progressStart) : calc_(calc) {
    ProgressStart = progressStart;
    last_ = progressStart;
  }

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
    const TQXnetBase& n = *calc_.GetNet();
    const bool window = HasWindow();
    const bool results = calc_.NodeResultsHeld();
    const bool classes = OutputMode == vmode::Classes;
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

  int32_t CountSites() const {
    int32_t k = 0;
    ForEachSite([&](double, double, double, int32_t) { ++k; });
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
      if (k >= SiteX.size()) GrowTo(k + 1);
      SiteX[k] = x;
      SiteY[k] = y;
      if (OutputMode != vmode::Classes) SiteCost[k] = cost;
      SiteID[k] = id;
      ++k;
    };
    ForEachSite(put);
    if (startIsPosition) {
      double x = 0, y = 0;
      n.Location2Coordinate(startLink, startPercent, x, y);
      put(x, y, 0.0, 1);
      MinX = std::min(MinX, x);
      MaxX = std::max(MaxX, x);
      MinY = std::min(MinY, y);
      MaxY = std::max(MaxY, y);
    }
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
    const TQXnetBase& n = *calc_.GetNet();
    const double s = calc_.AddNodes() / n.UnitDivisor();
    const double L = n.RawLength(l);
    if (!(L > s)) return;
    const int32_t k = static_cast<int32_t>(std::trunc(L / s));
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
  return static_cast<size_t>(node) < nodeResult_.size() ? nodeResult_[static_cast<size_t>(node)] : 0;
}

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
  if (addNodes_ > 0 && largestLinkCost_ == 0) LargestLinkCost();

  // The search.
  const double S = q.mode == vmode::Bands ? steps_.Get(steps_.Count() - 1) : q.maxcost;
  float limit = 0;
  if (q.mode == vmode::Bands)
    limit = static_cast<float>(S + largestLinkCost_);
  else if (q.maxcost != 0)
    limit = static_cast<float>(q.maxcost + LargestLinkCost());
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
      double l = 0, m = 0;
      if (q.mode == vmode::Bands) {
        double h = 1;
        if (costTime_ != 0) {
          const double V = net_->MaxSpeed();
          h = (costDist_ + 60 / V * costTime_) / (costDist_ + costTime_);
        }
        l = q.buffer / net_->ResultFactor() + (S / h) / net_->UnitFactor();
        m = l;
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
      v.x1 = x1;
      v.x2 = x2;
      v.y1 = y1;
      v.y2 = y2;
    }
    v.OutputMode = q.mode;
    v.CostLimit = q.mode == vmode::Bands ? S : q.maxcost;
    v.SiteCount = window ? v.CountSites() : net_->NodeMax() + std::max(0, AddNodesCount());
    if (position) ++v.SiteCount;
    lastIsoSites_ = 0;
    if (q.mode == vmode::Cells && v.SiteCount == 0) return err::NoError;
    v.OutputFileName = q.fileName;
    v.OutputFormat = gisFormat_ != gf_None ? gisFormat_ : net_->GISFormat();
    v.OutputArray = &gisArray_;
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
    lastIsoSites_ = v.SiteCount;
    return result;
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

}  // namespace qx
