// The attribute tables of the shared road data (.dbf of the shapefiles, .dat of the TAB layers)
// read by TDatFile and by GDAL's ogrinfo, value by value. Skips when ogrinfo is absent; without the
// data, a failure under CI and a skip elsewhere.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "common/qxascii.h"
#include "builder/qxdatfile.h"
#include "qxtest_ogr.h"
#include "qxtest_shared.h"

using namespace qx::builder;

namespace {

const std::string kData = qxtest::SharedDataDir();

using qx::ascii::Upper;
using qxtest::HaveOgrInfo;
using qxtest::RunCommand;

// Both parts stay as ogrinfo prints them; the test picks the comparison by the type name.
struct Value {
  std::string type;
  std::string text;
};
using Feature = std::map<std::string, Value>;

// "  name (Type) = value" lines of `ogrinfo -al -q`, one map per feature.
std::vector<Feature> ReadWithOgr(const std::string& path) {
  // The order of the features matters: the test takes element r - 1 as record r of the table.
  std::vector<Feature> features;
  std::istringstream in(RunCommand("ogrinfo -ro -al -q -geom=NO '" + path + "' 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("OGRFeature(", 0) == 0) {
      features.emplace_back();
      continue;
    }
    // Lines before the first feature are dropped, since there is no map yet to put them in.
    if (features.empty() || line.size() < 3 || line[0] != ' ' || line[1] != ' ') continue;
    // The first match of each mark is taken, so brackets inside a value do no harm. In "  NAME
    // (String) = x" open is 6 and eq is 14: the name is 4 characters from 2, the type 6 characters
    // from 8 and the text starts at 18. Names are upper-cased to match those TDatFile gives.
    const size_t open = line.find(" ("), eq = line.find(") = ");
    if (open == std::string::npos || eq == std::string::npos || eq < open) continue;
    features.back()[Upper(line.substr(2, open - 2))] = {line.substr(open + 2, eq - open - 2), line.substr(eq + 4)};
  }
  return features;
}

// Windows-1252 bytes as UTF-8.
std::string Cp1252ToUtf8(const std::string& s) {
  // Indexed by byte - 0x80. Bytes from 0xA0 up equal their code points and need no table.
  static const uint16_t k80[32] = {0x20AC, 0x81, 0x201A, 0x192, 0x201E, 0x2026, 0x2020, 0x2021, 0x2C6, 0x2030, 0x160,
                                   0x2039, 0x152, 0x8D, 0x17D, 0x8F, 0x90, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                   0x2013, 0x2014, 0x2DC, 0x2122, 0x161, 0x203A, 0x153, 0x9D, 0x17E, 0x178};
  std::string out;
  for (unsigned char c : s) {
    const uint32_t u = c < 0x80 ? c : c < 0xA0 ? k80[c - 0x80] : c;
    // Three bytes are enough, as no code point here passes 0xFFFF. For example 0xE9 gives 0xC0 | 3
    // = 0xC3 and 0x80 | 0x29 = 0xA9.
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

std::vector<std::string> Tables() {
  std::vector<std::string> tables;
  std::error_code ec;
  // Runs while the tests are being instantiated, so a missing folder gives an empty list through
  // the error code rather than an exception.
  if (!std::filesystem::is_directory(kData, ec)) return tables;
  for (const auto& area : std::filesystem::directory_iterator(kData, ec)) {
    if (area.path().filename().string().rfind("osm-", 0) != 0) continue;
    for (const char* layer : {"roads", "roads_split"})
      for (const char* ext : {".dbf", ".tab"})
        if (std::filesystem::exists(area.path() / (std::string(layer) + ext)))
          tables.push_back((area.path() / (std::string(layer) + ext)).string());
  }
  // Directory order is unspecified; sorting keeps the order of the tests stable between runs.
  std::sort(tables.begin(), tables.end());
  return tables;
}

class SharedTable : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(SharedTable, ReadsAsOgrinfoDoes) {
  if (!HaveOgrInfo()) GTEST_SKIP() << "ogrinfo not available";
  const std::string path = GetParam();
  // A MapInfo layer is named by its .tab for ogrinfo, while TDatFile is given the .dat of the same
  // stem.
  const bool mapinfo = path.size() > 4 && path.substr(path.size() - 4) == ".tab";
  const std::string table = mapinfo ? path.substr(0, path.size() - 4) + ".dat" : path;
  TDatFile t;
  t.OpenForRead(table);
  ASSERT_TRUE(t.Opened());
  const auto features = ReadWithOgr(path);
  ASSERT_EQ(static_cast<size_t>(t.RecordCount()), features.size());
  // Without this, a run in which both readers returned nothing would pass.
  ASSERT_GT(features.size(), 100u);
  const Feature& first = features.front();
  ASSERT_EQ(first.size(), t.FieldCount());
  size_t values = 0;
  for (uint16_t q = 1; q <= t.FieldCount(); ++q) {
    const TDatField& f = t.Field(q);
    // Columns are matched by name, so the two readers need not list them in the same order.
    const auto it = first.find(f.Name);
    ASSERT_NE(it, first.end()) << f.Name;
    for (int32_t r = 1; r <= t.RecordCount(); ++r) {
      const Value& v = features[static_cast<size_t>(r) - 1].at(f.Name);
      // ogrinfo prints MapInfo texts in UTF-8 while the .dat holds Windows-1252; .dbf texts are
      // compared byte for byte.
      const std::string ours = mapinfo ? Cp1252ToUtf8(t.GetText(q, r)) : t.GetText(q, r);
      SCOPED_TRACE(f.Name + " record " + std::to_string(r) + " ogr " + v.type + " " + v.text + " ours " + ours);
      if (v.type == "String") {
        // ogrinfo prints a missing value as "(null)", where GetText gives an empty text.
        ASSERT_EQ(ours, v.text == "(null)" ? std::string() : v.text);
      } else if (v.type == "Integer" || v.type == "Integer64") {
        ASSERT_EQ(std::to_string(t.GetInteger(q, r)), v.text);
      } else if (v.type == "Real") {
        const double expected = std::stod(v.text), got = std::stod(ours);
        // The tolerance is relative above 1 and absolute below: 1e-9 for 0.5, but 1e-6 for 1000.
        ASSERT_NEAR(got, expected, 1e-9 * std::max(1.0, std::fabs(expected)));
        // nearbyint in its default mode sends halves to the even neighbour, the same rule
        // GetInteger follows, so 12.5 is 12 on both sides.
        ASSERT_EQ(t.GetInteger(q, r), static_cast<int32_t>(std::nearbyint(expected)));
      } else {
        FAIL() << "type " << v.type;
      }
      ++values;
    }
  }
  EXPECT_EQ(values, features.size() * t.FieldCount());
}

INSTANTIATE_TEST_SUITE_P(Data, SharedTable, ::testing::ValuesIn(Tables()), [](const auto& info) {
  // Test names may hold only letters, digits and underscores. The folder and its separator are cut
  // off, and "osm-malta/roads.dbf" becomes "osm_malta_roads_dbf".
  std::string n = info.param.substr(kData.size() + 1);
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});
// An empty list from Tables() would otherwise make GoogleTest report the suite as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SharedTable);

// The tables above are found by listing the folder, so its absence would leave no test at all.
TEST(SharedTables, ArePresent) {
  QX_REQUIRE_SHARED_DATA(kData);
  EXPECT_GE(Tables().size(), 10u);
}
