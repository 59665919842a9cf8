// Fuzzes the readers of coord3.bin, coord2.bin and spatialindex.bin and the functions that use
// them: shapes, positions, turn angles and both coordinate searches.
#include <cmath>

#include "fuzz_support.h"

namespace {

// data[1] % 3 picks the file to edit by its position here, which is also the second index of
// Base::files.
const char* kFiles[3] = {"coord3.bin", "spatialindex.bin", "coord2.bin"};

// Keeps the core files as well as the optional ones for both keys, because the two passes write to
// the same folder. A network loaded with one key needs the core files of that same pass, so each
// input restores the matching set.
struct Base {
  qxtest::TempDir dir;
  qx::netwriter::Network net = fuzz::BaseNetwork();
  std::vector<uint8_t> core[2][4], files[2][3];
  Base() {
    const char* coreFiles[4] = {"node.bin", "link.bin", "dist.bin", "coord.bin"};
    for (int k = 0; k < 2; ++k) {
      qx::netwriter::WriteCoreFiles(dir.Dir(), net, {.key = k ? 24680 : 0});
      qx::netwriter::WriteSpatialIndex(dir.Dir(), net, 2);
      qx::netwriter::WriteCoord2(dir.Dir(), net);
      for (int f = 0; f < 4; ++f) core[k][f] = qxtest::ReadBytes(dir.File(coreFiles[f]));
      for (int f = 0; f < 3; ++f) files[k][f] = qxtest::ReadBytes(dir.File(kFiles[f]));
    }
  }
};

using fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Base base;
  if (size < 2) return 0;
  const int keyed = data[0] & 1;
  const bool cached = data[0] & 2, latLong = data[0] & 4;
  const int target = data[1] % 3;
  const char* coreFiles[4] = {"node.bin", "link.bin", "dist.bin", "coord.bin"};
  for (int f = 0; f < 4; ++f) qxtest::WriteBytes(base.dir.File(coreFiles[f]), base.core[keyed][f]);
  for (int f = 0; f < 3; ++f) {
    std::vector<uint8_t> b = base.files[keyed][f];
    if (f == target) fuzz::Edit(b, data + 2, size - 2);
    qxtest::WriteBytes(base.dir.File(kFiles[f]), b);
  }
  // A new network for each input, so that loading itself runs over the edited files and no ignore
  // marks or cached shapes carry over.
  qx::TQXnetBase n;
  n.SetDirectory(base.dir.Dir());
  n.SetEncryptionKey(keyed ? 24680 : 0);
  n.SetCoord3Cache(cached);
  n.SetCoord(latLong ? qx::LatLong : qx::XYKm);
  const int32_t rc = n.NWload();
  Check(rc == 0 || rc == -31 || rc == -41);
  // The load may return an error code and still leave a network that can be queried, so the test
  // is on NWLoaded and not on rc.
  if (!n.NWLoaded()) return 0;
  n.SetCoordinateWindow((data[0] & 8) ? -1 : 20);
  qx::TSegments s;
  for (int32_t l = 1; l <= n.LinkMax(); ++l) {
    const int32_t r = n.LinkPoints(l, s);
    Check(r == 0 || r == -30 || r == -46 || r == -32 || r == -40);
    // Count must stay below the size of Points, so that Points[Count] is still a valid element:
    // three points need a size of at least 4. This holds for -46 too, which must still deliver at
    // least one point.
    if (r == 0 || r == -46) Check(s.Count >= 1 && static_cast<size_t>(s.Count) < s.Points.size());
    double x, y;
    const int32_t p = n.Location2Coordinate(l, 0.37, x, y);
    Check(p == 0 || p == -30 || p == -46 || p == -32 || p == -40);
  }
  for (int32_t node = 1; node <= n.NodeMax(); ++node)
    for (int32_t a = 1; a <= n.Valency(node); ++a)
      for (int32_t b = 1; b <= n.Valency(node); ++b) {
        // Takes every ordered pair of links at the node, including a link with itself, which is a
        // turn back.
        const int32_t t = n.TurnAngle(n.Node2Link(node, a), node, n.Node2Link(node, b));
        Check((t >= 0 && t < 360) || t == -30 || t == -31 || t == -40);
      }
  // Points from the input, inside and around the network.
  for (size_t i = 2; i + 2 <= size && i < 40; i += 2) {
    // Maps a byte to -2 up to about 5.97 in steps of 1/32 (64 gives 0, 128 gives 2), while the
    // grid spans 0 to 4, so points fall on all sides of it.
    const double x = (data[i] - 64) / 32.0, y = (data[i + 1] - 64) / 32.0;
    int32_t node = 0, link = 0, side = 0;
    double d = 0, pct = 0, sx = 0, sy = 0;
    const int32_t a = n.Coordinate2Node(x, y, node, d);
    Check(a == 0 ? n.CheckNode(node) : (a == -44 || a == -45 || a == -62 || a == -30));
    const int32_t b = n.Coordinate2Location(x, y, link, pct, side, d, sx, sy);
    // On success the link must exist and the position on it must be a fraction from 0 to 1.
    Check(b == 0 ? (n.CheckLink(link) && pct >= 0 && pct <= 1)
                 : (b == -44 || b == -45 || b == -46 || b == -62 || b == -30 || b == -32 || b == -40));
    // Comes after this point's search, so it can bear only on the later ones. The number reaches
    // 40, though the base network is made from 34 polylines.
    if ((data[i] & 7) == 0) n.Coordinate2LocationIgnoreSet(1 + data[i + 1] % 40);
  }
  n.Coordinate2NodeIgnoreUpdate(1 + (data[0] >> 7));
  return 0;
}
