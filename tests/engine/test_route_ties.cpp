// Routes whose answers were recorded once and must not move: on a lattice of equal links nearly
// every route has many equal-cost twins, and which one comes back depends on the exact order in
// which the search pushes, pops and settles. A faster search loop has to keep that order, so each
// case compares the whole settled tree (every node's cost and its route back to the start), the
// settled count and the best node with the recorded values.
//
// Coordinates are planar so that the estimate needs nothing but a square root and the answers are
// the same on every platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "route_fixture.h"
#include "engine/qxsearch.h"

namespace qxroute {
namespace {

using qx::Km;
using qx::XYKm;

// A square lattice of 1 km links, with a few parallel twins and one-ways, so that equal-cost
// routes are everywhere; words give the fastest searches classes and one-ways.
NetSpec Lattice(int side) {
  NetSpec s;
  s.coord = XYKm;
  s.units = Km;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      if (x + 1 < side) s.lines.push_back({double(x), double(y), double(x + 1), double(y)});
      if (y + 1 < side) s.lines.push_back({double(x), double(y), double(x), double(y + 1)});
    }
  // twins of equal length, one of them drawn the other way round
  s.lines.push_back({3, 3, 4, 3});
  s.lines.push_back({6, 5, 6, 4});
  s.words.assign(s.lines.size(), 0);
  for (size_t k = 0; k < s.words.size(); ++k) {
    uint16_t w = static_cast<uint16_t>(1 + (k * 7) % 3);
    if (k % 17 == 5) w |= 0x200;  // one-way along the line
    if (k % 23 == 9) w |= 0x400;  // one-way against it
    s.words[k] = w;
  }
  for (int16_t c = 1; c <= 3; ++c) s.speeds[c] = 30.0f * c;
  return s;
}

uint64_t Mix(uint64_t h, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    h ^= (v >> (8 * i)) & 0xff;
    h *= 1099511628211ull;
  }
  return h;
}

// Every node's cost and its route back to the start, as one number.
uint64_t TreeDigest(TQXcalc& c, const TQXnetBase& n) {
  uint64_t h = 14695981039346656037ull;
  for (int32_t node = 1; node <= n.NodeMax(); ++node) {
    h = Mix(h, std::bit_cast<uint32_t>(c.GetNodeCost(node)));
    const int32_t count = c.RouteFind(node);
    h = Mix(h, static_cast<uint32_t>(count));
    for (int32_t i = 1; i < count; ++i) h = Mix(h, static_cast<uint32_t>(c.RouteGetLink(i)));
  }
  return h;
}

struct Setting {
  const char* name;
  bool turn;
  bool fastest;
  float alpha;  // < 0: the optimum
  bool extra;
  bool uTurn;
};

const Setting kSettings[] = {
    {"shortest alpha 0", false, false, 0.0f, false, false},
    {"shortest alpha 1", false, false, 1.0f, false, false},
    {"fastest alpha 0", false, true, 0.0f, false, false},
    {"fastest optimum", false, true, -1.0f, false, false},
    {"fastest alpha 0 extra", false, true, 0.0f, true, false},
    {"shortest alpha 1 extra", false, false, 1.0f, true, false},
    {"turn shortest alpha 0", true, false, 0.0f, false, true},
    {"turn fastest optimum", true, true, -1.0f, false, false},
};

struct Recorded {
  int setting;
  int32_t from, to;
  uint32_t costBits;
  int64_t settled;
  int32_t bestNode;
  uint64_t digest;
};

// Recorded from the search loop as it was before its entries and its Alpha 0 path were tuned.
const Recorded kRecorded[] = {
#include "route_ties_recorded.inc"
};

const Recorded* Find(int setting, int32_t from, int32_t to) {
  for (const Recorded& r : kRecorded)
    if (r.setting == setting && r.from == from && r.to == to) return &r;
  return nullptr;
}

TEST(RouteTies, SettledTreesAsRecorded) {
  constexpr int kSide = 13;
  const int32_t pairs[][2] = {{1, 169}, {169, 1}, {7, 163}, {13, 157}, {85, 85}, {40, 121}, {2, 3}, {150, 20}};
  std::vector<std::unique_ptr<TestNet>> nets(2);
  for (int t = 0; t < 2; ++t) {
    NetSpec spec = Lattice(kSide);
    spec.turn = t == 1;
    nets[t] = std::make_unique<TestNet>();
    Build(*nets[t], spec);
  }
  std::string table;
  int mismatches = 0;
  for (int si = 0; si < static_cast<int>(std::size(kSettings)); ++si) {
    const Setting& st = kSettings[si];
    TestNet& t = *nets[st.turn ? 1 : 0];
    ASSERT_GE(t.n.NodeMax(), kSide * kSide);
    TQXcalc c;
    c.SetNet(&t.n);
    if (st.fastest)
      c.SetFastest();
    else
      c.SetShortest();
    c.SetUTurnAllowed(st.uTurn);
    c.SetAlpha(st.alpha < 0 ? c.OptimumAlpha() : st.alpha);
    if (st.extra) {
      ASSERT_EQ(c.ExtraVarCreate(), 0);
    }
    for (const auto& p : pairs) {
      const float cost = c.Route(p[0], p[1]);
      const int64_t settled = c.SettledCount();
      const int32_t best = c.BestNode();
      const uint64_t digest = TreeDigest(c, t.n);
      char line[200];
      std::snprintf(line, sizeof line, "    {%d, %d, %d, 0x%08xu, %lld, %d, 0x%016llxull},\n", si, p[0], p[1],
                    std::bit_cast<uint32_t>(cost), static_cast<long long>(settled), best,
                    static_cast<unsigned long long>(digest));
      table += line;
      const Recorded* r = Find(si, p[0], p[1]);
      const bool same = r && r->costBits == std::bit_cast<uint32_t>(cost) && r->settled == settled &&
                        r->bestNode == best && r->digest == digest;
      if (!same) {
        ++mismatches;
        ADD_FAILURE() << st.name << " " << p[0] << "->" << p[1] << ": cost " << cost << " settled " << settled
                      << " best node " << best << " differs from the recorded answer";
      }
    }
  }
  // The answers as this build gives them, in the table's own form.
  if (mismatches > 0) std::fputs(table.c_str(), stderr);
}

// The random road-like networks of the equality tests, with classes, one-ways and a hierarchy in
// force: fewer ties, but every filter path of the loop.
TEST(RouteTies, RandomNetworksAsRecorded) {
  NetSpec spec = RandomSpec(5, 160, 420, XYKm, 20);
  RandomAttributes(spec, 5);
  spec.levels.assign(spec.lines.size(), 1);
  for (size_t k = 0; k < spec.levels.size(); ++k) spec.levels[k] = static_cast<uint8_t>(1 + k % 5);
  TestNet t;
  Build(t, spec);
  std::string table;
  int mismatches = 0;
  for (int hierarchy = 0; hierarchy < 2; ++hierarchy)
    for (int fastest = 0; fastest < 2; ++fastest) {
      TQXcalc c;
      c.SetNet(&t.n);
      if (fastest)
        c.SetFastest();
      else
        c.SetShortest();
      c.SetHierarchy(hierarchy == 1);
      c.HierarchyLevelSet(12, 8, 5, 2);
      for (float alpha : {0.0f, c.OptimumAlpha()}) {
        c.SetAlpha(alpha);
        for (int32_t a = 1; a <= 150; a += 37)
          for (int32_t b = 9; b <= 160; b += 50) {
            const float cost = c.Route(a, b);
            const int64_t settled = c.SettledCount();
            const int32_t best = c.BestNode();
            const uint64_t digest = TreeDigest(c, t.n);
            const int si = 100 + hierarchy * 10 + fastest * 2 + (alpha == 0 ? 0 : 1);
            char line[200];
            std::snprintf(line, sizeof line, "    {%d, %d, %d, 0x%08xu, %lld, %d, 0x%016llxull},\n", si, a, b,
                          std::bit_cast<uint32_t>(cost), static_cast<long long>(settled), best,
                          static_cast<unsigned long long>(digest));
            table += line;
            const Recorded* r = Find(si, a, b);
            const bool same = r && r->costBits == std::bit_cast<uint32_t>(cost) && r->settled == settled &&
                              r->bestNode == best && r->digest == digest;
            if (!same) {
              ++mismatches;
              ADD_FAILURE() << "setting " << si << " " << a << "->" << b << ": cost " << cost << " settled " << settled
                            << " best node " << best << " differs from the recorded answer";
            }
          }
      }
    }
  if (mismatches > 0) std::fputs(table.c_str(), stderr);
}

}  // namespace
}  // namespace qxroute

namespace qxroute {
namespace {

// At Alpha 0 the search skips the estimate and measures air distances only for nodes that may
// become the best node. A tiny Alpha takes the estimate's path with the very same keys (Alpha x a
// is far below a unit in the last place of every cost here), so both must agree on everything,
// best node included, in each kind of coordinates. The network is two clusters side by side, so
// that a route into the other one exhausts its own and the best node is a real choice (a route
// that arrives always pushes its target at distance 0).
TEST(RouteTies, AlphaZeroAgreesWithTheEstimatePath) {
  struct Kind {
    qx::TCoordinate coord;
    double size;
  };
  for (const Kind& k : {Kind{XYKm, 20}, Kind{qx::LatLong, 0.2}, Kind{qx::LatLong, 40}}) {
    NetSpec spec = RandomSpec(11, 200, 520, k.coord, k.size);
    const NetSpec other = RandomSpec(12, 120, 300, k.coord, k.size);
    for (std::vector<double> line : other.lines) {
      for (size_t i = 0; i < line.size(); i += 2) line[i] += k.size * 1.3;
      spec.lines.push_back(line);
    }
    spec.stretch.insert(spec.stretch.end(), other.stretch.begin(), other.stretch.end());
    RandomAttributes(spec, 11);
    TestNet t;
    Build(t, spec);
    TQXcalc zero, tiny;
    for (TQXcalc* c : {&zero, &tiny}) {
      c->SetNet(&t.n);
      c->SetFastest();
    }
    zero.SetAlpha(0);
    tiny.SetAlpha(1e-30f);
    int compared = 0, unreached = 0;
    for (int32_t a = 1; a <= t.n.NodeMax(); a += 13)
      for (int32_t b = 2; b <= t.n.NodeMax(); b += 11) {
        const std::string what = std::to_string(k.size) + " " + std::to_string(a) + "->" + std::to_string(b);
        const float cost = zero.Route(a, b);
        ASSERT_EQ(std::bit_cast<uint32_t>(cost), std::bit_cast<uint32_t>(tiny.Route(a, b))) << what;
        ASSERT_EQ(zero.SettledCount(), tiny.SettledCount()) << what;
        ASSERT_EQ(zero.BestNode(), tiny.BestNode()) << what;
        ASSERT_EQ(TreeDigest(zero, t.n), TreeDigest(tiny, t.n)) << what;
        compared += cost > 0;
        unreached += cost == -33.0f;
      }
    EXPECT_GT(compared, 50);
    EXPECT_GT(unreached, 50);
  }
}

// On LatLong networks the estimate of a node near the target comes from short series, not the
// library's sines and arc sine: it must be the very Single that the library's central angle
// rounds to, at every latitude, for nodes next to the target, across the series' reach and
// beyond it, in kilometres and in miles.
TEST(RouteTies, EstimateNearTheTargetIsTheLibrarysSingle) {
  constexpr double kRad = qx::kPi / 180.0;
  std::mt19937_64 rng(25);
  std::uniform_real_distribution<double> unit(-1, 1);
  int64_t checked = 0;
  for (const double lat : {0.0, 35.9, -47.3, 60.0, 84.5, -89.5})
    for (int t = 0; t < 40; ++t) {
      const double tx = 180 * unit(rng), ty = std::clamp(lat + unit(rng), -90.0, 90.0);
      const double txRad = tx * kRad, tyRad = ty * kRad, cosTy = std::cos(tyRad);
      for (const double divisor : {1.0, 1.609344})
        for (int k = 0; k < 3000; ++k) {
          // most within the series' reach (about 1.15 degrees), some beyond, some a few metres away
          const double span = k % 7 == 0 ? 1e-4 : (k % 5 == 0 ? 1.4 : 1.15);
          const double x = tx + span * unit(rng), y = std::clamp(ty + span * unit(rng), -90.0, 90.0);
          const float want = static_cast<float>(qx::CentralAngleFrom(txRad, tyRad, cosTy, x * kRad, y * kRad) *
                                                qx::kEarthRadiusKm / divisor);
          const float got = qx::LatLongAirFloat(txRad, tyRad, cosTy, x, y, std::cos(y * kRad), divisor);
          ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want))
              << "target " << tx << " " << ty << " point " << x << " " << y << " divisor " << divisor;
          ++checked;
        }
      const float self = qx::LatLongAirFloat(txRad, tyRad, cosTy, tx, ty, cosTy, 1.0);
      ASSERT_EQ(std::bit_cast<uint32_t>(self), 0u);
    }
  EXPECT_EQ(checked, 6 * 40 * 2 * 3000);
}

// Random points almost never come near a rounding boundary of the Single, and there the series
// and the library differ in the last digit of the double now and then; these points are placed
// on one, by halving the step along a line from the target until the library's distance lies
// within a unit or two of its last digit of the midpoint between two Singles.
TEST(RouteTies, EstimateOnASinglesRoundingBoundaryIsTheLibrarys) {
  constexpr double kRad = qx::kPi / 180.0;
  std::mt19937_64 rng(26);
  std::uniform_real_distribution<double> unit(-1, 1);
  int64_t checked = 0;
  for (int t = 0; t < 20000; ++t) {
    const double tx = 180 * unit(rng), ty = 85 * unit(rng), ux = 0.8 * unit(rng), uy = 0.8 * unit(rng);
    const double txRad = tx * kRad, tyRad = ty * kRad, cosTy = std::cos(tyRad);
    const double divisor = t % 2 ? 1.0 : 1.609344;
    auto library = [&](double s) {
      const double x = tx + s * ux, y = ty + s * uy;
      return qx::CentralAngleFrom(txRad, tyRad, cosTy, x * kRad, y * kRad) * qx::kEarthRadiusKm / divisor;
    };
    const float near = static_cast<float>(library(0.75));
    const double boundary = (static_cast<double>(near) + static_cast<double>(std::nextafter(near, INFINITY))) / 2;
    double lo = 0.75, hi = 1.0;
    if (!(library(lo) < boundary && library(hi) > boundary)) continue;
    for (;;) {
      const double mid = lo + (hi - lo) / 2;
      if (mid <= lo || mid >= hi) break;
      (library(mid) < boundary ? lo : hi) = mid;
    }
    for (double s : {std::nextafter(lo, 0.0), lo, hi, std::nextafter(hi, 2.0)}) {
      const double x = tx + s * ux, y = ty + s * uy;
      const float got = qx::LatLongAirFloat(txRad, tyRad, cosTy, x, y, std::cos(y * kRad), divisor);
      ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(static_cast<float>(library(s))))
          << "target " << tx << " " << ty << " point " << x << " " << y;
      ++checked;
    }
  }
  EXPECT_GT(checked, 4 * 15000);
}

}  // namespace
}  // namespace qxroute
