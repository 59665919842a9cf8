// Link shapes: the shape reader in both modes, polylines, positions on links, cut polylines and
// turn angles.
#include <gtest/gtest.h>

#include <cmath>

#include "optional_fixture.h"
#include "engine/qxcalc.h"
#include "engine/qxmain2.h"
#include "engine/qxnetformat.h"

using namespace qx;

namespace {

// A crossing at (1, 0): link 1 comes from the west, link 2 leaves east, link 3 bends south-east
// then south, link 4 leaves north; link 5 is a long link with three inner points; link 6 is
// skipped.
qxfix::Lines CrossLines() {
  return {{0, 0, 1, 0},
          {1, 0, 2, 0},
          {1, 0, 1.5, -0.5, 1.5, -2},
          {1, 0, 1, 1},
          {2, 0, 3, 1, 4, 1, 5, 0, 10, 0},
          {3}};
}

std::vector<TFloatPoint> Points(const TSegments& s) { return {s.Points.begin(), s.Points.begin() + s.Count + 1}; }

}  // namespace

TEST(Shapes, CachedAndUncachedReadersAgreeOnAKeyedFolder) {
  qxfix::Folder f;
  // Many links with shapes, so that the file spans several pages.
  qxfix::Lines lines;
  qxfix::Rng rng{3};
  for (int k = 0; k < 600; ++k) {
    std::vector<double> l{rng.In(0, 100), rng.In(0, 100)};
    const int inner = static_cast<int>(rng.Next() % 5);
    for (int i = 0; i <= inner; ++i) l.insert(l.end(), {rng.In(0, 100), rng.In(0, 100)});
    lines.push_back(l);
  }
  lines.push_back({});  // skipped
  const int32_t key = 987654321;
  qxfix::Write(f, lines, XYKm, key);
  TQXnetBase cached, uncached;
  qxfix::Load(cached, f.dir.Dir(), XYKm, key, true);
  qxfix::Load(uncached, f.dir.Dir(), XYKm, key, false);
  ASSERT_TRUE(cached.Coord3Reader().Cached());
  ASSERT_FALSE(uncached.Coord3Reader().Cached());
  for (int32_t l = 1; l <= cached.LinkMax(); ++l) {
    TSegments a, b;
    const int32_t ra = cached.LinkPoints(l, a), rb = uncached.LinkPoints(l, b);
    ASSERT_EQ(ra, rb) << l;
    if (ra != 0) continue;
    ASSERT_EQ(a.Count, b.Count) << l;
    const auto& src = lines[static_cast<size_t>(l) - 1];
    ASSERT_EQ(static_cast<size_t>(a.Count + 1), src.size() / 2) << l;
    for (int32_t i = 0; i <= a.Count; ++i) {
      EXPECT_EQ(a.Points[static_cast<size_t>(i)].x, src[2 * static_cast<size_t>(i)]);
      EXPECT_EQ(a.Points[static_cast<size_t>(i)].y, src[2 * static_cast<size_t>(i) + 1]);
      EXPECT_EQ(b.Points[static_cast<size_t>(i)].x, a.Points[static_cast<size_t>(i)].x);
      EXPECT_EQ(b.Points[static_cast<size_t>(i)].y, a.Points[static_cast<size_t>(i)].y);
    }
    for (bool first : {true, false}) {
      double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
      const int32_t e1 = cached.Coord3Reader().GetEndPoint(l, first, x1, y1);
      const int32_t e2 = uncached.Coord3Reader().GetEndPoint(l, first, x2, y2);
      ASSERT_EQ(e1, e2);
      ASSERT_EQ(e1, a.Count > 1 ? 0 : -1);
      if (e1 == 0) {
        const size_t i = first ? 1 : static_cast<size_t>(a.Count) - 1;
        EXPECT_EQ(x1, a.Points[i].x);
        EXPECT_EQ(y2, a.Points[i].y);
        EXPECT_EQ(x2, x1);
      }
    }
  }
  TSegments s;
  double x, y;
  EXPECT_EQ(cached.Coord3Reader().GetPoints(0, s), -46);
  EXPECT_EQ(cached.Coord3Reader().GetPoints(cached.LinkMax() + 1, s), -46);
  EXPECT_EQ(cached.Coord3Reader().GetEndPoint(0, true, x, y), -10);
}

TEST(Shapes, LinkPointsAndPositions) {
  qxfix::Folder f;
  qxfix::Write(f, CrossLines());
  TQXnetBase n;
  TSegments s;
  EXPECT_EQ(n.LinkPoints(1, s), -10);
  double x = 0, y = 0;
  EXPECT_EQ(n.Location2Coordinate(1, 0.5, x, y), -10);
  qxfix::Load(n, f.dir.Dir());
  EXPECT_EQ(n.LinkPoints(6, s), -30);  // skipped
  ASSERT_EQ(n.LinkPoints(5, s), 0);
  EXPECT_EQ(s.Count, 4);
  EXPECT_DOUBLE_EQ(s.Points[0].x, 2);
  EXPECT_DOUBLE_EQ(s.Points[4].x, 10);

  // A straight link of 1 km: a quarter of the way along.
  ASSERT_EQ(n.Location2Coordinate(1, 0.25, x, y), 0);
  EXPECT_NEAR(x, 0.25, 1e-6);
  EXPECT_NEAR(y, 0, 1e-12);
  // Along the bends of link 5 (length sqrt(2) + 1 + sqrt(2) + 5).
  const double len5 = 2 * std::sqrt(2.0) + 6;
  ASSERT_EQ(n.Location2Coordinate(5, (std::sqrt(2.0) + 0.5) / len5, x, y), 0);
  EXPECT_NEAR(x, 3.5, 1e-5);
  EXPECT_NEAR(y, 1, 1e-5);
  ASSERT_EQ(n.Location2Coordinate(5, 1, x, y), 0);
  EXPECT_EQ(x, 10);
  EXPECT_EQ(n.Location2Coordinate(5, 1.5, x, y), -30);
  EXPECT_EQ(n.Location2Coordinate(5, -0.1, x, y), -30);
  EXPECT_EQ(n.Location2Coordinate(5, NAN, x, y), -30);
  EXPECT_EQ(n.Location2Coordinate(6, 0.5, x, y), -30);
  EXPECT_NEAR(n.AirDistLocation(1, 0, 5, 1), 10, 1e-9);
  EXPECT_EQ(n.AirDistLocation(1, 0, 5, 2), -30);

  // Without coord3.bin: the ends still work, positions between them do not.
  n.NWunload();
  ASSERT_TRUE(platform::RemoveFile(f.dir.File("coord3.bin")));
  ASSERT_EQ(n.NWload(), 0);
  EXPECT_EQ(n.Location2Coordinate(5, 0, x, y), 0);
  EXPECT_EQ(x, 2);
  EXPECT_EQ(n.Location2Coordinate(5, 1, x, y), 0);
  EXPECT_EQ(x, 10);
  EXPECT_EQ(n.Location2Coordinate(5, 0.5, x, y), -46);
  EXPECT_EQ(n.Location2Coordinate(5, 1.5, x, y), -30);
  EXPECT_EQ(n.LinkPoints(5, s), -46);
  EXPECT_EQ(s.Count, 1);
  EXPECT_EQ(s.Points[0].x, 2);
  EXPECT_EQ(s.Points[1].x, 10);
}

TEST(Shapes, LinkShapePart) {
  TQXnetBase n;
  n.SetCoord(XYKm);
  auto part = [](std::vector<TFloatPoint> pts) {
    TSegments s;
    s.Points = pts;
    s.Count = static_cast<int32_t>(pts.size()) - 1;
    return s;
  };
  struct Case {
    double from, to;
    std::vector<TFloatPoint> expect;
  };
  const std::vector<Case> cases = {
      {0.8, 0.2, {{8, 0}, {4, 0}, {2, 0}}},  // the middle 60 %, from the 0.8 end
      {0.2, 0.8, {{2, 0}, {4, 0}, {8, 0}}},
      {0, 1, {{0, 0}, {4, 0}, {10, 0}}},
      {1, 0, {{10, 0}, {4, 0}, {0, 0}}},
      {0.5, 1, {{5, 0}, {10, 0}}},
      {0, 0.3, {{0, 0}, {3, 0}}},
      {0, 0.4, {{0, 0}, {4, 0}, {4, 0}}},  // ends exactly on a vertex, which is kept
      {0.4, 0.4, {{4, 0}, {4, 0}}},
      {1, 1, {{10, 0}, {10, 0}}},  // the start cut falls back to the last segment
  };
  for (const auto& c : cases) {
    TSegments s = part({{0, 0}, {4, 0}, {10, 0}});
    n.LinkShapePart(s, c.from, c.to);
    EXPECT_EQ(Points(s).size(), c.expect.size()) << c.from << " " << c.to;
    for (size_t i = 0; i < c.expect.size() && i < Points(s).size(); ++i) {
      EXPECT_NEAR(s.Points[i].x, c.expect[i].x, 1e-12) << c.from << " " << c.to << " " << i;
      EXPECT_NEAR(s.Points[i].y, c.expect[i].y, 1e-12);
    }
  }
  // Segments without length never divide by zero.
  TSegments z = part({{0, 0}, {10, 0}, {10, 0}});
  n.LinkShapePart(z, 1, 1);
  for (const auto& p : Points(z)) EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
  TSegments dot = part({{3, 3}, {3, 3}, {3, 3}});
  n.LinkShapePart(dot, 0.2, 0.7);
  for (const auto& p : Points(dot)) EXPECT_EQ(p.x, 3);
  // On LatLong networks the proportions are those of the arcs.
  n.SetCoord(LatLong);
  TSegments ll = part({{0, 0}, {1, 0}, {3, 0}});
  n.LinkShapePart(ll, 0.5, 1);
  EXPECT_NEAR(ll.Points[0].x, 1.5, 1e-12);
}

TEST(Shapes, TurnAnglesFromShapesOrTheSecondCoordinateFile) {
  qxfix::Folder f;
  qxfix::Write(f, CrossLines());
  ASSERT_EQ(netwriter::WriteCoord2(f.dir.Dir(), f.net), 0);
  TQXnetBase n;
  qxfix::Load(n, f.dir.Dir());
  const int32_t c = qxfix::NodeAt(n, 1, 0);
  ASSERT_GT(c, 0);
  auto check = [&] {
    EXPECT_EQ(n.TurnAngle(1, c, 2), 0);    // straight on
    EXPECT_EQ(n.TurnAngle(1, c, 4), 90);   // left
    EXPECT_EQ(n.TurnAngle(1, c, 3), 315);  // towards the first inner point of link 3
    EXPECT_EQ(n.TurnAngle(2, c, 1), 0);    // from link 2 (entered at its from end) into link 1
    EXPECT_EQ(n.TurnAngle(4, c, 1), 270);  // coming south, turning west: a right turn
    EXPECT_EQ(n.TurnAngle(1, c, 1), 180);  // back
    EXPECT_EQ(n.TurnAngle(1, c, 5), -40);  // link 5 does not end there
    EXPECT_EQ(n.TurnAngle(6, c, 1), -30);
    EXPECT_EQ(n.TurnAngle(1, 0, 2), -30);
  };
  check();
  EXPECT_TRUE(n.Coord2Open());
  // The same from coord2.bin alone.
  n.NWunload();
  ASSERT_TRUE(platform::RemoveFile(f.dir.File("coord3.bin")));
  ASSERT_EQ(n.NWload(), 0);
  check();
  // Neither file: no angle.
  n.NWunload();
  ASSERT_TRUE(platform::RemoveFile(f.dir.File("coord2.bin")));
  ASSERT_EQ(n.NWload(), 0);
  EXPECT_EQ(n.TurnAngle(1, c, 2), -40);
  // A coord2.bin of the wrong size is no coord2.bin.
  n.NWunload();
  qxtest::WriteBytes(f.dir.File("coord2.bin"), std::vector<uint8_t>(40, 0));
  ASSERT_EQ(n.NWload(), 0);
  EXPECT_FALSE(n.Coord2Open());
  EXPECT_EQ(n.TurnAngle(1, c, 2), -40);
}

TEST(Shapes, SphericalTurnAngles) {
  qxfix::Folder f;
  qxfix::Write(f, {{10, 50, 11, 50}, {11, 50, 12, 50}, {11, 50, 11, 49}}, LatLong);
  TQXnetBase n;
  qxfix::Load(n, f.dir.Dir(), LatLong);
  const int32_t c = qxfix::NodeAt(n, 11, 50);
  // Eastward along a parallel, the great circle bends away from the pole.
  const int32_t straight = n.TurnAngle(1, c, 2);
  EXPECT_TRUE(straight <= 2 || straight >= 358) << straight;
  const int32_t right = n.TurnAngle(1, c, 3);
  EXPECT_NEAR(right, 270, 2);
}

TEST(Shapes, BrokenShapeFilesAreRefused) {
  qxfix::Folder f;
  qxfix::Write(f, CrossLines(), XYKm, 0, 0);
  const auto good = qxtest::ReadBytes(f.dir.File("coord3.bin"));
  const int32_t L = static_cast<int32_t>(f.net.LinkCount());
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
  };
  const std::vector<Case> cases = {
      {"first offset not 4 L", [&](auto& b) { qxtest::Put<int32_t>(b, 0, 4 * L + 16); }},
      {"offsets falling", [&](auto& b) { qxtest::Put<int32_t>(b, 8, qxtest::Get<int32_t>(b, 4) - 16); }},
      {"offset past the end", [&](auto& b) { qxtest::Put<int32_t>(b, 4 * (L - 1), static_cast<int32_t>(b.size()) + 16); }},
      {"offset not on a point", [&](auto& b) { qxtest::Put<int32_t>(b, 4, qxtest::Get<int32_t>(b, 4) + 4); }},
      {"points cut short", [&](auto& b) { b.resize(b.size() - 8); }},
      {"shorter than the table", [&](auto& b) { b.resize(8); }},
      {"a point that is no number", [&](auto& b) { qxtest::Put<double>(b, static_cast<size_t>(4 * L), NAN); }},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    c.edit(bytes);
    qxtest::WriteBytes(f.dir.File("coord3.bin"), bytes);
    for (bool cached : {true, false}) {
      TQXnetBase n;
      n.SetDirectory(f.dir.Dir());
      n.SetCoord3Cache(cached);
      const int32_t rc = n.NWload();
      double x, y;
      if (!cached && std::string(c.what) == "a point that is no number") {
        // Found when the point is read.
        EXPECT_EQ(rc, 0);
        TSegments s;
        EXPECT_EQ(n.LinkPoints(3, s), -40);
        continue;
      }
      EXPECT_EQ(rc, -31) << c.what;
      EXPECT_TRUE(n.NWLoaded()) << c.what;
      EXPECT_EQ(n.Coord3Reader().IsOpen(), 0) << c.what;
      EXPECT_EQ(n.Location2Coordinate(3, 0.5, x, y), -46) << c.what;
      EXPECT_EQ(n.Location2Coordinate(3, 1, x, y), 0) << c.what;
    }
  }
}

TEST(Shapes, AddNodesCount) {
  qxfix::Folder f;
  qxfix::Write(f, {{0, 0, 1, 0}, {1, 0, 1.25, 0}, {1.25, 0, 1.95, 0}, {5}}, XYKm, 0, 0);
  TQXcalc calc;
  EXPECT_EQ(calc.AddNodesCount(), -10);
  TQXnetBase n;
  qxfix::Load(n, f.dir.Dir());
  calc.SetNet(&n);
  EXPECT_EQ(calc.AddNodesCount(), 0);
  calc.SetAddNodes(0.3);
  EXPECT_EQ(calc.AddNodesCount(), 3 + 2);  // 1 / 0.3 and 0.7 / 0.3; 0.25 is not longer
  calc.SetAddNodes(NAN);
  EXPECT_EQ(calc.AddNodesCount(), -30);
  calc.SetAddNodes(INFINITY);
  EXPECT_EQ(calc.AddNodesCount(), -30);
  calc.SetAddNodes(-1);  // ignored
  EXPECT_EQ(calc.AddNodes(), INFINITY);
  calc.SetAddNodes(0);
  EXPECT_EQ(calc.AddNodesCount(), 0);
  calc.SetAddNodes(1e-12);  // more points than 32 bits hold
  EXPECT_EQ(calc.AddNodesCount(), -30);
  n.SetUnits(Miles);  // the spacing is divided by the unit divisor
  calc.SetAddNodes(0.3 * 1.609344);
  EXPECT_EQ(calc.AddNodesCount(), 5);
}
