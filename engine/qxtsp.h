// Tour solvers over a cost matrix: Tatsp (cheapest insertion with random perturbation, for
// asymmetric costs) and MultiStartTour / ImproveTour (nearest neighbour, segment reversal and node
// moves, for symmetric costs). The calculator's TSP2 / TSP2dyn build the matrix and call them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/qxtypes.h"
#include "engine/qxcontainers.h"

namespace qx {

// Square matrix of Single costs indexed 1..m in both dimensions (row and column 0 carry nothing).
class TSingleMatrix {
 public:
  TSingleMatrix() = default;
  explicit TSingleMatrix(int32_t m, float fill = 0.0f)
      : m_(m), a_(static_cast<size_t>(m + 1) * static_cast<size_t>(m + 1), fill) {}
  int32_t Size() const { return m_; }
  float& operator()(int32_t i, int32_t j) { return a_[Slot(i, j)]; }
  float operator()(int32_t i, int32_t j) const { return a_[Slot(i, j)]; }

 private:
  size_t Slot(int32_t i, int32_t j) const { return static_cast<size_t>(i) * static_cast<size_t>(m_ + 1) + j; }
  int32_t m_ = 0;
  std::vector<float> a_;
};

namespace tsp {
// No connection between two stops.
inline constexpr float kNoConnection = 1e38f;
// A stop to itself: large, yet two of them still sum below the float limit.
inline constexpr float kDiagonal = 1e38f / 2;
// The connections of the dummy stop that closes a path into a cycle.
inline constexpr float kDummy = 1e-37f;
// Smallest gain that counts as an improvement (rounding noise must not loop forever).
inline constexpr double kMinGain = 1e-6;
}  // namespace tsp

// Milliseconds of a clock that only moves forward; the tour solvers measure their time limits by it.
using TMsClock = std::function<uint64_t()>;
// The processor time of the calling thread.
uint64_t ThreadCpuClockMs();

class Tatsp : public TObject {
 public:
  using ProgressEvent = std::function<void(TObject* sender, bool& stop, double progress)>;
  using ProgressCallback = void (*)(bool& stop, double progress);

  // `random` is the generator to use (a calculator's own); nullptr gives the solver one of its own.
  explicit Tatsp(int32_t n, TRandom* random = nullptr);
  ~Tatsp() override = default;

  // Fills tour[1..n] (tour gets n + 1 entries) with the best cycle found, stop 1 first, and returns
  // its cost. Every solve starts the generator from seed 1.
  double Solve(const TSingleMatrix& matrix, std::vector<int32_t>& tour);

  int32_t n = 0;
  int64_t timeLimitMs = 0;  // 0 or below: none
  double progressStart = 0, progressEnd = 100;
  ProgressEvent progressEvent;
  ProgressCallback progressCallback = nullptr;
  TMsClock clock;  // empty: the thread's processor time

  // Building blocks, 0-based stops over the 1-based matrix (stop s is row s + 1).
  void InsertCheapest(const TSingleMatrix& c, std::vector<int32_t>& tour, int32_t stop, int32_t length) const;
  double TourCost(const TSingleMatrix& c, const std::vector<int32_t>& tour) const;
  double Perturb(const TSingleMatrix& c, std::vector<int32_t>& tour);

 private:
  // Reports Trunc(progress); true when a receiver asked to stop.
  bool ReportProgress(double progress, bool& stop);
  TRandom own_;
  TRandom* random_;
};

// Nearest neighbour from stop `start`, then segment reversals and node moves until nothing gains.
// `tour` gets m + 2 entries: 1..m the cycle, m + 1 repeats entry 1. Returns the cycle's cost.
double ImproveTour(const TSingleMatrix& c, int32_t start, int32_t m, std::vector<int32_t>& tour);

// The state MultiStartTour works in: the matrix, the best tour, the time limit and the stop flag of
// one tour operation.
struct TTourRun {
  const TSingleMatrix* matrix = nullptr;
  int32_t m = 0;
  std::vector<int32_t> tour;  // 1..m after a solve, stop 1 first
  int64_t limitMs = 0;        // 0 or below: none
  uint64_t startMs = 0;
  TMsClock clock;
  bool stop = false;
  // Receives rounded percentages; may set `stop`.
  std::function<void(uint8_t progress, bool& stop)> progress;
  uint64_t Now() const { return clock ? clock() : ThreadCpuClockMs(); }
};

// ImproveTour from every start; keeps the cheapest tour, rotated so that stop 1 comes first.
// Reports progress between progressStart and progressEnd; the time limit or a stop ends the starts.
double MultiStartTour(TTourRun& run, double progressEnd, double progressStart);

}  // namespace qx
