// Sites from arbitrary bytes, most of them on a small grid so that duplicates, collinear runs and
// cocircular groups are the rule: every mode must run through, cells must tile the box and band
// rings must close.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gis/qxvoronoi.h"
#include "voronoi_harness.h"

using namespace qx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  qxtest::TMemVoronoi v;
  const bool fine = data[0] & 1;  // otherwise a 8 x 8 grid
  for (size_t i = 1; i + 2 < size && v.Sites.size() < 300; i += 3) {
    const double x = fine ? data[i] : (data[i] & 7) * 10.0;
    const double y = fine ? data[i + 1] : (data[i + 1] & 7) * 10.0;
    v.Sites.push_back({x, y, static_cast<double>(data[i + 2] % 40), static_cast<int32_t>(v.Sites.size() + 1)});
  }
  v.Limits = {5, 15, 25};
  if (!v.Sites.empty()) v.Centres = {{v.Sites[0].x, v.Sites[0].y}};
  v.BandRings = data[0] & 2;
  for (uint8_t mode = 0; mode <= 5; ++mode) {
    const TGISArray t = v.Run(mode);
    if (mode == vmode::Cells && t.Count > 0) {
      double area = 0;
      for (int32_t r = 0; r < t.Count; ++r) area -= qxtest::SignedArea(t.Records[static_cast<size_t>(r)].Parts[0]);
      const double box = (v.ClipMaxX() - v.ClipMinX()) * (v.ClipMaxY() - v.ClipMinY());
      if (std::fabs(area - box) > 1e-6 * box) std::abort();
    }
    if (mode >= vmode::Cells)
      for (int32_t r = 0; r < t.Count; ++r)
        for (const auto& ring : t.Records[static_cast<size_t>(r)].Parts) {
          if (ring.size() < 4) std::abort();
          if (ring.front().x != ring.back().x || ring.front().y != ring.back().y) std::abort();
        }
  }
  return 0;
}
