// Band and cell polygons read back by GDAL: every polygon valid in OGR's eyes (which, for
// shapefiles, also depends on the rings' orientation and, for GML and KML, on holes following
// their outer ring), and each band's area equal to the area of the points whose nearest site is
// within the band's limit.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gis/qxvoronoi.h"
#include "qxtest.h"
#include "qxtest_ogr.h"
#include "voronoi_harness.h"

using namespace qx;
using qxtest::HaveOgrInfo;
using qxtest::RunCommand;
using qxtest::TMemVoronoi;
using qxtest::TSite;

namespace {

// Fills in-memory Voronoi runs with generated sites, writes their bands, cells or triangles to a
// file, and has ogrinfo read that file back through SQLite SQL. ReadBack turns the printed answer
// into one Row per feature, where valid stays -1 if no verdict was read, so a comparison with 1
// fails. Band areas are held against ProbeArea, which works from the sites alone and shares no
// geometry with the run. A run needs its sites, limits and output settings in place before
// Execute, and the layer is read only after that. Without ogrinfo the tests skip.
struct Row {
  int valid = -1;
  double area = 0;
  double end = 0;
};

using qxtest::LayerName;

// The geometry column's name ("geometry" unless the driver names it).
std::string GeometryColumn(const std::string& path) {
  std::istringstream in(RunCommand("ogrinfo -ro -so -al '" + path + "' 2>&1"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Geometry Column", 0) == 0) return line.substr(line.find("= ") + 2);
  return "geometry";
}

// The query names its three results v, a and e, and the listing is searched for exactly those
// names, so the aliases and the prefixes tested below must change together. endField has to be a
// column of the layer.
std::vector<Row> ReadBack(const std::string& path, const std::string& endField) {
  const std::string layer = LayerName(path);
  // The whole SQL stands inside double quotes on the command line, so the quotes around an
  // identifier carry a backslash to get through the shell.
  const std::string g = "\\\"" + GeometryColumn(path) + "\\\"";
  const std::string sql = "select ST_IsValid(" + g + ") AS v, ST_Area(" + g + ") AS a, CAST(\\\"" + endField +
                          "\\\" AS REAL) AS e from \\\"" + layer + "\\\"";
  std::istringstream in(RunCommand("ogrinfo -ro -q -dialect sqlite -sql \"" + sql + "\" '" + path + "' 2>&1"));
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    // An OGRFeature line opens each feature's listing. What comes before the first one, such as a
    // warning let in by 2>&1, has no row to go to and is passed over.
    if (line.rfind("OGRFeature", 0) == 0) rows.emplace_back();
    if (rows.empty()) continue;
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string value = line.substr(eq + 3);
    // A line such as "  v (Integer) = 1" gives the value "1". A NULL verdict from ST_IsValid is
    // printed as (null), which stoi would throw on, so it is mapped to -1.
    if (line.find("  v (") == 0) rows.back().valid = value == "(null)" ? -1 : std::stoi(value);
    if (line.find("  a (") == 0) rows.back().area = std::stod(value);
    if (line.find("  e (") == 0) rows.back().end = std::stod(value);
  }
  return rows;
}

// Area of the points whose nearest site has a cost in (lo, hi], by a fine probe grid.
double ProbeArea(const TMemVoronoi& v, const std::vector<TSite>& sites, double lo, double hi) {
  // There are 90000 probes, each at the centre of its grid cell and standing for w * h / 90000. In
  // a 100 by 100 box one probe counts for about 0.11.
  const int n = 300;
  const double w = v.ClipMaxX() - v.ClipMinX(), h = v.ClipMaxY() - v.ClipMinY();
  int inside = 0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double x = v.ClipMinX() + (i + 0.5) * w / n, y = v.ClipMinY() + (j + 0.5) * h / n;
      double best = HUGE_VAL, cost = 0;
      for (const TSite& s : sites) {
        const double d = std::hypot(s.x - x, s.y - y);
        if (d < best) best = d, cost = s.cost;
      }
      // The interval is open below and closed above, so a cost of exactly 20 counts in (10, 20]
      // and not in (20, 30].
      if (cost > lo && cost <= hi) ++inside;
    }
  return inside * w * h / (n * n);
}

// Cost grows by half the distance from (30, 40), plus noise from 0 to 8: a site at (90, 40) costs
// 30 to 38. The noise puts neighbours out of order, which makes the band edges ragged. The same
// seed gives the same sites again.
std::vector<TSite> DriveTimeSites(uint64_t seed, size_t n) {
  qxtest::Rng rng{{seed}};
  std::vector<TSite> s;
  for (size_t i = 0; i < n; ++i) {
    const double x = rng.In(0, 100), y = rng.In(0, 100);
    s.push_back({x, y, std::hypot(x - 30, y - 40) * 0.5 + rng.In(0, 8), static_cast<int32_t>(i + 1)});
  }
  return s;
}

}  // namespace

TEST(VoronoiOgr, BandsAreValidPolygonsOfTheRightAreaInEveryFormat) {
  if (!HaveOgrInfo()) GTEST_SKIP() << "ogrinfo (gdal-bin) is not installed";
  qxtest::TempDir dir;
  struct Format {
    TGISFormat format;
    const char* extension;
  };
  // OutputFileName is set without an extension; the one listed here is appended only to find the
  // written file again.
  const Format formats[] = {{gf_SHP, ".shp"}, {gf_MIF, ".mif"}, {gf_GML2, ".xml"}, {gf_KML2, ".kml"}};
  for (bool rings : {false, true})
    for (uint8_t smooth : {0, 2})
    for (const Format& f : formats) {
      SCOPED_TRACE(std::string(f.extension) + (rings ? " band rings" : " cumulative bands") + ", smoothing " +
                   std::to_string(smooth));
      TMemVoronoi v;
      // The seed depends on rings alone, so the four formats and both smoothing settings work on
      // the same sites.
      v.Sites = DriveTimeSites(rings ? 11 : 12, 300);
      v.Limits = {10, 20, 30};
      v.BandRings = rings;
      // The start point is the place from which DriveTimeSites measures its costs.
      v.Centres = {{30, 40}};
      v.SmoothIterations = smooth;  // smoothing must keep the rings valid too
      v.OutputMode = vmode::Bands;
      v.OutputFormat = f.format;
      v.OutputFileName =
          dir.File(std::string("bands") + (rings ? "r" : "c") + std::to_string(smooth) + std::to_string(f.format));
      v.SiteCount = static_cast<int32_t>(v.Sites.size());
      v.Execute();
      const std::string path = v.OutputFileName + f.extension;
      std::vector<Row> rows = ReadBack(path, "Cost_end");
      // One feature is expected per limit. This has to be an ASSERT, because the code below
      // indexes Limits by row.
      ASSERT_EQ(rows.size(), 3u) << RunCommand("ogrinfo -ro -al -so '" + path + "' 2>&1");
      // KML keeps no typed attributes; its bands come in writing order, the highest first.
      if (f.format == gf_KML2)
        for (size_t k = 0; k < rows.size(); ++k) rows[k].end = v.Limits[rows.size() - 1 - k];
      for (size_t k = 0; k < rows.size(); ++k) {
        EXPECT_EQ(rows[k].valid, 1) << "band ending at " << rows[k].end << " is not valid\n"
                                    << RunCommand("ogrinfo -ro -q -dialect sqlite -sql \"select ST_IsValidReason(geometry) from " +
                                                  LayerName(path) + "\" '" + path + "' 2>&1");
        // A cumulative band keeps minus infinity and so covers each cost up to its end. For a ring
        // the last limit below the end wins, as Limits ascends: end 30 gives 20, end 10 leaves
        // minus infinity.
        double lo = -HUGE_VAL;
        if (rings)
          for (double l : v.Limits)
            if (l < rows[k].end) lo = l;
        if (smooth) continue;  // smoothing cuts the corners, frame corners too
        const double expected = ProbeArea(v, v.Sites, lo, rows[k].end);
        // The constant 10 keeps the coarseness of the probe grid from failing a small band: an
        // expected area of 2000 may be off by 30, one of 100 by 11.
        EXPECT_NEAR(rows[k].area, expected, 0.01 * expected + 10) << "band ending at " << rows[k].end;
      }
    }
}

TEST(VoronoiOgr, CellsAndTrianglesAreValidAndTileTheirArea) {
  if (!HaveOgrInfo()) GTEST_SKIP() << "ogrinfo (gdal-bin) is not installed";
  qxtest::TempDir dir;
  for (uint8_t mode : {vmode::Cells, vmode::DelaunayTriangles}) {
    TMemVoronoi v;
    v.Sites = DriveTimeSites(5, 200);
    v.ColourCells = true;
    v.OutputMode = mode;
    v.OutputFormat = gf_SHP;
    v.OutputFileName = dir.File("layer" + std::to_string(mode));
    v.SiteCount = static_cast<int32_t>(v.Sites.size());
    v.Execute();
    // The column named here only fills Row::end, which this test does not use, but ReadBack's
    // query needs one that the layer has.
    const std::vector<Row> rows = ReadBack(v.OutputFileName + ".shp", mode == vmode::Cells ? "ID" : "ID1");
    ASSERT_GT(rows.size(), 100u);
    double area = 0;
    for (const Row& r : rows) {
      EXPECT_EQ(r.valid, 1);
      area += r.area;
    }
    if (mode == vmode::Cells) {
      EXPECT_EQ(rows.size(), 200u);
      const double box = (v.ClipMaxX() - v.ClipMinX()) * (v.ClipMaxY() - v.ClipMinY());
      // Cells must cover the clip box without gap or overlap, and either would shift the sum.
      // Triangles are left out, since they fill only the hull of the sites.
      EXPECT_NEAR(area, box, 1e-6 * box);
    }
  }
}

TEST(VoronoiOgr, BandsOverSitesFullOfTiesAreValid) {
  if (!HaveOgrInfo()) GTEST_SKIP() << "ogrinfo (gdal-bin) is not installed";
  qxtest::TempDir dir;
  // Sites on a small grid: duplicates, collinear runs and cocircular quadruples, where several
  // band boundaries meet at one Voronoi vertex.
  for (uint64_t seed : {56u, 73u, 164u, 183u, 213u, 358u, 625u, 791u, 1063u, 1423u, 1465u, 1478u}) {
    qxtest::Rng rng{{seed}};
    TMemVoronoi v;
    const int n = 3 + static_cast<int>(rng.Below(28));
    for (int i = 0; i < n; ++i)
      v.Sites.push_back({static_cast<double>(rng.Below(6)) * 10, static_cast<double>(rng.Below(6)) * 10,
                         static_cast<double>(rng.Below(4)) * 10, i + 1});
    // Costs are multiples of 10, so no site lies exactly on a limit; the ties this test is after
    // are ties of position.
    v.Limits = {5, 15, 25};
    v.Centres = {{v.Sites[0].x, v.Sites[0].y}};
    // Both passes use the same object. Sites stays as it is and LoadSites rebuilds the site arrays
    // from it on the second Execute.
    for (bool rings : {false, true}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (rings ? ", band rings" : ", cumulative"));
      v.BandRings = rings;
      v.OutputMode = vmode::Bands;
      v.OutputFormat = gf_SHP;
      v.OutputFileName = dir.File("ties" + std::to_string(seed) + (rings ? "r" : "c"));
      v.SiteCount = static_cast<int32_t>(v.Sites.size());
      v.Execute();
      for (const Row& r : ReadBack(v.OutputFileName + ".shp", "Cost_end"))
        EXPECT_EQ(r.valid, 1) << "band ending at " << r.end << "\n"
                              << RunCommand("ogrinfo -ro -q -dialect sqlite -sql \"select ST_IsValidReason(geometry) from " +
                                            LayerName(v.OutputFileName + ".shp") + "\" '" + v.OutputFileName + ".shp' 2>&1");
    }
  }
}
