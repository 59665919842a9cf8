// Build time and peak memory of the topology build on a generated street grid.
//
//   qxbuildbench <links> <folder> [reference] [key=<n>] [nodelayer] [shapefile]
//
// The source is generated object by object (nothing of it is held in memory): a jittered grid of
// streets 100 m apart, four links at most nodes, 40 % of the links bent through one to three inner
// vertices. Prints the wall time of NWcreate, the peak resident memory of the process and the
// memory of the node index. "reference" uses the build's plain algorithms. "shapefile" first
// writes the grid as <folder>/grid.shp, .shx and .dbf (one column ATTR) and builds from those
// files through the shapefile reader, then attribute.bin from the table (the files stay, for
// comparisons with other readers of the same shapefile).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/platform/qxplatform.h"
#include "common/qxmix.h"
#include "builder/qxnwcreate.h"

using namespace qx;
using namespace qx::builder;

namespace {

uint64_t Mix(uint64_t z) { return Mix64(z + kMixGamma); }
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

void PutBig(std::vector<char>& b, size_t at, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(u >> (24 - 8 * i));
}

template <typename T>
void Add(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The grid's links as a shapefile with a dBASE table of one numeric column.
bool WriteShapefile(const std::string& stem, const Grid& grid, int64_t links) {
  std::ofstream shp(stem + ".shp", std::ios::binary), shx(stem + ".shx", std::ios::binary),
      dbf(stem + ".dbf", std::ios::binary);
  std::vector<char> header(100, 0);
  shp.write(header.data(), 100);
  shx.write(header.data(), 100);
  double box[4] = {1e300, 1e300, -1e300, -1e300};
  int64_t words = 50;
  std::vector<double> xy;
  std::string rec;
  for (int64_t k = 1; k <= links; ++k) {
    grid.Link(k, xy);
    const int32_t n = static_cast<int32_t>(xy.size() / 2);
    double b[4] = {xy[0], xy[1], xy[0], xy[1]};
    for (int32_t i = 0; i < n; ++i) {
      b[0] = std::min(b[0], xy[2 * i]);
      b[1] = std::min(b[1], xy[2 * i + 1]);
      b[2] = std::max(b[2], xy[2 * i]);
      b[3] = std::max(b[3], xy[2 * i + 1]);
    }
    for (int i = 0; i < 2; ++i) box[i] = std::min(box[i], b[i]), box[i + 2] = std::max(box[i + 2], b[i + 2]);
    rec.clear();
    Add<int32_t>(rec, 3);
    for (double v : b) Add(rec, v);
    Add<int32_t>(rec, 1);
    Add<int32_t>(rec, n);
    Add<int32_t>(rec, 0);
    for (double v : xy) Add(rec, v);
    std::vector<char> head(8);
    PutBig(head, 0, static_cast<int32_t>(k));
    PutBig(head, 4, static_cast<int32_t>(rec.size() / 2));
    std::vector<char> index(8);
    PutBig(index, 0, static_cast<int32_t>(words));
    PutBig(index, 4, static_cast<int32_t>(rec.size() / 2));
    shx.write(index.data(), 8);
    shp.write(head.data(), 8);
    shp.write(rec.data(), static_cast<std::streamsize>(rec.size()));
    words += 4 + static_cast<int64_t>(rec.size() / 2);
  }
  for (auto* f : {&shp, &shx}) {
    PutBig(header, 0, 9994);
    PutBig(header, 24, static_cast<int32_t>(f == &shp ? words : 50 + 4 * links));
    const int32_t version = 1000, type = 3;
    std::memcpy(header.data() + 28, &version, 4);
    std::memcpy(header.data() + 32, &type, 4);
    std::memcpy(header.data() + 36, box, 32);
    f->seekp(0);
    f->write(header.data(), 100);
  }
  // Road class 12, every third link one-way.
  std::string d(32, '\0');
  d[0] = 3;
  const int32_t records = static_cast<int32_t>(links);
  const uint16_t headerLength = 65, recordLength = 6;
  std::memcpy(&d[4], &records, 4);
  std::memcpy(&d[8], &headerLength, 2);
  std::memcpy(&d[10], &recordLength, 2);
  std::string field(32, '\0');
  std::memcpy(&field[0], "ATTR", 4);
  field[11] = 'N';
  field[16] = 5;
  dbf << d << field << '\r';
  char value[8];
  for (int64_t k = 1; k <= links; ++k) {
    std::snprintf(value, sizeof value, " %5d", 12 + (k % 3 == 0 ? 0x200 : 0));
    dbf.write(value, 6);
  }
  return static_cast<bool>(shp) && static_cast<bool>(shx) && static_cast<bool>(dbf);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qxbuildbench <links> <folder> [reference] [key=<n>] [nodelayer] [shapefile]\n");
    return 2;
  }
  const int64_t links = std::atoll(argv[1]);
  std::string dir = argv[2];
  bool reference = false, nodeLayer = false, shapefile = false;
  int32_t key = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "reference") reference = true;
    if (a == "nodelayer") nodeLayer = true;
    if (a == "shapefile") shapefile = true;
    if (a.rfind("key=", 0) == 0) key = std::atoi(a.c_str() + 4);
  }
  if (links < 1 || links > 2147483646 || !platform::CreateDirectories(dir)) {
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
  if (shapefile) {
    if (dir.back() != '/' && dir.back() != platform::PathDelimiter()) dir += platform::PathDelimiter();
    net.SetDirectory(dir);
    if (!WriteShapefile(dir + "grid", grid, links)) {
      std::fprintf(stderr, "cannot write the shapefile\n");
      return 1;
    }
  }
  const uint64_t rssBefore = platform::PeakResidentBytes();
  const auto t0 = std::chrono::steady_clock::now();
  const int32_t rc = shapefile ? net.NWcreateSHP("grid", nodeLayer, source.Coordsys) : net.NWcreate(source, nodeLayer);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (shapefile && rc == 0) {
    const auto t1 = std::chrono::steady_clock::now();
    const int32_t ra = net.AttributeCreateFromTable(dir + "grid.dbf", "ATTR", 0);
    std::printf("attribute.bin from grid.dbf: result %d  time %.2f s\n", ra,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
  }
  std::printf("links %lld  result %d  %s  time %.2f s  peak RSS %.0f MB (before the build %.0f MB)  node index %.0f MB\n",
              static_cast<long long>(links), rc, reference ? "reference" : "default", seconds,
              platform::PeakResidentBytes() / 1048576.0, rssBefore / 1048576.0, net.LastNodeIndexBytes() / 1048576.0);
  return rc == 0 ? 0 : 1;
}
