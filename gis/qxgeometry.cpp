/*
 * Plane and sphere geometry in two groups: direction and distance formulas, and the smoothing of
 * point rings. The turn functions subtract two directions and round the result to whole degrees,
 * which the thinning step uses to judge how sharp a corner is. SmoothPolyline sizes the result
 * first, grows the array, then cuts corners and thins. Those two steps work in place and pass the
 * current point count along in n, so array entries from n on hold no valid points. The part's
 * Count is the last index, one less than n, and is updated only at the end.
 */
#include "gis/qxgeometry.h"

#include <algorithm>
#include <cmath>

namespace qx {

namespace {
constexpr double kDeg = 180.0 / kPi;
constexpr double kRad = kPi / 180.0;

// Whole degrees 0..359 from a difference of directions, halves to even.
int32_t WholeTurn(double difference) {
  // The difference must be finite, since adding or subtracting 360 never brings an infinity into
  // range. Rounding comes before the wrap, so 359.6 becomes 360 and then 0, and -90 becomes 270.
  double a = std::nearbyint(difference);
  while (a < 0) a += 360;
  while (a >= 360) a -= 360;
  return static_cast<int32_t>(a);
}
}  // namespace

bool SamePoint(const TFloatPoint& p1, const TFloatPoint& p2) { return p1.x == p2.x && p1.y == p2.y; }

bool Between(double value, double bound1, double bound2) {
  return (bound1 < value && value < bound2) || (bound2 < value && value < bound1);
}

double SafeArcSin(double x) { return std::asin(std::clamp(x, -1.0, 1.0)); }
double SafeArcCos(double x) { return std::acos(std::clamp(x, -1.0, 1.0)); }

// The negative branch adds one turn more than the whole turns in a: for -pi/2, trunc(1.25) is 1
// and the result is 3pi/2.
double NormalizeAngle(double a) {
  if (a >= 0) return a - kTwoPi * std::trunc(a / kTwoPi);
  return a + kTwoPi * std::trunc(1 - a / kTwoPi);
}

// The half-angle sine form keeps its precision for points close together, where an arc cosine of a
// value near 1 would lose digits. The clamp in SafeArcSin catches a root that rounding pushes just
// above 1.
double CentralAngleFrom(double x1, double y1, double cosY1, double x2, double y2) {
  const double sy = std::sin((y1 - y2) / 2), sx = std::sin((x1 - x2) / 2);
  return 2 * SafeArcSin(std::sqrt(sy * sy + cosY1 * std::cos(y2) * sx * sx));
}

double CentralAngle(double x1, double y1, double x2, double y2) { return CentralAngleFrom(x1, y1, std::cos(y1), x2, y2); }

double PointCentralAngle(const TFloatPoint& p1, const TFloatPoint& p2) { return CentralAngle(p1.x, p1.y, p2.x, p2.y); }

double PlanarDistance(const TFloatPoint& p1, const TFloatPoint& p2) {
  const double dx = p2.x - p1.x, dy = p2.y - p1.y;
  return std::sqrt(dx * dx + dy * dy);
}

// The arc tangent covers only -90..90, so the sign of dx picks the half plane: (-1, -1) gives 45 +
// 180 = 225, and (1, -1) gives -45 + 360 = 315. Vertical directions are answered first to avoid
// dividing by zero; a zero vector counts as direction 0.
double PlanarAngle(double dx, double dy) {
  if (dy == 0) return dx >= 0 ? 0 : 180;
  if (dy > 0) {
    if (dx == 0) return 90;
    const double a = std::atan(dy / dx) * kDeg;
    return dx > 0 ? a : a + 180;
  }
  if (dx == 0) return 270;
  const double a = std::atan(dy / dx) * kDeg;
  return dx > 0 ? a + 360 : a + 180;
}

int32_t PlanarTurnAngle(double x1, double y1, double x2, double y2, double x3, double y3) {
  return WholeTurn(PlanarAngle(x3 - x2, y3 - y2) - PlanarAngle(x2 - x1, y2 - y1));
}

double SphericalCourse(double x1, double y1, double x2, double y2) {
  if (std::cos(y1) < 1e-30) return y1 > 0 ? 270 : 90;
  const double d = CentralAngle(x1, y1, x2, y2);
  const double denominator = std::sin(d) * std::cos(y1);
  // A zero denominator is the division that has no course (P1 = P2).
  if (denominator == 0 || !std::isfinite(denominator)) return std::nan("");
  // The spherical law of cosines gives only 0..180 degrees from north, so the sign of the
  // longitude difference tells the sides apart: eastward becomes 360 - c, westward stays c.
  const double c = SafeArcCos((std::sin(y2) - std::sin(y1) * std::cos(d)) / denominator);
  if (std::sin(x2 - x1) >= 0) return (kTwoPi - c) * kDeg;
  return c * kDeg;
}

int32_t SphericalTurnAngle(double x1, double y1, double x2, double y2, double x3, double y3) {
  const double c2 = SphericalCourse(x2 * kRad, y2 * kRad, x3 * kRad, y3 * kRad);
  const double c1 = SphericalCourse(x1 * kRad, y1 * kRad, x2 * kRad, y2 * kRad);
  const double diff = c2 - c1;
  // A repeated point has no course and arrives here as not-a-number. Answering 0 makes it look
  // like a straight continuation, which thinning may drop, and keeps WholeTurn's input finite.
  if (!std::isfinite(diff)) return 0;
  return WholeTurn(diff);
}

double CourseAngle(double x1, double y1, double x2, double y2) {
  // The first argument is the northward part of the direction and the second the westward part,
  // which is why west is 0 and north pi/2.
  return NormalizeAngle(std::atan2(std::cos(y1) * std::sin(y2) - std::sin(y1) * std::cos(y2) * std::cos(x1 - x2),
                                   std::sin(x1 - x2) * std::cos(y2)));
}

// ---------------------------------------------------------------- smoothing

int32_t SmoothedPointCount(int32_t count, int32_t iterations, int32_t open) {
  if (iterations < 0) iterations = 0;
  // A ring of n points has n - 1 edges, and each round doubles the edges; an open line doubles its
  // points. Five ring points after two rounds: 4, 8, 16 edges, so 17 points.
  const int64_t base = open == 1 ? static_cast<int64_t>(count) : static_cast<int64_t>(count) - 1;
  int64_t value = base;
  // Zero never grows, so the loop ends early for it. The limit inside the loop keeps the 64-bit
  // value from overflowing however many rounds are asked for.
  for (int32_t i = 0; i < iterations && value != 0; ++i) {
    value *= 2;
    if (value > 1000000 || value < -1000000) return 0;
  }
  if (open != 1) value += 1;
  if (value > 1000000) return 0;
  return static_cast<int32_t>(value);
}

// Each edge is replaced by two points on it, at 1/divisor of its length from either end. With
// divisor 4 an edge from 0 to 8 yields 2 and 6. A closed ring must repeat its first point at the
// end, so that the closing edge is cut too.
void CornerCut(TSegments& part, int32_t& n, int32_t iterations, bool open, int32_t divisor) {
  if (iterations <= 0 || n < 2 || divisor == 0 || static_cast<size_t>(n) > part.Points.size()) return;
  // The count doubles each round; refuse what no array can hold rather than overflow.
  int64_t final = n;
  for (int32_t i = 0; i < iterations; ++i) {
    final = open ? 2 * final : 2 * final - 1;
    // Refusing here leaves both the points and n as they were.
    if (final > (int64_t(1) << 28)) return;
  }
  const double w1 = static_cast<double>(divisor - 1) / divisor, w2 = 1.0 / divisor;
  // A round reads neighbouring old points while it writes about twice as many, so it builds them
  // in a separate buffer.
  TFloatPointArray next;
  for (int32_t round = 0; round < iterations; ++round) {
    const auto& p = part.Points;
    next.clear();
    next.reserve(static_cast<size_t>(2 * n));
    if (open) next.push_back(p[0]);
    for (int32_t i = 0; i + 1 < n; ++i) {
      const TFloatPoint a = p[static_cast<size_t>(i)], b = p[static_cast<size_t>(i) + 1];
      next.push_back({w1 * a.x + w2 * b.x, w1 * a.y + w2 * b.y});
      next.push_back({w2 * a.x + w1 * b.x, w2 * a.y + w1 * b.y});
    }
    // An open line keeps its two end points. A ring loses its old corners and is closed again by
    // repeating the first new point.
    if (open)
      next.push_back(p[static_cast<size_t>(n) - 1]);
    else
      next.push_back(next.front());
    n = static_cast<int32_t>(next.size());
    if (part.Points.size() < next.size()) part.Points.resize(next.size());
    std::copy(next.begin(), next.end(), part.Points.begin());
  }
}

// From a kept point c the chord to c + s is lengthened while every point between turns only
// slightly on the way from c to the chord's end. When one fails, the point before the failing end
// is kept and becomes the new c. The first and last points always stay, so a closed ring remains
// closed.
void ThinByTurnAngle(TSegments& part, int32_t& n, int32_t angleMode, int32_t angle) {
  if (n <= 2 || angle <= 0 || static_cast<size_t>(n) > part.Points.size()) return;
  auto& p = part.Points;
  auto turn = [&](int32_t a, int32_t b, int32_t c) {
    const TFloatPoint &pa = p[static_cast<size_t>(a)], &pb = p[static_cast<size_t>(b)], &pc = p[static_cast<size_t>(c)];
    return angleMode == 1 ? PlanarTurnAngle(pa.x, pa.y, pb.x, pb.y, pc.x, pc.y)
                          : SphericalTurnAngle(pa.x, pa.y, pb.x, pb.y, pc.x, pc.y);
  };
  // Turns run from 0 to 359, so a slight right turn lies near 360: with angle 10, both 5 and 355
  // are small.
  auto small = [&](int32_t t) { return t <= angle || t >= 360 - angle; };
  std::vector<int32_t> keep{0};
  int32_t c = 0;
  const int32_t last = n - 1;
  for (;;) {
    int32_t s = 1;
    bool reachedEnd = false;
    for (;; ++s) {
      bool ok = true;
      for (int32_t i = c + 1; i < c + s && ok; ++i) ok = small(turn(c, i, c + s));
      if (!ok) break;
      if (c + s >= last) {
        reachedEnd = true;
        break;
      }
    }
    if (reachedEnd) break;
    // With s = 1 there is no point between to fail, so s is at least 2 here and kept lies beyond
    // c; the outer loop therefore always advances.
    const int32_t kept = c + s - 1;
    keep.push_back(kept);
    if (kept >= last - 1) break;
    c = kept;
  }
  keep.push_back(last);
  // The kept indices ascend and keep[i] is never below i, so copying forward never overwrites a
  // point still to be read.
  for (size_t i = 0; i < keep.size(); ++i) p[i] = p[static_cast<size_t>(keep[i])];
  n = static_cast<int32_t>(keep.size());
}

void SmoothPolyline(TSegments& part, uint8_t iterations, uint8_t divisor, uint8_t angleMode, uint8_t angle) {
  if (iterations == 0 && angle == 0) return;
  const int64_t points = static_cast<int64_t>(part.Count) + 1;
  // The smallest ring is a triangle plus its repeated first point.
  if (points < 4 || static_cast<size_t>(points) > part.Points.size()) return;
  int32_t n = static_cast<int32_t>(points);
  const int32_t size = SmoothedPointCount(n, iterations, 0);
  // A ring whose smoothed size would pass the limit is left wholly unchanged, without thinning
  // either.
  if (size < 1) return;
  part.EnsureCapacity(size - 1);
  CornerCut(part, n, iterations, false, divisor);
  ThinByTurnAngle(part, n, angleMode, angle);
  part.Count = n - 1;
}

}  // namespace qx
