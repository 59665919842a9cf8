// qxbench: loads, inspects and measures network folders; generates synthetic ones.
#include "bench/qxbench.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "bench/netgen.h"
#include "engine/qxmain2.h"

namespace qx::bench {

// Takes the value of the first match. The loop stops one short of the end, so an option that comes
// last, without a value, yields the fallback.
std::string Option(const Args& args, const std::string& name, const std::string& fallback) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return fallback;
}

bool Flag(const Args& args, const std::string& name) {
  for (const auto& a : args)
    if (a == name) return true;
  return false;
}

// An option whose value follows it must be listed in `valued`, or that value counts as positional.
// With "--key" listed, DIR --key 5 --dump gives just DIR; unlisted, it gives DIR and 5.
Args Positional(const Args& args, const std::vector<std::string>& valued) {
  Args out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) == 0) {
      for (const auto& v : valued)
        if (args[i] == v) {
          // Steps over the value; if the option came last, the loop ends with i past the size.
          ++i;
          break;
        }
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

namespace {

std::string WithDelimiter(std::string dir) {
  // An empty path stays empty, since a lone delimiter would name the root folder. Either kind of
  // slash counts as an ending.
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir.push_back(platform::PathDelimiter());
  return dir;
}

}  // namespace

// Loads a folder under the clock, then prints an optional dump and one summary line. A failed load
// returns 1; bad arguments throw, which main turns into exit code 2.
int CmdLoad(const Args& args) {
  Args pos = Positional(args, {"--key"});
  if (pos.size() != 1) throw std::invalid_argument("usage: qxbench load DIR [--key K] [--dump] [--cached] [--all]");
  TQXnetBase net;
  net.SetDirectory(pos[0]);
  net.SetEncryptionKey(static_cast<int32_t>(std::stol(Option(args, "--key", "0"))));
  net.SetCoord3Cache(Flag(args, "--cached"));
  const auto t0 = std::chrono::steady_clock::now();
  int32_t rc = net.NWload();
  // --all: every optional per-link file the folder holds, as the server would load them.
  if (rc == 0 && Flag(args, "--all")) {
    // File names are appended to this directly, so it has to end in a delimiter.
    const std::string& dir = net.Directory();
    if (platform::FileExists(dir + netformat::kAttributeFile)) rc = net.AttributeLoad(true);
    if (rc == 0 && platform::FileExists(dir + netformat::kHierarchyFile)) rc = net.hierarchyload();
    // Testing rc in the loop condition keeps the first error: a later load would overwrite it.
    for (int32_t k = 1; rc == 0 && k <= netformat::kLimitSlots; ++k)
      if (platform::FileExists(dir + netformat::LimitFileName(k))) rc = net.LimitLoad(k, k);
    for (int32_t k = 1; rc == 0 && k <= netformat::kRoadFilePairs; ++k)
      if (platform::FileExists(dir + netformat::RoadNumberFileName(k)))
        rc = net.RoadFileOpen(k, Flag(args, "--cached"));
    if (rc == 0 && platform::FileExists(dir + netformat::kIndexFile)) rc = net.externIDopen(Flag(args, "--cached"));
  }
  // Read before the dump, so printing does not count as load time.
  const double ms = MsSince(t0);
  if (rc != 0) {
    std::cerr << "qxbench: cannot load " << pos[0] << ": " << rc << " " << TQXnetBase::ErrorMsg(rc) << "\n"
              << "qxbench: " << net.LastLoadError() << "\n";
    return 1;
  }
  if (Flag(args, "--dump")) {
    // One formatted buffer per line keeps dumps of big networks fast.
    char line[128];
    for (int32_t n = 1; n <= net.NodeMax(); ++n) {
      // 17 significant digits let any double be read back unchanged, and 9 do so for a float, so
      // two dumps can be compared as text.
      std::snprintf(line, sizeof line, "node %d %.17g %.17g %d\n", n, net.NodeCoordX(n), net.NodeCoordY(n),
                    net.Valency(n));
      std::fputs(line, stdout);
    }
    for (int32_t l = 1; l <= net.LinkMax(); ++l) {
      std::snprintf(line, sizeof line, "link %d %d %d %.9g\n", l, net.RawFromNode(l), net.RawToNode(l),
                    static_cast<double>(net.RawLength(l)));
      std::fputs(line, stdout);
    }
    for (int32_t n = 1; n <= net.NodeMax(); ++n) {
      std::string s = "adj " + std::to_string(n);
      // The entries of node n end where those of n + 1 begin, so FirstSlot() is read up to index
      // NodeMax() + 1. Their count has no fixed bound, hence a string in place of the line buffer.
      for (int64_t k = net.FirstSlot()[n]; k < net.FirstSlot()[n + 1]; ++k)
        s += " " + std::to_string(net.Adjacency()[k]);
      s += "\n";
      std::fputs(s.c_str(), stdout);
    }
  }
  std::printf("nodes %d links %d load_ms %.1f core_mb %.1f optional_mb %.1f peak_rss_mb %.1f\n", net.NodeMax(),
              net.LinkMax(), ms, static_cast<double>(net.CoreMemoryBytes()) / (1024.0 * 1024.0),
              static_cast<double>(net.OptionalMemoryBytes()) / (1024.0 * 1024.0),
              static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0));
  return 0;
}

int CmdGen(const Args& args) {
  Args pos = Positional(args, {"--links", "--seed", "--key"});
  if (pos.size() != 1)
    throw std::invalid_argument("usage: qxbench gen DIR --links L [--seed S] [--key K] [--core-only]");
  GenOptions o;
  o.links = std::stoll(Option(args, "--links", "1000"));
  o.seed = std::stoull(Option(args, "--seed", "1"));
  o.key = static_cast<int32_t>(std::stol(Option(args, "--key", "0")));
  o.optional = !Flag(args, "--core-only");
  // The upper limit keeps link numbers within int32_t, which CmdLoad counts them in.
  if (o.links < 1 || o.links > 2000000000) throw std::invalid_argument("--links must be 1 to 2000000000");
  const std::string dir = WithDelimiter(pos[0]);
  if (!platform::CreateDirectories(dir)) throw std::runtime_error("cannot create folder " + dir);
  const auto t0 = std::chrono::steady_clock::now();
  std::string error;
  const int32_t rc = GenerateFolder(dir, o, &error);
  if (rc != 0) {
    std::cerr << "qxbench: " << error << "\n";
    return 1;
  }
  std::printf("links %lld gen_ms %.1f\n", static_cast<long long>(o.links), MsSince(t0));
  return 0;
}

}  // namespace qx::bench

namespace {

// One command: run gets the arguments after the verb and returns the exit code of the process.
struct Verb {
  const char* name;
  int (*run)(const qx::bench::Args&);
  const char* usage;
};

// Both the lookup in main and the usage text read this table, so a new verb needs an entry here
// besides its declaration in the header.
const Verb kVerbs[] = {
    {"load", qx::bench::CmdLoad, "load DIR [--key K] [--dump] [--cached] [--all]"},
    {"gen", qx::bench::CmdGen, "gen DIR --links L [--seed S] [--key K] [--core-only]"},
    {"snap", qx::bench::CmdSnap,
     "snap DIR POINTS [--node] [--coord C] [--key K] [--cached] [--threads T] [--window W]"},
    {"route", qx::bench::CmdRoute,
     "route DIR PAIRS [--turn] [--shortest|--fastest] [--alpha A] [--threads T] [--dijkstra] [--uturn] [--coord C] "
     "[--key K] [--digest]"},
    {"match", qx::bench::CmdMatch, "match EDGES | match --vertices V --edges E [--seed S] [--quiet]"},
    {"tree", qx::bench::CmdTree,
     "tree DIR SOURCES [--maxcost C] [--turn] [--shortest|--fastest] [--multi] [--threads T] [--dump] [--dijkstra] "
     "[--uturn] [--coord C] [--key K]"},
    {"tsp", qx::bench::CmdTsp,
     "tsp DIR STOPS [--shortest|--fastest] [--type T] [--round] [--seconds S] [--atsp] [--make N [--seed S]]"},
    {"routepos", qx::bench::CmdRoutePos,
     "routepos DIR PAIRS [--turn] [--shortest|--fastest] [--alpha A] [--threads T] [--dijkstra] [--uturn] [--coord C] "
     "[--key K]"},
    {"voronoi", qx::bench::CmdVoronoi,
     "voronoi POINTS --mode M --out BASE [--format mif|shp|gml|kml] [--limits 10,20,30] [--rings] [--smooth N] "
     "[--random N [--seed S]]"},
    {"center", qx::bench::CmdCenter,
     "center DIR --centers N [--power P] [--cutoff C] [--iterations I] [--eps E] [--coord C] [--key K]"},
    {"iso", qx::bench::CmdIso,
     "iso DIR --source N [--dyn LINK PERCENT] [--shortest|--fastest] --steps 5,10,15 "
     "--kind link2|link4|poly1|poly2|poly2fast|poly3|poly4 [--format mif|shp|array] [--addnodes D] [--coord C] --out BASE"},
};

int Usage() {
  std::cerr << "usage: qxbench VERB ...\n";
  for (const auto& v : kVerbs) std::cerr << "  qxbench " << v.usage << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Without a verb argv + 2 would lie beyond argv + argc, so this test has to come before args is
  // built.
  if (argc < 2) return Usage();
  qx::bench::Args args(argv + 2, argv + argc);
  for (const auto& v : kVerbs) {
    if (std::strcmp(argv[1], v.name) != 0) continue;
    // Verbs report bad arguments and many failures by throwing; number parsing with std::stol and
    // its kin throws too. Caught here, they give code 2, as does an unknown verb.
    try {
      return v.run(args);
    } catch (const std::exception& e) {
      std::cerr << "qxbench " << v.name << ": " << e.what() << "\n";
      return 2;
    }
  }
  return Usage();
}
