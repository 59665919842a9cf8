// The Voronoi and Delaunay engine against brute force: empty circumcircles and the counts that
// follow from the hull, cells that hold exactly the points nearest to their site, Voronoi edges
// equidistant from their sites, and band polygons that hold exactly the points whose nearest site
// is within the band's limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "gis/qxgeometry.h"
#include "gis/qxvoronoi.h"
#include "gis/qxvpoly.h"
#include "qxtest.h"
#include "voronoi_harness.h"

using namespace qx;
using qxtest::InFeature;
using qxtest::IntValue;
using qxtest::FloatValue;
using qxtest::Nearest;
using qxtest::SignedArea;
using qxtest::TMemVoronoi;
using qxtest::TSite;

namespace {

// The same seed gives the same sites, with identifiers 1 to n in order. The draws stand in a
// braced list, which C++ evaluates from left to right, so x, y and cost take the same random
// numbers with every compiler. As function arguments their order would be open.
std::vector<TSite> RandomSites(uint64_t seed, size_t n, double size = 100) {
  qxtest::Rng rng{{seed}};
  std::vector<TSite> s;
  for (size_t i = 0; i < n; ++i)
    s.push_back({rng.In(0, size), rng.In(0, size), rng.In(0, 50), static_cast<int32_t>(i + 1)});
  return s;
}

// Hull vertices by brute force: i is one when some pair (i, j) has every other site strictly on
// one side. Only for sites without three on a line.
size_t HullSize(const std::vector<TSite>& s) {
  // Inserting i alone is enough: walking the hull counterclockwise, each corner is the start of
  // one hull edge. The set absorbs repeats. The work grows with the cube of the site count, which
  // is fine for the 40 sites used at most.
  std::set<size_t> hull;
  for (size_t i = 0; i < s.size(); ++i)
    for (size_t j = 0; j < s.size(); ++j) {
      if (i == j) continue;
      bool allLeft = true;
      for (size_t k = 0; k < s.size() && allLeft; ++k) {
        if (k == i || k == j) continue;
        const double cross = (s[j].x - s[i].x) * (s[k].y - s[i].y) - (s[j].y - s[i].y) * (s[k].x - s[i].x);
        // The cross product is positive when k lies left of the line from i to j. A value of 0,
        // three sites on a line, rejects the pair, which is why such inputs would be miscounted.
        allLeft = cross > 0;
      }
      if (allLeft) hull.insert(i);
    }
  return hull.size();
}

// The result refers into the vector passed in, so it must not outlive it. With repeated
// identifiers the first match wins, and an unknown identifier throws, which fails the test that
// asked.
const TSite& ById(const std::vector<TSite>& s, int32_t id) {
  for (const TSite& t : s)
    if (t.id == id) return t;
  throw std::runtime_error("no site " + std::to_string(id));
}

using Edge = std::pair<int32_t, int32_t>;
// The smaller identifier goes first, so that an edge compares equal whichever end was written
// first.
Edge MakeEdge(int32_t a, int32_t b) { return a < b ? Edge{a, b} : Edge{b, a}; }

// Checks a mode-1 table against the sites: real, clockwise triangles on the right sites, each
// with an empty circumcircle; returns their edges.
std::set<Edge> CheckTriangles(const TGISArray& t, const std::vector<TSite>& sites, double scale) {
  std::set<Edge> edges;
  std::set<std::array<int32_t, 3>> seen;
  for (int32_t r = 0; r < t.Count; ++r) {
    const TRec& rec = t.Records[static_cast<size_t>(r)];
    // Field 0 holds the mean cost and fields 1 to 3 the three site identifiers.
    const std::array<int32_t, 3> ids{IntValue(rec, 1), IntValue(rec, 2), IntValue(rec, 3)};
    EXPECT_EQ(rec.Parts.size(), 1u);
    const TFloatPointArray& p = rec.Parts[0];
    EXPECT_EQ(p.size(), 4u);
    // EXPECT_EQ does not leave the loop, so this keeps the code below from reading corners that
    // are not there. Four points are a triangle with its first corner repeated at the end.
    if (p.size() != 4) continue;
    EXPECT_LT(SignedArea(p), 0) << "triangle " << r << " is not clockwise or has no area";
    // The corners are compared exactly, without tolerance: the engine has to hand on the
    // coordinates of the sites unchanged. The set makes the order of the identifiers irrelevant to
    // the order of the corners.
    std::set<std::pair<double, double>> corners;
    for (int k = 0; k < 3; ++k) corners.insert({p[static_cast<size_t>(k)].x, p[static_cast<size_t>(k)].y});
    for (int32_t id : ids) {
      const TSite& s = ById(sites, id);
      EXPECT_TRUE(corners.count({s.x, s.y})) << "site " << id << " is not a corner of triangle " << r;
    }
    // Sorting a copy makes the same three sites recognisable in any rotation or direction.
    auto sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(seen.insert(sorted).second) << "triangle written twice";
    // Costs travel as text of 15 significant digits.
    EXPECT_NEAR(FloatValue(rec, 0), (ById(sites, ids[0]).cost + ById(sites, ids[1]).cost + ById(sites, ids[2]).cost) / 3,
                1e-12);
    // Circumcircle from the three corners.
    const double ax = p[0].x, ay = p[0].y, bx = p[1].x, by = p[1].y, cx = p[2].x, cy = p[2].y;
    // This is the usual circumcentre formula, with d four times the signed area, hence not 0 for a
    // real triangle. For (0,0), (0,2), (2,0), d is -8, and the centre comes out as (1,1) with
    // radius 1.414.
    const double d = 2 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by));
    const double ux = ((ax * ax + ay * ay) * (by - cy) + (bx * bx + by * by) * (cy - ay) + (cx * cx + cy * cy) * (ay - by)) / d;
    const double uy = ((ax * ax + ay * ay) * (cx - bx) + (bx * bx + by * by) * (ax - cx) + (cx * cx + cy * cy) * (bx - ax)) / d;
    const double radius = std::hypot(ax - ux, ay - uy);
    // The triangle's own corners are among the sites and lie on the circle, and so may further
    // cocircular sites. The tolerance lets them pass; with a scale of 100 it is 1e-7.
    for (const TSite& s : sites)
      EXPECT_GE(std::hypot(s.x - ux, s.y - uy), radius - 1e-9 * scale)
          << "site " << s.id << " lies inside the circumcircle of triangle " << r;
    // An edge shared by two triangles enters the set once, so the result can be compared directly
    // with the edge table.
    edges.insert(MakeEdge(ids[0], ids[1]));
    edges.insert(MakeEdge(ids[1], ids[2]));
    edges.insert(MakeEdge(ids[0], ids[2]));
  }
  return edges;
}

// Fields 1 and 2 hold the identifiers of the two ends; field 0 is the cost.
std::set<Edge> DelaunayEdges(const TGISArray& t) {
  std::set<Edge> edges;
  for (int32_t r = 0; r < t.Count; ++r) {
    const TRec& rec = t.Records[static_cast<size_t>(r)];
    EXPECT_TRUE(edges.insert(MakeEdge(IntValue(rec, 1), IntValue(rec, 2))).second) << "edge written twice";
  }
  return edges;
}

// Segments of a feature's rings that cross or touch each other anywhere but at shared ends of
// neighbouring segments of one ring: a valid polygon has none.
int CrossingSegments(const TRec& rec) {
  // The ring, the position in it and the ring's number of segments are kept to recognise
  // neighbours later. Since the first point is repeated at the end, a ring of n points has n - 1
  // segments.
  struct Seg {
    TFloatPoint a, b;
    size_t ring, index, count;
  };
  std::vector<Seg> segs;
  for (size_t r = 0; r < rec.Parts.size(); ++r)
    for (size_t i = 0; i + 1 < rec.Parts[r].size(); ++i)
      segs.push_back({rec.Parts[r][i], rec.Parts[r][i + 1], r, i, rec.Parts[r].size() - 1});
  // The sign of the cross product: 1 when r lies left of the line from p to q, -1 when right, 0
  // when on it.
  auto orient = [](TFloatPoint p, TFloatPoint q, TFloatPoint r) {
    const double v = (q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x);
    return (v > 0) - (v < 0);
  };
  int crossings = 0;
  for (size_t i = 0; i < segs.size(); ++i)
    for (size_t j = i + 1; j < segs.size(); ++j) {
      const Seg &s = segs[i], &t = segs[j];
      // Neighbours share an end and are skipped, including the first and last segment of a ring.
      // Segments are stored in ring order, so within one ring t comes after s and one direction of
      // the test is enough.
      if (s.ring == t.ring && (t.index == s.index + 1 || (s.index == 0 && t.index == s.count - 1))) continue;
      const int o1 = orient(s.a, s.b, t.a), o2 = orient(s.a, s.b, t.b);
      const int o3 = orient(t.a, t.b, s.a), o4 = orient(t.a, t.b, s.b);
      // Two segments cross when each has its ends on opposite sides of the other. For (0,0)-(2,2)
      // and (0,2)-(2,0) the signs are 1, -1 and -1, 1, so both products are negative. An end that
      // lies on the other segment gives a 0 and is not counted.
      if (o1 * o2 < 0 && o3 * o4 < 0) ++crossings;
    }
  return crossings;
}

// Even depths clockwise, odd depths counterclockwise, depth = rings holding the first point.
void CheckOrientation(const TRec& rec) {
  for (size_t i = 0; i < rec.Parts.size(); ++i) {
    // One point can stand for the whole ring as long as the rings do not cross, which the callers
    // check first with CrossingSegments. An island inside a hole has depth 2 and so runs clockwise
    // again.
    int depth = 0;
    for (size_t j = 0; j < rec.Parts.size(); ++j)
      if (i != j && PointInRing(qxtest::Ring(rec.Parts[j]), rec.Parts[i][0].x, rec.Parts[i][0].y)) ++depth;
    if (depth % 2 == 0)
      EXPECT_LT(SignedArea(rec.Parts[i]), 0) << "outer ring " << i << " runs counterclockwise";
    else
      EXPECT_GT(SignedArea(rec.Parts[i]), 0) << "hole " << i << " runs clockwise";
  }
}

}  // namespace

// ---------------------------------------------------------------- Delaunay

TEST(Voronoi, DelaunayOfRandomSitesMatchesBruteForce) {
  for (uint64_t seed = 1; seed <= 38; ++seed) {
    const size_t n = 3 + static_cast<size_t>(seed - 1);  // 3 .. 40 sites
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(n) + " sites");
    TMemVoronoi v;
    v.Sites = RandomSites(seed, n);
    const TGISArray triangles = v.Run(vmode::DelaunayTriangles);
    const size_t h = HullSize(v.Sites);
    // Both counts follow from Euler's formula for n sites with h of them on the hull: 2n - 2 - h
    // triangles and 3n - 3 - h edges. For three sites that is 1 and 3. Random sites have no ties,
    // so the triangulation is unique.
    EXPECT_EQ(static_cast<size_t>(triangles.Count), 2 * n - 2 - h);
    const std::set<Edge> fromTriangles = CheckTriangles(triangles, v.Sites, 100);
    // The same object runs again in another mode, so a run must leave the sites as they were.
    const TGISArray edges = v.Run(vmode::DelaunayEdges);
    EXPECT_EQ(static_cast<size_t>(edges.Count), 3 * n - 3 - h);
    EXPECT_EQ(DelaunayEdges(edges), fromTriangles);
  }
}

TEST(Voronoi, WorkedTriangleAndItsEdges) {
  TMemVoronoi v;
  // A site is x, y, cost and identifier. The mean cost is (1 + 2 + 6) / 3 = 3, and identifiers
  // starting at 11 show that the table holds them and not the positions in the list.
  v.Sites = {{0, 0, 1, 11}, {2, 0, 2, 12}, {1, 2, 6, 13}};
  const TGISArray t = v.Run(vmode::DelaunayTriangles);
  ASSERT_EQ(t.Count, 1);
  EXPECT_DOUBLE_EQ(FloatValue(t.Records[0], 0), 3.0);
  std::set<int32_t> ids{IntValue(t.Records[0], 1), IntValue(t.Records[0], 2), IntValue(t.Records[0], 3)};
  EXPECT_EQ(ids, (std::set<int32_t>{11, 12, 13}));
  EXPECT_EQ(t.Fields.size(), 4u);
  const TGISArray e = v.Run(vmode::DelaunayEdges);
  EXPECT_EQ(DelaunayEdges(e), (std::set<Edge>{{11, 12}, {11, 13}, {12, 13}}));
  EXPECT_EQ(e.Fields[0].Name, "Cost");
  EXPECT_EQ(e.Fields[1].Name, "ID1");
}

TEST(Voronoi, SlopeTreatsCostAsHeight) {
  TMemVoronoi v;
  // The slope is an extra last column, so its index depends on the mode: 3 after cost and two
  // identifiers, 4 after cost and three identifiers.
  v.WriteSlope = true;
  // Rising 1 per unit along x: the edge climbs 45 degrees, the triangle's plane is tilted 45.
  v.Sites = {{0, 0, 0, 1}, {1, 0, 1, 2}, {0, 1, 0, 3}};
  const TGISArray e = v.Run(vmode::DelaunayEdges);
  // Without this flag the test would pass silently if the edge from 1 to 2 were missing from the
  // table.
  bool found = false;
  for (int32_t r = 0; r < e.Count; ++r)
    if (MakeEdge(IntValue(e.Records[static_cast<size_t>(r)], 1), IntValue(e.Records[static_cast<size_t>(r)], 2)) ==
        Edge{1, 2}) {
      EXPECT_NEAR(FloatValue(e.Records[static_cast<size_t>(r)], 3), 45.0, 1e-9);
      found = true;
    }
  EXPECT_TRUE(found);
  const TGISArray t = v.Run(vmode::DelaunayTriangles);
  ASSERT_EQ(t.Count, 1);
  // The costs 0, 1, 0 put the three sites on the plane z = x, whose steepest rise is 1 per unit.
  EXPECT_NEAR(FloatValue(t.Records[0], 4), 45.0, 1e-9);
}

TEST(Voronoi, DegenerateSiteSets) {
  // The grid puts four sites on one circle in every square, and the octagon puts all eight on one.
  // Several triangulations are then equally right, so the cases below fix the counts and not the
  // edges.
  std::vector<TSite> grid, octagon;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) grid.push_back({i * 10.0, j * 10.0, 1, i * 4 + j + 1});
  for (int k = 0; k < 8; ++k)
    octagon.push_back({50 + 20 * std::cos(k * kPi / 4), 50 + 20 * std::sin(k * kPi / 4), 1, k + 1});
  // Six evenly spaced sites on a line: five edges between neighbours and no triangle.
  auto line = [](double x0, double y0, double dx, double dy) {
    std::vector<TSite> s;
    for (int i = 0; i < 6; ++i) s.push_back({x0 + i * dx, y0 + i * dy, 1, i + 1});
    return s;
  };
  // The counts use the same formulas with h as the number of sites on the border, not just at
  // corners. The grid has 12 of 16 there, so 33 edges and 18 triangles; the octagon has 8 of 8, so
  // 13 and 6. Duplicates count once: five sites at three positions give 3 and 1.
  struct Case {
    const char* name;
    std::vector<TSite> sites;
    int32_t edges, triangles;
  };
  const Case cases[] = {
      {"no sites", {}, 0, 0},
      {"one site", {{5, 5, 1, 1}}, 0, 0},
      {"two sites", {{0, 0, 1, 1}, {3, 1, 2, 2}}, 1, 0},
      {"duplicates", {{0, 0, 1, 1}, {0, 0, 1, 2}, {4, 0, 1, 3}, {2, 3, 1, 4}, {2, 3, 1, 5}}, 3, 1},
      {"one oblique line", line(0, 0, 1, 2), 5, 0},
      {"shared y", line(0, 7, 1.5, 0), 5, 0},
      {"shared x", line(3, 0, 0, 1), 5, 0},
      {"square", {{0, 0, 1, 1}, {1, 0, 1, 2}, {1, 1, 1, 3}, {0, 1, 1, 4}}, 5, 2},
      {"cocircular grid", grid, 3 * 16 - 3 - 12, 2 * 9},
      {"regular octagon", octagon, 13, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemVoronoi v;
    v.Sites = c.sites;
    const TGISArray t = v.Run(vmode::DelaunayTriangles);
    EXPECT_EQ(t.Count, c.triangles);
    // The returned edges are not needed here; the call is made for the checks inside it.
    CheckTriangles(t, v.Sites, 100);
    EXPECT_EQ(v.Run(vmode::DelaunayEdges).Count, c.edges);
    // Every other mode runs through too; the Voronoi edges always open with the frame.
    const TGISArray ve = v.Run(vmode::VoronoiEdges);
    // The loop below reads four records without looking, hence ASSERT. The frame edges belong to
    // no site and carry the identifier 0.
    ASSERT_GE(ve.Count, 4);
    for (int r = 0; r < 4; ++r) EXPECT_EQ(IntValue(ve.Records[static_cast<size_t>(r)], 0), 0);
    v.Limits = {0.5, 1, 2};
    for (uint8_t mode : {vmode::Cells, vmode::Bands, vmode::Classes}) {
      const TGISArray out = v.Run(mode);
      // A closed ring needs at least three corners plus the repeated first one.
      for (int32_t r = 0; r < out.Count; ++r)
        for (const auto& part : out.Records[static_cast<size_t>(r)].Parts) EXPECT_GE(part.size(), 4u);
    }
  }
}

// Area of the convex hull (Andrew's monotone chain).
double HullArea(std::vector<TSite> s) {
  // The chain needs the sites in order of x, with ties broken by y.
  std::sort(s.begin(), s.end(), [](const TSite& a, const TSite& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  if (s.size() < 3) return 0;
  // The lower and upper chain together can take up to twice the number of sites before the pops.
  std::vector<TSite> h(2 * s.size());
  size_t k = 0;
  auto cross = [](const TSite& o, const TSite& a, const TSite& b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
  };
  // First pass, the lower chain. Popping on <= 0 also drops duplicates and points in the middle of
  // a straight side, which add no area.
  for (size_t i = 0; i < s.size(); ++i) {
    while (k >= 2 && cross(h[k - 2], h[k - 1], s[i]) <= 0) --k;
    h[k++] = s[i];
  }
  // Second pass, back over the upper side. The decrement in the condition makes the first site
  // used the last but one, as the last is already on the chain. The bound t keeps this pass from
  // popping anything of the lower chain.
  for (size_t i = s.size() - 1, t = k + 1; i-- > 0;) {
    while (k >= t && cross(h[k - 2], h[k - 1], s[i]) <= 0) --k;
    h[k++] = s[i];
  }
  double a = 0;
  // The second pass ends on the starting site, so h is already closed and the shoelace sum needs
  // no extra term. Sites all on one line give 0.
  for (size_t i = 0; i + 1 < k; ++i) a += h[i].x * h[i + 1].y - h[i + 1].x * h[i].y;
  return std::fabs(a) / 2;
}

TEST(Voronoi, SitesOnASmallGridFullOfTiesAreTriangulatedWithoutGapsOrOverlaps) {
  // Duplicates, collinear runs and cocircular quadruples at once: the triangles must still be
  // real, have empty circumcircles and cover the hull exactly once.
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    qxtest::Rng rng{{seed}};
    TMemVoronoi v;
    const int n = 3 + static_cast<int>(rng.Below(28));
    for (int i = 0; i < n; ++i)
      v.Sites.push_back({static_cast<double>(rng.Below(6)) * 10, static_cast<double>(rng.Below(6)) * 10,
                         static_cast<double>(rng.Below(4)) * 10, i + 1});
    const TGISArray t = v.Run(vmode::DelaunayTriangles);
    CheckTriangles(t, v.Sites, 100);
    double area = 0;
    // Clockwise rings have negative signed area, so subtracting adds their size. A sum equal to
    // the hull's area rules out a lone gap or overlap, which the circumcircle test would not see.
    for (int32_t r = 0; r < t.Count; ++r) area -= SignedArea(t.Records[static_cast<size_t>(r)].Parts[0]);
    EXPECT_NEAR(area, HullArea(v.Sites), 1e-9);
    // The costs are multiples of 10, so limits of 5, 15 and 25 fall between them and no cost
    // equals a limit.
    v.Limits = {5, 15, 25};
    v.Centres = {{v.Sites[0].x, v.Sites[0].y}};
    for (bool rings : {false, true}) {
      v.BandRings = rings;
      const TGISArray b = v.Run(vmode::Bands);
      for (int32_t r = 0; r < b.Count; ++r) EXPECT_EQ(CrossingSegments(b.Records[static_cast<size_t>(r)]), 0);
    }
    const TGISArray cells = v.Run(vmode::Cells);
    double cellArea = 0;
    for (int32_t r = 0; r < cells.Count; ++r) cellArea -= SignedArea(cells.Records[static_cast<size_t>(r)].Parts[0]);
    // Where cells are written at all, they have to fill the clip box, however many sites coincide.
    // The sum works as for the triangles.
    if (cells.Count > 0) {
      EXPECT_NEAR(cellArea, (v.ClipMaxX() - v.ClipMinX()) * (v.ClipMaxY() - v.ClipMinY()), 1e-6);
    }
  }
}

TEST(Voronoi, DuplicateSitesKeepTheFirstInSweepOrder) {
  TMemVoronoi v;
  // Sites 7 and 8 share the position (1,1), and 7 comes first. The edge from 2 to 7 must then cost
  // (1 + 5) / 2 = 3; with the cost of site 8 it would be 5.
  v.Sites = {{1, 1, 5, 7}, {4, 1, 1, 2}, {1, 1, 9, 8}, {2, 4, 3, 3}};
  const TGISArray e = v.Run(vmode::DelaunayEdges);
  for (int32_t r = 0; r < e.Count; ++r) {
    const TRec& rec = e.Records[static_cast<size_t>(r)];
    EXPECT_NE(IntValue(rec, 1), 8);
    EXPECT_NE(IntValue(rec, 2), 8);
    if (MakeEdge(IntValue(rec, 1), IntValue(rec, 2)) == Edge{2, 7}) {
      EXPECT_DOUBLE_EQ(FloatValue(rec, 0), 3.0);
    }
  }
  // Three distinct positions remain, so three edges.
  EXPECT_EQ(e.Count, 3);
}

TEST(Voronoi, SitesOnOneRowAreSweptLeftToRight) {
  // Three sites on one y: the Delaunay edges join neighbours only.
  TMemVoronoi v;
  // The sites are listed out of order on purpose, so the engine has to sort the row by x itself.
  // An edge from 1 to 3 would run straight through site 2.
  v.Sites = {{5, 0, 1, 3}, {0, 0, 1, 1}, {2, 0, 1, 2}, {1, 5, 1, 4}};
  const std::set<Edge> edges = DelaunayEdges(v.Run(vmode::DelaunayEdges));
  EXPECT_TRUE(edges.count({1, 2}));
  EXPECT_TRUE(edges.count({2, 3}));
  EXPECT_FALSE(edges.count({1, 3}));
}

// ---------------------------------------------------------------- Voronoi edges and cells

TEST(Voronoi, VoronoiEdgePointsAreEquidistantFromTheirSites) {
  for (uint64_t seed : {3u, 17u, 29u}) {
    TMemVoronoi v;
    v.Sites = RandomSites(seed, 35);
    const TGISArray t = v.Run(vmode::VoronoiEdges);
    ASSERT_GT(t.Count, 4);
    EXPECT_EQ(t.Fields[2].Name, "Cost");
    // The first four records are the frame and have no pair of sites to look up.
    for (int32_t r = 4; r < t.Count; ++r) {
      const TRec& rec = t.Records[static_cast<size_t>(r)];
      const TSite& a = ById(v.Sites, IntValue(rec, 0));
      const TSite& b = ById(v.Sites, IntValue(rec, 1));
      const TFloatPointArray& p = rec.Parts[0];
      ASSERT_EQ(p.size(), 2u);
      // Both ends and the middle are tested against the two sites named in the record.
      for (TFloatPoint q : {p[0], p[1], TFloatPoint{(p[0].x + p[1].x) / 2, (p[0].y + p[1].y) / 2}}) {
        EXPECT_NEAR(std::hypot(q.x - a.x, q.y - a.y), std::hypot(q.x - b.x, q.y - b.y), 1e-8);
        EXPECT_GE(q.x, v.ClipMinX() - 1e-9);
        EXPECT_LE(q.x, v.ClipMaxX() + 1e-9);
      }
      EXPECT_NEAR(FloatValue(rec, 2), (a.cost + b.cost) / 2, 1e-12);
    }
  }
}

TEST(Voronoi, CellsHoldTheirNearestPointsAndTileTheBox) {
  for (uint64_t seed : {5u, 8u, 40u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TMemVoronoi v;
    v.Sites = RandomSites(seed, 40);
    const TGISArray t = v.Run(vmode::Cells);
    // Every site gets a cell here, as all positions differ and no identifier is 0.
    ASSERT_EQ(t.Count, 40);
    const double w = v.ClipMaxX() - v.ClipMinX(), h = v.ClipMaxY() - v.ClipMinY();
    double area = 0;
    for (int32_t r = 0; r < t.Count; ++r) {
      const TRec& rec = t.Records[static_cast<size_t>(r)];
      ASSERT_EQ(rec.Parts.size(), 1u);
      EXPECT_LT(SignedArea(rec.Parts[0]), 0) << "cell " << IntValue(rec, 0) << " is not clockwise";
      EXPECT_NEAR(FloatValue(rec, 1), ById(v.Sites, IntValue(rec, 0)).cost, 1e-12);
      area -= SignedArea(rec.Parts[0]);
    }
    EXPECT_NEAR(area, w * h, 1e-9 * w * h);
    for (int i = 0; i < 60; ++i)
      for (int j = 0; j < 60; ++j) {
        // Probes sit in the middle of 60 by 60 squares, half a step inside the box, so none falls
        // on its border.
        const double x = v.ClipMinX() + (i + 0.5) * w / 60, y = v.ClipMinY() + (j + 0.5) * h / 60;
        double gap = 0;
        const size_t nearest = Nearest(v.Sites, x, y, [](const TSite&, const TSite&) { return true; }, gap);
        // A probe almost as near to a second site lies on a cell border, where rounding decides
        // which cell holds it. Such probes are left out.
        if (gap < 1e-6) continue;
        int holders = 0;
        for (int32_t r = 0; r < t.Count; ++r)
          if (InFeature(t.Records[static_cast<size_t>(r)], x, y)) {
            ++holders;
            EXPECT_EQ(IntValue(t.Records[static_cast<size_t>(r)], 0), v.Sites[nearest].id) << x << " " << y;
          }
        // Exactly one holder means neither gap nor overlap at this point, which the area sum alone
        // could miss if the two cancelled out.
        EXPECT_EQ(holders, 1) << x << " " << y;
      }
  }
}

TEST(Voronoi, CellsOfOneSiteAndOfACostLimit) {
  TMemVoronoi one;
  one.Sites = {{5, 5, 1, 9}};
  one.OwnExtent = true;
  one.MinX = 0, one.MaxX = 10, one.MinY = 0, one.MaxY = 20;
  const TGISArray t = one.Run(vmode::Cells);
  ASSERT_EQ(t.Count, 1);
  // The given extent of 10 by 20 is widened by a thousandth on each side: 10 * 1.002 = 10.02 and
  // 20 * 1.002 = 20.04.
  EXPECT_NEAR(-SignedArea(t.Records[0].Parts[0]), 10.02 * 20.04, 1e-9);

  TMemVoronoi v;
  v.Sites = RandomSites(12, 30);
  v.CostLimit = 25;
  v.Sites[0].id = 0;  // identifier 0: no cell either
  const TGISArray c = v.Run(vmode::Cells);
  std::set<int32_t> ids;
  for (int32_t r = 0; r < c.Count; ++r) ids.insert(IntValue(c.Records[static_cast<size_t>(r)], 0));
  // Both sides are booleans: a site has a cell exactly when its cost is within the limit, the
  // limit itself included, and its identifier is not 0.
  for (const TSite& s : v.Sites) EXPECT_EQ(ids.count(s.id) == 1, s.cost <= 25 && s.id != 0) << s.id;
}

// ---------------------------------------------------------------- bands and classes

namespace {

// Sites whose cost grows with the distance from (30, 40), with some noise: what a search tree
// looks like from far away.
std::vector<TSite> DriveTimeSites(uint64_t seed, size_t n, bool integral) {
  qxtest::Rng rng{{seed}};
  std::vector<TSite> s;
  for (size_t i = 0; i < n; ++i) {
    const double x = rng.In(0, 100), y = rng.In(0, 100);
    double cost = std::hypot(x - 30, y - 40) * 0.5 + rng.In(0, 8);
    // Rounding to multiples of 5 puts many costs right on the limits 10, 20 and 30: 11.8 / 5 is
    // 2.36, rounds to 2 and gives 10.
    if (integral) cost = std::round(cost / 5) * 5;  // many costs equal to a limit
    s.push_back({x, y, cost, static_cast<int32_t>(i + 1)});
  }
  return s;
}

void CheckBands(TMemVoronoi& v, const std::string& what) {
  SCOPED_TRACE(what);
  const TGISArray t = v.Run(vmode::Bands);
  const double w = v.ClipMaxX() - v.ClipMinX(), h = v.ClipMaxY() - v.ClipMinY();
  for (size_t k = 0; k < v.Limits.size(); ++k) {
    // A band is open below and closed above. With limits 10, 20, 30 a cost of 20 belongs to the
    // second ring alone, but as cumulative bands to the second and the third. The first band has
    // no lower bound in either case.
    const double lo = v.BandRings && k > 0 ? v.Limits[k - 1] : -HUGE_VAL, hi = v.Limits[k];
    auto inBand = [&](const TSite& s) { return s.cost > lo && s.cost <= hi; };
    const TRec* band = nullptr;
    // The band is found by its upper limit in field 1, so the order of the records does not
    // matter.
    for (int32_t r = 0; r < t.Count; ++r)
      if (FloatValue(t.Records[static_cast<size_t>(r)], 1) == hi) {
        EXPECT_EQ(band, nullptr) << "two objects for band " << k + 1;
        band = &t.Records[static_cast<size_t>(r)];
      }
    const bool anyInside = std::any_of(v.Sites.begin(), v.Sites.end(), inBand);
    // A band without sites must have no object at all, and one with a site must have one. A failed
    // ASSERT leaves this function but not the test that called it.
    ASSERT_EQ(band != nullptr, anyInside) << "band " << k + 1;
    if (!band) continue;
    // The table shows 0 as the lower limit where the test uses minus infinity.
    EXPECT_DOUBLE_EQ(FloatValue(*band, 0), v.BandRings && k > 0 ? v.Limits[k - 1] : 0.0);
    EXPECT_EQ(CrossingSegments(*band), 0) << "band " << k + 1 << " crosses itself";
    CheckOrientation(*band);
    // Misplaced probes are counted and reported once, as 6400 separate messages would bury the
    // cause.
    int wrong = 0;
    for (int i = 0; i < 80; ++i)
      for (int j = 0; j < 80; ++j) {
        const double x = v.ClipMinX() + (i + 0.5) * w / 80, y = v.ClipMinY() + (j + 0.5) * h / 80;
        double gap = 0;
        // The comparison passed in makes the gap depend on sites of the other side of the band. A
        // border between two sites that are both inside is no border of the band, so probes near
        // it are still tested.
        const size_t nearest =
            Nearest(v.Sites, x, y, [&](const TSite& a, const TSite& b) { return inBand(a) != inBand(b); }, gap);
        if (gap < 1e-6) continue;
        if (InFeature(*band, x, y) != inBand(v.Sites[nearest])) ++wrong;
      }
    EXPECT_EQ(wrong, 0) << "probes on the wrong side of band " << k + 1;
  }
}

}  // namespace

TEST(Voronoi, BandsHoldExactlyThePointsWhoseNearestSiteIsWithinTheLimit) {
  struct Case {
    const char* name;
    uint64_t seed;
    size_t n;
    bool integral, rings;
  };
  const Case cases[] = {
      {"cumulative bands", 1, 40, false, false},  {"cumulative bands", 2, 120, false, false},
      {"band rings", 3, 120, false, true},        {"costs equal to the limits", 4, 150, true, false},
      {"rings, costs equal to limits", 5, 150, true, true},
  };
  for (const Case& c : cases) {
    TMemVoronoi v;
    v.Sites = DriveTimeSites(c.seed, c.n, c.integral);
    v.Limits = {10, 20, 30};
    v.BandRings = c.rings;
    // The centre is put on the cheapest site, which lies inside the lowest band that has any site.
    const auto lowest = std::min_element(v.Sites.begin(), v.Sites.end(),
                                         [](const TSite& a, const TSite& b) { return a.cost < b.cost; });
    v.Centres = {{lowest->x, lowest->y}};
    CheckBands(v, std::string(c.name) + ", seed " + std::to_string(c.seed));
  }
}

TEST(Voronoi, ClosedLoopsBecomeOneRingOrAHoleOfTheFrame) {
  // A cheap island in the middle: band 1 is one ring around the centre; with the centre outside
  // it (an expensive hill in cheap land) band 1 is the frame with the loop as its hole.
  std::vector<TSite> island;
  // The 49 sites form a grid, slightly shifted in both directions to avoid four on one circle. The
  // nine in the middle cost 5 and the 40 around them 50, so a limit of 10 separates them.
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 7; ++j) {
      const bool middle = i >= 2 && i <= 4 && j >= 2 && j <= 4;
      island.push_back({i * 10.0 + (j % 2) * 0.5, j * 10.0 + (i % 3) * 0.3, middle ? 5.0 : 50.0, i * 7 + j + 1});
    }
  TMemVoronoi v;
  v.Sites = island;
  v.Limits = {10};
  // The centre lies close to the middle site at (30.5, 30), so it is inside the loop.
  v.Centres = {{30.5, 30.3}};
  TGISArray t = v.Run(vmode::Bands);
  ASSERT_EQ(t.Count, 1);
  EXPECT_EQ(t.Records[0].Parts.size(), 1u);
  CheckBands(v, "island");

  // Swapping the two costs leaves the border line where it was but puts the cheap land outside it.
  // The centre moves to the corner accordingly, and the object needs two rings.
  for (TSite& s : v.Sites) s.cost = s.cost == 5.0 ? 50.0 : 5.0;
  v.Centres = {{0, 0}};
  t = v.Run(vmode::Bands);
  ASSERT_EQ(t.Count, 1);
  ASSERT_EQ(t.Records[0].Parts.size(), 2u);
  CheckBands(v, "hill");
}

TEST(Voronoi, BandsWithEveryCostBelowTheirLimitAreTheWholeBox) {
  TMemVoronoi v;
  v.Sites = RandomSites(9, 20);
  for (TSite& s : v.Sites) s.cost = 1;
  v.Limits = {10, 20, 30};
  const TGISArray t = v.Run(vmode::Bands);
  ASSERT_EQ(t.Count, 3);
  const double box = (v.ClipMaxX() - v.ClipMinX()) * (v.ClipMaxY() - v.ClipMinY());
  for (int32_t r = 0; r < 3; ++r) {
    const TRec& rec = t.Records[static_cast<size_t>(r)];
    // Records run from the highest limit to the lowest, 30, 20, 10. The cumulative bands overlap,
    // and here all three cover the same box.
    EXPECT_DOUBLE_EQ(FloatValue(rec, 1), 30.0 - 10 * r);
    ASSERT_EQ(rec.Parts.size(), 1u);
    EXPECT_NEAR(std::fabs(SignedArea(rec.Parts[0])), box, 1e-9 * box);
  }
}

TEST(Voronoi, ClassCellsMergeSitesOfOneClass) {
  qxtest::Rng rng{{77}};
  TMemVoronoi v;
  for (int i = 0; i < 90; ++i) {
    // The angle is scaled from -pi..pi to 0..3, cut to a whole number and raised by 1. Straight
    // above the middle it is pi / 2, which gives 2.25, then 2, hence class 3. The remainder takes
    // an angle of exactly pi, which would give 3, back to class 1.
    const double x = rng.In(0, 100), y = rng.In(0, 100);
    // Three districts by angle around the middle, and some sites without class.
    const int32_t cls = i % 13 == 0 ? 0 : 1 + static_cast<int32_t>((std::atan2(y - 50, x - 50) + kPi) / (2 * kPi) * 3) % 3;
    // In this mode the identifier of a site is its class, so many sites share one, and 0 means
    // none.
    v.Sites.push_back({x, y, 0, cls});
  }
  const TGISArray t = v.Run(vmode::Classes);
  // Sites of class 0 get no record, yet they still take their area away from the others, as the
  // probes below confirm.
  ASSERT_EQ(t.Count, 3);
  const double w = v.ClipMaxX() - v.ClipMinX(), h = v.ClipMaxY() - v.ClipMinY();
  for (int32_t r = 0; r < t.Count; ++r) {
    const TRec& rec = t.Records[static_cast<size_t>(r)];
    const int32_t cls = static_cast<int32_t>(FloatValue(rec, 0));
    EXPECT_EQ(CrossingSegments(rec), 0);
    CheckOrientation(rec);
    int wrong = 0;
    for (int i = 0; i < 60; ++i)
      for (int j = 0; j < 60; ++j) {
        const double x = v.ClipMinX() + (i + 0.5) * w / 60, y = v.ClipMinY() + (j + 0.5) * h / 60;
        double gap = 0;
        // Borders between sites of one class vanish in the merged cell, so just sites of a
        // different class count for the gap.
        const size_t nearest = Nearest(v.Sites, x, y, [](const TSite& a, const TSite& b) { return a.id != b.id; }, gap);
        if (gap < 1e-6) continue;
        if (InFeature(rec, x, y) != (v.Sites[nearest].id == cls)) ++wrong;
      }
    EXPECT_EQ(wrong, 0) << "class " << cls;
  }
}

TEST(Voronoi, OneClassOverEverySiteOwnsTheWholeBox) {
  qxtest::Rng rng{{78}};
  TMemVoronoi v;
  for (int i = 0; i < 20; ++i) v.Sites.push_back({rng.In(0, 100), rng.In(0, 100), 0, 4});
  const TGISArray t = v.Run(vmode::Classes);
  ASSERT_EQ(t.Count, 1);
  const TRec& rec = t.Records[0];
  EXPECT_EQ(static_cast<int32_t>(FloatValue(rec, 0)), 4);
  ASSERT_EQ(rec.Parts.size(), 1u);
  const double box = (v.ClipMaxX() - v.ClipMinX()) * (v.ClipMaxY() - v.ClipMinY());
  EXPECT_NEAR(std::fabs(SignedArea(rec.Parts[0])), box, 1e-9 * box);
  // Sites without a class own nothing.
  for (TSite& s : v.Sites) s.id = 0;
  // The second run on the same object must not carry over anything from the first.
  EXPECT_EQ(v.Run(vmode::Classes).Count, 0);
}

TEST(Voronoi, OtherModesWriteAnEmptyLayer) {
  TMemVoronoi v;
  v.Sites = RandomSites(2, 10);
  // An unknown mode is no error: the table gets its two columns and no rows.
  const TGISArray t = v.Run(9);
  EXPECT_EQ(t.Count, 0);
  ASSERT_EQ(t.Fields.size(), 2u);
  EXPECT_EQ(t.Fields[0].Name, "ID");
  EXPECT_EQ(t.Fields[1].Name, "Cost");
}

TEST(Voronoi, SmoothingThatWouldPassAMillionPointsIsLowered) {
  TMemVoronoi v;
  v.Sites = DriveTimeSites(6, 80, false);
  v.Limits = {10, 20, 30};
  v.Centres = {{30, 40}};
  // Each round of smoothing multiplies the points, so 20 rounds would go far beyond the limit. The
  // engine writes the count it settled on back into this field, which the test reads after the
  // run.
  v.SmoothIterations = 20;
  v.SmoothDivisor = 4;
  const TGISArray t = v.Run(vmode::Bands);
  EXPECT_LT(v.SmoothIterations, 20);
  EXPECT_GT(v.SmoothIterations, 5);
  for (int32_t r = 0; r < t.Count; ++r) {
    size_t points = 0;
    for (const auto& p : t.Records[static_cast<size_t>(r)].Parts) points += p.size();
    // The limit applies to the points of one object, all its rings taken together.
    EXPECT_LE(points, 999999u);
  }
  // Later runs of the same object keep the lowered count.
  const uint8_t lowered = v.SmoothIterations;
  v.Run(vmode::Bands);
  EXPECT_LE(v.SmoothIterations, lowered);
}

// ---------------------------------------------------------------- progress, site file, pool

TEST(Voronoi, ProgressRunsFromItsStartToAHundredThenZero) {
  TMemVoronoi v;
  v.Sites = RandomSites(4, 25);
  v.ProgressStart = 40;
  v.Run(vmode::DelaunayEdges);
  // The checks below index the last two entries, so the list must be long enough first.
  ASSERT_GE(v.Progress.size(), 3u);
  EXPECT_EQ(v.Progress.front(), 40);
  EXPECT_EQ(v.Progress[v.Progress.size() - 2], 100);
  EXPECT_EQ(v.Progress.back(), 0);
  // The closing 0 is left out of the order test, since it resets the display after 100.
  EXPECT_TRUE(std::is_sorted(v.Progress.begin(), v.Progress.end() - 1));
}

TEST(Voronoi, DefaultSiteFileAndItsErrors) {
  qxtest::TempDir dir;
  {
    // The inner block closes the stream, so the text is on disk before the engine opens the file.
    std::ofstream f(qxtest::PathOf(dir.File("sites.txt")));
    // The values may be separated by blanks, tabs or line ends: the third site takes x and y from
    // one line and its cost 6 from the next. Text after a site's cost is ignored, and the
    // identifiers are numbered 1 to 3 in file order.
    f << "0 0 1 first site\n2 0 2\n1\t2\r\n6 rest of the line\n";
  }
  TVoronoi v;
  TGISArray table;
  v.SiteFileName = dir.File("sites.txt");
  v.SiteCount = 3;
  v.OutputMode = vmode::DelaunayTriangles;
  v.OutputFormat = gf_Array;
  v.OutputArray = &table;
  EXPECT_EQ(v.Execute(), 0);
  ASSERT_EQ(table.Count, 1);
  EXPECT_DOUBLE_EQ(FloatValue(table.Records[0], 0), 3.0);
  std::set<int32_t> ids{IntValue(table.Records[0], 1), IntValue(table.Records[0], 2), IntValue(table.Records[0], 3)};
  EXPECT_EQ(ids, (std::set<int32_t>{1, 2, 3}));

  v.SiteCount = 5;  // more sites than lines
  EXPECT_THROW(v.Execute(), EVoronoiError);
  {
    std::ofstream f(qxtest::PathOf(dir.File("bad.txt")));
    f << "0 0 1\n2 x 2\n";
  }
  v.SiteFileName = dir.File("bad.txt");
  v.SiteCount = 2;
  // The exception is caught by hand because its text matters too: it has to name the line with the
  // wrong word.
  try {
    v.Execute();
    ADD_FAILURE() << "no error for a word in the site file";
  } catch (const EVoronoiError& e) {
    EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
  }
  v.SiteFileName = dir.File("missing.txt");
  EXPECT_THROW(v.Execute(), EVoronoiError);
}

TEST(Voronoi, SitesThatAreNotFiniteAreRefused) {
  TMemVoronoi v;
  v.Sites = RandomSites(1, 5);
  // NaN compares false with every number, so such a site has no place in a sorted order and has to
  // be refused before the sweep.
  v.Sites[3].y = std::nan("");
  EXPECT_THROW(v.Run(vmode::DelaunayEdges), EVoronoiError);
}

TEST(MemoryPool, HandsOutDistinctZeroedItemsAndRefusesForeignOnes) {
  TMemoryPool pool(24);
  std::set<void*> items;
  // Ten items more than one cluster holds force the pool to open a second one.
  for (size_t i = 0; i < TMemoryPool::kClusterItems + 10; ++i) {
    auto* p = static_cast<unsigned char*>(pool.Alloc());
    // The check starts after the first pointer's worth of bytes, so zeroes are demanded of the
    // rest of the item alone.
    for (size_t b = sizeof(void*); b < 24; ++b) ASSERT_EQ(p[b], 0);
    // Filling the item exposes overlaps: if a later item shared these bytes, its own check for
    // zeroes would find AB.
    std::fill(p, p + 24, 0xAB);
    ASSERT_TRUE(items.insert(p).second);
  }
  EXPECT_EQ(pool.ClusterCount(), 2u);
  EXPECT_EQ(pool.ItemsInUse(), static_cast<int64_t>(TMemoryPool::kClusterItems + 10));
  void* back = *items.begin();
  pool.Release(back);
  EXPECT_EQ(pool.Alloc(), back);  // the freed item comes back first
  int local = 0;
  try {
    pool.Release(&local);
    ADD_FAILURE() << "a foreign address was accepted";
  } catch (const EVoronoiError& e) {
    // Searching backwards from position 0 can match at the very start alone, so this tests that
    // the message begins with the text.
    EXPECT_EQ(std::string(e.what()).rfind("Unknown pointer (", 0), 0u) << e.what();
  }
  TMemoryPool tiny(1);
  // A request for a single byte is rounded up so that an item can hold at least a pointer.
  EXPECT_GE(tiny.ItemSize(), sizeof(void*));
}

// ---------------------------------------------------------------- ring utilities

TEST(RingUtilities, OrientationContainmentAndCrossing) {
  const TSegments cw = qxtest::Ring({{0, 0}, {0, 4}, {4, 4}, {4, 0}, {0, 0}});
  const TSegments ccw = qxtest::Ring({{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}});
  EXPECT_TRUE(IsClockwise(cw));
  EXPECT_FALSE(IsClockwise(ccw));
  // The lowest point is a reflex corner of this ring; the test looks at the lowest-rightmost one.
  EXPECT_FALSE(IsClockwise(qxtest::Ring({{0, 0}, {5, 1}, {3, 3}, {1, 2}, {0, 0}})));
  struct Probe {
    double x, y;
    bool inside;
  };
  for (const Probe& p : {Probe{2, 2, true}, Probe{5, 2, false}, Probe{-1, 2, false}, Probe{2, 4.5, false},
                         Probe{0.1, 3.9, true}})
    for (const TSegments& r : {cw, ccw}) EXPECT_EQ(PointInRing(r, p.x, p.y), p.inside) << p.x << " " << p.y;
  EXPECT_TRUE(SegmentCrossesPart(cw, -1, 2, 1, 2));
  EXPECT_TRUE(SegmentCrossesPart(cw, 4, 4, 6, 6));  // touching an end counts
  EXPECT_FALSE(SegmentCrossesPart(cw, 1, 1, 3, 3));
  EXPECT_FALSE(SegmentCrossesPart(cw, 0, -1, 4, -1));  // parallel never meets

  TSegments part = qxtest::Ring({{1, 1}, {2, 2}, {3, 3}});
  // The three pairs use six different numbers, so a value that is swapped into the wrong pair or
  // left in place shows up.
  part.StartValue = 7, part.EndValue = 8, part.StartFlag = 1, part.EndFlag = 2, part.StartRef = 3, part.EndRef = 4;
  ReversePart(part);
  EXPECT_EQ(part.Points[0].x, 3);
  EXPECT_EQ(part.Points[2].x, 1);
  EXPECT_EQ(part.StartValue, 8);
  EXPECT_EQ(part.StartFlag, 2);
  EXPECT_EQ(part.StartRef, 4);
  // Steps 0 and 75 are the two ends of the colour ramp.
  EXPECT_EQ(CostRampColour(0), 0xFFFFC0u);
  EXPECT_EQ(CostRampColour(75), 0x703C00u);
}

TEST(RingUtilities, VertexTreeMergesPointsWithinItsTolerance) {
  // The tolerance is 0.01 in x and y. An offset of 0.005 in both finds the first vertex again, and
  // 0.02 in either one makes a new vertex.
  TVXytree tree(0.01, 0.01);
  auto* a = tree.FindOrAdd(1, 1);
  EXPECT_EQ(tree.FindOrAdd(1.005, 0.995), a);
  EXPECT_NE(tree.FindOrAdd(1.02, 1), a);
  EXPECT_NE(tree.FindOrAdd(1, 1.02), a);
  // The vertex (1, 1.02) exists from the line before, so both calls find it whichever runs first.
  // That leaves three vertices in all.
  EXPECT_EQ(tree.FindOrAdd(1, 1.0199), tree.FindOrAdd(1, 1.02));
  EXPECT_EQ(tree.Count(), 3u);
}

TEST(Voronoi, ColouredCellsFollowTheCostRampAndLeaveUnreachedSitesWhite) {
  qxtest::TempDir dir;
  TMemVoronoi v;
  // The cost 1e38 stands for a site that was not reached. It must be kept out of the ramp, which
  // spans 0 to 10 here; otherwise the other three would all get the first colour.
  v.Sites = {{0, 0, 0, 1}, {10, 0, 10, 2}, {0, 10, 1e38, 3}, {10, 10, 5, 4}};
  v.ColourCells = true;
  v.OutputMode = vmode::Cells;
  v.OutputFormat = gf_MIF;
  // The name has no extension, and the run writes two files from it: shapes with their brushes to
  // .mif, the rows to .mid.
  v.OutputFileName = dir.File("cells");
  v.SiteCount = 4;
  v.Execute();
  std::istringstream mif(qxtest::ReadText(dir.File("cells.mif")));
  std::istringstream mid(qxtest::ReadText(dir.File("cells.mid")));
  std::vector<std::string> brushes;
  for (std::string line; std::getline(mif, line);)
    if (line.find("Brush(") != std::string::npos) {
      std::string brush = line.substr(line.find("Brush("));
      if (!brush.empty() && brush.back() == '\r') brush.pop_back();
      brushes.push_back(brush);
    }
  std::map<int, std::string> byId;
  size_t k = 0;
  // The two files are matched by position: row k of one describes object k of the other. The row
  // starts with the identifier, and stoi stops at the first character after the number.
  for (std::string line; std::getline(mid, line) && k < brushes.size(); ++k) byId[std::stoi(line)] = brushes[k];
  ASSERT_EQ(byId.size(), 4u);
  EXPECT_EQ(byId[1], "Brush(2,16777152,16777215)");  // lowest cost: first ramp colour FFFFC0
  EXPECT_EQ(byId[2], "Brush(2,7355392,16777215)");   // highest reached cost: last ramp colour 703C00
  EXPECT_EQ(byId[3], "Brush(2,16777215,16777215)");  // not reached: white
  // 5 of 0..10 is ramp step 37.5, rounded half to even.
  EXPECT_EQ(byId[4], "Brush(2," + std::to_string(CostRampColour(38)) + ",16777215)");
}
