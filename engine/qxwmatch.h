// Maximum-weight matching of an undirected graph with integer weights: Gabow's O(n^3) form of
// Edmonds' algorithm over flat arrays, where vertices and directed edges share one index space and
// blossoms are vertex chains with a base. The network centre pairs old and new centres with it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/qxtypes.h"

namespace qx {

// One direction of an undirected edge, in its vertex's adjacency list (newest first).
struct TEdge {
  int32_t endpoint = 0;
  int32_t weight = 0;
  int32_t next = -1;  // index of the next edge of the same vertex in TWeightedGraph's store, -1 ends
};

// One vertex: its degree and the head of its adjacency list. Entry 0 holds the vertex count.
struct TNodeEntry {
  int32_t degree = 0;
  int32_t firstEdge = -1;
};

class TWeightedGraph {
 public:
  // Weights whose stored form (times 4) and the dual sums built from it stay inside 32 bits.
  static constexpr int32_t kMaxWeight = 1 << 26;

  // A graph of n vertices (1..n) without edges.
  explicit TWeightedGraph(int32_t n);

  // Adds the undirected edge u-v; parallel edges are allowed. Returns 0, or err::OutOfBounds (-30)
  // for a vertex outside 1..n or a weight beyond +-kMaxWeight (nothing is added then).
  int32_t AddEdge(int32_t u, int32_t v, int32_t weight);

  // Solves. `mate` gets n+2 entries: mate[v] (v = 1..n) is v's partner or 0 when v stays unmatched.
  // `stopped` is true when a progress handler asked to stop: during the edge conversion every entry
  // is 0, during the stages the matching reached so far is returned. Out of memory propagates.
  void Solve(bool& stopped, std::vector<int32_t>& mate);

  int32_t VertexCount() const { return vertices_[0].degree; }

  // Progress 3..30 during the edge conversion and 30..100 during the stages; a handler that sets
  // `stop` ends the solve. Both are optional.
  std::function<void(TObject* sender, bool& stop, double progress)> OnProgress;
  void (*ProgressProc)(bool& stop, double progress) = nullptr;

 private:
  using Int = int32_t;

  bool Report(bool& stop, double progress);
  bool BuildEdgeArrays();
  void InitDuals();
  Int Reverse(Int d) const { return ((d - n_) & 1) ? d + 1 : d - 1; }
  Int BaseOfEnd(Int d) const { return base_[end_[d]]; }
  Int BaseOfMate(Int v) const { return base_[end_[mate_[v]]]; }
  Int BaseOfLink(Int v) const { return base_[end_[link_[v]]]; }
  Int Slack(Int d) const { return dual_[end_[d]] + dual_[end_[Reverse(d)]] - weight_[d]; }

  void SetLink(Int u, Int v, Int e);
  void ScanBlossom(Int x, Int d);
  void InsertPairEdge();
  void MergePairList(Int v);
  bool JoinLinked(Int v);
  void ShrinkPath(Int e);
  void ExpandBlossom(Int oldBase, Int oldMate);
  void RestoreBases(Int oldBase);
  void AugmentFrom(Int firstMate, Int e);
  void ApplyDuals();
  void ExpandAll();
  void ReleaseArrays();

  std::vector<TNodeEntry> vertices_;
  std::vector<TEdge> edges_;

  // Working arrays of one solve.
  std::vector<Int> next_, end_, weight_, pairNext_;
  std::vector<Int> mate_, link_, base_, blossomNext_, blossomLast_, dual_, nextDelta_, deltaEdge_;
  Int n_ = 0, dummyVertex_ = 0, dummyEdge_ = 0;
  Int lastDelta_ = 0, delta_ = 0;
  Int splitEdge1_ = 0, splitEdge2_ = 0;
  // Registers the steps hand to each other, as the algorithm is written.
  Int newBase_ = 0, pairPoint_ = 0, neighbour_ = 0, newLast_ = 0;
  Int e_ = 0, f_ = 0, secondMate_ = 0;
};

}  // namespace qx
