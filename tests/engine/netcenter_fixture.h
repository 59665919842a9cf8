// Networks with a spatial index for the location tests, and plain float Dijkstra costs from one
// node as their reference.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <vector>

#include "engine/qxcalc.h"
#include "engine/qxmain2.h"
#include "optional_fixture.h"

namespace qxloc {

constexpr float kInf = std::numeric_limits<float>::infinity();

struct Net {
  qxfix::Folder folder;
  qx::TQXnetBase n;
};

inline void Make(Net& net, const qxfix::Lines& lines) {
  qxfix::Write(net.folder, lines);
  qxfix::Load(net.n, net.folder.dir.Dir());
}

// A random road-like network over a square of `size` km: near neighbours joined, a few long links.
inline qxfix::Lines RandomLines(uint64_t seed, int nodes, int links, double size) {
  qxfix::Rng rng{seed};
  std::vector<double> x(static_cast<size_t>(nodes)), y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = std::round(rng.In(0, size) * 1e4) / 1e4;
    y[i] = std::round(rng.In(0, size) * 1e4) / 1e4;
  }
  qxfix::Lines lines;
  // a chain first, so that the network is connected
  for (size_t i = 1; i < x.size(); ++i) lines.push_back({x[i - 1], y[i - 1], x[i], y[i]});
  for (int k = nodes - 1; k < links; ++k) {
    const size_t a = rng.Next() % x.size();
    size_t best = a;
    double bd = 1e300;
    for (int t = 0; t < 8; ++t) {
      const size_t j = rng.Next() % x.size();
      const double d = std::hypot(x[j] - x[a], y[j] - y[a]);
      if (j != a && d < bd) {
        bd = d;
        best = j;
      }
    }
    if (best != a) lines.push_back({x[a], y[a], x[best], y[best]});
  }
  return lines;
}

// Cost of every node from `source` with the calculator's link costs, summed in Single as a search
// does; +inf when unreached. Links are two-way (the fixtures have no attributes).
inline std::vector<float> Dijkstra(const qx::TQXnetBase& n, const qx::TQXcalc& c, int32_t source) {
  std::vector<std::vector<int32_t>> at(static_cast<size_t>(n.NodeMax()) + 1);
  for (int32_t l = 1; l <= n.LinkMax(); ++l) {
    at[static_cast<size_t>(n.Link2FromNode(l))].push_back(l);
    at[static_cast<size_t>(n.Link2ToNode(l))].push_back(l);
  }
  std::vector<float> dist(at.size(), kInf);
  using Item = std::pair<float, int32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> pq;
  dist[static_cast<size_t>(source)] = 0;
  pq.push({0.0f, source});
  while (!pq.empty()) {
    const auto [d, u] = pq.top();
    pq.pop();
    if (d > dist[static_cast<size_t>(u)]) continue;
    for (int32_t l : at[static_cast<size_t>(u)]) {
      const int32_t v = n.Link2FromNode(l) + n.Link2ToNode(l) - u;
      const float nd = d + c.LinkCost(l);
      if (nd < dist[static_cast<size_t>(v)]) {
        dist[static_cast<size_t>(v)] = nd;
        pq.push({nd, v});
      }
    }
  }
  return dist;
}

}  // namespace qxloc
