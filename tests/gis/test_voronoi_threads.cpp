// Several Voronoi runs at once, one per thread, as the route server makes them for its clients:
// each must give what it gives alone.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "gis/qxvoronoi.h"
#include "qxtest.h"
#include "voronoi_harness.h"

using namespace qx;

// Takes a digest of four runs made one after another, repeats them on four threads for three
// rounds, and compares the last round's digests exactly. Each thread has its own TMemVoronoi and
// its own slot of together, so the test needs no lock, and the slots are read after the joins.
// Even indexes run Cells and odd ones Bands, so the two modes overlap.
TEST(VoronoiThreads, RunsInParallelGiveTheirSingleThreadResults) {
  auto fill = [](qxtest::TMemVoronoi& v, uint64_t seed) {
    qxtest::Rng rng{{seed}};
    for (int i = 0; i < 400; ++i) {
      const double x = rng.In(0, 100), y = rng.In(0, 100);
      v.Sites.push_back({x, y, std::hypot(x - 50, y - 50) / 2 + rng.In(0, 5), i + 1});
    }
    v.Limits = {10, 20};
    v.Centres = {{50, 50}};
  };
  auto digest = [](const TGISArray& t) {
    // Unequal weights make swapped coordinates show: (1, 2) adds 5, (2, 1) adds 7.
    double sum = t.Count;
    for (int32_t r = 0; r < t.Count; ++r)
      for (const auto& part : t.Records[static_cast<size_t>(r)].Parts)
        for (const auto& p : part) sum += p.x * 3 + p.y;
    return sum;
  };
  constexpr int kThreads = 4;
  std::vector<double> alone(kThreads), together(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    qxtest::TMemVoronoi v;
    fill(v, static_cast<uint64_t>(i + 1));
    alone[static_cast<size_t>(i)] = digest(v.Run(i % 2 ? vmode::Bands : vmode::Cells));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        qxtest::TMemVoronoi v;
        fill(v, static_cast<uint64_t>(i + 1));
        together[static_cast<size_t>(i)] = digest(v.Run(i % 2 ? vmode::Bands : vmode::Cells));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(alone, together);
}
