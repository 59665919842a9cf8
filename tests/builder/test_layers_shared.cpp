// Networks from the shared OSM road layers (shared/data beside the project, split layers) in
// shapefile, MIF/MID and TAB: link and node counts as the data's README gives them, identical core
// files from the shapefile and the MIF/MID copy, the same topology from the TAB copy, and every
// link's per-link values read back through the engine against the features as GDAL's ogrinfo
// reads them. Without the shared data: a failure under CI, a skip elsewhere; without ogrinfo the
// values are not compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "layer_checks.h"
#include "qxtest_ogr.h"
#include "qxtest_shared.h"

namespace {

const char* kStem = "roads_split";

struct Area {
  const char* name;
  int32_t links, nodes;  // the README's counts of the split layer (nodes: distinct end positions)
};
void PrintTo(const Area& a, std::ostream* os) { *os << a.name; }

using qxtest::HaveOgrInfo;
using qxtest::RunCommand;

// Every feature of a shapefile as ogrinfo reads it (link k = feature k - 1).
std::map<int32_t, layers::LinkValues> OgrValues(const std::string& shp) {
  std::map<int32_t, layers::LinkValues> out;
  std::istringstream in(RunCommand("ogrinfo -ro -al -q -geom=NO '" + shp + "' 2>/dev/null"));
  std::string line;
  layers::LinkValues* v = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("OGRFeature(", 0) == 0) {
      v = &out[std::stoi(line.substr(line.find("):") + 2)) + 1];
      continue;
    }
    if (!v) continue;
    auto value = [&](const char* field) -> const char* {
      const std::string key = std::string("  ") + field + " (";
      if (line.rfind(key, 0) != 0) return nullptr;
      return line.c_str() + line.find(") = ") + 4;
    };
    if (const char* t = value("osm_id")) v->osmId = std::stoll(t);
    if (const char* t = value("name")) v->name = std::string(t) == "(null)" || *t == 0 ? " " : t;
    if (const char* t = value("attr")) v->attr = std::stoi(t);
    if (const char* t = value("hier")) v->hier = std::stoi(t);
  }
  return out;
}

// A UTF-8 text in Windows-1252 (the MapInfo copies' character set); false when a character has no
// place there.
bool Utf8ToCp1252(const std::string& in, std::string& out) {
  static const uint16_t k80[32] = {0x20AC, 0x81, 0x201A, 0x192, 0x201E, 0x2026, 0x2020, 0x2021, 0x2C6, 0x2030, 0x160,
                                   0x2039, 0x152, 0x8D, 0x17D, 0x8F, 0x90, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                   0x2013, 0x2014, 0x2DC, 0x2122, 0x161, 0x203A, 0x153, 0x9D, 0x17E, 0x178};
  out.clear();
  for (size_t i = 0; i < in.size();) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    uint32_t u = c;
    size_t n = 1;
    if (c >= 0xF0) return false;
    if (c >= 0xE0 && i + 2 < in.size()) {
      u = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(in[i + 1]) & 0x3Fu) << 6) | (static_cast<unsigned char>(in[i + 2]) & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < in.size()) {
      u = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3Fu);
      n = 2;
    }
    i += n;
    if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
      out += static_cast<char>(u);
      continue;
    }
    const uint16_t* hit = std::find(k80, k80 + 32, u);
    if (hit == k80 + 32) return false;
    out += static_cast<char>(0x80 + (hit - k80));
  }
  return true;
}

class SharedLayer : public ::testing::TestWithParam<Area> {};

}  // namespace

TEST_P(SharedLayer, BuildsInEveryFormat) {
  const Area& a = GetParam();
  const std::string src = qxtest::SharedDataDir() + "/osm-" + a.name + "/";
  QX_REQUIRE_SHARED_DATA(src + kStem + ".shp");
  std::map<std::string, qxtest::TempDir> dirs;
  std::vector<std::string> formats;
  for (const char* ext : {"shp", "mif", "tab"}) {
    if (!qx::platform::FileExists(src + kStem + "." + ext)) continue;
    SCOPED_TRACE(ext);
    formats.push_back(ext);
    const std::string dir = dirs[ext].Dir();
    layers::CopyLayer(src, kStem, dir);
    ASSERT_EQ(layers::Build(dir, kStem, ext, layers::MifCoordsys(src + kStem + ".mif")), 0);
    const fx::Loaded l = fx::Load(dir, qx::LatLong);
    EXPECT_EQ(l.links, a.links);
    EXPECT_EQ(l.nodes, a.nodes);
  }
  ASSERT_TRUE(dirs.count("mif"));
  for (const char* f : {"node.bin", "link.bin", "coord.bin", "dist.bin", "coord3.bin", "spatialindex.bin"})
    EXPECT_EQ(qxtest::ReadBytes(dirs["shp"].Dir() + f), qxtest::ReadBytes(dirs["mif"].Dir() + f)) << f;
  if (dirs.count("tab"))
    layers::ExpectSameTopology(dirs["mif"].Dir(), dirs["tab"].Dir(), layers::TabQuantum(dirs["tab"].Dir() + kStem + ".map"));

  if (!HaveOgrInfo()) GTEST_SKIP() << "ogrinfo not available";
  const auto values = OgrValues(src + kStem + ".shp");
  ASSERT_EQ(values.size(), static_cast<size_t>(a.links));
  const layers::Columns c = layers::ColumnsOf(src + kStem + ".dbf");
  for (const std::string& ext : formats) {
    SCOPED_TRACE(ext);
    layers::BuildPerLink(dirs[ext].Dir(), kStem, ext, c);
    // The MapInfo copies hold the names in Windows-1252 (Malta: ISO-8859-3, whose names are
    // compared where they are ASCII).
    const bool malta = std::string(a.name) == "malta";
    std::map<int32_t, layers::LinkValues> compared;
    for (auto [k, v] : values) {
      std::string name;
      if (ext != "shp" && !(Utf8ToCp1252(v.name, name) && (!malta || name == v.name))) continue;
      if (ext != "shp") v.name = name;
      compared[k] = v;
    }
    if (malta)
      EXPECT_GT(compared.size(), values.size() * 8 / 10);
    else
      EXPECT_EQ(compared.size(), values.size());
    layers::ExpectReadBack(dirs[ext].Dir(), compared, ext != "mif");
  }
}

INSTANTIATE_TEST_SUITE_P(Osm, SharedLayer,
                         ::testing::Values(Area{"monaco", 2831, 2344}, Area{"andorra", 2050, 1731},
                                           Area{"liechtenstein", 3963, 3483}, Area{"baltimore", 8332, 5648},
                                           Area{"malta", 33558, 25558}),
                         [](const auto& info) { return std::string(info.param.name); });

// A TAB layer written by GDAL (an independent writer) from a MIF layer: short polylines come out
// compressed, long ones run through chains of coordinate blocks, multi-section polylines become
// objects of another kind. The TAB build gives the MIF build's network within the TAB quantum.
TEST(TabFromOgr, CompressedObjectsAndBlockChains) {
  if (!HaveOgrInfo()) GTEST_SKIP() << "GDAL not available";
  qxtest::TempDir tmp;
  std::string mif =
      "Version 300\nCharset \"WindowsLatin1\"\nDelimiter \",\"\nCoordSys NonEarth Units \"m\" Bounds (0, 0) (100, 100)\n"
      "Columns 1\n  id Integer\nData\n\n";
  std::string mid;
  int id = 0;
  auto add = [&](const std::string& object) {
    mif += object;
    mid += std::to_string(++id) + "\n";
  };
  for (int i = 0; i < 300; ++i) {
    const double x = 10 + (i % 20) * 0.5, y = 10 + (i / 20) * 0.5;
    char b[256];
    if (i % 3 == 0) {
      std::snprintf(b, sizeof b, "Line %.4f %.4f %.4f %.4f\n", x, y, x + 0.0007, y + 0.0003);
    } else {
      std::snprintf(b, sizeof b, "Pline 4\n%.4f %.4f\n%.4f %.4f\n%.4f %.4f\n%.4f %.4f\n", x, y, x + 0.0004, y + 0.0002,
                    x + 0.0008, y, x + 0.0011, y + 0.0009);
    }
    add(b);
    if (i % 50 == 0) add("Point 1 1\n");
    if (i % 70 == 0) add("Pline Multiple 2\n  2\n1 1\n2 2\n  2\n3 3\n4 4\n");
    if (i % 40 == 0) {
      std::string long_line = "Pline 300\n";
      for (int v = 0; v < 300; ++v) {
        std::snprintf(b, sizeof b, "%.4f %.4f\n", 20 + v * 0.25, 60 + (v % 7) * 0.125 + i * 0.01);
        long_line += b;
      }
      add(long_line);
    }
  }
  qxtest::WriteText(tmp.File("src.mif"), mif);
  qxtest::WriteText(tmp.File("src.mid"), mid);
  ASSERT_EQ(std::system(("cd '" + tmp.Dir() + "' && ogr2ogr -f 'MapInfo File' -lco BOUNDS=0,0,100,100 out.tab src.mif 2>/dev/null").c_str()), 0);
  qxtest::TempDir a, b;
  for (const char* e : {"mif", "mid"}) std::filesystem::copy_file(tmp.File(std::string("src.") + e), a.File(std::string("src.") + e));
  for (const char* e : {"tab", "map", "id", "dat"}) std::filesystem::copy_file(tmp.File(std::string("out.") + e), b.File(std::string("src.") + e));

  // The object kinds GDAL chose.
  const auto map = qxtest::ReadBytes(b.File("src.map")), ids = qxtest::ReadBytes(b.File("src.id"));
  std::map<int, int> kinds;
  for (size_t i = 0; i + 4 <= ids.size(); i += 4) ++kinds[map[static_cast<size_t>(qxtest::Get<int32_t>(ids, i))]];
  EXPECT_GT(kinds[5], 50) << "lines";
  EXPECT_GT(kinds[7], 100) << "compressed polylines";
  EXPECT_GT(kinds[8], 5) << "polylines";

  qx::builder::TQXnetBuilder net;
  net.SetCoord(qx::XYm);
  net.SetDirectory(a.Dir());
  ASSERT_EQ(net.NWcreateMIF("src", false), 0);
  net.SetDirectory(b.Dir());
  ASSERT_EQ(net.NWcreateTAB("src", false), 0);
  // A TAB layer has no report line for parts: its multi-section polylines are not polylines.
  std::vector<std::string> problems = fx::ProblemLines(a.Dir());
  EXPECT_EQ(problems.size(), 11u);
  for (std::string& l : problems)
    if (l.rfind("(3) ", 0) == 0) l = "(2) " + l.substr(4, l.find(" has ") - 4) + " is not a polyline - skipped";
  EXPECT_EQ(problems, fx::ProblemLines(b.Dir()));
  const double quantum = layers::TabQuantum(b.File("src.map"));
  EXPECT_NEAR(quantum, 100 / 2e9, 1e-12);
  const fx::Loaded la = fx::Load(a.Dir()), lb = fx::Load(b.Dir());
  ASSERT_EQ(la.links, lb.links);
  EXPECT_EQ(la.nodes, lb.nodes);
  for (int32_t k = 0; k < la.links; ++k) {
    ASSERT_EQ(la.polylines[static_cast<size_t>(k)].size(), lb.polylines[static_cast<size_t>(k)].size()) << k + 1;
    for (size_t i = 0; i < la.polylines[static_cast<size_t>(k)].size(); ++i)
      ASSERT_NEAR(la.polylines[static_cast<size_t>(k)][i], lb.polylines[static_cast<size_t>(k)][i], quantum) << k + 1;
  }
}
