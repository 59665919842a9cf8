// Routes between positions on links and the cost and route to a position after a search, against
// a Dijkstra over the network split at the positions.
#include <gtest/gtest.h>

#include <cmath>

#include "position_fixture.h"

using namespace qx;
using namespace qxroute;
using namespace qxpos;

namespace {

std::string Text(const Position& p) {
  return std::to_string(p.link) + "@" + std::to_string(p.percent) + "/" + std::to_string(p.approach);
}

// A link that is no loop, with its position and an approach code.
Position RandomPosition(const TQXnetBase& n, qxfix::Rng& rng, bool approaches) {
  for (;;) {
    Position p;
    p.link = static_cast<int32_t>(rng.Below(n.LinkMax())) + 1;
    if (!n.CheckLink(p.link) || n.Link2FromNode(p.link) == n.Link2ToNode(p.link)) continue;
    p.percent = 0.02 + 0.96 * rng.Unit();
    const int64_t r = rng.Below(6);
    p.approach = !approaches || r < 3 ? 0 : r < 5 ? (r == 3 ? 512 : 1024) : 0;
    return p;
  }
}

void AddRandomTurns(TestNet& t, qxfix::Rng& rng) {
  const TQXnetBase& n = t.n;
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

}  // namespace

// Random networks with one-ways, closures, parallel links, loops and (turn mode) turn costs, bans
// and U-turn rules; positions with approach codes, some pairs on one link: every route costs what
// the split-network Dijkstra finds, its links and partial ends add up to that cost, and reading the
// end position after the route (RouteFindDyn) gives the same cost and a valid route.
TEST(RoutePositions, EqualSplitLinkDijkstraOnRandomNetworks) {
  for (bool turn : {false, true}) {
    for (uint64_t seed = 1; seed <= 5; ++seed) {
      const std::string what0 = std::string(turn ? "turn" : "node") + " seed " + std::to_string(seed);
      NetSpec spec = RandomSpec(seed + 40, 120, 300, XYKm, 20);
      spec.turn = turn;
      RandomAttributes(spec, seed);
      TestNet t;
      Build(t, spec);
      qxfix::Rng rng{seed * 97};
      for (int32_t l = 1; l <= t.n.LinkMax(); ++l) {
        const int64_t r = rng.Below(100);
        const int16_t code = r < 4 ? 512 : r < 8 ? 1024 : r < 10 ? 1536 : 0;
        if (code != 0) {
          ASSERT_EQ(t.n.CloseLink(l, code), 0);
        }
      }
      if (turn) AddRandomTurns(t, rng);
      const TQXnetBase& n = t.n;
      const Incidence inc(n);
      TQXcalc c;
      c.SetNet(&t.n);
      int found = 0, built = 0, sameLink = 0;
      for (int weights = 0; weights < 2; ++weights) {
        Weights w;
        if (weights == 0) {
          c.SetFastest();
        } else {
          c.SetShortest();
          w.cd = 1;
          w.ct = 0;
        }
        for (int k = 0; k < 70; ++k) {
          const Position a = RandomPosition(n, rng, true);
          Position b = RandomPosition(n, rng, true);
          if (k % 6 == 0) b.link = a.link;
          const std::string what = what0 + " weights " + std::to_string(weights) + " " + Text(a) + " -> " + Text(b);
          const float ref = RefPositionRoute(n, inc, w, false, a, b);
          int32_t fromto1 = -1, fromto2 = -1, routelength = -1;
          float extra = -1;
          const float cost = c.RouteDyn_Approach(a.link, b.link, a.percent, b.percent, a.approach, b.approach, fromto1,
                                                 fromto2, routelength, extra);
          if (ref == kInf) {
            ASSERT_EQ(cost, -33.0f) << what;
            EXPECT_EQ(routelength, 0) << what;
            continue;
          }
          ASSERT_EQ(cost, ref) << what;
          ++found;
          sameLink += a.link == b.link;
          CheckPositionRoute(c, n, a, b, cost, fromto1, fromto2, routelength, false, what);
          built += routelength > 2;
          if (a.link == b.link || b.approach != 0) continue;
          // The labels of the route's search answer the end position with the same cost.
          int32_t f1, f2, len;
          const float again = c.RouteFindDyn(b.link, b.percent, f1, f2, len, extra);
          ASSERT_EQ(again, cost) << what;
          CheckPositionRoute(c, n, a, b, again, f1, f2, len, false, what + " RouteFindDyn");
        }
      }
      EXPECT_GT(found, 70) << what0;
      EXPECT_GT(built, 30) << what0;
      EXPECT_GT(sameLink, 5) << what0;
    }
  }
}

namespace {

// Six nodes round a block, a loop at E and two diagonals:
//   F(0,10) -7- E(10,10) -5- D(20,10)
//   |8          |6   \10     |3
//   A(0,0) -1-  B(10,0) -2-  C(20,0)      9: A-E
// Link 2 is closed against its direction (512: only B to C), link 3 along it (1024: only D to C),
// link 4 is a loop at E.
NetSpec BlockSpec(bool turn) {
  NetSpec s;
  s.lines = {{0, 0, 10, 0},   {10, 0, 20, 0},  {20, 0, 20, 10}, {10, 10, 12, 14, 10, 10}, {20, 10, 10, 10},
             {10, 10, 10, 0}, {10, 10, 0, 10}, {0, 10, 0, 0},   {0, 0, 10, 10},           {20, 0, 10, 10}};
  s.turn = turn;
  return s;
}

void BuildBlock(TestNet& t, bool turn) {
  Build(t, BlockSpec(turn));
  ASSERT_EQ(t.n.CloseLink(2, 512), 0);
  ASSERT_EQ(t.n.CloseLink(3, 1024), 0);
}

}  // namespace

// Each way of reaching a position from the labels of a search that began at a position, on one
// fixture: the cost equals the split-network Dijkstra, the outputs say through which ends the route
// leaves and enters, and the route built adds up to the cost. RouteDyn between the same positions
// gives the same cost, and so does RouteFindDyn after it.
TEST(RoutePositions, TwelveCasesOfReachingAPosition) {
  struct Case {
    int number;
    bool turn;
    Position start, target;
    int32_t fromto1, fromto2;  // -1: whatever the route says
    int routelength;           // 0 inside the link, 1 the loop's node, 2 a route through the network
  };
  const Case cases[] = {
      {1, false, {2, 0.3}, {2, 0.7}, 0, 0, 0},  {1, true, {2, 0.3}, {2, 0.7}, 0, 0, 0},
      {2, false, {4, 0.1}, {4, 0.9}, 0, 1, 1},  {2, true, {4, 0.1}, {4, 0.9}, 0, 1, 1},
      {2, false, {4, 0.85}, {4, 0.2}, 1, 0, 1}, {3, false, {2, 0.7}, {2, 0.3}, 1, 0, 2},
      {4, false, {3, 0.3}, {3, 0.7}, 0, 1, 2},  {5, true, {2, 0.7}, {2, 0.3}, 1, 0, 2},
      {6, true, {3, 0.3}, {3, 0.7}, 0, 1, 2},   {7, false, {1, 0.5}, {7, 0.3}, -1, 0, 2},
      {8, false, {1, 0.5}, {5, 0.5}, -1, 1, 2}, {9, true, {1, 0.5}, {7, 0.3}, -1, 0, 2},
      {10, true, {1, 0.5}, {5, 0.5}, -1, 1, 2}, {11, false, {1, 0.2}, {1, 0.5}, 0, 0, 0},
      {11, false, {1, 0.9}, {1, 0.1}, 0, 0, 0}, {12, true, {1, 0.2}, {1, 0.5}, 0, 0, 0},
      {12, true, {1, 0.9}, {1, 0.1}, 0, 0, 0},
  };
  for (const Case& k : cases) {
    const std::string what =
        "case " + std::to_string(k.number) + (k.turn ? " turn " : " node ") + Text(k.start) + " -> " + Text(k.target);
    TestNet t;
    BuildBlock(t, k.turn);
    const Incidence inc(t.n);
    TQXcalc c;
    c.SetNet(&t.n);
    c.SetShortest();
    ASSERT_EQ(c.ExtraVarCreate(), 0);
    Weights w;
    w.cd = 1;
    w.ct = 0;
    const float ref = RefPositionRoute(t.n, inc, w, false, k.start, k.target);
    ASSERT_LT(ref, kInf) << what;
    ASSERT_EQ(c.IsoCostDyn(k.start.link, k.start.percent, 0), 0) << what;
    // Costs agree up to the rounding of the Single sums, which take different orders here.
    EXPECT_FLOAT_EQ(c.PositionCost(k.target.link, k.target.percent), ref) << what;
    int32_t fromto1 = -1, fromto2 = -1, routelength = -1;
    float extra = -1;
    const float cost = c.RouteFindDyn(k.target.link, k.target.percent, fromto1, fromto2, routelength, extra);
    ASSERT_FLOAT_EQ(cost, ref) << what;
    if (k.fromto1 >= 0) {
      EXPECT_EQ(fromto1, k.fromto1) << what;
    }
    EXPECT_EQ(fromto2, k.fromto2) << what;
    if (k.routelength < 2) {
      EXPECT_EQ(routelength, k.routelength) << what;
    } else {
      EXPECT_GE(routelength, 2) << what;
    }
    CheckPositionRoute(c, t.n, k.start, k.target, cost, fromto1, fromto2, routelength, false, what);
    // Extra values follow the same way: the route's time (shortest routes carry time as extra).
    EXPECT_GE(extra, 0.0f) << what;
    EXPECT_EQ(c.PositionExtra(k.target.link, k.target.percent), extra) << what;

    int32_t f1, f2, len;
    float e;
    const float direct = c.RouteDyn(k.start.link, k.target.link, k.start.percent, k.target.percent, f1, f2, len, e);
    ASSERT_FLOAT_EQ(direct, ref) << what << " RouteDyn";
    CheckPositionRoute(c, t.n, k.start, k.target, direct, f1, f2, len, false, what + " RouteDyn");
    EXPECT_FLOAT_EQ(c.RouteFindDyn(k.target.link, k.target.percent, f1, f2, len, e), ref) << what << " after RouteDyn";
  }
}

// After a search from a node only the cost is read: no route, all outputs 0. A position the search
// did not reach reads 1e38 as a cost and -33 as a route; percent 0 and 1 are the link's ends.
TEST(RoutePositions, ReadingAfterNodeSearchesAndUnreachedPositions) {
  for (bool turn : {false, true}) {
    TestNet t;
    BuildBlock(t, turn);
    TQXcalc c;
    c.SetNet(&t.n);
    c.SetShortest();
    const int32_t A = qxfix::NodeAt(t.n, 0, 0);
    ASSERT_EQ(c.IsoCost(A, 0), 0);
    int32_t fromto1 = 7, fromto2 = 7, routelength = 7;
    float extra;
    // Link 7 runs from E (the diagonal away from A) to F (10 from A).
    EXPECT_FLOAT_EQ(c.RouteFindDyn(7, 0.25, fromto1, fromto2, routelength, extra), std::sqrt(200.0f) + 2.5f);
    EXPECT_EQ(fromto1, 0);
    EXPECT_EQ(fromto2, 0);
    EXPECT_EQ(routelength, 0);
    EXPECT_FLOAT_EQ(c.PositionCost(7, 1.0), 10.0f);
    EXPECT_FLOAT_EQ(c.PositionCost(1, 0.0), 0.0f);
    EXPECT_EQ(c.PositionCost(7, 1.5), -30.0f);
    EXPECT_EQ(c.PositionCost(99, 0.5), -30.0f);

    // From the start position on link 1 with a bound of 2 (the tree runs one largest link cost
    // further): link 3, entered only at D (25 away), is not reached.
    ASSERT_EQ(c.IsoCostDyn(1, 0.5, 2), 0);
    EXPECT_EQ(c.PositionCost(3, 0.5), TQXcalc::kUnreached);
    EXPECT_EQ(c.RouteFindDyn(3, 0.5, fromto1, fromto2, routelength, extra), -33.0f);
    EXPECT_EQ(routelength, 0);
    // Inside the start link the direct way needs no search.
    EXPECT_FLOAT_EQ(c.PositionCost(1, 0.6), 1.0f);
  }
}

// The edge cases of routes between positions, node and turn mode.
TEST(RoutePositions, EdgeCases) {
  for (bool turn : {false, true}) {
    TestNet t;
    BuildBlock(t, turn);
    TQXcalc c;
    c.SetNet(&t.n);
    c.SetShortest();
    int32_t fromto1, fromto2, routelength;
    float extra;
    // Same open link, target ahead: direct, no route, outputs 0, an empty route marked ready.
    EXPECT_FLOAT_EQ(c.RouteDyn(1, 1, 0.2, 0.7, fromto1, fromto2, routelength, extra), 5.0f);
    EXPECT_EQ(routelength, 0);
    EXPECT_EQ(fromto1, 0);
    EXPECT_EQ(fromto2, 0);
    EXPECT_TRUE(c.RouteReady());
    EXPECT_EQ(c.RouteNodeCount(), 0);
    // Link 2 may not be travelled backward: from 0.7 back to 0.3 the route leaves through C and
    // comes round through B.
    const float around = c.RouteDyn(2, 2, 0.7, 0.3, fromto1, fromto2, routelength, extra);
    EXPECT_FLOAT_EQ(around, 3 + 10 * std::sqrt(2.0f) + 10 + 3);
    EXPECT_EQ(fromto1, 1);
    EXPECT_EQ(fromto2, 0);
    EXPECT_GE(routelength, 2);
    // Approach 512 (travel along the link) on link 3, which may only be travelled against it.
    EXPECT_EQ(c.RouteDyn_Approach(3, 1, 0.5, 0.5, 512, 0, fromto1, fromto2, routelength, extra), -33.0f);
    // An approach at the end that the end link's status rules out.
    EXPECT_EQ(c.RouteDyn_Approach(1, 2, 0.5, 0.5, 0, 1024, fromto1, fromto2, routelength, extra), -33.0f);
    // A loop from 0.2 to 0.9: round through its node, 0.3 of its length.
    const float loop = t.n.GetLinkDist(4);
    EXPECT_FLOAT_EQ(c.RouteDyn(4, 4, 0.2, 0.9, fromto1, fromto2, routelength, extra), loop * 0.3f);
    EXPECT_EQ(routelength, 1);
    EXPECT_EQ(fromto2, 1);
    EXPECT_EQ(c.RouteGetNode(1), qxfix::NodeAt(t.n, 10, 10));
    // and from 0.9 to 0.8 inside it
    EXPECT_FLOAT_EQ(c.RouteDyn(4, 4, 0.9, 0.8, fromto1, fromto2, routelength, extra), loop * 0.1f);
    EXPECT_EQ(routelength, 0);
    // Bad arguments.
    for (double p : {0.0, 1.0, -0.5, std::nan("")})
      EXPECT_EQ(c.RouteDyn(1, 7, p, 0.5, fromto1, fromto2, routelength, extra), -30.0f) << p;
    EXPECT_EQ(c.RouteDyn(1, 7, 0.5, 1.0, fromto1, fromto2, routelength, extra), -30.0f);
    EXPECT_EQ(c.RouteDyn(0, 7, 0.5, 0.5, fromto1, fromto2, routelength, extra), -30.0f);
    EXPECT_EQ(c.RouteDyn(1, 11, 0.5, 0.5, fromto1, fromto2, routelength, extra), -30.0f);
    EXPECT_EQ(c.RouteDyn_Approach(1, 7, 0.5, 0.5, 256, 0, fromto1, fromto2, routelength, extra), -30.0f);
  }
}

// Approach codes act on a loop as a closure of that one way would: along the loop only, from 0.9
// to 0.8 means once round; against it, the short way back.
TEST(RoutePositions, ApproachCodesOnALoop) {
  for (bool turn : {false, true}) {
    TestNet t;
    Build(t, BlockSpec(turn));
    TQXcalc c;
    c.SetNet(&t.n);
    c.SetShortest();
    int32_t fromto1, fromto2, routelength;
    float extra;
    const float loop = t.n.GetLinkDist(4);
    EXPECT_FLOAT_EQ(c.RouteDyn_Approach(4, 4, 0.9, 0.8, 512, 512, fromto1, fromto2, routelength, extra), loop * 0.9f);
    EXPECT_EQ(routelength, 1);
    EXPECT_EQ(fromto1, 1);
    EXPECT_FLOAT_EQ(c.RouteDyn_Approach(4, 4, 0.9, 0.8, 1024, 1024, fromto1, fromto2, routelength, extra), loop * 0.1f);
    EXPECT_EQ(routelength, 0);
    // Along the loop at the start and against it at the end: no way inside the loop alone.
    EXPECT_EQ(c.RouteDyn_Approach(4, 4, 0.2, 0.3, 512, 1024, fromto1, fromto2, routelength, extra), -33.0f);
  }
}

// Location-list entries: the cost between two entries, and entries that do not fit the network
// they are used with.
TEST(RoutePositions, LocationEntries) {
  TestNet t;
  BuildBlock(t, false);
  TQXcalc c;
  c.SetNet(&t.n);
  c.SetShortest();
  ASSERT_EQ(c.LocationListSet(1, 1, 0.2), 0);
  ASSERT_EQ(c.LocationListSet(2, 1, 0.7), 0);
  ASSERT_EQ(c.LocationListSet(3, 10, 0.5), 0);
  float extra;
  EXPECT_FLOAT_EQ(c.LocationRouteCost(1, 2, extra), 5.0f);
  EXPECT_EQ(c.LocationRouteCost(1, 4, extra), -30.0f);  // entry 4 is empty
  EXPECT_EQ(c.LocationRouteCost(0, 1, extra), -30.0f);
  EXPECT_EQ(c.LocationCost(1), c.PositionCost(1, 0.2));

  // Bound to a network with fewer links, entry 3 no longer fits.
  TestNet small;
  NetSpec spec;
  spec.lines = {{0, 0, 10, 0}, {10, 0, 20, 0}};
  Build(small, spec);
  c.SetNet(&small.n);
  EXPECT_EQ(c.LocationRouteCost(1, 3, extra), -55.0f);
  EXPECT_EQ(c.LocationCost(3), -55.0f);
  EXPECT_FLOAT_EQ(c.LocationRouteCost(1, 2, extra), 5.0f);
}
