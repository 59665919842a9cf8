// Many calculators on one network at once, as the route server runs them; under ThreadSanitizer
// too. The first searches race to build the network's search graph.
#include <gtest/gtest.h>

#include <thread>

#include "route_fixture.h"

using namespace qx;
using namespace qxroute;

// Checks that calculators running in parallel threads on one shared network give exactly the
// answers of a single calculator. In each test the threads own their calculator and share just the
// network and the input data, writing results into a row of their own. After the join, a fresh
// calculator repeats the work serially and its answers are compared for exact equality. Both tests
// run with turn off and on, each time on a newly built network.
TEST(RouteConcurrency, CalculatorsShareOneNetwork) {
  for (bool turn : {false, true}) {
    NetSpec spec = RandomSpec(21, 300, 800, XYKm, 20);
    spec.turn = turn;
    RandomAttributes(spec, 21);
    TestNet t;
    Build(t, spec);
    const int32_t N = t.n.NodeMax();
    std::vector<std::pair<int32_t, int32_t>> pairs;
    qxfix::Rng rng{5};
    for (int i = 0; i < 200; ++i)
      pairs.push_back({static_cast<int32_t>(rng.Next() % N) + 1, static_cast<int32_t>(rng.Next() % N) + 1});
    // Each thread routes every pair, in its own order, and builds each route.
    const int threads = 8;
    std::vector<std::vector<float>> costs(threads, std::vector<float>(pairs.size()));
    std::vector<std::vector<int32_t>> lengths(threads, std::vector<int32_t>(pairs.size()));
    std::vector<std::thread> pool;
    for (int w = 0; w < threads; ++w)
      pool.emplace_back([&, w] {
        TQXcalc c;
        c.SetNet(&t.n);
        c.SetFastest();
        c.SetAlpha(c.OptimumAlpha());
        for (size_t k = 0; k < pairs.size(); ++k) {
          // 7 shares no factor with the 200 pairs, so each thread visits every index once; w
          // shifts the start, e.g. thread 1 begins 31, 38, 45 and wraps from 199 to 6.
          const size_t i = (k * 7 + static_cast<size_t>(w) * 31) % pairs.size();
          costs[w][i] = c.Route(pairs[i].first, pairs[i].second);
          // A negative cost means no route to build, so the length is stored as 0. RouteFind reads
          // the search just made, so it must follow Route on the same calculator.
          lengths[w][i] = costs[w][i] >= 0 ? c.RouteFind(pairs[i].second) : 0;
        }
      });
    for (auto& th : pool) th.join();
    // Created after the join, so that the threads, not this calculator, make the first searches on
    // the network.
    TQXcalc alone;
    alone.SetNet(&t.n);
    alone.SetFastest();
    alone.SetAlpha(alone.OptimumAlpha());
    for (size_t i = 0; i < pairs.size(); ++i) {
      const float cost = alone.Route(pairs[i].first, pairs[i].second);
      const int32_t length = cost >= 0 ? alone.RouteFind(pairs[i].second) : 0;
      for (int w = 0; w < threads; ++w) {
        ASSERT_EQ(costs[w][i], cost) << turn << " " << i;
        ASSERT_EQ(lengths[w][i], length) << turn << " " << i;
      }
    }
    // The threads' calculators were destroyed as their lambdas ended; only this one is still
    // attached.
    EXPECT_EQ(t.n.AttachedCalcCount(), 1u);
  }
}

// Trees, position trees, multi-source trees and routes between positions on several calculators
// at once answer what one calculator alone answers.
TEST(RouteConcurrency, TreesAndPositionRoutesShareOneNetwork) {
  for (bool turn : {false, true}) {
    NetSpec spec = RandomSpec(22, 200, 500, XYKm, 20);
    spec.turn = turn;
    RandomAttributes(spec, 22);
    TestNet t;
    Build(t, spec);
    const int32_t N = t.n.NodeMax(), L = t.n.LinkMax();
    // One answer per job: a checksum of a tree's node costs, or a position route's cost.
    auto run = [&](TQXcalc& c, int job) {
      // Seeding from the job number alone gives a job the same inputs on whichever calculator and
      // in whatever order it runs.
      qxfix::Rng rng{static_cast<uint64_t>(job) + 1};
      const int32_t node = static_cast<int32_t>(rng.Next() % N) + 1;
      const int32_t link = static_cast<int32_t>(rng.Next() % L) + 1, link2 = static_cast<int32_t>(rng.Next() % L) + 1;
      double sum = 0;
      switch (job % 4) {
        case 0:
          if (c.IsoCost(node, 0) != 0) return -1.0;
          break;
        case 1:
          if (c.IsoCostDyn(link, 0.3, 0) != 0) return -1.0;
          break;
        case 2:
          for (int32_t i = 1; i <= 3; ++i) c.NodeListSet(i, static_cast<int32_t>(rng.Next() % N) + 1);
          if (c.IsoCostMulti(3, 0) != 0) return -1.0;
          break;
        default: {
          int32_t f1, f2, len;
          float extra;
          return static_cast<double>(c.RouteDyn(link, link2, 0.4, 0.6, f1, f2, len, extra));
        }
      }
      // Summing in node order keeps the double's rounding identical, which the exact comparison
      // needs.
      for (int32_t v = 1; v <= N; ++v) {
        const float cost = c.NodeCost(v);
        if (cost < TQXcalc::kUnreached) sum += cost;
      }
      return sum;
    };
    const int jobs = 40, threads = 6;
    std::vector<std::vector<double>> got(threads, std::vector<double>(jobs));
    std::vector<std::thread> pool;
    for (int w = 0; w < threads; ++w)
      pool.emplace_back([&, w] {
        TQXcalc c;
        c.SetNet(&t.n);
        c.SetFastest();
        for (int k = 0; k < jobs; ++k) {
          // Starts are staggered over the job kinds: threads 0 to 3 begin with jobs 0, 13, 26 and
          // 39, which are kinds 0, 1, 2 and 3.
          const int job = (k * 7 + w * 13) % jobs;
          got[w][job] = run(c, job);
        }
      });
    for (auto& th : pool) th.join();
    TQXcalc alone;
    alone.SetNet(&t.n);
    alone.SetFastest();
    for (int job = 0; job < jobs; ++job) {
      const double want = run(alone, job);
      for (int w = 0; w < threads; ++w) ASSERT_EQ(got[w][job], want) << turn << " job " << job;
    }
  }
}
