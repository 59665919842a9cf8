// Drive-time polygons from the Voronoi diagram of the reached nodes: a probe point lies in band k
// exactly when the node nearest to it is within step k by a plain Dijkstra, the list entry that
// reaches a node owns its cell, arguments are refused before any search, and GDAL reads every
// polygon back as valid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "gis/qxvpoly.h"
#include "position_fixture.h"
#include "qxtest_ogr.h"
#include "route_fixture.h"

using namespace qx;
using qxroute::Build;
using qxroute::NetSpec;
using qxroute::TestNet;

namespace {

// Even-odd rule over all rings of the feature: each ring around the point flips the answer. A
// point inside the outer ring and its hole flips twice and counts as outside.
bool InFeature(const TRec& r, double x, double y) {
  bool inside = false;
  for (const auto& part : r.Parts) {
    TSegments s;
    s.Points = part;
    s.Count = static_cast<int32_t>(part.size()) - 1;
    if (PointInRing(s, x, y)) inside = !inside;
  }
  return inside;
}

// Costs of every node from `source` by a plain Dijkstra.
std::vector<float> RefCosts(const TQXnetBase& n, int32_t source) {
  // The reference search starts from a position on a link, so the source is expressed as the start
  // of the first link that leaves it. If no link has the source as its from-node, every other cost
  // stays kInf, so callers need a source where a link starts.
  qxroute::Incidence inc(n);
  int32_t l0 = 0;
  for (int32_t l = 1; l <= n.LinkMax() && !l0; ++l)
    if (n.CheckLink(l) && (n.Link2FromNode(l) == source)) l0 = l;
  std::vector<float> ref(static_cast<size_t>(n.NodeMax()) + 1, qxroute::kInf);
  if (l0) ref = qxpos::RefNodeCosts(n, inc, qxroute::Weights{1, 0, 1}, false, {l0, 0, 0});
  ref[static_cast<size_t>(source)] = 0;
  return ref;
}

// The node nearest to (x, y) and how much farther the second nearest is.
int32_t NearestNode(const TQXnetBase& n, double x, double y, double& gap) {
  // Returns node 0 if the network has none. Two equally near nodes give a gap of 0, which lets the
  // caller discard points on a cell border.
  double best = HUGE_VAL, second = HUGE_VAL;
  int32_t node = 0;
  for (int32_t v = 1; v <= n.NodeMax(); ++v) {
    const double d = std::hypot(n.NodeCoordX(v) - x, n.NodeCoordY(v) - y);
    if (d < best) {
      // The old best has to move to second place before it is overwritten, otherwise the gap would
      // be measured against the wrong node.
      second = best;
      best = d;
      node = v;
    } else if (d < second) {
      second = d;
    }
  }
  gap = second - best;
  return node;
}

// The calculator keeps working on n through this pointer: links closed later through n affect its
// searches, so n must outlive c. With gf_Array the features stay in memory for GISArray(); tests
// that want files set another format afterwards.
void Prepare(TQXcalc& c, TQXnetBase& n, std::initializer_list<double> steps) {
  c.SetNet(&n);
  c.SetShortest();
  c.SetGISFormat(gf_Array);
  c.SetIsopolyRandomnization(false);
  for (double s : steps) c.StepsAdd(s);
}

}  // namespace

TEST(IsoPoly, ProbePointsLieInTheBandOfTheirNearestNode) {
  for (bool rings : {false, true})
    for (uint64_t seed : {5u, 17u}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (rings ? " rings" : " cumulative"));
      TestNet t;
      Build(t, qxroute::RandomSpec(seed, 150, 320, XYKm, 20));
      TQXcalc c;
      // Must hold the same values as the list given to Prepare, because the skip near a limit
      // below is based on it.
      const std::vector<double> steps = {4, 8, 12};
      Prepare(c, t.n, {4, 8, 12});
      // The remainder plus 1 keeps the source within 1..NodeMax. For seed 5 in a network of more
      // than 35 nodes it is node 36.
      const int32_t source = 1 + static_cast<int32_t>(seed * 7 % static_cast<uint64_t>(t.n.NodeMax()));
      c.NodeListSet(1, source);
      ASSERT_EQ(c.IsoPoly2("iso", 1, rings, 0, 0, 0, 0), 0);
      const std::vector<float> ref = RefCosts(t.n, source);
      const TGISArray& a = c.GISArray();
      ASSERT_EQ(a.Count, 3);
      int checked = 0;
      // Probes are the centres of a 50 by 50 grid over the network's box, from 1 to 99 percent of
      // each side. The window 0, 0, 0, 0 passed above therefore has to cover the whole box.
      for (int i = 0; i < 50; ++i)
        for (int j = 0; j < 50; ++j) {
          const double x = t.n.BoxMinX() + (i + 0.5) * (t.n.BoxMaxX() - t.n.BoxMinX()) / 50;
          const double y = t.n.BoxMinY() + (j + 0.5) * (t.n.BoxMaxY() - t.n.BoxMinY()) / 50;
          double gap = 0;
          const int32_t v = NearestNode(t.n, x, y, gap);
          const double cost = ref[static_cast<size_t>(v)];
          // Points on a cell's edge or nodes with a cost on a step may fall either way.
          if (gap < 1e-4) continue;
          // A cost within 0.001 of a step, such as 7.9995 for step 8, could be rounded to the
          // other side by the float costs, so such a probe decides nothing.
          bool nearLimit = false;
          for (double s : steps) nearLimit |= std::fabs(cost - s) < 1e-3;
          if (nearLimit) continue;
          ++checked;
          for (int32_t k = 0; k < 3; ++k) {
            const TRec& r = a.Records[static_cast<size_t>(k)];
            const double hi = std::get<double>(r.Values[1]), lo = std::get<double>(r.Values[0]);
            // A node at cost 6 belongs only to the 4..8 ring, but to both the 8 and 12 areas when
            // cumulative. The first ring has lo = 0 and is tested by its upper limit alone, since
            // cost > lo would exclude the source itself.
            const bool want = rings && lo > 0 ? (cost > lo && cost <= hi) : cost <= hi;
            EXPECT_EQ(InFeature(r, x, y), want)
                << "probe " << x << " " << y << " node " << v << " cost " << cost << " band " << lo << ".." << hi;
          }
        }
      // Of the 2500 probes more than 1500 must really be compared; otherwise the skips above could
      // let the test pass almost unchecked.
      EXPECT_GT(checked, 1500);
    }
}

TEST(IsoPoly, CellsBelongToTheEntryThatReachesThem) {
  // A straight road of 10 km between two centres and a spur at the second: each centre's area
  // holds its own half.
  TestNet t;
  NetSpec s;
  s.lines = {{0, 0, 4, 0}, {4, 0, 10, 0}, {10, 0, 10, 3}, {0, 0, 0, 2}};
  Build(t, s);
  // Finds a node's number from its exact coordinates, so the test does not depend on how Build
  // numbers nodes. 0 means no node lies there.
  auto at = [&](double x, double y) {
    for (int32_t v = 1; v <= t.n.NodeMax(); ++v)
      if (t.n.NodeCoordX(v) == x && t.n.NodeCoordY(v) == y) return v;
    return 0;
  };
  TQXcalc c;
  Prepare(c, t.n, {100});
  // Extra sites every 0.5 km bring the border close to the middle of the road at x = 5. With the
  // nodes alone it would lie at x = 7, halfway between the nodes at 4 and 10, and the probe at 5.6
  // would go to centre 1.
  c.SetAddNodes(0.5);
  c.NodeListSet(1, at(0, 0));
  c.NodeListSet(2, at(10, 0));
  ASSERT_EQ(c.IsoPoly4("iso", 0, 2, 0, 0, 0, 0), 0);
  const TGISArray& a = c.GISArray();
  ASSERT_GE(a.Count, 2);
  // The first feature that contains the point decides; its first value is the list entry, stored
  // as a double. -1 means the point lies in no area.
  auto owner = [&](double x, double y) {
    for (int32_t i = 0; i < a.Count; ++i)
      if (InFeature(a.Records[static_cast<size_t>(i)], x, y))
        return static_cast<int32_t>(std::get<double>(a.Records[static_cast<size_t>(i)].Values[0]));
    return -1;
  };
  EXPECT_EQ(owner(1, 0.5), 1);
  EXPECT_EQ(owner(4.6, 0.5), 1);
  EXPECT_EQ(owner(5.6, 0.5), 2);
  EXPECT_EQ(owner(9.5, 2), 2);
}

TEST(IsoPoly, RefusesBadArguments) {
  TestNet t;
  NetSpec s;
  s.lines = {{0, 0, 4, 0}, {4, 0, 4, 4}};
  Build(t, s);
  TQXcalc c;
  // Has to run before Prepare, as it checks the answer when no network has been set.
  EXPECT_EQ(c.IsoPoly2("iso", 1, false, 0, 0, 0, 0), err::NotLoaded);
  Prepare(c, t.n, {2});
  c.NodeListSet(1, 1);
  // Link 1 is closed in both directions before the table below, whose "closed both ways" case
  // starts from a position on it.
  ASSERT_EQ(t.n.CloseLink(1, 1536), 0);
  // The calls run while the array is being initialised, in the order written, so every result is
  // already fixed before the first comparison.
  struct Case {
    const char* what;
    int32_t got, want;
  } cases[] = {
      {"no entries", c.IsoPoly2("iso", 0, false, 0, 0, 0, 0), err::OutOfBounds},
      {"beyond the list", c.IsoPoly2("iso", 2, false, 0, 0, 0, 0), err::OutOfBounds},
      {"negative buffer", c.IsoPoly2Fast("iso", 1, false, -1), err::OutOfBounds},
      {"closed both ways", c.IsoPoly2Dyn("iso", 1, 0.5, false, 0, 0, 0, 0), err::OutOfBounds},
      {"position at an end", c.IsoPoly2DynFast("iso", 2, 1.0, false, 0), err::OutOfBounds},
      {"window upside down", c.IsoPoly3("iso", 5, 1, 0, 3, 0, 1, 1), err::OutOfBounds},
      {"negative cost", c.IsoPoly3("iso", -1, 1, 0, 0, 0, 0, 0), err::OutOfBounds},
  };
  for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
  // Reopened only after all the calls have run; the window case that follows uses the open
  // network.
  ASSERT_EQ(t.n.CloseLink(1, 0), 0);
  // A window far from every node: no site, nothing written.
  qxtest::TempDir dir;
  // Writing to a file makes the empty result visible: the call succeeds with 0, yet no .mif file
  // may exist.
  c.SetGISFormat(gf_MIF);
  const std::string base = dir.File("empty");
  EXPECT_EQ(c.IsoPoly3(base, 0, 1, 0, 100, 100, 101, 101), 0);
  EXPECT_FALSE(std::filesystem::exists(base + ".mif"));
}

// A point spacing far finer than the links: more sites than a run can count is refused with
// -30 at once, with a window and without, and a sane spacing works again afterwards.
TEST(IsoPoly, PointSpacingBeyondEveryCountIsRefused) {
  TestNet t;
  NetSpec s;
  s.lines = {{0, 0, 4, 0}, {4, 0, 4, 4}, {4, 4, 0, 4}};
  Build(t, s);
  TQXcalc c;
  Prepare(c, t.n, {2, 5});
  c.NodeListSet(1, 1);
  c.NodeListSet(2, 2);
  // The three links total 12 km, so a spacing of 1e-9 would ask for 12,000,000,000 points, far
  // above the int32_t maximum of 2,147,483,647.
  for (const double spacing : {1e-9, 1e-12}) {
    SCOPED_TRACE(spacing);
    c.SetAddNodes(spacing);
    EXPECT_EQ(c.AddNodesCount(), err::OutOfBounds);
    struct Case {
      const char* what;
      int32_t got;
    } cases[] = {
        {"bands, window from the start", c.IsoPoly2("", 1, false, 0, 0, 0, 0)},
        {"bands, given window", c.IsoPoly2("", 1, false, -1, -1, 5, 5)},
        {"bands around a position", c.IsoPoly2Dyn("", 1, 0.5, false, 0, 0, 0, 0)},
        {"bands, buffered window", c.IsoPoly2Fast("", 1, false, 1)},
        {"cells, whole network", c.IsoPoly3("", 0, 1, 0, 0, 0, 0, 0)},
        {"areas, given window", c.IsoPoly4("", 0, 2, -1, -1, 5, 5)},
    };
    for (const Case& k : cases) EXPECT_EQ(k.got, err::OutOfBounds) << k.what;
  }
  c.SetAddNodes(0.5);
  // Each 4 km link counts 4 / 0.5 = 8 points, 24 in all, and the sites of a run are these plus the
  // nodes. Using the same calculator shows that the refusals left it usable.
  EXPECT_EQ(c.AddNodesCount(), 3 * 8);
  EXPECT_EQ(c.IsoPoly3("", 0, 1, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(c.LastIsoSiteCount(), 3 * 8 + t.n.NodeMax());
}

namespace {

using qxtest::LayerName;

// ST_IsValid of every feature of the file, in order.
std::vector<int> Validity(const std::string& path) {
  // The backslashes reach the shell, which turns each escaped quote into a plain one, so that SQL
  // sees the layer name in double quotes.
  const std::string sql = "select ST_IsValid(geometry) AS v from \\\"" + LayerName(path) + "\\\"";
  std::istringstream in(qxtest::RunCommand("ogrinfo -ro -q -dialect sqlite -sql \"" + sql + "\" '" + path + "' 2>&1"));
  std::vector<int> out;
  std::string line;
  while (std::getline(in, line))
    if (line.find("  v (") == 0) {
      // A result line has the form "  v (type) = value"; skipping the three characters of " = "
      // leaves the value. A null becomes -1, which fails the comparison with 1 and keeps the list
      // at one entry per feature.
      const std::string value = line.substr(line.find(" = ") + 3);
      out.push_back(value == "(null)" ? -1 : std::stoi(value));
    }
  return out;
}

}  // namespace

TEST(IsoPolyOgr, BandsAreValidPolygonsWhenReadBack) {
  if (!qxtest::HaveOgrInfo()) GTEST_SKIP() << "ogrinfo (gdal-bin) is not installed";
  TestNet t;
  Build(t, qxroute::RandomSpec(41, 300, 700, XYKm, 30));
  qxtest::TempDir dir;
  struct Format {
    TGISFormat format;
    const char* extension;
  } formats[] = {{gf_SHP, ".shp"}, {gf_MIF, ".mif"}};
  for (const Format& f : formats)
    for (bool rings : {false, true})
      for (bool jitter : {false, true}) {
        SCOPED_TRACE(std::string(f.extension) + (rings ? " rings" : " cumulative") + (jitter ? " jitter" : ""));
        TQXcalc c;
        Prepare(c, t.n, {5, 10, 15});
        // Replaces the array format and the switched off randomization that Prepare has just set,
        // so both calls must come after it.
        c.SetGISFormat(f.format);
        c.SetIsopolyRandomnization(jitter);
        c.SetAddNodes(0.7);
        c.NodeListSet(1, 3);
        // Each combination gets its own file name, so a run that writes nothing cannot pass by
        // reading the output of an earlier one.
        const std::string base =
            dir.File(std::string("iso") + (rings ? "r" : "c") + (jitter ? "j" : "") + std::to_string(f.format));
        ASSERT_EQ(c.IsoPoly2Fast(base, 1, rings, 0), 0);
        const std::vector<int> valid = Validity(base + f.extension);
        // One feature per step is expected. If ogrinfo cannot read the file, the list has the
        // wrong size and the test stops here; the ogrinfo summary is run only for that failure
        // message.
        ASSERT_EQ(valid.size(), 3u) << qxtest::RunCommand("ogrinfo -ro -al -so '" + base + f.extension + "' 2>&1");
        for (int v : valid) EXPECT_EQ(v, 1);
      }
  // Hull polygons, dented and with the previous step as a hole.
  for (const Format& f : formats)
    for (float convex : {0.0f, 30.0f}) {
      SCOPED_TRACE(std::string(f.extension) + " convex " + std::to_string(convex));
      TQXcalc c;
      Prepare(c, t.n, {5, 10, 15});
      c.SetGISFormat(f.format);
      const std::string base = dir.File("hull" + std::to_string(static_cast<int>(convex)) + std::to_string(f.format));
      // Takes the source node's number directly, here node 3, so no NodeListSet is needed, unlike
      // the calls that take a list entry.
      ASSERT_EQ(c.IsoPoly1new(base, 3, true, convex), 0);
      const std::vector<int> valid = Validity(base + f.extension);
      ASSERT_EQ(valid.size(), 3u);
      for (int v : valid) EXPECT_EQ(v, 1);
    }
}

namespace {

// Shoelace sum over a closed ring whose last point repeats the first: positive when
// counterclockwise, negative when clockwise. The unit square (0,0), (1,0), (1,1), (0,1), (0,0)
// gives 1. Writing i + 1 < size keeps an empty ring from wrapping around below zero.
double SignedArea(const TFloatPointArray& p) {
  double a = 0;
  for (size_t i = 0; i + 1 < p.size(); ++i) a += p[i].x * p[i + 1].y - p[i + 1].x * p[i].y;
  return a / 2;
}

// Area of the convex hull by gift wrapping: from the lowest point, always on to the point that
// leaves every other on the left (the farthest of collinear ones).
double BruteHullArea(std::vector<TFloatPoint> p) {
  // Sorting by y, then x, puts a certain hull corner at index 0, where the wrapping starts and
  // ends. It also brings equal points together, which std::unique needs to remove them.
  std::sort(p.begin(), p.end(),
            [](const TFloatPoint& a, const TFloatPoint& b) { return a.y < b.y || (a.y == b.y && a.x < b.x); });
  p.erase(std::unique(p.begin(), p.end(),
                      [](const TFloatPoint& a, const TFloatPoint& b) { return a.x == b.x && a.y == b.y; }),
          p.end());
  if (p.size() < 3) return 0;
  std::vector<size_t> hull;
  size_t cur = 0;
  do {
    hull.push_back(cur);
    size_t next = (cur + 1) % p.size();
    for (size_t k = 0; k < p.size(); ++k) {
      // Negative when p[k] lies to the right of the line from cur to next, so k replaces next.
      // With cur (0,0), next (1,1) and k (1,0) it is 1 * 0 - 1 * 1 = -1.
      const double c = (p[next].x - p[cur].x) * (p[k].y - p[cur].y) - (p[next].y - p[cur].y) * (p[k].x - p[cur].x);
      const bool farther =
          std::hypot(p[k].x - p[cur].x, p[k].y - p[cur].y) > std::hypot(p[next].x - p[cur].x, p[next].y - p[cur].y);
      if (c < 0 || (c == 0 && farther)) next = k;
    }
    // The walk normally ends on returning to index 0; the size limit in the loop condition stops
    // it if rounding ever keeps it from getting back.
    cur = next;
  } while (cur != 0 && hull.size() <= p.size());
  double a = 0;
  for (size_t i = 0; i < hull.size(); ++i) {
    const TFloatPoint &u = p[hull[i]], &v = p[hull[(i + 1) % hull.size()]];
    a += u.x * v.y - v.x * u.y;
  }
  return std::fabs(a) / 2;
}

}  // namespace

TEST(IsoPoly1, ConvexHullOfTheReachedPointsPerStep) {
  TestNet t;
  Build(t, qxroute::RandomSpec(23, 80, 180, XYKm, 20));
  const std::vector<double> steps = {3, 6, 9};
  const int32_t source = 7;
  const std::vector<float> ref = RefCosts(t.n, source);
  for (bool doughnut : {false, true}) {
    SCOPED_TRACE(doughnut ? "doughnut" : "nested");
    TQXcalc c;
    Prepare(c, t.n, {3, 6, 9});
    ASSERT_EQ(c.IsoPoly1new("iso", source, doughnut, 0), 0);
    const TGISArray& a = c.GISArray();
    ASSERT_EQ(a.Count, 3);
    for (int32_t r = 0; r < 3; ++r) {
      const size_t k = static_cast<size_t>(2 - r);  // written from the last step down
      const TRec& rec = a.Records[static_cast<size_t>(r)];
      const double s = steps[k];
      EXPECT_EQ(std::get<double>(rec.Values[1]), s);
      // The lower limit is the previous step only for a doughnut beyond the first step. Otherwise
      // it is 0 and the feature has no hole.
      EXPECT_EQ(std::get<double>(rec.Values[0]), doughnut && k > 0 ? steps[k - 1] : 0.0);
      ASSERT_EQ(rec.Parts.size(), doughnut && k > 0 ? 2u : 1u);
      // Outer ring clockwise, the hole counterclockwise.
      EXPECT_LT(SignedArea(rec.Parts[0]), 0);
      if (rec.Parts.size() == 2) EXPECT_GT(SignedArea(rec.Parts[1]), 0);
      std::vector<TFloatPoint> pts;
      for (int32_t v = 1; v <= t.n.NodeMax(); ++v)
        if (ref[static_cast<size_t>(v)] <= s) pts.push_back({t.n.NodeCoordX(v), t.n.NodeCoordY(v)});
      for (int32_t l = 1; l <= t.n.LinkMax(); ++l) {
        if (!t.n.CheckLink(l)) continue;
        const int32_t f = t.n.Link2FromNode(l), to = t.n.Link2ToNode(l);
        const double A = ref[static_cast<size_t>(f)], B = ref[static_cast<size_t>(to)];
        // Only a link with the step strictly between its end costs adds a crossing point; a node
        // exactly on the step is already in the list.
        if (!((A < s && s < B) || (B < s && s < A))) continue;
        // Interpolates between the two node costs, in either direction: for s = 6, costs 5 and 9
        // give 0.25, and costs 9 and 5 give -3 / -4 = 0.75.
        const double q = (s - A) / (B - A);
        pts.push_back({t.n.NodeCoordX(f) + q * (t.n.NodeCoordX(to) - t.n.NodeCoordX(f)),
                       t.n.NodeCoordY(f) + q * (t.n.NodeCoordY(to) - t.n.NodeCoordY(f))});
      }
      const double want = BruteHullArea(pts);
      // The outer ring is clockwise, so its area is negated before the comparison, which allows
      // 0.1 percent.
      EXPECT_NEAR(-SignedArea(rec.Parts[0]), want, 1e-3 * want) << "step " << s;
    }
  }
}

TEST(IsoPoly1, DentsStayInsideTheHullAndTinyStepsWriteNothing) {
  TestNet t;
  Build(t, qxroute::RandomSpec(31, 80, 180, XYKm, 20));
  TQXcalc hull, dented;
  Prepare(hull, t.n, {4, 8});
  Prepare(dented, t.n, {4, 8});
  ASSERT_EQ(hull.IsoPoly1new("iso", 5, false, 0), 0);
  ASSERT_EQ(dented.IsoPoly1new("iso", 5, false, 40), 0);
  ASSERT_EQ(hull.GISArray().Count, dented.GISArray().Count);
  for (int32_t r = 0; r < hull.GISArray().Count; ++r) {
    const double h = -SignedArea(hull.GISArray().Records[static_cast<size_t>(r)].Parts[0]);
    const double d = -SignedArea(dented.GISArray().Records[static_cast<size_t>(r)].Parts[0]);
    // A positive value also shows that the dented ring is still clockwise. The next check allows
    // equality, with a little room for rounding, because a hull may end up without dents.
    EXPECT_GT(d, 0);
    EXPECT_LE(d, h * (1 + 1e-9));
  }
  // A dead end: its node and the point where its one link crosses the step are two points only.
  TestNet end;
  NetSpec spec;
  spec.lines = {{0, 0, 3, 0}, {3, 0, 3, 3}, {3, 0, 6, 1}};
  Build(end, spec);
  qxtest::TempDir dir;
  TQXcalc tiny;
  // Step 1 on the 3 km link reaches only (0,0) and the crossing at (1,0). Two points enclose no
  // area, so the call reports IsoStepsTooBig and leaves neither file behind.
  Prepare(tiny, end.n, {1});
  tiny.SetGISFormat(gf_MIF);
  const std::string base = dir.File("tiny");
  int32_t deadEnd = 0;
  for (int32_t v = 1; v <= end.n.NodeMax(); ++v)
    if (end.n.NodeCoordX(v) == 0 && end.n.NodeCoordY(v) == 0) deadEnd = v;
  ASSERT_GT(deadEnd, 0);
  EXPECT_EQ(tiny.IsoPoly1new(base, deadEnd, false, 0), err::IsoStepsTooBig);
  EXPECT_FALSE(std::filesystem::exists(base + ".mif"));
  EXPECT_FALSE(std::filesystem::exists(base + ".mid"));
  EXPECT_EQ(tiny.IsoPoly1new(base, 0, false, 0), err::OutOfBounds);
}
