// Spatial index and coordinate snapping, against brute-force searches over every link and node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "optional_fixture.h"
#include "engine/qxmain2.h"
#include "engine/qxutil2.h"

using namespace qx;
namespace nw = qx::netwriter;

namespace {

constexpr double kR = kPi / 180;

// ---------------------------------------------------------------- references

struct V3 {
  double x, y, z;
};
V3 ToV3(double lon, double lat) {
  return {std::cos(lat * kR) * std::cos(lon * kR), std::cos(lat * kR) * std::sin(lon * kR), std::sin(lat * kR)};
}
double Angle(const V3& a, const V3& b) {
  const V3 c{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
  return std::atan2(std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z), a.x * b.x + a.y * b.y + a.z * b.z);
}

// Distance from P to the segment A-B: planar by clamped projection, on the sphere by a
// golden-section search along the arc (slerp), in kilometres.
// Segments that cannot come nearer than `bound` (kilometres) are not searched.
double RefSegment(bool sphere, const TFloatPoint& p, const TFloatPoint& a, const TFloatPoint& b,
                  double bound = INFINITY) {
  if (!sphere) {
    const double ex = b.x - a.x, ey = b.y - a.y, l2 = ex * ex + ey * ey;
    double t = l2 > 0 ? ((p.x - a.x) * ex + (p.y - a.y) * ey) / l2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * ex), p.y - (a.y + t * ey));
  }
  const V3 pv = ToV3(p.x, p.y), av = ToV3(a.x, a.y), bv = ToV3(b.x, b.y);
  const double w = Angle(av, bv);
  if ((Angle(pv, av) - w) * kEarthRadiusKm > bound * (1 + 1e-9) + 1e-9) return INFINITY;
  auto f = [&](double t) {
    if (w == 0) return Angle(pv, av);
    const double s = std::sin(w), ca = std::sin((1 - t) * w) / s, cb = std::sin(t * w) / s;
    return Angle(pv, {ca * av.x + cb * bv.x, ca * av.y + cb * bv.y, ca * av.z + cb * bv.z});
  };
  double lo = 0, hi = 1;
  const double g = (std::sqrt(5.0) - 1) / 2;
  double m1 = hi - g * (hi - lo), m2 = lo + g * (hi - lo), f1 = f(m1), f2 = f(m2);
  for (int i = 0; i < 80; ++i) {
    if (f1 < f2) {
      hi = m2;
      m2 = m1;
      f2 = f1;
      m1 = hi - g * (hi - lo);
      f1 = f(m1);
    } else {
      lo = m1;
      m1 = m2;
      f1 = f2;
      m2 = lo + g * (hi - lo);
      f2 = f(m2);
    }
  }
  return std::min({f1, f2, f(0), f(1)}) * kEarthRadiusKm;
}

// Every link's polyline, read once (reads of uncached shapes are slow under Wine).
struct Shapes {
  std::vector<TSegments> links;
  explicit Shapes(const TQXnetBase& n) : links(static_cast<size_t>(n.LinkMax()) + 1) {
    for (int32_t l = 1; l <= n.LinkMax(); ++l) n.LinkPoints(l, links[static_cast<size_t>(l)]);
  }
};

double RefLink(const TQXnetBase& n, const Shapes& shapes, int32_t l, const TFloatPoint& p, double bound = INFINITY) {
  const TSegments& s = shapes.links[static_cast<size_t>(l)];
  double best = INFINITY;
  for (int32_t i = 0; i < s.Count; ++i)
    best = std::min(best, RefSegment(n.Coord() == LatLong, p, s.Points[static_cast<size_t>(i)],
                                     s.Points[static_cast<size_t>(i) + 1], std::min(best, bound)));
  return best;
}

double RefPointKm(const TFloatPoint& p, const TFloatPoint& q) {
  return Angle(ToV3(p.x, p.y), ToV3(q.x, q.y)) * kEarthRadiusKm;
}

double RefNodeDistance(const TQXnetBase& n, int32_t node, const TFloatPoint& p) {
  if (n.Coord() == LatLong) return Angle(ToV3(p.x, p.y), ToV3(n.NodeCoordX(node), n.NodeCoordY(node))) * kEarthRadiusKm;
  return std::hypot(p.x - n.NodeCoordX(node), p.y - n.NodeCoordY(node));
}

// Checks both searches at p against every link and node not excluded.
void CheckPoint(const TQXnetBase& n, const Shapes& shapes, const TFloatPoint& p, const std::vector<bool>& nodeExcluded,
                double tolerance) {
  SCOPED_TRACE(::testing::Message() << "point " << p.x << " " << p.y);
  double bestLink = INFINITY;
  for (int32_t l = 1; l <= n.LinkMax(); ++l)
    if (n.CheckLink(l) && !n.Coordinate2LocationIgnoreGet(l)) bestLink = std::min(bestLink, RefLink(n, shapes, l, p, bestLink));
  double bestNode = INFINITY;
  for (int32_t i = 1; i <= n.NodeMax(); ++i)
    if (!nodeExcluded[static_cast<size_t>(i)]) bestNode = std::min(bestNode, RefNodeDistance(n, i, p));

  int32_t link = 0, side = 0, node = 0;
  double percent = 0, dist = 0, sx = 0, sy = 0, ndist = 0;
  const int32_t rc = n.Coordinate2Location(p.x, p.y, link, percent, side, dist, sx, sy);
  if (std::isinf(bestLink)) {
    EXPECT_EQ(rc, -45);
  } else {
    ASSERT_EQ(rc, 0);
    EXPECT_NEAR(dist, bestLink, tolerance);
    EXPECT_NEAR(RefLink(n, shapes, link, p), bestLink, tolerance) << "link " << link;
    EXPECT_FALSE(n.Coordinate2LocationIgnoreGet(link));
    EXPECT_GE(percent, 0);
    EXPECT_LE(percent, 1);
    // The snapped point lies on the link, at the distance reported.
    EXPECT_NEAR(n.Coord() == LatLong ? RefPointKm(p, {sx, sy}) : std::hypot(p.x - sx, p.y - sy), dist,
                tolerance);
  }
  const int32_t nrc = n.Coordinate2Node(p.x, p.y, node, ndist);
  if (std::isinf(bestNode)) {
    EXPECT_EQ(nrc, -45);
  } else {
    ASSERT_EQ(nrc, 0);
    EXPECT_FALSE(nodeExcluded[static_cast<size_t>(node)]);
    EXPECT_NEAR(RefNodeDistance(n, node, p), bestNode, tolerance) << "node " << node;
    EXPECT_NEAR(ndist, bestNode, tolerance);
  }
}

// ---------------------------------------------------------------- fixtures

// Links between points of a pool (so that nodes are shared), with up to three inner points.
qxfix::Lines RandomPlanar(qxfix::Rng& rng, int links) {
  std::vector<TFloatPoint> pool;
  for (int i = 0; i < links * 2 / 3; ++i) pool.push_back({rng.In(0, 100), rng.In(0, 100)});
  qxfix::Lines lines;
  while (static_cast<int>(lines.size()) < links) {
    const TFloatPoint a = pool[rng.Next() % pool.size()], b = pool[rng.Next() % pool.size()];
    if (std::hypot(a.x - b.x, a.y - b.y) > 15) continue;
    std::vector<double> l{a.x, a.y};
    const int inner = static_cast<int>(rng.Next() % 4);
    for (int i = 1; i <= inner; ++i) {
      const double t = static_cast<double>(i) / (inner + 1);
      l.insert(l.end(), {a.x + t * (b.x - a.x) + rng.In(-2, 2), a.y + t * (b.y - a.y) + rng.In(-2, 2)});
    }
    l.insert(l.end(), {b.x, b.y});
    lines.push_back(l);
  }
  lines.push_back({});  // a skipped object
  return lines;
}

// Links on the sphere between pool points closer than maxArc degrees (and, when maxLonSpan is
// set, with longitudes no further apart), inner points on the arc with a little jitter.
qxfix::Lines RandomSphere(qxfix::Rng& rng, int links, const std::function<TFloatPoint()>& point, double maxArc,
                          double maxLonSpan = 360) {
  std::vector<TFloatPoint> pool;
  for (int i = 0; i < links * 2 / 3; ++i) pool.push_back(point());
  qxfix::Lines lines;
  while (static_cast<int>(lines.size()) < links) {
    const TFloatPoint a = pool[rng.Next() % pool.size()], b = pool[rng.Next() % pool.size()];
    const V3 av = ToV3(a.x, a.y), bv = ToV3(b.x, b.y);
    const double w = Angle(av, bv);
    if (w == 0 || w > maxArc * kR || std::fabs(a.x - b.x) > maxLonSpan) continue;
    std::vector<double> l{a.x, a.y};
    const int inner = static_cast<int>(rng.Next() % 3);
    for (int i = 1; i <= inner; ++i) {
      const double t = static_cast<double>(i) / (inner + 1), s = std::sin(w);
      const double ca = std::sin((1 - t) * w) / s, cb = std::sin(t * w) / s;
      const V3 m{ca * av.x + cb * bv.x, ca * av.y + cb * bv.y, ca * av.z + cb * bv.z};
      const double lat = std::asin(std::clamp(m.z, -1.0, 1.0)) / kR + rng.In(-0.05, 0.05);
      const double lon = std::atan2(m.y, m.x) / kR;
      l.insert(l.end(), {lon, std::clamp(lat, -89.9, 89.9)});
    }
    l.insert(l.end(), {b.x, b.y});
    lines.push_back(l);
  }
  return lines;
}

// Leaves a share of the links out of snapping, and the nodes of type 2 with them.
std::vector<bool> IgnoreSome(TQXnetBase& n, qxfix::Rng& rng, double share) {
  for (int32_t l = 1; l <= n.LinkMax(); ++l)
    if (rng.Unit() < share) n.Coordinate2LocationIgnoreSet(l);
  n.Coordinate2NodeIgnoreUpdate(2);
  std::vector<bool> excluded(static_cast<size_t>(n.NodeMax()) + 1, false);
  for (int32_t l = 1; l <= n.LinkMax(); ++l)
    if (n.Coordinate2LocationIgnoreGet(l)) {
      excluded[static_cast<size_t>(n.Link2FromNode(l))] = true;
      excluded[static_cast<size_t>(n.Link2ToNode(l))] = true;
    }
  return excluded;
}

}  // namespace

// ---------------------------------------------------------------- brute-force agreement

TEST(Snapping, AgreesWithBruteForceOnPlanarNetworks) {
  struct Variant {
    int32_t key;
    bool cached;
    int32_t perCell;
  };
  for (const Variant v : {Variant{0, true, 4}, Variant{123456, false, 4}, Variant{0, false, 50}}) {
    SCOPED_TRACE(::testing::Message() << "key " << v.key << " cached " << v.cached << " per cell " << v.perCell);
    qxfix::Rng rng{11};
    qxfix::Folder f;
    qxfix::Write(f, RandomPlanar(rng, 300), XYKm, v.key, v.perCell);
    TQXnetBase n;
    qxfix::Load(n, f.dir.Dir(), XYKm, v.key, v.cached);
    ASSERT_TRUE(n.SpatialIndexLoaded());
    ASSERT_GT(n.Grid().cells, v.perCell == 4 ? 40 : 3);
    std::vector<TFloatPoint> points;
    for (int i = 0; i < 150; ++i) points.push_back({rng.In(-15, 115), rng.In(-15, 115)});
    for (int i = 0; i < 20; ++i) {  // on nodes and on inner vertices
      const int32_t node = static_cast<int32_t>(1 + rng.Next() % static_cast<uint64_t>(n.NodeMax()));
      points.push_back({n.NodeCoordX(node), n.NodeCoordY(node)});
      const auto& p = f.net.shapeXY;
      const size_t k = 2 * (rng.Next() % (p.size() / 2));
      points.push_back({p[k], p[k + 1]});
    }
    const Shapes shapes(n);
    std::vector<bool> none(static_cast<size_t>(n.NodeMax()) + 1, false);
    for (const auto& p : points) CheckPoint(n, shapes, p, none, 1e-9);
    const auto excluded = IgnoreSome(n, rng, 0.3);
    for (const auto& p : points) CheckPoint(n, shapes, p, excluded, 1e-9);
  }
}

TEST(Snapping, AgreesWithBruteForceAcrossTheDateLine) {
  qxfix::Rng rng{21};
  auto point = [&]() -> TFloatPoint {
    const double lon = rng.In(170, 190);
    return {lon > 180 ? lon - 360 : lon, rng.In(-20, 20)};
  };
  qxfix::Folder f;
  qxfix::Write(f, RandomSphere(rng, 250, point, 4), LatLong, 0, 4);
  TQXnetBase n;
  qxfix::Load(n, f.dir.Dir(), LatLong, 0, true);
  std::vector<TFloatPoint> points;
  for (int i = 0; i < 120; ++i) {
    const double lon = rng.In(172, 188);
    points.push_back({lon > 180 ? lon - 360 : lon, rng.In(-22, 22)});
  }
  points.push_back({180, 0});
  points.push_back({-180, 5});
  const Shapes shapes(n);
  std::vector<bool> none(static_cast<size_t>(n.NodeMax()) + 1, false);
  for (const auto& p : points) CheckPoint(n, shapes, p, none, 1e-6);
  const auto excluded = IgnoreSome(n, rng, 0.4);
  for (const auto& p : points) CheckPoint(n, shapes, p, excluded, 1e-6);
}

// The spatial index files a link in the cells of its segments drawn straight in longitude and
// latitude; near a pole a great-circle arc that spans many degrees of longitude bulges far from
// that line (over the pole, even), into cells that do not list it. Road networks have short
// segments; so do these fixtures: at most 4 degrees of longitude per segment.
TEST(Snapping, AgreesWithBruteForceNearThePoles) {
  for (double pole : {1.0, -1.0}) {
    SCOPED_TRACE(pole);
    qxfix::Rng rng{pole > 0 ? 31u : 32u};
    auto point = [&]() -> TFloatPoint { return {rng.In(-180, 180), pole * rng.In(78, 89.8)}; };
    qxfix::Folder f;
    qxfix::Write(f, RandomSphere(rng, 250, point, 2.5, 4), LatLong, 0, 4);
    TQXnetBase n;
    qxfix::Load(n, f.dir.Dir(), LatLong, 0, false);
    std::vector<TFloatPoint> points;
    for (int i = 0; i < 150; ++i) points.push_back({rng.In(-180, 180), pole * rng.In(80, 90)});
    points.push_back({0, pole * 90});
    const Shapes shapes(n);
    std::vector<bool> none(static_cast<size_t>(n.NodeMax()) + 1, false);
    for (const auto& p : points) CheckPoint(n, shapes, p, none, 1e-6);
    const auto excluded = IgnoreSome(n, rng, 0.4);
    for (const auto& p : points) CheckPoint(n, shapes, p, excluded, 1e-6);
  }
}

// A few tight clusters of links with wide empty stretches of cells between them: the searches
// start their rings where the nearest filled cell lies and pass over empty cells, so points far
// out in the empty stretches, at the grid's edges and just beside a cluster must still find what
// measuring every link and node finds, also with most of a cluster left out of snapping.
TEST(Snapping, AgreesWithBruteForceAcrossEmptyStretches) {
  for (const bool sphere : {false, true}) {
    SCOPED_TRACE(sphere ? "LatLong" : "planar");
    qxfix::Rng rng{sphere ? 51u : 52u};
    // planar: kilometres in a 100 x 100 box; LatLong: the same in hundredths of a degree
    const double unit = sphere ? 0.01 : 1.0, x0 = sphere ? 14.0 : 0.0, y0 = sphere ? 35.5 : 0.0;
    const TFloatPoint clusters[] = {{2, 3}, {97, 8}, {45, 96}, {60, 50}};
    qxfix::Lines lines;
    for (const TFloatPoint& c : clusters)
      for (int k = 0; k < 60; ++k) {
        const double ax = c.x + rng.In(-1.5, 1.5), ay = c.y + rng.In(-1.5, 1.5);
        const double bx = c.x + rng.In(-1.5, 1.5), by = c.y + rng.In(-1.5, 1.5);
        lines.push_back({x0 + ax * unit, y0 + ay * unit, x0 + (ax + bx) / 2 * unit, y0 + (ay + by + 0.3) / 2 * unit,
                         x0 + bx * unit, y0 + by * unit});
      }
    qxfix::Folder f;
    qxfix::Write(f, lines, sphere ? LatLong : XYKm, 0, 1);
    TQXnetBase n;
    qxfix::Load(n, f.dir.Dir(), sphere ? LatLong : XYKm, 0, true);
    ASSERT_TRUE(n.SpatialIndexLoaded());
    ASSERT_GT(n.Grid().cells, 100);
    std::vector<TFloatPoint> points;
    for (int i = 0; i < 150; ++i) points.push_back({x0 + rng.In(-10, 110) * unit, y0 + rng.In(-10, 110) * unit});
    for (const TFloatPoint& c : clusters)
      for (double d : {2.0, 5.0, 20.0}) points.push_back({x0 + (c.x + d) * unit, y0 + (c.y - d) * unit});
    points.push_back({x0 + 100 * unit, y0 + 100 * unit});
    points.push_back({x0, y0 + 100 * unit});
    const Shapes shapes(n);
    const double tolerance = sphere ? 1e-6 : 1e-9;
    std::vector<bool> none(static_cast<size_t>(n.NodeMax()) + 1, false);
    for (const auto& p : points) CheckPoint(n, shapes, p, none, tolerance);
    const auto excluded = IgnoreSome(n, rng, 0.7);
    for (const auto& p : points) CheckPoint(n, shapes, p, excluded, tolerance);
  }
}

// ---------------------------------------------------------------- small networks with known answers

namespace {
// 1: (0,0)-(10,0), 2: (10,0)-(10,10), 3: (10,10)-(100,10).
struct Edges {
  qxfix::Folder f;
  TQXnetBase n;
  Edges() {
    qxfix::Write(f, {{0, 0, 10, 0}, {10, 0, 10, 10}, {10, 10, 100, 10}}, XYKm, 0, 1);
    qxfix::Load(n, f.dir.Dir());
  }
};
}  // namespace

TEST(Snapping, NodesAndPositions) {
  Edges e;
  int32_t node = 0, link = 0, side = -1;
  double d = 0, pct = 0, sx = 0, sy = 0;
  ASSERT_EQ(e.n.Coordinate2Node(10, 0, node, d), 0);
  EXPECT_EQ(node, qxfix::NodeAt(e.n, 10, 0));
  EXPECT_EQ(d, 0);

  ASSERT_EQ(e.n.Coordinate2Location(5, 1, link, pct, side, d, sx, sy), 0);
  EXPECT_EQ(link, 1);
  EXPECT_DOUBLE_EQ(pct, 0.5);
  EXPECT_EQ(side, 1);  // left of the link's direction
  EXPECT_DOUBLE_EQ(sx, 5);
  EXPECT_DOUBLE_EQ(sy, 0);
  EXPECT_DOUBLE_EQ(d, 1);
  ASSERT_EQ(e.n.Coordinate2Location(5, -1, link, pct, side, d, sx, sy), 0);
  EXPECT_EQ(side, 0);

  // Beyond the from-node along the line: the from-node, percent 0.
  ASSERT_EQ(e.n.Coordinate2Location(-3, 0, link, pct, side, d, sx, sy), 0);
  EXPECT_EQ(link, 1);
  EXPECT_EQ(pct, 0);
  EXPECT_EQ(sx, 0);
  EXPECT_EQ(sy, 0);
  EXPECT_DOUBLE_EQ(d, 3);
  ASSERT_EQ(e.n.Coordinate2LocationSimple(-3, 0, link, pct), 0);
  EXPECT_EQ(pct, 0.00001);
  ASSERT_EQ(e.n.Coordinate2LocationSimple(105, 10, link, pct), 0);
  EXPECT_EQ(link, 3);
  EXPECT_EQ(pct, 0.99999);
  ASSERT_EQ(e.n.Coordinate2LocationSimple(55, 11, link, pct), 0);
  EXPECT_DOUBLE_EQ(pct, 0.5);

  // The index's box is the network's box.
  EXPECT_DOUBLE_EQ(e.n.BoxMinX(), e.n.Grid().minX);
  EXPECT_DOUBLE_EQ(e.n.BoxMaxX(), e.n.Grid().maxX);
  EXPECT_LT(e.n.BoxMinX(), 0);
}

TEST(Snapping, PositionsOnTheSphere) {
  qxfix::Folder f;
  qxfix::Write(f, {{10, 50, 11, 50}, {11, 50, 11, 51}}, LatLong, 0, 1);
  TQXnetBase n;
  qxfix::Load(n, f.dir.Dir(), LatLong);
  int32_t link = 0, side = -1;
  double pct = 0, d = 0, sx = 0, sy = 0;
  // North of an eastward link is its left: side 0 on LatLong networks, 1 on the right.
  ASSERT_EQ(n.Coordinate2Location(10.5, 50.1, link, pct, side, d, sx, sy), 0);
  EXPECT_EQ(link, 1);
  EXPECT_EQ(side, 0);
  EXPECT_NEAR(pct, 0.5, 1e-9);  // the great circle is symmetric about its middle
  EXPECT_NEAR(sx, 10.5, 1e-9);
  EXPECT_GT(sy, 50);  // the arc bends towards the pole
  EXPECT_NEAR(d, n.AirDistPos(10.5, 50.1, sx, sy), 1e-9);
  ASSERT_EQ(n.Coordinate2Location(10.5, 49.9, link, pct, side, d, sx, sy), 0);
  EXPECT_EQ(side, 1);
  n.SetUnits(Miles);
  double miles = 0;
  ASSERT_EQ(n.Coordinate2Location(10.5, 49.9, link, pct, side, miles, sx, sy), 0);
  EXPECT_NEAR(miles, d / 1.609344, 1e-6);
  // Before the from-node: the from-node, percent 0.
  ASSERT_EQ(n.Coordinate2Location(9.8, 50, link, pct, side, d, sx, sy), 0);
  EXPECT_EQ(pct, 0);
  EXPECT_EQ(sx, 10);
  EXPECT_EQ(sy, 50);
}

TEST(Snapping, CoordinateWindowAndBadNumbers) {
  Edges e;
  int32_t node = 0;
  double d = 0;
  // Box 0..100 in x (widened by 0.1 %): a window of 20 % reaches just beyond -20.
  EXPECT_EQ(e.n.Coordinate2Node(-21, 5, node, d), -62);
  EXPECT_EQ(node, 0);
  EXPECT_EQ(d, 1e38);
  EXPECT_EQ(e.n.Coordinate2Node(-20, 5, node, d), 0);
  EXPECT_EQ(e.n.Coordinate2Node(5, 12, node, d), 0);
  EXPECT_EQ(e.n.Coordinate2Node(5, 12.5, node, d), -62);
  for (double bad : {NAN, INFINITY, -INFINITY}) {
    EXPECT_EQ(e.n.Coordinate2Node(bad, 5, node, d), -30);
    int32_t link, side;
    double pct, sx, sy;
    EXPECT_EQ(e.n.Coordinate2Location(5, bad, link, pct, side, d, sx, sy), -30);
  }
  e.n.SetCoordinateWindow(-1);
  // Points far away still find the nearest node and position (their distances only differ
  // beyond the precision of a Double, so only the ends of the network compete).
  EXPECT_EQ(e.n.Coordinate2Node(-1e300, 0, node, d), 0);
  EXPECT_GE(node, 1);
  EXPECT_EQ(e.n.Coordinate2Node(1e308, 2e307, node, d), 0);
  EXPECT_EQ(node, qxfix::NodeAt(e.n, 100, 10));
  for (double far : {1e300, -1e300, 1e308}) {
    int32_t link, side;
    double pct, sx, sy;
    ASSERT_EQ(e.n.Coordinate2Location(far, far, link, pct, side, d, sx, sy), 0);
    EXPECT_TRUE(pct == 0 || pct == 1) << pct;
    EXPECT_TRUE(sx >= 0 && sx <= 100 && sy >= 0 && sy <= 10) << sx << " " << sy;
  }
  EXPECT_EQ(e.n.Coordinate2Node(NAN, 5, node, d), -30);
  e.n.SetCoordinateWindow(20);
  EXPECT_EQ(e.n.Coordinate2Node(-21, 5, node, d), -62);

  // LatLong: coordinates off the globe.
  qxfix::Folder g;
  qxfix::Write(g, {{10, 10, 11, 11}, {11, 11, 12, 10}}, LatLong, 0, 1);
  TQXnetBase ll;
  qxfix::Load(ll, g.dir.Dir(), LatLong);
  ll.SetCoordinateWindow(-1);
  EXPECT_EQ(ll.Coordinate2Node(181, 10, node, d), -30);
  EXPECT_EQ(ll.Coordinate2Node(10, -90.5, node, d), -30);
  EXPECT_EQ(ll.Coordinate2Node(-180, -90, node, d), 0);
}

TEST(Snapping, IgnoreSets) {
  Edges e;
  int32_t link = 0, side, node = 0;
  double pct, d, sx, sy;
  EXPECT_FALSE(e.n.Coordinate2LocationIgnoreGet(1));
  e.n.Coordinate2LocationIgnoreSet(1);
  EXPECT_TRUE(e.n.Coordinate2LocationIgnoreGet(1));
  ASSERT_EQ(e.n.Coordinate2Location(5, 1, link, pct, side, d, sx, sy), 0);
  EXPECT_NE(link, 1);
  e.n.Coordinate2LocationIgnoreReset(1);
  ASSERT_EQ(e.n.Coordinate2Location(5, 1, link, pct, side, d, sx, sy), 0);
  EXPECT_EQ(link, 1);
  e.n.Coordinate2LocationIgnoreSet(0);  // out of range: nothing
  e.n.Coordinate2LocationIgnoreSet(99);
  EXPECT_FALSE(e.n.Coordinate2LocationIgnoreGet(99));

  // Type 1: nodes whose links are all ignored. Links 1 and 2 leave (0,0) and (10,0) without a link.
  e.n.Coordinate2LocationIgnoreSet(1);
  e.n.Coordinate2LocationIgnoreSet(2);
  e.n.Coordinate2NodeIgnoreUpdate(3);  // no such type
  ASSERT_EQ(e.n.Coordinate2Node(0, 0, node, d), 0);
  EXPECT_EQ(node, qxfix::NodeAt(e.n, 0, 0));
  e.n.Coordinate2NodeIgnoreUpdate(1);
  ASSERT_EQ(e.n.Coordinate2Node(0, 0, node, d), 0);
  EXPECT_EQ(node, qxfix::NodeAt(e.n, 10, 10));
  ASSERT_EQ(e.n.Coordinate2Node(10, 9, node, d), 0);
  EXPECT_EQ(node, qxfix::NodeAt(e.n, 10, 10));
  // Type 2 adds (10,10), an end of link 2; the nodes stay ignored after a reset of the links.
  e.n.Coordinate2NodeIgnoreUpdate(2);
  e.n.Coordinate2LocationIgnoreReset(1);
  e.n.Coordinate2LocationIgnoreReset(2);
  ASSERT_EQ(e.n.Coordinate2Node(10, 9, node, d), 0);
  EXPECT_EQ(node, qxfix::NodeAt(e.n, 100, 10));

  // Everything excluded: the search ends without a candidate.
  for (int32_t l = 1; l <= 3; ++l) e.n.Coordinate2LocationIgnoreSet(l);
  EXPECT_EQ(e.n.Coordinate2Location(5, 1, link, pct, side, d, sx, sy), -45);
  EXPECT_EQ(link, 0);
  EXPECT_EQ(d, 1e38);
  e.n.Coordinate2NodeIgnoreUpdate(1);
  EXPECT_EQ(e.n.Coordinate2Node(5, 1, node, d), -45);
  EXPECT_EQ(node, 0);
}

TEST(Snapping, EqualDistancesGoToTheFirstNodeMet) {
  int32_t node = 0;
  double d = 0;
  {
    // Nodes (1,0) and (3,0) one unit either side of the point, in the cells left and right of
    // its cell: the left column of a ring comes first.
    qxfix::Folder f;
    qxfix::Write(f, {{1, 0, 1, 1}, {3, 0, 3, 1}, {1, 1, 3, 1}}, XYKm, 0, 50);
    TQXnetBase n;
    qxfix::Load(n, f.dir.Dir());
    ASSERT_EQ(n.Grid().nx, 3);
    ASSERT_EQ(n.Coordinate2Node(2, -0.15, node, d), 0);
    EXPECT_EQ(node, qxfix::NodeAt(n, 1, 0));
  }
  {
    // Now (3,0) lies in the point's own cell, searched before (1,0)'s.
    qxfix::Folder f;
    qxfix::Write(f, {{1, 0, 1, 1}, {3, 0, 3, 1}, {3, 0, 4, 0}}, XYKm, 0, 50);
    TQXnetBase n;
    qxfix::Load(n, f.dir.Dir());
    ASSERT_EQ(n.Grid().nx, 3);
    ASSERT_EQ(n.Coordinate2Node(2, -0.15, node, d), 0);
    EXPECT_EQ(node, qxfix::NodeAt(n, 3, 0));
  }
}

TEST(Snapping, MissingFiles) {
  qxfix::Folder f;
  qxfix::Write(f, {{0, 0, 10, 0}, {10, 0, 10, 10}}, XYKm, 0, 0);
  TQXnetBase n;
  int32_t node, link, side;
  double d, pct, sx, sy;
  EXPECT_EQ(n.Coordinate2Node(1, 1, node, d), -10);
  EXPECT_EQ(n.Coordinate2Location(1, 1, link, pct, side, d, sx, sy), -10);
  qxfix::Load(n, f.dir.Dir());
  EXPECT_EQ(n.Coordinate2Node(1, 1, node, d), -44);
  EXPECT_EQ(n.Coordinate2Location(1, 1, link, pct, side, d, sx, sy), -44);
  EXPECT_EQ(n.Coordinate2LocationSimple(1, 1, link, pct), -44);
  EXPECT_FALSE(n.SpatialIndexLoaded());
  n.Coordinate2LocationIgnoreSet(1);
  EXPECT_FALSE(n.Coordinate2LocationIgnoreGet(1));
  EXPECT_DOUBLE_EQ(n.BoxMinX(), 0);  // from coord.bin

  // With an index but no shapes: nodes only. (Unloaded first: an open file cannot be removed on
  // Windows.)
  n.NWunload();
  ASSERT_EQ(nw::WriteSpatialIndex(f.dir.Dir(), f.net), 0);
  ASSERT_TRUE(platform::RemoveFile(f.dir.File("coord3.bin")));
  ASSERT_EQ(n.NWload(), 0);
  EXPECT_EQ(n.Coordinate2Node(1, 1, node, d), 0);
  EXPECT_EQ(n.Coordinate2Location(1, 1, link, pct, side, d, sx, sy), -46);
}

TEST(Snapping, BrokenIndexFilesAreRefused) {
  qxfix::Folder f;
  qxfix::Write(f, {{0, 0, 10, 0}, {10, 0, 10, 10}, {10, 10, 0, 0}}, XYKm, 0, 1);
  const auto good = qxtest::ReadBytes(f.dir.File("spatialindex.bin"));
  const int32_t nx = qxtest::Get<int32_t>(good, 48), ny = qxtest::Get<int32_t>(good, 52);
  const size_t totals = 56, entries = 56 + 4 * static_cast<size_t>(nx * ny);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
  };
  const std::vector<Case> cases = {
      {"no columns", [](auto& b) { qxtest::Put<int32_t>(b, 48, 0); }},
      {"negative rows", [](auto& b) { qxtest::Put<int32_t>(b, 52, -2); }},
      {"more cells than the file holds", [](auto& b) { qxtest::Put<int32_t>(b, 48, 1 << 30); }},
      {"cells wrapping 32 bits", [](auto& b) {
         qxtest::Put<int32_t>(b, 48, 65536);
         qxtest::Put<int32_t>(b, 52, 65536);
       }},
      {"no cell width", [](auto& b) { qxtest::Put<double>(b, 32, 0.0); }},
      {"cell height not a number", [](auto& b) { qxtest::Put<double>(b, 40, NAN); }},
      {"box upside down", [](auto& b) { qxtest::Put<double>(b, 0, 1e9); }},
      {"falling totals", [=](auto& b) { qxtest::Put<int32_t>(b, totals + 4, qxtest::Get<int32_t>(b, totals) - 1); }},
      {"negative total", [=](auto& b) { qxtest::Put<int32_t>(b, totals, -1); }},
      {"an entry 0", [=](auto& b) { qxtest::Put<int32_t>(b, entries, 0); }},
      {"an entry past the nodes", [=](auto& b) { qxtest::Put<int32_t>(b, entries, 1000); }},
      {"a byte too many", [](auto& b) { b.push_back(0); }},
      {"a word too few", [](auto& b) { b.resize(b.size() - 4); }},
      {"header only", [](auto& b) { b.resize(40); }},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    c.edit(bytes);
    qxtest::WriteBytes(f.dir.File("spatialindex.bin"), bytes);
    TQXnetBase n;
    n.SetDirectory(f.dir.Dir());
    EXPECT_EQ(n.NWload(), -31) << c.what;
    EXPECT_TRUE(n.NWLoaded()) << c.what;
    EXPECT_FALSE(n.SpatialIndexLoaded()) << c.what;
    int32_t node;
    double d;
    EXPECT_EQ(n.Coordinate2Node(1, 1, node, d), -44) << c.what;
    EXPECT_DOUBLE_EQ(n.BoxMinX(), 0) << c.what;
    TSegments s;
    EXPECT_EQ(n.LinkPoints(1, s), 0) << c.what;  // the shapes are there all the same
  }
}
