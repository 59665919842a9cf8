// Shortest-path trees from a node, from a position and from several nodes, and the service-area
// and list searches built on them.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>

#include "engine/qxsearch.h"

namespace qx {

namespace {

// nearbyint follows the current rounding mode; under the default one a half goes to the even
// neighbour, so 2.5 gives 2 and 3.5 gives 4.
int32_t RoundHalfEven(double v) { return static_cast<int32_t>(std::nearbyint(v)); }

}  // namespace

// State of one tree run, handed by reference through the loop, the target counting and the
// progress reports. Node trees bound themselves by maxcost and measure targets against total;
// position trees use limit, largest and count for the same ends. remaining starts at -1 so that
// the test for 0 in the node-tree loops cannot fire when no targets are counted.
struct TQXcalc::TreeRun {
  int32_t mode = 0;
  int32_t source = 0;  // inner node of a node tree
  float maxcost = 0;
  // counting modes: targets still missing, and how many there were
  int64_t remaining = -1, total = 0, count = 0;
  // progress
  bool iso = false, tsp = false;
  // The percentages this run covers. A caller that chains several trees gives each its own slice,
  // and last holds the value reported last, so that the handler is called only when the rounded
  // number changes.
  double begin = 0, end = 0;
  int32_t last = 0;
  // Steps done and steps expected. They drive the progress only when neither targets nor a cost
  // bound give a better measure.
  int64_t k = 0;
  double n = 1;
  // Set by the hooks of PositionTreeNode when the progress handler cancels. The shared search loop
  // reads it through Stop, and it becomes the return code afterwards.
  bool stopped = false;
  // nearest open link: the last settled link, the end it was reached from and its far end
  int32_t lastLink = 0, lastFirst = 0, lastOther = 0;
  // position trees: the cost bound (0: none) and the largest link cost
  double limit = 0;
  double largest = 0;
};

// ---------------------------------------------------------------- helpers

float TQXcalc::LargestLinkCost() {
  // A cached 0 means not computed yet, so the scan over all links runs once and later calls return
  // the stored value. A network whose largest cost is 0 is scanned again at each call.
  if (largestLinkCost_ != 0.0f || !net_ || !net_->NWLoaded()) return largestLinkCost_;
  FixWeights();
  SearchContext s;
  s.w = Weights();
  s.length = net_->LengthData();
  s.time = net_->TimeData();
  float best = 0.0f;
  for (int32_t l = 1, L = net_->LinkMax(); l <= L; ++l) best = std::max(best, s.Cost(l));
  largestLinkCost_ = best;
  return best;
}

// The node's links lie in the adjacency slots first[node] up to, but not including, first[node +
// 1]. A link that is not among them counts as closed at this node; one that is there must still
// pass the limits. Link 0, which the loops leave behind when the queue runs dry, gives false here.
bool TQXcalc::OpenAt(int32_t link, int32_t node) const {
  if (link <= 0 || node <= 0) return false;
  const int32_t* adj = net_->Adjacency();
  const int64_t* first = net_->FirstSlot();
  for (int64_t k = first[node]; k < first[node + 1]; ++k)
    if (adj[k] == link) return LinkPassesLimits(link);
  return false;
}

// Checks entries 1 to n of the node list before they are used as array indexes. An entry still 0
// was not filled in and gives OutOfBounds, while a number this network does not have gives
// NotInList.
int32_t TQXcalc::CheckNodeEntries(int32_t n) const {
  if (n < 1 || n > NodeListLimit()) return err::OutOfBounds;
  for (int32_t i = 1; i <= n; ++i) {
    const int32_t node = nodeList_[static_cast<size_t>(i)];
    if (node == 0) return err::OutOfBounds;
    // Entries set for another network may not fit this one.
    if (!net_->CheckNode(node)) return err::NotInList;
  }
  return err::NoError;
}

int32_t TQXcalc::CheckLocationEntries(int32_t n) const {
  if (n < 1 || n > LocationListLimit()) return err::OutOfBounds;
  for (int32_t i = 1; i <= n; ++i) {
    const Location& l = locationList_[static_cast<size_t>(i)];
    if (l.link == 0) return err::OutOfBounds;
    // The range test is written as a negated "inside", so a NaN percent fails it too.
    if (!net_->CheckLink(l.link) || !(l.percent >= 0 && l.percent <= 1)) return err::NotInList;
  }
  return err::NoError;
}

// The entries must have passed CheckNodeEntries, since they index the bit set. A node listed twice
// sets one bit: the list 7, 7, 9 marks two targets, and ShortestPathTree counts bits, not entries.
int32_t TQXcalc::MarkTargetNodes(int32_t n) {
  targetNodes_.Resize(static_cast<size_t>(net_->NodeMax()) + 1);
  for (int32_t i = 1; i <= n; ++i) targetNodes_.Set(nodeList_[static_cast<size_t>(i)]);
  return err::NoError;
}

int32_t TQXcalc::CountTargetLinks(int32_t n) {
  try {
    // One byte per link holds how many list positions lie on it: positions on links 4, 4 and 9
    // give 2 for link 4 and 1 for link 9. CountTargetsOn uses the counts up during the tree, so
    // they are built anew for each search.
    targetLinks_.assign(static_cast<size_t>(net_->LinkMax()) + 1, 0);
  } catch (const std::bad_alloc&) {
    return err::OutOfMemory;
  }
  // A count that does not fit its byte stays at the top: the tree then grows on instead of
  // stopping early, and its costs are the same.
  for (int32_t i = 1; i <= n; ++i) {
    uint8_t& c = targetLinks_[static_cast<size_t>(locationList_[static_cast<size_t>(i)].link)];
    if (c < 255) ++c;
  }
  return err::NoError;
}

// ---------------------------------------------------------------- progress

bool TQXcalc::TreeProgress(TreeRun& r, float cost) {
  if (r.tsp) {
    // Without targets there is no share to report, and the division below would be by 0. This
    // happens when the start node is the only target of a node tree.
    if (r.total == 0) return false;
    // Share of the targets settled so far, mapped to begin..end: with 0 to 100, 8 targets and 6
    // still missing, the result is 100 * 2 / 8 = 25.
    const int32_t p = RoundHalfEven(r.begin + (r.end - r.begin) * static_cast<double>(r.total - r.remaining) /
                                                  static_cast<double>(r.total));
    if (p == r.last) return false;
    r.last = p;
    bool stop = false;
    OnTSPprogress(this, static_cast<uint8_t>(std::clamp(p, 0, 255)), stop);
    return stop;
  }
  int32_t p;
  if (r.mode == kTreeCounting) {
    if (r.total == 0) return false;
    p = RoundHalfEven(r.begin +
                      (r.end - r.begin) * static_cast<double>(r.total - r.remaining) / static_cast<double>(r.total));
  } else if (r.maxcost > 0) {
    // With a cost bound the cost of the last settled entry measures the progress, as costs rise
    // during the tree: cost 20 of a bound of 50 is 40 percent of the range.
    p = RoundHalfEven(r.begin + (r.end - r.begin) * static_cast<double>(cost) / static_cast<double>(r.maxcost));
  } else {
    ++r.k;
    p = RoundHalfEven(r.begin + (r.end - r.begin) * static_cast<double>(r.k) / r.n);
  }
  if (p != r.last) {
    r.last = p;
    OnIsoChroneProgress(this, static_cast<uint8_t>(std::clamp(p, 0, 255)));
  }
  return false;
}

// Reports the progress of a position tree and returns true only when the TSP handler asks to stop.
// With both a cost bound and targets the further advanced of the two shares counts, because either
// can end the tree.
bool TQXcalc::PositionTreeProgress(TreeRun& r, float cost) {
  int32_t g;
  const bool counting = r.remaining != 0 && r.count > 0;
  // With 4 targets and 1 still missing the share is 1 - 1/4 = 0.75.
  const double share = counting ? 1.0 - static_cast<double>(r.remaining) / static_cast<double>(r.count) : 0.0;
  if (r.limit != 0 && counting)
    g = std::max(RoundHalfEven(share * 100), RoundHalfEven(static_cast<double>(cost) * 100 / r.limit));
  else if (r.limit != 0)
    g = RoundHalfEven(static_cast<double>(cost) * 100 / r.limit);
  else if (counting)
    g = RoundHalfEven(share * 100);
  else
    g = RoundHalfEven(100.0 * static_cast<double>(++r.k) / r.n);
  // g is a percentage of this run and is mapped to the caller's range: g = 50 in a range of 20 to
  // 60 reports 40.
  const int32_t p = RoundHalfEven(r.begin + (r.end - r.begin) * g / 100.0);
  // Only increases are reported. CountTargetsOn can set the limit in mid-run, which changes the
  // measure: after 75 percent by targets, a last target at cost 10 with a largest link cost of 10
  // sets the limit to 20, and g falls back to 50.
  if (p <= r.last) return false;
  r.last = p;
  if (r.tsp) {
    bool stop = false;
    OnTSPprogress(this, static_cast<uint8_t>(std::clamp(p, 0, 255)), stop);
    return stop;
  }
  OnIsoChroneProgress(this, static_cast<uint8_t>(std::clamp(p, 0, 255)));
  return false;
}

// ---------------------------------------------------------------- trees from a node

// kSpecial: anything beyond the plain one-to-all tree (targets, nearest open link, progress,
// recording the settled slots); without it the loop is the bare Dijkstra.
template <bool kExtra, bool kFilter, bool kSpecial>
int32_t TQXcalc::NodeTreeLoop(SearchContext& s, TreeRun& r) {
  const bool ignore = r.mode == kTreeNearestOpen;
  // A maxcost of 0 or less means no bound.
  const float limit = r.maxcost > 0 ? r.maxcost : FLT_MAX;
  int32_t n = r.source;
  // The source is settled before the loop, with predecessor 0. It is therefore never popped as a
  // new node, and the target tests below do not see it; ShortestPathTree allows for that when it
  // counts the targets.
  SetLabel(n, 0.0f, 0);
  if (kExtra) extra_[static_cast<size_t>(n)] = 0.0f;
  if (kSpecial && collectReached_) reached_.push_back(n);
  queue1_.Clear();
  TPQEntry e;
  for (;;) {
    // Each round relaxes the node settled last and then takes the cheapest queue entry whose node
    // is still open. A node can be queued several times at different costs; the first entry popped
    // is the cheapest, and the later ones are dropped by the kUnsettled test.
    RelaxNodeT<false, kExtra, kFilter>(s, queue1_, ignore, n);
    do {
      if (!queue1_.Pop(e)) {
        // The queue ran dry, so no open link was found. ShortestPathTree turns link 0 into NoLink
        // in nearest-open mode; in the other modes this is the normal end.
        r.lastLink = 0;
        return err::NoError;
      }
    } while (labels_[static_cast<size_t>(e.node)].pred != kUnsettled);
    // Entries come out in rising cost order, so the first one above the bound ends the tree. A
    // node at exactly the bound is still settled.
    if (e.cost > limit) return err::NoError;
    SetLabel(e.node, e.cost, e.fromNode);
    if (kExtra) extra_[static_cast<size_t>(e.node)] = e.extra;
    ++settled_;
    n = e.node;
    // The top entry is probably settled next, so its label and its edges are fetched ahead. This
    // affects speed only, not the result.
    if (const TPQEntry* top = queue1_.Top()) {
      __builtin_prefetch(&labels_[static_cast<size_t>(top->node)]);
      __builtin_prefetch(&s.edges[s.first[top->node]]);
    }
    if constexpr (kSpecial) {
      if (collectReached_) reached_.push_back(n);
      if (r.mode == kTreeFirstTarget) {
        // The loop works on inner node numbers while the target bits are set by network node
        // numbers, hence the way through nodeOf.
        if (targetNodes_.Get(s.nodeOf[n])) return err::NoError;
      } else if (r.mode == kTreeCounting) {
        if (targetNodes_.Get(s.nodeOf[n])) --r.remaining;
      } else if (ignore) {
        // Kept for ShortestPathTree, which repeats the OpenAt tests after the loop to find out at
        // which end the link is open.
        r.lastLink = e.link;
        r.lastFirst = s.nodeOf[e.fromNode];
        r.lastOther = s.nodeOf[n];
        if (OpenAt(e.link, r.lastFirst) || OpenAt(e.link, r.lastOther)) return err::NoError;
      }
      // The progress comes before the test for the last target, so that the final step is reported
      // as well.
      if ((r.iso || r.tsp) && TreeProgress(r, e.cost)) return err::Cancelled;
      if (r.remaining == 0) return err::NoError;
    }
  }
}

template <bool kExtra, bool kFilter, bool kSpecial>
int32_t TQXcalc::TurnTreeLoop(SearchContext& s, TreeRun& r) {
  const bool ignore = r.mode == kTreeNearestOpen;
  const float limit = r.maxcost > 0 ? r.maxcost : FLT_MAX;
  turnQueue_.Clear();
  // A turn tree settles link ends, not nodes. The source has no incoming link and gets no label,
  // so it can itself be reached later over a link.
  int32_t n = r.source, incoming = 0;
  float cost = 0.0f, extra = 0.0f;
  TPQturnEntry e;
  for (;;) {
    RelaxTurnT<false, kExtra, kFilter>(s, 0, ignore, extra, cost, n, incoming);
    size_t slot;
    for (;;) {
      if (!turnQueue_.Pop(e)) {
        r.lastLink = 0;
        return err::NoError;
      }
      // Each link has two labels: slot 2 * link for arriving at its to-node, and the next one for
      // arriving at its from-node. Link 7 has slots 14 and 15. The ends flags tell which of them
      // the entry may fill; the first one still unsettled is taken, and an entry without such a
      // slot is dropped.
      slot = 2 * static_cast<size_t>(e.link);
      if ((e.ends & kEntryAtFrom) && labels_[slot].pred == kUnsettled) break;
      ++slot;
      if ((e.ends & kEntryAtTo) && labels_[slot].pred == kUnsettled) break;
    }
    if (e.cost > limit) return err::NoError;
    SetLabel(static_cast<int64_t>(slot), e.cost, e.prevLink);
    if (kExtra) extra_[slot] = e.extra;
    ++settled_;
    n = e.farNode;
    // The sign carries the direction of travel into the next relaxation: slot 14 gives incoming
    // link 7, slot 15 gives -7.
    incoming = (slot & 1) == 0 ? e.link : -e.link;
    cost = e.cost;
    extra = e.extra;
    if (const TPQturnEntry* top = turnQueue_.Top()) {
      __builtin_prefetch(&labels_[2 * static_cast<size_t>(top->link)]);
      __builtin_prefetch(&s.edges[s.first[top->farNode]]);
    }
    if constexpr (kSpecial) {
      // Here reached_ holds link-end slots, in a node tree inner node numbers. Both index labels_
      // directly, which lets ShortestPathTreeMulti treat them alike.
      if (collectReached_) reached_.push_back(static_cast<int32_t>(slot));
      const int32_t node = s.nodeOf[n];
      if (r.mode == kTreeFirstTarget) {
        if (targetNodes_.Get(node)) return err::NoError;
      } else if (r.mode == kTreeCounting) {
        // Several link ends reach one node: it counts once.
        if (targetNodes_.Get(node)) {
          --r.remaining;
          // Clearing the bit uses the mark up, so the list has to be marked again before the next
          // counting tree.
          targetNodes_.Reset(node);
        }
      } else if (ignore) {
        r.lastLink = e.link;
        r.lastFirst = s.nodeOf[e.node];
        r.lastOther = node;
        if (OpenAt(e.link, r.lastFirst) || OpenAt(e.link, r.lastOther)) return err::NoError;
      }
      if ((r.iso || r.tsp) && TreeProgress(r, e.cost)) return err::Cancelled;
      if (r.remaining == 0) return err::NoError;
    }
  }
}

// Grows one tree from a node: it records the start, settles the progress and target bookkeeping in
// a TreeRun, resets the labels, and then runs the node or the turn loop. The three target modes
// become kTreeCounting before the loop starts, so whatever depends on the caller's mode, such as
// the choice of progress event, has to be decided earlier.
int32_t TQXcalc::ShortestPathTree(int32_t node, int32_t mode, int32_t count, double progressEnd, double progressStart,
                                  float maxcost) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!sized_) return err::OutOfMemory;
  // The wrappers check first; a bad node from any other caller must not reach the arrays.
  if (!net_->CheckNode(node)) return err::OutOfBounds;
  // A tree starts either at a node or at a position. The position fields are cleared here, just as
  // ShortestPathTreeDyn clears startNode_.
  startLink_ = 0;
  startPercent_ = 0;
  startApproach_ = 0;
  startWays_ = 0;
  startNode_ = node;
  // Cleared up front so that a failed search does not leave the result of an earlier one.
  nearestOpenLink_ = 0;
  nearestOpenNode_ = 0;
  FixWeights();
  TreeRun r;
  r.mode = mode;
  r.maxcost = maxcost;
  r.begin = progressStart;
  r.end = progressEnd;
  r.n = turn_ ? 2.0 * net_->LinkMax() : static_cast<double>(net_->NodeMax());
  // A progressEnd of 0 switches the service-area events off, which is how the nearest searches and
  // RouteMaxCost run silently.
  r.iso = progressEnd != 0 && OnIsoChroneProgress && (mode == kTreeAll || mode == kTreeAllTargets);
  r.tsp = OnTSPprogress && mode == kTreeAllTargetsTSP;
  r.last = RoundHalfEven(progressStart);
  if (r.iso) OnIsoChroneProgress(this, static_cast<uint8_t>(std::clamp(r.last, 0, 255)));
  if (r.tsp) {
    bool stop = false;
    OnTSPprogress(this, static_cast<uint8_t>(std::clamp(r.last, 0, 255)), stop);
    if (stop) return err::Cancelled;
  }
  if (mode == kTreeAllTargets || mode == kTreeAllTargetsTSP || mode == kTreeFirstK) {
    if (mode == kTreeFirstK) {
      r.remaining = count;
    } else {
      r.remaining = 0;
      for (int32_t i = 1, N = net_->NodeMax(); i <= N; ++i) r.remaining += targetNodes_.Get(i) ? 1 : 0;
    }
    // The node loop settles the source before it looks for targets and would wait for it in vain.
    // The turn loop counts the source when a link arrives there, so nothing is taken off in that
    // case.
    if (!turn_ && targetNodes_.Get(node)) --r.remaining;
    // Taken after the source has been removed, so the share in TreeProgress starts at 0 and ends
    // at 1.
    r.total = r.remaining;
    r.mode = kTreeCounting;
  }
  ResetLabels();
  settled_ = 0;
  level_ = 5;
  SearchContext s;
  if (!InitContext(s)) return err::OutOfMemory;
  // Trees have no target to steer the hierarchy filter by.
  s.levels = nullptr;
  // The inner number is only available once InitContext has filled the context.
  r.source = s.innerOf[node];
  const bool ignore = r.mode == kTreeNearestOpen;
  const bool filter = s.limits || ignore;
  const bool special = r.mode != kTreeAll || r.iso || r.tsp || collectReached_;
  int32_t rc;
// Turns the run-time choices for extra costs, filter and special handling into template arguments,
// so that the inner loop does not test them for each edge. It is a macro because a function
// template cannot be passed as an argument; the do-while form makes it one statement that fits
// between if and else.
#define QX_TREE(loop)                                                                    \
  do {                                                                                   \
    if (extraHeld_) {                                                                    \
      if (filter)                                                                        \
        rc = special ? loop<true, true, true>(s, r) : loop<true, true, false>(s, r);     \
      else                                                                               \
        rc = special ? loop<true, false, true>(s, r) : loop<true, false, false>(s, r);   \
    } else {                                                                             \
      if (filter)                                                                        \
        rc = special ? loop<false, true, true>(s, r) : loop<false, true, false>(s, r);   \
      else                                                                               \
        rc = special ? loop<false, false, true>(s, r) : loop<false, false, false>(s, r); \
    }                                                                                    \
  } while (false)
  if (turn_)
    QX_TREE(TurnTreeLoop);
  else
    QX_TREE(NodeTreeLoop);
#undef QX_TREE
  if (rc == err::Cancelled) return rc;
  if (ignore) {
    // lastFirst, the end the link was reached from, is tried first because it is the cheaper of
    // the two.
    if (OpenAt(r.lastLink, r.lastFirst)) {
      nearestOpenLink_ = r.lastLink;
      nearestOpenNode_ = r.lastFirst;
    } else if (OpenAt(r.lastLink, r.lastOther)) {
      nearestOpenLink_ = r.lastLink;
      nearestOpenNode_ = r.lastOther;
    } else {
      rc = err::NoLink;
    }
  }
  // Ends on the end value of the slice, but a full 100 is reported as 0. With three sources and a
  // scale of 100 the first tree ends at 33, and the last one puts the display back to 0.
  if (r.iso)
    OnIsoChroneProgress(this,
                        static_cast<uint8_t>(progressEnd != 100 ? std::clamp(RoundHalfEven(progressEnd), 0, 255) : 0));
  return rc;
}

// ---------------------------------------------------------------- trees from a position

void TQXcalc::CountTargetsOn(TreeRun& r, int32_t link, float cost) {
  // Called when an entry for a link is taken. The modes without targets leave here, so they need
  // no valid targetLinks_.
  if (r.mode != kTreeFirstTarget && r.mode != kTreeAllTargets && r.mode != kTreeAllTargetsTSP) return;
  uint8_t& c = targetLinks_[static_cast<size_t>(link)];
  if (c == 0) return;
  // Both ends of a target link must be settled before its positions can be read: the tree goes on
  // for one largest link cost after the last one.
  if (r.mode == kTreeFirstTarget) {
    // A target link taken at cost 30 with a largest link cost of 12 lets the tree run on to 42. A
    // limit that is already set stays.
    if (r.limit == 0) r.limit = static_cast<double>(cost) + r.largest;
    return;
  }
  r.remaining -= c;
  // The link can turn up again from its other end; with the count at 0 its targets are not
  // subtracted twice.
  c = 0;
  // remaining can drop below 0 when one link carries more targets than are still wanted: with 1
  // wanted and 2 on the link it becomes -1. Hence the test is not for equality.
  if (r.remaining <= 0) r.limit = static_cast<double>(cost) + r.largest;
}

// The ways the start position may be left: towards the from-node (back) and towards the to-node
// (fwd), by the link's open status and the approach code; a loop open both ways is left only
// towards its nearer end. Recorded in startWays_ for the read-outs.
void TQXcalc::PositionStartWays(int32_t L, double p, bool& back, bool& fwd) {
  const int32_t status = net_->RawOpenStatus(L);
  back = !(status & 512) && startApproach_ != 512;
  fwd = !(status & 1024) && startApproach_ != 1024;
  // At exactly 0.5 a loop is left backwards, since only a larger share picks the forward way.
  if (net_->RawFromNode(L) == net_->RawToNode(L) && back && fwd) {
    if (p > 0.5)
      back = false;
    else
      fwd = false;
  }
  startWays_ = (back ? 1 : 0) | (fwd ? 2 : 0);
}

template <bool kExtra, bool kFilter>
int32_t TQXcalc::PositionTreeNode(SearchContext& s, TreeRun& r) {
  // Starts from both ends of the start link at once, each seeded with its part of the link cost:
  // at cost 10 and p = 0.3 the from-node begins at 3 and the to-node at 7. back and fwd decide
  // which of the two seeds may be used.
  const int32_t L = startLink_;
  const double p = startPercent_;
  const double c = s.Cost(L), x = s.Extra(L);
  bool back = false, fwd = false;
  PositionStartWays(L, p, back, fwd);
  TwoQueueStart st;
  st.F = s.innerOf[net_->RawFromNode(L)];
  st.T = s.innerOf[net_->RawToNode(L)];
  st.costF = CostFromDouble(c * p);
  st.costT = CostFromDouble(c * (1 - p));
  st.extraF = CostFromDouble(x * p);
  st.extraT = CostFromDouble(x * (1 - p));
  st.fromF = back;
  st.fromT = fwd;
  st.startT = p > 0.5;
  // The hooks adapt the shared two-queue search to trees. Take answers true for an entry beyond
  // the limit and otherwise counts the targets on its link. Settled reports progress and, on
  // cancel, sets r->stopped, which Stop then passes on. SeededLate counts the targets on the start
  // link itself, at the cost of the whole link.
  struct Hooks {
    TQXcalc* c;
    TreeRun* r;
    int32_t link;
    float linkCost;
    bool Stop() const { return r->stopped; }
    bool Take(const TPQEntry& e) const {
      if (r->limit > 0 && e.cost > r->limit) return true;
      c->CountTargetsOn(*r, e.link, e.cost);
      return false;
    }
    bool Settled(const TPQEntry& e) const {
      if ((r->iso || r->tsp) && c->PositionTreeProgress(*r, e.cost)) {
        r->stopped = true;
        return false;
      }
      return true;
    }
    void SeededLate() const { c->CountTargetsOn(*r, link, linkCost); }
  } hooks{this, &r, L, static_cast<float>(c)};
  TwoQueueSearch<false, kExtra, kFilter>(s, st, hooks);
  return r.stopped ? err::Cancelled : err::NoError;
}

template <bool kExtra, bool kFilter>
int32_t TQXcalc::PositionTreeTurn(SearchContext& s, TreeRun& r) {
  const int32_t L = startLink_;
  const double p = startPercent_;
  const double c = s.Cost(L), x = s.Extra(L);
  bool back = false, fwd = false;
  PositionStartWays(L, p, back, fwd);
  turnQueue_.Clear();
  // With both ways open the start link's own labels are the departures; with one way open it
  // stays free, so that the tree can come round into it behind the start.
  if (fwd) {
    const float cost = CostFromDouble(c * (1 - p)), extra = CostFromDouble(x * (1 - p));
    if (back) {
      // Predecessor 0 marks the label as a departure from the start. Slot 2 * L is the way forward
      // to the to-node and the slot after it the way back to the from-node, as in TurnTreeLoop.
      SetLabel(2 * static_cast<int64_t>(L), cost, 0);
      if (kExtra) extra_[2 * static_cast<size_t>(L)] = extra;
    }
    // The start link is passed as the incoming link, so leaving its end is treated as a turn from
    // L, or from -L on the way back.
    RelaxTurnT<false, kExtra, kFilter>(s, 0, false, extra, cost, s.innerOf[net_->RawToNode(L)], L);
  }
  if (back) {
    const float cost = CostFromDouble(c * p), extra = CostFromDouble(x * p);
    if (fwd) {
      SetLabel(2 * static_cast<int64_t>(L) + 1, cost, 0);
      if (kExtra) extra_[2 * static_cast<size_t>(L) + 1] = extra;
    }
    RelaxTurnT<false, kExtra, kFilter>(s, 0, false, extra, cost, s.innerOf[net_->RawFromNode(L)], -L);
  }
  TPQturnEntry e;
  for (;;) {
    size_t slot;
    for (;;) {
      if (!turnQueue_.Pop(e)) return err::NoError;
      slot = 2 * static_cast<size_t>(e.link);
      if ((e.ends & kEntryAtFrom) && labels_[slot].pred == kUnsettled) break;
      ++slot;
      if ((e.ends & kEntryAtTo) && labels_[slot].pred == kUnsettled) break;
    }
    // Tested before anything is written, so an entry beyond the limit gets no label.
    if (r.limit > 0 && e.cost > r.limit) return err::NoError;
    CountTargetsOn(r, e.link, e.cost);
    SetLabel(static_cast<int64_t>(slot), e.cost, e.prevLink);
    if (kExtra) extra_[slot] = e.extra;
    ++settled_;
    if ((r.iso || r.tsp) && PositionTreeProgress(r, e.cost)) return err::Cancelled;
    // The relaxation stands at the end of the round because the departures were relaxed before the
    // loop.
    RelaxTurnT<false, kExtra, kFilter>(s, 0, false, e.extra, e.cost, e.farNode, (slot & 1) == 0 ? e.link : -e.link);
  }
}

// Grows one tree from a position on a link. The target modes expect targetLinks_ to be filled by
// CountTargetLinks beforehand, and count tells how many of those targets must be found before the
// tree may end.
int32_t TQXcalc::ShortestPathTreeDyn(int32_t link, int32_t mode, int32_t approach, int32_t count, double progressEnd,
                                     double progressStart, float maxcost, double percent) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!sized_) return err::OutOfMemory;
  if (!net_->CheckLink(link) || !(percent >= 0 && percent <= 1)) return err::OutOfBounds;
  startLink_ = link;
  startPercent_ = percent;
  startApproach_ = approach;
  startWays_ = 0;
  startNode_ = 0;
  FixWeights();
  TreeRun r;
  r.mode = mode;
  r.begin = progressStart;
  r.end = progressEnd;
  r.n = turn_ ? static_cast<double>(net_->LinkMax()) : static_cast<double>(net_->NodeMax());
  r.tsp = mode == kTreeAllTargetsTSP && OnTSPprogress;
  r.iso = !r.tsp && OnIsoChroneProgress && (mode == kTreeAll || mode == kTreeAllTargets);
  // Sends a progress value to whichever event this run uses. It returns true only when the TSP
  // handler asks to stop.
  auto fire = [&](int32_t p) {
    if (r.tsp) {
      bool stop = false;
      OnTSPprogress(this, static_cast<uint8_t>(std::clamp(p, 0, 255)), stop);
      return stop;
    }
    if (r.iso) OnIsoChroneProgress(this, static_cast<uint8_t>(std::clamp(p, 0, 255)));
    return false;
  };
  if (fire(RoundHalfEven(progressStart))) return err::Cancelled;
  r.largest = LargestLinkCost();
  // The bound is widened by one largest link cost, so that links crossing it get labels at their
  // far end too: a maxcost of 50 with a largest cost of 8 gives 58. Callers that need the exact
  // bound apply it afterwards, as SortByCost does.
  r.limit = maxcost != 0 ? static_cast<double>(maxcost) + r.largest : 0.0;
  r.remaining = count;
  r.count = count;
  ResetLabels();
  settled_ = 0;
  level_ = 5;
  const int32_t status = net_->RawOpenStatus(link);
  const bool back = !(status & 512) && approach != 512, fwd = !(status & 1024) && approach != 1024;
  // A start that cannot be left is not an error. The labels were reset above, so the result is an
  // empty tree and not the one from the search before.
  if ((!back && !fwd) || !LinkPassesLimits(link)) return err::NoError;
  SearchContext s;
  if (!InitContext(s)) return err::OutOfMemory;
  s.levels = nullptr;
  const bool filter = s.limits;
  int32_t rc;
  if (turn_) {
    if (extraHeld_)
      rc = filter ? PositionTreeTurn<true, true>(s, r) : PositionTreeTurn<true, false>(s, r);
    else
      rc = filter ? PositionTreeTurn<false, true>(s, r) : PositionTreeTurn<false, false>(s, r);
  } else {
    if (extraHeld_)
      rc = filter ? PositionTreeNode<true, true>(s, r) : PositionTreeNode<true, false>(s, r);
    else
      rc = filter ? PositionTreeNode<false, true>(s, r) : PositionTreeNode<false, false>(s, r);
  }
  if (rc == err::Cancelled) return rc;
  if (fire(RoundHalfEven(progressStart))) return err::Cancelled;
  return rc;
}

// ---------------------------------------------------------------- tree from several nodes

int32_t TQXcalc::ShortestPathTreeMulti(int32_t nodenum, uint8_t progressScale, float maxcost) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!sized_) return err::OutOfMemory;
  if (int32_t rc = CheckNodeEntries(nodenum); rc != 0) return rc;
  // Switches the recording of reached slots on for one scope. The destructor switches it off on
  // every way out, including early returns and exceptions, so later trees do not go on filling
  // reached_.
  struct Collecting {
    bool& flag;
    explicit Collecting(bool& f) : flag(f) { flag = true; }
    ~Collecting() { flag = false; }
  };
  // The head start of source i, taken from its via entry when offsets are enabled; without an
  // entry it is 0.
  auto offsetOf = [&](int32_t i) {
    const TVia* via = isoCostOffset_ ? ViaListEntry(i) : nullptr;
    return via ? via->time : 0.0;
  };
  try {
    const double scale = progressScale;
    // A single source needs no comparison between trees, so the merge arrays are left out and the
    // offset is added to the labels in place. Only reached slots are shifted; the others keep
    // their unreached mark.
    if (nodenum == 1) {
      Collecting on(collectReached_);
      reached_.clear();
      const int32_t rc = ShortestPathTree(nodeList_[1], kTreeAll, 0, scale, 0, maxcost);
      if (rc != 0) return rc;
      const double offset = offsetOf(1);
      if (offset != 0) {
        for (int32_t slot : reached_) {
          Label& l = labels_[static_cast<size_t>(slot)];
          l.cost = CostFromDouble(l.cost + offset);
        }
      }
      ResultsClear();
      return err::NoError;
    }
    const size_t slots = labels_.size();
    std::vector<float> best(slots, kUnreached), bestExtra;
    std::vector<int32_t> source(slots, 0);
    if (extraHeld_) bestExtra.assign(slots, kUnreached);
    {
      Collecting on(collectReached_);
      for (int32_t i = 1; i <= nodenum; ++i) {
        if (onIsoMultiNode) onIsoMultiNode(this, i);
        reached_.clear();
        // Each source gets an equal slice of the scale: with 4 sources and a scale of 100 the
        // second tree reports 25 to 50.
        const int32_t rc = ShortestPathTree(nodeList_[static_cast<size_t>(i)], kTreeAll, 0, scale * i / nodenum,
                                            scale * (i - 1) / nodenum, maxcost);
        if (rc != 0) return rc;
        const double offset = offsetOf(i);
        // Only what this tree reached can change; ties stay with the earlier source.
        for (int32_t slot : reached_) {
          const size_t v = static_cast<size_t>(slot);
          // The offset takes part in the comparison: a slot at 12 from source 1 is not taken over
          // by source 2 at cost 8 with offset 5, since that makes 13.
          const float c = CostFromDouble(labels_[v].cost + offset);
          if (c < best[v]) {
            best[v] = c;
            source[v] = i;
            if (extraHeld_) bestExtra[v] = extra_[v];
          }
        }
      }
    }
    // The best costs become the labels; the predecessors stay those of the last tree.
    for (size_t v = 0; v < slots; ++v) labels_[v].cost = best[v];
    if (extraHeld_)
      for (size_t v = 0; v < slots; ++v) extra_[v] = bestExtra[v];
    TouchAllLabels();
    // Nodes are numbered from 1, so a negative start node cannot be mistaken for one; it holds the
    // number of sources.
    if (turn_) startNode_ = -nodenum;
    const int32_t N = net_->NodeMax(), Lmax = net_->LinkMax();
    std::vector<int32_t> nodeResult(static_cast<size_t>(N) + 1, 0);
    std::vector<float> linkResult(static_cast<size_t>(Lmax) + 1, 0.0f);
    if (!turn_) {
      for (int32_t v = 1; v <= N; ++v) nodeResult[static_cast<size_t>(v)] = source[NodeSlot(v)];
      for (int32_t l = 1; l <= Lmax; ++l)
        linkResult[static_cast<size_t>(l)] = static_cast<float>(nodeResult[static_cast<size_t>(net_->RawFromNode(l))]);
    } else {
      for (int32_t v = 1; v <= N; ++v) {
        // The arrival comes as a signed link: 7 stands for slot 14 and -7 for slot 15. A 0 means
        // that the node was not reached, and its result stays 0.
        const int32_t a = BestArrival(v);
        nodeResult[static_cast<size_t>(v)] =
            a == 0 ? 0 : source[2 * static_cast<size_t>(a > 0 ? a : -a) + (a > 0 ? 0 : 1)];
      }
      // A source belongs to itself; the earlier of two equal entries wins.
      for (int32_t i = nodenum; i >= 1; --i) nodeResult[static_cast<size_t>(nodeList_[static_cast<size_t>(i)])] = i;
      for (int32_t l = 1; l <= Lmax; ++l) {
        // The link belongs to the source that drives it forward, or, if there is none, to the one
        // that drives it backward.
        const int32_t f = source[2 * static_cast<size_t>(l)];
        linkResult[static_cast<size_t>(l)] = static_cast<float>(f != 0 ? f : source[2 * static_cast<size_t>(l) + 1]);
      }
    }
    // Swapped in only after all allocations have succeeded, so running out of memory leaves the
    // previous result arrays whole.
    nodeResult_.swap(nodeResult);
    linkResult_.swap(linkResult);
  } catch (const std::bad_alloc&) {
    return err::OutOfMemory;
  } catch (...) {
    return err::General;
  }
  return err::NoError;
}

// Finds which source of the last multi-source tree serves a position, as an index into the node
// list. It returns 0 when there is none or the arguments are not valid.
int32_t TQXcalc::PositionSource(int32_t link, double percent) const {
  if (!net_ || !net_->NWLoaded() || !net_->CheckLink(link) || !(percent >= 0 && percent <= 1)) return 0;
  const int32_t F = net_->RawFromNode(link), T = net_->RawToNode(link);
  auto result = [&](int32_t node) {
    return static_cast<size_t>(node) < nodeResult_.size() ? nodeResult_[static_cast<size_t>(node)] : 0;
  };
  const int32_t status = net_->RawOpenStatus(link);
  // Bit 512 bars the way back, so the position can only be reached from the from-node; 1024 is the
  // mirror case.
  if (status == 512) return result(F);
  if (status == 1024) return result(T);
  if (status != 0) return 0;
  const double c = LinkCost(link);
  // The cheaper way to the position decides. In node mode, with 10 at F, 12 at T, link cost 6 and
  // percent 0.25, the ways cost 11.5 and 16.5, so F wins; a tie goes to T. In turn mode the labels
  // hold the cost at the far end of the link, so the part beyond the position is subtracted
  // instead of added.
  bool viaF;
  if (!turn_)
    viaF = labels_[NodeSlot(F)].cost + percent * c < labels_[NodeSlot(T)].cost + (1 - percent) * c;
  else
    viaF = BackwardCost(link) - percent * c > ForwardCost(link) - (1 - percent) * c;
  return result(viaF ? F : T);
}

// ---------------------------------------------------------------- service areas and lists

int32_t TQXcalc::IsoCost(int32_t node, float maxcost) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!net_->CheckNode(node)) return err::OutOfBounds;
  return ShortestPathTree(node, kTreeAll, 0, 100, 0, maxcost);
}

int32_t TQXcalc::IsoCostDyn(int32_t link, double percent, float maxcost) {
  return IsoCostDynApproach(link, percent, maxcost, 0);
}

int32_t TQXcalc::IsoCostDynApproach(int32_t link, double percent, float maxcost, int32_t approach) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!net_->CheckLink(link) || !(percent > 0 && percent < 1)) return err::OutOfBounds;
  // A prescribed approach needs turn mode, so a valid approach code without it gets its own error
  // before unknown codes are turned away.
  if ((approach == 512 || approach == 1024) && !turn_) return err::OnlyTurnmode;
  if (approach != 0 && approach != 512 && approach != 1024) return err::OutOfBounds;
  if (OnIsoChroneProgress) OnIsoChroneProgress(this, 0);
  const int32_t rc = ShortestPathTreeDyn(link, kTreeAll, approach, 0, 100, 0, maxcost, percent);
  if (OnIsoChroneProgress) OnIsoChroneProgress(this, 0);
  return rc;
}

int32_t TQXcalc::IsoCostMulti(int32_t nodenum, float maxcost) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (nodenum < 1 || nodenum > NodeListLimit()) return err::OutOfBounds;
  return ShortestPathTreeMulti(nodenum, 100, maxcost);
}

int32_t TQXcalc::IsoCostNodeList(int32_t node, int32_t nodenum) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!net_->CheckNode(node) || nodenum <= 0 || nodenum > NodeListLimit()) return err::OutOfBounds;
  if (int32_t rc = CheckNodeEntries(nodenum); rc != 0) return rc;
  // Must follow CheckNodeEntries, because the entries are used as indexes without another test.
  MarkTargetNodes(nodenum);
  return ShortestPathTree(node, kTreeAllTargets, 0, 100, 0, 0);
}

int32_t TQXcalc::SortByCost(std::vector<int32_t>& newPos, std::vector<int32_t>& oldPos, int32_t m, int32_t listSize,
                            int32_t nearest, float maxcost, const std::vector<float>& cost) {
  // Ranks list entries 1 to m by cost: newPos gives the entry at each rank, oldPos the rank of
  // each entry. Costs 5, unreached, 3 first become the order 1, 3, 2 with two reached, and after
  // sorting newPos is 3, 1, 2 and oldPos is 2, 3, 1. The return value is the number of leading
  // ranks that count as found.
  newPos.assign(static_cast<size_t>(listSize) + 1, 0);
  oldPos.assign(static_cast<size_t>(listSize) + 1, 0);
  for (int32_t k = 1; k <= m; ++k) newPos[static_cast<size_t>(k)] = k;
  auto reached = [&](int32_t i) { return cost[static_cast<size_t>(i)] < 1e36f; };
  // Reached entries to the front, exchanging from both ends.
  int32_t i = 1, j = m;
  while (i <= j) {
    while (i <= j && reached(newPos[static_cast<size_t>(i)])) ++i;
    while (i <= j && !reached(newPos[static_cast<size_t>(j)])) --j;
    if (i < j) {
      std::swap(newPos[static_cast<size_t>(i)], newPos[static_cast<size_t>(j)]);
      ++i;
      --j;
    }
  }
  // All reached entries now stand at ranks 1 to i - 1. Only these are sorted; the unreached ones
  // stay behind them.
  const int32_t r = i - 1;
  if (r > 1) QXQuickSort(newPos.data(), 1, r, [&](int32_t k) { return cost[static_cast<size_t>(k)]; });
  for (int32_t k = 1; k <= m; ++k) oldPos[static_cast<size_t>(newPos[static_cast<size_t>(k)])] = k;
  int32_t n = std::min(nearest, r);
  // Trims the tail above the bound: costs 3 and 5 with a maxcost of 4 leave one entry. The
  // position arrays still describe the whole list.
  if (maxcost > 0)
    while (n > 0 && cost[static_cast<size_t>(newPos[static_cast<size_t>(n)])] > maxcost) --n;
  return n;
}

int32_t TQXcalc::IsoCostNodeListN(int32_t node, int32_t nodenum, int32_t nearest, float maxcost) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!net_->CheckNode(node) || nodenum <= 0 || nodenum > NodeListLimit() || nearest < 0 || nearest > nodenum)
    return err::OutOfBounds;
  if (int32_t rc = CheckNodeEntries(nodenum); rc != 0) return rc;
  // A nearest of 0 asks for the whole list.
  if (nearest == 0) nearest = nodenum;
  MarkTargetNodes(nodenum);
  const int32_t rc = ShortestPathTree(node, kTreeFirstK, nearest, 100, 0, maxcost);
  if (rc != 0) return rc;
  try {
    std::vector<float> cost(static_cast<size_t>(nodenum) + 1, kUnreached);
    for (int32_t i = 1; i <= nodenum; ++i) cost[static_cast<size_t>(i)] = NodeCost(nodeList_[static_cast<size_t>(i)]);
    return SortByCost(nodeNewPos_, nodeOldPos_, nodenum, NodeListLimit(), nearest, maxcost, cost);
  } catch (const std::bad_alloc&) {
    return err::OutOfMemory;
  }
}

int32_t TQXcalc::IsoCostDynLocationList(int32_t link, double percent, int32_t locationnum) {
  return IsoCostDynLocationListApproach(link, percent, locationnum, 0);
}

int32_t TQXcalc::IsoCostDynLocationListApproach(int32_t link, double percent, int32_t locationnum, int32_t approach) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!net_->CheckLink(link) || !(percent > 0 && percent < 1) || locationnum < 1 || locationnum > LocationListLimit())
    return err::OutOfBounds;
  if ((approach == 512 || approach == 1024) && !turn_) return err::OnlyTurnmode;
  if (approach != 0 && approach != 512 && approach != 1024) return err::OutOfBounds;
  if (int32_t rc = CheckLocationEntries(locationnum); rc != 0) return rc;
  if (int32_t rc = CountTargetLinks(locationnum); rc != 0) return rc;
  ShortestPathTreeDyn(link, kTreeAllTargets, approach, locationnum, 100, 0, 0, percent);
  if (OnIsoChroneProgress) OnIsoChroneProgress(this, 0);
  return err::NoError;
}

int32_t TQXcalc::IsoCostDynLocationListN(int32_t link, double percent, int32_t locationnum, int32_t nearest,
                                         float maxcost) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!net_->CheckLink(link) || !(percent > 0 && percent < 1) || locationnum < 1 || locationnum > LocationListLimit() ||
      nearest < 0 || nearest > locationnum)
    return err::OutOfBounds;
  if (int32_t rc = CheckLocationEntries(locationnum); rc != 0) return rc;
  if (nearest == 0) nearest = locationnum;
  if (OnIsoChroneProgress) OnIsoChroneProgress(this, 0);
  if (int32_t rc = CountTargetLinks(locationnum); rc != 0) return rc;
  // The tree may end once nearest targets are counted, plus the extra stretch that CountTargetsOn
  // adds. It can thus reach more than nearest locations, and SortByCost makes the final choice by
  // exact cost.
  int32_t rc = ShortestPathTreeDyn(link, kTreeAllTargets, 0, nearest, 100, 0, maxcost, percent);
  if (rc == 0) {
    try {
      std::vector<float> cost(static_cast<size_t>(locationnum) + 1, kUnreached);
      for (int32_t i = 1; i <= locationnum; ++i) cost[static_cast<size_t>(i)] = LocationCost(i);
      rc = SortByCost(locationNewPos_, locationOldPos_, locationnum, LocationListLimit(), nearest, maxcost, cost);
    } catch (const std::bad_alloc&) {
      rc = err::OutOfMemory;
    }
  }
  if (OnIsoChroneProgress) OnIsoChroneProgress(this, 0);
  return rc;
}

int32_t TQXcalc::NearestNode(int32_t node, int32_t nodenum) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!net_->CheckNode(node) || nodenum <= 0 || nodenum > NodeListLimit()) return err::OutOfBounds;
  if (int32_t rc = CheckNodeEntries(nodenum); rc != 0) return rc;
  MarkTargetNodes(nodenum);
  const int32_t rc = ShortestPathTree(node, kTreeFirstTarget, 0, 0, 0, 0);
  if (rc != 0) return rc;
  // The start node itself may be in the list (cost 0) besides the target the tree stopped at: the
  // cheaper one is the nearest, the first in list order on ties.
  int32_t best = 0;
  // Starting from the unreached cost means that an unreachable list leaves best at 0, which tells
  // the caller that nothing was found.
  float bestCost = kUnreached;
  for (int32_t i = 1; i <= nodenum; ++i) {
    const float c = NodeCost(nodeList_[static_cast<size_t>(i)]);
    if (c < bestCost) {
      bestCost = c;
      best = i;
    }
  }
  return best;
}

int32_t TQXcalc::NearestLocation(int32_t link, double percent, int32_t locationnum) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!net_->CheckLink(link) || !(percent > 0 && percent < 1) || locationnum < 1 || locationnum > LocationListLimit())
    return err::OutOfBounds;
  if (int32_t rc = CheckLocationEntries(locationnum); rc != 0) return rc;
  if (int32_t rc = CountTargetLinks(locationnum); rc != 0) return rc;
  // The tree runs on past the first target link, since the order in which links are taken need not
  // be the order of the positions on them. The loop below compares the exact costs.
  const int32_t rc = ShortestPathTreeDyn(link, kTreeFirstTarget, 0, 0, 0, 0, 0, percent);
  if (rc != 0) return rc;
  int32_t best = 0;
  float bestCost = kUnreached;
  for (int32_t i = 1; i <= locationnum; ++i) {
    const float c = LocationCost(i);
    // Negative values are not taken as costs, and on a tie the earlier entry stays.
    if (c >= 0 && c < bestCost) {
      bestCost = c;
      best = i;
    }
  }
  return best;
}

int32_t TQXcalc::NearestOpen(int32_t node, int32_t& nearestnode, int32_t& nearestlink, float& cost) {
  // The outputs are cleared before the first check, so each error return leaves zeros in them.
  nearestnode = 0;
  nearestlink = 0;
  cost = 0;
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!net_->CheckNode(node)) return err::OutOfBounds;
  const int32_t rc = ShortestPathTree(node, kTreeNearestOpen, 0, 0, 0, 0);
  if (rc != 0) return rc;
  nearestlink = nearestOpenLink_;
  nearestnode = nearestOpenNode_;
  cost = NodeCost(nearestnode);
  return err::NoError;
}

int32_t TQXcalc::NearestOpenDyn(int32_t link, double percent, int32_t& nearestnode, int32_t& nearestlink, float& cost) {
  nearestnode = 0;
  nearestlink = 0;
  cost = 0;
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!net_->CheckLink(link) || !(percent > 0 && percent < 1)) return err::OutOfBounds;
  const int32_t F = net_->RawFromNode(link), T = net_->RawToNode(link);
  // 1536 is 512 and 1024 together, closed both ways. In every other case a start link within the
  // limits is itself the answer, at cost 0 and with its nearer end.
  if (net_->RawOpenStatus(link) != 1536 && LinkPassesLimits(link)) {
    nearestlink = link;
    nearestnode = percent > 0.5 ? T : F;
    return err::NoError;
  }
  // The start link cannot be used, so one tree is grown from each of its ends, and the part of the
  // link up to that end is added. With cost 8 and percent 0.25 the from-side adds 2 and the
  // to-side 6.
  const double c = LinkCost(link);
  int32_t aNode = 0, aLink = 0;
  double aCost = 0;
  const int32_t ra = ShortestPathTree(F, kTreeNearestOpen, 0, 0, 0, 0);
  if (ra == 0) {
    // Link, node and cost must be copied now, because the second tree overwrites the members and
    // the labels.
    aNode = nearestOpenNode_;
    aLink = nearestOpenLink_;
    aCost = NodeCost(aNode) + percent * c;
  }
  const int32_t rb = ShortestPathTree(T, kTreeNearestOpen, 0, 0, 0, 0);
  double bCost = 0;
  if (rb == 0) bCost = (1 - percent) * c + NodeCost(nearestOpenNode_);
  // One successful side is enough; only when both fail is the error of the first returned.
  if (ra != 0 && rb != 0) return ra;
  if (ra == 0 && (rb != 0 || aCost < bCost)) {
    nearestnode = aNode;
    nearestlink = aLink;
    cost = CostFromDouble(aCost);
  } else {
    // The second tree ran last, so its result is still in the members. This side also wins a tie.
    nearestnode = nearestOpenNode_;
    nearestlink = nearestOpenLink_;
    cost = CostFromDouble(bCost);
  }
  return err::NoError;
}

// Searches for the most expensive shortest path by sampling: from a random node it goes on to the
// farthest node found, and from there again, until a round brings no higher cost. The result is
// the largest cost seen, not a proven maximum. Errors come back through the same float, so callers
// have to tell error codes from costs.
float TQXcalc::RouteMaxCost(int32_t iterations, int32_t& node1, int32_t& node2) {
  node1 = 0;
  node2 = 0;
  if (!net_ || !net_->NWLoaded()) return static_cast<float>(err::NotLoaded);
  if (iterations <= 0) return static_cast<float>(err::OutOfBounds);
  const int32_t N = net_->NodeMax();
  float best = 0.0f;
  for (int32_t it = 0; it < iterations; ++it) {
    int32_t a = static_cast<int32_t>(random_.Random() * N + 1);
    // m is kept over the rounds of one chain and must strictly grow for the chain to go on, which
    // guarantees that it ends. best runs across all chains and carries the node pair with it.
    float m = 0.0f;
    for (;;) {
      const int32_t rc = ShortestPathTree(a, kTreeAll, 0, 0, 0, 0);
      if (rc != 0) return static_cast<float>(rc);
      int32_t farthest = 0;
      for (int32_t i = 1; i <= N; ++i) {
        const float c = NodeCost(i);
        // Unreached nodes are left out, or one isolated node would count as the farthest.
        if (c > m && c != kUnreached) {
          m = c;
          farthest = i;
          if (m > best) {
            best = m;
            node1 = a;
            node2 = i;
          }
        }
      }
      if (farthest == 0) break;
      a = farthest;
    }
  }
  return best;
}

}  // namespace qx
