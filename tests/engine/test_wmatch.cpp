// Maximum-weight matching against an exhaustive search over vertex subsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <map>
#include <tuple>
#include <vector>

#include "engine/qxwmatch.h"
#include "qxtest.h"

namespace {

// Checks the mate vectors that qx::TWeightedGraph returns against reference weights computed
// independently. Solve builds a graph from an edge list and runs it, MatchingWeight proves the
// result is a matching over real edges and adds up its weight, and the tests compare that sum with
// a reference. Subset search gives the reference for graphs of up to 12 vertices, the Hungarian
// method for the 60-vertex bipartite one. Vertices count from 1, and a mate of 0 means single.
// Weights are compared, not mates, where several matchings may be equally heavy.
struct Edge {
  int u, v, w;
};

// The heaviest matching's weight by dynamic programming over subsets: the lowest vertex of a subset
// either stays single or is matched with another vertex of the subset through its heaviest edge.
int64_t BruteForceWeight(int n, const std::vector<Edge>& edges) {
  // INT64_MIN marks a pair without an edge. It has to be tested before adding, because adding a
  // negative sum to it would overflow.
  std::vector<std::vector<int64_t>> best(n + 1, std::vector<int64_t>(n + 1, INT64_MIN));
  for (const Edge& e : edges) {
    best[e.u][e.v] = std::max<int64_t>(best[e.u][e.v], e.w);
    best[e.v][e.u] = best[e.u][e.v];
  }
  // One entry per subset, so memory and time double with each vertex. For n = 0 the single entry 0
  // is also the answer.
  std::vector<int64_t> dp(size_t{1} << n, 0);
  // Rising order is enough: removing bits from a mask gives a smaller number, so both dp entries
  // read below are already final.
  for (uint32_t mask = 1; mask < dp.size(); ++mask) {
    const int i = __builtin_ctz(mask);
    const uint32_t rest = mask & ~(1u << i);
    // The case where vertex i stays single. For a triangle with all weights 5, dp[7] starts from
    // dp[6] = 5, and pairing vertex 1 gives 5 + 0, so the result is 5.
    int64_t value = dp[rest];
    for (int j = i + 1; j < n; ++j)
      if ((rest >> j & 1) && best[i + 1][j + 1] != INT64_MIN)
        value = std::max(value, best[i + 1][j + 1] + dp[rest & ~(1u << j)]);
    dp[mask] = value;
  }
  return dp.back();
}

// The heaviest perfect matching of the complete bipartite graph a = 1..k, b = k+1..2k (heaviest
// parallel edge per pair) by the Hungarian method, as an independent reference for larger graphs.
int64_t HungarianWeight(int k, const std::vector<Edge>& edges) {
  // Costs are negated weights, so the cheapest assignment is the heaviest matching. Index 0 is a
  // sentinel in all the arrays here.
  std::vector<std::vector<int64_t>> cost(k + 1, std::vector<int64_t>(k + 1, 0));
  // Needed because 0 in cost is a possible real cost: without it, an edge of negative weight,
  // whose cost is positive, would never replace the initial 0.
  std::vector<std::vector<bool>> seen(k + 1, std::vector<bool>(k + 1, false));
  for (const Edge& e : edges) {
    // The smaller endpoint is the row, the larger one less k the column. With k = 30, edge 5-37
    // lands in row 5, column 7.
    const int a = std::min(e.u, e.v), b = std::max(e.u, e.v) - k;
    const int64_t c = -static_cast<int64_t>(e.w);
    if (!seen[a][b] || c < cost[a][b]) cost[a][b] = c;
    seen[a][b] = true;
  }
  // A quarter of the range leaves room for the subtractions of delta without overflow.
  const int64_t inf = INT64_MAX / 4;
  // Row and column potentials. They keep cost - u - v at zero or above for the rows added so far,
  // and exactly zero on assigned pairs.
  std::vector<int64_t> u(k + 1), v(k + 1);
  // p[j] is the row assigned to column j, 0 if free. way[j] is the column from which j was
  // reached, which is the trail for the augmentation.
  std::vector<int> p(k + 1), way(k + 1);
  for (int i = 1; i <= k; ++i) {
    // Row i enters through the imaginary column 0, so the search can treat it like any row that
    // has lost its column.
    p[0] = i;
    int j0 = 0;
    std::vector<int64_t> minv(k + 1, inf);
    std::vector<bool> used(k + 1, false);
    // Grows a tree of columns as in Dijkstra's algorithm, adding the cheapest unreached column
    // each time, until a free one is found.
    do {
      used[j0] = true;
      const int i0 = p[j0];
      int64_t delta = inf;
      int j1 = 0;
      for (int j = 1; j <= k; ++j)
        if (!used[j]) {
          const int64_t cur = cost[i0][j] - u[i0] - v[j];
          if (cur < minv[j]) minv[j] = cur, way[j] = j0;
          if (minv[j] < delta) delta = minv[j], j1 = j;
        }
      // Shifting the potentials by delta makes the edge to j1 tight while edges already in the
      // tree stay tight. Column 0 is included so that row i shifts as well.
      for (int j = 0; j <= k; ++j)
        if (used[j]) u[p[j]] += delta, v[j] -= delta;
        else minv[j] -= delta;
      j0 = j1;
    } while (p[j0] != 0);
    // Walks back along the trail, handing each column the row of its predecessor. It ends at
    // column 0, whose row i has by then been placed.
    do {
      const int j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0);
  }
  int64_t total = 0;
  for (int j = 1; j <= k; ++j) total += -cost[p[j]][j];
  return total;
}

// Runs the matching on a fresh graph. Every edge is expected to be accepted, so callers must pass
// only valid ones, and `stopped` may be left null.
std::vector<int32_t> Solve(int n, const std::vector<Edge>& edges, bool* stopped = nullptr) {
  qx::TWeightedGraph g(n);
  for (const Edge& e : edges) EXPECT_EQ(g.AddEdge(e.u, e.v, e.w), 0);
  bool stop = false;
  std::vector<int32_t> mate;
  g.Solve(stop, mate);
  if (stopped) *stopped = stop;
  return mate;
}

// Checks that `mate` is a matching over edges of the graph; returns its weight, counting for each pair
// the heaviest of its parallel edges.
int64_t MatchingWeight(int n, const std::vector<Edge>& edges, const std::vector<int32_t>& mate) {
  // Slots 0 to n + 1, of which only 1 to n stand for vertices.
  EXPECT_EQ(mate.size(), static_cast<size_t>(n) + 2);
  std::map<std::pair<int, int>, int> heaviest;
  for (const Edge& e : edges) {
    // Ordering the endpoints makes 1-2 and 2-1 the same key, so parallel edges meet in one entry
    // whichever way round they were given.
    auto key = std::minmax(e.u, e.v);
    auto [it, fresh] = heaviest.emplace(key, e.w);
    if (!fresh) it->second = std::max(it->second, e.w);
  }
  int64_t weight = 0;
  for (int v = 1; v <= n; ++v) {
    const int m = mate[v];
    if (m == 0) continue;
    EXPECT_TRUE(m >= 1 && m <= n && m != v) << "vertex " << v << " mate " << m;
    // EXPECT does not end the function, so a mate out of range has to be skipped before it is used
    // as an index.
    if (m < 1 || m > n) continue;
    EXPECT_EQ(mate[m], v) << "mates of " << v << " and " << m << " disagree";
    auto it = heaviest.find(std::minmax(v, m));
    EXPECT_NE(it, heaviest.end()) << "matched pair " << v << "-" << m << " is no edge";
    // Each pair is met from both ends; v < m counts it once.
    if (it != heaviest.end() && v < m) weight += it->second;
  }
  return weight;
}

TEST(WeightedMatching, EqualsTheExhaustiveMaximumOnRandomGraphs) {
  qxtest::Rng rng{20261218};
  for (int round = 0; round < 4000; ++round) {
    const int n = 1 + static_cast<int>(rng.Below(12));
    const int shape = round % 4;
    std::vector<Edge> edges;
    // For n = 12 the bound is 70 while there are only 66 pairs, and repeats are not filtered out,
    // so parallel edges occur.
    const int count = static_cast<int>(rng.Below(n * (n - 1) / 2 + 4));
    for (int k = 0; k < count && n > 1; ++k) {
      int u = 1 + static_cast<int>(rng.Below(n)), v = 1 + static_cast<int>(rng.Below(n));
      if (u == v) continue;
      int w;
      switch (shape) {
        case 0: w = static_cast<int>(rng.Below(10)); break;            // small weights, many ties
        case 1: w = static_cast<int>(rng.Below(2001)) - 500; break;    // negative weights too
        case 2: w = 1 + static_cast<int>(rng.Below(1000000)); break;   // wide range
        default: w = 7; break;                                          // all equal
      }
      edges.push_back({u, v, w});
      // Adds a parallel edge in the opposite direction, between 25 lighter and 24 heavier, so that
      // neither direction nor order of insertion may decide which weight counts.
      if (shape == 1 && rng.Below(4) == 0) edges.push_back({v, u, w + static_cast<int>(rng.Below(50)) - 25});
    }
    const std::vector<int32_t> mate = Solve(n, edges);
    ASSERT_EQ(MatchingWeight(n, edges, mate), BruteForceWeight(n, edges)) << "round " << round << " n " << n;
  }
}

TEST(WeightedMatching, OddCyclesAndBlossomsInsideBlossoms) {
  // Triangles joined into larger odd structures force blossoms to form, nest and expand again.
  const std::vector<std::vector<Edge>> cases = {
      {{1, 2, 5}, {2, 3, 5}, {3, 1, 5}},
      {{1, 2, 9}, {2, 3, 8}, {3, 1, 7}, {3, 4, 6}, {4, 5, 9}, {5, 6, 8}, {6, 4, 7}},
      {{1, 2, 10}, {2, 3, 10}, {3, 4, 10}, {4, 5, 10}, {5, 1, 10}, {1, 6, 3}, {3, 7, 11}},
      {{1, 2, 23}, {1, 5, 22}, {1, 6, 15}, {2, 3, 25}, {3, 4, 22}, {4, 5, 25}, {4, 8, 14}, {5, 7, 13}},
      {{1, 2, 19}, {1, 3, 20}, {1, 8, 8}, {2, 3, 25}, {2, 4, 18}, {3, 5, 18}, {4, 5, 13}, {4, 7, 7}, {5, 6, 7}},
      {{1, 2, 45}, {1, 5, 45}, {2, 3, 50}, {3, 4, 45}, {4, 5, 50}, {1, 6, 30}, {3, 9, 35}, {4, 8, 35},
       {5, 7, 26}, {9, 10, 5}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    int n = 0;
    // The vertex count is the highest number used. The second case has n = 6, and its best
    // matching is 1-2, 3-4, 5-6 with 9 + 6 + 8 = 23.
    for (const Edge& e : cases[k]) n = std::max({n, e.u, e.v});
    const std::vector<int32_t> mate = Solve(n, cases[k]);
    EXPECT_EQ(MatchingWeight(n, cases[k], mate), BruteForceWeight(n, cases[k])) << "case " << k;
  }
}

TEST(WeightedMatching, SmallCases) {
  EXPECT_EQ(Solve(0, {}), std::vector<int32_t>(2, 0));
  EXPECT_EQ(Solve(4, {}), std::vector<int32_t>(6, 0));  // no edges: nobody is matched
  // Slots 0 and n + 1 stay 0 even when every vertex is matched.
  EXPECT_EQ(Solve(2, {{1, 2, 1}}), (std::vector<int32_t>{0, 2, 1, 0}));
  // A negative edge alone is never worth taking.
  EXPECT_EQ(Solve(2, {{1, 2, -5}}), std::vector<int32_t>(4, 0));
  // An isolated vertex stays single.
  const std::vector<int32_t> mate = Solve(3, {{1, 3, 4}});
  EXPECT_EQ(mate, (std::vector<int32_t>{0, 3, 0, 1, 0}));
}

TEST(WeightedMatching, RefusesVerticesAndWeightsOutOfRange) {
  qx::TWeightedGraph g(3);
  EXPECT_EQ(g.AddEdge(0, 1, 1), qx::err::OutOfBounds);
  EXPECT_EQ(g.AddEdge(1, 4, 1), qx::err::OutOfBounds);
  // The weight limit is inclusive: one beyond it on either side is refused, and exactly the limit
  // is accepted below.
  EXPECT_EQ(g.AddEdge(1, 2, qx::TWeightedGraph::kMaxWeight + 1), qx::err::OutOfBounds);
  EXPECT_EQ(g.AddEdge(1, 2, -qx::TWeightedGraph::kMaxWeight - 1), qx::err::OutOfBounds);
  EXPECT_EQ(g.AddEdge(1, 2, qx::TWeightedGraph::kMaxWeight), 0);
  EXPECT_EQ(g.AddEdge(2, 3, -qx::TWeightedGraph::kMaxWeight), 0);
  // Starts out true so that the check below proves Solve clears it.
  bool stopped = true;
  std::vector<int32_t> mate;
  g.Solve(stopped, mate);
  EXPECT_FALSE(stopped);
  // The refused edges left no trace: 1-2 is taken at the full weight, and 3 stays single because
  // its only edge is negative.
  EXPECT_EQ(mate, (std::vector<int32_t>{0, 2, 1, 0, 0}));
}

TEST(WeightedMatching, EqualWeightsGiveAPerfectMatchingAndTheSameMatesEveryRun) {
  for (int k : {2, 5, 8}) {
    std::vector<Edge> edges;
    for (int a = 1; a <= k; ++a)
      for (int b = 1; b <= k; ++b) edges.push_back({a, k + b, 100});
    const std::vector<int32_t> first = Solve(2 * k, edges);
    // In a complete bipartite graph two singles on opposite sides could still be joined for
    // another 100, so a heaviest matching leaves nobody out.
    for (int v = 1; v <= 2 * k; ++v) EXPECT_NE(first[v], 0) << "k " << k << " vertex " << v;
    // Whole mate vectors are compared, since equal weight alone would not show a different choice
    // among ties.
    for (int run = 0; run < 3; ++run) EXPECT_EQ(Solve(2 * k, edges), first);
  }
  // Ties among random weights repeat too.
  qxtest::Rng rng{7};
  std::vector<Edge> edges;
  for (int k = 0; k < 60; ++k)
    edges.push_back({1 + static_cast<int>(rng.Below(20)), 1 + static_cast<int>(rng.Below(20)), 3});
  // Both ends are drawn separately and may coincide, so loops are removed before Solve.
  edges.erase(std::remove_if(edges.begin(), edges.end(), [](const Edge& e) { return e.u == e.v; }), edges.end());
  const std::vector<int32_t> first = Solve(20, edges);
  EXPECT_EQ(Solve(20, edges), first);
}

TEST(WeightedMatching, ProgressAndStop) {
  std::vector<Edge> edges;
  const int k = 30;
  // Weights run from 1 to 50. Being all positive, they make the heaviest matching a perfect one,
  // which is what HungarianWeight computes.
  for (int a = 1; a <= k; ++a)
    for (int b = 1; b <= k; ++b) edges.push_back({a, k + b, 1 + (a * 7 + b * 13) % 50});
  const auto build = [&] {
    auto g = std::make_unique<qx::TWeightedGraph>(2 * k);
    for (const Edge& e : edges) g->AddEdge(e.u, e.v, e.w);
    return g;
  };

  {  // Uninterrupted: conversion reports 3..30, stages 30..100, never backwards within each phase.
    auto g = build();
    std::vector<double> seen;
    g->OnProgress = [&](qx::TObject* sender, bool&, double p) {
      EXPECT_EQ(sender, nullptr);
      seen.push_back(p);
    };
    // Both callbacks are set at once, and OnProgress must still receive its reports.
    g->ProgressProc = [](bool&, double) {};
    bool stopped = true;
    std::vector<int32_t> mate;
    g->Solve(stopped, mate);
    EXPECT_FALSE(stopped);
    // ASSERT, not EXPECT, because the loop below indexes the first 2k reports.
    ASSERT_GE(seen.size(), static_cast<size_t>(2 * k));
    for (size_t i = 0; i < static_cast<size_t>(2 * k); ++i) EXPECT_TRUE(seen[i] > 3.0 && seen[i] <= 30.0) << seen[i];
    EXPECT_DOUBLE_EQ(seen[2 * k - 1], 30.0);
    for (size_t i = 2 * k; i < seen.size(); ++i) EXPECT_TRUE(seen[i] >= 30.0 && seen[i] <= 100.0) << seen[i];
    EXPECT_EQ(MatchingWeight(2 * k, edges, mate), HungarianWeight(k, edges));
  }
  {  // A stop during the conversion: nothing matched.
    auto g = build();
    g->ProgressProc = [](bool& stop, double p) {
      // The conversion ends at 30, so the threshold of 10 is passed while it is still running.
      if (p > 10) stop = true;
    };
    bool stopped = false;
    std::vector<int32_t> mate;
    g->Solve(stopped, mate);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(mate, std::vector<int32_t>(2 * k + 2, 0));
  }
  {  // A stop during the stages: the matching reached so far, still a valid one.
    auto g = build();
    int calls = 0;  // the conversion reports once per vertex, then once per stage
    g->OnProgress = [&](qx::TObject*, bool& stop, double) {
      // Call 65 is the fifth stage report: late enough for some pairs, too early for all 30.
      if (++calls == 2 * k + 5) stop = true;
    };
    bool stopped = false;
    std::vector<int32_t> mate;
    g->Solve(stopped, mate);
    EXPECT_TRUE(stopped);
    const int64_t weight = MatchingWeight(2 * k, edges, mate);
    EXPECT_GT(weight, 0);
    int matched = 0;
    // Counts matched vertices, not pairs, so a complete matching would give 60.
    for (int v = 1; v <= 2 * k; ++v) matched += mate[v] != 0;
    EXPECT_LT(matched, 2 * k);
  }
}

}  // namespace
