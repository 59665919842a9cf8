// Reads every golden MIF/MID layer back with GDAL's ogrinfo, an independent reader, and checks
// geometry kind, every coordinate and every attribute value.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "gis_layers.h"
#include "qxtest.h"
#include "qxtest_ogr.h"

namespace {

// Runs ogrinfo on each golden layer and turns its text into Feature records, which are compared in
// file order with the Expected list of the same layer. ReadWithOgr does the parsing and Numbers
// flattens a geometry into one list of coordinates, so the sequence of values is kept but not
// where a part begins. The style test skips the parsing and searches the raw text instead. Both
// tests are skipped where ogrinfo is not installed.
struct Feature {
  std::string geometry;
  std::vector<double> coords;
  std::map<std::string, std::string> fields;
};

using qxtest::HaveOgrInfo;
using qxtest::RunCommand;

// Error output is merged into the result, so a failed expectation that prints this text also shows
// what ogrinfo complained about.
std::string OgrInfo(const std::string& path) { return RunCommand("ogrinfo -ro -al -q '" + path + "' 2>&1"); }

std::string Golden(const std::string& file) { return qxtest::SourcePath("tests/gis/golden/" + file); }

// Brackets, commas and blanks are skipped, and strtod takes an exponent with its number: "0
// 1.5e-6,2 3))" gives 0, 1.5e-6, 2, 3.
std::vector<double> Numbers(const std::string& wkt) {
  std::vector<double> v;
  const char* s = wkt.c_str();
  while (*s) {
    if ((*s >= '0' && *s <= '9') || *s == '-' || *s == '.') {
      char* end;
      v.push_back(std::strtod(s, &end));
      s = end;
    } else {
      ++s;
    }
  }
  return v;
}

// The features of `ogrinfo -al -q`: attribute lines "  name (type) = value" and one WKT line.
std::vector<Feature> ReadWithOgr(const std::string& path) {
  std::vector<Feature> features;
  std::istringstream in(OgrInfo(path));
  std::string line;
  static const char* kKinds[] = {"POINT", "LINESTRING", "MULTILINESTRING", "POLYGON", "MULTIPOLYGON"};
  while (std::getline(in, line)) {
    if (line.rfind("OGRFeature(", 0) == 0) {
      features.emplace_back();
      continue;
    }
    // Text before the first feature has no record to go to, and back() on an empty vector is
    // undefined.
    if (features.empty() || line.rfind("  ", 0) != 0) continue;
    std::string body = line.substr(2);
    bool geometry = false;
    for (const char* kind : kKinds) {
      // The bracket belongs to the prefix, so a kind matches only as the whole word at the start
      // of the line; "MULTIPOLYGON (" is not taken for "POLYGON (".
      std::string k = std::string(kind) + " (";
      if (body.rfind(k, 0) == 0) {
        features.back().geometry = kind;
        features.back().coords = Numbers(body.substr(k.size()));
        geometry = true;
      }
    }
    if (geometry) continue;
    // For "Cost (Real) = 1.5" open is 4 and eq is 10, so the name is "Cost" and the value starts
    // at 14.
    size_t open = body.find(" ("), eq = body.find(") = ");
    if (open != std::string::npos && eq != std::string::npos && open < eq)
      features.back().fields[body.substr(0, open)] = body.substr(eq + 4);
  }
  return features;
}

TEST(GISWriteMIFReadBack, GoldenFilesThroughOgrInfo) {
  if (!HaveOgrInfo()) GTEST_SKIP() << "ogrinfo (gdal-bin) is not installed";
  for (const auto& layer : gistest::GoldenLayers()) {
    SCOPED_TRACE(layer.Name);
    std::string path = Golden(layer.Name + ".mif");
    std::vector<Feature> got = ReadWithOgr(path);
    // This must stop the test, because the loop indexes Expected by the number of features read.
    ASSERT_EQ(got.size(), layer.Expected.size()) << OgrInfo(path);
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("feature " + std::to_string(i + 1));
      const auto& want = layer.Expected[i];
      EXPECT_EQ(got[i].geometry, want.Geometry);
      ASSERT_EQ(got[i].coords.size(), want.Coords.size());
      // The tolerance is relative with a floor of 1e-12: a coordinate of 500000 may differ by
      // 5e-7, one below 1 by 1e-12.
      for (size_t k = 0; k < want.Coords.size(); ++k)
        EXPECT_NEAR(got[i].coords[k], want.Coords[k], 1e-12 * std::max(1.0, std::fabs(want.Coords[k]))) << k;
      std::map<std::string, std::string> fields(want.Fields.begin(), want.Fields.end());
      // Dropped on both sides so that it cannot make the maps differ; styles have their own test
      // below.
      fields.erase("Style");
      got[i].fields.erase("Style");
      EXPECT_EQ(got[i].fields, fields);
    }
  }
}

// Styles as GDAL understands them: pen and brush colours, symbol shape and size.
TEST(GISWriteMIFReadBack, StylesThroughOgrInfo) {
  if (!HaveOgrInfo()) GTEST_SKIP() << "ogrinfo (gdal-bin) is not installed";
  std::string regions = OgrInfo(Golden("regions.mif"));
  EXPECT_NE(regions.find("BRUSH(fc:#0000ff,bc:#ffffff"), std::string::npos) << regions;
  EXPECT_NE(regions.find("PEN(w:2px,c:#ff0000"), std::string::npos) << regions;
  std::string points = OgrInfo(Golden("points.mif"));
  EXPECT_NE(points.find("mapinfo-sym-33"), std::string::npos) << points;
  EXPECT_NE(points.find("c:#ff0000,s:8pt,id:\"mapinfo-sym-35"), std::string::npos) << points;
  std::string lines = OgrInfo(Golden("lines.mif"));
  EXPECT_NE(lines.find("PEN(w:2px,c:#0000ff"), std::string::npos) << lines;
  EXPECT_NE(lines.find("PEN(w:3px,c:#00ff00"), std::string::npos) << lines;
}

}  // namespace
