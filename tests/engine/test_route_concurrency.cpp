// Many calculators on one network at once, as the route server runs them; under ThreadSanitizer
// too. The first searches race to build the network's search graph.
#include <gtest/gtest.h>

#include <thread>

#include "route_fixture.h"

using namespace qx;
using namespace qxroute;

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
          const size_t i = (k * 7 + static_cast<size_t>(w) * 31) % pairs.size();
          costs[w][i] = c.Route(pairs[i].first, pairs[i].second);
          lengths[w][i] = costs[w][i] >= 0 ? c.RouteFind(pairs[i].second) : 0;
        }
      });
    for (auto& th : pool) th.join();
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
    EXPECT_EQ(t.n.AttachedCalcCount(), 1u);
  }
}
