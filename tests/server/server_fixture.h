// Network folders and server ini files for the route server's tests: a small grid of roads with
// attributes, names and a spatial index, and a qxcorvane.ini that serves it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <queue>
#include <string>
#include <vector>

#include "engine/qxmain2.h"
#include "engine/qxnetwriter.h"
#include "qxtest.h"

namespace qxsrv {

// A grid of n x n nodes 1 km apart (XYKm), each node joined to its right and upper neighbour;
// link lengths stretched a little by a fixed pattern so that fastest and shortest routes differ.
struct GridNet {
  qx::netwriter::Network net;
  int n = 0;
};

inline void WriteGrid(const std::string& dir, int n, GridNet& g, bool names = true) {
  std::vector<std::vector<double>> lines;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      if (x + 1 < n) lines.push_back({double(x), double(y), double(x + 1), double(y)});
      if (y + 1 < n) lines.push_back({double(x), double(y), double(x), double(y + 1)});
    }
  g.n = n;
  g.net = qx::netwriter::NumberFromPolylines(lines, qx::netwriter::AirLength(qx::XYKm));
  for (size_t k = 0; k < g.net.length.size(); ++k) g.net.length[k] *= static_cast<float>(1.0 + 0.1 * (k % 7));
  std::string error;
  ASSERT_EQ(qx::netwriter::WriteCoreFiles(dir, g.net, {.key = 0}, &error), 0) << error;
  ASSERT_EQ(qx::netwriter::WriteSpatialIndex(dir, g.net, 8, &error), 0) << error;
  // Road classes 1..3 (speeds differ by class), so times do not follow lengths.
  std::vector<uint16_t> words(g.net.LinkCount());
  for (size_t k = 0; k < words.size(); ++k) words[k] = static_cast<uint16_t>(1 + k % 3);
  ASSERT_EQ(qx::netwriter::WriteAttributes(dir, words, 0, &error), 0) << error;
  if (names) {
    std::vector<std::string> road(g.net.LinkCount());
    for (size_t k = 0; k < road.size(); ++k) road[k] = "Road " + std::to_string(k % 11);
    ASSERT_EQ(qx::netwriter::WriteRoadNames(dir, 1, road, 0, &error), 0) << error;
  }
}

// The section of one network; `extra` adds lines to it.
inline std::string NetSection(int number, const std::string& path, const std::string& extra = "") {
  return "[Net" + std::to_string(number) + "]\nPath=" + path + "\nCoord=1\nUnit=0\n" + extra + "\n";
}

// A whole qxcorvane.ini: `nets` holds the network sections, `extra` further sections.
inline std::string IniText(int netmax, const std::string& nets, const std::string& gisDir, int port = 0,
                           const std::string& extra = "") {
  return "[Server]\nUniqueIdentifier=QXTest\n[Transport1]\nBindIP=127.0.0.1\nBindPort=" + std::to_string(port) +
         "\n[Network]\nNetmax=" + std::to_string(netmax) + "\nGISFileDirectory=" + gisDir + "\n" + nets + extra;
}

// Plain Dijkstra over the folder's links by a per-link cost, both directions (the grid has no
// one-ways): the independent reference of a route's cost.
inline double DijkstraCost(const qx::netwriter::Network& net, const std::vector<double>& cost, int32_t from,
                           int32_t to) {
  const size_t nodes = net.NodeCount();
  std::vector<std::vector<std::pair<int32_t, double>>> adj(nodes + 1);
  for (size_t k = 0; k < net.LinkCount(); ++k) {
    adj[static_cast<size_t>(net.from[k])].push_back({net.to[k], cost[k]});
    adj[static_cast<size_t>(net.to[k])].push_back({net.from[k], cost[k]});
  }
  std::vector<double> dist(nodes + 1, std::numeric_limits<double>::infinity());
  using Item = std::pair<double, int32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q;
  dist[static_cast<size_t>(from)] = 0;
  q.push({0, from});
  while (!q.empty()) {
    auto [d, u] = q.top();
    q.pop();
    if (d > dist[static_cast<size_t>(u)]) continue;
    if (u == to) return d;
    for (auto [v, c] : adj[static_cast<size_t>(u)]) {
      if (d + c < dist[static_cast<size_t>(v)]) {
        dist[static_cast<size_t>(v)] = d + c;
        q.push({d + c, v});
      }
    }
  }
  return dist[static_cast<size_t>(to)];
}

}  // namespace qxsrv
