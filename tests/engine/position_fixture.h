// References for searches that start or end inside a link: a plain float Dijkstra over the network
// split at the positions (the start reaches its link's ends at the partial costs, the target is
// reached from its link's ends), node and turn mode, with approach codes acting as a one-way at
// their position; and a check of routes between positions.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <queue>
#include <string>
#include <vector>

#include "route_fixture.h"

namespace qxpos {

using qx::TQXcalc;
using qx::TQXnetBase;
using qxroute::Incidence;
using qxroute::kInf;
using qxroute::RefLinkCost;
using qxroute::Weights;

struct Position {
  int32_t link = 0;
  double percent = 0;
  int32_t approach = 0;
};

// Which ways a start position may be left and a target position entered.
struct Ways {
  bool back = true, fwd = true;              // leave towards the from-node / to-node
  bool arriveFwd = true, arriveBack = true;  // enter through the from-node / to-node
};

inline Ways WaysOf(const TQXnetBase& n, const Position& a, const Position& b) {
  Ways w;
  const int32_t s1 = n.GetOpenStatus(a.link), s2 = n.GetOpenStatus(b.link);
  w.back = !(s1 & 512) && a.approach != 512;
  w.fwd = !(s1 & 1024) && a.approach != 1024;
  w.arriveFwd = !(s2 & 1024) && b.approach != 1024;
  w.arriveBack = !(s2 & 512) && b.approach != 512;
  return w;
}

// Costs of a search from a position: per node (node mode) or per travelled link (turn mode, slot
// 2 l entered at the from-node, 2 l + 1 at the to-node; the cost at the far end).
struct Labels {
  bool turn = false;
  std::vector<float> dist;
};

inline Labels RefFromPosition(const TQXnetBase& n, const Incidence& inc, const Weights& w, bool uTurnAllowed,
                              const Position& a, bool back, bool fwd) {
  Labels r;
  r.turn = n.Turnmode();
  using Item = std::pair<float, int32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> pq;
  const double c1 = RefLinkCost(n, w, a.link);
  const int32_t F1 = n.Link2FromNode(a.link), T1 = n.Link2ToNode(a.link);
  if (!r.turn) {
    r.dist.assign(static_cast<size_t>(n.NodeMax()) + 1, kInf);
    auto improve = [&](int32_t v, float d) {
      if (d < r.dist[static_cast<size_t>(v)]) {
        r.dist[static_cast<size_t>(v)] = d;
        pq.push({d, v});
      }
    };
    if (back) improve(F1, static_cast<float>(c1 * a.percent));
    if (fwd) improve(T1, static_cast<float>(c1 * (1 - a.percent)));
    while (!pq.empty()) {
      const auto [d, u] = pq.top();
      pq.pop();
      if (d > r.dist[static_cast<size_t>(u)]) continue;
      for (int32_t l : inc.at[static_cast<size_t>(u)]) {
        const int32_t status = n.GetOpenStatus(l), f = n.Link2FromNode(l), t = n.Link2ToNode(l);
        int32_t v;
        if (u == f && !(status & 1024))
          v = t;
        else if (u == t && !(status & 512))
          v = f;
        else
          continue;
        improve(v, d + RefLinkCost(n, w, l));
      }
    }
    return r;
  }
  const qx::TTurnRestrictions& turns = *n.TurnRestrictions();
  r.dist.assign(2 * (static_cast<size_t>(n.LinkMax()) + 1), kInf);
  auto slot = [](int32_t s) { return 2 * static_cast<size_t>(s > 0 ? s : -s) + (s > 0 ? 0 : 1); };
  auto expand = [&](int32_t u, int32_t in, float d) {
    const int32_t inLink = in > 0 ? in : -in;
    for (int32_t e : inc.at[static_cast<size_t>(u)]) {
      const float t = turns.GetTurnCost(inLink, e);
      if (t < 0) continue;
      const int32_t status = n.GetOpenStatus(e), f = n.Link2FromNode(e), to = n.Link2ToNode(e);
      for (int32_t s : {e, -e}) {
        if (s > 0 && (u != f || (status & 1024))) continue;
        if (s < 0 && (u != to || (status & 512))) continue;
        // Going on round a loop through its node is no U-turn; turning back into it is.
        if (e == inLink && !(f == to && (s > 0) == (in > 0))) {
          const bool banned = in > 0 ? n.NoUTurnAtTo().Get(e) : n.NoUTurnAtFrom().Get(e);
          if (!uTurnAllowed || banned) continue;
        }
        const float nd = static_cast<float>(static_cast<double>(RefLinkCost(n, w, e)) +
                                            (static_cast<double>(t) + static_cast<double>(d)));
        if (nd < r.dist[slot(s)]) {
          r.dist[slot(s)] = nd;
          pq.push({nd, s});
        }
      }
    }
  };
  // The departures are no labels of their own: they reach the link's ends, travelling the link.
  if (fwd) expand(T1, a.link, static_cast<float>(c1 * (1 - a.percent)));
  if (back) expand(F1, -a.link, static_cast<float>(c1 * a.percent));
  while (!pq.empty()) {
    const auto [d, s] = pq.top();
    pq.pop();
    if (d > r.dist[slot(s)]) continue;
    const int32_t l = s > 0 ? s : -s;
    expand(s > 0 ? n.Link2ToNode(l) : n.Link2FromNode(l), s, d);
  }
  return r;
}

// Cost of entering the target position from the labels: through the from-node and through the
// to-node (+inf when not possible).
inline std::pair<float, float> RefArrivals(const TQXnetBase& n, const Weights& w, const Labels& r, const Position& b,
                                           const Ways& ways) {
  const double c2 = RefLinkCost(n, w, b.link);
  float viaF = kInf, viaT = kInf;
  if (!r.turn) {
    const float dF = r.dist[static_cast<size_t>(n.Link2FromNode(b.link))];
    const float dT = r.dist[static_cast<size_t>(n.Link2ToNode(b.link))];
    if (ways.arriveFwd && dF < kInf) viaF = static_cast<float>(dF + c2 * b.percent);
    if (ways.arriveBack && dT < kInf) viaT = static_cast<float>(dT + c2 * (1 - b.percent));
  } else {
    const float dF = r.dist[2 * static_cast<size_t>(b.link)], dT = r.dist[2 * static_cast<size_t>(b.link) + 1];
    if (ways.arriveFwd && dF < kInf) viaF = static_cast<float>(dF - c2 * (1 - b.percent));
    if (ways.arriveBack && dT < kInf) viaT = static_cast<float>(dT - c2 * b.percent);
  }
  return {viaF, viaT};
}

// The cheapest route from position a to position b; +inf when there is none.
inline float RefPositionRoute(const TQXnetBase& n, const Incidence& inc, const Weights& w, bool uTurnAllowed,
                              const Position& a, const Position& b) {
  const Ways ways = WaysOf(n, a, b);
  const Labels r = RefFromPosition(n, inc, w, uTurnAllowed, a, ways.back, ways.fwd);
  const auto [viaF, viaT] = RefArrivals(n, w, r, b, ways);
  float best = std::min(viaF, viaT);
  if (a.link == b.link) {
    const double c = RefLinkCost(n, w, a.link);
    if (b.percent >= a.percent && ways.fwd && ways.arriveFwd)
      best = std::min(best, static_cast<float>(c * (b.percent - a.percent)));
    if (b.percent <= a.percent && ways.back && ways.arriveBack)
      best = std::min(best, static_cast<float>(c * (a.percent - b.percent)));
  }
  return best;
}

// Cost of each node after a search from position a: node mode its label; turn mode the cheapest
// arrival, or the departure that reaches it directly.
inline std::vector<float> RefNodeCosts(const TQXnetBase& n, const Incidence& inc, const Weights& w, bool uTurnAllowed,
                                       const Position& a) {
  const Ways ways = WaysOf(n, a, a);
  const Labels r = RefFromPosition(n, inc, w, uTurnAllowed, a, ways.back, ways.fwd);
  if (!r.turn) return r.dist;
  std::vector<float> cost(static_cast<size_t>(n.NodeMax()) + 1, kInf);
  for (int32_t l = 1; l <= n.LinkMax(); ++l) {
    if (!n.CheckLink(l)) continue;
    float& t = cost[static_cast<size_t>(n.Link2ToNode(l))];
    t = std::min(t, r.dist[2 * static_cast<size_t>(l)]);
    float& f = cost[static_cast<size_t>(n.Link2FromNode(l))];
    f = std::min(f, r.dist[2 * static_cast<size_t>(l) + 1]);
  }
  const double c1 = RefLinkCost(n, w, a.link);
  if (ways.back) {
    float& f = cost[static_cast<size_t>(n.Link2FromNode(a.link))];
    f = std::min(f, static_cast<float>(c1 * a.percent));
  }
  if (ways.fwd) {
    float& t = cost[static_cast<size_t>(n.Link2ToNode(a.link))];
    t = std::min(t, static_cast<float>(c1 * (1 - a.percent)));
  }
  return cost;
}

// Checks the route the calculator built from position a to position b: its last node is where it
// leaves a's link (fromto1), its first where it enters b's link (fromto2), its links join the
// nodes in allowed directions (turn mode: no banned turn, U-turns only where allowed), and the
// link costs, turn costs and the partial ends add up to `cost`.
inline void CheckPositionRoute(TQXcalc& c, const TQXnetBase& n, const Position& a, const Position& b, float cost,
                               int32_t fromto1, int32_t fromto2, int32_t routelength, bool uTurnAllowed,
                               const std::string& what) {
  const double c1 = c.LinkCost(a.link), c2 = c.LinkCost(b.link);
  const double tolerance = 2e-5 * std::max(1.0, static_cast<double>(cost));
  ASSERT_TRUE(c.RouteReady()) << what;
  if (routelength == 0) {
    EXPECT_EQ(a.link, b.link) << what;
    EXPECT_EQ(c.RouteNodeCount(), 0) << what;
    EXPECT_NEAR(cost, c1 * std::abs(b.percent - a.percent), tolerance) << what;
    return;
  }
  ASSERT_EQ(c.RouteNodeCount(), routelength) << what;
  EXPECT_EQ(c.RouteGetNode(1), fromto2 == 0 ? n.Link2FromNode(b.link) : n.Link2ToNode(b.link)) << what;
  EXPECT_EQ(c.RouteGetNode(routelength), fromto1 == 0 ? n.Link2FromNode(a.link) : n.Link2ToNode(a.link)) << what;
  double sum =
      (fromto1 == 0 ? c1 * a.percent : c1 * (1 - a.percent)) + (fromto2 == 0 ? c2 * b.percent : c2 * (1 - b.percent));
  int32_t prev = fromto1 == 0 ? -a.link : a.link;
  auto turn = [&](int32_t from, int32_t to, bool check) {
    if (!n.Turnmode() || !check) return;
    const float t = n.TurnRestrictions()->GetTurnCost(std::abs(from), std::abs(to));
    EXPECT_GE(t, 0.0f) << what << " turn " << from << " -> " << to;
    if (std::abs(from) == std::abs(to)) {
      const bool banned = from > 0 ? n.NoUTurnAtTo().Get(std::abs(from)) : n.NoUTurnAtFrom().Get(std::abs(from));
      EXPECT_TRUE(uTurnAllowed && !banned) << what << " U-turn on " << from;
    }
    sum += t;
  };
  for (int32_t i = routelength - 1; i >= 1; --i) {
    const int32_t s = c.RouteGetLink(i), l = std::abs(s);
    ASSERT_NE(s, 0) << what;
    const int32_t from = c.RouteGetNode(i + 1), to = c.RouteGetNode(i);
    const int32_t status = n.GetOpenStatus(l);
    if (s > 0) {
      ASSERT_TRUE(n.Link2FromNode(l) == from && n.Link2ToNode(l) == to) << what;
      EXPECT_FALSE(status & 1024) << what;
    } else {
      ASSERT_TRUE(n.Link2ToNode(l) == from && n.Link2FromNode(l) == to) << what;
      EXPECT_FALSE(status & 512) << what;
    }
    turn(prev, s, true);
    sum += c.LinkCost(l);
    prev = s;
  }
  // A loop's one node is both of its ends: the route round it needs no turn.
  const bool sameLoop = a.link == b.link && n.Link2FromNode(a.link) == n.Link2ToNode(a.link) && routelength == 1;
  turn(prev, fromto2 == 0 ? b.link : -b.link, !sameLoop);
  EXPECT_NEAR(sum, cost, tolerance) << what;
  if (std::abs(sum - cost) > tolerance) {
    std::string r;
    for (int32_t i = 1; i <= routelength; ++i)
      r += " n" + std::to_string(c.RouteGetNode(i)) + " l" + std::to_string(c.RouteGetLink(i));
    ADD_FAILURE() << r << " F1 " << n.Link2FromNode(a.link) << " T1 " << n.Link2ToNode(a.link) << " ft " << fromto1
                  << fromto2;
  }
}

}  // namespace qxpos
