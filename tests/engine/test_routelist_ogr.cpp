// Route-list layers read back with GDAL's ogrinfo: the fields and values of the driving
// directions as written in the MapInfo and shapefile formats.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/qxroutelist.h"
#include "qxtest_ogr.h"
#include "routelist_fixture.h"

using namespace qx;
using namespace qxlist;

namespace {
// A line "  NAME (TYPE) = VALUE" of ogrinfo's listing, whatever type name the driver reports.
bool HasValue(const std::string& info, const std::string& name, const std::string& value) {
  size_t at = 0;
  // The field repeats for every feature listed, so the scan goes on until one of them carries the
  // value. The two leading spaces and the " (" keep a longer field name that contains this one
  // from matching.
  while ((at = info.find("  " + name + " (", at)) != std::string::npos) {
    const size_t end = info.find('\n', at);
    const std::string line = info.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t eq = line.find(") = ");
    if (eq != std::string::npos) {
      const std::string got = line.substr(eq + 4);
      if (got == value) return true;
      // numbers as the driver prints them (60 or 60.00000000)
      char* e1 = nullptr;
      char* e2 = nullptr;
      const double a = std::strtod(got.c_str(), &e1), b = std::strtod(value.c_str(), &e2);
      // Both strings must be consumed to their end, so "12:00 PM", where strtod stops at the
      // colon, can match only as text. An empty field would parse as 0 and is ruled out.
      if (e1 && *e1 == 0 && e2 && *e2 == 0 && !got.empty() && a == b) return true;
    }
    // Steps past the indent, the name and the space after it, so the next find cannot return the
    // same match.
    at += name.size() + 3;
  }
  return false;
}
}  // namespace

// Each check asks only that some feature holds the value; neither the order of the directions nor
// which values share a feature is tested.
TEST(RouteListOgr, DirectionsReadBack) {
  if (!qxtest::HaveOgrInfo()) {
    // FAIL returns from the test, so the skip below is reached only when CI is not set.
    if (std::getenv("CI")) FAIL() << "ogrinfo is missing";
    GTEST_SKIP() << "ogrinfo is missing";
  }
  for (TGISFormat format : {gf_MIF, gf_SHP}) {
    Streets s;
    MakeStreets(s);
    TQXcalc c;
    c.SetNet(&s.t.n);
    c.SetFastest();
    ASSERT_EQ(c.ExtraVarCreate(), 0);
    c.SetGISFormat(format);
    c.SetSharpTurnDrivingDirections(30);
    c.NodeListSet(1, s.A);
    c.NodeListSet(2, s.G);
    c.POIAdd(1, 0.5, "Cafe \"Central\"");
    qxtest::TempDir out;
    double d, t;
    ASSERT_EQ(c.RouteList(out.File("dirs"), 3, 1, 2, 3, 0, 0.5, 2, false, 1, d, t), 0);
    const std::string file = out.File(format == gf_MIF ? "dirs.mif" : "dirs.shp");
    const std::string info = qxtest::RunCommand("ogrinfo -ro -al -q '" + file + "' 2>&1");
    const std::string what = format == gf_MIF ? "MIF" : "SHP";
    EXPECT_TRUE(HasValue(info, "Turn", "362")) << what << "\n" << info;
    EXPECT_TRUE(HasValue(info, "Turn", "300")) << what;
    EXPECT_TRUE(HasValue(info, "Turn", "-4")) << what;
    EXPECT_TRUE(HasValue(info, "Turn", "-3")) << what;
    EXPECT_TRUE(HasValue(info, "Name", "Cafe \"Central\"")) << what;
    EXPECT_TRUE(HasValue(info, "Name", "East St")) << what;
    EXPECT_TRUE(HasValue(info, "TimeStamp", "12:00 PM")) << what;
    EXPECT_NE(info.find("LINESTRING"), std::string::npos) << what;
    EXPECT_TRUE(HasValue(info, "Speed", "60")) << what;
  }
}
