// qxbench snap: snaps the points of a text file to a network and measures the throughput.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/qxbench.h"
#include "engine/qxmain2.h"

namespace qx::bench {

namespace {
struct Result {
  int32_t rc = 0;
  int32_t id = 0;  // link or node
  double percent = 0;
  int32_t side = 0;
  double distance = 0;
};
}  // namespace

// Takes the points in file order, lets the workers write each answer into the slot of its point,
// and prints only after they have all finished, so the output order does not depend on the thread
// count.
int CmdSnap(const Args& args) {
  const Args pos = Positional(args, {"--key", "--coord", "--threads", "--window"});
  if (pos.size() != 2)
    throw std::invalid_argument(
        "usage: qxbench snap DIR POINTS [--node] [--coord C] [--key K] [--cached] [--threads T] [--window W]");
  const bool nodes = Flag(args, "--node");
  const int threads = std::stoi(Option(args, "--threads", "1"));
  if (threads < 1 || threads > 1024) throw std::invalid_argument("--threads must be 1 to 1024");

  std::vector<double> xs, ys;
  {
    std::ifstream in(pos[1]);
    if (!in) throw std::runtime_error("cannot open " + pos[1]);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      double x, y;
      // A line that does not start with two numbers is skipped silently, and anything after them
      // is ignored, so P counts the accepted points and not the lines.
      if (ls >> x >> y) {
        xs.push_back(x);
        ys.push_back(y);
      }
    }
  }

  TQXnetBase net;
  net.SetDirectory(pos[0]);
  net.SetEncryptionKey(static_cast<int32_t>(std::stol(Option(args, "--key", "0"))));
  net.SetCoord(std::stoi(Option(args, "--coord", std::to_string(static_cast<int>(LatLong)))));
  net.SetCoord3Cache(Flag(args, "--cached"));
  if (const int32_t rc = net.NWload(); rc != 0) {
    std::fprintf(stderr, "qxbench: cannot load %s: %d %s\n", pos[0].c_str(), rc, TQXnetBase::ErrorMsg(rc).c_str());
    return 1;
  }
  net.SetCoordinateWindow(std::stod(Option(args, "--window", "20")));

  const size_t P = xs.size();
  std::vector<Result> results(P);
  auto work = [&](size_t b, size_t e) {
    // The snapped position is not reported. These locals belong to one call of work, so the
    // threads do not write to the same variables.
    double sx, sy;
    for (size_t i = b; i < e; ++i) {
      Result& r = results[i];
      if (nodes)
        r.rc = net.Coordinate2Node(xs[i], ys[i], r.id, r.distance);
      else
        r.rc = net.Coordinate2Location(xs[i], ys[i], r.id, r.percent, r.side, r.distance, sx, sy);
    }
  };
  const auto t0 = std::chrono::steady_clock::now();
  if (threads == 1) {
    work(0, P);
  } else {
    std::vector<std::thread> pool;
    // Rounded up so that at most `threads` blocks cover all points: 10 points on 4 threads give a
    // step of 3 and the blocks 0-3, 3-6, 6-9 and 9-10. With fewer points than threads the step is
    // 1 and fewer threads start. Without points the step can be 0, but the loop then never runs.
    const size_t step = (P + static_cast<size_t>(threads) - 1) / static_cast<size_t>(threads);
    for (size_t b = 0; b < P; b += step) pool.emplace_back(work, b, std::min(P, b + step));
    for (auto& t : pool) t.join();
  }
  const double ms = MsSince(t0);

  char line[256];
  for (size_t i = 0; i < P; ++i) {
    const Result& r = results[i];
    // A negative return code takes the place of the id in the output, so a failed point still has
    // its line.
    const int32_t id = r.rc < 0 ? r.rc : r.id;
    if (nodes)
      std::snprintf(line, sizeof line, "%.17g %.17g %d %.17g\n", xs[i], ys[i], id, r.distance);
    else
      std::snprintf(line, sizeof line, "%.17g %.17g %d %.17g %d %.17g\n", xs[i], ys[i], id, r.percent, r.side,
                    r.distance);
    std::fputs(line, stdout);
  }
  std::printf("points %zu total_ms %.1f\n", P, ms);
  // The rate and memory figures go to stderr, which keeps stdout to the point lines and the total.
  std::fprintf(stderr, "threads %d points_per_s %.0f core_mb %.1f optional_mb %.1f peak_rss_mb %.1f\n", threads,
               ms > 0 ? static_cast<double>(P) / (ms / 1000.0) : 0.0,
               static_cast<double>(net.CoreMemoryBytes()) / (1024.0 * 1024.0),
               static_cast<double>(net.OptionalMemoryBytes()) / (1024.0 * 1024.0),
               static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0));
  return 0;
}

}  // namespace qx::bench
