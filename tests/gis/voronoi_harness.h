// A Voronoi run over sites given in memory, written into a feature table, and the brute-force
// references the tests hold its output against.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gis/qxgiswriter.h"
#include "gis/qxvoronoi.h"
#include "gis/qxvpoly.h"

namespace qxtest {

struct TSite {
  double x, y, cost;
  int32_t id;
};

class TMemVoronoi : public qx::TVoronoi {
 public:
  std::vector<TSite> Sites;
  std::vector<double> Limits;              // band limits, ascending
  std::vector<qx::TFloatPoint> Centres;    // start points the bands must contain
  bool OwnExtent = false;                  // keep MinX..MaxY as set by the test
  std::vector<int32_t> Progress;

  void LoadSites() override {
    SiteCount = static_cast<int32_t>(Sites.size());
    SiteX.resize(Sites.size());
    SiteY.resize(Sites.size());
    SiteID.resize(Sites.size());
    if (OutputMode != qx::vmode::Classes) SiteCost.resize(Sites.size());
    double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
    for (size_t i = 0; i < Sites.size(); ++i) {
      SiteX[i] = Sites[i].x;
      SiteY[i] = Sites[i].y;
      SiteID[i] = Sites[i].id;
      if (OutputMode != qx::vmode::Classes) SiteCost[i] = Sites[i].cost;
      minX = std::min(minX, Sites[i].x);
      maxX = std::max(maxX, Sites[i].x);
      minY = std::min(minY, Sites[i].y);
      maxY = std::max(maxY, Sites[i].y);
    }
    if (!OwnExtent) {
      if (Sites.empty()) minX = maxX = minY = maxY = 0;
      MinX = minX;
      MaxX = maxX;
      MinY = minY;
      MaxY = maxY;
    }
  }
  int32_t CenterCount() override { return static_cast<int32_t>(Centres.size()); }
  void GetCenter(int32_t index, double& x, double& y) override {
    x = Centres[static_cast<size_t>(index) - 1].x;
    y = Centres[static_cast<size_t>(index) - 1].y;
  }
  int32_t BandCount() override {
    return OutputMode == qx::vmode::Bands ? static_cast<int32_t>(Limits.size()) : qx::TVoronoi::BandCount();
  }
  double BandLimit(int32_t index) override { return Limits[static_cast<size_t>(index) - 1]; }
  double PointDistance(const qx::TFloatPoint& a, const qx::TFloatPoint& b) override {
    return std::hypot(a.x - b.x, a.y - b.y);
  }
  void DoProgress(int32_t percent) override { Progress.push_back(percent); }

  // Runs the given mode into a fresh feature table.
  qx::TGISArray Run(uint8_t mode) {
    qx::TGISArray table;
    OutputMode = mode;
    OutputFormat = qx::gf_Array;
    OutputArray = &table;
    SiteCount = static_cast<int32_t>(Sites.size());
    Execute();
    return table;
  }
};

inline int32_t IntValue(const qx::TRec& r, size_t field) { return std::get<int32_t>(r.Values[field]); }
inline double FloatValue(const qx::TRec& r, size_t field) { return std::get<double>(r.Values[field]); }

inline qx::TSegments Ring(const qx::TFloatPointArray& points) {
  qx::TSegments s;
  s.Points = points;
  s.Count = static_cast<int32_t>(points.size()) - 1;
  return s;
}

// Even-odd containment over every ring of a feature.
inline bool InFeature(const qx::TRec& r, double x, double y) {
  bool inside = false;
  for (const auto& part : r.Parts)
    if (qx::PointInRing(Ring(part), x, y)) inside = !inside;
  return inside;
}

inline double SignedArea(const qx::TFloatPointArray& p) {
  double a = 0;
  for (size_t i = 0; i + 1 < p.size(); ++i) a += p[i].x * p[i + 1].y - p[i + 1].x * p[i].y;
  return a / 2;
}

// Index of the nearest site, and the gap to the nearest site for which `other` holds (infinity
// when none); probes with a small gap sit on a boundary and prove nothing.
template <typename Other>
inline size_t Nearest(const std::vector<TSite>& sites, double x, double y, Other other, double& gap) {
  size_t best = 0;
  double bestD = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < sites.size(); ++i) {
    const double d = std::hypot(sites[i].x - x, sites[i].y - y);
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  }
  double second = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < sites.size(); ++i)
    if (i != best && other(sites[best], sites[i])) second = std::min(second, std::hypot(sites[i].x - x, sites[i].y - y));
  gap = second - bestD;
  return best;
}

}  // namespace qxtest
