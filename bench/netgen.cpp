/*
 * Draws a synthetic street network and its per-link side data from seeded generators and writes
 * them as a network folder. The grid step jitters node positions, links neighbours, renumbers the
 * nodes in use and lays out link shapes behind one offset array; the folder step writes the core
 * files first, then the optional ones, and stops at the first error code. The order of random
 * draws is part of the result: adding or moving one changes what follows it for a given seed.
 * Position k in the link arrays, attribute words and road names means the same link.
 */
#include "bench/netgen.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "common/qxmix.h"

namespace qx::bench {

namespace {
using SplitMix = TSplitMix64;
}  // namespace

netwriter::Network GenerateGrid(const GenOptions& o) {
  const double drop = 0.08;
  // A cell offers two links and keeps each with probability 0.92, so links / 1.84 cells are
  // wanted. For 1000 links that is 544 + 2 = 546 cells, 24 columns and (546 + 23) / 24 + 1 = 24
  // rows.
  const int64_t cells = std::max<int64_t>(4, static_cast<int64_t>(std::ceil(o.links / (2 * (1 - drop)))) + 2);
  const int64_t cols = std::max<int64_t>(2, static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(cells)))));
  const int64_t rows = std::max<int64_t>(2, (cells + cols - 1) / cols + 1);
  SplitMix rng{o.seed * 0x2545F4914F6CDD1DULL + 1};

  // Grid positions, jittered.
  std::vector<double> gx(static_cast<size_t>(rows * cols)), gy(gx.size());
  for (int64_t j = 0; j < rows; ++j)
    for (int64_t i = 0; i < cols; ++i) {
      const size_t g = static_cast<size_t>(j * cols + i);
      // With Unit() between 0 and 1 the shift stays within 0.3 of the spacing, so at 100 m two
      // neighbours keep about 40 m or more along their axis.
      gx[g] = std::round((i * o.spacing + (rng.Unit() - 0.5) * 0.6 * o.spacing) * 100) / 100;
      gy[g] = std::round((j * o.spacing + (rng.Unit() - 0.5) * 0.6 * o.spacing) * 100) / 100;
    }

  // Links in row-major order until the count is reached; direction and shape at random.
  std::vector<int64_t> ga, gb;
  ga.reserve(static_cast<size_t>(o.links));
  gb.reserve(static_cast<size_t>(o.links));
  for (int64_t j = 0; j < rows && static_cast<int64_t>(ga.size()) < o.links; ++j)
    for (int64_t i = 0; i < cols && static_cast<int64_t>(ga.size()) < o.links; ++i)
      for (int dir = 0; dir < 2 && static_cast<int64_t>(ga.size()) < o.links; ++dir) {
        // Looks right for dir 0 and to the next row for dir 1, so a pair of neighbours is met once
        // and gives no duplicate link.
        const int64_t i2 = i + (dir == 0), j2 = j + (dir == 1);
        // The bounds tests come first: a neighbour outside the grid uses up no random number.
        if (i2 >= cols || j2 >= rows || rng.Unit() < drop) continue;
        int64_t a = j * cols + i, b = j2 * cols + i2;
        if (rng.Next() & 1) std::swap(a, b);
        ga.push_back(a);
        gb.push_back(b);
      }
  const int64_t L = static_cast<int64_t>(ga.size());

  // Node numbers: falling valency, then x, then y.
  std::vector<int32_t> val(gx.size(), 0);
  for (int64_t k = 0; k < L; ++k)
    ++val[static_cast<size_t>(ga[static_cast<size_t>(k)])], ++val[static_cast<size_t>(gb[static_cast<size_t>(k)])];
  std::vector<int64_t> order;
  order.reserve(gx.size());
  // Positions without a link get no node number; their entry in number stays 0 and no link refers
  // to it.
  for (size_t g = 0; g < gx.size(); ++g)
    if (val[g] > 0) order.push_back(static_cast<int64_t>(g));
  std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    const size_t ua = static_cast<size_t>(a), ub = static_cast<size_t>(b);
    if (val[ua] != val[ub]) return val[ua] > val[ub];
    if (gx[ua] != gx[ub]) return gx[ua] < gx[ub];
    return gy[ua] < gy[ub];
  });
  std::vector<int32_t> number(gx.size(), 0);
  netwriter::Network net;
  net.coordsys = "CoordSys NonEarth Units \"m\" Bounds (-1000, -1000) (100000000, 100000000)";
  net.x.resize(order.size());
  net.y.resize(order.size());
  for (size_t n = 0; n < order.size(); ++n) {
    number[static_cast<size_t>(order[n])] = static_cast<int32_t>(n + 1);
    net.x[n] = gx[static_cast<size_t>(order[n])];
    net.y[n] = gy[static_cast<size_t>(order[n])];
  }

  net.from.resize(static_cast<size_t>(L));
  net.to.resize(static_cast<size_t>(L));
  net.length.resize(static_cast<size_t>(L));
  // Link k owns the vertices from shapeStart[k] up to shapeStart[k + 1]; a straight link has both
  // equal, and the extra last entry closes the last link.
  net.shapeStart.assign(static_cast<size_t>(L) + 1, 0);
  net.shapeXY.reserve(static_cast<size_t>(L));
  const float factor = 0.001f;  // kilometres per metre
  for (int64_t k = 0; k < L; ++k) {
    const size_t a = static_cast<size_t>(ga[static_cast<size_t>(k)]),
                 b = static_cast<size_t>(gb[static_cast<size_t>(k)]);
    net.from[static_cast<size_t>(k)] = number[a];
    net.to[static_cast<size_t>(k)] = number[b];
    // 40 % of the links bend through one to three inner vertices.
    const int inner = rng.Unit() < 0.4 ? 1 + static_cast<int>(rng.Next() % 3) : 0;
    double px = gx[a], py = gy[a], len = 0;
    for (int p = 1; p <= inner; ++p) {
      const double t = static_cast<double>(p) / (inner + 1);
      const double qx = std::round((gx[a] + (gx[b] - gx[a]) * t + (rng.Unit() - 0.5) * 0.2 * o.spacing) * 100) / 100;
      const double qy = std::round((gy[a] + (gy[b] - gy[a]) * t + (rng.Unit() - 0.5) * 0.2 * o.spacing) * 100) / 100;
      net.shapeXY.push_back(qx);
      net.shapeXY.push_back(qy);
      len += std::hypot(qx - px, qy - py);
      px = qx;
      py = qy;
    }
    len += std::hypot(gx[b] - px, gy[b] - py);
    net.length[static_cast<size_t>(k)] = static_cast<float>(len * factor);
    net.shapeStart[static_cast<size_t>(k) + 1] = static_cast<int64_t>(net.shapeXY.size() / 2);
  }
  return net;
}

std::vector<uint16_t> GenerateAttributes(size_t links, uint64_t seed) {
  SplitMix rng{seed * 0x9E3779B97F4A7C15ULL + 17};
  std::vector<uint16_t> words(links);
  for (auto& w : words) {
    // One draw feeds separate bit ranges. For r = 0x10805 the class is 1 + 5 = 6, bits 8 to 10 are
    // 0 and bit 11 is 1, which adds 0x200, and r >> 16 = 1 adds nothing: the word is 0x206.
    const uint64_t r = rng.Next();
    w = static_cast<uint16_t>(1 + r % 8);
    if ((r >> 8) % 8 == 0) w |= (r >> 11) & 1 ? 0x200 : 0x400;
    if ((r >> 16) % 50 == 0) w |= 0x800;
  }
  return words;
}

std::vector<std::string> GenerateRoadNames(size_t links, uint64_t seed) {
  static const char* kinds[] = {"Street", "Road", "Avenue", "Lane", "Way"};
  SplitMix rng{seed * 0xD1B54A32D192ED03ULL + 5};
  std::vector<std::string> names(links);
  for (auto& n : names) {
    const uint64_t r = rng.Next();
    n = std::string(kinds[r % 5]) + " " + std::to_string((r >> 8) % 1000);
  }
  return names;
}

int32_t GenerateFolder(const std::string& directory, const GenOptions& options, std::string* error) {
  netwriter::Network net = GenerateGrid(options);
  netwriter::WriteOptions w;
  w.key = options.key;
  int32_t rc = netwriter::WriteCoreFiles(directory, net, w, error);
  // Ends here on an error and also, with code 0, when the caller asked for the core files alone.
  if (rc != 0 || !options.optional) return rc;
  if ((rc = netwriter::WriteSpatialIndex(directory, net, 50, error)) != 0) return rc;
  if ((rc = netwriter::WriteAttributes(directory, GenerateAttributes(net.LinkCount(), options.seed), options.key,
                                       error)) != 0)
    return rc;
  return netwriter::WriteRoadNames(directory, 1, GenerateRoadNames(net.LinkCount(), options.seed), options.key, error);
}

}  // namespace qx::bench
