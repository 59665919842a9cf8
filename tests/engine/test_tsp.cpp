// Tours: the solvers on small matrices against brute force, and TSP2 / TSP2dyn on random networks
// against tours recomputed from a plain Dijkstra's cost matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>

#include "common/platform/qxplatform.h"
#include "engine/qxtsp.h"
#include "position_fixture.h"

using namespace qx;
using namespace qxroute;
using namespace qxpos;

namespace {

// A full matrix 1..m (diagonal unused).
using Costs = std::vector<std::vector<double>>;

double CycleCost(const Costs& c, const std::vector<int32_t>& order) {
  double s = 0;
  for (size_t i = 0; i < order.size(); ++i) s += c[order[i]][order[(i + 1) % order.size()]];
  return s;
}

double PathCost(const Costs& c, const std::vector<int32_t>& order) {
  double s = 0;
  for (size_t i = 0; i + 1 < order.size(); ++i) s += c[order[i]][order[i + 1]];
  return s;
}

// Brute force over every order with stop 1 first: type 0 ends at n, 1 closes the cycle, 2 ends
// anywhere.
double Optimum(const Costs& c, int32_t n, int type) {
  std::vector<int32_t> rest(static_cast<size_t>(n) - 1);
  std::iota(rest.begin(), rest.end(), 2);
  double best = 1e300;
  do {
    std::vector<int32_t> order{1};
    order.insert(order.end(), rest.begin(), rest.end());
    if (type == 0 && order.back() != n) continue;
    best = std::min(best, type == 1 ? CycleCost(c, order) : PathCost(c, order));
  } while (std::next_permutation(rest.begin(), rest.end()));
  return best;
}

Costs RandomCosts(qxfix::Rng& rng, int32_t m, bool symmetric) {
  Costs c(static_cast<size_t>(m) + 1, std::vector<double>(static_cast<size_t>(m) + 1, 0));
  for (int32_t i = 1; i <= m; ++i)
    for (int32_t j = 1; j <= m; ++j)
      if (i != j) c[i][j] = symmetric && j < i ? c[j][i] : std::round(rng.In(1, 100));
  return c;
}

TSingleMatrix ToMatrix(const Costs& c, int32_t m) {
  TSingleMatrix a(m);
  for (int32_t i = 1; i <= m; ++i)
    for (int32_t j = 1; j <= m; ++j) a(i, j) = i == j ? tsp::kDiagonal : static_cast<float>(c[i][j]);
  return a;
}

bool IsPermutation(std::vector<int32_t> v, int32_t n) {
  std::sort(v.begin(), v.end());
  for (int32_t i = 1; i <= n; ++i)
    if (v[static_cast<size_t>(i) - 1] != i) return false;
  return true;
}

}  // namespace

// Both solvers return the cost of the cycle they leave, never below the optimum, and the optimum
// itself on up to 4 stops; stop 1 comes first.
TEST(TourSolvers, CostIsTheCycleAndAtLeastOptimal) {
  qxfix::Rng rng{17};
  for (int32_t m = 3; m <= 8; ++m)
    for (int rep = 0; rep < 12; ++rep)
      for (bool asym : {false, true}) {
        const Costs c = RandomCosts(rng, m, !asym);
        const TSingleMatrix a = ToMatrix(c, m);
        const double opt = Optimum(c, m, 1);
        const std::string what = "m " + std::to_string(m) + " rep " + std::to_string(rep) + (asym ? " asym" : " sym");
        // Tatsp
        Tatsp solver(m);
        std::vector<int32_t> tour;
        const double cost = solver.Solve(a, tour);
        std::vector<int32_t> order(tour.begin() + 1, tour.end());
        ASSERT_TRUE(IsPermutation(order, m)) << what;
        EXPECT_EQ(order[0], 1) << what;
        EXPECT_DOUBLE_EQ(cost, CycleCost(c, order)) << what;
        EXPECT_GE(cost, opt) << what;
        if (m <= 4) EXPECT_DOUBLE_EQ(cost, opt) << what;
        if (asym) continue;
        // MultiStartTour (symmetric costs only)
        TTourRun run;
        run.matrix = &a;
        run.m = m;
        const double ms = MultiStartTour(run, 100, 0);
        std::vector<int32_t> order2(run.tour.begin() + 1, run.tour.begin() + m + 1);
        ASSERT_TRUE(IsPermutation(order2, m)) << what;
        EXPECT_EQ(order2[0], 1) << what;
        EXPECT_DOUBLE_EQ(ms, CycleCost(c, order2)) << what;
        EXPECT_GE(ms, opt) << what;
        if (m <= 4) EXPECT_DOUBLE_EQ(ms, opt) << what;
      }
}

// Every solve starts the generator anew: the same matrix gives the same tour, whatever the
// generator did before.
TEST(TourSolvers, TatspRepeats) {
  qxfix::Rng rng{5};
  const Costs c = RandomCosts(rng, 30, false);
  const TSingleMatrix a = ToMatrix(c, 30);
  TRandom shared;
  Tatsp solver(30, &shared);
  std::vector<int32_t> t1, t2;
  const double c1 = solver.Solve(a, t1);
  for (int i = 0; i < 17; ++i) shared.Random();
  const double c2 = solver.Solve(a, t2);
  EXPECT_EQ(t1, t2);
  EXPECT_EQ(c1, c2);
}

// The time limit ends the rounds (a clock that jumps 100 ms a reading and a limit of 1 s), and a
// stop from the progress event ends them too; the tour is still whole.
TEST(TourSolvers, TatspTimeLimitAndStop) {
  qxfix::Rng rng{9};
  const Costs c = RandomCosts(rng, 40, false);
  const TSingleMatrix a = ToMatrix(c, 40);
  for (int variant = 0; variant < 2; ++variant) {
    Tatsp solver(40);
    uint64_t now = 0;
    int reads = 0;
    solver.clock = [&] {
      ++reads;
      return now += 100;
    };
    int reports = 0;
    if (variant == 0) {
      solver.timeLimitMs = 1000;
    } else {
      solver.progressEvent = [&](TObject*, bool& stop, double p) {
        ++reports;
        if (p >= 2) stop = true;
      };
    }
    std::vector<int32_t> tour;
    const double cost = solver.Solve(a, tour);
    std::vector<int32_t> order(tour.begin() + 1, tour.end());
    ASSERT_TRUE(IsPermutation(order, 40));
    EXPECT_DOUBLE_EQ(cost, CycleCost(c, order));
    // 400 rounds would read the clock 400 times.
    EXPECT_LT(reads, 20) << "variant " << variant;
    if (variant == 1) EXPECT_GE(reports, 2);
  }
}

namespace {

struct TourNet {
  TestNet t;
  std::unique_ptr<Incidence> inc;
};

void MakeNet(TourNet& r, uint64_t seed) {
  NetSpec spec = RandomSpec(seed + 300, 120, 330, XYKm, 20);
  RandomAttributes(spec, seed);
  Build(r.t, spec);
  r.inc = std::make_unique<Incidence>(r.t.n);
}

// Nodes that reach each other both ways (found by the reference searches).
std::vector<int32_t> PickStops(const TourNet& r, qxfix::Rng& rng, int32_t n, const Weights& w) {
  const TQXnetBase& net = r.t.n;
  const auto all = [](int32_t) { return true; };
  for (int tries = 0; tries < 200; ++tries) {
    std::vector<int32_t> s;
    while (static_cast<int32_t>(s.size()) < n) {
      const int32_t v = static_cast<int32_t>(rng.Below(net.NodeMax())) + 1;
      if (std::find(s.begin(), s.end(), v) == s.end()) s.push_back(v);
    }
    bool ok = true;
    for (size_t i = 1; i < s.size() && ok; ++i)
      ok = RefNodeRoute(net, *r.inc, w, s[0], s[i], all) < kInf && RefNodeRoute(net, *r.inc, w, s[i], s[0], all) < kInf;
    if (ok) return s;
  }
  return {};
}

Costs RefMatrix(const TourNet& r, const std::vector<int32_t>& s, const Weights& w) {
  const auto all = [](int32_t) { return true; };
  const int32_t n = static_cast<int32_t>(s.size());
  Costs c(static_cast<size_t>(n) + 1, std::vector<double>(static_cast<size_t>(n) + 1, 0));
  for (int32_t i = 1; i <= n; ++i)
    for (int32_t j = 1; j <= n; ++j)
      if (i != j) c[i][j] = RefNodeRoute(r.t.n, *r.inc, w, s[i - 1], s[j - 1], all);
  return c;
}

Costs Symmetric(const Costs& c) {
  Costs s = c;
  for (size_t i = 1; i < c.size(); ++i)
    for (size_t j = 1; j < c.size(); ++j)
      if (i != j)
        s[i][j] =
            static_cast<float>((static_cast<double>(static_cast<float>(c[i][j])) + static_cast<float>(c[j][i])) / 2);
  return s;
}

std::vector<int32_t> NewOrder(const TQXcalc& c, int32_t n, bool locations) {
  std::vector<int32_t> v;
  for (int32_t i = 1; i <= n; ++i) v.push_back(locations ? c.LocationListGetNewPos(i) : c.NodeListGetNewPos(i));
  return v;
}

}  // namespace

// TSP2 on random networks with one-ways, both solvers, the three tour types: the cost is the tour
// recomputed from NewPos over a plain Dijkstra's matrix (the mean matrix where ATSP is off), never
// below the brute-force optimum and equal to it for round trips of up to 4 stops; OldPos inverts
// NewPos; the order repeats.
TEST(Tours, NodeToursAgainstBruteForce) {
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    TourNet r;
    MakeNet(r, seed);
    TQXcalc calc;
    calc.SetNet(&r.t.n);
    calc.SetFastest();
    Weights w;
    qxfix::Rng rng{seed * 11};
    for (int32_t n = 3; n <= 8; ++n) {
      const std::vector<int32_t> stops = PickStops(r, rng, n, w);
      ASSERT_FALSE(stops.empty());
      for (int32_t i = 1; i <= n; ++i) calc.NodeListSet(i, stops[static_cast<size_t>(i) - 1]);
      const Costs directed = RefMatrix(r, stops, w);
      for (bool atsp : {false, true})
        for (int16_t type : {0, 1, 2}) {
          if (n == 3 && type == 0) continue;  // a direct case
          calc.SetATSP(atsp);
          const Costs c = atsp ? directed : Symmetric(directed);
          const std::string what = "seed " + std::to_string(seed) + " n " + std::to_string(n) + " type " +
                                   std::to_string(type) + (atsp ? " atsp" : "");
          const float cost = calc.TSP2(n, type, 0);
          ASSERT_GT(cost, 0) << what;
          const std::vector<int32_t> order = NewOrder(calc, n, false);
          ASSERT_TRUE(IsPermutation(order, n)) << what;
          EXPECT_EQ(order[0], 1) << what;
          for (int32_t i = 1; i <= n; ++i)
            EXPECT_EQ(calc.NodeListGetOldPos(order[static_cast<size_t>(i) - 1]), i) << what;
          if (type == 0) EXPECT_EQ(order.back(), n) << what;
          if (type == 1 && !atsp) EXPECT_LT(order[1], order.back()) << what;
          const double again = type == 1 ? CycleCost(c, order) : PathCost(c, order);
          EXPECT_NEAR(cost, again, 1e-4 * again) << what;
          const double opt = Optimum(c, n, type);
          EXPECT_GE(cost, opt * (1 - 1e-5)) << what;
          if (type == 1 && n <= 4) EXPECT_NEAR(cost, opt, 1e-5 * opt) << what;
          const float cost2 = calc.TSP2(n, type, 0);
          EXPECT_EQ(cost2, cost) << what;
          EXPECT_EQ(NewOrder(calc, n, false), order) << what;
        }
    }
  }
}

// With extra values held, TSP2extra is the sum of the legs' extra values (here the lengths of the
// fastest routes between the stops, read from independent routes); by air it is the air length.
TEST(Tours, ExtraValueOfTheTour) {
  TourNet r;
  MakeNet(r, 4);
  TQXcalc calc;
  calc.SetNet(&r.t.n);
  calc.SetFastest();
  ASSERT_EQ(calc.ExtraVarCreate(), 0);
  Weights w;
  qxfix::Rng rng{4};
  const int32_t n = 6;
  const std::vector<int32_t> stops = PickStops(r, rng, n, w);
  ASSERT_FALSE(stops.empty());
  for (int32_t i = 1; i <= n; ++i) calc.NodeListSet(i, stops[static_cast<size_t>(i) - 1]);
  for (int16_t type : {1, 2, 11}) {
    const float cost = calc.TSP2(n, type, 0);
    ASSERT_GT(cost, 0);
    const std::vector<int32_t> order = NewOrder(calc, n, false);
    double sum = 0;
    for (int32_t i = 0; i < n; ++i) {
      if (i == n - 1 && type == 2) break;
      const int32_t a = stops[order[i] - 1], b = stops[order[(i + 1) % n] - 1];
      if (type == 11) {
        sum += r.t.n.AirDistNodeNoCheck(a, b);
      } else {
        ASSERT_GE(calc.Route(a, b), 0);
        sum += calc.GetNodeExtra(b);
      }
    }
    EXPECT_NEAR(calc.TSP2extra(), sum, 1e-4 * sum) << "type " << type;
  }
}

// TSP2dyn between positions: the cost is the tour recomputed over plain position routes and never
// below the brute-force optimum.
TEST(Tours, PositionToursAgainstBruteForce) {
  TourNet r;
  MakeNet(r, 7);
  const TQXnetBase& net = r.t.n;
  TQXcalc calc;
  calc.SetNet(&r.t.n);
  calc.SetFastest();
  Weights w;
  qxfix::Rng rng{77};
  for (int32_t n = 3; n <= 7; ++n) {
    // positions on links whose from-nodes are mutually reachable
    std::vector<Position> pos;
    Costs c;
    for (int tries = 0; tries < 100; ++tries) {
      pos.clear();
      for (int32_t i = 0; i < n; ++i)
        pos.push_back({static_cast<int32_t>(rng.Below(net.LinkMax())) + 1, rng.In(0.05, 0.95), 0});
      c.assign(static_cast<size_t>(n) + 1, std::vector<double>(static_cast<size_t>(n) + 1, 0));
      bool ok = true;
      for (int32_t i = 1; i <= n && ok; ++i)
        for (int32_t j = 1; j <= n && ok; ++j)
          if (i != j) {
            c[i][j] = RefPositionRoute(net, *r.inc, w, false, pos[i - 1], pos[j - 1]);
            ok = c[i][j] < kInf;
          }
      if (ok) break;
      pos.clear();
    }
    ASSERT_FALSE(pos.empty());
    for (int32_t i = 1; i <= n; ++i) calc.LocationListSet(i, pos[i - 1].link, pos[i - 1].percent);
    for (bool atsp : {false, true})
      for (int16_t type : {1, 2}) {
        calc.SetATSP(atsp);
        const Costs cc = atsp ? c : Symmetric(c);
        const std::string what = "n " + std::to_string(n) + " type " + std::to_string(type) + (atsp ? " atsp" : "");
        const float cost = calc.TSP2dyn(n, type, 0);
        ASSERT_GT(cost, 0) << what;
        const std::vector<int32_t> order = NewOrder(calc, n, true);
        ASSERT_TRUE(IsPermutation(order, n)) << what;
        const double again = type == 1 ? CycleCost(cc, order) : PathCost(cc, order);
        EXPECT_NEAR(cost, again, 1e-4 * again) << what;
        EXPECT_GE(cost, Optimum(cc, n, type) * (1 - 1e-5)) << what;
      }
  }
}

namespace {

// A path 1-2-3-4 (links of 1 km), a one-way 4 -> 5, and a separate piece 6-7.
void MakeSmall(TestNet& t) {
  NetSpec spec;
  spec.lines = {{0, 0, 1, 0}, {1, 0, 2, 0}, {2, 0, 3, 0}, {3, 0, 3, 1}, {10, 10, 11, 10}};
  spec.words = {1, 1, 1, 1 | 0x200, 1};
  spec.speeds[1] = 60;
  Build(t, spec);
}

// The node two links share (0 when none).
int32_t Shared(const TQXnetBase& n, int32_t l1, int32_t l2) {
  for (int32_t u : {n.Link2FromNode(l1), n.Link2ToNode(l1)})
    if (u == n.Link2FromNode(l2) || u == n.Link2ToNode(l2)) return u;
  return 0;
}

int32_t Other(const TQXnetBase& n, int32_t l, int32_t node) {
  return n.Link2FromNode(l) == node ? n.Link2ToNode(l) : n.Link2FromNode(l);
}

}  // namespace

// The direct cases of two and three stops and the errors.
TEST(Tours, DirectCasesAndErrors) {
  TestNet t;
  MakeSmall(t);
  const TQXnetBase& net = t.n;
  const int32_t b = Shared(net, 1, 2), a = Other(net, 1, b), d = Shared(net, 3, 4), e = Other(net, 4, d),
                far = net.Link2FromNode(5);
  ASSERT_TRUE(a && b && d && e && far);
  // which way the one-way runs, read back from the network
  TQXcalc probe;
  probe.SetNet(&t.n);
  probe.SetFastest();
  const bool deOpen = probe.Route(d, e) > 0;
  const int32_t from = deOpen ? d : e, to = deOpen ? e : d;
  ASSERT_EQ(probe.Route(to, from), static_cast<float>(err::NotFound));
  const float ab = probe.Route(a, b), ba = probe.Route(b, a), bd = probe.Route(b, d);
  const double air = net.AirDistNodeNoCheck(a, d);

  struct Case {
    const char* what;
    std::vector<int32_t> nodes;  // 0: an empty entry
    int32_t n;
    int16_t type;
    double expect;
  };
  const std::vector<Case> cases = {
      {"one stop", {a, b}, 1, 1, err::OutOfBounds},
      {"beyond the list", {a, b}, 100000, 1, err::OutOfBounds},
      {"empty entry", {a, 0, b}, 3, 1, err::NotInList},
      {"path of two", {a, b}, 2, 0, ab},
      {"free end of two", {a, b}, 2, 2, ab},
      {"round trip of two", {a, b}, 2, 1, static_cast<double>(ab) + ba},
      {"type 5 acts as 1", {a, b}, 2, 5, static_cast<double>(ab) + ba},
      {"type -1 acts as 1", {a, b}, 2, -1, static_cast<double>(ab) + ba},
      {"path of two, one-way against", {to, from}, 2, 0, err::NotFound},
      {"round trip over a one-way", {from, to}, 2, 1, err::NotConnected},
      {"round trip to another piece", {a, far}, 2, 1, err::NotConnected},
      {"path of three", {a, b, d}, 3, 0, static_cast<double>(ab) + bd},
      {"path of three, second leg missing", {a, to, from}, 3, 0, err::NotConnected},
      {"air path of two", {a, d}, 2, 10, air},
      {"air free end of two", {a, d}, 2, 12, air},
      {"air round trip of two", {a, d}, 2, 11, 2 * air},
      {"air path of three", {a, b, d}, 3, 10, net.AirDistNodeNoCheck(a, b) + net.AirDistNodeNoCheck(b, d)},
      {"air round trip of three", {a, b, d}, 3, 11, 2 * air},
      {"stop in another piece", {a, b, d, far}, 4, 1, err::NotConnected},
      {"stop in another piece, path", {a, far, b, d}, 4, 2, err::NotConnected},
      {"air types need no route", {a, b, d, far}, 4, 11, -1},
  };
  for (const Case& k : cases) {
    TQXcalc c;
    c.SetNet(&t.n);
    c.SetFastest();
    for (size_t i = 0; i < k.nodes.size(); ++i)
      if (k.nodes[i]) c.NodeListSet(static_cast<int32_t>(i) + 1, k.nodes[i]);
    if (k.nodes[1] == 0) c.NodeListSet(3, k.nodes[2]);  // the list reaches past the empty entry
    const float got = c.TSP2(k.n, k.type, 0);
    if (k.expect == -1) {
      EXPECT_GT(got, 0) << k.what;
    } else {
      EXPECT_NEAR(got, k.expect, 1e-5 * std::abs(k.expect)) << k.what;
    }
    if (got > 0) {
      EXPECT_EQ(c.NodeListGetNewPos(1), 1) << k.what;
      EXPECT_EQ(c.NodeListGetNewPos(2), 2) << k.what;  // direct cases leave the order as it is
    }
  }
  TQXcalc unbound;
  EXPECT_EQ(unbound.TSP2(2, 1, 0), static_cast<float>(err::NotLoaded));
  EXPECT_EQ(unbound.TSP2dyn(2, 1, 0), static_cast<float>(err::NotLoaded));
  // positions: an empty location entry, and a round trip against the one-way
  TQXcalc c;
  c.SetNet(&t.n);
  c.SetFastest();
  c.LocationListSet(1, 1, 0.5);
  c.LocationListSet(3, 2, 0.5);
  EXPECT_EQ(c.TSP2dyn(1, 1, 0), static_cast<float>(err::OutOfBounds));
  EXPECT_EQ(c.TSP2dyn(3, 1, 0), static_cast<float>(err::NotInList));
  float x;
  c.LocationListSet(2, 2, 0.5);
  EXPECT_NEAR(c.TSP2dyn(2, 0, 0), c.LocationRouteCost(1, 2, x), 1e-6);
  c.LocationListSet(2, 5, 0.5);
  EXPECT_EQ(c.TSP2dyn(2, 1, 0), static_cast<float>(err::NotConnected));
  EXPECT_NEAR(c.TSP2dyn(2, 11, 0), 2 * net.AirDistLocation(1, 0.5, 5, 0.5), 1e-3);
}

// So many stops that the cost matrix could not fit in memory: -41 before anything is allocated,
// and the calculator goes on with a small tour.
TEST(Tours, MatrixBeyondMemoryIsRefused) {
  const uint64_t physical = platform::PhysicalMemoryBytes();
  if (physical == 0) GTEST_SKIP() << "the size of memory is not known here";
  TestNet t;
  MakeSmall(t);
  const int32_t stops = static_cast<int32_t>(std::sqrt(static_cast<double>(physical / 4 * 3) / sizeof(float))) + 2;
  ASSERT_LE(stops, TQXcalc::kMaxListIndex);
  const int32_t a = t.n.Link2FromNode(1), b = t.n.Link2ToNode(1);
  TQXcalc c;
  c.SetNet(&t.n);
  c.SetFastest();
  for (int32_t i = 1; i <= stops; ++i) {
    ASSERT_EQ(c.NodeListSet(i, i % 2 ? a : b), 0);
    ASSERT_EQ(c.LocationListSet(i, 1, 0.5), 0);
  }
  for (const int16_t type : {0, 1, 11}) {
    EXPECT_EQ(c.TSP2(stops, type, 0), static_cast<float>(err::OutOfMemory)) << type;
    EXPECT_EQ(c.TSP2dyn(stops, type, 0), static_cast<float>(err::OutOfMemory)) << type;
  }
  EXPECT_GT(c.TSP2(4, 1, 0), 0);
}

// A stop from OnTSPprogress before the matrix gives -50; one during solving keeps the best tour so
// far; progress ends with 0. A time limit on a clock that jumps 400 ms a reading ends the solving
// early with a whole tour.
TEST(Tours, CancellationAndTimeLimit) {
  TourNet r;
  MakeNet(r, 9);
  Weights w;
  qxfix::Rng rng{9};
  const int32_t n = 12;
  const std::vector<int32_t> stops = PickStops(r, rng, n, w);
  ASSERT_FALSE(stops.empty());
  for (bool atsp : {false, true})
    for (int16_t type : {1, 2}) {
      const std::string what = std::string(atsp ? "atsp" : "sym") + " type " + std::to_string(type);
      TQXcalc calc;
      calc.SetNet(&r.t.n);
      calc.SetFastest();
      calc.SetATSP(atsp);
      for (int32_t i = 1; i <= n; ++i) calc.NodeListSet(i, stops[static_cast<size_t>(i) - 1]);
      std::vector<int> seen;
      calc.OnTSPprogress = [&](TObject*, uint8_t p, bool& stop) {
        seen.push_back(p);
        stop = true;
      };
      EXPECT_EQ(calc.TSP2(n, type, 0), static_cast<float>(err::Cancelled)) << what;
      // stop as soon as the solving reports beyond the matrix share
      seen.clear();
      calc.OnTSPprogress = [&](TObject*, uint8_t p, bool& stop) {
        seen.push_back(p);
        if (p > 31) stop = true;
      };
      const float cost = calc.TSP2(n, type, 0);
      EXPECT_GT(cost, 0) << what;
      EXPECT_TRUE(IsPermutation(NewOrder(calc, n, false), n)) << what;
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back(), 0) << what;
      EXPECT_TRUE(std::find(seen.begin(), seen.end(), 30) != seen.end() ||
                  std::any_of(seen.begin(), seen.end(), [](int p) { return p >= 29 && p <= 31; }))
          << what;
      // the time limit
      calc.OnTSPprogress = nullptr;
      int reads = 0;
      uint64_t now = 0;
      calc.SetTourClock([&] {
        ++reads;
        return now += 400;
      });
      const float limited = calc.TSP2(n, type, 1);
      EXPECT_GT(limited, 0) << what;
      EXPECT_TRUE(IsPermutation(NewOrder(calc, n, false), n)) << what;
      EXPECT_LT(reads, 12) << what;
      // without a limit the same clock lets every start or round run
      reads = 0;
      calc.SetTourClock([&] {
        ++reads;
        return now += 400;
      });
      const float unlimited = calc.TSP2(n, type, 0);
      EXPECT_LE(unlimited, limited * (1 + 1e-6)) << what;
      EXPECT_GE(reads, 12) << what;
    }
}
