// Build time and peak memory of the topology build on a generated street grid.
//
//   qxbuildbench <links> <folder> [reference] [key=<n>] [nodelayer]
//
// The source is generated object by object (nothing of it is held in memory): a jittered grid of
// streets 100 m apart, four links at most nodes, 40 % of the links bent through one to three inner
// vertices. Prints the wall time of NWcreate, the peak resident memory of the process and the
// memory of the node index. "reference" uses the build's plain algorithms.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/qxplatform.h"
#include "qxnwcreate.h"

using namespace qx;
using namespace qx::builder;

namespace {

uint64_t Mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}
double Unit(uint64_t h) { return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0); }

struct Grid {
  int64_t cols, rows;
  double X(int64_t n) const { return std::round((static_cast<double>(n % cols) * 100 + (Unit(Mix(2 * n)) - 0.5) * 40) * 100) / 100; }
  double Y(int64_t n) const { return std::round((static_cast<double>(n / cols) * 100 + (Unit(Mix(2 * n + 1)) - 0.5) * 40) * 100) / 100; }
  // Link k (from 1): from node e / 2 to its right or upper neighbour.
  void Link(int64_t k, std::vector<double>& xy) const {
    const int64_t e = k - 1, n = e / 2, c = n % cols, r = n / cols;
    int dir = static_cast<int>(e % 2);
    if (dir == 0 && c == cols - 1) dir = 1;
    if (dir == 1 && r == rows - 1) dir = c == cols - 1 ? 2 : 0;
    const int64_t m = dir == 0 ? n + 1 : dir == 1 ? n + cols : n - 1;
    xy = {X(n), Y(n)};
    const uint64_t h = Mix(static_cast<uint64_t>(k) * 31 + 7);
    const int inner = Unit(h) < 0.4 ? 1 + static_cast<int>(h % 3) : 0;
    for (int i = 1; i <= inner; ++i) {
      const double t = static_cast<double>(i) / (inner + 1);
      const uint64_t hi = Mix(h + static_cast<uint64_t>(i));
      xy.push_back(std::round((X(n) + (X(m) - X(n)) * t + (Unit(hi) - 0.5) * 10) * 100) / 100);
      xy.push_back(std::round((Y(n) + (Y(m) - Y(n)) * t + (Unit(Mix(hi)) - 0.5) * 10) * 100) / 100);
    }
    xy.push_back(X(m));
    xy.push_back(Y(m));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qxbuildbench <links> <folder> [reference] [key=<n>] [nodelayer]\n");
    return 2;
  }
  const int64_t links = std::atoll(argv[1]);
  std::string dir = argv[2];
  bool reference = false, nodeLayer = false;
  int32_t key = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "reference") reference = true;
    if (a == "nodelayer") nodeLayer = true;
    if (a.rfind("key=", 0) == 0) key = std::atoi(a.c_str() + 4);
  }
  if (links < 1 || !platform::CreateDirectories(dir)) {
    std::fprintf(stderr, "bad link count or folder\n");
    return 2;
  }
  Grid grid;
  grid.cols = std::max<int64_t>(2, static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(links) / 2))));
  grid.rows = std::max<int64_t>(2, (links / 2 + grid.cols - 1) / grid.cols + 1);

  TQXnetBuilder net;
  net.SetDirectory(dir);
  net.SetCoord(XYm);
  net.SetEncryptionKey(key);
  net.SetReferenceBuild(reference);
  net.SetGISFormat(gf_MIF);
  TNWCallbackSource source(links, [&](int64_t k, std::vector<double>& xy, int32_t&) {
    grid.Link(k, xy);
    return 0;
  });
  source.Coordsys = "CoordSys NonEarth Units \"m\" Bounds (-1000, -1000) (100000000, 100000000)";
  source.Name = "(generated grid)";
  const uint64_t rssBefore = platform::PeakResidentBytes();
  const auto t0 = std::chrono::steady_clock::now();
  const int32_t rc = net.NWcreate(source, nodeLayer);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("links %lld  result %d  %s  time %.2f s  peak RSS %.0f MB (before the build %.0f MB)  node index %.0f MB\n",
              static_cast<long long>(links), rc, reference ? "reference" : "default", seconds,
              platform::PeakResidentBytes() / 1048576.0, rssBefore / 1048576.0, net.LastNodeIndexBytes() / 1048576.0);
  return rc == 0 ? 0 : 1;
}
