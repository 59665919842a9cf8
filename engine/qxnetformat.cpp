/*
 * Computes file names, header bytes and slot positions for the binary network files, and the shape
 * of the spatial grid. Nothing here opens a file. The slot arithmetic expects counts that do not
 * rise with k and nodes numbered from the highest valency down.
 */
#include "engine/qxnetformat.h"

#include <cmath>

namespace qx::netformat {

std::string LimitFileName(int slot) { return "limit" + std::to_string(slot) + ".bin"; }

static std::string Two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string RoadNumberFileName(int pair) { return "roadnumber" + Two(pair) + ".bin"; }
std::string RoadNameFileName(int pair) { return "roadname" + Two(pair) + ".bin"; }

std::string CoordsysField(const std::string& text) {
  std::string f(240, '\0');
  size_t n = text.size() > static_cast<size_t>(kCoordsysMax) ? static_cast<size_t>(kCoordsysMax) : text.size();
  f[0] = static_cast<char>(static_cast<unsigned char>(n));
  text.copy(f.data() + 1, n);
  return f;
}

int64_t ValencyCounts::SlotCount() const { return SlotsAbove(0); }

// With V = 3 and counts 5, 3, 1 for k = 1..3, SlotsAbove(1) is 2 * (3 - 1) + 3 * (1 - 0) = 7. The
// last term reads counts[V + 1], so the closing zero must be there.
int64_t ValencyCounts::SlotsAbove(int32_t cls) const {
  int64_t s = 0;
  for (int32_t j = cls + 1; j <= V; ++j) s += static_cast<int64_t>(j) * (counts[j] - counts[j + 1]);
  return s;
}

int64_t ValencyCounts::SlotBase(int64_t node, int32_t cls) const {
  // 62 + V words cover the 244-byte header, one more word and the V counts. In the example above,
  // node 4 of valency 1 starts at 62 + 3 + 7 + 0 = 72.
  return 62 + V + SlotsAbove(cls) + (node - counts[cls + 1] - 1) * cls;
}

int32_t ValencyCounts::ValencyOf(int64_t node) const {
  int32_t k = V;
  while (k >= 1 && counts[k] < node) --k;
  return k;
}

double RoundHalfEven(double v) {
  // nearbyint follows the current rounding mode, which is to-nearest-even unless changed.
  return std::nearbyint(v);
}

std::optional<SpatialGrid> SizeSpatialIndex(double x0, double y0, double x1, double y1, int64_t linkCount,
                                            int32_t linksPerCell) {
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return std::nullopt;
  if (!(x1 > x0) || !(y1 > y0) || linksPerCell <= 0 || linkCount < 0) return std::nullopt;
  SpatialGrid g;
  double dx = x1 - x0, dy = y1 - y0;
  g.minX = x0 - dx * 0.001;
  g.maxX = x1 + dx * 0.001;
  g.minY = y0 - dy * 0.001;
  g.maxY = y1 + dy * 0.001;
  int64_t cells = linkCount / linksPerCell;
  if (cells < 4) cells = 4;
  // Keeps cells nearly square: a 200 by 100 box with 800 cells gives 40 by 20.
  double nx = RoundHalfEven(std::sqrt((g.maxX - g.minX) * static_cast<double>(cells) / (g.maxY - g.minY)));
  if (!(nx >= 2)) nx = 2;
  double ny = RoundHalfEven(static_cast<double>(cells) / nx);
  if (ny < 2) ny = 2;
  if (nx > 2147483647.0 || ny > 2147483647.0) return std::nullopt;
  g.nx = static_cast<int32_t>(nx);
  g.ny = static_cast<int32_t>(ny);
  g.cells = static_cast<int64_t>(g.nx) * g.ny;
  g.w = (g.maxX - g.minX) / g.nx;
  g.h = (g.maxY - g.minY) / g.ny;
  return g;
}

}  // namespace qx::netformat
