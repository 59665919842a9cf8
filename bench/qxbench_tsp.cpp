// qxbench tsp: a tour through the nodes of a file with TSP2, its matrix and solving times, and the
// tour's cost against an exact Held-Karp solver of the benchmark's own (up to 13 stops) and plain
// nearest neighbour over the same cost matrix.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "bench/qxbench.h"
#include "common/qxmix.h"
#include "engine/qxcalc.h"
#include "engine/qxmain2.h"

namespace qx::bench {

namespace {

using Matrix = std::vector<std::vector<double>>;  // 0-based stops

// Cost of visiting `order` (0-based stops, stop 0 first), closed for round trips.
double OrderCost(const Matrix& c, const std::vector<int32_t>& order, bool round) {
  double s = 0;
  for (size_t i = 0; i + 1 < order.size(); ++i) s += c[order[i]][order[i + 1]];
  if (round) s += c[order.back()][order.front()];
  return s;
}

// The exact optimum by dynamic programming over the subsets of stops 1..n-1: type 0 ends at the
// last stop, 1 closes the cycle, 2 ends anywhere.
double HeldKarp(const Matrix& c, int type) {
  const int n = static_cast<int>(c.size());
  const int k = n - 1;
  const size_t full = size_t{1} << k;
  std::vector<double> best(full * static_cast<size_t>(k), 1e300);
  for (int j = 0; j < k; ++j) best[(size_t{1} << j) * k + j] = c[0][j + 1];
  for (size_t set = 1; set < full; ++set)
    for (int j = 0; j < k; ++j) {
      if (!(set & (size_t{1} << j))) continue;
      const double here = best[set * k + j];
      if (here >= 1e300) continue;
      for (int t = 0; t < k; ++t) {
        if (set & (size_t{1} << t)) continue;
        double& next = best[(set | (size_t{1} << t)) * k + t];
        next = std::min(next, here + c[j + 1][t + 1]);
      }
    }
  double opt = 1e300;
  for (int j = 0; j < k; ++j) {
    const double v = best[(full - 1) * k + j];
    if (type == 0 && j != k - 1) continue;
    opt = std::min(opt, type == 1 ? v + c[j + 1][0] : v);
  }
  return opt;
}

// Plain nearest neighbour from stop 0 (type 0 keeps the last stop for the end).
double NearestNeighbour(const Matrix& c, int type) {
  const int n = static_cast<int>(c.size());
  std::vector<char> used(static_cast<size_t>(n), 0);
  std::vector<int32_t> order{0};
  used[0] = 1;
  if (type == 0) used[static_cast<size_t>(n) - 1] = 1;
  while (static_cast<int>(order.size()) < (type == 0 ? n - 1 : n)) {
    int next = -1;
    for (int j = 0; j < n; ++j)
      if (!used[static_cast<size_t>(j)] && (next < 0 || c[order.back()][j] < c[order.back()][next])) next = j;
    used[static_cast<size_t>(next)] = 1;
    order.push_back(next);
  }
  if (type == 0) order.push_back(n - 1);
  return OrderCost(c, order, type == 1);
}

std::vector<int32_t> ReadStops(const std::string& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file);
  std::vector<int32_t> v;
  for (int64_t node; in >> node;) v.push_back(static_cast<int32_t>(node));
  return v;
}

// `count` random nodes that all reach a random first one and are reached from it, written one a
// line to `file`.
int MakeStops(TQXnetBase& net, TQXcalc& calc, const std::string& file, int32_t count, uint64_t seed) {
  TSplitMix64 rng{seed};
  const int32_t N = net.NodeMax();
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int32_t first = static_cast<int32_t>(rng.Next() % static_cast<uint64_t>(N)) + 1;
    if (calc.ShortestPathTree(first, TQXcalc::kTreeAll, 0, 0, 0, 0) != 0) continue;
    std::vector<int32_t> reached;
    for (int32_t v = 1; v <= N; ++v)
      if (v != first && calc.NodeCost(v) < TQXcalc::kUnreached) reached.push_back(v);
    if (static_cast<int32_t>(reached.size()) < count * 4) continue;
    std::vector<int32_t> stops{first};
    for (int tries = 0; static_cast<int32_t>(stops.size()) < count && tries < count * 50; ++tries) {
      const int32_t v = reached[rng.Next() % reached.size()];
      if (std::find(stops.begin(), stops.end(), v) != stops.end()) continue;
      if (calc.Route(v, first) >= 0) stops.push_back(v);
    }
    if (static_cast<int32_t>(stops.size()) < count) continue;
    std::ofstream out(file);
    for (int32_t v : stops) out << v << "\n";
    return out ? 0 : 1;
  }
  std::cerr << "qxbench: no " << count << " connected stops found\n";
  return 1;
}

}  // namespace

int CmdTsp(const Args& args) {
  const Args pos = Positional(args, {"--type", "--seconds", "--key", "--coord", "--make", "--seed"});
  if (pos.size() != 2)
    throw std::invalid_argument(
        "usage: qxbench tsp DIR STOPS [--shortest|--fastest] [--type T] [--round] [--seconds S] [--atsp] "
        "[--make N [--seed S]]");
  TQXnetBase net;
  if (std::string e = LoadLikeServer(net, pos[0], args); !e.empty()) {
    std::cerr << "qxbench: " << e << "\n";
    return 1;
  }
  TQXcalc calc;
  calc.SetNet(&net);
  if (Flag(args, "--shortest"))
    calc.SetShortest();
  else
    calc.SetFastest();
  const std::string make = Option(args, "--make");
  if (!make.empty()) return MakeStops(net, calc, pos[1], std::stoi(make), std::stoull(Option(args, "--seed", "1")));

  int type = std::stoi(Option(args, "--type", "2"));
  if (Flag(args, "--round")) type = type >= 10 ? 11 : 1;
  const int32_t seconds = std::stoi(Option(args, "--seconds", "0"));
  const bool atsp = Flag(args, "--atsp");
  calc.SetATSP(atsp);
  const std::vector<int32_t> stops = ReadStops(pos[1]);
  const int32_t n = static_cast<int32_t>(stops.size());
  for (int32_t i = 1; i <= n; ++i)
    if (calc.NodeListSet(i, stops[static_cast<size_t>(i) - 1]) != 0) {
      std::cerr << "qxbench: stop " << stops[static_cast<size_t>(i) - 1] << " is not a node of the network\n";
      return 1;
    }

  // The matrix ends with the last progress report at or below its share; the solver's reports
  // lie above it.
  const double share = type >= 10 ? 0 : 30;
  auto t0 = std::chrono::steady_clock::now();
  double matrixMs = 0;
  bool solving = false;
  calc.OnTSPprogress = [&](TObject*, uint8_t p, bool&) {
    if (solving) return;
    if (p <= share)
      matrixMs = MsSince(t0);
    else
      solving = true;
  };
  t0 = std::chrono::steady_clock::now();
  const float cost = calc.TSP2(n, static_cast<int16_t>(type), seconds);
  const double totalMs = MsSince(t0);
  if (cost < 0) {
    std::cerr << "qxbench: TSP2 answered " << cost << " " << TQXnetBase::ErrorMsg(static_cast<int32_t>(cost)) << "\n";
    return 1;
  }
  for (int32_t i = 1; i <= n; ++i) std::printf("%d\n", stops[static_cast<size_t>(calc.NodeListGetNewPos(i)) - 1]);

  // The same matrix as the solver's: one tree per stop (air distances for the air types), the
  // mean of both ways unless --atsp.
  const int base = type % 10 > 2 ? 1 : type % 10;
  Matrix c(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(n), 0));
  for (int32_t i = 0; i < n; ++i) {
    if (type < 10) calc.ShortestPathTree(stops[static_cast<size_t>(i)], TQXcalc::kTreeAll, 0, 0, 0, 0);
    for (int32_t j = 0; j < n; ++j)
      if (j != i)
        c[i][j] = type < 10 ? calc.NodeCost(stops[static_cast<size_t>(j)])
                            : static_cast<float>(
                                  net.AirDistNodeNoCheck(stops[static_cast<size_t>(i)], stops[static_cast<size_t>(j)]));
  }
  if (!atsp)
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = i + 1; j < n; ++j) c[i][j] = c[j][i] = static_cast<float>((c[i][j] + c[j][i]) / 2);
  std::vector<int32_t> order;
  for (int32_t i = 1; i <= n; ++i) order.push_back(calc.NodeListGetNewPos(i) - 1);
  const double again = OrderCost(c, order, base == 1);
  const double nn = NearestNeighbour(c, base);
  std::printf("recomputed %.3f nearest_neighbour %.3f ratio %.4f\n", again, nn, cost / nn);
  if (n <= 13) {
    const auto h0 = std::chrono::steady_clock::now();
    const double opt = HeldKarp(c, base);
    std::printf("heldkarp %.3f heldkarp_ms %.1f ratio %.4f\n", opt, MsSince(h0), cost / opt);
  }
  std::printf("stops %d matrix_ms %.1f solve_ms %.1f cost %.3f\n", n, matrixMs, totalMs - matrixMs, cost);
  return 0;
}

}  // namespace qx::bench
