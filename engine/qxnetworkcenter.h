// Network centres: n centres on network nodes chosen so that the nodes and links are served at low
// cost from their nearest centre. A density grid gives the start; then nodes are assigned to their
// nearest centre and each centre moves inside its district while that lowers its share of the
// objective. The result is ordered against the client's input centres by a maximum-weight matching.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/qxcontainers.h"

namespace qx {

class TQXcalc;
class TQXnetBase;
class TBitSet;

class TNetworkCenter {
 public:
  // The order rows of districts and the matching use 16-bit centre numbers.
  static constexpr int32_t kMaxCenters = 65535;
  // Largest grid of the second pass: its square is the number of samples per centre and round, and
  // a larger one would keep a request busy for days.
  static constexpr int32_t kMaxGrid = 1000;
  // Raised costs are kept at or below the unreached cost, so that sums cannot overflow.
  static constexpr double kCostCeiling = 1e38;
  // Rounds of assignment and relocation in one pass; a pass whose centres cycle ends when a
  // position repeats, this bounds one that wanders without repeating.
  static constexpr int32_t kMaxRounds = 1000;

  TNetworkCenter(TQXcalc& calculator, const TQXnetBase& network);

  // centres[1..n] (index 0 unused) are the input centres, valid nodes; `result` gets n + 1 entries.
  // `weighted`: link weights are the calculator's per-link results instead of link lengths.
  // 0, err::OutOfBounds (no positions for the centres, a zero extent, a count beyond kMaxCenters, a
  // grid beyond kMaxGrid),
  // err::OutOfMemory (tables beyond the machine's memory, checked before anything is allocated), or
  // the code of a failed search or snap.
  int32_t Run(const std::vector<int32_t>& centres, int32_t maxiter, bool weighted, double eps, double power,
              double cutoff, std::vector<int32_t>& result, double& value);

  // Statistics of the last run.
  int64_t Searches() const { return searches_; }
  int32_t Rounds() const { return rounds_; }
  uint64_t TableBytes() const { return tableBytes_; }
  int32_t ExcludedNodeCount() const { return excludedNodes_.Count(); }

 private:
  struct Box {
    double minX = 1e38, maxX = -1e38, minY = 1e38, maxY = -1e38;
  };

  bool Excluded(int32_t node) const;
  bool LinkExcluded(int32_t link) const;
  int32_t FindExcluded();
  int32_t SizeTables();
  int32_t PlaceInitialCenters();
  int32_t ComputeCenterCosts(int32_t c, int32_t node);
  void AssignDistricts();
  void ComputeDistrictBoxes();
  double Objective();
  int32_t LocalSearch(int32_t c, int32_t start, TBitSet& visited, double& bestShare, int32_t& bestNode);
  int32_t ImprovePass(int32_t a);
  int32_t MatchToInput(const std::vector<int32_t>& input);
  double Raise(double cost) const;
  // Stored centre by centre: every search rewrites one centre's column, which then lies in one
  // piece instead of one value per cache line.
  double& NodeEntry(int32_t i, int32_t c) {
    return nodeEntries_[static_cast<size_t>(c) * (static_cast<size_t>(N_) + 1) + static_cast<size_t>(i)];
  }
  double& LinkEntry(int32_t l, int32_t c) {
    return linkEntries_[static_cast<size_t>(c) * (static_cast<size_t>(L_) + 1) + static_cast<size_t>(l)];
  }
  int32_t Snap(double x, double y, int32_t& node) const;

  TQXcalc& calc_;
  const TQXnetBase& net_;
  int32_t L_ = 0, N_ = 0, n_ = 0;
  size_t stride_ = 1;
  double exponent_ = 1.0;
  bool minimax_ = false;
  bool weighted_ = false;
  double cutoff_ = 0.0;
  double eps_ = 0.0;
  std::vector<double> nodeEntries_, linkEntries_, shares_, weights_;
  std::vector<Box> boxes_;
  std::vector<int32_t> district_, centres_;
  TIntegerList excludedLinks_, excludedNodes_;
  // The excluded nodes once more as bits: the minimax objective asks about every node per candidate.
  std::vector<uint8_t> excludedMark_;
  double minX_ = 0, maxX_ = 0, minY_ = 0, maxY_ = 0;
  double objective_ = 1e38;
  int64_t searches_ = 0;
  int32_t rounds_ = 0;
  uint64_t tableBytes_ = 0;
};

}  // namespace qx
