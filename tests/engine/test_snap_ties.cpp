// Snapping answers recorded once, which must not move: the searches pass over links, segments,
// cells and nodes that cannot beat the best so far, and that may never change which of several
// equally near links or nodes is answered (the first one met). On a lattice of links with bends
// and parallel twins, points on nodes, on shared vertices and between twins are equally near to
// several candidates.
//
// Only the chosen link or node, the side and the result code are recorded: they are the same on
// every platform, whereas the last bits of distances follow the platform's sine and cosine. (Not
// so across the date line, where a point and a node meant to be one differ in their last bits
// once wrapped by 360 degrees: near-ties there go either way by platform, and the brute-force
// tests check the distances instead.)
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/qxmain2.h"
#include "optional_fixture.h"

using namespace qx;

namespace {

// Lattice of `side` x `side` nodes `step` degrees apart at (x0, y0), every link with a bend in its
// middle; twins of a few links, one drawn the other way round.
qxfix::Lines BentLattice(double x0, double y0, double step, int side) {
  qxfix::Lines lines;
  for (int j = 0; j < side; ++j)
    for (int i = 0; i < side; ++i) {
      const double x = x0 + i * step, y = y0 + j * step;
      if (i + 1 < side) lines.push_back({x, y, x + step / 2, y + step / 7, x + step, y});
      if (j + 1 < side) lines.push_back({x, y, x - step / 9, y + step / 2, x, y + step});
    }
  lines.push_back({x0 + step, y0, x0 + step * 1.5, y0 + step / 7, x0 + 2 * step, y0});
  lines.push_back(
      {x0 + 2 * step, y0 + 3 * step, x0 + 2 * step - step / 9, y0 + 2.5 * step, x0 + 2 * step, y0 + 2 * step});
  return lines;
}

uint64_t Mix(uint64_t h, int64_t v) {
  for (int i = 0; i < 8; ++i) {
    h ^= static_cast<uint64_t>(v >> (8 * i)) & 0xff;
    h *= 1099511628211ull;
  }
  return h;
}

struct Area {
  const char* name;
  double x0, y0, step;
  uint64_t locations, nodes;  // recorded digests, from the searches that measured everything
};

TEST(SnapTies, AnswersAsRecorded) {
  const Area areas[] = {
      {"mid latitudes", 9.5, 47.1, 0.004, 0x2e4efd95652c0330ull, 0x1cbb173a250bff7cull},
      {"far north", 20.0, 78.0, 0.01, 0xcd08307c3c59bd0bull, 0xa092ccdae4a9e1d3ull},
  };
  constexpr int kSide = 12;
  std::string actual;
  for (const Area& a : areas) {
    qxfix::Lines lines = BentLattice(a.x0, a.y0, a.step, kSide);
    qxfix::Folder f;
    qxfix::Write(f, lines, LatLong, 0, 6);
    TQXnetBase n;
    qxfix::Load(n, f.dir.Dir(), LatLong);
    n.SetCoordinateWindow(-1);
    std::vector<TFloatPoint> points;
    for (int j = -2; j < 2 * kSide + 2; ++j)
      for (int i = -2; i < 2 * kSide + 2; ++i)
        points.push_back({a.x0 + i * a.step / 2, a.y0 + j * a.step / 2});  // nodes, link middles, cell centres
    qxfix::Rng rng{7};
    for (int k = 0; k < 400; ++k)
      points.push_back({a.x0 + rng.In(-2, kSide + 1) * a.step, a.y0 + rng.In(-2, kSide + 1) * a.step});
    uint64_t loc = 14695981039346656037ull, node = loc;
    for (const TFloatPoint& p : points) {
      int32_t link = 0, side = 0, id = 0;
      double percent, distance, sx, sy;
      loc = Mix(loc, n.Coordinate2Location(p.x, p.y, link, percent, side, distance, sx, sy));
      loc = Mix(Mix(loc, link), side);
      node = Mix(node, n.Coordinate2Node(p.x, p.y, id, distance));
      node = Mix(node, id);
    }
    char line[160];
    std::snprintf(line, sizeof line, "%s: locations 0x%016llxull nodes 0x%016llxull\n", a.name,
                  static_cast<unsigned long long>(loc), static_cast<unsigned long long>(node));
    actual += line;
    EXPECT_EQ(loc, a.locations) << a.name;
    EXPECT_EQ(node, a.nodes) << a.name;
  }
  if (HasFailure()) std::fputs(actual.c_str(), stderr);
}

}  // namespace
