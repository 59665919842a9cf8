// Networks for the route tests (from polylines, with attributes, limits and hierarchy), random
// road-like networks, and plain float Dijkstra searches as the reference for node and turn mode.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <queue>
#include <string>
#include <vector>

#include "optional_fixture.h"
#include "engine/qxcalc.h"
#include "engine/qxmain2.h"
#include "engine/qxnetwriter.h"

namespace qxroute {

using qx::TQXcalc;
using qx::TQXnetBase;

struct NetSpec {
  qxfix::Lines lines;
  // Length of each link as a multiple of its air length (empty: 1).
  std::vector<double> stretch;
  qx::TCoordinate coord = qx::XYKm;
  qx::TUnit units = qx::Km;
  bool turn = false;
  bool shapes = true;
  // attribute.bin (empty: none), loaded with one-ways; speeds by road class for Mode 1
  std::vector<uint16_t> words;
  std::map<int16_t, float> speeds;
  // limit<k>.bin for k = 1.. (an empty slot is not written); bit-pattern slots are marked
  std::vector<std::vector<uint8_t>> limits;
  std::vector<bool> bitPattern;
  std::vector<uint8_t> levels;  // hierarchy.bin (empty: none)
  bool spatialIndex = false;    // spatialindex.bin, for snapping coordinates
};

struct TestNet {
  qxtest::TempDir dir;
  qx::netwriter::Network net;
  TQXnetBase n;
};

inline void Build(TestNet& t, const NetSpec& s) {
  namespace nw = qx::netwriter;
  t.net = nw::NumberFromPolylines(s.lines, nw::AirLength(s.coord));
  for (size_t k = 0; k < s.stretch.size() && k < t.net.length.size(); ++k)
    t.net.length[k] = static_cast<float>(t.net.length[k] * s.stretch[k]);
  std::string error;
  ASSERT_EQ(nw::WriteCoreFiles(t.dir.Dir(), t.net, {.key = 0, .writeCoord3 = s.shapes}, &error), 0) << error;
  if (s.spatialIndex) {
    ASSERT_EQ(nw::WriteSpatialIndex(t.dir.Dir(), t.net), 0);
  }
  if (!s.words.empty()) {
    ASSERT_EQ(nw::WriteAttributes(t.dir.Dir(), s.words, 0, &error), 0) << error;
  }
  for (size_t k = 0; k < s.limits.size(); ++k) {
    if (!s.limits[k].empty()) {
      ASSERT_EQ(nw::WriteLimit(t.dir.Dir(), static_cast<int32_t>(k) + 1, s.limits[k], 0, &error), 0) << error;
    }
  }
  if (!s.levels.empty()) {
    ASSERT_EQ(nw::WriteHierarchy(t.dir.Dir(), s.levels, 0, &error), 0) << error;
  }
  t.n.SetDirectory(t.dir.Dir());
  t.n.SetCoord(s.coord);
  t.n.SetUnits(s.units);
  t.n.SetTurnmode(s.turn);
  ASSERT_EQ(t.n.NWload(), 0);
  for (const auto& [cls, v] : s.speeds) t.n.SetSpeed(cls, v);
  if (!s.words.empty()) {
    ASSERT_EQ(t.n.AttributeLoad(true), 0);
  }
  for (size_t k = 0; k < s.limits.size(); ++k) {
    if (s.limits[k].empty()) continue;
    const int32_t slot = static_cast<int32_t>(k) + 1;
    const bool bits = k < s.bitPattern.size() && s.bitPattern[k];
    ASSERT_EQ(bits ? t.n.LimitBitPatternLoad(slot, slot) : t.n.LimitLoad(slot, slot), 0);
  }
  if (!s.levels.empty()) {
    ASSERT_EQ(t.n.hierarchyload(), 0);
  }
}

// A random road-like network: nodes scattered over a square of `size` units, links to near
// neighbours, a few long ones, parallel links and loops; lengths 1 to 1.5 times the air length.
inline NetSpec RandomSpec(uint64_t seed, int nodes, int links, qx::TCoordinate coord, double size) {
  qxfix::Rng rng{seed};
  NetSpec s;
  s.coord = coord;
  std::vector<double> x(static_cast<size_t>(nodes)), y(x.size());
  const double x0 = coord == qx::LatLong ? 8.0 : 0.0, y0 = coord == qx::LatLong ? 50.0 : 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = x0 + std::round(rng.In(0, size) * 1e5) / 1e5;
    y[i] = y0 + std::round(rng.In(0, size) * 1e5) / 1e5;
  }
  auto nearest = [&](size_t i) {
    size_t best = i;
    double bd = 1e300;
    for (int tries = 0; tries < 12; ++tries) {
      const size_t j = rng.Next() % x.size();
      const double d = std::hypot(x[j] - x[i], y[j] - y[i]);
      if (j != i && d < bd) {
        bd = d;
        best = j;
      }
    }
    return best;
  };
  for (int k = 0; k < links; ++k) {
    const size_t a = rng.Next() % x.size();
    const uint64_t kind = rng.Next() % 100;
    if (kind < 3) {
      // a loop through one inner vertex
      s.lines.push_back({x[a], y[a], x[a] + size / 50, y[a] + size / 70, x[a], y[a]});
    } else if (kind < 8 && !s.lines.empty()) {
      // a link parallel to an earlier one, either way round, with its own length
      std::vector<double> l = s.lines[rng.Next() % s.lines.size()];
      if (l.size() == 4 && rng.Next() % 2) l = {l[2], l[3], l[0], l[1]};
      s.lines.push_back(l);
    } else {
      const size_t b = kind < 12 ? rng.Next() % x.size() : nearest(a);
      if (b == a) {
        --k;
        continue;
      }
      s.lines.push_back({x[a], y[a], x[b], y[b]});
    }
    s.stretch.push_back(1.0 + 0.5 * rng.Unit());
  }
  return s;
}

// Adds random attributes: road classes 1..6 (with speeds), one-ways, closures for Mode 1 and, in
// turn mode, U-turn bans (not on loops, whose direction a search may choose freely).
inline void RandomAttributes(NetSpec& s, uint64_t seed) {
  qxfix::Rng rng{seed * 7 + 3};
  s.words.assign(s.lines.size(), 0);
  for (int16_t c = 1; c <= 6; ++c) s.speeds[c] = 20.0f + 15.0f * c;
  for (size_t k = 0; k < s.words.size(); ++k) {
    uint16_t w = static_cast<uint16_t>(1 + rng.Next() % 6);
    const uint64_t r = rng.Next() % 100;
    if (r < 12) w |= 0x200;
    else if (r < 22) w |= 0x400;
    else if (r < 24) w |= 0x20;
    const bool loop = s.lines[k].size() == 6;
    if (!loop) {
      if (rng.Next() % 5 == 0) w |= 0x2000;
      if (rng.Next() % 5 == 0) w |= 0x4000;
    }
    s.words[k] = w;
  }
}

// ---------------------------------------------------------------- reference searches

constexpr float kInf = std::numeric_limits<float>::infinity();

struct Weights {
  double cd = 0, ct = 1, u = 1;
};

// The link cost, written out independently of the engine.
inline float RefLinkCost(const TQXnetBase& n, const Weights& w, int32_t l) {
  return static_cast<float>(w.cd * static_cast<double>(n.RawLength(l)) / w.u +
                            w.ct * static_cast<double>(n.GetLinkTime(l)));
}

// Which links a reference search may use at all.
using LinkFilter = std::function<bool(int32_t link)>;

struct Incidence {
  std::vector<std::vector<int32_t>> at;  // links at each node, once per end
  explicit Incidence(const TQXnetBase& n) : at(static_cast<size_t>(n.NodeMax()) + 1) {
    for (int32_t l = 1; l <= n.LinkMax(); ++l) {
      if (!n.CheckLink(l)) continue;
      at[static_cast<size_t>(n.Link2FromNode(l))].push_back(l);
      at[static_cast<size_t>(n.Link2ToNode(l))].push_back(l);
    }
  }
};

// Node mode: a plain Dijkstra with Single costs; +inf when b cannot be reached.
inline float RefNodeRoute(const TQXnetBase& n, const Incidence& inc, const Weights& w, int32_t a, int32_t b,
                          const LinkFilter& usable) {
  std::vector<float> dist(static_cast<size_t>(n.NodeMax()) + 1, kInf);
  using Item = std::pair<float, int32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> pq;
  dist[static_cast<size_t>(a)] = 0;
  pq.push({0.0f, a});
  while (!pq.empty()) {
    const auto [d, u] = pq.top();
    pq.pop();
    if (d > dist[static_cast<size_t>(u)]) continue;
    if (u == b) return d;
    for (int32_t l : inc.at[static_cast<size_t>(u)]) {
      if (!usable(l)) continue;
      const int32_t status = n.GetOpenStatus(l), f = n.Link2FromNode(l), t = n.Link2ToNode(l);
      int32_t v;
      if (u == f && !(status & 1024))
        v = t;
      else if (u == t && !(status & 512))
        v = f;
      else
        continue;
      const float nd = d + RefLinkCost(n, w, l);
      if (nd < dist[static_cast<size_t>(v)]) {
        dist[static_cast<size_t>(v)] = nd;
        pq.push({nd, v});
      }
    }
  }
  return kInf;
}

// Turn mode: Dijkstra over travelled links (link and direction), with turn costs and bans and the
// U-turn rule; the cost of a state is the cost at the far end of its link.
inline float RefTurnRoute(const TQXnetBase& n, const Incidence& inc, const Weights& w, bool uTurnAllowed, int32_t a,
                          int32_t b, const LinkFilter& usable) {
  if (a == b) return 0.0f;
  const qx::TTurnRestrictions& turns = *n.TurnRestrictions();
  std::vector<float> dist(2 * (static_cast<size_t>(n.LinkMax()) + 1), kInf);
  using Item = std::pair<float, int32_t>;  // cost, signed link (+: entered at its from-node)
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> pq;
  auto slot = [](int32_t s) { return 2 * static_cast<size_t>(s > 0 ? s : -s) + (s > 0 ? 0 : 1); };
  // Every way to leave node u after arriving by `in` (0 at the start) with cost d.
  auto expand = [&](int32_t u, int32_t in, float d) {
    const int32_t inLink = in > 0 ? in : -in;
    for (int32_t e : inc.at[static_cast<size_t>(u)]) {
      if (!usable(e)) continue;
      if (e == inLink) {
        const bool banned = in > 0 ? n.NoUTurnAtTo().Get(e) : n.NoUTurnAtFrom().Get(e);
        if (!uTurnAllowed || banned) continue;
      }
      const float t = turns.GetTurnCost(inLink, e);
      if (t < 0) continue;
      const int32_t status = n.GetOpenStatus(e), f = n.Link2FromNode(e), to = n.Link2ToNode(e);
      for (int32_t s : {e, -e}) {
        if (s > 0 && (u != f || (status & 1024))) continue;
        if (s < 0 && (u != to || (status & 512))) continue;
        const float nd = static_cast<float>(static_cast<double>(RefLinkCost(n, w, e)) +
                                            (static_cast<double>(t) + static_cast<double>(d)));
        if (nd < dist[slot(s)]) {
          dist[slot(s)] = nd;
          pq.push({nd, s});
        }
      }
    }
  };
  expand(a, 0, 0.0f);
  while (!pq.empty()) {
    const auto [d, s] = pq.top();
    pq.pop();
    if (d > dist[slot(s)]) continue;
    const int32_t l = s > 0 ? s : -s;
    const int32_t far = s > 0 ? n.Link2ToNode(l) : n.Link2FromNode(l);
    if (far == b) return d;
    expand(far, s, d);
  }
  return kInf;
}

}  // namespace qxroute
