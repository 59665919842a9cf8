// Shortest-path trees from nodes, positions and several sources, and the service-area and list
// searches on them, against plain float Dijkstra searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "position_fixture.h"

using namespace qx;
using namespace qxroute;
using namespace qxpos;

namespace {

// Cost of every node from a source node: node mode a plain Dijkstra; turn mode the cheapest arrival
// over travelled links (the source itself 0).
std::vector<float> RefTree(const TQXnetBase& n, const Incidence& inc, const Weights& w, bool uTurnAllowed,
                           int32_t source) {
  std::vector<float> cost(static_cast<size_t>(n.NodeMax()) + 1, kInf);
  using Item = std::pair<float, int32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> pq;
  if (!n.Turnmode()) {
    cost[static_cast<size_t>(source)] = 0;
    pq.push({0.0f, source});
    while (!pq.empty()) {
      const auto [d, u] = pq.top();
      pq.pop();
      if (d > cost[static_cast<size_t>(u)]) continue;
      for (int32_t l : inc.at[static_cast<size_t>(u)]) {
        const int32_t status = n.GetOpenStatus(l), f = n.Link2FromNode(l), t = n.Link2ToNode(l);
        int32_t v;
        if (u == f && !(status & 1024))
          v = t;
        else if (u == t && !(status & 512))
          v = f;
        else
          continue;
        const float nd = d + RefLinkCost(n, w, l);
        if (nd < cost[static_cast<size_t>(v)]) {
          cost[static_cast<size_t>(v)] = nd;
          pq.push({nd, v});
        }
      }
    }
    return cost;
  }
  const TTurnRestrictions& turns = *n.TurnRestrictions();
  std::vector<float> dist(2 * (static_cast<size_t>(n.LinkMax()) + 1), kInf);
  auto slot = [](int32_t s) { return 2 * static_cast<size_t>(s > 0 ? s : -s) + (s > 0 ? 0 : 1); };
  auto expand = [&](int32_t u, int32_t in, float d) {
    const int32_t inLink = in > 0 ? in : -in;
    for (int32_t e : inc.at[static_cast<size_t>(u)]) {
      if (e == inLink) {
        const bool banned = in > 0 ? n.NoUTurnAtTo().Get(e) : n.NoUTurnAtFrom().Get(e);
        if (!uTurnAllowed || banned) continue;
      }
      const float t = turns.GetTurnCost(inLink, e);
      if (t < 0) continue;
      const int32_t status = n.GetOpenStatus(e), f = n.Link2FromNode(e), to = n.Link2ToNode(e);
      for (int32_t s : {e, -e}) {
        if (s > 0 && (u != f || (status & 1024))) continue;
        if (s < 0 && (u != to || (status & 512))) continue;
        const float nd = static_cast<float>(static_cast<double>(RefLinkCost(n, w, e)) +
                                            (static_cast<double>(t) + static_cast<double>(d)));
        if (nd < dist[slot(s)]) {
          dist[slot(s)] = nd;
          pq.push({nd, s});
        }
      }
    }
  };
  expand(source, 0, 0.0f);
  while (!pq.empty()) {
    const auto [d, s] = pq.top();
    pq.pop();
    if (d > dist[slot(s)]) continue;
    const int32_t l = s > 0 ? s : -s;
    const int32_t far = s > 0 ? n.Link2ToNode(l) : n.Link2FromNode(l);
    cost[static_cast<size_t>(far)] = std::min(cost[static_cast<size_t>(far)], d);
    expand(far, s, d);
  }
  cost[static_cast<size_t>(source)] = 0;
  return cost;
}

struct RandomNet {
  TestNet t;
  std::unique_ptr<Incidence> inc;
};

// A random network with one-ways, closures and (turn mode) turn costs and bans.
void MakeRandom(RandomNet& r, uint64_t seed, bool turn, int nodes = 140, int links = 360) {
  NetSpec spec = RandomSpec(seed + 200, nodes, links, XYKm, 20);
  spec.turn = turn;
  RandomAttributes(spec, seed);
  Build(r.t, spec);
  qxfix::Rng rng{seed * 53};
  if (turn) {
    const TQXnetBase& n = r.t.n;
    for (int32_t node = 1; node <= n.NodeMax(); ++node) {
      const int32_t v = n.Valency(node);
      for (int32_t i = 1; i <= v; ++i)
        for (int32_t j = 1; j <= v; ++j) {
          const uint64_t x = rng.Next() % 100;
          const float cost = x < 8 ? -1.0f : x < 30 ? static_cast<float>(rng.In(0.1, 3)) : 0.0f;
          if (cost != 0) r.t.n.AddTurnCost(n.Node2Link(node, i), n.Node2Link(node, j), cost);
        }
    }
  }
  r.inc = std::make_unique<Incidence>(r.t.n);
}

std::vector<float> EngineCosts(const TQXcalc& c, const TQXnetBase& n) {
  std::vector<float> v(static_cast<size_t>(n.NodeMax()) + 1, kInf);
  for (int32_t i = 1; i <= n.NodeMax(); ++i) v[static_cast<size_t>(i)] = c.NodeCost(i);
  return v;
}

}  // namespace

// Full trees equal a plain Dijkstra for every node, node and turn mode; with a maximum cost every
// node within it keeps its cost and every other one is unreached.
TEST(Tree, EqualsDijkstraWithMaxCostBoundary) {
  for (bool turn : {false, true}) {
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      RandomNet r;
      MakeRandom(r, seed, turn);
      const TQXnetBase& n = r.t.n;
      TQXcalc c;
      c.SetNet(&r.t.n);
      c.SetFastest();
      Weights w;
      qxfix::Rng rng{seed};
      for (int k = 0; k < 6; ++k) {
        const int32_t s = static_cast<int32_t>(rng.Below(n.NodeMax())) + 1;
        const std::string what =
            std::string(turn ? "turn" : "node") + " seed " + std::to_string(seed) + " from " + std::to_string(s);
        const std::vector<float> ref = RefTree(n, *r.inc, w, false, s);
        ASSERT_EQ(c.IsoCost(s, 0), 0) << what;
        std::vector<float> finite;
        for (int32_t v = 1; v <= n.NodeMax(); ++v) {
          const float want = ref[static_cast<size_t>(v)] == kInf ? TQXcalc::kUnreached : ref[static_cast<size_t>(v)];
          ASSERT_EQ(c.NodeCost(v), want) << what << " node " << v;
          if (want < TQXcalc::kUnreached) finite.push_back(want);
        }
        ASSERT_GT(finite.size(), 20u) << what;
        std::sort(finite.begin(), finite.end());
        // A bound exactly on a node's cost settles that node.
        const float bound = finite[finite.size() / 2];
        ASSERT_EQ(c.IsoCost(s, bound), 0);
        for (int32_t v = 1; v <= n.NodeMax(); ++v) {
          const float want = ref[static_cast<size_t>(v)] <= bound ? ref[static_cast<size_t>(v)] : TQXcalc::kUnreached;
          ASSERT_EQ(c.NodeCost(v), want) << what << " bound " << bound << " node " << v;
        }
      }
    }
  }
}

// A node at exactly the maximum cost is settled, one beyond it is not; a maximum of 0 is none.
TEST(Tree, MaxCostBoundaryOnAPath) {
  for (bool turn : {false, true}) {
    TestNet t;
    NetSpec spec;
    spec.lines = {{0, 0, 10, 0}, {10, 0, 10.5, 0}};
    spec.turn = turn;
    Build(t, spec);
    TQXcalc c;
    c.SetNet(&t.n);
    c.SetShortest();
    const int32_t a = qxfix::NodeAt(t.n, 0, 0), b = qxfix::NodeAt(t.n, 10, 0), d = qxfix::NodeAt(t.n, 10.5, 0);
    ASSERT_EQ(c.IsoCost(a, 10), 0);
    EXPECT_EQ(c.GetNodeCost(b), 10.0f);
    EXPECT_EQ(c.GetNodeCost(d), TQXcalc::kUnreached);
    ASSERT_EQ(c.IsoCost(a, 0), 0);
    EXPECT_EQ(c.GetNodeCost(d), 10.5f);
    EXPECT_EQ(c.IsoCost(0, 0), -30);
    EXPECT_EQ(c.IsoCost(4, 0), -30);
    EXPECT_EQ(c.ShortestPathTree(4, TQXcalc::kTreeAll, 0, 0, 0, 0), -30);
    EXPECT_EQ(c.ShortestPathTreeDyn(3, TQXcalc::kTreeAll, 0, 0, 0, 0, 0, 0.5), -30);
    EXPECT_EQ(c.ShortestPathTreeDyn(1, TQXcalc::kTreeAll, 0, 0, 0, 0, 0, 1.5), -30);
  }
}

// The counting modes stop early with the full tree's costs at every target; a list holding only
// the start node settles one more node (node mode).
TEST(Tree, CountingModesStopEarlyWithFullTreeCosts) {
  for (bool turn : {false, true}) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      RandomNet r;
      MakeRandom(r, seed, turn);
      const TQXnetBase& n = r.t.n;
      TQXcalc c;
      c.SetNet(&r.t.n);
      c.SetFastest();
      qxfix::Rng rng{seed * 5};
      int earlier = 0;
      for (int k = 0; k < 8; ++k) {
        const int32_t s = static_cast<int32_t>(rng.Below(n.NodeMax())) + 1;
        ASSERT_EQ(c.IsoCost(s, 0), 0);
        const std::vector<float> full = EngineCosts(c, n);
        const int64_t fullSettled = c.SettledCount();
        const int32_t m = 1 + static_cast<int32_t>(rng.Below(4));
        for (int32_t i = 1; i <= m; ++i)
          ASSERT_EQ(c.NodeListSet(i, static_cast<int32_t>(rng.Below(n.NodeMax())) + 1), 0);
        ASSERT_EQ(c.IsoCostNodeList(s, m), 0);
        for (int32_t i = 1; i <= m; ++i) {
          const int32_t v = c.NodeListGet(i);
          EXPECT_EQ(c.NodeCost(v), full[static_cast<size_t>(v)]) << "target " << v << " from " << s;
        }
        EXPECT_LE(c.SettledCount(), fullSettled);
        earlier += c.SettledCount() < fullSettled;
        // The k nearest of them: the first k in the sort have the full costs.
        const int32_t got = c.IsoCostNodeListN(s, m, 1, 0);
        ASSERT_GE(got, 0);
        if (got == 1) {
          const int32_t first = c.NodeListGet(c.NodeListGetNewPos(1));
          EXPECT_EQ(c.NodeCost(first), full[static_cast<size_t>(first)]);
          for (int32_t i = 1; i <= m; ++i)
            EXPECT_LE(full[static_cast<size_t>(first)], full[static_cast<size_t>(c.NodeListGet(i))]);
        }
      }
      EXPECT_GT(earlier, 2);
    }
  }
  TestNet t;
  NetSpec spec;
  spec.lines = {{0, 0, 1, 0}, {1, 0, 2, 0}, {2, 0, 3, 0}};
  Build(t, spec);
  TQXcalc c;
  c.SetNet(&t.n);
  const int32_t a = qxfix::NodeAt(t.n, 0, 0);
  ASSERT_EQ(c.NodeListSet(1, a), 0);
  ASSERT_EQ(c.IsoCostNodeList(a, 1), 0);
  EXPECT_EQ(c.SettledCount(), 1);
}

// A multi-source tree is the minimum over the single trees of its sources, each node going to
// the earliest source of that minimum (a source listed twice keeps its first index).
TEST(Tree, MultiSourceIsTheMinimumOverSingleTrees) {
  for (bool turn : {false, true}) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      RandomNet r;
      MakeRandom(r, seed, turn);
      const TQXnetBase& n = r.t.n;
      TQXcalc c;
      c.SetNet(&r.t.n);
      c.SetFastest();
      qxfix::Rng rng{seed * 11};
      std::vector<int32_t> sources;
      for (int i = 0; i < 5; ++i) sources.push_back(static_cast<int32_t>(rng.Below(n.NodeMax())) + 1);
      sources.push_back(sources[1]);
      std::vector<std::vector<float>> single;
      for (int32_t s : sources) {
        ASSERT_EQ(c.IsoCost(s, 0), 0);
        single.push_back(EngineCosts(c, n));
      }
      for (size_t i = 0; i < sources.size(); ++i) ASSERT_EQ(c.NodeListSet(static_cast<int32_t>(i) + 1, sources[i]), 0);
      int32_t calls = 0;
      c.onIsoMultiNode = [&](TObject*, int32_t i) { EXPECT_EQ(i, ++calls); };
      ASSERT_EQ(c.IsoCostMulti(static_cast<int32_t>(sources.size()), 0), 0);
      EXPECT_EQ(calls, static_cast<int32_t>(sources.size()));
      for (int32_t v = 1; v <= n.NodeMax(); ++v) {
        float best = TQXcalc::kUnreached;
        int32_t first = 0;
        for (size_t i = 0; i < sources.size(); ++i)
          if (single[i][static_cast<size_t>(v)] < best) {
            best = single[i][static_cast<size_t>(v)];
            first = static_cast<int32_t>(i) + 1;
          }
        ASSERT_EQ(c.NodeCost(v), best) << v;
        const int32_t got = static_cast<int32_t>(c.ResultGetNode(v));
        if (!turn) {
          EXPECT_EQ(got, first) << v;
        } else if (first != 0) {
          // Turn mode names the source of the node's cheapest arrival: one of the sources of the
          // minimum.
          ASSERT_GE(got, 1) << v;
          EXPECT_EQ(single[static_cast<size_t>(got) - 1][static_cast<size_t>(v)], best) << v;
        }
        EXPECT_NE(got, 6) << "the repeated source keeps its first index";
      }
      // A position reads the source of the end it is reached through.
      for (int32_t l = 1; l <= n.LinkMax(); ++l) {
        if (!n.CheckLink(l) || n.GetOpenStatus(l) != 0) continue;
        const int32_t src = c.PositionSource(l, 0.5);
        EXPECT_TRUE(src == c.ResultGetNode(n.Link2FromNode(l)) || src == c.ResultGetNode(n.Link2ToNode(l)));
      }
    }
  }
}

// Ties go to the earlier source, also with the via-list offsets; one source leaves no per-node
// results.
TEST(Tree, MultiSourceTiesAndOffsets) {
  for (bool turn : {false, true}) {
    TestNet t;
    NetSpec spec;
    // S1 -10- X -5- S2, and Y beyond S2.
    spec.lines = {{0, 0, 10, 0}, {10, 0, 15, 0}, {15, 0, 16, 0}};
    spec.turn = turn;
    Build(t, spec);
    TQXcalc c;
    c.SetNet(&t.n);
    c.SetShortest();
    const int32_t s1 = qxfix::NodeAt(t.n, 0, 0), x = qxfix::NodeAt(t.n, 10, 0), s2 = qxfix::NodeAt(t.n, 15, 0),
                  y = qxfix::NodeAt(t.n, 16, 0);
    ASSERT_EQ(c.NodeListSet(1, s1), 0);
    ASSERT_EQ(c.NodeListSet(2, s2), 0);
    ASSERT_EQ(c.ViaListSet(1, "first", 0), 0);
    ASSERT_EQ(c.ViaListSet(2, "second", 5), 0);
    c.SetIsoCostOffset(true);
    ASSERT_EQ(c.IsoCostMulti(2, 0), 0);
    EXPECT_EQ(c.GetNodeCost(x), 10.0f);
    EXPECT_EQ(c.ResultGetNode(x), 1.0f);
    EXPECT_EQ(c.ResultGetNode(y), 2.0f);
    EXPECT_EQ(c.ResultGetNode(s2), 2.0f);
    EXPECT_EQ(c.ResultGetLink(1), 1.0f);
    c.SetIsoCostOffset(false);
    ASSERT_EQ(c.IsoCostMulti(1, 0), 0);
    EXPECT_EQ(c.ResultGetNode(x), -37.0f);
    EXPECT_EQ(c.ResultGetLink(1), -37.0f);
    EXPECT_EQ(c.IsoCostMulti(0, 0), -30);
    // An empty entry and one that no longer fits the network.
    ASSERT_EQ(c.NodeListSet(4, s1), 0);
    EXPECT_EQ(c.IsoCostMulti(4, 0), -30);
  }
}

// The N-sort: NewPos is a permutation of the entries with the reached ones first in order of cost
// and OldPos its inverse; the count answers how many of the nearest lie within the bound.
TEST(Tree, NearestSortIsAPermutationAndItsInverse) {
  for (bool turn : {false, true}) {
    TestNet t;
    NetSpec spec;
    // A path 0-1-2-3-4 and a separate link 10-11.
    spec.lines = {{0, 0, 1, 0}, {1, 0, 2, 0}, {2, 0, 3, 0}, {3, 0, 4, 0}, {10, 0, 11, 0}};
    spec.turn = turn;
    Build(t, spec);
    TQXcalc c;
    c.SetNet(&t.n);
    c.SetShortest();
    auto at = [&](double x) { return qxfix::NodeAt(t.n, x, 0); };
    const int32_t list[] = {at(4), at(10), at(1), at(11), at(3)};
    for (int32_t i = 0; i < 5; ++i) ASSERT_EQ(c.NodeListSet(i + 1, list[i]), 0);
    EXPECT_EQ(c.IsoCostNodeListN(at(0), 5, 0, 0), 3);
    const int32_t order[] = {3, 5, 1};
    for (int32_t k = 1; k <= 3; ++k) EXPECT_EQ(c.NodeListGetNewPos(k), order[k - 1]) << k;
    std::vector<int32_t> rest = {c.NodeListGetNewPos(4), c.NodeListGetNewPos(5)};
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<int32_t>{2, 4}));
    for (int32_t k = 1; k <= 5; ++k) EXPECT_EQ(c.NodeListGetOldPos(c.NodeListGetNewPos(k)), k);
    // Within 3: two of them; the two nearest: two; nearest beyond the list: -30.
    EXPECT_EQ(c.IsoCostNodeListN(at(0), 5, 0, 3), 2);
    EXPECT_EQ(c.IsoCostNodeListN(at(0), 5, 2, 0), 2);
    EXPECT_EQ(c.IsoCostNodeListN(at(0), 5, 6, 0), -30);
    EXPECT_EQ(c.IsoCostNodeListN(at(0), 5, -1, 0), -30);
  }
}

// Nearest node and location are the cheapest entries by a full Dijkstra; the start node itself in
// the list is nearest.
TEST(Tree, NearestNodeAndLocation) {
  for (bool turn : {false, true}) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      RandomNet r;
      MakeRandom(r, seed, turn);
      const TQXnetBase& n = r.t.n;
      TQXcalc c;
      c.SetNet(&r.t.n);
      c.SetFastest();
      Weights w;
      qxfix::Rng rng{seed * 17};
      for (int k = 0; k < 10; ++k) {
        const int32_t s = static_cast<int32_t>(rng.Below(n.NodeMax())) + 1;
        const std::vector<float> ref = RefTree(n, *r.inc, w, false, s);
        const int32_t m = 2 + static_cast<int32_t>(rng.Below(5));
        float best = kInf;
        for (int32_t i = 1; i <= m; ++i) {
          const int32_t v = static_cast<int32_t>(rng.Below(n.NodeMax())) + 1;
          ASSERT_EQ(c.NodeListSet(i, v), 0);
          best = std::min(best, ref[static_cast<size_t>(v)]);
        }
        const int32_t got = c.NearestNode(s, m);
        if (best == kInf) {
          EXPECT_EQ(got, 0);
        } else {
          ASSERT_GE(got, 1);
          EXPECT_EQ(ref[static_cast<size_t>(c.NodeListGet(got))], best);
        }
        // With the start node last in the list it is the nearest.
        ASSERT_EQ(c.NodeListSet(m + 1, s), 0);
        EXPECT_EQ(c.NodeListGet(c.NearestNode(s, m + 1)), s);

        // Locations from a start position.
        const Position a{static_cast<int32_t>(rng.Below(n.LinkMax())) + 1, 0.1 + 0.8 * rng.Unit(), 0};
        if (!n.CheckLink(a.link) || n.Link2FromNode(a.link) == n.Link2ToNode(a.link)) continue;
        float bestLoc = kInf;
        for (int32_t i = 1; i <= m; ++i) {
          Position b{static_cast<int32_t>(rng.Below(n.LinkMax())) + 1, 0.1 + 0.8 * rng.Unit(), 0};
          if (!n.CheckLink(b.link) || b.link == a.link) b.link = a.link == 1 ? 2 : 1;
          ASSERT_EQ(c.LocationListSet(i, b.link, b.percent), 0);
          bestLoc = std::min(bestLoc, RefPositionRoute(n, *r.inc, w, false, a, b));
        }
        const int32_t loc = c.NearestLocation(a.link, a.percent, m);
        if (bestLoc == kInf) {
          EXPECT_EQ(loc, 0);
        } else {
          ASSERT_GE(loc, 1);
          int32_t link;
          double percent;
          ASSERT_EQ(c.LocationListGet(loc, link, percent), 0);
          EXPECT_EQ(RefPositionRoute(n, *r.inc, w, false, a, {link, percent, 0}), bestLoc);
        }
      }
    }
  }
}

// Trees from a position equal the split-network Dijkstra at every node and at positions on other
// links; with a list of locations the nearest ones come sorted by their cost.
TEST(Tree, PositionTreesEqualSplitLinkDijkstra) {
  for (bool turn : {false, true}) {
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      RandomNet r;
      MakeRandom(r, seed, turn);
      const TQXnetBase& n = r.t.n;
      TQXcalc c;
      c.SetNet(&r.t.n);
      c.SetFastest();
      Weights w;
      qxfix::Rng rng{seed * 23};
      for (int k = 0; k < 8; ++k) {
        Position a{static_cast<int32_t>(rng.Below(n.LinkMax())) + 1, 0.05 + 0.9 * rng.Unit(), 0};
        if (!n.CheckLink(a.link) || n.Link2FromNode(a.link) == n.Link2ToNode(a.link)) continue;
        if (turn && rng.Below(3) == 0) a.approach = rng.Below(2) ? 512 : 1024;
        const std::string what = std::string(turn ? "turn" : "node") + " seed " + std::to_string(seed) + " from " +
                                 std::to_string(a.link) + "@" + std::to_string(a.percent) + "/" +
                                 std::to_string(a.approach);
        ASSERT_EQ(c.IsoCostDynApproach(a.link, a.percent, 0, a.approach), 0) << what;
        const std::vector<float> ref = RefNodeCosts(n, *r.inc, w, false, a);
        for (int32_t v = 1; v <= n.NodeMax(); ++v) {
          const float want = ref[static_cast<size_t>(v)] == kInf ? TQXcalc::kUnreached : ref[static_cast<size_t>(v)];
          ASSERT_EQ(c.NodeCost(v), want) << what << " node " << v;
        }
        const int32_t m = 6;
        std::vector<float> want(m + 1);
        for (int32_t i = 1; i <= m; ++i) {
          Position b{static_cast<int32_t>(rng.Below(n.LinkMax())) + 1, 0.05 + 0.9 * rng.Unit(), 0};
          if (!n.CheckLink(b.link) || b.link == a.link) b.link = a.link == 1 ? 2 : 1;
          const float refCost = RefPositionRoute(n, *r.inc, w, false, a, b);
          want[static_cast<size_t>(i)] = refCost == kInf ? TQXcalc::kUnreached : refCost;
          ASSERT_EQ(c.PositionCost(b.link, b.percent), want[static_cast<size_t>(i)]) << what << " to " << b.link;
          ASSERT_EQ(c.LocationListSet(i, b.link, b.percent), 0);
        }
        if (a.approach != 0) continue;
        // The three nearest locations, sorted; the tree stops once they are all settled.
        const int32_t got = c.IsoCostDynLocationListN(a.link, a.percent, m, 3, 0);
        ASSERT_GE(got, 0) << what;
        std::vector<float> sorted(want.begin() + 1, want.end());
        std::sort(sorted.begin(), sorted.end());
        const int32_t reached =
            static_cast<int32_t>(std::count_if(sorted.begin(), sorted.end(), [](float v) { return v < 1e36f; }));
        EXPECT_EQ(got, std::min(3, reached)) << what;
        for (int32_t k2 = 1; k2 <= got; ++k2) {
          const int32_t i = c.LocationListGetNewPos(k2);
          EXPECT_EQ(c.LocationCost(i), sorted[static_cast<size_t>(k2) - 1]) << what << " rank " << k2;
          EXPECT_EQ(c.LocationListGetOldPos(i), k2);
        }
      }
    }
  }
}

// The nearest link that can be left at one of its ends, searched ignoring directions: from a
// node whose only street is closed both ways, and from one at the wrong end of a one-way street.
TEST(Tree, NearestOpenFromAClosedOneWayStreet) {
  for (bool turn : {false, true}) {
    TestNet t;
    NetSpec spec;
    // S -1- M -2- N -3- P ; link 1 closed both ways, link 2 one-way from N to M (closed along its
    // direction), link 3 open.
    spec.lines = {{0, 0, 2, 0}, {2, 0, 5, 0}, {5, 0, 9, 0}};
    spec.turn = turn;
    Build(t, spec);
    ASSERT_EQ(t.n.CloseLink(1, 1536), 0);
    ASSERT_EQ(t.n.CloseLink(2, 1024), 0);
    TQXcalc c;
    c.SetNet(&t.n);
    c.SetShortest();
    const int32_t S = qxfix::NodeAt(t.n, 0, 0), M = qxfix::NodeAt(t.n, 2, 0), N = qxfix::NodeAt(t.n, 5, 0);
    int32_t node = -1, link = -1;
    float cost = -1;
    // Link 2 may be left at N (towards M): the nearest open link, reached at N ignoring directions.
    ASSERT_EQ(c.NearestOpen(S, node, link, cost), 0);
    EXPECT_EQ(link, 2);
    EXPECT_EQ(node, N);
    EXPECT_FLOAT_EQ(cost, 5.0f);
    // From M, at the closed end of link 2: link 2 is open at its other end, 3 away.
    ASSERT_EQ(c.NearestOpen(M, node, link, cost), 0);
    EXPECT_EQ(link, 2);
    EXPECT_EQ(node, N);
    EXPECT_FLOAT_EQ(cost, 3.0f);
    // Everything closed: no link.
    ASSERT_EQ(t.n.CloseLink(2, 1536), 0);
    ASSERT_EQ(t.n.CloseLink(3, 1536), 0);
    EXPECT_EQ(c.NearestOpen(S, node, link, cost), -45);
    EXPECT_EQ(link, 0);
    EXPECT_EQ(c.NearestOpen(99, node, link, cost), -30);
  }
}

TEST(Tree, NearestOpenFromAPosition) {
  TestNet t;
  NetSpec spec;
  spec.lines = {{0, 0, 2, 0}, {2, 0, 5, 0}, {-4, 0, 0, 0}};
  Build(t, spec);
  TQXcalc c;
  c.SetNet(&t.n);
  c.SetShortest();
  int32_t node, link;
  float cost;
  // An open link answers itself at cost 0, with its nearer end.
  ASSERT_EQ(c.NearestOpenDyn(1, 0.7, node, link, cost), 0);
  EXPECT_EQ(link, 1);
  EXPECT_EQ(node, qxfix::NodeAt(t.n, 2, 0));
  EXPECT_EQ(cost, 0.0f);
  // Closed: through its from-node to link 3 (0.5 x 2 away) or its to-node to link 2 (0.5 x 2).
  ASSERT_EQ(t.n.CloseLink(1, 1536), 0);
  ASSERT_EQ(c.NearestOpenDyn(1, 0.25, node, link, cost), 0);
  EXPECT_EQ(link, 3);
  EXPECT_FLOAT_EQ(cost, 0.5f);
  ASSERT_EQ(c.NearestOpenDyn(1, 0.75, node, link, cost), 0);
  EXPECT_EQ(link, 2);
  EXPECT_FLOAT_EQ(cost, 0.5f);
  EXPECT_EQ(c.NearestOpenDyn(1, 1.0, node, link, cost), -30);
}

// The farthest-node sweeps find a cost that the route between the two nodes they name confirms.
TEST(Tree, RouteMaxCost) {
  RandomNet r;
  MakeRandom(r, 3, false);
  TQXcalc c;
  c.SetNet(&r.t.n);
  c.SetShortest();
  int32_t a, b;
  EXPECT_EQ(c.RouteMaxCost(0, a, b), -30.0f);
  const float best = c.RouteMaxCost(3, a, b);
  ASSERT_GT(best, 0.0f);
  EXPECT_EQ(c.Route(a, b), best);
  TQXcalc unbound;
  EXPECT_EQ(unbound.RouteMaxCost(1, a, b), -10.0f);
}

// The largest link cost is computed once for the weights and the network, and forgotten when
// either changes.
TEST(Tree, LargestLinkCostCache) {
  TestNet t;
  NetSpec spec;
  spec.lines = {{0, 0, 2, 0}, {2, 0, 9, 0}};
  Build(t, spec);
  TQXcalc c;
  c.SetNet(&t.n);
  c.SetShortest();
  EXPECT_EQ(c.LargestLinkCostCache(), 0.0f);
  ASSERT_EQ(c.IsoCostDyn(1, 0.5, 1), 0);
  EXPECT_FLOAT_EQ(c.LargestLinkCostCache(), 7.0f);
  ASSERT_EQ(t.n.SetLinkTime(2, 3.0f), 0);
  EXPECT_EQ(c.LargestLinkCostCache(), 0.0f);
  ASSERT_EQ(c.IsoCostDyn(1, 0.5, 1), 0);
  TestNet other;
  Build(other, spec);
  c.SetNet(&other.n);
  EXPECT_EQ(c.LargestLinkCostCache(), 0.0f);
}

// A travelling-salesman receiver that asks to stop ends the tree with -50.
TEST(Tree, SalesmanProgressStops) {
  RandomNet r;
  MakeRandom(r, 1, false);
  TQXcalc c;
  c.SetNet(&r.t.n);
  for (int32_t i = 1; i <= 5; ++i) ASSERT_EQ(c.NodeListSet(i, i * 3), 0);
  ASSERT_EQ(c.IsoCostNodeList(1, 5), 0);
  int fired = 0;
  c.OnTSPprogress = [&](TObject*, uint8_t, bool& stop) { stop = ++fired >= 2; };
  EXPECT_EQ(c.ShortestPathTree(1, TQXcalc::kTreeAllTargetsTSP, 0, 100, 0, 0), -50);
  EXPECT_EQ(fired, 2);
}

// List entries set for one network are checked against the network they are used with.
TEST(Tree, EntriesThatNoLongerFitTheNetwork) {
  RandomNet big;
  MakeRandom(big, 1, false);
  TQXcalc c;
  c.SetNet(&big.t.n);
  ASSERT_EQ(c.NodeListSet(1, 2), 0);
  ASSERT_EQ(c.NodeListSet(2, big.t.n.NodeMax()), 0);
  ASSERT_EQ(c.LocationListSet(1, big.t.n.LinkMax(), 0.5), 0);
  TestNet small;
  NetSpec spec;
  spec.lines = {{0, 0, 2, 0}, {2, 0, 9, 0}};
  Build(small, spec);
  c.SetNet(&small.n);
  EXPECT_EQ(c.IsoCostMulti(2, 0), -55);
  EXPECT_EQ(c.IsoCostNodeList(1, 2), -55);
  EXPECT_EQ(c.NearestNode(1, 2), -55);
  EXPECT_EQ(c.NearestLocation(1, 0.5, 1), -55);
  EXPECT_EQ(c.IsoCostMulti(1, 0), 0);
}

// Service-area progress runs from the start value up without going back, and a tree that ends at
// 100 reports 0 last so that the receiver's display is reset; position trees fire their start value
// at both ends.
TEST(Tree, ServiceAreaProgress) {
  for (bool turn : {false, true}) {
    RandomNet r;
    MakeRandom(r, 2, turn);
    TQXcalc c;
    c.SetNet(&r.t.n);
    std::vector<int> seen;
    c.OnIsoChroneProgress = [&](TObject*, uint8_t p) { seen.push_back(p); };
    ASSERT_EQ(c.IsoCost(1, 0), 0);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), 0);
    for (size_t i = 1; i + 1 < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]) << i;
    EXPECT_LE(seen[seen.size() - 2], 100);
    seen.clear();
    ASSERT_EQ(c.ShortestPathTree(1, TQXcalc::kTreeAll, 0, 60, 20, 0), 0);
    EXPECT_EQ(seen.front(), 20);
    EXPECT_EQ(seen.back(), 60);
    seen.clear();
    ASSERT_EQ(c.IsoCostDyn(1, 0.5, 0), 0);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), 0);
  }
}

// Vehicle limits keep trees, position trees and routes between positions off the links they
// forbid.
TEST(Tree, VehicleLimitsKeepSearchesOffForbiddenLinks) {
  for (bool turn : {false, true}) {
    NetSpec spec;
    // Two ways from A to B: the direct link 1 (limited) and a detour over C.
    spec.lines = {{0, 0, 10, 0}, {0, 0, 5, 20}, {5, 20, 10, 0}, {10, 0, 20, 0}};
    spec.limits = {std::vector<uint8_t>{3, 0, 0, 0}};
    spec.turn = turn;
    TestNet t;
    Build(t, spec);
    TQXcalc c;
    c.SetNet(&t.n);
    c.SetShortest();
    const int32_t a = qxfix::NodeAt(t.n, 0, 0), b = qxfix::NodeAt(t.n, 10, 0);
    const float detour = t.n.RawLength(2) + t.n.RawLength(3);
    ASSERT_EQ(c.IsoCost(a, 0), 0);
    EXPECT_EQ(c.GetNodeCost(b), 10.0f);
    c.SetLimit(1, 5);
    ASSERT_EQ(c.IsoCost(a, 0), 0);
    EXPECT_EQ(c.GetNodeCost(b), detour);
    // From a position on link 4 back to A: round over C.
    ASSERT_EQ(c.IsoCostDyn(4, 0.5, 0), 0);
    EXPECT_FLOAT_EQ(c.GetNodeCost(a), 5 + detour);
    int32_t fromto1, fromto2, routelength;
    float extra;
    EXPECT_FLOAT_EQ(c.RouteDyn(4, 2, 0.5, 0.5, fromto1, fromto2, routelength, extra), 5 + t.n.RawLength(3) * 1.5f);
    // A position on the forbidden link itself is not searched from.
    ASSERT_EQ(c.IsoCostDyn(1, 0.5, 0), 0);
    EXPECT_EQ(c.GetNodeCost(b), TQXcalc::kUnreached);
    // The nearest open link must pass the limits too.
    int32_t node, link;
    float cost;
    ASSERT_EQ(c.NearestOpenDyn(1, 0.2, node, link, cost), 0);
    EXPECT_NE(link, 1);
  }
}
