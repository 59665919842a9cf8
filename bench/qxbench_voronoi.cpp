// qxbench voronoi: the Voronoi engine alone on a site file ("x y cost" per line), or on random
// sites it writes there first.
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "bench/qxbench.h"
#include "common/platform/qxplatform.h"
#include "common/qxmix.h"
#include "gis/qxgiswriter.h"
#include "gis/qxvoronoi.h"

namespace qx::bench {

namespace {

// The bands of a drive-time map want a start point inside them: the cheapest site.
class TBenchVoronoi : public TVoronoi {
 public:
  // Upper or lower bounds are kept exactly in the order typed after --limits. CmdVoronoi fills
  // this before Execute, and nothing here sorts it.
  std::vector<double> Limits;
  double CentreX = 0, CentreY = 0;
  // The base class loads the site arrays first, since the search for the minimum reads them. When
  // several sites share the lowest cost, the first one wins. In Classes mode, or without sites,
  // the centre stays at 0, 0; the early return also keeps an empty range from being indexed.
  void LoadSites() override {
    TVoronoi::LoadSites();
    if (OutputMode == vmode::Classes || SiteCount == 0) return;
    const size_t best = static_cast<size_t>(std::min_element(SiteCost.begin(), SiteCost.begin() + SiteCount) - SiteCost.begin());
    CentreX = SiteX[best];
    CentreY = SiteY[best];
  }
  int32_t CenterCount() override { return OutputMode == vmode::Bands ? 1 : 0; }
  void GetCenter(int32_t, double& x, double& y) override {
    x = CentreX;
    y = CentreY;
  }
  int32_t BandCount() override {
    return OutputMode == vmode::Bands ? static_cast<int32_t>(Limits.size()) : TVoronoi::BandCount();
  }
  // The index counts from 1: with --limits 10,20,30, index 1 gives 10 and index 3 gives 30. It is
  // not checked, so callers must stay within 1 to BandCount() of Bands mode.
  double BandLimit(int32_t index) override { return Limits[static_cast<size_t>(index) - 1]; }
};

TGISFormat FormatByName(const std::string& name) {
  if (name == "mif") return gf_MIF;
  if (name == "shp") return gf_SHP;
  if (name == "gml") return gf_GML2;
  if (name == "kml") return gf_KML2;
  throw std::invalid_argument("unknown format " + name + " (mif, shp, gml, kml)");
}

// Random sites in a 1000 x 1000 square; the cost grows with the distance from its middle, as the
// costs of a search do.
void WriteRandomSites(const std::string& path, int64_t count, uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  if (!out) throw std::runtime_error("cannot write " + path);
  // The generator starts from the seed alone, so the same count and seed give the same sites
  // again.
  TSplitMix64 rng{seed};
  char line[96];
  for (int64_t i = 0; i < count; ++i) {
    const double x = 1000 * rng.Unit(), y = 1000 * rng.Unit();
    // A site at (800, 900) lies 500 from the middle and costs 50 plus the random part, which keeps
    // the cost from being a pure function of distance.
    const double cost = std::hypot(x - 500, y - 500) / 10 + 5 * rng.Unit();
    out.write(line, std::snprintf(line, sizeof line, "%.6f %.6f %.4f\n", x, y, cost));
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int CmdVoronoi(const Args& args) {
  const Args pos = Positional(args, {"--mode", "--out", "--format", "--limits", "--random", "--seed", "--smooth"});
  if (pos.size() != 1)
    throw std::invalid_argument(
        "usage: qxbench voronoi POINTS --mode M --out BASE [--format mif|shp|gml|kml] [--limits 10,20,30] "
        "[--rings] [--smooth N] [--random N [--seed S]]");
  const std::string points = pos[0];
  // This replaces whatever the POINTS file held, and must come before the count below, which reads
  // that file.
  if (!Option(args, "--random").empty())
    WriteRandomSites(points, std::stoll(Option(args, "--random")), std::stoull(Option(args, "--seed", "1")));
  // Sites: the file's lines with three numbers.
  int32_t sites = 0;
  {
    std::ifstream in(points, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + points);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      double a, b, c;
      // Text after the third number is ignored, so "1 2 3 x" counts while "1 2" or a blank line
      // does not.
      if (words >> a >> b >> c) ++sites;
    }
  }
  TBenchVoronoi v;
  v.SiteFileName = points;
  v.SiteCount = sites;
  v.OutputMode = static_cast<uint8_t>(std::stoi(Option(args, "--mode", "1")));
  v.OutputFileName = Option(args, "--out", "voronoi");
  v.OutputFormat = FormatByName(Option(args, "--format", "mif"));
  v.BandRings = Flag(args, "--rings");
  v.SmoothIterations = static_cast<uint8_t>(std::stoi(Option(args, "--smooth", "0")));
  std::stringstream limits(Option(args, "--limits", "10,20,30"));
  // An empty item, as in "10,,20", makes std::stod throw; a trailing comma adds nothing.
  for (std::string item; std::getline(limits, item, ',');) v.Limits.push_back(std::stod(item));
  // Generating and counting the sites stay outside the measured time.
  const auto t0 = std::chrono::steady_clock::now();
  v.Execute();
  const double ms = MsSince(t0);
  // Without lookups the probe ratio prints as 0 instead of dividing by zero.
  std::printf("mode %d sites %d ms %.1f hash_probes_per_lookup %.2f peak_mb %.1f\n", v.OutputMode, sites, ms,
              v.HashLookups() ? static_cast<double>(v.HashProbes()) / static_cast<double>(v.HashLookups()) : 0.0,
              static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0));
  return 0;
}

}  // namespace qx::bench
