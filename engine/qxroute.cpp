// Cost model, label reset, node-to-node routes in node and turn mode, route building and the
// optimum A* weight.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "engine/qxsearch.h"

namespace qx {

// ---------------------------------------------------------------- cost model

TQXcalc::CostModel TQXcalc::Weights() const {
  CostModel w;
  w.cd = costDist_;
  w.ct = costTime_;
  w.ed = extraDist_;
  w.et = extraTime_;
  w.u = net_ ? static_cast<double>(net_->UnitDivisor()) : 1.0;
  w.divide = w.u != 1.0;
  // A weight of 0 adds nothing whatever the link holds.
  w.dist = costDist_ != 0;
  w.time = costTime_ != 0;
  w.extraDist = extraDist_ != 0;
  w.extraTime = extraTime_ != 0;
  return w;
}

bool TQXcalc::InitContext(SearchContext& s) const {
  TQXnetBase::SearchGraph g;
  if (!net_->GetSearchGraph(g)) return false;
  s.first = g.first;
  s.edges = g.edges;
  s.xy = g.xy;
  s.nodeOf = g.nodeOf;
  s.innerOf = g.innerOf;
  s.cosY = g.cosY;
  s.length = net_->LengthData();
  s.time = net_->TimeData();
  s.w = Weights();
  s.alpha = alpha_;
  s.latLong = net_->Coord() == LatLong;
  s.factor = static_cast<double>(net_->UnitFactor());
  s.divisor = static_cast<double>(net_->UnitDivisor());
  s.levels = hierarchy_ ? net_->HierarchyLevels() : nullptr;
  s.limits = false;
  s.limitCount = 0;
  if (limitsActive_ && net_->LimitLoadedCount() > 0) {
    s.limits = true;
    s.limitCount = net_->LimitLoadedCount();
    for (int32_t k = 0; k < s.limitCount; ++k) {
      s.limitSlot[k] = net_->LimitValues(k + 1);
      s.bitPattern[k] = net_->LimitIsBitPattern(k + 1);
      s.limitValue[k] = limits_[k + 1];
    }
  }
  s.turns = net_->TurnRestrictions();
  return true;
}

float TQXcalc::LinkCost(int32_t link) const {
  if (!net_ || !net_->NWLoaded() || link < 1 || link > net_->LinkMax()) return 0.0f;
  SearchContext s;
  s.w = Weights();
  s.length = net_->LengthData();
  s.time = net_->TimeData();
  return s.Cost(link);
}

float TQXcalc::LinkExtra(int32_t link) const {
  if (!net_ || !net_->NWLoaded() || link < 1 || link > net_->LinkMax()) return 0.0f;
  SearchContext s;
  s.w = Weights();
  s.length = net_->LengthData();
  s.time = net_->TimeData();
  return s.Extra(link);
}

void TQXcalc::FixWeights() {
  if (costTime_ == 0 && costDist_ == 0) SetCostDist(1);
  if (extraTime_ == 0 && extraDist_ == 0) SetExtraTime(1);
}

bool TQXcalc::LinkPassesLimits(int32_t link) const {
  if (!limitsActive_ || !net_ || !net_->NWLoaded()) return true;
  const int32_t n = net_->LimitLoadedCount();
  for (int32_t k = 1; k <= n; ++k) {
    const uint8_t* slot = net_->LimitValues(k);
    if (!slot) continue;
    const uint8_t b = slot[link], v = limits_[k];
    if (net_->LimitIsBitPattern(k) ? (b & v) != 0 : (b != 0 && b < v)) return false;
  }
  return true;
}

int32_t TQXcalc::AllowedLevel(int32_t level, double distance) const {
  if (distance > thresholds_[1]) return level;
  if (distance > thresholds_[2]) return std::max(level, 2);
  if (distance > thresholds_[3]) return std::max(level, 3);
  if (distance > thresholds_[4]) return std::max(level, 4);
  return 5;
}

bool TQXcalc::UTurnPermitted(int32_t incoming) const {
  if (!uTurnAllowed_) return false;
  // Left at its to-node end when travelled along its direction, at its from-node end otherwise.
  return incoming > 0 ? !net_->NoUTurnAtTo().Get(incoming) : !net_->NoUTurnAtFrom().Get(-incoming);
}

void TQXcalc::ResetLabels() {
  if (!sized_) return;
  constexpr Label kFresh{kUnreached, kUnsettled};
  if (touchedAll_) {
    std::fill(labels_.begin(), labels_.end(), kFresh);
    if (!extra_.empty()) std::fill(extra_.begin(), extra_.end(), kUnreached);
  } else {
    for (int32_t i : touched_) labels_[static_cast<size_t>(i)] = kFresh;
    if (!extra_.empty())
      for (int32_t i : touched_) extra_[static_cast<size_t>(i)] = kUnreached;
  }
  touched_.clear();
  touchedAll_ = false;
}

// ---------------------------------------------------------------- routes between nodes

void TQXcalc::RouteProgress(SearchContext& s, int32_t node) {
  const double d = net_->AirDistNodeNoCheck(s.nodeOf[node], s.progressTarget);
  const int32_t p = 100 - static_cast<int32_t>(std::nearbyint(d / s.progressDistance * 100));
  if (p > s.progressLast) {
    s.progressLast = p;
    OnRouteProgress(this, static_cast<uint8_t>(p));
  }
}

namespace {

// One empty type per field: members of one empty type may not share an address, which would
// pad the entry.
template <int>
struct NoField {};

// A queue entry of the node-to-node search, holding only what the run reads back: with the
// estimate the key and the cost differ, without it the key is the cost; extra values and the
// link (for the hierarchy's current level) only when in use. Smaller entries are what makes the
// heap fast, since every sift moves them.
template <bool kEstimate, bool kExtra, bool kFilter>
struct RouteEntry {
  float key;
  int32_t node;
  int32_t fromNode;
  [[no_unique_address]] std::conditional_t<kEstimate, float, NoField<0>> cost;
  [[no_unique_address]] std::conditional_t<kExtra, float, NoField<1>> extra;
  [[no_unique_address]] std::conditional_t<kFilter, int32_t, NoField<2>> link;
  // The plain entry is padded to 16 bytes: two children then fill one aligned 32-byte pair of
  // slots, which measures a few per cent faster than the smaller entry.
  [[no_unique_address]] std::conditional_t<!kEstimate && !kExtra && !kFilter, int32_t, NoField<3>> pad;

  float Cost() const {
    if constexpr (kEstimate)
      return cost;
    else
      return key;
  }
};

}  // namespace

// The relaxation of RelaxNodeT<true, ...> with the route's own entries. Without the estimate
// (Alpha 0) the key Alpha x a + c is c itself whenever a is finite, so a is needed only for the
// best node, and only for a node that can beat it: the air distance grows with the squared
// planar distance, and on LatLong networks it is never below the latitude difference; a node
// beyond the best one's square or latitude bound cannot win, and the exact measure runs for the
// rest.
template <bool kEstimate, bool kExtra, bool kFilter>
float TQXcalc::RouteNodeMode(SearchContext& s, int32_t node1, int32_t node2) {
  using Entry = RouteEntry<kEstimate, kExtra, kFilter>;
  static_assert(sizeof(Entry) == 12 + 4 * ((kEstimate ? 1 : 0) + (kExtra ? 1 : 0) + (kFilter ? 1 : 0) +
                                           (!kEstimate && !kExtra && !kFilter ? 1 : 0)));
  SetLabel(node1, 0.0f, 0);
  if (kExtra) extra_[static_cast<size_t>(node1)] = 0.0f;
  routeQueue_.Clear<Entry>();
  constexpr double kRad = kPi / 180.0;
  // The filter's bounds from the best node so far: its squared planar distance, or on LatLong
  // networks half the latitude and longitude differences beyond which no node can be nearer.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double bestSquare = kInf, bestHalfLat = kInf, bestHalfLon = kInf, bestTerm = kInf, bestCosLow = 0;
  const double* xy = s.xy;
  int32_t n = node1;
  Entry e;
  while (n != node2) {
    // relax n
    const Label here = labels_[static_cast<size_t>(n)];
    const float baseExtra = kExtra ? extra_[static_cast<size_t>(n)] : 0.0f;
    int32_t allowed = 5;
    if (kFilter && s.levels) allowed = AllowedLevel(level_, s.AirToNode(n));
    const int64_t end = s.first[n + 1];
    for (int64_t k = s.first[n]; k < end; ++k) {
      const TQXnetBase::SearchEdge& edge = s.edges[k];
      const int32_t l = edge.entry;
      if (l <= 0) continue;
      if (kFilter) {
        if (s.levels && s.levels[l] > allowed) continue;
        if (s.limits && !s.PassesLimits(l)) continue;
      }
      const int32_t next = static_cast<int32_t>(edge.next & ~TQXnetBase::kAtFromNode);
      const float c = s.CostOf(edge.length, edge.time) + here.cost;
      if (!(labels_[static_cast<size_t>(next)].cost > c)) continue;
      Entry entry;
      entry.node = next;
      entry.fromNode = n;
      if constexpr (kFilter) entry.link = l;
      if constexpr (kExtra) entry.extra = s.ExtraOf(edge.length, edge.time) + baseExtra;
      if constexpr (kEstimate) {
        const float a = s.AirFloat(next);
        entry.cost = c;
        entry.key = KeyFromDouble(static_cast<double>(s.alpha) * a + c);
        if (a < bestAirDist_) {
          bestAirDist_ = a;
          bestNode_ = s.nodeOf[next];
        }
      } else {
        entry.key = c;
        const double x = xy[2 * static_cast<size_t>(next)], y = xy[2 * static_cast<size_t>(next) + 1];
        bool maybe;
        if (s.latLong) {
          const double u = std::fabs(s.txRad - x * kRad) / 2, v = std::fabs(s.tyRad - y * kRad) / 2;
          maybe = v <= bestHalfLat && (u <= bestHalfLon || u >= kPi - bestHalfLon);
          if (maybe) {
            // Inside the box: the haversine term itself, from below (sin z >= z - z^3 / 6).
            const double w = std::min(u, kPi - u), sv = v - v * v * v / 6, sw = w - w * w * w / 6;
            maybe = sv * sv + bestCosLow * sw * sw <= bestTerm;
          }
        } else {
          const double dx = x - s.tx, dy = y - s.ty;
          const double term = dx * dx + dy * dy;
          // a distance too large to be sure of (where 0 x a is no number) goes to the exact measure
          maybe = term <= bestSquare || !(term < 1e60);
        }
        if (maybe) {
          const float a = s.AirFloat(next);
          if (!std::isfinite(a)) entry.key = KeyFromDouble(static_cast<double>(s.alpha) * a + c);
          if (a < bestAirDist_) {
            bestAirDist_ = a;
            bestNode_ = s.nodeOf[next];
            if (s.latLong) {
              // The haversine term of the new best as the exact measure forms it; a node whose
              // latitude part alone exceeds it cannot be nearer, nor one whose longitude part
              // does with the smallest cosine of latitude the latitude bound leaves. Both as
              // bounds on half the differences, kept a little large: a loose bound only sends
              // more nodes to the exact measure.
              const double sy = std::sin((s.tyRad - y * kRad) / 2), sx = std::sin((s.txRad - x * kRad) / 2);
              const double h = sy * sy + s.cosTy * std::cos(y * kRad) * sx * sx;
              bestHalfLat = h < 0.25 ? std::asin(std::sqrt(h)) * (1 + 1e-9) + 1e-15 : kInf;
              const double widest = std::fabs(s.tyRad) + 2 * bestHalfLat;
              const double cosLow = widest < 1.5 ? std::cos(widest) * s.cosTy * (1 - 1e-12) : 0;
              bestHalfLon =
                  cosLow > 0 && h < 0.25 * cosLow ? std::asin(std::sqrt(h / cosLow)) * (1 + 1e-9) + 1e-15 : kInf;
              bestCosLow = cosLow;
              bestTerm = h * (1 + 1e-9);
            } else {
              const double dx = x - s.tx, dy = y - s.ty;
              bestSquare = dx * dx + dy * dy;
            }
          }
        }
      }
      routeQueue_.Push(entry);
    }
    // pop the next unsettled node
    do {
      if (!routeQueue_.Pop(e)) return static_cast<float>(err::NotFound);
    } while (labels_[static_cast<size_t>(e.node)].pred != kUnsettled);
    if constexpr (kFilter) {
      if (s.levels) level_ = s.levels[e.link];
    }
    SetLabel(e.node, e.Cost(), e.fromNode);
    if constexpr (kExtra) extra_[static_cast<size_t>(e.node)] = e.extra;
    ++settled_;
    n = e.node;
    if (s.progress) RouteProgress(s, n);
    // The node settled next is most likely the one now on top: start fetching its memory while
    // this one is expanded.
    if (const Entry* top = routeQueue_.Top<Entry>()) {
      __builtin_prefetch(&labels_[static_cast<size_t>(top->node)]);
      __builtin_prefetch(&s.edges[s.first[top->node]]);
    }
  }
  return labels_[static_cast<size_t>(node2)].cost;
}

template <bool kAstar, bool kExtra, bool kFilter>
float TQXcalc::RouteTurnMode(SearchContext& s, int32_t node1, int32_t node2) {
  startNode_ = 0;
  turnQueue_.Clear();
  int32_t n = node1, incoming = 0;
  float cost = 0.0f, extra = 0.0f;
  TPQturnEntry e;
  while (n != node2) {
    RelaxTurnT<kAstar, kExtra, kFilter>(s, 0, false, extra, cost, n, incoming);
    size_t slot;
    for (;;) {
      if (!turnQueue_.Pop(e)) return static_cast<float>(err::NotFound);
      if (kFilter && s.levels) level_ = s.levels[e.link];
      slot = 2 * static_cast<size_t>(e.link);
      if ((e.ends & kEntryAtFrom) && labels_[slot].pred == kUnsettled) break;
      ++slot;
      if ((e.ends & kEntryAtTo) && labels_[slot].pred == kUnsettled) break;
    }
    SetLabel(static_cast<int64_t>(slot), e.cost, e.prevLink);
    if (kExtra) extra_[slot] = e.extra;
    ++settled_;
    n = e.farNode;
    incoming = (slot & 1) == 0 ? e.link : -e.link;
    cost = e.cost;
    extra = e.extra;
    if (s.progress) RouteProgress(s, n);
    if (const TPQturnEntry* top = turnQueue_.Top()) {
      __builtin_prefetch(&labels_[2 * static_cast<size_t>(top->link)]);
      __builtin_prefetch(&s.edges[s.first[top->farNode]]);
    }
  }
  return cost;
}

float TQXcalc::Route(int32_t node1, int32_t node2) {
  if (!net_ || !net_->NWLoaded()) return static_cast<float>(err::NotLoaded);
  if (!net_->CheckNode(node1) || !net_->CheckNode(node2)) return static_cast<float>(err::OutOfBounds);
  startLink_ = 0;
  startPercent_ = 0;
  if (node1 == node2) return 0.0f;
  if (!sized_) return static_cast<float>(err::OutOfMemory);
  FixWeights();
  bestAirDist_ = kUnreached;
  bestNode_ = 0;
  SearchContext s;
  if (!InitContext(s)) return static_cast<float>(err::OutOfMemory);
  s.SetTarget(net_->RawX(node2), net_->RawY(node2));
  s.progressTarget = node2;
  const int32_t inner1 = s.innerOf[node1], inner2 = s.innerOf[node2];
  if (OnRouteProgress) {
    s.progressDistance = net_->AirDistNodeNoCheck(node1, node2);
    s.progress = s.progressDistance > 0;
    OnRouteProgress(this, 0);
  }
  level_ = 5;
  ResetLabels();
  settled_ = 0;
  const bool filter = s.levels != nullptr || s.limits;
  float result;
  if (!turn_) {
    const bool estimate = alpha_ != 0;
    if (estimate) {
      if (extraHeld_)
        result = filter ? RouteNodeMode<true, true, true>(s, inner1, inner2)
                        : RouteNodeMode<true, true, false>(s, inner1, inner2);
      else
        result = filter ? RouteNodeMode<true, false, true>(s, inner1, inner2)
                        : RouteNodeMode<true, false, false>(s, inner1, inner2);
    } else {
      if (extraHeld_)
        result = filter ? RouteNodeMode<false, true, true>(s, inner1, inner2)
                        : RouteNodeMode<false, true, false>(s, inner1, inner2);
      else
        result = filter ? RouteNodeMode<false, false, true>(s, inner1, inner2)
                        : RouteNodeMode<false, false, false>(s, inner1, inner2);
    }
  } else {
    if (extraHeld_)
      result = filter ? RouteTurnMode<true, true, true>(s, inner1, inner2) : RouteTurnMode<true, true, false>(s, inner1, inner2);
    else
      result = filter ? RouteTurnMode<true, false, true>(s, inner1, inner2) : RouteTurnMode<true, false, false>(s, inner1, inner2);
  }
  if (OnRouteProgress) OnRouteProgress(this, 0);
  return result;
}

// ---------------------------------------------------------------- building the route

int32_t TQXcalc::RouteFind(int32_t node) {
  if (!net_ || !net_->NWLoaded() || !sized_ || !net_->CheckNode(node)) return 0;
  const int32_t* adj = net_->Adjacency();
  const int64_t* first = net_->FirstSlot();
  const TQXnetBase::LinkEnds* ends = net_->EndsData();

  if (!turn_) {
    if (labels_[NodeSlot(node)].pred == kUnsettled) return 0;
    routeCount_ = 0;
    AppendRoute(0, node);
    int32_t cur = node;
    // Predecessors form a tree; the bound only guards against labels from different searches.
    for (int32_t steps = 0; steps < sizedNodes_; ++steps) {
      const int32_t pi = labels_[NodeSlot(cur)].pred;
      if (pi <= 0 || pi == kUnsettled || pi > sizedNodes_) break;
      const int32_t p = net_->NodeOf(pi);
      // The cheapest link from p into cur that may be travelled that way and passes the limits;
      // the first on equal costs. Should none pass, the cheapest joining link at all.
      int32_t best = 0, bestTier = 2;
      float bestCost = 0;
      for (int64_t k = first[cur]; k < first[cur + 1]; ++k) {
        const int32_t l = std::abs(adj[k]);
        const TQXnetBase::LinkEnds e = ends[l];
        if (!((e.from == p && e.to == cur) || (e.from == cur && e.to == p))) continue;
        bool leavesP = false;
        for (int64_t j = first[p]; j < first[p + 1]; ++j)
          if (adj[j] == l) {
            leavesP = true;
            break;
          }
        const int32_t tier = leavesP && LinkPassesLimits(l) ? 0 : 1;
        const float c = LinkCost(l);
        if (tier < bestTier || (tier == bestTier && c < bestCost)) {
          best = l;
          bestTier = tier;
          bestCost = c;
        }
      }
      if (best == 0) break;
      AppendRoute(ends[best].from == p ? best : -best, p);
      cur = p;
    }
    routeReady_ = true;
    return routeCount_;
  }

  // Turn mode: a node left by a link seeded from the start is the start itself.
  for (int64_t k = first[node]; k < first[node + 1]; ++k) {
    const int32_t l = std::abs(adj[k]);
    if ((ends[l].from == node && labels_[2 * static_cast<size_t>(l)].pred == 0) ||
        (ends[l].to == node && labels_[2 * static_cast<size_t>(l) + 1].pred == 0)) {
      routeCount_ = 0;
      AppendRoute(0, node);
      routeReady_ = true;
      return routeCount_;
    }
  }
  int32_t cur = BestArrival(node);
  if (cur == 0) return err::RouteNotReady;
  routeCount_ = 0;
  AppendRoute(0, node);
  const int64_t bound = 2 * static_cast<int64_t>(sizedLinks_) + 2;
  for (int64_t steps = 0; cur != 0 && steps < bound; ++steps) {
    const int32_t l = cur > 0 ? cur : -cur;
    AppendRoute(cur, cur > 0 ? ends[l].from : ends[l].to);
    const int32_t pred = labels_[2 * static_cast<size_t>(l) + (cur > 0 ? 0 : 1)].pred;
    if (pred == kUnsettled || pred == INT32_MIN || std::abs(pred) > sizedLinks_) break;
    cur = pred;
  }
  routeReady_ = true;
  return routeCount_;
}

// ---------------------------------------------------------------- optimum A* weight

float TQXcalc::OptimumAlpha() {
  if (!net_ || !net_->NWLoaded()) return static_cast<float>(err::NotLoaded);
  const double cd = costDist_, ct = costTime_;
  if (cd + ct == 0) return 0.0f;
  if (ct == 0) return 1.0f;
  const double S = net_->MaxSpeed();
  // Without any link that has both a length and a time no estimate is safe but none.
  if (!(S > 0)) return 0.0f;
  const double U = net_->UnitDivisor();
  return static_cast<float>((cd + 60.0 / (S / U) * ct) / (cd + ct));
}

}  // namespace qx
