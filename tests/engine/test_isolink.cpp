// Isochrone link layers: links cut at the step limits and split where two searches meet, checked
// on small networks with known costs and on random networks against a plain Dijkstra.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "position_fixture.h"
#include "route_fixture.h"

using namespace qx;
using qxroute::Build;
using qxroute::NetSpec;
using qxroute::TestNet;

namespace {

struct Piece {
  int32_t link = 0, step = 0;
  double cost1 = 0, cost2 = 0;
  std::vector<TFloatPoint> points;
};

std::vector<Piece> StepPieces(const TGISArray& a) {
  std::vector<Piece> out;
  for (int32_t i = 0; i < a.Count; ++i) {
    const TRec& r = a.Records[static_cast<size_t>(i)];
    Piece p;
    p.link = std::get<int32_t>(r.Values[0]);
    p.step = std::get<int32_t>(r.Values[1]);
    p.cost1 = std::get<double>(r.Values[2]);
    p.cost2 = std::get<double>(r.Values[3]);
    EXPECT_EQ(r.Parts.size(), 1u);
    if (!r.Parts.empty()) p.points = r.Parts[0];
    out.push_back(p);
  }
  return out;
}

double PolyLength(const std::vector<TFloatPoint>& pts) {
  double s = 0;
  for (size_t i = 1; i < pts.size(); ++i) s += std::hypot(pts[i].x - pts[i - 1].x, pts[i].y - pts[i - 1].y);
  return s;
}

// Distance along the link's straight line from its from-node (the test links are straight).
double FractionOf(const TQXnetBase& n, int32_t link, const TFloatPoint& p) {
  const int32_t f = n.Link2FromNode(link), t = n.Link2ToNode(link);
  const double x0 = n.NodeCoordX(f), y0 = n.NodeCoordY(f), x1 = n.NodeCoordX(t), y1 = n.NodeCoordY(t);
  return std::hypot(p.x - x0, p.y - y0) / std::hypot(x1 - x0, y1 - y0);
}

// X at the origin reaches F (6 km) and T (7 km); F-T is the link under test, 8 km long by its
// stretch. With `viaT` false the X-T link is long (20 km), so T is reached through F at 14.
struct Triangle {
  TestNet t;
  int32_t linkFT = 0, nodeX = 0;
  explicit Triangle(double xt, bool turn = false) {
    NetSpec s;
    s.turn = turn;
    s.lines = {{0, 0, 0, 6}, {0, 0, 7, 0}, {0, 6, 7, 0}};
    s.stretch = {1, xt / 7, 8 / std::hypot(7.0, 6.0)};
    Build(t, s);
    for (int32_t l = 1; l <= t.n.LinkMax(); ++l)
      if (std::fabs(t.n.GetLinkDist(l) - 8) < 1e-3) linkFT = l;
    for (int32_t v = 1; v <= t.n.NodeMax(); ++v)
      if (t.n.NodeCoordX(v) == 0 && t.n.NodeCoordY(v) == 0) nodeX = v;
  }
};

std::vector<Piece> OfLink(const std::vector<Piece>& all, int32_t link) {
  std::vector<Piece> r;
  for (const Piece& p : all)
    if (p.link == link) r.push_back(p);
  return r;
}

void Prepare(TQXcalc& c, TQXnetBase& n, std::initializer_list<double> steps) {
  c.SetNet(&n);
  c.SetShortest();
  c.SetGISFormat(gf_Array);
  for (double s : steps) c.StepsAdd(s);
}

}  // namespace

TEST(IsoLink, LinkReachedFromOneEndIsCutAtEachStep) {
  for (bool turn : {false, true}) {
    SCOPED_TRACE(turn ? "turn mode" : "node mode");
    Triangle tri(20, turn);
    ASSERT_GT(tri.linkFT, 0);
    TQXcalc c;
    Prepare(c, tri.t.n, {10, 20});
    c.NodeListSet(1, tri.nodeX);
    ASSERT_EQ(c.IsoLink2("iso", false, 1), 0);
    // F at 6, T at 14 through F: the whole link forward, band 0 up to cost 10 at its middle.
    const auto pieces = OfLink(StepPieces(c.GISArray()), tri.linkFT);
    ASSERT_EQ(pieces.size(), 2u);
    const bool fromAtF = tri.t.n.NodeCoordY(tri.t.n.Link2FromNode(tri.linkFT)) == 6;
    ASSERT_TRUE(fromAtF);
    EXPECT_EQ(pieces[0].step, 1);
    EXPECT_NEAR(pieces[0].cost1, 6, 1e-3);
    EXPECT_NEAR(pieces[0].cost2, 10, 1e-3);
    EXPECT_NEAR(FractionOf(tri.t.n, tri.linkFT, pieces[0].points.front()), 0, 1e-6);
    EXPECT_NEAR(FractionOf(tri.t.n, tri.linkFT, pieces[0].points.back()), 0.5, 1e-4);
    EXPECT_EQ(pieces[1].step, 2);
    EXPECT_NEAR(pieces[1].cost1, 10, 1e-3);
    EXPECT_NEAR(pieces[1].cost2, 14, 1e-3);
    EXPECT_NEAR(FractionOf(tri.t.n, tri.linkFT, pieces[1].points.front()), 0.5, 1e-4);
    EXPECT_NEAR(FractionOf(tri.t.n, tri.linkFT, pieces[1].points.back()), 1, 1e-6);
  }
}

TEST(IsoLink, LinkReachedFromBothEndsMeetsInBetween) {
  for (bool turn : {false, true}) {
    SCOPED_TRACE(turn ? "turn mode" : "node mode");
    Triangle tri(7, turn);
    TQXcalc c;
    Prepare(c, tri.t.n, {10, 20});
    c.NodeListSet(1, tri.nodeX);
    ASSERT_EQ(c.IsoLink2("iso", false, 1), 0);
    // F at 6, T at 7: m = (7 + 8 - 6) / 16 = 0.5625 where both sides arrive at cost 10.5, so each
    // side passes the step at 10 just before the meeting point.
    const auto pieces = OfLink(StepPieces(c.GISArray()), tri.linkFT);
    ASSERT_EQ(pieces.size(), 4u);
    struct Want {
      int32_t step;
      double cost1, cost2, f0, f1;
    } want[] = {{1, 6, 10, 0, 0.5}, {2, 10, 10.5, 0.5, 0.5625}, {1, 7, 10, 0.625, 1}, {2, 10, 10.5, 0.5625, 0.625}};
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(pieces[i].step, want[i].step);
      EXPECT_NEAR(pieces[i].cost1, want[i].cost1, 1e-3);
      EXPECT_NEAR(pieces[i].cost2, want[i].cost2, 1e-3);
      // Points run in the link's own direction also for the side travelled backwards.
      EXPECT_NEAR(FractionOf(tri.t.n, tri.linkFT, pieces[i].points.front()), want[i].f0, 1e-4);
      EXPECT_NEAR(FractionOf(tri.t.n, tri.linkFT, pieces[i].points.back()), want[i].f1, 1e-4);
    }
  }
}

TEST(IsoLink, OneStepAndLinksBeyondTheLastStep) {
  Triangle tri(20);
  TQXcalc c;
  Prepare(c, tri.t.n, {7});
  c.NodeListSet(1, tri.nodeX);
  ASSERT_EQ(c.IsoLink2("iso", false, 1), 0);
  const auto pieces = StepPieces(c.GISArray());
  ASSERT_FALSE(pieces.empty());
  for (const Piece& p : pieces) {
    EXPECT_EQ(p.step, 1);
    EXPECT_LE(p.cost2, 7 + 1e-4);
  }
  // F-T starts at 6 and is cut at 7, an eighth of the way.
  const auto ft = OfLink(pieces, tri.linkFT);
  ASSERT_EQ(ft.size(), 1u);
  EXPECT_NEAR(FractionOf(tri.t.n, tri.linkFT, ft[0].points.back()), 0.125, 1e-4);
  // With the step at 6 the link starts on the limit and nothing of it is written.
  TQXcalc d;
  Prepare(d, tri.t.n, {6});
  d.NodeListSet(1, tri.nodeX);
  ASSERT_EQ(d.IsoLink2("iso", false, 1), 0);
  EXPECT_TRUE(OfLink(StepPieces(d.GISArray()), tri.linkFT).empty());
}

TEST(IsoLink, RefusesBadArguments) {
  Triangle tri(20);
  TQXcalc c;
  EXPECT_EQ(c.IsoLink2("iso", false, 1), err::NotLoaded);
  Prepare(c, tri.t.n, {10});
  c.NodeListSet(1, tri.nodeX);
  EXPECT_EQ(c.IsoLink2("iso", false, 0), err::OutOfBounds);
  EXPECT_EQ(c.IsoLink2("iso", false, 2), err::OutOfBounds);
  EXPECT_EQ(c.IsoLink4("iso", 2), err::OutOfBounds);
  struct Case {
    double percent;
    int16_t close;
    int32_t want;
  } cases[] = {
      {0, 0, err::OutOfBounds}, {1, 0, err::OutOfBounds}, {0.5, 1536, err::OutOfBounds}, {0.5, 512, 0}, {0.5, 0, 0}};
  for (const Case& k : cases) {
    ASSERT_EQ(tri.t.n.CloseLink(tri.linkFT, k.close), 0);
    EXPECT_EQ(c.IsoLink2Dyn("iso", true, tri.linkFT, k.percent), k.want) << k.percent << " " << k.close;
  }
  ASSERT_EQ(tri.t.n.CloseLink(tri.linkFT, 0), 0);
}

TEST(IsoLink, WithoutShapesRefused) {
  TestNet t;
  NetSpec s;
  s.lines = {{0, 0, 1, 0}};
  s.shapes = false;
  Build(t, s);
  TQXcalc c;
  Prepare(c, t.n, {10});
  c.NodeListSet(1, 1);
  EXPECT_EQ(c.IsoLink2("iso", false, 1), err::NoCoord3);
  EXPECT_EQ(c.IsoLink2Dyn("iso", false, 1, 0.5), err::NoCoord3);
  EXPECT_EQ(c.IsoLink4("iso", 1), err::NoCoord3);
}

// Every piece lies in its band, its cost difference matches its length fraction, and the pieces
// of one link are contiguous chains that start at the cost a plain Dijkstra gives their end node.
void CheckStepLayer(const TQXnetBase& n, const TQXcalc& c, const std::vector<double>& steps,
                    const std::vector<float>& ref, const std::string& what) {
  const auto pieces = StepPieces(c.GISArray());
  ASSERT_FALSE(pieces.empty()) << what;
  std::map<int32_t, std::vector<Piece>> byLink;
  for (const Piece& p : pieces) byLink[p.link].push_back(p);
  for (const auto& [l, ps] : byLink) {
    const double K = c.LinkCost(l), len = n.GetLinkDist(l);
    const double chord = std::hypot(n.NodeCoordX(n.Link2ToNode(l)) - n.NodeCoordX(n.Link2FromNode(l)),
                                    n.NodeCoordY(n.Link2ToNode(l)) - n.NodeCoordY(n.Link2FromNode(l)));
    for (size_t i = 0; i < ps.size(); ++i) {
      const Piece& p = ps[i];
      SCOPED_TRACE(what + " link " + std::to_string(l) + " piece " + std::to_string(i));
      ASSERT_GE(p.step, 1);
      ASSERT_LE(p.step, static_cast<int32_t>(steps.size()));
      const double lo = p.step == 1 ? 0 : steps[static_cast<size_t>(p.step - 2)],
                   hi = steps[static_cast<size_t>(p.step - 1)];
      EXPECT_GE(p.cost1, lo - 1e-3);
      EXPECT_LE(p.cost2, hi + 1e-3);
      EXPECT_LT(p.cost1, p.cost2 + 1e-6);
      if (chord > 0 && len > 0) EXPECT_NEAR(p.cost2 - p.cost1, K * PolyLength(p.points) / chord, 1e-3 * K + 1e-4);
      // Continuation of the previous piece: same cost and same point where they join.
      if (i > 0 && std::fabs(ps[i - 1].cost2 - p.cost1) < 1e-6 && ps[i - 1].step + 1 == p.step) {
        const bool fwdPrev =
            ps[i - 1].points.back().x == p.points.front().x && ps[i - 1].points.back().y == p.points.front().y;
        const bool backPrev =
            ps[i - 1].points.front().x == p.points.back().x && ps[i - 1].points.front().y == p.points.back().y;
        EXPECT_TRUE(fwdPrev || backPrev);
      }
    }
    // The first piece of a chain starts at an end node's reference cost (or at the meeting point).
    const float a = ref[static_cast<size_t>(n.Link2FromNode(l))], b = ref[static_cast<size_t>(n.Link2ToNode(l))];
    const double first = ps.front().cost1;
    EXPECT_TRUE(std::fabs(first - a) < 1e-3 * (1 + a) || std::fabs(first - b) < 1e-3 * (1 + b))
        << what << " link " << l << " starts at " << first << " ends " << a << " " << b;
  }
  // Every link whose cheaper end lies below the last step appears.
  for (int32_t l = 1; l <= n.LinkMax(); ++l) {
    if (!n.CheckLink(l) || n.GetOpenStatus(l) != 0 || n.GetLinkDist(l) <= 0) continue;
    const float a = ref[static_cast<size_t>(n.Link2FromNode(l))], b = ref[static_cast<size_t>(n.Link2ToNode(l))];
    if (std::min(a, b) < steps.back() - 1e-3) EXPECT_TRUE(byLink.count(l)) << what << " link " << l;
  }
}

TEST(IsoLink, RandomNetworksAgreeWithDijkstra) {
  for (uint64_t seed : {3u, 11u, 29u}) {
    NetSpec s = qxroute::RandomSpec(seed, 60, 140, XYKm, 20);
    TestNet t;
    Build(t, s);
    TQXcalc c;
    Prepare(c, t.n, {4, 9, 15});
    const int32_t source = 1 + static_cast<int32_t>(seed % static_cast<uint64_t>(t.n.NodeMax()));
    c.NodeListSet(1, source);
    ASSERT_EQ(c.IsoLink2("iso", false, 1), 0);
    qxroute::Incidence inc(t.n);
    qxroute::Weights w{1, 0, 1};
    // A position at the very start of a link from the source is the source itself.
    int32_t l0 = 0;
    for (int32_t l = 1; l <= t.n.LinkMax() && !l0; ++l)
      if (t.n.CheckLink(l) && t.n.Link2FromNode(l) == source) l0 = l;
    ASSERT_GT(l0, 0);
    std::vector<float> ref = qxpos::RefNodeCosts(t.n, inc, w, false, {l0, 0, 0});
    ref[static_cast<size_t>(source)] = 0;
    CheckStepLayer(t.n, c, {4, 9, 15}, ref, "seed " + std::to_string(seed));
  }
}

TEST(IsoLink, FromAPositionStartsAtZeroOnBothSides) {
  Triangle tri(20);
  TQXcalc c;
  Prepare(c, tri.t.n, {3, 20});
  ASSERT_EQ(c.IsoLink2Dyn("iso", false, tri.linkFT, 0.25), 0);
  const auto pieces = OfLink(StepPieces(c.GISArray()), tri.linkFT);
  // Backward 2 km to F, forward 6 km to T, each cut at 3 once.
  double fromZero = 0;
  for (const Piece& p : pieces)
    if (p.cost1 == 0) fromZero += 1;
  EXPECT_EQ(fromZero, 2);
  double total = 0;
  for (const Piece& p : pieces) total += p.cost2 - p.cost1;
  EXPECT_NEAR(total, 8, 1e-3);
}

TEST(IsoLink, CentresShareLinksAtTheirMeetingPoints) {
  // A straight road of 10 km between two centres: each takes its half.
  TestNet t;
  NetSpec s;
  s.lines = {{0, 0, 4, 0}, {4, 0, 10, 0}, {10, 0, 10, 3}};
  Build(t, s);
  auto at = [&](double x, double y) {
    for (int32_t v = 1; v <= t.n.NodeMax(); ++v)
      if (t.n.NodeCoordX(v) == x && t.n.NodeCoordY(v) == y) return v;
    return 0;
  };
  TQXcalc c;
  Prepare(c, t.n, {100});
  c.NodeListSet(1, at(0, 0));
  c.NodeListSet(2, at(10, 0));
  ASSERT_EQ(c.IsoLink4("iso", 2), 0);
  const TGISArray& a = c.GISArray();
  double share[3] = {0, 0, 0};
  for (int32_t i = 0; i < a.Count; ++i) {
    const TRec& r = a.Records[static_cast<size_t>(i)];
    const int32_t centre = std::get<int32_t>(r.Values[1]);
    ASSERT_GE(centre, 1);
    ASSERT_LE(centre, 2);
    share[centre] += PolyLength(r.Parts[0]);
  }
  EXPECT_NEAR(share[1], 5, 1e-6);
  EXPECT_NEAR(share[2], 5 + 3, 1e-6);
}
