/*
 * Picks centre nodes by alternating two steps: give every node to its cheapest centre, then move
 * each centre to a node that lowers its own share of the objective. Run drives the order:
 * exclusions, tables, starting positions, one pass over neighbouring nodes, an optional second
 * pass with grid samples, and the matching to the input. The steps share the cost columns, the
 * districts and the per-centre shares, so each relies on what the one before left there. Costs
 * come from the calculator's latest search and must be copied out before the next one starts. The
 * requests at the end check the arguments, turn exceptions into codes and exchange nodes through
 * the calculator's node list.
 */
#include "engine/qxnetworkcenter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <unordered_set>

#include "common/platform/qxplatform.h"
#include "common/qxmix.h"
#include "common/qxresult.h"
#include "engine/qxbitset.h"
#include "engine/qxcalc.h"
#include "engine/qxmain2.h"
#include "engine/qxwmatch.h"

namespace qx {

namespace {

// A search leaves this cost (the unreached 1e38) on what it did not reach.
constexpr double kUnreachedHalf = 1e38 / 2;
// Growth steps of the density grid before the start gives up: far beyond what spread-out nodes
// need, and each step is one sort of the nodes.
constexpr int32_t kGridSteps = 4096;
// Bytes per centre pair that the final matching holds (edge store, working arrays, cost table).
constexpr uint64_t kMatchBytesPerPair = 96;

}  // namespace

TNetworkCenter::TNetworkCenter(TQXcalc& calculator, const TQXnetBase& network) : calc_(calculator), net_(network) {}

// A node outside the mark table counts as not excluded, so callers make sure that the node is
// valid before they rely on the answer.
bool TNetworkCenter::Excluded(int32_t node) const {
  return node >= 0 && static_cast<size_t>(node) < excludedMark_.size() && excludedMark_[static_cast<size_t>(node)];
}

bool TNetworkCenter::LinkExcluded(int32_t link) const {
  int32_t index;
  return excludedLinks_.BinarySearch(link, index);
}

double TNetworkCenter::Raise(double cost) const {
  const double r = exponent_ == 1.0 ? cost : std::pow(cost, exponent_);
  // Overflow (and a power that makes no number) is held at the unreached cost.
  return r <= kCostCeiling ? r : kCostCeiling;
}

int32_t TNetworkCenter::Snap(double x, double y, int32_t& node) const {
  double distance;
  const int32_t rc = net_.Coordinate2Node(x, y, node, distance);
  if (rc != 0) return rc;
  return net_.CheckNode(node) ? 0 : err::NoLink;
}

// Node 1 is the reference: links and nodes that its search leaves at the unreached cost are taken
// out of the whole run. The bit set keeps a node that several unreached links touch from entering
// the list twice.
int32_t TNetworkCenter::FindExcluded() {
  const int32_t rc = calc_.IsoCost(1, 0);
  ++searches_;
  if (rc != 0) return rc;
  excludedLinks_.Clear();
  excludedNodes_.Clear();
  TBitSet marked;
  marked.Resize(static_cast<size_t>(N_) + 1);
  auto excludeNode = [&](int32_t v) {
    if (v < 1 || v > N_ || marked.Get(v)) return;
    marked.Set(v);
    excludedNodes_.Add(v);
  };
  for (int32_t l = 1; l <= L_; ++l) {
    // An invalid link is excluded without its end nodes, which the node loop below judges by their
    // own cost.
    if (!net_.CheckLink(l) || net_.Link2FromNode(l) < 1) {
      excludedLinks_.Add(l);
      continue;
    }
    if (calc_.GetLinkCost(l) > kUnreachedHalf) {
      excludedLinks_.Add(l);
      excludeNode(net_.Link2FromNode(l));
      excludeNode(net_.Link2ToNode(l));
    }
  }
  // A node without links, or one that only a closed link touches, is as far from node 1 as an
  // unreached link: no centre may stand there.
  for (int32_t i = 1; i <= N_; ++i)
    if (calc_.NodeCost(i) > kUnreachedHalf) excludeNode(i);
  // LinkExcluded looks links up by binary search, so this list has to be in ascending order.
  excludedLinks_.Sort();
  excludedNodes_.Sort();
  excludedMark_.assign(static_cast<size_t>(N_) + 1, 0);
  for (int32_t k = 0; k < excludedNodes_.Count(); ++k) excludedMark_[static_cast<size_t>(excludedNodes_[k])] = 1;
  return 0;
}

int32_t TNetworkCenter::SizeTables() {
  // Everything is counted before the first table is made, so a run that cannot fit is refused
  // whole instead of failing (or being killed) halfway.
  const uint64_t cols = static_cast<uint64_t>(n_) + 1;
  // Minimax reads node costs only, so the link table is neither counted nor made. Otherwise 100000
  // nodes, 120000 links and 100 centres need 220002 * 101 * 8 bytes, about 178 MB, before the
  // matching is added.
  const uint64_t rows = static_cast<uint64_t>(N_) + 1 + (minimax_ ? 0 : static_cast<uint64_t>(L_) + 1);
  // Divides instead of multiplying, so the test itself cannot overflow; the 16 leaves room for the
  // 8 bytes of a double and as much again.
  if (cols != 0 && rows > std::numeric_limits<uint64_t>::max() / 16 / cols) return err::OutOfMemory;
  uint64_t bytes = rows * cols * sizeof(double);
  bytes += static_cast<uint64_t>(n_) * static_cast<uint64_t>(n_) * kMatchBytesPerPair;
  bytes += (static_cast<uint64_t>(N_) + 1) * (sizeof(int32_t) + sizeof(double)) + cols * sizeof(Box);
  tableBytes_ = bytes;
  const uint64_t physical = platform::PhysicalMemoryBytes();
  // A physical size of 0 counts as unknown and lifts the three-quarters limit; the address-space
  // limit still holds.
  if (bytes > std::numeric_limits<size_t>::max() / 2 || (physical != 0 && bytes > physical / 4 * 3))
    return err::OutOfMemory;
  stride_ = static_cast<size_t>(cols);
  nodeEntries_.assign((static_cast<size_t>(N_) + 1) * stride_, 0.0);
  if (!minimax_) linkEntries_.assign((static_cast<size_t>(L_) + 1) * stride_, 0.0);
  shares_.assign(stride_, 0.0);
  boxes_.assign(stride_, Box{});
  district_.assign(static_cast<size_t>(N_) + 1, 1);
  weights_.assign(static_cast<size_t>(L_) + 1, 0.0);
  for (int32_t l = 1; l <= L_; ++l) {
    // An excluded link keeps weight 0, and that alone makes ComputeCenterCosts and Objective pass
    // over it.
    if (LinkExcluded(l)) continue;
    weights_[static_cast<size_t>(l)] = weighted_ ? calc_.ResultGetLink(l) : net_.GetLinkDist(l);
  }
  return 0;
}

// Lays a g by g grid over the network, refines it until at least n cells hold an open node, and
// starts one centre in each of the n fullest cells. The box spans all nodes, excluded ones too.
// Both extents must be positive because the cell formulas divide by them.
int32_t TNetworkCenter::PlaceInitialCenters() {
  minX_ = minY_ = 1e38;
  maxX_ = maxY_ = -1e38;
  for (int32_t i = 1; i <= N_; ++i) {
    const double x = net_.NodeCoordX(i), y = net_.NodeCoordY(i);
    minX_ = std::min(minX_, x);
    maxX_ = std::max(maxX_, x);
    minY_ = std::min(minY_, y);
    maxY_ = std::max(maxY_, y);
  }
  const double w = maxX_ - minX_, h = maxY_ - minY_;
  if (!(w > 0) || !(h > 0)) return err::OutOfBounds;

  // Nodes that may hold a centre; fewer distinct places than centres and no grid will ever do.
  std::vector<int32_t> open;
  for (int32_t i = 1; i <= N_; ++i)
    if (!Excluded(i)) open.push_back(i);
  {
    std::vector<std::pair<double, double>> places;
    places.reserve(open.size());
    for (int32_t i : open) places.emplace_back(net_.NodeCoordX(i), net_.NodeCoordY(i));
    std::sort(places.begin(), places.end());
    // Nodes at the same coordinates share a cell at every grid size, so the number of distinct
    // places is the most cells that can ever be filled.
    const size_t distinct = static_cast<size_t>(std::unique(places.begin(), places.end()) - places.begin());
    if (distinct < static_cast<size_t>(n_)) return err::OutOfBounds;
  }

  int64_t g = 0;
  while (g * g < n_) ++g;
  // The search starts at the smallest g with g * g >= n, for example 4 for 10 centres. The
  // decrement below offsets the increment at the head of the loop, so that this size is tried too.
  const int64_t gLast = g + kGridSteps;
  --g;
  std::vector<int64_t> cells(open.size());
  std::vector<std::pair<int64_t, int64_t>> counted;  // (count, column-major cell index)
  for (;;) {
    if (++g > gLast) return err::OutOfBounds;
    for (size_t k = 0; k < open.size(); ++k) {
      const int32_t i = open[k];
      // A node on the far border gives exactly g, one past the last column; the minimum puts it
      // back into column g - 1. Rows work the same way.
      const int64_t col = std::min(static_cast<int64_t>(std::floor((net_.NodeCoordX(i) - minX_) * g / w)), g - 1);
      const int64_t row = std::min(static_cast<int64_t>(std::floor((net_.NodeCoordY(i) - minY_) * g / h)), g - 1);
      cells[k] = col * g + row;
    }
    // Sorting brings equal cell numbers together, so each run of equal values is one filled cell
    // and its length is the node count.
    std::sort(cells.begin(), cells.end());
    counted.clear();
    for (size_t k = 0; k < cells.size();) {
      size_t e = k;
      while (e < cells.size() && cells[e] == cells[k]) ++e;
      counted.emplace_back(static_cast<int64_t>(e - k), cells[k]);
      k = e;
    }
    if (counted.size() >= static_cast<size_t>(n_)) break;
  }
  // The fullest cells first; among equal counts the later cell in column-major order.
  std::sort(counted.begin(), counted.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second > b.second; });
  centres_.assign(static_cast<size_t>(n_) + 1, 0);
  for (int32_t k = 1; k <= n_; ++k) {
    // Undoes col * g + row: with g = 4, cell 11 is column 2, row 3, and its middle lies at 2.5 / 4
    // of the width and 3.5 / 4 of the height.
    const int64_t col = counted[static_cast<size_t>(k - 1)].second / g;
    const int64_t row = counted[static_cast<size_t>(k - 1)].second % g;
    const double gd = static_cast<double>(g);
    const double x = minX_ + (static_cast<double>(col) + 0.5) / gd * w;
    const double y = minY_ + (static_cast<double>(row) + 0.5) / gd * h;
    int32_t node = 0;
    if (int32_t rc = Snap(x, y, node); rc != 0) return rc;
    // The middle may snap to a node that cannot be a centre. The first open node strictly inside
    // the cell then takes its place, so the choice follows node order and not distance.
    if (Excluded(node)) {
      const double x0 = minX_ + static_cast<double>(col) / gd * w, x1 = minX_ + static_cast<double>(col + 1) / gd * w;
      const double y0 = minY_ + static_cast<double>(row) / gd * h, y1 = minY_ + static_cast<double>(row + 1) / gd * h;
      node = 0;
      for (int32_t i : open) {
        const double nx = net_.NodeCoordX(i), ny = net_.NodeCoordY(i);
        if (nx > x0 && nx < x1 && ny > y0 && ny < y1) {
          node = i;
          break;
        }
      }
      if (node == 0) {
        // Only border nodes in the cell: the open node nearest its centre.
        double best = std::numeric_limits<double>::infinity();
        for (int32_t i : open) {
          const double dx = net_.NodeCoordX(i) - x, dy = net_.NodeCoordY(i) - y, d = dx * dx + dy * dy;
          if (d < best) {
            best = d;
            node = i;
          }
        }
      }
    }
    centres_[static_cast<size_t>(k)] = node;
  }
  return 0;
}

// Rewrites column c as if centre c stood on the given node; the other columns stay as they are.
// The node and link costs read here belong to the search just made, so no other search may come
// between.
int32_t TNetworkCenter::ComputeCenterCosts(int32_t c, int32_t node) {
  const int32_t rc = calc_.IsoCost(node, 0);
  ++searches_;
  if (rc != 0) return rc;
  for (int32_t i = 1; i <= N_; ++i) NodeEntry(i, c) = Raise(calc_.NodeCost(i));
  if (!minimax_) {
    const bool turn = net_.Turnmode();
    for (int32_t l = 1; l <= L_; ++l) {
      if (weights_[static_cast<size_t>(l)] <= 0) continue;  // never read by the objective
      // Node mode gives a link one cost from both directions; only turn mode labels them apart.
      const float forward = calc_.GetLinkCost(l), backward = turn ? calc_.GetLinkCost(-l) : forward;
      const double b = (static_cast<double>(forward) + static_cast<double>(backward)) / 2;
      // A negative average is stored as 0 and so never reaches the power.
      LinkEntry(l, c) = b < 0 ? 0.0 : Raise(b);
    }
  }
  return 0;
}

void TNetworkCenter::AssignDistricts() {
  // A node that no centre reaches still needs a district: the first centre, like a tie.
  for (int32_t i = 1; i <= N_; ++i) {
    int32_t best = 1;
    double cost = NodeEntry(i, 1);
    for (int32_t c = 2; c <= n_; ++c)
      if (NodeEntry(i, c) < cost) {
        cost = NodeEntry(i, c);
        best = c;
      }
    district_[static_cast<size_t>(i)] = best;
    NodeEntry(i, 0) = cost;
  }
}

void TNetworkCenter::ComputeDistrictBoxes() {
  // A district without open nodes keeps the reversed default box, with minX above maxX.
  // ImprovePass recognises it by that and takes no samples there.
  std::fill(boxes_.begin(), boxes_.end(), Box{});
  for (int32_t i = 1; i <= N_; ++i) {
    if (Excluded(i)) continue;
    Box& b = boxes_[static_cast<size_t>(district_[static_cast<size_t>(i)])];
    const double x = net_.NodeCoordX(i), y = net_.NodeCoordY(i);
    b.minX = std::min(b.minX, x);
    b.maxX = std::max(b.maxX, x);
    b.minY = std::min(b.minY, y);
    b.maxY = std::max(b.maxY, y);
  }
}

// Refills shares_ for all centres from the current columns and the stored districts, and returns
// their sum, or their maximum for minimax. Minimax uses neither link weights nor the cutoff. The
// cutoff is subtracted after the costs have been raised to the power.
double TNetworkCenter::Objective() {
  std::fill(shares_.begin(), shares_.end(), 0.0);
  if (minimax_) {
    double worst = 0;
    for (int32_t i = 1; i <= N_; ++i) {
      if (Excluded(i)) continue;
      const int32_t d = district_[static_cast<size_t>(i)];
      double& s = shares_[static_cast<size_t>(d)];
      s = std::max(s, NodeEntry(i, d));
      worst = std::max(worst, s);
    }
    return worst;
  }
  for (int32_t l = 1; l <= L_; ++l) {
    const double w = weights_[static_cast<size_t>(l)];
    if (w <= 0) continue;  // excluded links have weight 0
    const int32_t a = district_[static_cast<size_t>(net_.Link2FromNode(l))];
    const int32_t b = district_[static_cast<size_t>(net_.Link2ToNode(l))];
    if (a == b) {
      const double d = LinkEntry(l, a) - cutoff_;
      if (d > 0) shares_[static_cast<size_t>(a)] += w * d;
    } else {
      // Each end's centre answers for half of the link. With weight 10, cutoff 2 and costs 5 and
      // 6, a gets 10 * 3 / 2 = 15 and b gets 10 * 4 / 2 = 20; inside one district with cost 5 the
      // whole 30 goes to that centre.
      const double da = LinkEntry(l, a) - cutoff_, db = LinkEntry(l, b) - cutoff_;
      if (da > 0) shares_[static_cast<size_t>(a)] += w * da / 2;
      if (db > 0) shares_[static_cast<size_t>(b)] += w * db / 2;
    }
  }
  double sum = 0;
  for (int32_t c = 1; c <= n_; ++c) sum += shares_[static_cast<size_t>(c)];
  return sum;
}

// Walks from the start node to the best neighbour as long as the share falls, and reports the best
// node without moving the centre. Neighbours in other districts are candidates too. Afterwards
// column c holds the costs of the last node tried, not of the best one, so ImprovePass computes
// all columns again at the start of each round.
int32_t TNetworkCenter::LocalSearch(int32_t c, int32_t start, TBitSet& visited, double& bestShare, int32_t& bestNode) {
  // Districts stay fixed: only centre c's own share is compared, and it depends on its column only.
  if (int32_t rc = ComputeCenterCosts(c, start); rc != 0) return rc;
  Objective();
  bestShare = shares_[static_cast<size_t>(c)];
  bestNode = start;
  visited.Set(start);
  int32_t current = start;
  for (;;) {
    bool improved = false;
    const int32_t valency = net_.Valency(current);
    for (int32_t k = 1; k <= valency; ++k) {
      const int32_t l = net_.Node2Link(current, k);
      if (l < 1) continue;
      // The sum of both ends less the current node is the other end: a link 7 to 12 seen from 7
      // gives 12. A loop link gives the current node, which is already visited.
      const int32_t next = net_.Link2FromNode(l) + net_.Link2ToNode(l) - current;
      if (!net_.CheckNode(next) || visited.Get(next) || Excluded(next)) continue;
      visited.Set(next);
      if (int32_t rc = ComputeCenterCosts(c, next); rc != 0) return rc;
      Objective();
      if (shares_[static_cast<size_t>(c)] < bestShare) {
        bestShare = shares_[static_cast<size_t>(c)];
        bestNode = next;
        improved = true;
      }
    }
    if (!improved) return 0;
    // Moves on only after all neighbours have been tried, so the step goes to the best of them and
    // not to the first that improves.
    current = bestNode;
  }
}

// Repeats assignment and relocation until the objective settles, no centre moves, the positions
// repeat or the round limit is reached. With a = 0 centres only walk from where they stand; a
// larger a adds a * a sample points per centre as further starts.
int32_t TNetworkCenter::ImprovePass(int32_t a) {
  double objective = 1e38;
  TBitSet visited;
  // A centre moves when its own share falls with the districts held fixed; the new districts can
  // then raise another share, so the centres may come back to positions they had before. Such a
  // cycle never meets the stopping test: it ends at the best positions evaluated in the pass.
  std::unordered_set<uint64_t> seen;
  std::vector<int32_t> bestCentres = centres_;
  double bestObjective = std::numeric_limits<double>::infinity();
  auto endAtBest = [&] {
    centres_ = bestCentres;
    objective_ = bestObjective;
    return 0;
  };
  for (int32_t round = 0; round < kMaxRounds; ++round) {
    ++rounds_;
    for (int32_t c = 1; c <= n_; ++c)
      if (int32_t rc = ComputeCenterCosts(c, centres_[static_cast<size_t>(c)]); rc != 0) return rc;
    AssignDistricts();
    ComputeDistrictBoxes();
    const double previous = objective;
    objective = Objective();
    objective_ = objective;
    if (objective < bestObjective) {
      bestObjective = objective;
      bestCentres = centres_;
    }
    // Nothing left to lower (every contribution cut off) is as converged as it gets.
    if (objective == 0 || std::fabs(previous - objective) / objective < eps_) return 0;
    uint64_t state = 0;
    // The hash depends on the order of the centres, so the same nodes held by different centre
    // numbers count as another state.
    for (int32_t c = 1; c <= n_; ++c) state = Mix64(state ^ static_cast<uint32_t>(centres_[static_cast<size_t>(c)]));
    if (!seen.insert(state).second) return endAtBest();
    bool improved = false;
    for (int32_t c = 1; c <= n_; ++c) {
      visited.Resize(static_cast<size_t>(N_) + 1);
      // Walks for earlier centres have overwritten their own columns, but column c and the
      // districts are untouched since the round began, so this is still the share of c's present
      // position.
      double best = shares_[static_cast<size_t>(c)];
      int32_t bestNode = centres_[static_cast<size_t>(c)];
      double share;
      int32_t node;
      if (int32_t rc = LocalSearch(c, bestNode, visited, share, node); rc != 0) return rc;
      if (share < best) {
        best = share;
        bestNode = node;
        improved = true;
      }
      const Box& box = boxes_[static_cast<size_t>(c)];
      if (a > 0 && box.minX <= box.maxX) {
        for (int64_t J = 1; J <= static_cast<int64_t>(a) * a; ++J) {
          // The row runs along x and the column along y. With a = 3, J = 4 gives row 1 and column
          // 0: half the width and a sixth of the height.
          const int64_t row = (J - 1) / a, column = (J - 1) % a;
          const double x = box.minX + (box.maxX - box.minX) * (static_cast<double>(row) + 0.5) / a;
          const double y = box.minY + (box.maxY - box.minY) * (static_cast<double>(column) + 0.5) / a;
          int32_t sample = 0;
          if (int32_t rc = Snap(x, y, sample); rc != 0) return rc;
          // A sample may snap to a node outside the district. That node, an excluded one or one
          // already visited costs no search.
          if (district_[static_cast<size_t>(sample)] != c || Excluded(sample) || visited.Get(sample)) continue;
          if (int32_t rc = LocalSearch(c, sample, visited, share, node); rc != 0) return rc;
          if (share < best) {
            best = share;
            bestNode = node;
            improved = true;
          }
        }
      }
      centres_[static_cast<size_t>(c)] = bestNode;
    }
    if (!improved) return 0;
  }
  // The moves of the last round have not been evaluated, so the pass goes back to the best
  // positions with a known objective.
  return endAtBest();
}

// Reorders the centres so that entry i is the one paired with input node i at low total cost. The
// costs here are plain search costs without the power. The calculator's node list is overwritten
// with the centres for the searches, so the input must have been copied from it before.
int32_t TNetworkCenter::MatchToInput(const std::vector<int32_t>& input) {
  std::vector<int32_t> result = centres_;
  for (int32_t j = 1; j <= n_; ++j)
    if (int32_t rc = calc_.NodeListSet(j, result[static_cast<size_t>(j)]); rc != 0) return rc;
  std::vector<double> cost(static_cast<size_t>(n_) * static_cast<size_t>(n_), 0.0);
  double M = 0;
  for (int32_t i = 1; i <= n_; ++i) {
    const int32_t rc = calc_.IsoCostNodeList(input[static_cast<size_t>(i)], n_);
    ++searches_;
    if (rc != 0) return rc;
    for (int32_t j = 1; j <= n_; ++j) {
      const double v = calc_.NodeCost(result[static_cast<size_t>(j)]);
      cost[static_cast<size_t>(i - 1) * static_cast<size_t>(n_) + static_cast<size_t>(j - 1)] = v;
      M = std::max(M, v);
    }
  }
  TWeightedGraph graph(2 * n_);
  for (int32_t i = 1; i <= n_; ++i)
    for (int32_t j = 1; j <= n_; ++j) {
      const double v = cost[static_cast<size_t>(i - 1) * static_cast<size_t>(n_) + static_cast<size_t>(j - 1)];
      // Halves round to even, as the scaled weights were always rounded.
      const int32_t w = M == 0 ? 1 : static_cast<int32_t>(std::nearbyint((M - v) / M * 10000)) + 1;
      // Input nodes are vertices 1..n and centres n + 1..2n, so a valid mate of an input lies in
      // the upper half.
      graph.AddEdge(i, n_ + j, w);
    }
  bool stopped = false;
  std::vector<int32_t> mate;
  graph.Solve(stopped, mate);
  // Every weight is positive and every pair an edge, so the matching is perfect.
  for (int32_t i = 1; i <= n_; ++i) {
    const int32_t m = mate[static_cast<size_t>(i)];
    if (m <= n_ || m > 2 * n_) return err::Internal;
    centres_[static_cast<size_t>(i)] = result[static_cast<size_t>(m - n_)];
  }
  return 0;
}

int32_t TNetworkCenter::Run(const std::vector<int32_t>& centres, int32_t maxiter, bool weighted, double eps,
                            double power, double cutoff, std::vector<int32_t>& result, double& value) {
  value = -1.0;
  searches_ = 0;
  rounds_ = 0;
  // A power of exactly 100 is not used as an exponent: it selects the minimax objective with
  // unraised costs.
  minimax_ = power == 100.0;
  exponent_ = minimax_ ? 1.0 : power;
  weighted_ = weighted;
  cutoff_ = cutoff;
  eps_ = eps;
  n_ = static_cast<int32_t>(centres.size()) - 1;
  N_ = net_.NodeMax();
  L_ = net_.LinkMax();
  if (n_ < 1 || n_ > kMaxCenters || N_ < 1 || maxiter < 0 || maxiter > kMaxGrid) return err::OutOfBounds;
  // The exclusions come first because the link weights and the starting positions depend on them.
  if (int32_t rc = FindExcluded(); rc != 0) return rc;
  if (int32_t rc = SizeTables(); rc != 0) return rc;
  // The input nodes only decide the output order; the start comes from the density grid.
  const std::vector<int32_t> input = centres;
  if (int32_t rc = PlaceInitialCenters(); rc != 0) return rc;
  if (int32_t rc = ImprovePass(0); rc != 0) return rc;
  if (maxiter > 0)
    if (int32_t rc = ImprovePass(maxiter); rc != 0) return rc;
  // Taken before the matching, which changes only the order of the centres and not the objective.
  value = objective_;
  if (int32_t rc = MatchToInput(input); rc != 0) return rc;
  result = centres_;
  // The excluded nodes stay, because ExcludedNodeCount still reports them after the run.
  excludedLinks_.Clear();
  return 0;
}

// ---------------------------------------------------------------- the calculator's requests

int32_t TQXcalc::NetworkCenterCore(int32_t nodenum, int32_t maxiter, bool weighted, double eps, double power,
                                   double cutoff, double& Value) {
  Value = -1.0;
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (nodenum < 1 || nodenum > NodeListLimit() || maxiter < 0 || maxiter > TNetworkCenter::kMaxGrid ||
      nodenum > TNetworkCenter::kMaxCenters)
    return err::OutOfBounds;
  if (!std::isfinite(eps) || !std::isfinite(power) || !std::isfinite(cutoff)) return err::OutOfBounds;
  try {
    std::vector<int32_t> input(static_cast<size_t>(nodenum) + 1, 0);
    for (int32_t i = 1; i <= nodenum; ++i) {
      int32_t node = NodeListGet(i);
      // An invalid list entry is replaced by the node with the entry's own number, so a bad third
      // entry becomes node 3; only if that is invalid too is the request refused.
      if (!net_->CheckNode(node)) node = i;
      if (!net_->CheckNode(node)) return err::OutOfBounds;
      input[static_cast<size_t>(i)] = node;
    }
    TNetworkCenter center(*this, *net_);
    std::vector<int32_t> result;
    double value = -1.0;
    const int32_t rc = center.Run(input, maxiter, weighted, eps, power, cutoff, result, value);
    Value = value;
    if (rc != 0) return rc;
    // Replaces the order that the matching left in the node list with the one that follows the
    // input.
    for (int32_t i = 1; i <= nodenum; ++i) NodeListSet(i, result[static_cast<size_t>(i)]);
    return 0;
  } catch (const std::bad_alloc&) {
    return err::OutOfMemory;
  } catch (...) {
    return err::General;
  }
}

int32_t TQXcalc::NetworkCenter(int32_t nodenum, int32_t maxiter, double eps, double power, double& Value) {
  return NetworkCenterCore(nodenum, maxiter, false, eps, power, 0.0, Value);
}

int32_t TQXcalc::NetworkCenter2(int32_t nodenum, int32_t maxiter, double eps, double power, double cutoff,
                                double& Value) {
  Value = -1.0;
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  // The weights are read for links 1 to LinkMax, so the results need one entry per link besides
  // index 0.
  if (linkResult_.size() != static_cast<size_t>(net_->LinkMax()) + 1) return err::NoLinkResult;
  // Written as a negation so that a cutoff that is not a number is refused as well.
  if (!(cutoff >= 0)) return err::OutOfBounds;
  return NetworkCenterCore(nodenum, maxiter, true, eps, power, cutoff, Value);
}

}  // namespace qx
