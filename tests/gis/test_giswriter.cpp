// The format-independent writer base: region closing, section joining, densifying, the
// calling-order checks and the factory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>

#include "gis_layers.h"
#include "gis/qxgiswritearray.h"
#include "gis/qxgiswritegml.h"
#include "gis/qxgiswritekml.h"
#include "gis/qxgiswritemif.h"
#include "gis/qxgiswriter.h"
#include "gis/qxgiswriteshp.h"
#include "gis/qxmitabapi.h"
#include "qxtest.h"

namespace {

using namespace qx;
using gistest::Part;
using Points = std::vector<TFloatPoint>;

// Records what reaches the format-specific operations.
class Recorder : public TGISWrite {
 public:
  // One written object: the count and attributes it was announced with, then one ring number and
  // one point list per part, kept in step by index.
  struct Object {
    int32_t partCount;
    std::string attributes;
    std::vector<int32_t> rings;
    std::vector<Points> parts;
  };
  std::vector<Object> objects;

  // The base call comes first so that its calling-order checks can throw before anything is
  // recorded.
  void BeginObject(int32_t partCount, const std::string& attributes) override {
    TGISWrite::BeginObject(partCount, attributes);
    objects.push_back({partCount, attributes, {}, {}});
  }
  // As in BeginObject, a part refused by the base throws before it is recorded, so the tests can
  // tell a refused part from a written one.
  void WritePart(int32_t ring, const TSegments& part) override {
    TGISWrite::WritePart(ring, part);
    objects.back().rings.push_back(ring);
    // Count is the last valid index, not the number of points, hence the + 1. Points may hold
    // spare entries beyond it, which must not be copied.
    objects.back().parts.emplace_back(part.Points.begin(), part.Points.begin() + part.Count + 1);
  }
  // A point is recorded as a complete object with a single part in ring 0, without going through
  // BeginObject and WritePart.
  void WritePoint(const std::string& attributes, double x, double y) override {
    objects.push_back({1, attributes, {0}, {Points{{x, y}}}});
  }
};

// Exact comparison with no tolerance: section joining and in-place closing are both expected to
// reproduce coordinates to the last bit.
bool Same(const TFloatPoint& a, const TFloatPoint& b) { return a.x == b.x && a.y == b.y; }

std::string Text(const Points& pts) {
  std::string s;
  for (const auto& p : pts) s += "(" + GISFloatToStr(p.x) + " " + GISFloatToStr(p.y) + ")";
  return s;
}

// One string per part, so a failed comparison prints the coordinates and also shows where the part
// boundaries lie.
std::vector<std::string> Texts(const std::vector<Points>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(Text(p));
  return out;
}

// ---------------------------------------------------------------- region closing

TEST(GISWriteBase, RegionClosingTolerance) {
  // The figures in the rows fit a gap measured against the mean |x| plus the mean |y| of the two
  // end points, with 1e-4 as the limit. For (10 50) and (10 50.007) that is 0.007 / 60.0035, about
  // 1.17e-4, so the ring stays open; 0.005 gives about 8.3e-5 and closes. Close to the origin the
  // scale shrinks too: a gap of 1e-9 over 5e-10 is 2, far over the limit.
  struct Case {
    TFloatPoint first, last;
    bool closes;
  } cases[] = {
      {{10, 50}, {10, 50}, true},
      {{10, 50}, {10.00001, 50}, true},
      {{10, 50}, {10.5, 50}, false},
      {{10, 50}, {10, 50.007}, false},  // q = 0.007 / 60.0035 > 1e-4
      {{10, 50}, {10, 50.005}, true},   // q = 0.005 / 60.0025 < 1e-4
      // West and south of zero: the same tolerance as their mirror images.
      {{-10, -50}, {-10.00001, -50}, true},
      {{-10, -50}, {-10.5, -50}, false},
      {{-10, 50}, {-10.5, 50}, false},
      {{10, -50}, {10.5, -50}, false},
      // Coordinates whose sum is near zero keep a sane scale too.
      {{10, -10}, {10.0001, -10}, true},
      {{10, -10}, {11, -10}, false},
      {{0, 0}, {1e-9, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Text({c.first, c.last}));
    Recorder w;
    w.Open(0, gisshape::Region);
    w.BeginObject(1, "");
    // Four points, so index 3 is the end point that may be moved onto the first one. The two
    // middle points only give the ring some extent.
    TSegments ring = Part({c.first, {c.first.x + 1, c.first.y}, {c.first.x + 1, c.first.y + 1}, c.last});
    if (c.closes) {
      w.WritePartAuto(0, ring);
      ASSERT_EQ(w.objects.back().parts.size(), 1u);
      EXPECT_TRUE(Same(w.objects.back().parts[0].back(), c.first));
      EXPECT_TRUE(Same(ring.Points[3], c.first));  // the caller's part is closed in place
    } else {
      // Caught by hand instead of with EXPECT_THROW because the message text is checked as well.
      try {
        w.WritePartAuto(0, ring);
        ADD_FAILURE() << "no exception";
      } catch (const EGISError& e) {
        EXPECT_STREQ(e.what(), "Region objects must be closed");
      }
      // The refusal comes before the part reaches WritePart, and the caller's end point is left as
      // it was.
      EXPECT_TRUE(w.objects.back().parts.empty());
      EXPECT_TRUE(Same(ring.Points[3], c.last));
    }
  }
}

// The ends lie 9 apart, which a region would refuse. Other shapes must pass the part on unchanged,
// neither closed nor rejected.
TEST(GISWriteBase, OnlyRegionsAreClosed) {
  for (uint8_t shape : {gisshape::Polyline, gisshape::Point}) {
    Recorder w;
    w.Open(0, shape);
    w.BeginObject(1, "");
    TSegments open = Part({{0, 0}, {5, 5}, {9, 0}});
    w.WritePartAuto(0, open);
    EXPECT_EQ(Text(w.objects.back().parts[0]), "(0 0)(5 5)(9 0)");
  }
}

// ---------------------------------------------------------------- section joining

// The plain rule: a part whose first point equals the previous joined part's last point is
// appended to it.
std::vector<Points> JoinReference(const std::vector<Points>& parts) {
  // Each part needs at least one point, since front() is read unchecked. The shared point is
  // skipped when appending, so it appears once. A one-point part that matches adds nothing and
  // leaves the end where it was, which lets the next part still join.
  std::vector<Points> out;
  for (const auto& p : parts) {
    if (!out.empty() && Same(p.front(), out.back().back()))
      out.back().insert(out.back().end(), p.begin() + 1, p.end());
    else
      out.push_back(p);
  }
  return out;
}

TEST(GISWriteBase, SectionJoiningTable) {
  // Cx and Cy differ from C by 1e-7 in one coordinate. That would be well within the closing
  // tolerance of a region, but joining demands equal coordinates in both x and y.
  const TFloatPoint A{0, 0}, B{1, 0}, C{1, 1}, Cy{1, 1.0000001}, Cx{1.0000001, 1}, D{5, 5}, E{6, 6};
  struct Case {
    const char* name;
    std::vector<Points> parts;
    std::vector<Points> joined;
  } cases[] = {
      {"A-B B-C D-E", {{A, B}, {B, C}, {D, E}}, {{A, B, C}, {D, E}}},
      {"A-B C'-D (other y)", {{A, B, C}, {Cy, D}}, {{A, B, C}, {Cy, D}}},
      {"A-B C'-D (other x)", {{A, B, C}, {Cx, D}}, {{A, B, C}, {Cx, D}}},
      {"never reversed", {{A, B}, {C, B}}, {{A, B}, {C, B}}},
      {"only consecutive", {{A, B}, {D, E}, {B, C}}, {{A, B}, {D, E}, {B, C}}},
      {"all join", {{A, B}, {B, C}, {C, D}, {D, E}}, {{A, B, C, D, E}}},
      {"back to start", {{A, B}, {B, A}}, {{A, B, A}}},
      {"long parts", {{A, B, C, D}, {D, E, A}}, {{A, B, C, D, E, A}}},
      {"one-point part", {{A, B}, {B}, {B, C}}, {{A, B, C}}},
      {"none join", {{A, B}, {C, D}, {E, A}}, {{A, B}, {C, D}, {E, A}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Texts(JoinReference(c.parts)), Texts(c.joined));  // the table agrees with the rule
    Recorder w;
    // The switch is set before the object begins, because BeginObjectAuto decides there whether
    // the parts are collected as sections.
    w.SetOptimizePLinesSections(true);
    w.Open(1, gisshape::Polyline);
    w.BeginObjectAuto(static_cast<int32_t>(c.parts.size()), "row");
    for (size_t i = 0; i < c.parts.size(); ++i) {
      // Checked before each section, the last one included: the format needs the part count up
      // front, and that count is known only once all sections have been compared.
      EXPECT_TRUE(w.objects.empty()) << "written before the last section";
      TSegments s = Part(c.parts[i]);
      w.WritePartAuto(0, s);
    }
    ASSERT_EQ(w.objects.size(), 1u);
    // The format is told the count after joining, not the announced one. "A-B B-C D-E" is
    // announced with 3 parts and must arrive with 2.
    EXPECT_EQ(w.objects[0].partCount, static_cast<int32_t>(c.joined.size()));
    EXPECT_EQ(w.objects[0].attributes, "row");
    EXPECT_EQ(Texts(w.objects[0].parts), Texts(c.joined));
    EXPECT_EQ(w.objects[0].rings, std::vector<int32_t>(c.joined.size(), 0));
  }
}

// Many objects through one writer, so section slots are reused, grown and overwritten; each
// must come out as the plain rule joins it. Parts carry spare points beyond their last index.
TEST(GISWriteBase, SectionJoiningAgreesWithReferenceAcrossObjects) {
  // A fixed seed keeps the sequence the same from run to run, so a failing object number can be
  // looked up again with the same standard library.
  std::mt19937 rng(7);
  Recorder w;
  w.SetOptimizePLinesSections(true);
  w.Open(0, gisshape::Polyline);
  std::vector<std::vector<Points>> expected;
  for (int object = 0; object < 400; ++object) {
    int parts = std::uniform_int_distribution<int>(1, 9)(rng);
    std::vector<Points> input;
    TFloatPoint last{0, 0};
    for (int p = 0; p < parts; ++p) {
      Points pts;
      // The first part has no predecessor. Later ones start at the previous end about two times in
      // three, which gives runs of joined parts of varying length.
      bool join = p > 0 && rng() % 3 != 0;
      // A start drawn freely from the 5 by 5 grid can still hit the previous end by chance.
      // JoinReference then joins it as well, so the expectation does not depend on the join flag.
      TFloatPoint start = join ? last : TFloatPoint{double(rng() % 5), double(rng() % 5)};
      pts.push_back(start);
      // Zero extra points gives a part of a single point, the case where joining appends nothing.
      int n = std::uniform_int_distribution<int>(0, 4)(rng);
      for (int k = 0; k < n; ++k) pts.push_back({double(rng() % 9), double(rng() % 9)});
      last = pts.back();
      input.push_back(pts);
    }
    // An object with one part is not sectioned and must pass through as it is.
    expected.push_back(parts >= 2 ? JoinReference(input) : input);
    w.BeginObjectAuto(parts, std::to_string(object));
    for (const auto& pts : input) {
      TSegments s = Part(pts);
      s.Points.push_back({99, 99});  // spare room beyond the last index is never written
      w.WritePartAuto(0, s);
    }
  }
  // Equal counts show that every object was flushed by its own last part and none ran into the
  // next.
  ASSERT_EQ(w.objects.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(w.objects[i].attributes, std::to_string(i));
    ASSERT_EQ(Texts(w.objects[i].parts), Texts(expected[i])) << "object " << i;
  }
}

// Sections are used only if the switch is on, the shape is a polyline and more than one part is
// announced. The first row meets all three conditions; each other row breaks one of them.
TEST(GISWriteBase, BeginObjectAutoChoosesSections) {
  struct Case {
    bool optimize;
    int32_t parts;
    uint8_t shape;
    bool sectioned;
  } cases[] = {
      {true, 2, gisshape::Polyline, true},  {true, 1, gisshape::Polyline, false},
      {false, 2, gisshape::Polyline, false}, {true, 2, gisshape::Region, false},
      {true, 2, gisshape::Point, false},
  };
  for (const auto& c : cases) {
    Recorder w;
    w.SetOptimizePLinesSections(c.optimize);
    w.Open(0, c.shape);
    w.BeginObjectAuto(c.parts, "r");
    // A sectioned object reaches the format only when its last section has arrived.
    EXPECT_EQ(w.objects.empty(), c.sectioned) << c.optimize << c.parts << int(c.shape);
    for (int i = 0; i < c.parts; ++i) {
      // Closed rings that also touch end to start.
      TSegments part = Part({{0, 0}, {i + 1.0, 0}, {i + 1.0, 1}, {0, 0}});
      // Being closed lets the region row pass its closing check. As every part starts and ends at
      // (0 0), the sectioned object joins into a single part, while the others keep one part per
      // call.
      w.WritePartAuto(0, part);
    }
    ASSERT_EQ(w.objects.size(), 1u);
    EXPECT_EQ(w.objects[0].parts.size(), c.sectioned ? 1u : size_t(c.parts));
  }
}

// An object begun with BeginObject keeps its parts as they come, even with the switch on.
TEST(GISWriteBase, BeginObjectBypassesSections) {
  Recorder w;
  w.SetOptimizePLinesSections(true);
  w.Open(0, gisshape::Polyline);
  // Both objects receive the same two touching segments, so the way they were begun is the only
  // reason for the different results.
  w.BeginObject(2, "direct");
  w.WriteSegment(0, 0, 0, 1, 1);
  w.WriteSegment(0, 1, 1, 2, 2);
  w.BeginObjectAuto(2, "joined");
  w.WriteSegment(0, 0, 0, 1, 1);
  w.WriteSegment(0, 1, 1, 2, 2);
  ASSERT_EQ(w.objects.size(), 2u);
  EXPECT_EQ(Texts(w.objects[0].parts), (std::vector<std::string>{"(0 0)(1 1)", "(1 1)(2 2)"}));
  EXPECT_EQ(Texts(w.objects[1].parts), (std::vector<std::string>{"(0 0)(1 1)(2 2)"}));
  EXPECT_EQ(w.objects[1].attributes, "joined");
}

TEST(GISWriteBase, OptimizeSwitchIsRefusedWhilePartsArePending) {
  Recorder w;
  w.Open(0, gisshape::Polyline);
  w.SetOptimizePLinesSections(true);
  w.BeginObjectAuto(2, "");
  // One of two announced sections has arrived, so the writer is holding a part that it has not yet
  // passed on.
  w.WriteSegment(0, 0, 0, 1, 1);
  try {
    w.SetOptimizePLinesSections(false);
    ADD_FAILURE() << "no exception";
  } catch (const EGISError& e) {
    EXPECT_STREQ(e.what(), "Can not change the OptimizePLinesSections property during processing sections.");
  }
  // The refused call must leave the old value in place, otherwise the pending section would be
  // finished under the wrong rule.
  EXPECT_TRUE(w.OptimizePLinesSections());
  EXPECT_NO_THROW(w.SetOptimizePLinesSections(true));  // the same value is always allowed
  // The last announced section completes the object and empties the pending list, after which the
  // switch may change again.
  w.WriteSegment(0, 1, 1, 2, 2);
  EXPECT_NO_THROW(w.SetOptimizePLinesSections(false));
  EXPECT_FALSE(w.OptimizePLinesSections());
}

TEST(GISWriteBase, CallingOrderErrors) {
  Recorder w;
  // Two fields are declared, so the third AddField below has no place and must throw.
  w.Open(2, gisshape::Polyline);
  w.AddField("a", gisfield::Integer, 0, 0);
  w.AddField("b", gisfield::Integer, 0, 0);
  EXPECT_THROW(w.AddField("c", gisfield::Integer, 0, 0), EGISError);
  TSegments p = Part({{0, 0}, {1, 1}});
  EXPECT_THROW(w.WritePart(0, p), EGISError);  // no object begun
  w.BeginObject(1, "");
  TSegments empty;
  // A default-built part holds no points. Its refusal does not use up the announced part, as the
  // valid part after it is still accepted.
  EXPECT_THROW(w.WritePartAuto(0, empty), EGISError);
  w.WritePartAuto(0, p);
  // The single announced part has been written, so a further one is refused whether it comes as a
  // part or as a segment.
  EXPECT_THROW(w.WritePartAuto(0, p), EGISError);
  EXPECT_THROW(w.WriteSegment(0, 0, 0, 1, 1), EGISError);
  EXPECT_THROW(Recorder().Open(-1, gisshape::Point), EGISError);
  w.BeginObject(-3, "");  // a negative count is an object without parts
  // That this call is accepted shows that the object with a count of -3 is not left waiting for
  // parts.
  EXPECT_NO_THROW(w.BeginObject(0, ""));
}

TEST(GISWriteBase, WriteLine) {
  Recorder w;
  // A layer without geometry has nowhere to put a line, so WriteLine must drop it silently instead
  // of starting an object.
  w.Open(0, gisshape::None);
  w.WriteLine("x", 0, 0, 1, 1);
  EXPECT_TRUE(w.objects.empty());

  Recorder p;
  // WriteLine makes an object of one part, so it is written at once even though joining is
  // switched on.
  p.SetOptimizePLinesSections(true);
  p.Open(0, gisshape::Polyline);
  p.WriteLine("x", 0.5, 1, 2, 3);
  ASSERT_EQ(p.objects.size(), 1u);
  EXPECT_EQ(p.objects[0].partCount, 1);
  EXPECT_EQ(Texts(p.objects[0].parts), (std::vector<std::string>{"(0.5 1)(2 3)"}));
}

// ---------------------------------------------------------------- densifying

constexpr double kPi = std::numbers::pi;

// Independent reference: the point at fraction t of the great circle from a to b, by spherical
// linear interpolation of unit vectors.
TFloatPoint Slerp(TFloatPoint a, TFloatPoint b, double t) {
  // x is the longitude and y the latitude, both in degrees.
  auto vec = [](TFloatPoint p) {
    double la = p.y * kPi / 180, lo = p.x * kPi / 180;
    return std::array<double, 3>{std::cos(la) * std::cos(lo), std::cos(la) * std::sin(lo), std::sin(la)};
  };
  auto u = vec(a), v = vec(b);
  double dot = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
  // Rounding can push the dot product slightly past 1, where acos would return NaN.
  double omega = std::acos(std::clamp(dot, -1.0, 1.0));
  // Divides by sin(omega), so a and b must be neither equal nor opposite each other on the sphere.
  // The caller meets this because a segment of zero length gets no new points and never asks for
  // one.
  double s0 = std::sin((1 - t) * omega) / std::sin(omega), s1 = std::sin(t * omega) / std::sin(omega);
  double x = s0 * u[0] + s1 * v[0], y = s0 * u[1] + s1 * v[1], z = s0 * u[2] + s1 * v[2];
  return {std::atan2(y, x) * 180 / kPi, std::atan2(z, std::hypot(x, y)) * 180 / kPi};
}

// Length in km on a sphere of radius 6378.13. Ten degrees of the equator give about 1113.2 km.
// Longitudes need no wrapping, as the squared sine is the same for a difference of -340 and of 20
// degrees.
double Haversine(TFloatPoint a, TFloatPoint b) {
  double p1 = a.y * kPi / 180, p2 = b.y * kPi / 180, dl = (b.x - a.x) * kPi / 180;
  double h = std::pow(std::sin((p2 - p1) / 2), 2) + std::cos(p1) * std::cos(p2) * std::pow(std::sin(dl / 2), 2);
  return 2 * 6378.13 * std::asin(std::sqrt(h));
}

// Takes the shorter way round the circle, so 180 and -180 compare as equal and 179.9 against
// -179.9 differs by 0.2, not 359.8.
double LonDiff(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360 - d);
}

TEST(GISWriteBase, DensifyGreatCircle) {
  struct Case {
    const char* name;
    double maxLength;
    Points points;
  } cases[] = {
      {"equator 100 km", 100, {{0, 0}, {10, 0}}},
      {"off", 0, {{0, 0}, {10, 0}}},
      {"short segment", 2000, {{0, 0}, {10, 0}}},
      {"west", 250, {{10, 0}, {-10, 0}}},
      {"meridian north", 300, {{5, -20}, {5, 20}}},
      {"meridian south", 300, {{5, 20}, {5, -20}}},
      {"north-east", 150, {{2.35, 48.85}, {13.4, 52.52}}},
      {"south-west", 500, {{151.2, -33.9}, {115.9, -31.95}}},
      {"across 180", 200, {{170, 10}, {-170, 12}}},
      {"several segments", 120, {{0, 0}, {0.5, 0.5}, {3, 1}, {3, 1}, {-2, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    w.MaxSegmentLength = c.maxLength;
    TSegments part = Part(c.points);
    w.DensifyGreatCircle(part);
    // The part is densified in place, so the result is read back from the same object, up to its
    // new last index.
    const Points out(part.Points.begin(), part.Points.begin() + part.Count + 1);
    // Index in the output of the current segment's start point. It moves on by the new points plus
    // one, which lands on the next original point.
    size_t at = 0;
    for (size_t i = 0; i + 1 < c.points.size(); ++i) {
      TFloatPoint a = c.points[i], b = c.points[i + 1];
      double km = Haversine(a, b);
      // The whole part of length / limit is the number of new points, which cuts the segment into
      // one piece more: 1113.2 / 100 gives 11 points and 12 pieces of about 92.8 km, each under
      // the limit. A limit of 0 turns densifying off, and the repeated point (3 1) has length 0
      // and gets none.
      size_t n = c.maxLength > 0 ? size_t(std::trunc(km / c.maxLength)) : 0;
      ASSERT_TRUE(Same(out[at], a)) << "segment " << i;
      // Stops the test before the loop could read past the end of a result that is too short.
      ASSERT_LE(at + n + 1, out.size());
      for (size_t k = 1; k <= n; ++k) {
        TFloatPoint ref = Slerp(a, b, double(k) / double(n + 1));
        EXPECT_LT(LonDiff(out[at + k].x, ref.x), 1e-9) << k;
        EXPECT_NEAR(out[at + k].y, ref.y, 1e-9) << k;
        // New longitudes are kept in the half-open range from -180 up to, but not including, 180.
        // The row across 180 is the one that puts this to the test.
        EXPECT_GE(out[at + k].x, -180.0);
        EXPECT_LT(out[at + k].x, 180.0);
      }
      at += n + 1;
    }
    // After the last segment the index must rest on the last output point, so no surplus points
    // follow it.
    ASSERT_EQ(at + 1, out.size());
    EXPECT_TRUE(Same(out.back(), c.points.back()));
  }
  // The figure of the rule: 10 degrees of the equator in 100 km pieces get 11 new points.
  Recorder w;
  w.MaxSegmentLength = 100;
  TSegments eq = Part({{0, 0}, {10, 0}});
  w.DensifyGreatCircle(eq);
  // Count is the last index: two original points and 11 new ones make 13 points, numbered 0 to 12.
  ASSERT_EQ(eq.Count, 12);
  for (int k = 0; k <= 12; ++k) {
    EXPECT_NEAR(eq.Points[k].x, 10.0 * k / 12, 1e-12);
    EXPECT_NEAR(eq.Points[k].y, 0, 1e-12);
  }
}

// Parts are densified on their way to the format, directly or after joining.
TEST(GISWriteBase, WritePartAutoDensifies) {
  Recorder direct;
  direct.MaxSegmentLength = 100;
  direct.Open(0, gisshape::Polyline);
  direct.BeginObjectAuto(1, "");
  direct.WriteSegment(0, 0, 0, 10, 0);
  ASSERT_EQ(direct.objects.size(), 1u);
  // The two end points plus 11 new ones.
  EXPECT_EQ(direct.objects[0].parts[0].size(), 13u);

  Recorder joined;
  joined.MaxSegmentLength = 100;
  joined.SetOptimizePLinesSections(true);
  joined.Open(0, gisshape::Polyline);
  joined.BeginObjectAuto(2, "");
  joined.WriteSegment(0, 0, 0, 5, 0);
  joined.WriteSegment(0, 5, 0, 10, 0);
  ASSERT_EQ(joined.objects.size(), 1u);
  ASSERT_EQ(joined.objects[0].parts.size(), 1u);
  // Two segments of 556 km, five new points each.
  EXPECT_EQ(joined.objects[0].parts[0].size(), 13u);
  // Index 6 follows the start point and five new ones. The point where the sections met must
  // survive exactly, not as an interpolated value.
  EXPECT_TRUE(Same(joined.objects[0].parts[0][6], TFloatPoint{5, 0}));
}

TEST(GISWriteBase, DensifyRefusesAbsurdPointCounts) {
  Recorder w;
  // About 1113 km in pieces of 1e-9 km would need some 1e12 points, which must be refused before
  // the part is touched; the Count of 1 below confirms that.
  w.MaxSegmentLength = 1e-9;
  TSegments p = Part({{0, 0}, {10, 0}});
  EXPECT_THROW(w.DensifyGreatCircle(p), EGISError);
  EXPECT_EQ(p.Count, 1);
  w.MaxSegmentLength = 100;
  // A NaN coordinate makes the segment length NaN, which cannot be turned into a point count. The
  // part is then left alone without an exception.
  TSegments nan = Part({{std::nan(""), 0}, {10, 0}});
  w.DensifyGreatCircle(nan);
  EXPECT_EQ(nan.Count, 1);
}

// ---------------------------------------------------------------- factory

TEST(CreateGISWrite, EveryCode) {
  // The files each code writes. No MapInfo TAB library is beside the test programs or on the
  // system's library path, so the TAB code falls back to MIF/MID.
  const std::vector<std::string> mif = {"f.mid", "f.mif"};
  struct Case {
    int code;
    bool array;
    std::vector<std::string> files;
  } cases[] = {{0, false, mif},
               {1, false, {"f.dbf", "f.shp", "f.shx"}},
               {2, false, mif},
               {3, false, {"f.xml", "f.xsd"}},
               {4, false, mif},
               {5, true, {}},
               {6, false, {"f.kml"}},
               {7, false, mif},
               {8, false, mif},
               {9, false, mif},
               {255, false, mif}};
  // Checked first because with a bound library the TAB code would not fall back, and the expected
  // file list for it would be wrong.
  ASSERT_NE(MITABStatus(), mitabstatus::Bound) << "a MapInfo TAB library was found on this machine";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Declared before the writer and therefore destroyed after it, as the array writer refers to
    // this object instead of owning one.
    TGISArray array;
    // The array is passed for every code although only the array format uses it. Codes 7, 8, 9 and
    // 255 check that numbers without a format of their own end up as MIF/MID instead of failing.
    auto w = CreateGISWrite(static_cast<TGISFormat>(c.code), &array);
    ASSERT_NE(w, nullptr);
    if (c.array) {
      auto* a = dynamic_cast<TGISWriteArray*>(w.get());
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(&a->Target(), &array);
      continue;
    }
    if (c.files == mif) {
      EXPECT_NE(dynamic_cast<TGISWriteMIF*>(w.get()), nullptr);
    }
    qxtest::TempDir dir;
    w->BaseFileName = dir.File("f");
    w->Open(1, gisshape::Point);
    w->AddField("A", gisfield::Integer, 0, 0);
    w->WritePoint("1", 1, 2);
    // The files are listed only after Close, since a writer may keep them under temporary names
    // until then. Directory order is unspecified, hence the sort below.
    w->Close();
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.files);
  }
  // The array format has nothing to write into without a target, so a null one is refused at
  // creation. The file formats below need none.
  EXPECT_THROW(CreateGISWrite(gf_Array, nullptr), EGISError);
  EXPECT_NE(dynamic_cast<TGISWriteMIF*>(CreateGISWrite(gf_MIF).get()), nullptr);
  EXPECT_NE(dynamic_cast<TGISWriteSHP*>(CreateGISWrite(gf_SHP).get()), nullptr);
  EXPECT_NE(dynamic_cast<TGISWriteGML2*>(CreateGISWrite(gf_GML2).get()), nullptr);
  EXPECT_NE(dynamic_cast<TGISWriteKML2*>(CreateGISWrite(gf_KML2).get()), nullptr);
}

TEST(CreateGISWrite, DefaultsOfANewWriter) {
  auto w = CreateGISWrite(gf_MIF);
  EXPECT_EQ(w->Pen, DefaultPen);
  EXPECT_EQ(w->Brush, DefaultBrush);
  EXPECT_EQ(w->Symbol, DefaultSymbol);
  EXPECT_TRUE(w->CoordSys.empty());
  EXPECT_EQ(w->EPSGCode, 0);
  // Zero means that parts are not densified unless the caller asks for it.
  EXPECT_EQ(w->MaxSegmentLength, 0);
  EXPECT_FALSE(w->CompactMIF);
  EXPECT_FALSE(w->OptimizePLinesSections());
  EXPECT_FALSE(w->Opened());
}

}  // namespace
