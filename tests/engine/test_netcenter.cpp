// Network centres against an independent recomputation of the objective from plain Dijkstra
// searches, the output order against every permutation, and the refused inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "common/platform/qxplatform.h"
#include "engine/qxnetworkcenter.h"
#include "netcenter_fixture.h"

using namespace qx;
using namespace qxloc;

namespace {

constexpr double kUnreachedCost = static_cast<double>(1e38f);

struct Case {
  double power;
  double cutoff;
  bool weighted;
  int32_t maxiter;
};

// The objective of `centres` (1-based) written out from the definition: nodes and links that node 1
// cannot reach take no part; each node goes to its cheapest centre (the first on ties); a link is
// served at the cost of its dearer reached end, shared half and half between two districts.
double RefObjective(const TQXnetBase& n, const TQXcalc& c, const std::vector<int32_t>& centres, const Case& k) {
  const bool minimax = k.power == 100.0;
  const double e = minimax ? 1.0 : k.power;
  auto raise = [&](float cost) {
    const double v = cost == kInf ? kUnreachedCost : static_cast<double>(cost);
    const double r = std::pow(v, e);
    return r <= 1e38 ? r : 1e38;
  };
  const size_t N = static_cast<size_t>(n.NodeMax()), m = centres.size() - 1;
  const std::vector<float> from1 = Dijkstra(n, c, 1);
  std::vector<std::vector<float>> cost(m + 1);
  for (size_t j = 1; j <= m; ++j) cost[j] = Dijkstra(n, c, centres[j]);
  std::vector<size_t> district(N + 1, 1);
  for (size_t i = 1; i <= N; ++i)
    for (size_t j = 2; j <= m; ++j)
      if (raise(cost[j][i]) < raise(cost[district[i]][i])) district[i] = j;
  std::vector<double> share(m + 1, 0.0);
  if (minimax) {
    double worst = 0;
    for (size_t i = 1; i <= N; ++i)
      if (from1[i] != kInf) worst = std::max(worst, raise(cost[district[i]][i]));
    return worst;
  }
  for (int32_t l = 1; l <= n.LinkMax(); ++l) {
    const size_t f = static_cast<size_t>(n.Link2FromNode(l)), t = static_cast<size_t>(n.Link2ToNode(l));
    if (from1[f] == kInf && from1[t] == kInf) continue;
    const double w = k.weighted ? c.ResultGetLink(l) : n.GetLinkDist(l);
    if (w <= 0) continue;
    auto served = [&](size_t j) {
      const float a = cost[j][f], b = cost[j][t];
      return raise(a == kInf ? b : b == kInf ? a : std::max(a, b));
    };
    const size_t a = district[f], b = district[t];
    if (a == b) {
      share[a] += std::max(0.0, w * (served(a) - k.cutoff));
    } else {
      share[a] += std::max(0.0, w * (served(a) - k.cutoff) / 2);
      share[b] += std::max(0.0, w * (served(b) - k.cutoff) / 2);
    }
  }
  return std::accumulate(share.begin() + 1, share.end(), 0.0);
}

std::vector<int32_t> Centres(const TQXcalc& c, int32_t count) {
  std::vector<int32_t> v(static_cast<size_t>(count) + 1, 0);
  for (int32_t i = 1; i <= count; ++i) v[static_cast<size_t>(i)] = c.NodeListGet(i);
  return v;
}

void ExpectObjective(double value, double want, const std::string& what) {
  EXPECT_NEAR(value, want, std::max(1e-9, std::fabs(want) * 1e-12)) << what;
}

}  // namespace

// The reported objective is the objective of the reported centres, for the linear and squared
// costs, the minimax criterion, per-link weights with a cutoff, a power that overflows and a cutoff
// that leaves nothing to serve. Several of these runs cycle between positions in the grid pass.
TEST(NetworkCenter, ObjectiveEqualsDijkstraRecomputation) {
  const Case cases[] = {
      {1.0, 0.0, false, 0}, {2.0, 0.0, false, 2}, {100.0, 0.0, false, 0}, {100.0, 5.0, true, 1},
      {1.0, 3.0, true, 1},  {0.5, 0.0, false, 0}, {60.0, 0.0, false, 0},  {1.0, 1e6, true, 0},
  };
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    Net net;
    Make(net, RandomLines(seed, 90, 200, 20));
    TQXcalc c;
    c.SetNet(&net.n);
    c.SetShortest();
    qxfix::Rng rng{seed};
    for (int32_t l = 1; l <= net.n.LinkMax(); ++l)
      ASSERT_EQ(c.SetLinkResult(l, rng.Below(4) == 0 ? 0.0f : static_cast<float>(rng.In(0.1, 3))), 0);
    for (const Case& k : cases) {
      for (int32_t count : {1, 3, 7}) {
        const std::string what = "seed " + std::to_string(seed) + " power " + std::to_string(k.power) + " cutoff " +
                                 std::to_string(k.cutoff) + " centres " + std::to_string(count);
        for (int32_t i = 1; i <= count; ++i) c.NodeListSet(i, i);
        double value = -2;
        const int32_t rc = k.weighted ? c.NetworkCenter2(count, k.maxiter, 1e-6, k.power, k.cutoff, value)
                                      : c.NetworkCenter(count, k.maxiter, 1e-6, k.power, value);
        ASSERT_EQ(rc, 0) << what;
        const std::vector<int32_t> centres = Centres(c, count);
        for (int32_t i = 1; i <= count; ++i) ASSERT_TRUE(net.n.CheckNode(centres[static_cast<size_t>(i)])) << what;
        ASSERT_GE(value, 0) << what;
        ExpectObjective(value, RefObjective(net.n, c, centres, k), what);
        if (k.cutoff == 1e6) {
          EXPECT_EQ(value, 0) << what;
        }
      }
    }
  }
}

// A run repeats exactly, whatever the input centres held before (they only decide the order).
TEST(NetworkCenter, RunsRepeat) {
  Net net;
  Make(net, RandomLines(11, 120, 260, 30));
  TQXcalc c;
  c.SetNet(&net.n);
  c.SetShortest();
  for (int32_t count : {2, 5}) {
    std::vector<double> values;
    std::vector<std::vector<int32_t>> results;
    for (int32_t maxiter : {0, 0, 3, 3}) {
      for (int32_t i = 1; i <= count; ++i) c.NodeListSet(i, 10 * i);
      double value;
      ASSERT_EQ(c.NetworkCenter(count, maxiter, 0.0, 1.0, value), 0);
      values.push_back(value);
      results.push_back(Centres(c, count));
    }
    EXPECT_EQ(values[0], values[1]);
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(values[2], values[3]);
    EXPECT_EQ(results[2], results[3]);
  }
}

// Node 1's component is the only place for centres: a denser island it cannot reach takes no
// centre and no part of the objective.
TEST(NetworkCenter, NothingPlacedWhereNodeOneCannotReach) {
  qxfix::Lines lines;
  // a hub of twelve spokes makes node 1 the centre of the main part
  for (int k = 0; k < 12; ++k) {
    const double a = k * 2 * std::numbers::pi / 12;
    lines.push_back({5, 5, 5 + 4 * std::cos(a), 5 + 4 * std::sin(a)});
  }
  for (int k = 0; k < 12; ++k) {
    const double a = k * 2 * std::numbers::pi / 12, b = (k + 1) * 2 * std::numbers::pi / 12;
    lines.push_back({5 + 4 * std::cos(a), 5 + 4 * std::sin(a), 5 + 4 * std::cos(b), 5 + 4 * std::sin(b)});
  }
  // the island: a dense 8 x 8 grid
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      const double x = 20 + 0.3 * i, y = 20 + 0.3 * j;
      if (i < 7) lines.push_back({x, y, x + 0.3, y});
      if (j < 7) lines.push_back({x, y, x, y + 0.3});
    }
  Net net;
  Make(net, lines);
  ASSERT_EQ(qxfix::NodeAt(net.n, 5, 5), 1);
  TQXcalc c;
  c.SetNet(&net.n);
  c.SetShortest();
  const std::vector<float> from1 = Dijkstra(net.n, c, 1);
  for (const Case& k : {Case{1.0, 0.0, false, 2}, Case{100.0, 0.0, false, 1}}) {
    for (int32_t count : {1, 4, 9}) {
      // the input centres lie on the island: they only decide the order
      for (int32_t i = 1; i <= count; ++i) c.NodeListSet(i, net.n.NodeMax() - i + 1);
      double value;
      ASSERT_EQ(c.NetworkCenter(count, k.maxiter, 1e-9, k.power, value), 0);
      const std::vector<int32_t> centres = Centres(c, count);
      for (int32_t i = 1; i <= count; ++i)
        EXPECT_NE(from1[static_cast<size_t>(centres[static_cast<size_t>(i)])], kInf) << "centre " << i;
      ExpectObjective(value, RefObjective(net.n, c, centres, k), "count " + std::to_string(count));
    }
  }
  // more centres than places that node 1 reaches
  for (int32_t i = 1; i <= 26; ++i) c.NodeListSet(i, i);
  double value;
  EXPECT_EQ(c.NetworkCenter(26, 0, 1e-9, 1.0, value), err::OutOfBounds);
  EXPECT_EQ(value, -1.0);
}

// The centres come out in the order that gives the heaviest matching between the input nodes and
// the centres under the scaled weights, checked against every permutation.
TEST(NetworkCenter, OutputOrderMaximisesTheMatchingWeight) {
  Net net;
  Make(net, RandomLines(5, 100, 230, 25));
  TQXcalc c;
  c.SetNet(&net.n);
  c.SetShortest();
  qxfix::Rng rng{77};
  for (int trial = 0; trial < 12; ++trial) {
    const int32_t count = 1 + static_cast<int32_t>(trial % 5);
    std::vector<int32_t> input(static_cast<size_t>(count) + 1, 0);
    for (int32_t i = 1; i <= count; ++i) {
      input[static_cast<size_t>(i)] = static_cast<int32_t>(rng.Below(net.n.NodeMax())) + 1;
      c.NodeListSet(i, input[static_cast<size_t>(i)]);
    }
    double value;
    ASSERT_EQ(c.NetworkCenter(count, trial % 2, 1e-6, 1.0 + trial % 2, value), 0);
    const std::vector<int32_t> out = Centres(c, count);
    std::vector<std::vector<double>> cost(static_cast<size_t>(count) + 1);
    double M = 0;
    for (int32_t i = 1; i <= count; ++i) {
      const std::vector<float> d = Dijkstra(net.n, c, input[static_cast<size_t>(i)]);
      for (int32_t j = 0; j <= count; ++j)
        cost[static_cast<size_t>(i)].push_back(j == 0 ? 0.0 : d[static_cast<size_t>(out[static_cast<size_t>(j)])]);
      M = std::max(M, *std::max_element(cost[static_cast<size_t>(i)].begin(), cost[static_cast<size_t>(i)].end()));
    }
    auto weight = [&](int32_t i, int32_t j) -> int64_t {
      if (M == 0) return 1;
      return static_cast<int64_t>(
                 std::nearbyint((M - cost[static_cast<size_t>(i)][static_cast<size_t>(j)]) / M * 10000)) +
             1;
    };
    std::vector<int32_t> perm(static_cast<size_t>(count));
    std::iota(perm.begin(), perm.end(), 1);
    int64_t best = 0, got = 0;
    for (int32_t i = 1; i <= count; ++i) got += weight(i, i);
    do {
      int64_t sum = 0;
      for (int32_t i = 1; i <= count; ++i) sum += weight(i, perm[static_cast<size_t>(i - 1)]);
      best = std::max(best, sum);
    } while (std::next_permutation(perm.begin(), perm.end()));
    EXPECT_EQ(got, best) << "trial " << trial;
  }
}

// Refused requests answer their code, leave Value at -1 and the node list as it was.
TEST(NetworkCenter, ErrorCodes) {
  TQXcalc unbound;
  double value = 5;
  EXPECT_EQ(unbound.NetworkCenter(1, 0, 0, 1, value), err::NotLoaded);
  EXPECT_EQ(value, -1.0);
  EXPECT_EQ(unbound.NetworkCenter2(1, 0, 0, 1, 0, value), err::NotLoaded);

  Net net;
  Make(net, RandomLines(3, 40, 80, 10));
  TQXcalc c;
  c.SetNet(&net.n);
  c.SetShortest();
  for (int32_t i = 1; i <= 4; ++i) c.NodeListSet(i, i + 10);
  struct Row {
    const char* what;
    std::function<int32_t(double&)> call;
    int32_t want;
  };
  const double nan = std::nan("");
  const Row rows[] = {
      {"no centre", [&](double& v) { return c.NetworkCenter(0, 0, 0, 1, v); }, err::OutOfBounds},
      {"beyond the list", [&](double& v) { return c.NetworkCenter(c.NodeListLimit() + 1, 0, 0, 1, v); },
       err::OutOfBounds},
      {"negative maxiter", [&](double& v) { return c.NetworkCenter(2, -1, 0, 1, v); }, err::OutOfBounds},
      {"a grid finer than 1,000 x 1,000",
       [&](double& v) { return c.NetworkCenter(2, TNetworkCenter::kMaxGrid + 1, 0, 1, v); }, err::OutOfBounds},
      {"power not a number", [&](double& v) { return c.NetworkCenter(2, 0, 0, nan, v); }, err::OutOfBounds},
      {"eps not a number", [&](double& v) { return c.NetworkCenter(2, 0, nan, 1, v); }, err::OutOfBounds},
      {"weights before SetLinkResult", [&](double& v) { return c.NetworkCenter2(2, 0, 0, 1, 0, v); },
       err::NoLinkResult},
  };
  for (const Row& r : rows) {
    value = 5;
    EXPECT_EQ(r.call(value), r.want) << r.what;
    EXPECT_EQ(value, -1.0) << r.what;
    for (int32_t i = 1; i <= 4; ++i) EXPECT_EQ(c.NodeListGet(i), i + 10) << r.what;
  }
  ASSERT_EQ(c.SetLinkResult(1, 1.0f), 0);
  EXPECT_EQ(c.NetworkCenter2(2, 0, 0, 1, -1, value), err::OutOfBounds);
  EXPECT_EQ(c.NetworkCenter2(2, 0, 0, 1, nan, value), err::OutOfBounds);
  EXPECT_EQ(c.NetworkCenter2(2, 0, 0, 1, 0, value), 0);

  // an empty entry stands for the node of its own index; beyond the network there is none
  TQXcalc d;
  d.SetNet(&net.n);
  d.NodeListSet(net.n.NodeMax() + 1, 0);
  EXPECT_EQ(d.NetworkCenter(3, 0, 0, 1, value), 0);
  EXPECT_EQ(d.NetworkCenter(net.n.NodeMax() + 1, 0, 0, 1, value), err::OutOfBounds);
  // the 16-bit centre numbers
  d.NodeListSet(TNetworkCenter::kMaxCenters + 1, 1);
  EXPECT_EQ(d.NetworkCenter(TNetworkCenter::kMaxCenters + 1, 0, 0, 1, value), err::OutOfBounds);

  // tables beyond the machine's memory (the final matching alone holds 65,535 squared pairs) are
  // refused before the first one is made
  if (platform::PhysicalMemoryBytes() / 4 * 3 < uint64_t{65535} * 65535 * 16) {
    for (int32_t i = 1; i <= TNetworkCenter::kMaxCenters; ++i) d.NodeListSet(i, 1);
    for (int32_t i = 1; i <= 4; ++i) d.NodeListSet(i, i + 10);
    value = 5;
    EXPECT_EQ(d.NetworkCenter(TNetworkCenter::kMaxCenters, 0, 0, 1, value), err::OutOfMemory);
    EXPECT_EQ(value, -1.0);
    for (int32_t i = 1; i <= 4; ++i) EXPECT_EQ(d.NodeListGet(i), i + 10);
  }

  // every node on one line: the grid has no height
  Net line;
  qxfix::Write(line.folder, {{0, 0, 1, 0}, {1, 0, 2, 0}, {2, 0, 3, 0}}, XYKm, 0, 0);
  qxfix::Load(line.n, line.folder.dir.Dir());
  TQXcalc e;
  e.SetNet(&line.n);
  e.NodeListSet(1, 1);
  EXPECT_EQ(e.NetworkCenter(1, 0, 0, 1, value), err::OutOfBounds);
}
