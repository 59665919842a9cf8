// qxbench iso: isochrone link layers and drive-time polygons on a network folder, with the search
// that feeds them timed alone beside them as the baseline.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bench/qxbench.h"
#include "common/platform/qxplatform.h"
#include "engine/qxcalc.h"
#include "engine/qxmain2.h"

namespace qx::bench {

// Runs one isochrone operation and splits its time into search and layer. The search is timed
// alone first, then the whole operation with the same source, steps and cost mode. Failures throw,
// so main reports them.
int CmdIso(const Args& args) {
  const Args pos = Positional(
      args, {"--source", "--dyn", "--steps", "--kind", "--format", "--out", "--coord", "--key", "--addnodes"});
  if (pos.empty()) throw std::runtime_error("missing DIR");
  const std::string kind = Option(args, "--kind", "poly2"), out = Option(args, "--out");
  if (out.empty()) throw std::runtime_error("missing --out BASE");
  TQXnetBase net;
  net.SetDirectory(pos[0]);
  net.SetEncryptionKey(static_cast<int32_t>(std::stol(Option(args, "--key", "0"))));
  net.SetCoord(std::stoi(Option(args, "--coord", std::to_string(static_cast<int>(LatLong)))));
  if (int32_t rc = net.NWload(); rc != 0)
    throw std::runtime_error("cannot load " + pos[0] + ": " + TQXnetBase::ErrorMsg(rc));
  if (platform::FileExists(net.Directory() + netformat::kAttributeFile)) {
    // Class c gets 15 + 10 c km/h: 25 for class 1, 325 for class 31.
    for (int16_t c = 1; c <= 31; ++c) net.SetSpeed(c, 15.0f + 10.0f * c);
    net.AttributeLoad(true);
  }
  TQXcalc calc;
  calc.SetNet(&net);
  if (Flag(args, "--shortest"))
    calc.SetShortest();
  else
    calc.SetFastest();
  const std::string format = Option(args, "--format", "mif");
  // Text other than shp or array selects MIF.
  calc.SetGISFormat(format == "shp" ? gf_SHP : format == "array" ? gf_Array : gf_MIF);
  calc.SetAddNodes(std::stod(Option(args, "--addnodes", "0")));
  std::stringstream steps(Option(args, "--steps", "5,10,15"));
  for (std::string s; std::getline(steps, s, ',');) calc.StepsAdd(std::stod(s));
  if (calc.Steps().Count() == 0) throw std::runtime_error("no steps");
  // The last step held serves as the bound of the baseline search.
  const double S = calc.Steps().Get(calc.Steps().Count() - 1);
  const int32_t source = static_cast<int32_t>(std::stol(Option(args, "--source", "1")));
  // The calls below that take no source node find it here; IsoPoly1new gets it as an argument.
  calc.NodeListSet(1, source);
  // 0 means no --dyn; the calls below test this number to choose between the plain and the dynamic
  // variant.
  int32_t dynLink = 0;
  double dynPercent = 0;
  if (const std::string d = Option(args, "--dyn"); !d.empty()) {
    // --dyn LINK PERCENT: the percent follows as the next argument.
    for (size_t i = 0; i + 2 < args.size() + 1; ++i)
      if (args[i] == "--dyn" && i + 2 < args.size()) {
        // Both values must follow the option, or dynLink stays 0 and the plain variant runs. The
        // percent becomes a fraction: 25 gives 0.25.
        dynLink = static_cast<int32_t>(std::stol(args[i + 1]));
        dynPercent = std::stod(args[i + 2]) / 100;
      }
  }
  // The baseline: the search alone, with the bound the layer's own search uses.
  const float largest = calc.LargestLinkCost();
  auto t0 = std::chrono::steady_clock::now();
  // The plain bound has one largest link cost added, so a link that starts before S still has its
  // far end reached: with S = 15 and a largest cost of 4 the search goes to 19.
  int32_t rc = dynLink ? calc.IsoCostDyn(dynLink, dynPercent, static_cast<float>(S))
                       : calc.IsoCostMulti(1, static_cast<float>(S + largest));
  const double treeMs = MsSince(t0);
  if (rc != 0) throw std::runtime_error("search: " + TQXnetBase::ErrorMsg(rc));
  t0 = std::chrono::steady_clock::now();
  // link2, poly2 and poly2fast have a dynamic variant; the other kinds run plain. An unknown kind
  // is found here, after the baseline has run.
  if (kind == "link2")
    rc = dynLink ? calc.IsoLink2Dyn(out, false, dynLink, dynPercent) : calc.IsoLink2(out, false, 1);
  else if (kind == "link4")
    rc = calc.IsoLink4(out, 1);
  else if (kind == "poly1")
    rc = calc.IsoPoly1new(out, source, false, 0);
  else if (kind == "poly2")
    rc = dynLink ? calc.IsoPoly2Dyn(out, dynLink, dynPercent, false, 0, 0, 0, 0)
                 : calc.IsoPoly2(out, 1, false, 0, 0, 0, 0);
  else if (kind == "poly2fast")
    rc = dynLink ? calc.IsoPoly2DynFast(out, dynLink, dynPercent, false, 0) : calc.IsoPoly2Fast(out, 1, false, 0);
  else if (kind == "poly3")
    rc = calc.IsoPoly3(out, static_cast<float>(S), 1, 0, 0, 0, 0, 0);
  else if (kind == "poly4")
    rc = calc.IsoPoly4(out, static_cast<float>(S), 1, 0, 0, 0, 0);
  else
    throw std::runtime_error("unknown --kind " + kind + " (link2, link4, poly1, poly2, poly2fast, poly3, poly4)");
  const double totalMs = MsSince(t0);
  if (rc != 0) throw std::runtime_error(kind + ": " + TQXnetBase::ErrorMsg(rc));
  // The operation runs its own search again; what it costs beyond that is the layer's share.
  const double polygonMs = std::max(0.0, totalMs - treeMs);
  // Counted from the array or from the lines of the .mid file; with shp the count stays 0.
  int64_t objects = 0;
  if (calc.GISFormat() == gf_Array) {
    objects = calc.GISArray().Count;
  } else if (calc.GISFormat() == gf_MIF) {
    // One attribute row per object.
    std::ifstream mid(out + ".mid");
    for (std::string line; std::getline(mid, line);) ++objects;
  }
  std::printf("kind %s sites %d tree_ms %.1f polygon_ms %.1f objects %lld\n", kind.c_str(), calc.LastIsoSiteCount(),
              treeMs, polygonMs, static_cast<long long>(objects));
  // A ratio of 1 would mean that the operation took no longer than its search alone.
  std::printf("total_ms %.1f ratio %.2f peak_mb %.1f\n", totalMs, treeMs > 0 ? totalMs / treeMs : 0.0,
              static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0));
  return 0;
}

}  // namespace qx::bench
