// The two relaxation steps every search of the calculator is built from, with what one search
// reads of the network gathered in one place. Internal to the engine.
#pragma once

#include <cfloat>
#include <cmath>

#include "engine/qxcalc.h"
#include "engine/qxmain2.h"

namespace qx {

// Single from a cost evaluated in double.
inline float CostFromDouble(double cost) { return static_cast<float>(cost); }
// Single ordering key from a value evaluated in double; never infinite.
inline float KeyFromDouble(double key) { return key > FLT_MAX ? FLT_MAX : static_cast<float>(key); }

// The air distance in the network's unit from a target (radians, with the cosine of its
// latitude) to a point (degrees, with the cosine of its latitude in radians), rounded to Single:
// what the central angle of the geometry gives. A point within about a degree of the target takes
// short series for the two sines and the arc sine instead of the library's functions. The series
// agree with the library far closer than the 1e-12 allowed for here; only when every value within
// that allowance rounds to one and the same Single (all but about one point in 10^4) is that
// Single the answer, which is then the one the library's value rounds to. Otherwise the library
// answers.
[[gnu::always_inline]] inline float LatLongAirFloat(double txRad, double tyRad, double cosTy, double x, double y,
                                                    double cosY, double divisor) {
  constexpr double kRad = kPi / 180.0;
  const double zy = (tyRad - y * kRad) / 2, zx = (txRad - x * kRad) / 2;
  if (std::fabs(zy) < 0.01 && std::fabs(zx) < 0.01) {
    // sin z to z^7 (the rest is below 1e-21 of z); arcsin w to w^9 for w below 0.015
    auto sine = [](double z) {
      const double z2 = z * z;
      return z + z * z2 * (-1.0 / 6 + z2 * (1.0 / 120 - z2 * (1.0 / 5040)));
    };
    const double sy = sine(zy), sx = sine(zx);
    const double w = std::sqrt(sy * sy + cosTy * cosY * sx * sx), w2 = w * w;
    const double arc = w + w * w2 * (1.0 / 6 + w2 * (3.0 / 40 + w2 * (5.0 / 112 + w2 * (35.0 / 1152))));
    // (the unit's scale taken once per search where this is inlined; within the allowance)
    const double d = 2 * arc * (kEarthRadiusKm / divisor);
    const float lo = static_cast<float>(d * (1 - 1e-12)), hi = static_cast<float>(d * (1 + 1e-12));
    if (lo == hi) return lo;
  }
  return static_cast<float>(CentralAngleFrom(txRad, tyRad, cosTy, x * kRad, y * kRad) * kEarthRadiusKm / divisor);
}

// Everything a search reads, taken once at its start: the network's raw arrays, the weights, the
// A* target and the filters in force. The network does not change while a calculator runs.
struct TQXcalc::SearchContext {
  // the searches' graph: nodes by inner number
  const int64_t* first = nullptr;
  const TQXnetBase::SearchEdge* edges = nullptr;
  const double* xy = nullptr;
  const int32_t* nodeOf = nullptr;
  const int32_t* innerOf = nullptr;
  const double* cosY = nullptr;
  // link data by link number
  const float* length = nullptr;
  const float* time = nullptr;
  CostModel w;
  float alpha = 0;
  // A* target (its radians and the cosine of its latitude for LatLong networks) and the air
  // distance of the network's unit
  double tx = 0, ty = 0;
  double txRad = 0, tyRad = 0, cosTy = 1;
  bool latLong = false;
  double factor = 1, divisor = 1;
  // hierarchy filter (levels by link; nullptr when off)
  const uint8_t* levels = nullptr;
  // vehicle limits
  bool limits = false;
  int32_t limitCount = 0;
  const uint8_t* limitSlot[9] = {};
  bool bitPattern[9] = {};
  uint8_t limitValue[9] = {};
  // turn mode
  const TTurnRestrictions* turns = nullptr;
  // progress of a route towards its target node: the last value fired, the start's air distance
  bool progress = false;
  int32_t progressTarget = 0;
  int32_t progressLast = 0;
  double progressDistance = 0;

  // The link cost from the link's length and time (a weight of 0 adds nothing).
  float CostOf(float len, float t) const {
    double v = 0;
    if (w.dist) {
      v = w.cd * static_cast<double>(len);
      if (w.divide) v /= w.u;
    }
    if (w.time) v += w.ct * static_cast<double>(t);
    return CostFromDouble(v);
  }
  float ExtraOf(float len, float t) const {
    double v = 0;
    if (w.extraDist) {
      v = w.ed * static_cast<double>(len);
      if (w.divide) v /= w.u;
    }
    if (w.extraTime) v += w.et * static_cast<double>(t);
    return CostFromDouble(v);
  }
  void SetTarget(double x, double y) {
    tx = x;
    ty = y;
    txRad = x * (kPi / 180.0);
    tyRad = y * (kPi / 180.0);
    cosTy = std::cos(tyRad);
  }
  float Cost(int32_t l) const { return CostOf(length[l], time[l]); }
  float Extra(int32_t l) const { return ExtraOf(length[l], time[l]); }
  // Air distance from the target to a node (inner number), in the network's result unit: what
  // TQXnetBase::AirDist gives, without taking the target's cosine at every node.
  double AirToNode(int32_t n) const {
    const double x = xy[2 * static_cast<size_t>(n)], y = xy[2 * static_cast<size_t>(n) + 1];
    if (latLong) {
      constexpr double kRad = kPi / 180.0;
      return CentralAngleFrom(txRad, tyRad, cosTy, x * kRad, y * kRad) * kEarthRadiusKm / divisor;
    }
    const double dx = x - tx, dy = y - ty;
    return std::sqrt(dx * dx + dy * dy) * factor / divisor;
  }
  // AirToNode rounded to Single, as the estimate and the best node take it.
  [[gnu::always_inline]] float AirFloat(int32_t n) const {
    if (latLong && cosY)
      return LatLongAirFloat(txRad, tyRad, cosTy, xy[2 * static_cast<size_t>(n)], xy[2 * static_cast<size_t>(n) + 1],
                             cosY[n], divisor);
    return static_cast<float>(AirToNode(n));
  }
  bool PassesLimits(int32_t l) const {
    for (int32_t k = 0; k < limitCount; ++k) {
      const uint8_t b = limitSlot[k][l], v = limitValue[k];
      if (bitPattern[k] ? (b & v) != 0 : (b != 0 && b < v)) return false;
    }
    return true;
  }
};

// `kFilter` must be set whenever the hierarchy filter, the vehicle limits or ignoreDirections is
// in force; without it the loops skip those tests.

// Nodes are inner numbers throughout (labels, queue entries); links keep their numbers.

// Node mode: expands a settled node into `queue`. An entry is pushed for every usable link whose
// far end has no cost below the new one; stale entries are skipped when popped.
template <bool kAstar, bool kExtra, bool kFilter>
void TQXcalc::RelaxNodeT(const SearchContext& s, TPQ& queue, bool ignoreDirections, int32_t node) {
  const Label here = labels_[static_cast<size_t>(node)];
  const float baseExtra = kExtra ? extra_[static_cast<size_t>(node)] : 0.0f;
  int32_t allowed = 5;
  if (kFilter && s.levels) allowed = AllowedLevel(level_, s.AirToNode(node));
  const int64_t end = s.first[node + 1];
  for (int64_t k = s.first[node]; k < end; ++k) {
    const TQXnetBase::SearchEdge& edge = s.edges[k];
    int32_t l = edge.entry;
    if (kFilter && ignoreDirections) {
      if (l < 0) l = -l;
    } else {
      if (l <= 0) continue;
      if (kFilter) {
        if (s.levels && s.levels[l] > allowed) continue;
        if (s.limits && !s.PassesLimits(l)) continue;
      }
    }
    const int32_t next = static_cast<int32_t>(edge.next & ~TQXnetBase::kAtFromNode);
    const float c = s.CostOf(edge.length, edge.time) + here.cost;
    if (!(labels_[static_cast<size_t>(next)].cost > c)) continue;
    TPQEntry entry;
    entry.fromNode = node;
    entry.node = next;
    entry.link = l;
    entry.cost = c;
    entry.extra = kExtra ? s.ExtraOf(edge.length, edge.time) + baseExtra : 0.0f;
    if (kAstar) {
      const float a = s.AirFloat(next);
      entry.key = KeyFromDouble(static_cast<double>(s.alpha) * a + c);
      if (a < bestAirDist_) {
        bestAirDist_ = a;
        bestNode_ = s.nodeOf[next];
      }
    } else {
      entry.key = c;
    }
    queue.Push(entry);
  }
}

// Turn mode: expands `node`, reached by the signed link `incoming` (+: travelled from its
// from-node; 0 at a start) with the given cost and extra, into the turn queue. `endLink` is the
// link a route ends on (0: none): it may be entered where it is closed with IgnoreClosedEndLink,
// and its A* estimate is 0.
template <bool kAstar, bool kExtra, bool kFilter>
void TQXcalc::RelaxTurnT(const SearchContext& s, int32_t endLink, bool ignoreDirections, float extraSoFar,
                         float costSoFar, int32_t node, int32_t incoming) {
  const int32_t in = incoming < 0 ? -incoming : incoming;
  int32_t allowed = 5;
  if (kFilter && s.levels) allowed = AllowedLevel(level_, s.AirToNode(node));
  const bool uTurn = in != 0 && UTurnPermitted(incoming);
  const int64_t end = s.first[node + 1];
  for (int64_t k = s.first[node]; k < end; ++k) {
    const TQXnetBase::SearchEdge& edge = s.edges[k];
    int32_t e = edge.entry;
    if (endLink != 0 && ignoreClosedEndLink_ && e == -endLink) e = endLink;
    float t = 0.0f;
    if (kFilter && ignoreDirections) {
      if (e < 0) e = -e;
    } else {
      if (e <= 0) continue;
      if (kFilter && s.levels && s.levels[e] > allowed) continue;
      if (e == in && !uTurn) continue;
      if (kFilter && s.limits && !s.PassesLimits(e)) continue;
      t = s.turns->GetTurnCost(in, e);
      if (t < 0) continue;
    }
    // The far end is the other end either way; a loop has this node at both.
    const int32_t far = static_cast<int32_t>(edge.next & ~TQXnetBase::kAtFromNode);
    const bool atFrom = (edge.next & TQXnetBase::kAtFromNode) != 0, atTo = !atFrom || far == node;
    if (!(atFrom && labels_[2 * static_cast<size_t>(e)].pred == kUnsettled) &&
        !(atTo && labels_[2 * static_cast<size_t>(e) + 1].pred == kUnsettled))
      continue;
    const float c = CostFromDouble(static_cast<double>(s.CostOf(edge.length, edge.time)) +
                                   (static_cast<double>(t) + static_cast<double>(costSoFar)));
    // A cost that reaches the mark of unreached labels cannot be told from it.
    if (!(c < kUnreached)) continue;
    TPQturnEntry entry;
    entry.prevLink = incoming;
    entry.node = node;
    entry.link = e;
    entry.farNode = far;
    entry.ends = (atFrom ? kEntryAtFrom : 0) | (atTo ? kEntryAtTo : 0);
    entry.cost = c;
    entry.extra = kExtra ? s.ExtraOf(edge.length, edge.time) + extraSoFar : 0.0f;
    if (kAstar) {
      const float a = e == endLink ? 0.0f : s.AirFloat(far);
      entry.key = KeyFromDouble(static_cast<double>(s.alpha) * a + c);
      if (a < bestAirDist_) {
        bestAirDist_ = a;
        bestNode_ = s.nodeOf[far];
      }
    } else {
      entry.key = c;
    }
    turnQueue_.Push(entry);
  }
}

}  // namespace qx

namespace qx {

// Node mode from a position inside a link: queue 1 grows from the link's from-node, queue 2 from
// its to-node, over the same labels. The end nearer to the position starts; the other joins only
// once the front of the first passes its direct cost, so that a search that leaves by one end
// does not grow a second front for nothing. Each round takes the cheaper head (queue 1 on equal
// keys). Hooks:
//   bool Stop()                      checked before every round
//   bool Take(const TPQEntry&)       before an entry settles its node: true ends the search
//   bool Settled(const TPQEntry&)    after it settled and was relaxed: false ends the search
//   void SeededLate()                the second end joined
template <bool kAstar, bool kExtra, bool kFilter, typename Hooks>
void TQXcalc::TwoQueueSearch(const SearchContext& s, const TwoQueueStart& st, Hooks& h) {
  queue1_.Clear();
  queue2_.Clear();
  TPQ* q[2] = {&queue1_, &queue2_};
  TPQEntry head[2];
  bool has[2] = {false, false};
  bool pending[2] = {st.fromF, st.fromT};
  auto pop = [&](int k) {
    has[k] = q[k]->Pop(head[k]);
    if (kFilter && s.levels && has[k]) level_ = s.levels[head[k].link];
  };
  auto seed = [&](int k) {
    pending[k] = false;
    const int32_t n = k ? st.T : st.F;
    const float c = k ? st.costT : st.costF;
    if (!(labels_[static_cast<size_t>(n)].cost > c)) return false;
    SetLabel(n, c, 0);
    if (kExtra) extra_[static_cast<size_t>(n)] = k ? st.extraT : st.extraF;
    ++settled_;
    RelaxNodeT<kAstar, kExtra, kFilter>(s, *q[k], false, n);
    pop(k);
    return true;
  };
  // After a pop from queue k: the other end joins once this front is dearer than its direct cost
  // (or has run empty).
  auto join = [&](int k) {
    const int o = 1 - k;
    if (!pending[o]) return;
    const float c = o ? st.costT : st.costF;
    if (!has[k] || head[k].cost > c) {
      if (seed(o)) h.SeededLate();
    }
  };
  const int first = st.fromF && st.fromT ? (st.startT ? 1 : 0) : (st.fromT ? 1 : 0);
  if (!pending[first]) return;
  seed(first);
  join(first);
  for (;;) {
    if (h.Stop()) break;
    if (!has[0] && !has[1]) break;
    const int k = has[0] && (!has[1] || head[0].key <= head[1].key) ? 0 : 1;
    const TPQEntry e = head[k];
    if (labels_[static_cast<size_t>(e.node)].cost > e.cost) {
      if (h.Take(e)) break;
      SetLabel(e.node, e.cost, e.fromNode);
      if (kExtra) extra_[static_cast<size_t>(e.node)] = e.extra;
      ++settled_;
      RelaxNodeT<kAstar, kExtra, kFilter>(s, *q[k], false, e.node);
      if (!h.Settled(e)) break;
    }
    pop(k);
    join(k);
  }
}

}  // namespace qx
