// Networks from the Monaco road layer of the repository (data/monaco) in its three formats: the
// counts of the data's own description (2,831 links, 2,344 distinct end positions), identical core
// files from the shapefile and the MIF/MID copy, the same topology from the TAB copy, and the
// per-link files read back through the engine against values looked up with ogrinfo.
#include <gtest/gtest.h>

#include "layer_checks.h"

namespace {

const char* kStem = "roads_split";

std::string Sample() { return qxtest::SourcePath("data/monaco/"); }

// Links of the layer (link k = feature k - 1) with their values as ogrinfo gives them.
std::map<int32_t, layers::LinkValues> Sampled(bool cp1252) {
  const std::string devote = cp1252 ? "Rond-Point Sainte-D\xE9vote" : "Rond-Point Sainte-D\xC3\xA9vote";
  return {{1, {4097656, "Avenue Princesse Alice", 517, 2}},
          {31, {4227273, devote, 517, 2}},
          {61, {4229900, "Avenue Albert II", 2572, 5}},
          {246, {24672730, "Voie Romaine", 1036, 5}},
          {500, {92627405, "Boulevard du Larvotto", 5, 2}},
          {1234, {157999617, " ", 2562, 1}},
          {2000, {184638106, " ", 13, 5}},
          {2831, {398362861, "Tunnel du Millenium", 5, 2}}};
}

class MonacoSample : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dirs_ = new std::map<std::string, qxtest::TempDir>();
    for (const char* ext : {"shp", "mif", "tab"}) {
      const std::string dir = (*dirs_)[ext].Dir();
      layers::CopyLayer(Sample(), kStem, dir);
      // The shapefile gets the coordinate system of the MIF header: node.bin's header then
      // matches too.
      results_[ext] = layers::Build(dir, kStem, ext, layers::MifCoordsys(Sample() + kStem + ".mif"));
    }
  }
  static void TearDownTestSuite() {
    delete dirs_;
    dirs_ = nullptr;
  }
  static std::string Dir(const std::string& ext) { return (*dirs_)[ext].Dir(); }
  static std::map<std::string, qxtest::TempDir>* dirs_;
  static std::map<std::string, int32_t> results_;
};
std::map<std::string, qxtest::TempDir>* MonacoSample::dirs_ = nullptr;
std::map<std::string, int32_t> MonacoSample::results_;

}  // namespace

TEST_F(MonacoSample, CountsOfTheData) {
  for (const char* ext : {"shp", "mif", "tab"}) {
    SCOPED_TRACE(ext);
    ASSERT_EQ(results_[ext], 0);
    const fx::Loaded l = fx::Load(Dir(ext), qx::LatLong);
    EXPECT_EQ(l.links, 2831);
    EXPECT_EQ(l.nodes, 2344);
    EXPECT_TRUE(fx::Has(fx::ReportLines(Dir(ext)), "Links in database: 2831"));
    EXPECT_TRUE(fx::ProblemLines(Dir(ext)).empty());
  }
}

TEST_F(MonacoSample, ShapefileAndMifGiveTheSameFiles) {
  for (const char* f : {"node.bin", "link.bin", "coord.bin", "dist.bin", "coord3.bin", "spatialindex.bin"})
    EXPECT_EQ(qxtest::ReadBytes(Dir("shp") + f), qxtest::ReadBytes(Dir("mif") + f)) << f;
}

TEST_F(MonacoSample, TabGivesTheSameTopology) {
  const double quantum = layers::TabQuantum(Dir("tab") + kStem + ".map");
  ASSERT_GT(quantum, 0);
  EXPECT_LE(quantum, 1e-6);
  layers::ExpectSameTopology(Dir("mif"), Dir("tab"), quantum);
}

TEST_F(MonacoSample, PerLinkFilesReadBack) {
  const layers::Columns c = layers::ColumnsOf(Sample() + kStem + ".dbf");
  ASSERT_EQ(c.osmId, 1);
  ASSERT_EQ(c.attr, 16);
  for (const char* ext : {"shp", "mif", "tab"}) {
    SCOPED_TRACE(ext);
    layers::BuildPerLink(Dir(ext), kStem, ext, c);
    layers::ExpectReadBack(Dir(ext), Sampled(std::string(ext) != "shp"), std::string(ext) != "mif");
  }
}
