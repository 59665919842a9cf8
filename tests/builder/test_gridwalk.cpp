// The grid walk of the spatial index against a brute-force oracle: a segment belongs to the cells
// of its two ends and to every cell whose half-open box [x0, x1) x [y0, y1) holds a piece of it
// of positive length. A segment through a cell corner thus goes straight to the diagonal cell;
// the cell that holds nothing but that corner point is not among its cells.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "builder_support.h"
#include "engine/qxnetformat.h"

namespace nf = qx::netformat;

namespace {

using Cell = std::pair<int32_t, int32_t>;

// The parameter range of t in [0, 1] for which lo <= a + t * d < hi, as (from, to, from closed,
// to closed).
struct Range {
  // Starts as the whole segment, both ends included; each call of Meet narrows it by one axis.
  long double from = 0, to = 1;
  bool fromClosed = true, toClosed = true;
  bool empty = false;
  void Meet(long double a, long double d, long double lo, long double hi) {
    // With no movement along this axis the coordinate is inside for the whole segment or for none
    // of it, and dividing by d is impossible.
    if (d == 0) {
      if (!(lo <= a && a < hi)) empty = true;
      return;
    }
    long double t0 = (lo - a) / d, t1 = (hi - a) / d;
    bool c0 = true, c1 = false;  // lo is inside, hi is not
    // Moving downwards, the segment enters through hi, so the closed flags swap along with the
    // values. For a = 2.5, d = -2, lo = 1, hi = 2 the range is from 0.25 (open) to 0.75 (closed).
    if (d < 0) {
      std::swap(t0, t1);
      std::swap(c0, c1);
    }
    // When two bounds coincide the open one wins, as the point has to satisfy both conditions.
    if (t0 > from || (t0 == from && !c0)) from = t0, fromClosed = c0;
    if (t1 < to || (t1 == to && !c1)) to = t1, toClosed = c1;
    // A range of a single point survives only when both of its ends are closed.
    if (from > to || (from == to && !(fromClosed && toClosed))) empty = true;
  }
};

std::set<Cell> Oracle(const nf::SpatialGrid& g, double x1, double y1, double x2, double y2) {
  std::set<Cell> cells;
  for (int32_t i = 0; i < g.nx; ++i)
    for (int32_t j = 0; j < g.ny; ++j) {
      Range r;
      // A cell's upper edge is computed by the same expression as the lower edge of the next cell,
      // so rounding leaves neither a gap nor an overlap between them.
      r.Meet(x1, static_cast<long double>(x2) - x1, g.minX + g.w * i, g.minX + g.w * (i + 1));
      if (!r.empty) r.Meet(y1, static_cast<long double>(y2) - y1, g.minY + g.h * j, g.minY + g.h * (j + 1));
      // Demands a positive length. From (2.5, 3.5) to (3.5, 2.5) on unit cells, cell (3, 3) holds
      // only the point (3, 3), so just (2, 3) and (3, 2) stay.
      if (!r.empty && r.from < r.to) cells.insert({i, j});
    }
  // The ends are added on their own because they may touch a cell in one point only: (0.5, 0.5) to
  // (1, 0.5) has no length in cell (1, 0). This also covers segments of zero length.
  cells.insert({nf::GridIndex(x1, g.minX, g.w, g.nx), nf::GridIndex(y1, g.minY, g.h, g.ny)});
  cells.insert({nf::GridIndex(x2, g.minX, g.w, g.nx), nf::GridIndex(y2, g.minY, g.h, g.ny)});
  return cells;
}

// The set hides repeated visits, so the calls are counted separately; callers compare steps with
// the set's size to find a cell reported twice.
std::set<Cell> Walk(const nf::SpatialGrid& g, double x1, double y1, double x2, double y2, size_t* steps = nullptr) {
  std::set<Cell> cells;
  size_t n = 0;
  nf::AddSegmentToGrid(g, x1, y1, x2, y2, [&](int32_t i, int32_t j) {
    EXPECT_TRUE(i >= 0 && i < g.nx && j >= 0 && j < g.ny);
    cells.insert({i, j});
    ++n;
  });
  if (steps) *steps = n;
  return cells;
}

// Cell (i, j) covers [i, i + 1) by [j, j + 1), so the whole part of a coordinate is its cell
// number.
nf::SpatialGrid UnitGrid(int32_t n) {
  nf::SpatialGrid g;
  g.minX = g.minY = 0;
  g.w = g.h = 1;
  g.nx = g.ny = n;
  g.maxX = g.maxY = n;
  g.cells = static_cast<int64_t>(n) * n;
  return g;
}

}  // namespace

TEST(GridWalk, RandomSegmentsAgainstTheOracle) {
  bt::Rng r{7};
  for (int round = 0; round < 40; ++round) {
    const auto grid = nf::SizeSpatialIndex(r.Unit() * 100 - 50, r.Unit() * 100 - 50, 60 + r.Unit() * 300,
                                           60 + r.Unit() * 90, 50 + r.Below(20000), 50);
    ASSERT_TRUE(grid.has_value());
    const nf::SpatialGrid& g = *grid;
    // A margin of a thousandth on each side keeps the ends off the outer edges, where clamping
    // would come into play.
    auto rx = [&] { return g.minX + (0.001 + 0.998 * r.Unit()) * (g.maxX - g.minX); };
    auto ry = [&] { return g.minY + (0.001 + 0.998 * r.Unit()) * (g.maxY - g.minY); };
    for (int s = 0; s < 200; ++s) {
      const double x1 = rx(), y1 = ry();
      // Long and short segments, some straight along a row or column.
      double x2 = rx(), y2 = ry();
      // These cases combine, and shortening has to come first so that the later lines still align
      // the ends exactly. s = 35 is short and level; s = 0, 77 and 154 shrink to a point.
      if (s % 5 == 0) x2 = x1 + (x2 - x1) * 0.05, y2 = y1 + (y2 - y1) * 0.05;
      if (s % 7 == 0) y2 = y1;
      if (s % 11 == 0) x2 = x1;
      size_t steps = 0;
      const auto walk = Walk(g, x1, y1, x2, y2, &steps);
      ASSERT_EQ(walk, Oracle(g, x1, y1, x2, y2)) << x1 << " " << y1 << " " << x2 << " " << y2;
      EXPECT_EQ(steps, walk.size()) << "a cell was visited twice";
    }
  }
}

TEST(GridWalk, SegmentsThroughCellCorners) {
  const auto g = UnitGrid(16);
  bt::Rng r{11};
  int corners = 0;
  for (int s = 0; s < 4000; ++s) {
    // Through the corner (cx, cy) with slope +-1, +-2 or +-1/2; eighths keep every value exact.
    const double cx = 1 + r.Below(14), cy = 1 + r.Below(14);
    const int kind = static_cast<int>(r.Below(6));
    // Read in pairs, dx[kind] and dy[kind] give the direction through the corner.
    const double dx[] = {1, 1, 2, 1, 1, 2}, dy[] = {1, -1, 1, 2, -2, -1};
    // Both distances are above zero, so the corner lies strictly between the ends. Halving can
    // make a a multiple of 1/16, which a double still holds exactly.
    const double a = (1 + r.Below(8)) / 8.0 * (r.Next() & 1 ? 1 : 0.5), b = (1 + r.Below(8)) / 8.0;
    double x1 = cx - dx[kind] * a, y1 = cy - dy[kind] * a, x2 = cx + dx[kind] * b, y2 = cy + dy[kind] * b;
    if (r.Next() & 1) std::swap(x1, x2), std::swap(y1, y2);
    // Drops segments that reach the border, such as cx = 14 with dx = 2 and b = 1, which ends at
    // 16. The final count checks that enough are left.
    if (x1 <= 0 || y1 <= 0 || x2 <= 0 || y2 <= 0 || x1 >= 16 || x2 >= 16 || y1 >= 16 || y2 >= 16) continue;
    ++corners;
    size_t steps = 0;
    const auto walk = Walk(g, x1, y1, x2, y2, &steps);
    ASSERT_EQ(walk, Oracle(g, x1, y1, x2, y2)) << x1 << " " << y1 << " " << x2 << " " << y2;
    EXPECT_EQ(steps, walk.size());
  }
  EXPECT_GT(corners, 2000);
}

TEST(GridWalk, EndsOutsideTheGridAreHeldInside) {
  const auto g = UnitGrid(4);
  const double inf = HUGE_VAL, nan = std::nan("");
  struct Case {
    double x1, y1, x2, y2;
  } cases[] = {{-5, -5, 10, 10}, {0.5, 0.5, 1e300, 0.5}, {-inf, 2, inf, 2}, {nan, 1, 2, 2}, {3.5, -1e-300, 3.5, 7}};
  // No exact cells are expected here, only that the walk ends early and stays inside. A path that
  // does not turn back meets at most 4 + 4 - 1 = 7 cells, so 8 steps also rule out counting all
  // the way to 1e300.
  for (const Case& c : cases) {
    size_t steps = 0;
    const auto walk = Walk(g, c.x1, c.y1, c.x2, c.y2, &steps);
    EXPECT_FALSE(walk.empty());
    EXPECT_LE(steps, 8u);
  }
}

TEST(GridWalk, BuiltIndexHoldsEveryCellOfEveryLink) {
  qxtest::TempDir tmp;
  const bt::Lines lines = bt::RandomNetwork(3000, 17);
  ASSERT_EQ(bt::Build(tmp.Dir(), lines), 0);
  const auto si = qxtest::ReadBytes(tmp.File("spatialindex.bin"));
  nf::SpatialGrid g;
  // Six doubles and two 32-bit counts make a 56-byte header. One running total per cell follows,
  // then the entries from 56 + 4 * cells.
  g.minX = qxtest::Get<double>(si, 0);
  g.minY = qxtest::Get<double>(si, 8);
  g.maxX = qxtest::Get<double>(si, 16);
  g.maxY = qxtest::Get<double>(si, 24);
  g.w = qxtest::Get<double>(si, 32);
  g.h = qxtest::Get<double>(si, 40);
  g.nx = qxtest::Get<int32_t>(si, 48);
  g.ny = qxtest::Get<int32_t>(si, 52);
  const size_t cells = static_cast<size_t>(g.nx) * static_cast<size_t>(g.ny);
  std::vector<std::set<int32_t>> links(cells);
  int32_t previous = 0;
  for (size_t c = 0; c < cells; ++c) {
    const int32_t total = qxtest::Get<int32_t>(si, 56 + 4 * c);
    int32_t last = 0;
    // Totals are cumulative, so a cell's entries run from the previous cell's total up to its own.
    for (int32_t e = previous; e < total; ++e) {
      const int32_t v = qxtest::Get<int32_t>(si, 56 + 4 * cells + 4 * static_cast<size_t>(e));
      EXPECT_GT(v, last) << "entries of a cell ascend";
      // Starting from 0, the strict comparison also rules out duplicates and numbers below 1.
      last = v;
      // Entries above the number of lines have to be in order too, but are left out of the
      // comparison.
      if (v <= static_cast<int32_t>(lines.size())) links[c].insert(v);
    }
    previous = total;
  }
  std::vector<std::set<int32_t>> expected(cells);
  for (size_t k = 0; k < lines.size(); ++k) {
    const auto& l = lines[k];
    // Points lie flat as x, y pairs, so each step of 2 forms one segment with the point before.
    // Cells are numbered column by column: with ny = 10, cell (2, 3) is 2 * 10 + 3 = 23. Links
    // count from 1, hence k + 1.
    for (size_t i = 2; i + 1 < l.size(); i += 2)
      for (const Cell& c : Oracle(g, l[i - 2], l[i - 1], l[i], l[i + 1]))
        expected[static_cast<size_t>(c.first) * static_cast<size_t>(g.ny) + static_cast<size_t>(c.second)].insert(
            static_cast<int32_t>(k + 1));
  }
  // Equality works both ways: a link missing from a cell fails, and so does one listed where it
  // has no piece.
  for (size_t c = 0; c < cells; ++c) ASSERT_EQ(links[c], expected[c]) << "cell " << c;
}
