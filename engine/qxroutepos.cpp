// Routes between positions on links (a link and a fraction along it, with a side-of-street
// approach at each end), and the cost and route from the last search to a position.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "engine/qxsearch.h"

namespace qx {

namespace {

// Codes as this file applies them: 0 leaves both directions open, 512 keeps only travel along the
// link (from its from-node to its to-node), and 1024 keeps only travel against it. The same
// numbers mean the same in the open status of a link, where 1536 closes both directions; 1536 is
// not accepted as an approach.
bool ValidApproach(int32_t a) { return a == 0 || a == 512 || a == 1024; }

// Calls fn with the two flags as compile-time constants.
template <typename Fn>
void Dispatch3(Fn&& fn, bool extra, bool filter) {
  // The flags choose one of four calls, so fn must compile for each combination. Generic lambdas
  // read them back through decltype(e)::value as template arguments, which moves the tests out of
  // the search loops.
  if (extra) {
    if (filter)
      fn(std::true_type{}, std::true_type{});
    else
      fn(std::true_type{}, std::false_type{});
  } else {
    if (filter)
      fn(std::false_type{}, std::true_type{});
    else
      fn(std::false_type{}, std::false_type{});
  }
}

}  // namespace

// ---------------------------------------------------------------- turn-mode route assembly

void TQXcalc::AssembleTurnRoute(int32_t link, bool forward) {
  // Walks the predecessors from the target link back to the start, so the nodes are stored target
  // first and the last one stored is where the route leaves the start link. Example: start link 7
  // left forward, then link 3, then target link 9, all forward: the from-node of 9 is stored, then
  // that of 3, and the walk stops at 7 with two nodes.
  const TQXnetBase::LinkEnds* ends = net_->EndsData();
  routeCount_ = 0;
  routeReady_ = false;
  AppendRoute(0, forward ? ends[link].from : ends[link].to);
  auto slotOf = [](int32_t signedLink) {
    // Each link has two labels: slot 2 * link for travel along it and 2 * link + 1 for travel
    // against it, the direction being the sign of the link number. Link 5 uses slot 10, link -5
    // slot 11.
    return 2 * static_cast<size_t>(signedLink > 0 ? signedLink : -signedLink) + (signedLink > 0 ? 0 : 1);
  };
  int32_t cur = labels_[slotOf(forward ? link : -link)].pred;
  // The start link met the way the search left the start position is that departure (the same
  // incoming link at the same node, and cheaper than any way round to it); met the other way, or
  // when the search did not leave that way, the route travelled all of it.
  const int32_t s = startLink_;
  // Bit 1 of startWays_ means that the search left the start backward, bit 2 that it left forward.
  // A search from nodes has to leave no stale link here, or the walk would stop early at it.
  const bool back = (startWays_ & 1) != 0, fwd = (startWays_ & 2) != 0;
  // Predecessors form a tree back to the start; the bound only guards against labels of
  // different searches.
  const int64_t bound = 2 * static_cast<int64_t>(sizedLinks_) + 2;
  for (int64_t steps = 0; steps < bound; ++steps) {
    // A predecessor of 0 marks a label seeded at the start. INT32_MIN is tested before std::abs,
    // which has no defined result for it, and the size test keeps the index inside the labels.
    if (cur == 0 || cur == kUnsettled || cur == INT32_MIN || std::abs(cur) > sizedLinks_) break;
    if ((cur == s && fwd) || (cur == -s && back)) break;
    const int32_t l = std::abs(cur);
    AppendRoute(cur, cur > 0 ? ends[l].from : ends[l].to);
    cur = labels_[slotOf(cur)].pred;
  }
  routeReady_ = true;
}

// ---------------------------------------------------------------- routes between positions

template <bool kAstar, bool kExtra, bool kFilter>
void TQXcalc::RouteDynTurnSearch(SearchContext& s, int32_t link1, double percent1, bool back, bool fwd, int32_t link2,
                                 bool& arriveFwd, bool& arriveBack) {
  const TQXnetBase::LinkEnds* ends = net_->EndsData();
  const bool same = link1 == link2;
  const double c1 = s.Cost(link1), e1 = s.Extra(link1);
  const double c2 = s.Cost(link2);
  const bool loop2 = ends[link2].from == ends[link2].to;
  // The label of a link counts the cost up to its far end, so the caller subtracts the part beyond
  // the position. The two arrive flags are both input and output: one is cleared when its arrival
  // is given up, and the caller then ignores that side.
  turnQueue_.Clear();
  if (fwd) {
    const float cost = CostFromDouble(c1 * (1 - percent1)), extra = CostFromDouble(e1 * (1 - percent1));
    // When both positions are on the same link its slots must stay unsettled, because they are the
    // ones a route coming back into the link has to settle. Only the links beyond its end are then
    // queued.
    if (!same) {
      SetLabel(2 * static_cast<int64_t>(link1), cost, 0);
      if (kExtra) extra_[2 * static_cast<size_t>(link1)] = extra;
    }
    RelaxTurnT<kAstar, kExtra, kFilter>(s, link2, false, extra, cost, s.innerOf[ends[link1].to], link1);
  }
  if (back) {
    // Leaving backward travels the part before the position: with cost 10 and fraction 0.3 that is
    // 3, while leaving forward costs 7.
    const float cost = CostFromDouble(c1 * percent1), extra = CostFromDouble(e1 * percent1);
    if (!same) {
      SetLabel(2 * static_cast<int64_t>(link1) + 1, cost, 0);
      if (kExtra) extra_[2 * static_cast<size_t>(link1) + 1] = extra;
    }
    RelaxTurnT<kAstar, kExtra, kFilter>(s, link2, false, extra, cost, s.innerOf[ends[link1].from], -link1);
  }
  const size_t fSlot = 2 * static_cast<size_t>(link2), bSlot = fSlot + 1;
  double bound = kUnreached;
  TPQturnEntry e;
  while ((arriveFwd && labels_[fSlot].pred == kUnsettled) || (arriveBack && labels_[bSlot].pred == kUnsettled)) {
    size_t slot;
    for (;;) {
      // An empty queue ends the search with the flags as they are; the caller sees from the
      // unsettled labels which arrivals were not reached.
      if (!turnQueue_.Pop(e)) return;
      if (kFilter && s.levels) level_ = s.levels[e.link];
      slot = 2 * static_cast<size_t>(e.link);
      // An entry entered at the from-node settles the forward slot, one entered at the to-node the
      // backward slot. If the slots that the entry offers are already settled, it is dropped and
      // the next one is popped.
      if ((e.ends & kEntryAtFrom) && labels_[slot].pred == kUnsettled) break;
      ++slot;
      if ((e.ends & kEntryAtTo) && labels_[slot].pred == kUnsettled) break;
    }
    SetLabel(static_cast<int64_t>(slot), e.cost, e.prevLink);
    if (kExtra) extra_[slot] = e.extra;
    ++settled_;
    if (e.link == link2) {
      // A loop is entered at its one node whichever way it is then travelled: the first label
      // settled serves both arrivals.
      if (loop2) return;
      const bool forwardLabel = (slot & 1) == 0;
      // With link cost 10, fraction 0.3 and a forward label of 50, the position costs 50 - 7 = 43
      // and the bound is 60. A backward label above 60 would give more than 60 - 3 = 57. Only an
      // allowed arrival sets the bound, since a label in a forbidden direction gives no route to
      // compare with.
      if ((forwardLabel && arriveFwd) || (!forwardLabel && arriveBack)) bound = c2 + static_cast<double>(e.cost);
    }
    // Beyond the bound the other arrival can no longer be cheaper.
    if (e.cost > bound) {
      if (labels_[fSlot].pred == kUnsettled) arriveFwd = false;
      if (labels_[bSlot].pred == kUnsettled) arriveBack = false;
    }
    if (s.progress) RouteProgress(s, e.farNode);
    RelaxTurnT<kAstar, kExtra, kFilter>(s, link2, false, e.extra, e.cost, e.farNode,
                                        (slot & 1) == 0 ? e.link : -e.link);
  }
}

float TQXcalc::RouteDyn_Approach(int32_t link1, int32_t link2, double percent1, double percent2, int32_t approach1,
                                 int32_t approach2, int32_t& fromto1, int32_t& fromto2, int32_t& routelength,
                                 float& extra) {
  fromto1 = 0;
  fromto2 = 0;
  routelength = 0;
  extra = 0;
  startNode_ = 0;
  // Errors come back as negative codes in the float result. Up to the size check the stored start
  // position and the labels are untouched, so a call with bad arguments leaves the previous search
  // readable.
  if (!net_ || !net_->NWLoaded()) return static_cast<float>(err::NotLoaded);
  // Fractions must lie strictly between 0 and 1. The comparisons are negated as a whole so that
  // NaN is rejected too.
  if (!net_->CheckLink(link1) || !net_->CheckLink(link2) || !(percent1 > 0 && percent1 < 1) ||
      !(percent2 > 0 && percent2 < 1) || !ValidApproach(approach1) || !ValidApproach(approach2))
    return static_cast<float>(err::OutOfBounds);
  if (!sized_) return static_cast<float>(err::OutOfMemory);
  startLink_ = link1;
  startPercent_ = percent1;
  startApproach_ = approach1;
  startWays_ = 0;
  FixWeights();
  bestAirDist_ = kUnreached;
  bestNode_ = 0;
  level_ = 5;
  settled_ = 0;
  // The labels are read after this route as a search from its start position, whether a search
  // runs or not.
  ResetLabels();
  if (OnRouteProgress) OnRouteProgress(this, 0);
  const TQXnetBase::LinkEnds* ends = net_->EndsData();
  const int32_t F1 = ends[link1].from, T1 = ends[link1].to, F2 = ends[link2].from, T2 = ends[link2].to;
  const bool same = link1 == link2;
  const double c1 = LinkCost(link1), e1 = LinkExtra(link1), c2 = LinkCost(link2), e2 = LinkExtra(link2);

  // Every return from here on goes through done, so that a handler told 0 at the start is also
  // told 0 at the end, whether a route was found or not.
  auto done = [&](float result) {
    if (OnRouteProgress) OnRouteProgress(this, 0);
    return result;
  };
  auto noRoute = [&]() {
    routeCount_ = 0;
    routeReady_ = false;
    routelength = 0;
    return done(static_cast<float>(err::NotFound));
  };

  // Departure: backward towards F1, forward towards T1.
  bool back = true, fwd = true;
  const int32_t status1 = net_->RawOpenStatus(link1), status2 = net_->RawOpenStatus(link2);
  if (status1 == 512) back = false;
  if (status1 == 1024) fwd = false;
  // A closed start link can be left only when the target is on the same link and closed end links
  // are ignored; a closed target link is entered in both directions under that same setting.
  if (status1 == 1536 && !(same && ignoreClosedEndLink_)) back = fwd = false;
  if (approach1 == 512) back = false;
  if (approach1 == 1024) fwd = false;
  if (!back && !fwd) return noRoute();
  // Arrival: forward through F2, backward through T2.
  bool arriveFwd = true, arriveBack = true;
  if (status2 == 512) arriveBack = false;
  if (status2 == 1024) arriveFwd = false;
  if (status2 == 1536) arriveFwd = arriveBack = ignoreClosedEndLink_;
  if (approach2 == 1024) arriveFwd = false;
  if (approach2 == 512) arriveBack = false;
  if (!arriveFwd && !arriveBack) return noRoute();

  // Without a held second sum the caller gets 0, not a value read from unfilled labels.
  auto keepExtra = [&](double v) { return extraHeld_ ? CostFromDouble(v) : 0.0f; };
  // A route inside one link passes no node: its length is 0, yet it is marked ready, which sets it
  // apart from no route. It also discards any node route assembled before it.
  auto routeInsideLink = [&](double cost, double ex) {
    routeCount_ = 0;
    routeReady_ = true;
    routelength = 0;
    extra = keepExtra(ex);
    return done(CostFromDouble(cost));
  };

  // Both positions on one loop: inside the loop, or once round it through its node, each only in
  // a direction that the link's status and the approach codes allow.
  if (same && F1 == T1) {
    // From 0.1 to 0.9 on a loop of cost 10 the inside way costs 8 and the way back through the
    // node 2, so the round way wins if it is allowed. It leaves backward and arrives through the
    // to-end, hence fromto2 = 1. When both ways are exactly half the loop, the round one is taken.
    const double d = percent1 - percent2;
    const bool ahead = percent2 >= percent1;
    // Inside: forward when the target lies ahead, else backward. Round: the other way.
    const bool insideOk = ahead ? (fwd && arriveFwd) : (back && arriveBack);
    const bool roundOk = ahead ? (back && arriveBack) : (fwd && arriveFwd);
    const double inside = std::abs(d), round = 1 - std::abs(d);
    if (!insideOk && !roundOk) return noRoute();
    if (insideOk && (!roundOk || inside < 0.5)) return routeInsideLink(c1 * inside, e1 * inside);
    if (ahead)
      fromto2 = 1;
    else
      fromto1 = 1;
    routeCount_ = 0;
    AppendRoute(0, F1);
    routeReady_ = true;
    routelength = 1;
    extra = keepExtra(e1 * round);
    return done(CostFromDouble(c1 * round));
  }

  // Both ways out of a loop end at the same node, so only the shorter is kept: from 0.7 forward
  // (0.3 of the cost), from 0.5 or below backward.
  if (F1 == T1 && back && fwd) {
    if (percent1 > 0.5)
      back = false;
    else
      fwd = false;
  }
  // On one link the direct way is kept as a candidate and its direction is switched off, so the
  // search looks only for a way round. With cost 100, from 0.2 to 0.9, direct costs 70; the way
  // round takes 20 to the from-node and 10 from the to-node, so it wins only if the stretch
  // between them costs 40 or less.
  bool hasDirect = false;
  double direct = 0, directExtra = 0;
  if (same) {
    if (percent2 >= percent1 && fwd && arriveFwd) {
      hasDirect = true;
      direct = c1 * (percent2 - percent1);
      directExtra = e1 * (percent2 - percent1);
      fwd = arriveFwd = false;
    } else if (percent2 <= percent1 && back && arriveBack) {
      hasDirect = true;
      direct = c1 * (percent1 - percent2);
      directExtra = e1 * (percent1 - percent2);
      back = arriveBack = false;
    }
  }
  // The direct way needs no search, so it still answers when no direction is left or when the
  // start link does not pass the limits.
  if ((!back && !fwd) || (!arriveFwd && !arriveBack) || !LinkPassesLimits(link1)) {
    if (hasDirect) return routeInsideLink(direct, directExtra);
    return noRoute();
  }

  // Stored only after the directions have been narrowed, because AssembleTurnRoute stops at the
  // start link only for the ways that the search really took. Returns before this point leave it
  // 0.
  startWays_ = (back ? 1 : 0) | (fwd ? 2 : 0);
  SearchContext s;
  if (!InitContext(s)) return done(static_cast<float>(err::OutOfMemory));
  // The position is placed on the straight line between the end nodes of the link; the estimate
  // and the progress are both measured to that point.
  const double ex = net_->RawX(F2) + percent2 * (net_->RawX(T2) - net_->RawX(F2));
  const double ey = net_->RawY(F2) + percent2 * (net_->RawY(T2) - net_->RawY(F2));
  s.SetTarget(ex, ey);
  if (OnRouteProgress) {
    const double sx = net_->RawX(F1) + percent1 * (net_->RawX(T1) - net_->RawX(F1));
    const double sy = net_->RawY(F1) + percent1 * (net_->RawY(T1) - net_->RawY(F1));
    s.progressDistance = net_->AirDistPos(sx, sy, ex, ey);
    // DynProgress divides by this distance, so progress stays off when start and target lie on the
    // same point.
    s.progress = s.progressDistance > 0;
    s.progressTarget = 0;
  }
  const bool filter = s.levels != nullptr || s.limits;

  bool found = false, forwardArrival = false;
  double cost = 0, ext = 0;
  if (!turn_) {
    TwoQueueStart st;
    // The two ends of the start link are separate starts, each with the cost of its own part of
    // the link. startT names the end that is nearer to the position.
    st.F = s.innerOf[F1];
    st.T = s.innerOf[T1];
    st.costF = CostFromDouble(c1 * percent1);
    st.costT = CostFromDouble(c1 * (1 - percent1));
    st.extraF = CostFromDouble(e1 * percent1);
    st.extraT = CostFromDouble(e1 * (1 - percent1));
    st.fromF = back;
    st.fromT = fwd;
    st.startT = percent1 > 0.5;
    const size_t f2 = static_cast<size_t>(s.innerOf[F2]), t2 = static_cast<size_t>(s.innerOf[T2]);
    struct Hooks {
      TQXcalc* c;
      SearchContext* s;
      size_t f2, t2;
      // One settled end is not enough, because the rest of the target link can reverse the order.
      // With end costs 10 and 12, link cost 10 and fraction 0.9, the arrivals cost 10 + 9 = 19 and
      // 12 + 1 = 13, so the end settled later wins.
      bool Stop() const { return c->labels_[f2].pred != kUnsettled && c->labels_[t2].pred != kUnsettled; }
      bool Take(const TPQEntry&) const { return false; }
      bool Settled(const TPQEntry& e) const {
        if (s->progress) c->DynProgress(*s, e.node);
        return true;
      }
      void SeededLate() const {}
    } hooks{this, &s, f2, t2};
    // With Alpha 0 the estimate adds nothing to the keys: the search runs without it.
    if (s.alpha > 0)
      Dispatch3([&](auto e, auto f) { TwoQueueSearch<true, decltype(e)::value, decltype(f)::value>(s, st, hooks); },
                extraHeld_, filter);
    else
      Dispatch3([&](auto e, auto f) { TwoQueueSearch<false, decltype(e)::value, decltype(f)::value>(s, st, hooks); },
                extraHeld_, filter);
    const bool fs = labels_[f2].pred != kUnsettled, ts = labels_[t2].pred != kUnsettled;
    const double a = static_cast<double>(labels_[f2].cost) + c2 * percent2;
    const double b = static_cast<double>(labels_[t2].cost) + c2 * (1 - percent2);
    // The arrive flags are applied here because the search settles the end nodes whether or not
    // the link may be entered there. On equal cost the arrival through the to-node is taken if it
    // is allowed. With just one end settled there is a route only if that end is open for arrival.
    if (fs && ts) {
      found = true;
      forwardArrival = arriveFwd && (CostFromDouble(a) < CostFromDouble(b) || !arriveBack);
    } else if (fs || ts) {
      found = fs ? arriveFwd : arriveBack;
      forwardArrival = fs;
    }
    if (found) {
      cost = forwardArrival ? a : b;
      if (extraHeld_)
        ext = forwardArrival ? static_cast<double>(extra_[f2]) + e2 * percent2
                             : static_cast<double>(extra_[t2]) + e2 * (1 - percent2);
      routelength = RouteFind(forwardArrival ? F2 : T2);
    }
  } else {
    auto run = [&](auto a, auto e, auto f) {
      RouteDynTurnSearch<decltype(a)::value, decltype(e)::value, decltype(f)::value>(s, link1, percent1, back, fwd,
                                                                                     link2, arriveFwd, arriveBack);
    };
    if (s.alpha > 0)
      Dispatch3([&](auto e, auto f) { run(std::true_type{}, e, f); }, extraHeld_, filter);
    else
      Dispatch3([&](auto e, auto f) { run(std::false_type{}, e, f); }, extraHeld_, filter);
    const size_t fSlot = 2 * static_cast<size_t>(link2), bSlot = fSlot + 1;
    const bool fs = labels_[fSlot].pred != kUnsettled, bs = labels_[bSlot].pred != kUnsettled;
    size_t from = fSlot;  // the label the route is assembled from
    if (F2 == T2) {
      // Either label of a loop is its arrival at the one node, whichever way it is then travelled.
      if (fs || bs) {
        from = fs ? fSlot : bSlot;
        const double x = labels_[from].cost, xe = extraHeld_ ? extra_[from] : 0.0;
        // The label holds the whole loop, so the part beyond the position is taken off. A label of
        // 30, loop cost 10 and fraction 0.2 gives 30 - 8 = 22 travelling forward; at 0.8
        // travelling backward gives 22 as well.
        if (arriveFwd && (percent2 < 0.5 || !arriveBack)) {
          found = forwardArrival = true;
          cost = x - c2 * (1 - percent2);
          ext = xe - e2 * (1 - percent2);
        } else if (arriveBack) {
          found = true;
          cost = x - c2 * percent2;
          ext = xe - e2 * percent2;
        }
      }
    } else {
      // Unlike the node labels, these already contain the full target link, so the unused part is
      // subtracted instead of the used part being added.
      const double a = static_cast<double>(labels_[fSlot].cost) - c2 * (1 - percent2);
      const double b = static_cast<double>(labels_[bSlot].cost) - c2 * percent2;
      if (fs && bs) {
        found = true;
        forwardArrival = arriveFwd && (CostFromDouble(a) < CostFromDouble(b) || !arriveBack);
      } else if (fs || bs) {
        found = fs ? arriveFwd : arriveBack;
        forwardArrival = fs;
      }
      if (found) {
        from = forwardArrival ? fSlot : bSlot;
        cost = forwardArrival ? a : b;
        if (extraHeld_)
          ext = forwardArrival ? static_cast<double>(extra_[fSlot]) - e2 * (1 - percent2)
                               : static_cast<double>(extra_[bSlot]) - e2 * percent2;
      }
    }
    if (found) {
      // The label decides here, not the direction of travel: on a loop the settled slot may be the
      // opposite of forwardArrival, and the other slot has no predecessor to follow.
      AssembleTurnRoute(link2, from == fSlot);
      routelength = routeCount_;
    }
  }

  const float result = found ? CostFromDouble(cost) : kUnreached;
  // The direct way must be strictly cheaper than the way round after rounding to float. This comes
  // before fromto1 and fromto2 are set, so an inside route returns both as 0.
  if (hasDirect && (!found || CostFromDouble(direct) < result)) return routeInsideLink(direct, directExtra);
  if (!found) return noRoute();
  // 0 stands for the from-node of the link and 1 for its to-node: fromto1 is the end where the
  // start link is left, fromto2 the end where the target link is entered. The last stored route
  // node is the one next to the start, so it tells which end was left.
  fromto2 = forwardArrival ? 0 : 1;
  if (F1 == T1)
    fromto1 = back ? 0 : 1;
  else
    fromto1 = routeCount_ > 0 && routeNodes_[static_cast<size_t>(routeCount_)] == F1 ? 0 : 1;
  extra = keepExtra(ext);
  return done(result);
}

float TQXcalc::RouteDyn(int32_t link1, int32_t link2, double percent1, double percent2, int32_t& fromto1,
                        int32_t& fromto2, int32_t& routelength, float& extra) {
  return RouteDyn_Approach(link1, link2, percent1, percent2, 0, 0, fromto1, fromto2, routelength, extra);
}

float TQXcalc::LocationRouteCost(int32_t entry1, int32_t entry2, float& extra) {
  extra = 0;
  if (!net_ || !net_->NWLoaded()) return static_cast<float>(err::NotLoaded);
  // Entries count from 1 and a link of 0 marks an unused entry. Both entries are checked before
  // the route runs, as RouteDyn replaces the start position and the labels of the previous search.
  for (int32_t entry : {entry1, entry2}) {
    if (entry < 1 || entry > LocationListLimit() || locationList_[static_cast<size_t>(entry)].link == 0)
      return static_cast<float>(err::OutOfBounds);
    if (!net_->CheckLink(locationList_[static_cast<size_t>(entry)].link)) return static_cast<float>(err::NotInList);
  }
  const Location& a = locationList_[static_cast<size_t>(entry1)];
  const Location& b = locationList_[static_cast<size_t>(entry2)];
  int32_t fromto1, fromto2, routelength;
  return RouteDyn(a.link, b.link, a.percent, b.percent, fromto1, fromto2, routelength, extra);
}

void TQXcalc::DynProgress(SearchContext& s, int32_t node) {
  // The share of the air distance already covered: with 40 of 100 left, 60 is reported. Only a
  // rise is passed on, so the display does not jump back when the search settles a node farther
  // away. Callers must test s.progress first, which ensures a handler and a distance above 0.
  const int32_t p = 100 - static_cast<int32_t>(std::nearbyint(s.AirToNode(node) / s.progressDistance * 100));
  if (p > s.progressLast) {
    s.progressLast = p;
    OnRouteProgress(this, static_cast<uint8_t>(std::clamp(p, 0, 100)));
  }
}

// ---------------------------------------------------------------- cost and route to a position

struct TQXcalc::PositionAnswer {
  int32_t code = 0;  // 0, or -10, -30, -41
  // False means that the position cannot be reached under the present labels, which is separate
  // from an error in code.
  bool answered = false;
  double cost = kUnreached, extra = kUnreached;
  int32_t fromto1 = 0, fromto2 = 0;
  // How the route is built: none (inside the link), the loop's node alone, node mode to `node`,
  // or turn mode from a label of the link.
  enum Route { kNone, kLoopNode, kToNode, kFromLabel } route = kNone;
  int32_t node = 0;
  bool forwardLabel = false;
  // fromto1 follows from the built route (where it leaves the start link)
  bool fromtoByRoute = false;
};

// Works out the answer from the labels alone and changes nothing, so cost queries can run
// repeatedly after one search and leave the built route as it is. Building is left to
// RouteToPosition, guided by the route kind.
TQXcalc::PositionAnswer TQXcalc::AnswerPosition(int32_t link, double percent) const {
  PositionAnswer a;
  if (!net_ || !net_->NWLoaded()) {
    a.code = err::NotLoaded;
    return a;
  }
  if (!sized_) {
    a.code = err::OutOfMemory;
    return a;
  }
  // Here 0 and 1 are allowed, unlike in RouteDyn_Approach; the negated test also rejects NaN.
  if (!net_->CheckLink(link) || !(percent >= 0 && percent <= 1)) {
    a.code = err::OutOfBounds;
    return a;
  }
  const double K = LinkCost(link), E = LinkExtra(link);
  const int32_t F = net_->RawFromNode(link), T = net_->RawToNode(link);
  const int32_t status = net_->RawOpenStatus(link);
  const bool held = extraHeld_;
  // The two ways in: through F (travelling along the link) and through T (against it).
  double viaF, viaT, extraF = kUnreached, extraT = kUnreached;
  bool settledF, settledT;
  if (!turn_) {
    const size_t f = NodeSlot(F), t = NodeSlot(T);
    // Node labels end at the nodes, so the part travelled on the link is added. With labels 20 and
    // 24, link cost 10 and fraction 0.8, the ways in cost 28 and 26. The sums are formed even for
    // unsettled ends, so after a search from a position the settled flags must be consulted before
    // using them.
    viaF = labels_[f].cost + K * percent;
    viaT = labels_[t].cost + K * (1 - percent);
    if (held) {
      extraF = extra_[f] + E * percent;
      extraT = extra_[t] + E * (1 - percent);
    }
    settledF = labels_[f].pred != kUnsettled;
    settledT = labels_[t].pred != kUnsettled;
  } else {
    const size_t f = 2 * static_cast<size_t>(link), t = f + 1;
    // Turn labels include the whole link, so the part beyond the position is subtracted.
    viaF = labels_[f].cost - K * (1 - percent);
    viaT = labels_[t].cost - K * percent;
    if (held) {
      extraF = extra_[f] - E * (1 - percent);
      extraT = extra_[t] - E * percent;
    }
    settledF = labels_[f].pred != kUnsettled;
    settledT = labels_[t].pred != kUnsettled;
  }
  auto answer = [&](double cost, double extra) {
    a.answered = true;
    a.cost = cost;
    a.extra = extra;
  };
  auto throughF = [&]() {
    answer(viaF, extraF);
    if (turn_) {
      a.route = PositionAnswer::kFromLabel;
      a.forwardLabel = true;
    } else {
      a.route = PositionAnswer::kToNode;
      a.node = F;
    }
  };
  auto throughT = [&]() {
    answer(viaT, extraT);
    if (turn_) {
      a.route = PositionAnswer::kFromLabel;
      a.forwardLabel = false;
    } else {
      a.route = PositionAnswer::kToNode;
      a.node = T;
    }
  };

  const int32_t s = startLink_;
  if (s == 0) {
    // After a search from nodes: through whichever end is open and cheaper; no route.
    if (status == 1536) {
      answer(kUnreached, kUnreached);
    } else if (status == 512 || (status != 1024 && viaF <= viaT)) {
      // On equal cost this takes the from-node, whereas the choice for another link after a search
      // from a position takes the to-node.
      answer(viaF, extraF);
    } else {
      answer(viaT, extraT);
    }
    return a;
  }

  const double sp = startPercent_;
  const double L = std::abs(percent - sp);
  const bool same = link == s, loop = F == T;
  if (same) {
    // The start labels of the start link itself (predecessor 0) are the departure, not a way back
    // into the link: they do not count as reached for a position on it.
    if (turn_) {
      // Such a label exists when the last route left this link for a different one. Counting it
      // would present the departure as an arrival.
      settledF = settledF && labels_[2 * static_cast<size_t>(link)].pred != 0;
      settledT = settledT && labels_[2 * static_cast<size_t>(link) + 1].pred != 0;
    }
    if ((status == 512 && percent >= sp) || (status == 1024 && percent <= sp)) {
      answer(K * L, E * L);
    } else if (status == 0 && loop && L > 1 - L) {
      // The short way crosses the loop's node: from 0.1 to 0.9 it is 0.2 of the cost instead of
      // 0.8.
      answer(K * (1 - L), E * (1 - L));
      if (percent > sp)
        a.fromto2 = 1;
      else
        a.fromto1 = 1;
      a.route = PositionAnswer::kLoopNode;
      a.node = F;
    } else if (status == 512 && sp > percent) {
      // The target lies behind the start on a link open only forward, so the route must leave
      // through the to-node and come back in through the from-node. If that end is not settled,
      // the position stays unanswered.
      if (settledF) {
        throughF();
        a.fromto1 = 1;
      }
    } else if (status == 1024 && sp < percent) {
      if (settledT) {
        throughT();
        a.fromto2 = 1;
      }
    } else if (status == 0) {
      answer(K * L, E * L);
      // A way round travels sp of the link to leave it and 1 - percent to come back, so it can
      // beat the direct percent - sp only when the gap exceeds half the link. From 0.2 to 0.6 it
      // would cost at least 0.6 of the link against 0.4.
      if (percent > sp + 0.5 && settledT && viaT < K * L) {
        throughT();
        a.fromto2 = 1;
      } else if (sp > percent + 0.5 && settledF && viaF < K * L) {
        throughF();
        a.fromto1 = 1;
      }
    }
    return a;
  }
  // Another link: through an end that the search settled.
  if (settledF && (status == 512 || (status == 0 && (!settledT || viaF < viaT)))) {
    throughF();
    a.fromtoByRoute = true;
  } else if (settledT && (status == 1024 || status == 0)) {
    throughT();
    a.fromto2 = 1;
    a.fromtoByRoute = true;
  }
  return a;
}

float TQXcalc::RouteToPosition(bool build, int32_t link, double percent, int32_t& fromto1, int32_t& fromto2,
                               int32_t& routelength, float& extra) {
  fromto1 = 0;
  fromto2 = 0;
  routelength = 0;
  extra = 0;
  const PositionAnswer a = AnswerPosition(link, percent);
  if (a.code != 0) return static_cast<float>(a.code);
  // Set before the reachability test so that an unreached position reports the second sum as
  // unreached too; without a held sum it stays 0.
  if (extraHeld_) extra = kUnreached;
  // The negated comparison treats NaN as unreached as well. A request to build a route gets
  // NotFound, a request for the cost alone gets the unreached value.
  if (!a.answered || !(a.cost < kUnreached)) {
    // After a search from nodes only the cost is asked for.
    if (startLink_ == 0 || !build) return kUnreached;
    return static_cast<float>(err::NotFound);
  }
  const float cost = CostFromDouble(a.cost);
  if (extraHeld_) extra = a.extra < kUnreached ? CostFromDouble(a.extra) : kUnreached;
  if (startLink_ == 0) return cost;
  // The loop case gives its two ends even when no route is built; for the other kinds they are
  // filled in only when building.
  if (a.route == PositionAnswer::kLoopNode) {
    fromto1 = a.fromto1;
    fromto2 = a.fromto2;
  }
  if (!build) return cost;
  fromto1 = a.fromto1;
  fromto2 = a.fromto2;
  switch (a.route) {
    case PositionAnswer::kNone:
      routeCount_ = 0;
      routeReady_ = true;
      break;
    case PositionAnswer::kLoopNode:
      routeCount_ = 0;
      AppendRoute(0, a.node);
      routeReady_ = true;
      break;
    case PositionAnswer::kToNode:
      RouteFind(a.node);
      break;
    case PositionAnswer::kFromLabel:
      AssembleTurnRoute(link, a.forwardLabel);
      break;
  }
  routelength = routeCount_;
  // The end of the start link that was used is known only from the built route, whose last stored
  // node is the one next to the start. That is why this follows the switch.
  if (a.fromtoByRoute && routeCount_ > 0) {
    const int32_t s = startLink_;
    if (net_->RawFromNode(s) == net_->RawToNode(s))
      fromto1 = startPercent_ > 0.5 ? 1 : 0;
    else
      fromto1 = routeNodes_[static_cast<size_t>(routeCount_)] == net_->RawToNode(s) ? 1 : 0;
  }
  return cost;
}

float TQXcalc::RouteFindDyn(int32_t link, double percent, int32_t& fromto1, int32_t& fromto2, int32_t& routelength,
                            float& extra) {
  return RouteToPosition(true, link, percent, fromto1, fromto2, routelength, extra);
}

float TQXcalc::PositionCost(int32_t link, double percent) const {
  const PositionAnswer a = AnswerPosition(link, percent);
  if (a.code != 0) return static_cast<float>(a.code);
  // Errors stay negative codes and unreached positions give kUnreached, so callers must separate
  // both from real costs. The test is repeated after the conversion to float, which can change the
  // value.
  if (!a.answered || !(a.cost < kUnreached)) return kUnreached;
  const float cost = CostFromDouble(a.cost);
  return cost < kUnreached ? cost : kUnreached;
}

float TQXcalc::PositionExtra(int32_t link, double percent) const {
  const PositionAnswer a = AnswerPosition(link, percent);
  if (a.code != 0) return static_cast<float>(a.code);
  // The cost must be reached too, since the second sum has meaning only along a route that exists.
  if (!extraHeld_ || !a.answered || !(a.cost < kUnreached) || !(a.extra < kUnreached)) return kUnreached;
  return CostFromDouble(a.extra);
}

float TQXcalc::LocationCost(int32_t entry) const {
  float extra;
  return LocationCostExtra(entry, extra);
}

float TQXcalc::LocationCostExtra(int32_t entry, float& extra) const {
  // Preset so that the early error returns also leave extra defined. It runs no search; an error
  // found while answering the position appears in both extra and the result.
  extra = kUnreached;
  if (!net_ || !net_->NWLoaded()) return static_cast<float>(err::NotLoaded);
  if (entry < 1 || entry > LocationListLimit() || locationList_[static_cast<size_t>(entry)].link == 0)
    return static_cast<float>(err::OutOfBounds);
  const Location& l = locationList_[static_cast<size_t>(entry)];
  if (!net_->CheckLink(l.link)) return static_cast<float>(err::NotInList);
  extra = PositionExtra(l.link, l.percent);
  return PositionCost(l.link, l.percent);
}

}  // namespace qx
