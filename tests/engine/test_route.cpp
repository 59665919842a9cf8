// Routes between nodes against plain float Dijkstra searches, route building, limits, hierarchy
// and the optimum A* weight.
#include <gtest/gtest.h>

#include <cmath>

#include "route_fixture.h"

using namespace qx;
using namespace qxroute;

namespace {

// Checks the route that RouteFind built to `b` from a search that started at `a`: it joins the
// nodes link by link in allowed directions, passes the filter, and its costs (turn costs
// included) add up to `cost` exactly in the searches' own arithmetic.
void CheckRoute(TQXcalc& c, const TQXnetBase& n, int32_t a, int32_t b, float cost, bool uTurnAllowed,
                const LinkFilter& usable, const std::string& what, bool exact = true) {
  const int32_t count = c.RouteFind(b);
  ASSERT_GE(count, 1) << what;
  ASSERT_TRUE(c.RouteReady());
  EXPECT_EQ(c.RouteGetNode(1), b) << what;
  EXPECT_EQ(c.RouteGetNode(count), a) << what;
  EXPECT_EQ(c.RouteGetNode(count + 1), -36);
  EXPECT_EQ(c.RouteGetLink(count), 0);
  float sum = 0.0f;
  int32_t prev = 0;
  for (int32_t i = count - 1; i >= 1; --i) {
    const int32_t s = c.RouteGetLink(i), l = std::abs(s);
    ASSERT_NE(s, 0) << what;
    const int32_t from = c.RouteGetNode(i + 1), to = c.RouteGetNode(i);
    const int32_t status = n.GetOpenStatus(l);
    if (s > 0) {
      ASSERT_TRUE(n.Link2FromNode(l) == from && n.Link2ToNode(l) == to) << what;
      EXPECT_FALSE(status & 1024) << what;
    } else {
      ASSERT_TRUE(n.Link2ToNode(l) == from && n.Link2FromNode(l) == to) << what;
      EXPECT_FALSE(status & 512) << what;
    }
    EXPECT_TRUE(usable(l)) << what;
    if (n.Turnmode()) {
      const float t = prev == 0 ? 0.0f : n.TurnRestrictions()->GetTurnCost(std::abs(prev), l);
      EXPECT_GE(t, 0.0f) << what;
      if (std::abs(prev) == l) {
        EXPECT_TRUE(uTurnAllowed) << what;
      }
      sum = static_cast<float>(static_cast<double>(c.LinkCost(l)) + (static_cast<double>(t) + sum));
    } else {
      sum = sum + c.LinkCost(l);
    }
    prev = s;
  }
  if (exact) {
    EXPECT_EQ(sum, cost) << what;
  } else {
    EXPECT_LE(sum, cost) << what;
  }
}

struct ModeCase {
  const char* name;
  bool turn;
  TCoordinate coord;
  TUnit units;
  double size;
};

const ModeCase kModes[] = {
    {"node km", false, XYKm, Km, 20},
    {"node miles", false, XYKm, Miles, 20},
    {"node latlong", false, LatLong, Km, 0.2},
    {"turn km", true, XYKm, Km, 20},
    {"turn latlong miles", true, LatLong, Miles, 0.2},
};

}  // namespace

// Random networks with one-ways, closures, parallel links, loops, speeds and (in turn mode)
// random turn costs, bans and U-turn rules: every route costs what a float Dijkstra finds, exactly
// with Alpha 0 and up to the rounding of the Single keys with the optimum Alpha, for fastest and
// shortest routes; a larger Alpha never finds a cheaper route; and every route built is a valid
// path of exactly the cost reported.
TEST(Route, EqualsDijkstraOnRandomNetworks) {
  for (const ModeCase& m : kModes) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      const std::string what0 = std::string(m.name) + " seed " + std::to_string(seed);
      NetSpec spec = RandomSpec(seed, 160, 420, m.coord, m.size);
      spec.turn = m.turn;
      spec.units = m.units;
      RandomAttributes(spec, seed);
      TestNet t;
      Build(t, spec);
      const TQXnetBase& n = t.n;
      qxfix::Rng rng{seed * 31};
      if (m.turn) {
        // Turn costs and bans between links that meet.
        for (int32_t node = 1; node <= n.NodeMax(); ++node) {
          const int32_t v = n.Valency(node);
          for (int32_t i = 1; i <= v; ++i)
            for (int32_t j = 1; j <= v; ++j) {
              const uint64_t r = rng.Next() % 100;
              const float cost = r < 8 ? -1.0f : r < 30 ? static_cast<float>(rng.In(0.1, 3)) : 0.0f;
              if (cost != 0) t.n.AddTurnCost(n.Node2Link(node, i), n.Node2Link(node, j), cost);
            }
        }
      }
      const Incidence inc(n);
      const LinkFilter all = [](int32_t) { return true; };
      TQXcalc c;
      c.SetNet(&t.n);
      int routes = 0, longRoutes = 0, optimumRoutes = 0, optimumExact = 0;
      for (int uturn = 0; uturn < (m.turn ? 2 : 1); ++uturn) {
        c.SetUTurnAllowed(uturn == 1);
        for (int weights = 0; weights < 2; ++weights) {
          Weights w;
          w.u = n.UnitDivisor();
          if (weights == 0) {
            c.SetFastest();
          } else {
            c.SetShortest();
            w.cd = 1;
            w.ct = 0;
          }
          const float optimum = c.OptimumAlpha();
          ASSERT_GT(optimum, 0.0f);
          for (int p = 0; p < 60; ++p) {
            const int32_t a = static_cast<int32_t>(rng.Next() % n.NodeMax()) + 1;
            const int32_t b = static_cast<int32_t>(rng.Next() % n.NodeMax()) + 1;
            const std::string what = what0 + " uturn " + std::to_string(uturn) + " weights " +
                                     std::to_string(weights) + " " + std::to_string(a) + "->" + std::to_string(b);
            const float ref = m.turn ? RefTurnRoute(n, inc, w, uturn == 1, a, b, all) : RefNodeRoute(n, inc, w, a, b, all);
            for (float alpha : {0.0f, optimum}) {
              c.SetAlpha(alpha);
              const float cost = c.Route(a, b);
              if (ref == kInf) {
                ASSERT_EQ(cost, -33.0f) << what << " alpha " << alpha;
                continue;
              }
              if (alpha == 0) {
                ASSERT_EQ(cost, ref) << what;
              } else {
                // The estimate is exact along the network's fastest link, and keys are Singles: two
                // keys that differ by less than their rounding tie, and the heap may then take the
                // dearer one first. The route is never cheaper and at most a few units in the last
                // place dearer.
                ASSERT_GE(cost, ref) << what;
                ASSERT_LE(cost, ref * (1 + 5e-7f)) << what;
                ++optimumRoutes;
                optimumExact += cost == ref;
              }
              if (a != b) CheckRoute(c, n, a, b, cost, uturn == 1, all, what);
              ++routes;
              longRoutes += c.RouteNodeCount() > 6;
            }
            if (ref == kInf || a == b) continue;
            for (float factor : {1.5f, 4.0f, 50.0f}) {
              c.SetAlpha(optimum * factor);
              const float cost = c.Route(a, b);
              ASSERT_GE(cost, ref) << what << " alpha x" << factor;
              CheckRoute(c, n, a, b, cost, uturn == 1, all, what + " large alpha", false);
            }
          }
        }
      }
      // Most pairs are connected, and many routes are long enough to have choices.
      EXPECT_GT(routes, (m.turn ? 480 : 240) * 7 / 10) << what0;
      EXPECT_GT(longRoutes, routes / 3) << what0;
      EXPECT_GE(optimumExact, optimumRoutes * 99 / 100) << what0;
    }
  }
}

// Vehicle limits on random networks: threshold and bit-pattern slots filter links exactly as the
// reference filter says.
TEST(Route, LimitsOnRandomNetworks) {
  for (bool turn : {false, true}) {
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      NetSpec spec = RandomSpec(seed + 100, 120, 320, XYKm, 20);
      spec.turn = turn;
      RandomAttributes(spec, seed);
      qxfix::Rng rng{seed * 13};
      const size_t L = spec.lines.size();
      spec.limits.assign(3, std::vector<uint8_t>(L, 0));
      spec.bitPattern = {false, true, false};
      for (size_t k = 0; k < L; ++k) {
        if (rng.Next() % 4 == 0) spec.limits[0][k] = static_cast<uint8_t>(1 + rng.Next() % 10);
        if (rng.Next() % 6 == 0) spec.limits[1][k] = static_cast<uint8_t>(1u << (rng.Next() % 8));
        if (rng.Next() % 5 == 0) spec.limits[2][k] = static_cast<uint8_t>(rng.Next() % 256);
      }
      TestNet t;
      Build(t, spec);
      const Incidence inc(t.n);
      TQXcalc c;
      c.SetNet(&t.n);
      c.SetFastest();
      c.SetAlpha(c.OptimumAlpha());
      for (int round = 0; round < 6; ++round) {
        const int32_t v1 = static_cast<int32_t>(rng.Next() % 12), v2 = static_cast<int32_t>(rng.Next() % 256),
                      v3 = static_cast<int32_t>(rng.Next() % 3 == 0 ? 0 : rng.Next() % 200);
        c.SetLimit(1, v1);
        c.SetLimit(2, v2);
        c.SetLimit(3, v3);
        const bool active = v1 != 0 || v2 != 0 || v3 != 0;
        EXPECT_EQ(c.LimitsActive(), active);
        const LinkFilter passes = [&](int32_t l) {
          const uint8_t b1 = spec.limits[0][static_cast<size_t>(l) - 1], b2 = spec.limits[1][static_cast<size_t>(l) - 1],
                        b3 = spec.limits[2][static_cast<size_t>(l) - 1];
          if (b1 != 0 && b1 < v1) return false;
          if ((b2 & v2) != 0) return false;
          if (b3 != 0 && b3 < v3) return false;
          return true;
        };
        for (int32_t l = 1; l <= t.n.LinkMax(); ++l) ASSERT_EQ(c.LinkPassesLimits(l), passes(l)) << l;
        Weights w;
        for (int p = 0; p < 40; ++p) {
          const int32_t a = static_cast<int32_t>(rng.Next() % t.n.NodeMax()) + 1;
          const int32_t b = static_cast<int32_t>(rng.Next() % t.n.NodeMax()) + 1;
          const float ref = turn ? RefTurnRoute(t.n, inc, w, false, a, b, passes) : RefNodeRoute(t.n, inc, w, a, b, passes);
          const float cost = c.Route(a, b);
          if (ref == kInf) {
            ASSERT_EQ(cost, -33.0f);
            continue;
          }
          ASSERT_EQ(cost, ref) << a << "->" << b;
          if (a != b) CheckRoute(c, t.n, a, b, cost, false, passes, "limits");
        }
      }
    }
  }
}

// Threshold and bit-pattern tests on one link: the table of the limit rules.
TEST(Route, LimitTable) {
  struct Case {
    bool bits;
    uint8_t stored;
    int32_t value;
    bool passes;
  };
  const Case cases[] = {
      {false, 0, 3, true},   {false, 1, 3, false}, {false, 2, 3, false}, {false, 3, 3, true},
      {false, 9, 3, true},   {false, 5, 0, true},  {false, 5, 300, false},  // 300 is stored as 255
      {true, 0x05, 0x02, true}, {true, 0x05, 0x04, false}, {true, 0xFF, 0, true}, {true, 0x80, -7, true},
  };
  for (const Case& k : cases) {
    NetSpec spec;
    // Two ways from A to B: the direct link 1 (limited) and a detour over C.
    spec.lines = {{0, 0, 10, 0}, {0, 0, 5, 20}, {5, 20, 10, 0}};
    spec.limits = {std::vector<uint8_t>{k.stored, 0, 0}};
    spec.bitPattern = {k.bits};
    TestNet t;
    Build(t, spec);
    TQXcalc c;
    c.SetNet(&t.n);
    c.SetShortest();
    c.SetLimit(1, k.value);
    const int32_t a = qxfix::NodeAt(t.n, 0, 0), b = qxfix::NodeAt(t.n, 10, 0);
    EXPECT_EQ(c.LinkPassesLimits(1), k.passes) << int(k.stored) << " " << k.value;
    const float cost = c.Route(a, b);
    EXPECT_EQ(cost, k.passes ? t.n.RawLength(1) : t.n.RawLength(2) + t.n.RawLength(3))
        << int(k.stored) << " " << k.value;
  }
}

TEST(Route, SetLimitClampsAndIgnoresOtherIds) {
  TQXcalc c;
  c.SetLimit(3, 300);
  EXPECT_EQ(c.Limit(3), 255);
  EXPECT_TRUE(c.LimitsActive());
  c.SetLimit(3, -5);
  EXPECT_EQ(c.Limit(3), 0);
  EXPECT_FALSE(c.LimitsActive());
  c.SetLimit(9, 1);
  c.SetLimit(12, 7);
  c.SetLimit(0, 7);
  EXPECT_EQ(c.Limit(9), 1);
  EXPECT_TRUE(c.LimitsActive());
}

// The hierarchy filter: far from the target only links of the current level or better; near it
// every level. A road of level-1 links from A over P to B, and a straight level-4 link from P to
// B that is much shorter than the road: the search reaches P by a level-1 link, so the current
// level is 1 there, 90 km from B.
TEST(Route, HierarchyTable) {
  NetSpec spec;
  spec.lines.push_back({0, 0, 10, 0});
  for (int i = 1; i < 10; ++i) spec.lines.push_back({10.0 * i, 0, 10.0 * (i + 1), 0});
  spec.lines.push_back({10, 0, 55, 2, 100, 0});
  spec.stretch.assign(spec.lines.size(), 1.5);
  spec.stretch[0] = 1.0;
  spec.stretch.back() = 1.0;
  spec.levels.assign(spec.lines.size(), 1);
  spec.levels.back() = 4;
  TestNet t;
  Build(t, spec);
  const int32_t a = qxfix::NodeAt(t.n, 0, 0), b = qxfix::NodeAt(t.n, 100, 0);
  float road = 0;
  for (int32_t l = 1; l <= 10; ++l) road = road + t.n.RawLength(l);
  const float shortcut = t.n.RawLength(1) + t.n.RawLength(11);
  ASSERT_LT(shortcut, road);
  struct Case {
    bool on;
    double t2, t3, t4, t5;
    float expected;
  };
  const Case cases[] = {
      {false, 10, 10, 10, 10, shortcut},         // filter off
      {true, 1e38, 1e38, 1e38, 1e38, shortcut},  // default thresholds allow every level
      {true, 10, 10, 10, 10, road},              // beyond 10 km only the current level 1
      {true, 100, 80, 70, 1, road},              // 90 km: level 2 at most
      {true, 100, 95, 80, 1, road},              // level 3 at most
      {true, 100, 95, 91, 1, shortcut},          // level 4 allowed
      {true, 95, 90, 90, 90, shortcut},          // within the last threshold: every level
  };
  for (const Case& k : cases) {
    TQXcalc c;
    c.SetNet(&t.n);
    c.SetShortest();
    c.SetHierarchy(k.on);
    EXPECT_EQ(c.Hierarchy(), k.on);
    c.HierarchyLevelSet(k.t2, k.t3, k.t4, k.t5);
    EXPECT_EQ(c.Route(a, b), k.expected) << k.on << " " << k.t2 << " " << k.t3 << " " << k.t4 << " " << k.t5;
  }
  // Without hierarchy levels the switch stays off.
  TestNet plain;
  NetSpec p;
  p.lines = {{0, 0, 1, 0}};
  Build(plain, p);
  TQXcalc c;
  c.SetNet(&plain.n);
  c.SetHierarchy(true);
  EXPECT_FALSE(c.Hierarchy());
}

TEST(Route, AllowedLevelAndThresholds) {
  TQXcalc c;
  EXPECT_EQ(c.AllowedLevel(1, 1e30), 5);  // default thresholds: everything
  c.HierarchyLevelSet(10, 20, 30, 40);     // increasing: ignored
  EXPECT_EQ(c.HierarchyThreshold(1), 1e38);
  c.HierarchyLevelSet(40, 30, 20, 0);  // level5 must be positive
  EXPECT_EQ(c.HierarchyThreshold(4), 1e38);
  c.HierarchyLevelSet(40, 30, 20, 10);
  struct Case {
    int32_t level;
    double x;
    int32_t allowed;
  } cases[] = {{1, 41, 1}, {3, 41, 3}, {1, 40, 2}, {3, 35, 3}, {1, 30, 3}, {4, 25, 4},
               {1, 20, 4}, {1, 15, 4}, {1, 10, 5}, {2, 0, 5}};
  for (const Case& k : cases) EXPECT_EQ(c.AllowedLevel(k.level, k.x), k.allowed) << k.level << " " << k.x;
}

// Two parallel links: RouteFind reports the cheaper one that may be travelled the route's way,
// the first in adjacency order on equal costs, and one that passes the vehicle limits.
TEST(Route, ParallelLinks) {
  struct Case {
    std::vector<double> stretch;
    std::vector<uint16_t> words;
    int32_t limit;
    int32_t expected;  // signed link from A to B
  };
  const Case cases[] = {
      {{1.2, 1.1, 1.3}, {}, 0, 2},
      {{1.1, 1.1, 1.3}, {}, 0, 1},                   // equal: the first
      {{1.2, 1.1, 1.3}, {1, 0x401, 1}, 0, 1},        // the cheaper one is one-way against
      {{1.3, 1.2, 1.1}, {1, 1, 1}, 0, -3},           // drawn from B to A: travelled backwards
      {{1.2, 1.1, 1.3}, {1, 1, 1}, 5, 1},            // link 2 is below the limit
  };
  for (const Case& k : cases) {
    NetSpec spec;
    spec.lines = {{0, 0, 10, 0}, {0, 0, 10, 0}, {10, 0, 0, 0}};
    spec.stretch = k.stretch;
    spec.words = k.words;
    spec.speeds = {{1, 60.0f}};
    spec.limits = {std::vector<uint8_t>{0, 3, 0}};
    TestNet t;
    Build(t, spec);
    TQXcalc c;
    c.SetNet(&t.n);
    c.SetShortest();
    if (k.limit) c.SetLimit(1, k.limit);
    const int32_t a = qxfix::NodeAt(t.n, 0, 0), b = qxfix::NodeAt(t.n, 10, 0);
    const float cost = c.Route(a, b);
    ASSERT_GT(cost, 0.0f);
    ASSERT_EQ(c.RouteFind(b), 2);
    EXPECT_EQ(c.RouteGetLink(1), k.expected) << k.stretch[0] << " " << k.limit;
    EXPECT_EQ(cost, c.LinkCost(std::abs(k.expected)));
  }
}

TEST(Route, EdgeCases) {
  NetSpec spec;
  // A - B - C in a row; B -> C is one-way from C to B only (drawn C to B with bit 9).
  spec.lines = {{0, 0, 10, 0}, {20, 0, 10, 0}, {30, 30, 40, 30}};
  spec.words = {1, 0x201, 1};
  spec.speeds = {{1, 60.0f}};
  TestNet t;
  Build(t, spec);
  const int32_t A = qxfix::NodeAt(t.n, 0, 0), B = qxfix::NodeAt(t.n, 10, 0), C = qxfix::NodeAt(t.n, 20, 0),
                D = qxfix::NodeAt(t.n, 30, 30);
  TQXcalc c;
  EXPECT_EQ(c.Route(A, B), -10.0f);
  EXPECT_EQ(c.RouteFind(A), 0);
  c.SetNet(&t.n);
  EXPECT_EQ(c.RouteGetNode(1), -35);  // before any RouteFind
  EXPECT_EQ(c.RouteGetLink(1), 0);
  EXPECT_EQ(c.Route(0, A), -30.0f);
  EXPECT_EQ(c.Route(A, t.n.NodeMax() + 1), -30.0f);
  std::vector<int> progress;
  c.OnRouteProgress = [&](TObject*, uint8_t p) { progress.push_back(p); };
  EXPECT_EQ(c.Route(A, C), -33.0f);  // behind the one-way
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0);
  EXPECT_EQ(progress.back(), 0);
  EXPECT_EQ(c.Route(A, D), -33.0f);  // another component
  progress.clear();
  const float ca = c.Route(C, A);
  EXPECT_GT(ca, 0.0f);
  ASSERT_GE(progress.size(), 3u);
  for (size_t i = 2; i + 1 < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
  EXPECT_EQ(progress.back(), 0);
  c.OnRouteProgress = nullptr;
  // Route(n, n) answers 0 without touching the labels: RouteFind still reads the last search.
  EXPECT_EQ(c.Route(B, B), 0.0f);
  EXPECT_EQ(c.RouteFind(A), 3);
  EXPECT_EQ(c.RouteGetNode(3), C);
  EXPECT_EQ(c.GetNodeCost(A), ca);
  EXPECT_EQ(c.BestNode(), A);
  // A node the search never settled: no route, and the route built before stays.
  EXPECT_EQ(c.RouteFind(D), 0);
  EXPECT_EQ(c.RouteGetNode(3), C);
  EXPECT_EQ(c.RouteFind(C), 1);  // the start
  EXPECT_EQ(c.RouteGetNode(1), C);
  EXPECT_EQ(c.RouteGetLink(1), 0);
}

TEST(Route, OptimumAlpha) {
  NetSpec spec;
  spec.lines = {{0, 0, 10, 0}, {10, 0, 10, 10}, {10, 10, 0, 0}};
  spec.stretch = {1.0, 1.25, 1.1};
  spec.words = {1, 2, 3};
  spec.speeds = {{1, 50.0f}, {2, 80.0f}, {3, 120.0f}};
  for (TUnit u : {Km, Miles}) {
    spec.units = u;
    TestNet t;
    Build(t, spec);
    TQXcalc c;
    EXPECT_EQ(c.OptimumAlpha(), -10.0f);
    c.SetNet(&t.n);
    EXPECT_EQ(c.OptimumAlpha(), 0.0f);  // no weights
    c.SetShortest();
    EXPECT_EQ(c.OptimumAlpha(), 1.0f);
    c.SetFastest();
    const double S = t.n.MaxSpeed(), U = t.n.UnitDivisor();
    EXPECT_NEAR(S, 120.0 / 1.1 / (u == Miles ? 1.0 / 1.609344 : 1.0), 1e-3);
    EXPECT_FLOAT_EQ(c.OptimumAlpha(), static_cast<float>(60 * U / S));
    c.SetCostDist(1);
    c.SetCostTime(2);
    EXPECT_FLOAT_EQ(c.OptimumAlpha(), static_cast<float>((1 + 60 / (S / U) * 2) / 3));
  }
}

// Extra values travel with the search: the extra of the target is the extra of the route.
TEST(Route, ExtraValues) {
  for (bool turn : {false, true}) {
    NetSpec spec = RandomSpec(77, 60, 150, XYKm, 10);
    spec.turn = turn;
    RandomAttributes(spec, 77);
    TestNet t;
    Build(t, spec);
    TQXcalc c;
    c.SetNet(&t.n);
    c.SetFastest();
    EXPECT_EQ(c.GetNodeExtra(1), -39.0f);
    ASSERT_EQ(c.ExtraVarCreate(), 0);
    EXPECT_EQ(c.GetNodeExtra(1), 1e38f);
    int checked = 0;
    for (int32_t b = 2; b <= t.n.NodeMax(); ++b) {
      const float cost = c.Route(1, b);
      if (cost < 0) continue;
      const int32_t count = c.RouteFind(b);
      float extra = 0;
      for (int32_t i = count - 1; i >= 1; --i) extra = extra + c.LinkExtra(std::abs(c.RouteGetLink(i)));
      EXPECT_EQ(c.GetNodeExtra(b), extra) << b;
      if (!turn) {
        EXPECT_EQ(c.GetNodeExtra(1), 0.0f);
      }
      ++checked;
    }
    EXPECT_GT(checked, 10);
    c.ExtraVarFree();
    EXPECT_EQ(c.GetNodeExtra(2), -39.0f);
  }
}

// The searches' copy of the graph follows link changes and attribute loads; the node order of
// the searches is a permutation of the nodes.
TEST(Route, FollowsLinkChanges) {
  NetSpec spec;
  // A to B directly (link 1) or over C (links 2, 3).
  spec.lines = {{0, 0, 10, 0}, {0, 0, 5, 5}, {5, 5, 10, 0}};
  spec.words = {1, 1, 1};
  spec.speeds = {{1, 60.0f}};
  TestNet t;
  Build(t, spec);
  TQXnetBase& n = t.n;
  for (int32_t i = 1; i <= n.NodeMax(); ++i) {
    EXPECT_EQ(n.NodeOf(n.InnerOf(i)), i);
  }
  const int32_t A = qxfix::NodeAt(n, 0, 0), B = qxfix::NodeAt(n, 10, 0);
  TQXcalc c;
  c.SetNet(&n);
  c.SetFastest();
  EXPECT_EQ(c.Route(A, B), n.GetLinkTime(1));
  ASSERT_EQ(n.SetLinkTime(1, 100.0f), 0);
  EXPECT_EQ(c.Route(A, B), n.GetLinkTime(2) + n.GetLinkTime(3));
  ASSERT_EQ(n.SetLinkSpeed(1, 600.0f), 0);
  EXPECT_EQ(c.Route(A, B), n.GetLinkTime(1));
  ASSERT_EQ(n.CloseLink(1, 1024), 0);  // closed along its direction: A to B
  EXPECT_EQ(c.Route(A, B), n.GetLinkTime(2) + n.GetLinkTime(3));
  EXPECT_EQ(c.Route(B, A), n.GetLinkTime(1));
  ASSERT_EQ(n.SwapOneWay(), 0);  // now closed against it
  EXPECT_EQ(c.Route(A, B), n.GetLinkTime(1));
  EXPECT_EQ(c.Route(B, A), n.GetLinkTime(3) + n.GetLinkTime(2));
  ASSERT_EQ(n.AttributeLoad(true), 0);  // all open again, times from the speeds
  EXPECT_EQ(c.Route(A, B), n.GetLinkTime(1));
  EXPECT_EQ(c.Route(B, A), n.GetLinkTime(1));
  EXPECT_GT(n.SearchGraphBytes(), 0u);
  n.NWunload();
  EXPECT_EQ(n.SearchGraphBytes(), 0u);
}

// Weights and estimates at the edge of the Single range: costs that cannot be represented are no
// route, keys never become infinite, and whatever is found is a real route.
TEST(Route, ExtremeWeights) {
  NetSpec spec = RandomSpec(5, 40, 100, XYKm, 10);
  TestNet t;
  Build(t, spec);
  const Incidence inc(t.n);
  const LinkFilter all = [](int32_t) { return true; };
  struct Case {
    float costDist, alpha;
  } cases[] = {{1, 3.4e38f}, {1, 1e30f}, {3e38f, 0}, {1e37f, 1}, {1e-38f, 0}, {1e-38f, 1e38f}};
  for (const Case& k : cases) {
    TQXcalc c;
    c.SetNet(&t.n);
    c.SetCostDist(k.costDist);
    c.SetCostTime(0);
    c.SetAlpha(k.alpha);
    EXPECT_EQ(c.Alpha(), k.alpha);
    Weights w;
    w.cd = k.costDist;
    w.ct = 0;
    for (int32_t b = 2; b <= t.n.NodeMax(); ++b) {
      const float cost = c.Route(1, b);
      ASSERT_TRUE(std::isfinite(cost)) << k.costDist << " " << k.alpha;
      const float ref = RefNodeRoute(t.n, inc, w, 1, b, all);
      if (cost == -33.0f) {
        // Unreachable, or every way costs more than a Single holds.
        EXPECT_TRUE(ref == kInf || ref >= 1e38f) << k.costDist << " " << k.alpha << " " << b;
        continue;
      }
      ASSERT_GE(cost, 0.0f);
      EXPECT_GE(cost, ref);
      // With keys that tie the search may take the dearer of two parallel links, of which the
      // route reports the cheaper one.
      CheckRoute(c, t.n, 1, b, cost, false, all, "extreme", k.alpha == 0);
    }
  }
}
