/*
 * Finds a matching of maximum total weight in a general graph with a primal-dual search. Solve
 * turns the collected edges into chained arrays, sets up the duals and then runs stages: a stage
 * grows trees from the unmatched vertices until a tight edge joins two of them, and flips the
 * matching along that path. Odd cycles met on the way are shrunk into blossoms, which are opened
 * again when needed and at the end. The methods pass edges and bases to each other through members
 * such as e_, f_, newBase_ and pairPoint_, so their call order matters.
 */
#include "engine/qxwmatch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "engine/qxcontainers.h"

namespace qx {

// Slot 0 is no vertex: its degree field holds the number of vertices.
TWeightedGraph::TWeightedGraph(int32_t n) : vertices_(static_cast<size_t>(std::max<int32_t>(n, 0)) + 1) {
  vertices_[0].degree = std::max<int32_t>(n, 0);
}

// An undirected edge becomes two records, one at the head of each end's list, so the lists run
// from the newest edge to the oldest. Refused input leaves the graph unchanged.
int32_t TWeightedGraph::AddEdge(int32_t u, int32_t v, int32_t weight) {
  const int32_t n = VertexCount();
  if (u < 1 || u > n || v < 1 || v > n || weight > kMaxWeight || weight < -kMaxWeight) return err::OutOfBounds;
  const auto add = [&](int32_t from, int32_t to) {
    edges_.push_back(TEdge{to, weight, vertices_[from].firstEdge});
    vertices_[from].firstEdge = static_cast<int32_t>(edges_.size() - 1);
    ++vertices_[from].degree;
  };
  add(u, v);
  add(v, u);
  return 0;
}

// Both receivers are called even if the first one has already asked to stop.
bool TWeightedGraph::Report(bool& stop, double progress) {
  if (OnProgress) OnProgress(nullptr, stop, progress);
  if (ProgressProc) ProgressProc(stop, progress);
  return stop;
}

// Directed edges n+1+2k (towards the lower end) and n+2+2k (towards the higher end) per undirected
// edge k. A vertex's chain holds first the edges that lower vertices appended to it, then its own
// edges towards higher vertices sorted by that vertex (ties in adjacency order).
bool TWeightedGraph::BuildEdgeArrays() {
  n_ = vertices_[0].degree;
  int64_t degrees = 0;
  for (Int i = 1; i <= n_; ++i) degrees += vertices_[i].degree;
  const int64_t edgeCount = degrees / 2;
  // The room after the real edges is for the dummy pair. With 4 vertices and 3 edges the real ones
  // are 5 to 10, the dummies 11 and 12, and the size is 13.
  const size_t size = static_cast<size_t>(n_ + 2 * edgeCount + 3);
  next_.assign(size, 0);
  end_.assign(size, 0);
  weight_.assign(size, 0);
  std::vector<Int> tail(static_cast<size_t>(n_) + 1);
  // Slots 1 to n_ of next_ are the chain heads, so an empty chain has its vertex as its tail.
  for (Int i = 1; i <= n_; ++i) tail[i] = i;
  std::vector<std::pair<Int, Int>> own;  // (far vertex, directed edge), in adjacency order
  Int cur = n_ + 2;
  bool stop = false;
  for (Int i = 1; i <= n_; ++i) {
    own.clear();
    for (int32_t k = vertices_[i].firstEdge; k >= 0; k = edges_[k].next) {
      const Int v = edges_[k].endpoint;
      if (i >= v) continue;  // taken from the lower vertex's side
      // Weights are held fourfold, so halving the largest one in InitDuals is exact: weight 5
      // becomes 20 and lastDelta_ starts at 10.
      weight_[cur - 1] = weight_[cur] = 4 * edges_[k].weight;
      end_[cur - 1] = i;
      end_[cur] = v;
      own.emplace_back(v, cur);
      next_[tail[v]] = cur - 1;
      tail[v] = cur - 1;
      cur += 2;
    }
    // With this sort the whole chain ascends by far vertex, which the forward-only cursor of
    // InsertPairEdge depends on.
    std::stable_sort(own.begin(), own.end(),
                     [](const std::pair<Int, Int>& a, const std::pair<Int, Int>& b) { return a.first < b.first; });
    for (const auto& [v, d] : own) {
      next_[tail[i]] = d;
      tail[i] = d;
    }
    if ((OnProgress || ProgressProc) && Report(stop, static_cast<double>(i) / n_ * 27.0 + 3.0)) return false;
  }
  return true;
}

void TWeightedGraph::InitDuals() {
  dummyVertex_ = n_ + 1;
  const Int edgeCount = (static_cast<Int>(end_.size()) - n_ - 3) / 2;
  dummyEdge_ = n_ + 2 * edgeCount + 1;
  // The dummy edge leads to a number above every real vertex. It can therefore both head and end a
  // pair list: the search in InsertPairEdge stops there without a separate test.
  end_[dummyEdge_] = dummyVertex_;
  // Starting from 0 leaves lastDelta_ at 0 when no weight is positive.
  Int largest = 0;
  for (Int d = n_ + 2; d <= n_ + 2 * edgeCount; d += 2) largest = std::max(largest, weight_[d]);
  lastDelta_ = largest / 2;
  const size_t vertices = static_cast<size_t>(n_) + 2;
  mate_.assign(vertices, dummyEdge_);
  deltaEdge_.assign(vertices, dummyEdge_);
  blossomNext_.assign(vertices, 0);
  // A negative link marks a vertex as not reached in the current stage.
  link_.assign(vertices, -dummyEdge_);
  base_.resize(vertices);
  blossomLast_.resize(vertices);
  for (size_t v = 0; v < vertices; ++v) base_[v] = blossomLast_[v] = static_cast<Int>(v);
  dual_.assign(vertices, lastDelta_);
  nextDelta_.assign(vertices, lastDelta_);
  pairNext_.assign(static_cast<size_t>(n_ + 2 * edgeCount + 2), 0);
}

// Vertex v becomes linked through e, and its mate u is reset to unlinked with its duals shifted.
// For a tree root, u is the dummy vertex and the shifting loop ends at once.
void TWeightedGraph::SetLink(Int u, Int v, Int e) {
  link_[u] = -dummyEdge_;
  blossomNext_[blossomLast_[u]] = dummyVertex_;
  blossomNext_[blossomLast_[v]] = dummyVertex_;
  const Int d = blossomLast_[u] != u ? -Slack(mate_[blossomNext_[u]]) / 2 : lastDelta_;
  for (Int x = u; x != dummyVertex_; x = blossomNext_[x]) {
    dual_[x] += d;
    nextDelta_[x] += d;
  }
  const bool wasUnlinked = link_[v] < 0;
  link_[v] = e;
  // Only a newly linked blossom is scanned; ExpandBlossom also calls this to change the link of
  // one that has been scanned already.
  if (wasUnlinked) {
    pairNext_[dummyEdge_] = dummyEdge_;
    ScanBlossom(v, delta_);
  }
}

void TWeightedGraph::ScanBlossom(Int x, Int d) {
  newBase_ = base_[x];
  // Stopping at the successor of the last member lets the scan work on a part of a longer ring, as
  // JoinLinked needs.
  const Int stop = blossomNext_[blossomLast_[x]];
  while (x != stop) {
    dual_[x] += d;
    nextDelta_[x] = lastDelta_;
    pairPoint_ = dummyEdge_;
    for (e_ = next_[x]; e_ != 0; e_ = next_[e_]) {
      neighbour_ = end_[e_];
      const Int u = base_[neighbour_];
      if (link_[u] < 0) {
        if (link_[BaseOfMate(u)] < 0 || blossomLast_[u] != u) {
          const Int s = Slack(e_);
          // For an unlinked neighbour the full slack counts. Between two linked blossoms
          // InsertPairEdge uses half of it, as both sides move: slack 12 is used up at delta 6.
          if (s < nextDelta_[neighbour_]) {
            nextDelta_[neighbour_] = s;
            deltaEdge_[neighbour_] = e_;
          }
        }
      } else if (u != newBase_) {
        InsertPairEdge();
      }
    }
    x = blossomNext_[x];
  }
  deltaEdge_[newBase_] = pairNext_[dummyEdge_];
}

// Keeps, per neighbouring blossom, only the edge of smallest slack in the pair list of newBase_.
void TWeightedGraph::InsertPairEdge() {
  const Int s = Slack(e_) / 2;
  Int p = pairNext_[pairPoint_];
  while (end_[p] < neighbour_) {
    pairPoint_ = p;
    p = pairNext_[p];
  }
  if (end_[p] == neighbour_) {
    if (s >= Slack(p) / 2) return;
    // The new edge is better, so p steps past the old one and the relinking below drops it.
    p = pairNext_[p];
  }
  pairNext_[pairPoint_] = e_;
  pairPoint_ = e_;
  pairNext_[e_] = p;
  if (s < nextDelta_[newBase_]) nextDelta_[newBase_] = s;
}

// Moves the pair list of a swallowed blossom into that of newBase_, leaving out edges that now lie
// inside. base_ must already be updated, so ShrinkPath has to run first.
void TWeightedGraph::MergePairList(Int v) {
  nextDelta_[v] = lastDelta_;
  pairPoint_ = dummyEdge_;
  f_ = deltaEdge_[v];
  while (f_ != dummyEdge_) {
    e_ = f_;
    neighbour_ = end_[e_];
    // Step on before the insertion relinks e_.
    f_ = pairNext_[f_];
    if (base_[neighbour_] != newBase_) InsertPairEdge();
  }
}

// Returns true when the tight edge found closes an augmenting path (left in e_); otherwise it
// shrinks the odd cycle into a new blossom.
bool TWeightedGraph::JoinLinked(Int v) {
  e_ = deltaEdge_[v];
  while (Slack(e_) != 2 * delta_) e_ = pairNext_[e_];
  Int w = BaseOfEnd(e_);
  link_[BaseOfMate(w)] = -e_;
  Int u = BaseOfMate(v);
  // Two walks climb from the ends of the edge, taking turns until one has reached its root, and
  // mark the mates with -e_. The first mark met again shows where they join. The marks are
  // negative, so the marked vertices still count as unlinked.
  while (link_[u] != -e_) {
    link_[u] = -e_;
    if (mate_[w] != dummyEdge_) std::swap(v, w);
    v = BaseOfLink(v);
    u = BaseOfMate(v);
  }
  // Two different roots mean a path between two unmatched vertices; otherwise v is the base of the
  // new blossom.
  if (u == dummyVertex_ && v != w) return true;
  newLast_ = v;
  newBase_ = v;
  const Int oldFirst = blossomNext_[v];
  const Int found = e_;
  ShrinkPath(found);
  ShrinkPath(Reverse(found));
  blossomNext_[newLast_] = oldFirst;
  if (blossomLast_[newBase_] == newBase_) blossomLast_[newBase_] = newLast_;
  pairNext_[dummyEdge_] = dummyEdge_;
  MergePairList(newBase_);
  Int i = blossomNext_[newBase_];
  // ShrinkPath chained the parts as linked blossom, mate, linked blossom, mate. The linked ones
  // hand over their lists, while the mates become linked now and are scanned for the first time.
  do {
    MergePairList(i);
    i = blossomNext_[blossomLast_[i]];
    ScanBlossom(i, 2 * delta_ - Slack(mate_[i]));
    i = blossomNext_[blossomLast_[i]];
  } while (i != oldFirst);
  return false;
}

void TWeightedGraph::ShrinkPath(Int e) {
  for (Int v = BaseOfEnd(e); v != newBase_; v = BaseOfEnd(e)) {
    const Int u = BaseOfMate(v);
    link_[u] = Reverse(e);
    blossomNext_[newLast_] = v;
    blossomNext_[blossomLast_[v]] = u;
    newLast_ = blossomLast_[u];
    // The walk covers v and u together, since u has just been chained behind v and its own list
    // still ends at the dummy vertex.
    for (Int i = v; i != dummyVertex_; i = blossomNext_[i]) base_[i] = newBase_;
    e = link_[v];
  }
}

// The new base is kept locally: the links set below rescan blossoms, which moves newBase_.
void TWeightedGraph::ExpandBlossom(Int oldBase, Int oldMate) {
  RestoreBases(oldBase);
  const Int newBase = BaseOfMate(oldMate);
  if (newBase != oldBase) {
    // This is the end mark at which AugmentFrom stops while it turns the matches inside the
    // blossom.
    link_[oldBase] = -dummyEdge_;
    AugmentFrom(newBase, mate_[oldBase]);
    link_[secondMate_] = f_ == splitEdge1_ ? -splitEdge2_ : -splitEdge1_;
  }
  Int e = link_[oldMate];
  Int u = BaseOfEnd(Reverse(e));
  if (u == newBase) {
    SetLink(newBase, oldMate, e);
    return;
  }
  link_[BaseOfMate(u)] = -e;
  // The sub-blossoms between the entry point and the new base are linked in pairs, which keeps
  // them in the tree; the others stay unlinked.
  do {
    e = -link_[u];
    const Int v = BaseOfMate(u);
    SetLink(u, v, -link_[v]);
    u = BaseOfEnd(e);
  } while (u != newBase);
  SetLink(newBase, oldMate, Reverse(e));
}

void TWeightedGraph::RestoreBases(Int oldBase) {
  Int i = blossomNext_[oldBase];
  newBase_ = i;
  Int nextBase = blossomNext_[blossomLast_[newBase_]];
  e_ = link_[nextBase];
  bool first = true;
  Int nextEdge = 0;
  for (;;) {
    // Along one side of the shrunk cycle, the link of the next mate is the reverse of the current
    // link. The run ends where that fails, and a second run may follow for the other side.
    do {
      nextEdge = Reverse(link_[newBase_]);
      for (int twice = 0; twice < 2; ++twice) {
        link_[newBase_] = -link_[newBase_];
        base_[i] = newBase_;
        i = blossomNext_[i];
        while (i != nextBase) {
          base_[i] = newBase_;
          i = blossomNext_[i];
        }
        newBase_ = nextBase;
        nextBase = blossomNext_[blossomLast_[newBase_]];
      }
    } while (link_[nextBase] == nextEdge);
    if (!first) break;
    splitEdge1_ = nextEdge;
    first = false;
    nextEdge = Reverse(e_);
    if (link_[nextBase] != nextEdge) break;
  }
  splitEdge2_ = nextEdge;
  // If the last member still belongs to oldBase, then oldBase holds an inner blossom and keeps its
  // remaining ring; otherwise it is a single vertex again.
  if (base_[blossomLast_[oldBase]] == oldBase) {
    blossomNext_[oldBase] = newBase_;
  } else {
    blossomNext_[oldBase] = dummyVertex_;
    blossomLast_[oldBase] = oldBase;
  }
}

void TWeightedGraph::AugmentFrom(Int firstMate, Int e) {
  mate_[firstMate] = e;
  Int next = -link_[firstMate];
  while (next != dummyEdge_) {
    e = next;
    f_ = Reverse(e);
    firstMate = BaseOfEnd(e);
    secondMate_ = BaseOfEnd(f_);
    // The next edge must be read before the link is overwritten, and both links take the old mates
    // before those change. Links are expected negated, as ApplyDuals and RestoreBases leave them.
    next = -link_[firstMate];
    link_[firstMate] = -mate_[secondMate_];
    link_[secondMate_] = -mate_[firstMate];
    mate_[firstMate] = f_;
    mate_[secondMate_] = e;
  }
}

void TWeightedGraph::ApplyDuals() {
  for (Int v = 1; v <= n_; ++v) {
    if (link_[v] < 0 || base_[v] != v) {
      nextDelta_[v] = lastDelta_;
      continue;
    }
    // Negating the link makes the blossom unlinked for the next stage and gives AugmentFrom the
    // form it reads.
    link_[v] = -link_[v];
    for (Int i = v; i != dummyVertex_; i = blossomNext_[i]) dual_[i] -= delta_;
    f_ = mate_[v];
    if (f_ != dummyEdge_) {
      const Int s = Slack(f_);
      for (Int i = BaseOfEnd(f_); i != dummyVertex_; i = blossomNext_[i]) dual_[i] -= s;
    }
    nextDelta_[v] = lastDelta_;
  }
}

void TWeightedGraph::ExpandAll() {
  for (Int v = 1; v <= n_; ++v) {
    if (base_[v] != v || blossomLast_[v] == v) continue;
    Int nextU = v;
    blossomNext_[blossomLast_[nextU]] = dummyVertex_;
    for (;;) {
      const Int u = nextU;
      nextU = blossomNext_[nextU];
      RestoreBases(u);
      if (blossomLast_[u] != u) {
        f_ = splitEdge2_ == Reverse(e_) ? splitEdge1_ : splitEdge2_;
        // An inner blossom remains, so u is hooked back into the chain and the loop comes to it
        // again.
        blossomNext_[blossomLast_[BaseOfEnd(f_)]] = u;
      }
      newBase_ = BaseOfMate(BaseOfMate(u));
      if (newBase_ != dummyVertex_ && newBase_ != u) {
        link_[u] = -dummyEdge_;
        AugmentFrom(newBase_, mate_[u]);
      }
      while (blossomLast_[nextU] == nextU && nextU != dummyVertex_) nextU = blossomNext_[nextU];
      if (blossomLast_[nextU] == nextU && nextU == dummyVertex_) break;
    }
  }
}

void TWeightedGraph::ReleaseArrays() {
  // Swapping with an empty vector gives the memory back, which clear() would not do. The input
  // graph is kept.
  for (auto* a : {&next_, &end_, &weight_, &pairNext_, &mate_, &link_, &base_, &blossomNext_, &blossomLast_, &dual_,
                  &nextDelta_, &deltaEdge_})
    std::vector<Int>().swap(*a);
}

void TWeightedGraph::Solve(bool& stopped, std::vector<int32_t>& mate) {
  stopped = false;
  const Int n = VertexCount();
  mate.assign(static_cast<size_t>(n) + 2, 0);
  if (!BuildEdgeArrays()) {
    stopped = true;
    ReleaseArrays();
    return;
  }
  if (n == 0) {
    ReleaseArrays();
    return;
  }
  InitDuals();

  const bool reporting = OnProgress || ProgressProc;
  // Each successful stage adds one matched pair, so there can be at most n / 2 of them.
  const Int stages = n / 2;
  std::vector<double> remaining;  // R[k]: how much of the work is still ahead after stage k
  if (reporting && stages > 0) {
    remaining.assign(static_cast<size_t>(stages) + 1, 0.0);
    double sum = 0;
    for (Int m = stages; m >= 1; --m) {
      sum += std::pow(1.0 - static_cast<double>(m) / stages, 0.58);
      remaining[m] = sum;
    }
  }
  const uint32_t start = GetMsClock();
  uint32_t firstStage = 0;

  for (Int stage = 1;; ++stage) {
    delta_ = 0;
    for (Int v = 1; v <= n_; ++v)
      if (mate_[v] == dummyEdge_) SetLink(dummyVertex_, v, dummyEdge_);
    bool augmenting = false;
    for (;;) {
      Int i = 1;
      for (Int j = 2; j <= n_; ++j)
        if (nextDelta_[i] > nextDelta_[j]) i = j;
      delta_ = nextDelta_[i];
      // No step is left below the limit, so no further augmentation pays. Vertices may remain
      // unmatched.
      if (delta_ == lastDelta_) break;
      const Int v = base_[i];
      if (link_[v] >= 0) {
        if (JoinLinked(v)) {
          augmenting = true;
          break;
        }
      } else {
        const Int w = BaseOfMate(v);
        if (link_[w] < 0)
          SetLink(v, w, Reverse(deltaEdge_[i]));
        else
          ExpandBlossom(v, w);
      }
    }
    if (!augmenting) break;

    // The limit has to be lowered first, because ApplyDuals copies it into nextDelta_.
    lastDelta_ -= delta_;
    ApplyDuals();
    // Each end of the tight edge takes the edge that leads to the other end as its mate.
    const Int e = e_;
    const Int g = Reverse(e);
    AugmentFrom(BaseOfEnd(g), e);
    AugmentFrom(BaseOfEnd(e), g);

    if (reporting && stage <= stages) {
      const uint32_t now = GetMsClock();
      const double t = static_cast<double>(now - start);
      if (stage == 1) firstStage = now - start;
      // Time still needed is estimated from the first stage: with 100 ms for it and 4 as
      // remaining[1], the report is 30 + 70 * 100 / 500 = 44.
      const double denominator = t + firstStage * remaining[stage];
      Report(stopped, denominator > 0 ? 30.0 + 70.0 * t / denominator : 30.0);
    }
    // A stop here keeps the pairs matched so far, while a stop during BuildEdgeArrays returns
    // zeros.
    if (stopped) break;
  }

  ApplyDuals();
  ExpandAll();
  for (Int v = 1; v <= n_; ++v) {
    const Int partner = end_[mate_[v]];
    mate[v] = partner == dummyVertex_ ? 0 : partner;
  }
  ReleaseArrays();
}

}  // namespace qx
