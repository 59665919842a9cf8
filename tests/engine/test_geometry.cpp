// Plane and sphere geometry helpers, air distances and directions.
#include <gtest/gtest.h>

#include <cmath>

#include "optional_fixture.h"
#include "engine/qxmain2.h"
#include "engine/qxutil2.h"

using namespace qx;

namespace {
constexpr double kR = kPi / 180;

// Count holds segments, one less than the points, so a closed square of five points has Count 4.
// The size has to be read before the points are moved away.
TSegments Part(std::vector<TFloatPoint> pts) {
  TSegments s;
  s.Count = static_cast<int32_t>(pts.size()) - 1;
  s.Points = std::move(pts);
  return s;
}
}  // namespace

TEST(Geometry, SmallHelpers) {
  // The limits may come in either order, and both are exclusive: 10 and 0 do not lie between 0 and
  // 10.
  EXPECT_TRUE(Between(5, 10, 0));
  EXPECT_TRUE(Between(5, 0, 10));
  EXPECT_FALSE(Between(10, 0, 10));
  EXPECT_FALSE(Between(0, 0, 10));
  EXPECT_TRUE(SamePoint({1, 2}, {1, 2}));
  // The comparison is exact, so even the next representable double after 2 makes a different
  // point.
  EXPECT_FALSE(SamePoint({1, 2}, {1, std::nextafter(2.0, 3.0)}));
  // Arguments beyond -1..1 are clamped to the nearer end, where std::asin and std::acos would
  // return NaN.
  EXPECT_DOUBLE_EQ(SafeArcSin(1.0000001), kPi / 2);
  EXPECT_DOUBLE_EQ(SafeArcCos(-3), kPi);
  EXPECT_DOUBLE_EQ(NormalizeAngle(-kPi / 2), 3 * kPi / 2);
  EXPECT_NEAR(NormalizeAngle(5 * kPi), kPi, 1e-12);
  EXPECT_DOUBLE_EQ(NormalizeAngle(0), 0);
  EXPECT_DOUBLE_EQ(PlanarDistance({0, 0}, {3, 4}), 5);
}

TEST(Geometry, PlanarAnglesAndTurns) {
  // Takes dx, dy and gives degrees counterclockwise from east; the zero vector yields 0.
  EXPECT_EQ(PlanarAngle(-1, 0), 180);
  EXPECT_EQ(PlanarAngle(0, -1), 270);
  EXPECT_DOUBLE_EQ(PlanarAngle(1, 1), 45);
  EXPECT_EQ(PlanarAngle(0, 0), 0);
  EXPECT_DOUBLE_EQ(PlanarAngle(-1, -1), 225);
  EXPECT_DOUBLE_EQ(PlanarAngle(1, -1), 315);
  // The turn at the middle point, counterclockwise: heading 0 then 90 gives 90, a right turn gives
  // 270 instead of -90, and going straight back gives 180.
  EXPECT_EQ(PlanarTurnAngle(0, 0, 1, 0, 1, 1), 90);
  EXPECT_EQ(PlanarTurnAngle(0, 0, 1, 0, 2, 0), 0);
  EXPECT_EQ(PlanarTurnAngle(0, 0, 1, 0, 1, -1), 270);
  EXPECT_EQ(PlanarTurnAngle(0, 0, 1, 0, 0, 0), 180);
}

TEST(Geometry, SphericalCoursesAndTurns) {
  // Counterclockwise from north: north 360, west 90, south 180, east 270.
  EXPECT_NEAR(SphericalCourse(0, 0, 0, 0.1), 360, 1e-9);
  EXPECT_NEAR(SphericalCourse(0, 0, -0.1, 0), 90, 1e-9);
  EXPECT_NEAR(SphericalCourse(0, 0, 0, -0.1), 180, 1e-9);
  EXPECT_NEAR(SphericalCourse(0, 0, 0.1, 0), 270, 1e-9);
  EXPECT_TRUE(std::isnan(SphericalCourse(0.3, 0.2, 0.3, 0.2)));
  EXPECT_EQ(SphericalTurnAngle(5, 5, 5, 5, 6, 6), 0);  // P1 = P2: no course
  // The course changes from east (270) to north (360), a left turn of 90. Turning south gives 180
  // - 270 = -90, reported as 270.
  EXPECT_EQ(SphericalTurnAngle(0, 0, 1, 0, 1, 1), 90);
  EXPECT_EQ(SphericalTurnAngle(0, 0, 1, 0, 1, -1), 270);
  EXPECT_EQ(SphericalTurnAngle(0, 0, 1, 0, 2, 0), 0);
  // Clockwise from west (radians): north pi/2, east pi, south 3pi/2, west 0.
  EXPECT_NEAR(CourseAngle(0, 0, 0, 0.1), kPi / 2, 1e-12);
  EXPECT_NEAR(CourseAngle(0, 0, 0.1, 0), kPi, 1e-12);
  EXPECT_NEAR(CourseAngle(0, 0, 0, -0.1), 3 * kPi / 2, 1e-12);
  EXPECT_NEAR(CourseAngle(0, 0, -0.1, 0), 0, 1e-12);
  // A quarter of the equator, and the pole from the equator.
  EXPECT_NEAR(CentralAngle(0, 0, kPi / 2, 0), kPi / 2, 1e-12);
  EXPECT_NEAR(PointCentralAngle({1, 0}, {2, kPi / 2}), kPi / 2, 1e-12);
}

TEST(Geometry, Smoothing) {
  // With last argument 0 each round turns n points into 2n - 1 (5, 9, 17); with 1 it doubles them
  // (5, 10, 20). Counts that grow too large come back as 0.
  EXPECT_EQ(SmoothedPointCount(5, 2, 0), 17);
  EXPECT_EQ(SmoothedPointCount(5, 2, 1), 20);
  EXPECT_EQ(SmoothedPointCount(600000, 1, 1), 0);
  EXPECT_EQ(SmoothedPointCount(5, 40, 1), 0);
  EXPECT_EQ(SmoothedPointCount(5, 0, 0), 5);

  TSegments sq = Part({{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}});
  int32_t n = 5;
  // Divisor 4 cuts each side at a quarter and three quarters, so (0,0)-(4,0) leaves x = 1 and x =
  // 3. Four sides give 8 points, and the ninth repeats the first to close the ring.
  CornerCut(sq, n, 1, false, 4);
  ASSERT_EQ(n, 9);
  EXPECT_DOUBLE_EQ(sq.Points[0].x, 1);
  EXPECT_DOUBLE_EQ(sq.Points[0].y, 0);
  EXPECT_DOUBLE_EQ(sq.Points[1].x, 3);
  EXPECT_DOUBLE_EQ(sq.Points[8].x, 1);
  EXPECT_DOUBLE_EQ(sq.Points[8].y, 0);
  TSegments open = Part({{0, 0}, {4, 0}, {4, 4}});
  n = 3;
  // An open line keeps its two ends, hence 3 points become 6 and then 12, the last still at (4,4).
  CornerCut(open, n, 2, true, 4);
  EXPECT_EQ(n, 12);
  EXPECT_DOUBLE_EQ(open.Points[11].y, 4);
  n = 3;
  CornerCut(open, n, 1, true, 0);  // no divisor: nothing
  EXPECT_EQ(n, 3);

  // Thinning keeps the corner of an L and drops the straight points.
  TSegments l = Part({{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}});
  n = 5;
  ThinByTurnAngle(l, n, 1, 10);
  ASSERT_EQ(n, 3);
  EXPECT_DOUBLE_EQ(l.Points[1].x, 2);
  EXPECT_DOUBLE_EQ(l.Points[1].y, 0);
  EXPECT_DOUBLE_EQ(l.Points[2].y, 2);

  TSegments unchanged = Part({{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}});
  SmoothPolyline(unchanged, 0, 4, 1, 0);
  EXPECT_EQ(unchanged.Count, 4);
  TSegments three = Part({{0, 0}, {4, 0}, {0, 0}});
  SmoothPolyline(three, 2, 4, 1, 5);
  EXPECT_EQ(three.Count, 2);
  TSegments ring = Part({{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}});
  SmoothPolyline(ring, 1, 4, 1, 0);
  EXPECT_EQ(ring.Count, 8);
  EXPECT_DOUBLE_EQ(ring.Points[8].x, ring.Points[0].x);
}

TEST(Geometry, AirDistancesByUnit) {
  TQXnetBase n;
  n.SetCoord(LatLong);
  const double degree = 6378.13 * kR;
  EXPECT_NEAR(n.AirDistKm(0, 0, 1, 0), degree, 1e-9);
  // Longitudes 10 and 190 face each other across the pole, so the shortest way is one degree up
  // and one down.
  EXPECT_NEAR(n.AirDistKm(10, 89, 190, 89), 2 * degree, 1e-6);  // over the pole
  // Latitudes beyond 90, longitudes beyond 180 and NaN return -30; the limits themselves are
  // accepted, as the pole to pole case shows.
  EXPECT_EQ(n.AirDistPos(0, 91, 0, 0), -30);
  EXPECT_EQ(n.AirDistPos(180.5, 0, 0, 0), -30);
  EXPECT_EQ(n.AirDistPos(NAN, 0, 0, 0), -30);
  EXPECT_NEAR(n.AirDistPos(-180, 90, 180, -90), kPi * 6378.13, 1e-6);
  n.SetUnits(Miles);
  EXPECT_NEAR(n.AirDist(0, 0, 1, 0), degree / static_cast<double>(1.609344f), 1e-9);

  n.SetUnits(Km);
  n.SetCoord(XYm);
  // The expected value uses the float factor: 0.001f is about 4.7e-8 too large relatively, more
  // than these tolerances allow if 0.001 were used.
  EXPECT_NEAR(n.AirDistKm(0, 0, 300, 400), 500 * static_cast<double>(0.001f), 1e-12);
  EXPECT_NEAR(n.AirDistPos(1e6, 0, 0, 0), 1e6 * static_cast<double>(0.001f), 1e-6);  // any finite value
  EXPECT_EQ(n.AirDistPos(INFINITY, 0, 0, 0), -30);
}

TEST(Geometry, DirectionAngle) {
  TQXnetBase n;
  n.SetCoord(XYKm);
  // Note the argument order: x1, x2, y1, y2.
  EXPECT_EQ(n.DirectionAngle(0, 1, 0, 0), 0);
  EXPECT_EQ(n.DirectionAngle(0, 0, 0, 1), 90);
  EXPECT_EQ(n.DirectionAngle(0, 0, 0, 0), 90);
  EXPECT_EQ(n.DirectionAngle(0, 0, 0, -1), 270);
  EXPECT_EQ(n.DirectionAngle(0, -1, 0, 0), 180);
  // In LatLong the angle starts at west and runs counterclockwise, half a turn away from the plane
  // case, where east is 0 and north 90.
  n.SetCoord(LatLong);
  EXPECT_NEAR(n.DirectionAngle(0, -0.1, 0, 0), 0, 1e-9);   // west
  EXPECT_NEAR(n.DirectionAngle(0, 0, 0, -0.1), 90, 1e-9);  // south
  EXPECT_NEAR(n.DirectionAngle(0, 0.1, 0, 0), 180, 1e-9);  // east
  EXPECT_NEAR(n.DirectionAngle(0, 0, 0, 0.1), 270, 1e-9);  // north
  EXPECT_EQ(n.DirectionAngle(0, 1, 90, 80), 180);          // at a pole
  EXPECT_EQ(n.DirectionAngle(0, 1, -90, -80), 0);
}
