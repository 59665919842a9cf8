// qxbench match: maximum-weight matching of a graph read from a file or made at random.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "bench/qxbench.h"
#include "common/platform/qxplatform.h"
#include "common/qxmix.h"
#include "engine/qxwmatch.h"

namespace qx::bench {

namespace {

struct Edge {
  int32_t u, v, w;
};

// "u v w" per line, vertices from 1; blank lines and lines starting with '#' are skipped.
std::vector<Edge> ReadEdges(const std::string& path, int32_t& vertices) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<Edge> edges;
  std::string line;
  // Counts skipped lines too, so an error names the line as an editor shows it.
  int64_t number = 0;
  vertices = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    Edge e{};
    if (!(words >> e.u >> e.v >> e.w) || e.u < 1 || e.v < 1)
      throw std::runtime_error(path + " line " + std::to_string(number) + ": expected \"u v w\" with u, v >= 1");
    // The highest number seen becomes the vertex count: edges 1 2 and 2 7 give 7 vertices, unused
    // ones included. A file without edges gives 0.
    vertices = std::max({vertices, e.u, e.v});
    edges.push_back(e);
  }
  return edges;
}

// Distinct random pairs with weights 1..1000 (SplitMix64 from the seed, so any tool can redo it).
std::vector<Edge> RandomEdges(int32_t vertices, int64_t count, uint64_t seed) {
  TSplitMix64 rng{seed};
  const auto next = [&rng] { return rng.Next(); };
  std::vector<Edge> edges;
  edges.reserve(static_cast<size_t>(count));
  while (static_cast<int64_t>(edges.size()) < count) {
    // The draws come in the fixed order u, v, w; another order would give a different graph for
    // the same seed.
    const int32_t u = 1 + static_cast<int32_t>(next() % static_cast<uint64_t>(vertices));
    const int32_t v = 1 + static_cast<int32_t>(next() % static_cast<uint64_t>(vertices));
    const int32_t w = 1 + static_cast<int32_t>(next() % 1000);
    // A loop is dropped after its weight has been drawn, so it still uses up three numbers. The
    // same pair may come up again; the weight sum in CmdMatch allows for that.
    if (u != v) edges.push_back({u, v, w});
  }
  return edges;
}

}  // namespace

int CmdMatch(const Args& args) {
  const Args pos = Positional(args, {"--vertices", "--edges", "--seed"});
  int32_t vertices = 0;
  std::vector<Edge> edges;
  if (pos.size() == 1) {
    edges = ReadEdges(pos[0], vertices);
  } else if (pos.empty() && !Option(args, "--vertices").empty()) {
    vertices = static_cast<int32_t>(std::stol(Option(args, "--vertices")));
    const int64_t count = std::stoll(Option(args, "--edges", "0"));
    // With one vertex each pair would be a loop and RandomEdges would not reach its count.
    if (vertices < 2 || count < 0) throw std::invalid_argument("--vertices must be 2 or more, --edges 0 or more");
    edges = RandomEdges(vertices, count, std::stoull(Option(args, "--seed", "1")));
  } else {
    throw std::invalid_argument("usage: qxbench match EDGES | qxbench match --vertices V --edges E [--seed S]");
  }
  const bool quiet = Flag(args, "--quiet");
  TWeightedGraph graph(vertices);
  for (const Edge& e : edges)
    if (graph.AddEdge(e.u, e.v, e.w) != 0)
      throw std::runtime_error("edge " + std::to_string(e.u) + " " + std::to_string(e.v) + " " +
                               std::to_string(e.w) + ": weight beyond the solver's range");
  const auto t0 = std::chrono::steady_clock::now();
  bool stopped = false;
  std::vector<int32_t> mate;
  graph.Solve(stopped, mate);
  const double ms = MsSince(t0);
  // The matching's weight counts the heaviest edge of each matched pair.
  std::vector<std::pair<int64_t, int32_t>> keyed;
  keyed.reserve(edges.size());
  // 64 bits, since many int32_t weights can add up beyond int32_t.
  int64_t weight = 0;
  {
    std::vector<Edge> sorted = edges;
    for (Edge& e : sorted)
      if (e.u > e.v) std::swap(e.u, e.v);
    std::sort(sorted.begin(), sorted.end(), [](const Edge& a, const Edge& b) {
      return a.u != b.u ? a.u < b.u : a.v != b.v ? a.v < b.v : a.w > b.w;
    });
    for (int32_t v = 1; v <= vertices; ++v) {
      const int32_t m = mate[v];
      // A pair shows up at both of its ends and is handled at the lower one; an entry of 0 is
      // passed over as well.
      if (m <= v) continue;
      // The comparison leaves out the weight, so lower_bound stops at the first edge of the pair,
      // the heaviest.
      auto it = std::lower_bound(sorted.begin(), sorted.end(), Edge{v, m, 0}, [](const Edge& a, const Edge& b) {
        return a.u != b.u ? a.u < b.u : a.v < b.v;
      });
      if (it != sorted.end() && it->u == v && it->v == m) weight += it->w;
      if (!quiet) std::printf("%d %d\n", v, m);
    }
  }
  std::printf("vertices %d edges %zu weight %lld solve_ms %.1f peak_rss_mb %.1f\n", vertices, edges.size(),
              static_cast<long long>(weight), ms,
              static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0));
  return 0;
}

}  // namespace qx::bench
