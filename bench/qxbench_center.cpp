// qxbench center: network centres on a network folder, with one plain one-to-all search of the
// engine timed beside it as the unit the run's searches are counted in.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/qxbench.h"
#include "common/platform/qxplatform.h"
#include "engine/qxcalc.h"
#include "engine/qxmain2.h"
#include "engine/qxnetworkcenter.h"

namespace qx::bench {

// Times a network-centre run against a plain search. The order matters for the figures: load,
// weights, one untimed search, the timed baseline, a memory reading, then the run itself.
int CmdCenter(const Args& args) {
  const Args pos = Positional(args, {"--centers", "--power", "--cutoff", "--iterations", "--eps", "--coord", "--key"});
  if (pos.size() != 1)
    throw std::invalid_argument(
        "usage: qxbench center DIR --centers N [--power P] [--cutoff C] [--iterations I] [--eps E]");
  const int32_t n = static_cast<int32_t>(std::stol(Option(args, "--centers", "0")));
  const double power = std::stod(Option(args, "--power", "1"));
  // The presence of the option decides, not its value: --cutoff 0 still switches the cutoff on, as
  // the later tests look at this text.
  const std::string cutoffText = Option(args, "--cutoff");
  const double cutoff = cutoffText.empty() ? 0.0 : std::stod(cutoffText);
  const int32_t iterations = static_cast<int32_t>(std::stol(Option(args, "--iterations", "0")));
  const double eps = std::stod(Option(args, "--eps", "0.0001"));
  if (n < 1) throw std::invalid_argument("--centers must be 1 or more");

  TQXnetBase net;
  net.SetDirectory(pos[0]);
  net.SetEncryptionKey(static_cast<int32_t>(std::stol(Option(args, "--key", "0"))));
  net.SetCoord(std::stoi(Option(args, "--coord", std::to_string(static_cast<int>(LatLong)))));
  if (int32_t rc = net.NWload(); rc != 0)
    throw std::runtime_error("cannot load " + pos[0] + ": " + std::to_string(rc) + " " + TQXnetBase::ErrorMsg(rc));
  TQXcalc calc;
  calc.SetNet(&net);
  calc.SetShortest();
  // With a cutoff the links are weighed by per-link values, here their lengths.
  if (!cutoffText.empty())
    for (int32_t l = 1; l <= net.LinkMax(); ++l) calc.SetLinkResult(l, net.GetLinkDist(l));

  // Baseline: a full search from node 1, which reaches just the part where the centres go (the
  // first also builds the search graph).
  calc.IsoCost(1, 0);
  // The mean of ten searches evens out timer noise; the untimed call above keeps the building of
  // the search graph out of it.
  const int kBaseline = 10;
  const auto b0 = std::chrono::steady_clock::now();
  for (int k = 0; k < kBaseline; ++k) calc.IsoCost(1, 0);
  const double searchMs = MsSince(b0) / kBaseline;
  // Read after the search graph is built and before the centre object exists, so it leaves out
  // that object's tables.
  const uint64_t before = platform::CurrentResidentBytes();

  std::vector<int32_t> input(static_cast<size_t>(n) + 1, 0), result;
  // Start centres are the nodes 1 to n in slots 1 to n, slot 0 unused; a number the network does
  // not accept becomes node 1. If 2 is refused, n = 3 starts from 1, 1, 3.
  for (int32_t i = 1; i <= n; ++i) input[static_cast<size_t>(i)] = net.CheckNode(i) ? i : 1;
  TNetworkCenter center(calc, net);
  double value = -1;
  const auto t0 = std::chrono::steady_clock::now();
  const int32_t rc = center.Run(input, iterations, !cutoffText.empty(), eps, power, cutoff, result, value);
  const double ms = MsSince(t0);
  if (rc != 0)
    throw std::runtime_error("network centre failed: " + std::to_string(rc) + " " + TQXnetBase::ErrorMsg(rc));
  // result uses the same numbering from 1, so Run has to leave at least n + 1 entries.
  for (int32_t i = 1; i <= n; ++i)
    std::printf("centre %d node %d x %.6f y %.6f\n", i, result[static_cast<size_t>(i)],
                net.NodeCoordX(result[static_cast<size_t>(i)]), net.NodeCoordY(result[static_cast<size_t>(i)]));
  const double peakMb = static_cast<double>(platform::PeakResidentBytes()) / 1048576.0;
  // The ratio is the time per counted search over the baseline: 20 searches in 50 ms are 2.5 ms
  // each, which against 2 ms gives 1.25. Without searches it is 0, which avoids the division.
  std::printf(
      "nodes %d excluded %d links %d centres %d power %g cutoff %g iterations %d objective %.6f ms %.1f searches %lld rounds %d "
      "search_ms %.3f ms_per_search_ratio %.2f tables_mb %.1f resident_before_mb %.1f peak_mb %.1f\n",
      net.NodeMax(), center.ExcludedNodeCount(), net.LinkMax(), n, power, cutoff, iterations, value, ms, static_cast<long long>(center.Searches()),
      center.Rounds(), searchMs, center.Searches() > 0 ? ms / static_cast<double>(center.Searches()) / searchMs : 0.0,
      static_cast<double>(center.TableBytes()) / 1048576.0, static_cast<double>(before) / 1048576.0, peakMb);
  return 0;
}

}  // namespace qx::bench
