// One table of layers written in every file format and read back by GDAL, an independent
// reader: fields, values, geometry kind, every coordinate, the part and ring structure and the
// coordinate system. GML documents are validated against the schema written beside them and
// KML documents checked for well-formedness, both with xmllint.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "format_layers.h"
#include "gis/qxgiswritegml.h"
#include "gis/qxgiswritekml.h"
#include "gis/qxgiswritemif.h"
#include "gis/qxgiswritemitab.h"
#include "gis/qxgiswriteshp.h"
#include "gis/qxgisxml.h"
#include "qxtest.h"
#include "qxtest_ogr.h"

namespace {

using namespace qx;
using gistest::FormatFeature;
using gistest::FormatLayer;
using qxtest::RunCommand;

struct Format {
  const char* name;
  const char* readExt;      // the file GDAL opens
  const char* tableExt;     // the same for a table-only layer
  const char* openOptions;  // GDAL open options
  double tolerance;         // coordinates; MapInfo stores them on an integer grid
  bool hasSrs;
  std::function<std::unique_ptr<TGISWrite>()> make;
};

// The library under test is ours, bound by its path in the build tree.
const TMITABApi* OurMITAB() {
  static TMITABApi api{};
  static const int status = BindMITABFile(QX_MITAB_LIBRARY, api);
  return status == mitabstatus::Bound ? &api : nullptr;
}

std::vector<Format> Formats() {
  return {
      {"MIF", ".mif", ".mif", "", 1e-12, true, [] { return std::make_unique<TGISWriteMIF>(); }},
      {"shapefile", ".shp", ".dbf", "", 1e-12, false, [] { return std::make_unique<TGISWriteSHP>(); }},
      {"GML", ".xml", ".xml", "-oo FORCE_SRS_DETECTION=YES", 1e-12, true,
       [] { return std::make_unique<TGISWriteGML2>(); }},
      {"KML", ".kml", ".kml", "", 1e-12, true, [] { return std::make_unique<TGISWriteKML2>(); }},
      {"TAB", ".tab", ".tab", "", 1e-6, true, [] { return std::make_unique<TGISWriteMITAB>(*OurMITAB()); }},
  };
}

bool HaveXmlLint();
std::string Validate(const std::string& xml, const std::string& xsd);

// ---- reading ogrinfo's text

struct Node {
  std::vector<Node> kids;
  std::vector<double> xy;  // leaf: x, y of every point (z dropped)
};

Node ParseWktList(const char*& s) {
  Node n;
  ++s;  // '('
  while (*s == ' ') ++s;
  if (*s == '(') {
    while (*s == '(') {
      n.kids.push_back(ParseWktList(s));
      while (*s == ',' || *s == ' ') ++s;
    }
  } else {
    while (*s && *s != ')') {
      std::vector<double> tuple;
      while (*s && *s != ',' && *s != ')') {
        char* end;
        tuple.push_back(std::strtod(s, &end));
        s = end;
        while (*s == ' ') ++s;
      }
      if (tuple.size() >= 2) n.xy.insert(n.xy.end(), tuple.begin(), tuple.begin() + 2);
      if (*s == ',') ++s;
      while (*s == ' ') ++s;
    }
  }
  if (*s == ')') ++s;
  return n;
}

struct Feature {
  std::string kind;  // POINT, LINESTRING, POLYGON (without MULTI and Z)
  std::vector<std::vector<double>> rings;
  std::vector<int> ringsPerPolygon;
  std::map<std::string, std::string> fields;
};

void TakeGeometry(Feature& f, const std::string& wkt) {
  size_t open = wkt.find('(');
  std::string kind = wkt.substr(0, wkt.find(' '));
  const bool multi = kind.rfind("MULTI", 0) == 0;
  f.kind = multi ? kind.substr(5) : kind;
  const char* s = wkt.c_str() + open;
  Node root = ParseWktList(s);
  auto polygon = [&](const Node& p) {
    f.ringsPerPolygon.push_back(static_cast<int>(p.kids.size()));
    for (const Node& r : p.kids) f.rings.push_back(r.xy);
  };
  if (f.kind == "POINT") {
    f.rings.push_back(multi ? root.kids.at(0).xy : root.xy);
  } else if (f.kind == "LINESTRING") {
    if (multi)
      for (const Node& l : root.kids) f.rings.push_back(l.xy);
    else
      f.rings.push_back(root.xy);
  } else if (f.kind == "POLYGON") {
    if (multi)
      for (const Node& p : root.kids) polygon(p);
    else
      polygon(root);
  }
}

// Every feature of every layer, in order: "OGRFeature(" starts one, "  name (type) = value" is
// a field (values running over several lines continue until the next indented line), and an
// indented WKT line is the geometry.
std::vector<Feature> ReadFeatures(const std::string& path, const std::string& options) {
  std::vector<Feature> features;
  std::istringstream in(RunCommand("ogrinfo -ro -al -q " + options + " '" + path + "' 2>&1"));
  std::string line, *open = nullptr;
  static const char* kKinds[] = {"POINT", "LINESTRING", "POLYGON", "MULTIPOINT", "MULTILINESTRING", "MULTIPOLYGON"};
  while (std::getline(in, line)) {
    if (line.rfind("OGRFeature(", 0) == 0) {
      features.emplace_back();
      open = nullptr;
      continue;
    }
    if (line.rfind("Layer name:", 0) == 0) {
      open = nullptr;
      continue;
    }
    if (features.empty()) continue;
    if (line.rfind("  ", 0) != 0) {
      if (open) *open += "\n" + line;
      continue;
    }
    std::string body = line.substr(2);
    bool geometry = false;
    for (const char* kind : kKinds)
      if (body.rfind(std::string(kind) + " (", 0) == 0 || body.rfind(std::string(kind) + " Z (", 0) == 0) geometry = true;
    if (geometry) {
      TakeGeometry(features.back(), body);
      open = nullptr;
      continue;
    }
    size_t paren = body.find(" ("), eq = body.find(") = ");
    if (paren != std::string::npos && eq != std::string::npos && paren < eq) {
      open = &features.back().fields[body.substr(0, paren)];
      *open = body.substr(eq + 4);
    }
  }
  return features;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && (s.front() == '\n' || s.front() == ' ')) s.erase(0, 1);
  return s;
}

bool IsNumeric(uint8_t type) {
  return type == gisfield::Integer || type == gisfield::SmallInt || type == gisfield::Decimal || type == gisfield::Float;
}

// The value as the layer's writers render it in a KML description.
std::string KmlValue(uint8_t type, const std::string& v) {
  if (type == gisfield::Logical) return v == "T" ? "True" : "False";
  return XmlText(v);
}

void ExpectValue(const TFieldInfo& field, const std::string& want, std::string got) {
  SCOPED_TRACE(field.Name);
  if (field.FieldType == gisfield::Date) {
    for (char& c : got)
      if (c == '/') c = '-';
  }
  if (field.FieldType == gisfield::Logical) {
    // 1/0 from readers that know booleans, T/F from dBASE, and the row's own letter from MIF,
    // which copies rows unchanged.
    got = !got.empty() && std::string_view("1TYty").find(got[0]) != std::string_view::npos ? "T" : "F";
  }
  if (IsNumeric(field.FieldType)) {
    double a = std::strtod(want.c_str(), nullptr), b = std::strtod(got.c_str(), nullptr);
    EXPECT_NEAR(b, a, 1e-9 * std::max(1.0, std::fabs(a))) << got;
    return;
  }
  EXPECT_EQ(got, want);
}

void ExpectLayer(const Format& format, const FormatLayer& layer, const std::string& path) {
  std::vector<Feature> got = ReadFeatures(path, format.openOptions);
  ASSERT_EQ(got.size(), layer.Expected.size()) << RunCommand("ogrinfo -ro -al " + path + " 2>&1");
  const bool kml = std::string(format.name) == "KML";
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("feature " + std::to_string(i + 1));
    const FormatFeature& want = layer.Expected[i];
    std::string wantKind = want.Geometry.rfind("MULTI", 0) == 0 ? want.Geometry.substr(5) : want.Geometry;
    EXPECT_EQ(got[i].kind, wantKind);
    ASSERT_EQ(got[i].rings.size(), want.Parts.size());
    for (size_t r = 0; r < want.Parts.size(); ++r) {
      ASSERT_EQ(got[i].rings[r].size(), want.Parts[r].size()) << "part " << r;
      for (size_t k = 0; k < want.Parts[r].size(); ++k)
        EXPECT_NEAR(got[i].rings[r][k], want.Parts[r][k], format.tolerance * std::max(1.0, std::fabs(want.Parts[r][k])))
            << "part " << r << " value " << k;
    }
    if (!want.RingsPerPolygon.empty()) {
      EXPECT_EQ(got[i].ringsPerPolygon, want.RingsPerPolygon);
    }
    if (kml) {
      // The attributes are the placemark's description, one "name : value<br>" per field.
      std::string description;
      for (const TFieldInfo& f : layer.Fields) {
        std::string v;
        for (const auto& [name, value] : want.Fields)
          if (name == f.Name) v = value;
        description += f.Name + " : " + KmlValue(f.FieldType, v) + "<br>";
      }
      EXPECT_EQ(Trim(got[i].fields["description"]), description);
      continue;
    }
    for (const TFieldInfo& f : layer.Fields) {
      auto it = got[i].fields.find(f.Name);
      ASSERT_NE(it, got[i].fields.end()) << f.Name;
      for (const auto& [name, value] : want.Fields)
        if (name == f.Name) ExpectValue(f, value, it->second);
    }
  }
}

class FormatsReadBack : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!qxtest::HaveOgrInfo()) GTEST_SKIP() << "ogrinfo (gdal-bin) is not installed";
  }
};

TEST_P(FormatsReadBack, EveryLayerThroughOgrInfo) {
  const Format format = Formats()[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(format.name);
  if (std::string(format.name) == "TAB") {
    ASSERT_NE(OurMITAB(), nullptr) << "our MITAB library does not bind";
  }
  qxtest::TempDir dir;
  for (const FormatLayer& layer : gistest::FormatLayers()) {
    SCOPED_TRACE(layer.Name);
    auto w = format.make();
    gistest::WriteFormatLayer(layer, *w, dir.File(layer.Name));
    const std::string path = dir.File(layer.Name + (layer.ShapeType == gisshape::None ? format.tableExt : format.readExt));
    ExpectLayer(format, layer, path);
    if (format.hasSrs && layer.ShapeType != gisshape::None && !layer.Expected.empty()) {
      std::string summary = RunCommand("ogrinfo -ro -so -al " + std::string(format.openOptions) + " '" + path + "' 2>&1");
      EXPECT_NE(summary.find("World Geodetic System 1984"), std::string::npos) << summary;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, FormatsReadBack, ::testing::Range(0, 5), [](const auto& info) {
  return std::string(Formats()[static_cast<size_t>(info.param)].name);
});

// Points that come through the part path (BeginObjectAuto and WritePartAuto, as the engine's
// point layers may) are points in every format: the first point of the first part.
TEST(FormatsReadBackPoints, ThroughThePartPath) {
  if (!qxtest::HaveOgrInfo()) GTEST_SKIP() << "ogrinfo (gdal-bin) is not installed";
  for (const Format& format : Formats()) {
    if (std::string(format.name) == "MIF") continue;  // MIF points are written by WritePoint only
    SCOPED_TRACE(format.name);
    qxtest::TempDir dir;
    auto w = format.make();
    w->BaseFileName = dir.File("pp");
    w->CoordSys = gistest::kWgs84;
    w->EPSGCode = 4326;
    w->Open(1, gisshape::Point);
    w->AddField("ID", gisfield::Integer, 0, 0);
    w->BeginObjectAuto(1, "1");
    TSegments one = gistest::Part({{2.5, 48.5}});
    w->WritePartAuto(0, one);
    w->BeginObject(2, "2");
    w->WritePart(0, gistest::Part({{3.5, 49.5}, {9, 9}}));
    w->WritePart(0, gistest::Part({{8, 8}}));
    w->Close();
    const std::vector<Feature> got = ReadFeatures(dir.File(std::string("pp") + format.readExt), format.openOptions);
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(got[i].kind, "POINT");
      ASSERT_EQ(got[i].rings.size(), 1u);
      ASSERT_EQ(got[i].rings[0].size(), 2u);
      EXPECT_NEAR(got[i].rings[0][0], i == 0 ? 2.5 : 3.5, format.tolerance * 10);
      EXPECT_NEAR(got[i].rings[0][1], i == 0 ? 48.5 : 49.5, format.tolerance * 100);
    }
    if (std::string(format.name) == "GML" && HaveXmlLint()) {
      const std::string verdict = Validate(dir.File("pp.xml"), dir.File("pp.xsd"));
      EXPECT_NE(verdict.find(" validates"), std::string::npos) << verdict;
    }
  }
}

// Pens, brushes and symbols that the TAB writer hands to our library reach the files.
TEST(OurMITAB, StylesThroughOgrInfo) {
  if (!qxtest::HaveOgrInfo()) GTEST_SKIP() << "ogrinfo (gdal-bin) is not installed";
  ASSERT_NE(OurMITAB(), nullptr);
  qxtest::TempDir dir;
  for (const FormatLayer& layer : gistest::FormatLayers()) {
    TGISWriteMITAB w(*OurMITAB());
    gistest::WriteFormatLayer(layer, w, dir.File(layer.Name));
  }
  auto info = [&](const char* name) { return RunCommand("ogrinfo -ro -al -q '" + dir.File(name) + "' 2>&1"); };
  const std::string regions = info("regions.tab"), lines = info("lines.tab"), points = info("points.tab");
  EXPECT_NE(regions.find("BRUSH(fc:#0000ff"), std::string::npos) << regions;
  EXPECT_NE(regions.find("PEN(w:2px,c:#ff0000"), std::string::npos) << regions;
  EXPECT_NE(regions.find("BRUSH(fc:#ffffff"), std::string::npos) << regions;
  EXPECT_NE(lines.find("PEN(w:2px,c:#0000ff"), std::string::npos) << lines;
  EXPECT_NE(lines.find("PEN(w:3px,c:#00ff00"), std::string::npos) << lines;
  EXPECT_NE(points.find("c:#000000,s:12pt,id:\"mapinfo-sym-33"), std::string::npos) << points;
  EXPECT_NE(points.find("c:#ff0000,s:8pt,id:\"mapinfo-sym-35"), std::string::npos) << points;
}

// The library exports exactly the entry points the TAB writer binds, under the name and with the
// version number it looks for.
TEST(OurMITAB, ExportsExactlyTheBoundEntryPoints) {
  const std::string path = QX_MITAB_LIBRARY;
  EXPECT_EQ(path.substr(path.size() - 17), "libmitab.so.1.0.1");
  if (std::system("nm --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nm (binutils) is not installed";
  const std::string symbols =
      RunCommand("nm -D --defined-only '" + path + "' | awk '$2 ~ /^[TWVDBR]$/ {print $3}' | sort");
  EXPECT_EQ(symbols,
            "mitab_c_add_field\nmitab_c_close\nmitab_c_create\nmitab_c_create_feature\nmitab_c_destroy_feature\n"
            "mitab_c_getlibversion\nmitab_c_set_brush\nmitab_c_set_field\nmitab_c_set_pen\nmitab_c_set_points\n"
            "mitab_c_set_symbol\nmitab_c_write_feature\n");
  ASSERT_NE(OurMITAB(), nullptr);
  EXPECT_EQ(OurMITAB()->getlibversion(), kMITABVersion);
}

// Our library answers a caller's mistakes with failure results, never a crash.
TEST(OurMITAB, RefusesWhatItCannotDo) {
  const TMITABApi* api = OurMITAB();
  ASSERT_NE(api, nullptr);
  qxtest::TempDir dir;
  EXPECT_EQ(api->create(dir.File("a.tab").c_str(), "tab", "CoordSys Nonsense 77", 0, 0, 0, 0), nullptr);
  EXPECT_EQ(api->create(dir.File("no/such/folder/a.tab").c_str(), "tab", "", 0, 0, 0, 0), nullptr);
  EXPECT_EQ(api->create("", "tab", "", 0, 0, 0, 0), nullptr);
  mitab_handle h = api->create(dir.File("b.tab").c_str(), "tab", "CoordSys Earth Projection 1, 104", 90, -90, 180, -180);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(api->add_field(h, "x", 9, 10, 0, 0, 0), -1);
  EXPECT_EQ(api->add_field(h, "n", 2, 0, 0, 0, 0), 0);
  EXPECT_EQ(api->add_field(nullptr, "n", 2, 0, 0, 0, 0), -1);
  EXPECT_EQ(api->create_feature(h, 4), nullptr);  // text objects are not offered
  EXPECT_EQ(api->write_feature(h, nullptr), 0);
  mitab_feature f = api->create_feature(h, mitabfeature::Point);
  ASSERT_NE(f, nullptr);
  api->set_field(f, 5, "1");  // no such field: ignored
  api->set_field(f, 0, "42");
  double x = 7.5, y = 47.25;
  api->set_points(f, 0, 1, &x, &y);
  EXPECT_EQ(api->write_feature(h, f), 1);
  api->destroy_feature(f);
  api->close(h);
  const std::string text = RunCommand("ogrinfo -ro -al -q '" + dir.File("b.tab") + "' 2>&1");
  EXPECT_NE(text.find("n (Integer) = 42"), std::string::npos) << text;
  EXPECT_NE(text.find("POINT (7.5"), std::string::npos) << text;  // on the table's coordinate grid
  EXPECT_NE(text.find(" 47.25)"), std::string::npos) << text;
}

// ---- xmllint

bool HaveXmlLint() { return std::system("xmllint --version >/dev/null 2>&1") == 0; }

// xmllint's verdict on `xml` against `xsd`, with the GML schemas taken from the copy in the
// source tree and no network access.
std::string Validate(const std::string& xml, const std::string& xsd) {
  const std::string catalog = qxtest::SourcePath("tests/gis/gml212/catalog.xml");
  return RunCommand("XML_CATALOG_FILES='" + catalog + "' xmllint --nonet --noout --schema '" + xsd + "' '" + xml +
                    "' 2>&1");
}

TEST(GMLSchema, EveryLayerValidatesAgainstItsSchema) {
  if (!HaveXmlLint()) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
  qxtest::TempDir dir;
  for (const FormatLayer& layer : gistest::FormatLayers()) {
    SCOPED_TRACE(layer.Name);
    TGISWriteGML2 w;
    gistest::WriteFormatLayer(layer, w, dir.File(layer.Name));
    const std::string verdict = Validate(dir.File(layer.Name + ".xml"), dir.File(layer.Name + ".xsd"));
    EXPECT_NE(verdict.find(" validates"), std::string::npos) << verdict;
  }
}

// The check above means something: a document that breaks its schema is refused.
TEST(GMLSchema, ValidationRefusesAWrongValue) {
  if (!HaveXmlLint()) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
  qxtest::TempDir dir;
  TGISWriteGML2 w;
  w.BaseFileName = dir.File("v");
  w.Open(1, gisshape::Point);
  w.AddField("N", gisfield::Integer, 0, 0);
  w.WritePoint("twelve", 1, 2);
  w.Close();
  const std::string verdict = Validate(dir.File("v.xml"), dir.File("v.xsd"));
  EXPECT_NE(verdict.find("fails to validate"), std::string::npos) << verdict;
}

TEST(KMLDocument, EveryLayerIsWellFormed) {
  if (!HaveXmlLint()) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
  qxtest::TempDir dir;
  for (const FormatLayer& layer : gistest::FormatLayers()) {
    SCOPED_TRACE(layer.Name);
    TGISWriteKML2 w;
    gistest::WriteFormatLayer(layer, w, dir.File(layer.Name));
    EXPECT_EQ(RunCommand("xmllint --nonet --noout '" + dir.File(layer.Name + ".kml") + "' 2>&1"), "");
  }
}

// Text that is not UTF-8 (Windows-1252 from older data) still gives documents that parse, and
// GDAL reads the letters it meant.
TEST(XmlDocuments, Windows1252TextIsTranscoded) {
  if (!HaveXmlLint() || !qxtest::HaveOgrInfo()) GTEST_SKIP() << "xmllint or ogrinfo is not installed";
  qxtest::TempDir dir;
  const std::string value = "Stra\xDF" "e \x80 5\x01";  // "Straße € 5" and a control character
  for (int kml = 0; kml < 2; ++kml) {
    std::unique_ptr<TGISWrite> w;
    if (kml)
      w = std::make_unique<TGISWriteKML2>();
    else
      w = std::make_unique<TGISWriteGML2>();
    w->BaseFileName = dir.File(kml ? "k" : "g");
    w->Open(1, gisshape::Point);
    w->AddField("Name", gisfield::Char, 20, 0);
    w->WritePoint(GISQuotedStr(value), 1, 2);
    w->Close();
    const std::string path = dir.File(kml ? "k.kml" : "g.xml");
    EXPECT_EQ(RunCommand("xmllint --nonet --noout '" + path + "' 2>&1"), "");
    std::vector<Feature> got = ReadFeatures(path, "");
    ASSERT_EQ(got.size(), 1u);
    if (kml)
      EXPECT_EQ(Trim(got[0].fields["description"]), "Name : Stra\xC3\x9F" "e \xE2\x82\xAC 5 <br>");
    else
      EXPECT_EQ(got[0].fields["Name"], "Stra\xC3\x9F" "e \xE2\x82\xAC 5 ");
  }
}

}  // namespace
