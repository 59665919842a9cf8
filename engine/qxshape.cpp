// Link shapes, positions on links, turn angles and air distances.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/qxmain2.h"

namespace qx {

namespace {
// Coordinates are kept in degrees for LatLong networks, while the spherical helpers take radians,
// so each call to them converts with this factor.
constexpr double kRad = kPi / 180.0;
constexpr double kDeg = 180.0 / kPi;

// True only if none of the four is NaN or infinite. Range tests written as `x < -180 || x > 180`
// let NaN through, because each comparison with it is false, so this test has to come first.
bool Finite(double a, double b, double c, double d) {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}
}  // namespace

// ---------------------------------------------------------------- air distances

double TQXnetBase::AirDistKm(double x1, double y1, double x2, double y2) const {
  // LatLong gives a great-circle distance. Other networks use plain Pythagoras on the raw
  // coordinates, and `unitFactor_` turns the result into kilometres.
  if (coord_ == LatLong) return CentralAngle(x1 * kRad, y1 * kRad, x2 * kRad, y2 * kRad) * kEarthRadiusKm;
  const double dx = x2 - x1, dy = y2 - y1;
  return std::sqrt(dx * dx + dy * dy) * static_cast<double>(unitFactor_);
}

// Kilometres divided by `unitDivisor_` give the network's result unit. Shape lengths and `length_
// / unitDivisor_` are compared in this unit.
double TQXnetBase::AirDist(double x1, double y1, double x2, double y2) const {
  return AirDistKm(x1, y1, x2, y2) / static_cast<double>(unitDivisor_);
}

// Error codes come back through the same double as the distance, so a caller has to test for them
// before using the result.
double TQXnetBase::AirDistPos(double x1, double y1, double x2, double y2) const {
  if (!Finite(x1, y1, x2, y2)) return err::OutOfBounds;
  if (coord_ == LatLong) {
    for (double x : {x1, x2})
      if (x < -180 || x > 180) return err::OutOfBounds;
    for (double y : {y1, y2})
      if (y < -90 || y > 90) return err::OutOfBounds;
  }
  return AirDist(x1, y1, x2, y2);
}

double TQXnetBase::AirDistNode(int32_t node1, int32_t node2) const {
  if (!loaded_) return err::NotLoaded;
  if (!CheckNode(node1) || !CheckNode(node2)) return err::OutOfBounds;
  return AirDistNodeNoCheck(node1, node2);
}

// Reads both nodes' coordinates directly; the caller guarantees that a network is loaded and both
// numbers are valid.
double TQXnetBase::AirDistNodeNoCheck(int32_t node1, int32_t node2) const {
  return AirDist(RawX(node1), RawY(node1), RawX(node2), RawY(node2));
}

double TQXnetBase::AirDistNodeKm(int32_t node1, int32_t node2) const {
  return AirDistKm(RawX(node1), RawY(node1), RawX(node2), RawY(node2));
}

double TQXnetBase::AirDistLocation(int32_t link1, double percent1, int32_t link2, double percent2) const {
  double x1, y1, x2, y2;
  if (int32_t rc = Location2Coordinate(link1, percent1, x1, y1); rc != 0) return rc;
  if (int32_t rc = Location2Coordinate(link2, percent2, x2, y2); rc != 0) return rc;
  return AirDist(x1, y1, x2, y2);
}

// Mind the parameter order: both x values come first, then both y values, unlike the distance
// methods.
double TQXnetBase::DirectionAngle(double x1, double x2, double y1, double y2) const {
  if (coord_ != LatLong) {
    // A vertical direction is answered without `PlanarAngle`: 90 upwards, 270 downwards. Two
    // identical points also give 90.
    if (x1 == x2) return y2 >= y1 ? 90 : 270;
    return PlanarAngle(x2 - x1, y2 - y1);
  }
  // At a pole all meridians meet and a course has no meaning, so a fixed value is returned: 180 at
  // the north pole, 0 at the south.
  if (std::cos(y1 * kRad) < 0.000001) return y1 > 0 ? 180 : 0;
  // Turns the sense of rotation round: a course of 90 becomes 270. A course of 0 gives 360, which
  // the next step wraps to 0.
  double a = 360 - CourseAngle(x1 * kRad, y1 * kRad, x2 * kRad, y2 * kRad) * kDeg;
  if (a >= 360) a -= 360;
  return a;
}

// ---------------------------------------------------------------- polylines

int32_t TQXnetBase::LinkPoints(int32_t link, TSegments& segments) const {
  if (!loaded_) return err::NotLoaded;
  if (!CheckLink(link)) return err::OutOfBounds;
  const LinkEnds e = ends_[static_cast<size_t>(link)];
  int32_t rc = coord3Reader_.GetPoints(link, segments);
  // Having no shape is not a failure here: the link becomes one straight segment. The code is
  // still returned, so a caller can get NoCoord3 together with usable points.
  if (rc == err::NoCoord3) {
    segments.EnsureCapacity(1);
    segments.Count = 1;
  } else if (rc != err::NoError) {
    return rc;
  }
  // `Count` segments have `Count + 1` points. The outer two are set from the node coordinates, so
  // links sharing a node meet in exactly the same point.
  segments.Points[0] = {RawX(e.from), RawY(e.from)};
  segments.Points[static_cast<size_t>(segments.Count)] = {RawX(e.to), RawY(e.to)};
  return rc;
}

int32_t TQXnetBase::Location2Coordinate(int32_t link, double percent, double& x, double& y) const {
  if (!loaded_) return err::NotLoaded;
  // `percent` is a fraction from 0 to 1. The negated test also rejects NaN.
  if (!CheckLink(link) || !(percent >= 0 && percent <= 1)) return err::OutOfBounds;
  const LinkEnds e = ends_[static_cast<size_t>(link)];
  // Both ends are answered from the nodes alone, so they work without a shape file; positions in
  // between need one.
  if (percent == 0) {
    x = RawX(e.from);
    y = RawY(e.from);
    return err::NoError;
  }
  if (percent == 1) {
    x = RawX(e.to);
    y = RawY(e.to);
    return err::NoError;
  }
  if (!coord3Reader_.IsOpen()) return err::NoCoord3;
  TSegments s;
  if (int32_t rc = LinkPoints(link, s); rc != 0) return rc;
  const double target = percent * length_[link] / unitDivisor_;
  double sum = 0;
  for (int32_t i = 0; i < s.Count; ++i) {
    const TFloatPoint a = s.Points[static_cast<size_t>(i)], b = s.Points[static_cast<size_t>(i) + 1];
    const double before = sum;
    sum += AirDist(a.x, a.y, b.x, b.y);
    // Here `before <= target < sum`, so the divisor is above zero and segments without length are
    // passed over. With length 8, divisor 1 and percent 0.25 the target is 2; segments of 1 and 4
    // then give f = (2 - 1) / 4 = 0.25 on the second.
    if (sum > target) {
      const double f = (target - before) / (sum - before);
      x = a.x + f * (b.x - a.x);
      y = a.y + f * (b.y - a.y);
      return err::NoError;
    }
  }
  // The shape measures shorter than the stored length.
  x = RawX(e.to);
  y = RawY(e.to);
  return err::NoError;
}

// Cuts the polyline in place to the part between two fractions of its own measured length, not of
// the link's stored length. With `from` above `to` the part comes out in reverse order. Unusable
// input leaves the segments untouched.
void TQXnetBase::LinkShapePart(TSegments& segments, double from, double to) const {
  const int32_t count = segments.Count;
  if (count < 1 || static_cast<size_t>(count) + 1 > segments.Points.size() || !std::isfinite(from) ||
      !std::isfinite(to))
    return;
  bool reversed = false;
  if (from > to) {
    std::swap(from, to);
    reversed = true;
  }
  auto& p = segments.Points;
  if (!(from == 0 && to == 1)) {
    const bool ll = coord_ == LatLong;
    // `c[i]` is the length from the start to point i. Only ratios of these lengths are used, so
    // radians serve as well as a distance unit.
    std::vector<double> c(static_cast<size_t>(count) + 1, 0.0);
    for (int32_t i = 1; i <= count; ++i) {
      const TFloatPoint a = p[static_cast<size_t>(i) - 1], b = p[static_cast<size_t>(i)];
      c[static_cast<size_t>(i)] = c[static_cast<size_t>(i) - 1] +
                                  (ll ? CentralAngle(a.x * kRad, a.y * kRad, b.x * kRad, b.y * kRad)
                                      : PlanarDistance(a, b));
    }
    const double T = c[static_cast<size_t>(count)];
    // The first segment whose end lies beyond `at`, the last one at the latest; and the point at
    // `at` on it (its first point when the segment has no length).
    auto cut = [&](double at, int32_t& seg) {
      seg = count - 1;
      for (int32_t k = 0; k < count; ++k)
        if (c[static_cast<size_t>(k) + 1] > at) {
          seg = k;
          break;
        }
      const double len = c[static_cast<size_t>(seg) + 1] - c[static_cast<size_t>(seg)];
      const double f = len > 0 ? std::clamp((at - c[static_cast<size_t>(seg)]) / len, 0.0, 1.0) : 0.0;
      const TFloatPoint a = p[static_cast<size_t>(seg)], b = p[static_cast<size_t>(seg) + 1];
      return TFloatPoint{a.x + f * (b.x - a.x), a.y + f * (b.y - a.y)};
    };
    TFloatPointArray out;
    int32_t k = 0, e = count - 1;
    TFloatPoint first{}, last{};
    const bool cutStart = from > 0, cutEnd = to < 1;
    if (cutStart) first = cut(from * T, k);
    if (cutEnd) last = cut(to * T, e);
    if (cutStart) {
      out.push_back(first);
      // Three segments of length 1 cut from 0.5 to 0.9 give positions 1.5 and 2.7, so k = 1 and e
      // = 2: the result is `first`, point 2 and `last`. If both cuts fall on one segment, the loop
      // adds nothing and one segment remains.
      const int32_t upTo = cutEnd ? e : count;
      for (int32_t i = k + 1; i <= upTo; ++i) out.push_back(p[static_cast<size_t>(i)]);
    } else {
      for (int32_t i = 0; i <= e; ++i) out.push_back(p[static_cast<size_t>(i)]);
    }
    if (cutEnd) out.push_back(last);
    std::copy(out.begin(), out.end(), p.begin());
    // The point array keeps its size; entries beyond the new `Count` are left over and must not be
    // read.
    segments.Count = static_cast<int32_t>(out.size()) - 1;
  }
  if (reversed) std::reverse(p.begin(), p.begin() + segments.Count + 1);
}

// ---------------------------------------------------------------- turn angles

int32_t TQXnetBase::TurnAngle(int32_t link1, int32_t node, int32_t link2) const {
  if (!loaded_) return err::NotLoaded;
  if (!CheckLink(link1) || !CheckLink(link2) || !CheckNode(node)) return err::OutOfBounds;
  // The point of a link next to `node`: its nearest inner point, else its other end.
  auto nextPoint = [&](int32_t link, TFloatPoint& pt) -> int32_t {
    const LinkEnds e = ends_[static_cast<size_t>(link)];
    if (e.from != node && e.to != node) return err::General;
    const bool atFrom = e.from == node;
    // An open shape file takes precedence: an error in it ends the call and does not fall back to
    // the second coordinate file.
    if (coord3Reader_.IsOpen()) {
      const int32_t rc = coord3Reader_.GetEndPoint(link, atFrom, pt.x, pt.y);
      if (rc == -1) {
        const int32_t other = atFrom ? e.to : e.from;
        pt = {RawX(other), RawY(other)};
        return 0;
      }
      return rc == 0 ? 0 : err::LoadFailed;
    }
    // The second coordinate file: per link the vertex next to the from end, then the one next
    // to the to end.
    if (!coord2File_.IsOpen()) return err::General;
    double xy[2];
    // Each link has 32 bytes, two points of two doubles, and link numbers start at 1. Link 3 has
    // its from-end point at byte 64 and its to-end point at 80.
    const int64_t offset = static_cast<int64_t>(link - 1) * 32 + (atFrom ? 0 : 16);
    if (!coord2File_.ReadExactAt(offset, xy, 16) || !std::isfinite(xy[0]) || !std::isfinite(xy[1]))
      return err::General;
    pt = {xy[0], xy[1]};
    return 0;
  };
  TFloatPoint p1, p2;
  if (int32_t rc = nextPoint(link1, p1); rc != 0) return rc;
  if (int32_t rc = nextPoint(link2, p2); rc != 0) return rc;
  const double nx = RawX(node), ny = RawY(node);
  if (coord_ == LatLong) return SphericalTurnAngle(p1.x, p1.y, nx, ny, p2.x, p2.y);
  return PlanarTurnAngle(p1.x, p1.y, nx, ny, p2.x, p2.y);
}

}  // namespace qx
