// Travelling-salesman tours: the cost matrix from one tree per stop, the direct cases of two and
// three stops, and the two solvers.
#include "engine/qxtsp.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "common/platform/qxplatform.h"
#include "common/qxresult.h"
#include "engine/qxcalc.h"
#include "engine/qxmain2.h"

namespace qx {

// Solve falls back on this reading when no clock is set, and uses only the difference between two
// readings.
uint64_t ThreadCpuClockMs() { return platform::ThreadCpuMs(); }

namespace {
// Delphi's Round: halves to the even neighbour.
int32_t RoundEven(double v) { return static_cast<int32_t>(std::nearbyint(v)); }
}  // namespace

// ---------------------------------------------------------------- Tatsp

Tatsp::Tatsp(int32_t stops, TRandom* random) : n(stops), random_(random ? random : &own_) {}

// Tour entries count stops from 0 while the matrix counts from 1, hence the +1 on each index. Only
// gaps between neighbours in the vector are priced, never the closing gap from last to first;
// Solve turns the tour by one place each round, so a different leg becomes the closing one.
void Tatsp::InsertCheapest(const TSingleMatrix& c, std::vector<int32_t>& tour, int32_t stop, int32_t length) const {
  double best = tsp::kNoConnection;
  // When no position is cheaper than "no connection" (a stop joined only by such entries), the
  // stop closes the cycle instead of being lost.
  int32_t where = length;
  for (int32_t p = 1; p < length; ++p) {
    const int32_t a = tour[static_cast<size_t>(p - 1)] + 1, b = tour[static_cast<size_t>(p)] + 1;
    // The price is the detour: with a to b at 10, a to the stop at 4 and the stop to b at 9, the
    // insertion adds 4 + 9 - 10 = 3. The cast makes the whole sum run in double.
    const double added = static_cast<double>(c(a, stop + 1)) + c(stop + 1, b) - c(a, b);
    if (added < best) {
      best = added;
      where = p;
    }
  }
  tour.insert(tour.begin() + where, stop);
}

// The cost is that of the closed cycle, so turning the tour leaves it the same apart from
// rounding. A single stop costs its own diagonal entry.
double Tatsp::TourCost(const TSingleMatrix& c, const std::vector<int32_t>& tour) const {
  const size_t k = tour.size();
  if (k == 0) return 0;
  double sum = 0;
  for (size_t p = 1; p < k; ++p) sum += c(tour[p - 1] + 1, tour[p] + 1);
  return sum + c(tour[k - 1] + 1, tour[0] + 1);
}

// Cuts a random run of stops out of the tour and puts them back in random order, each at its
// cheapest place. The tour is changed even when the result is worse, so Solve passes a copy.
double Tatsp::Perturb(const TSingleMatrix& c, std::vector<int32_t>& tour) {
  int32_t a = random_->RandomInt(n), b = random_->RandomInt(n - 1);
  if (b < a) std::swap(a, b);
  // The run is half open: a = 2 and b = 5 take out positions 2, 3 and 4, and equal draws take out
  // nothing, which leaves the tour and its cost as they were.
  std::vector<int32_t> out(tour.begin() + a, tour.begin() + b);
  tour.erase(tour.begin() + a, tour.begin() + b);
  while (!out.empty()) {
    const int32_t k = random_->RandomInt(static_cast<int32_t>(out.size()));
    const int32_t stop = out[static_cast<size_t>(k)];
    out.erase(out.begin() + k);
    InsertCheapest(c, tour, stop, static_cast<int32_t>(tour.size()));
  }
  return TourCost(c, tour);
}

// Both handlers share one stop flag, so the callback sees what the event has set. The event gets a
// null sender.
bool Tatsp::ReportProgress(double progress, bool& stop) {
  if (progressEvent) progressEvent(nullptr, stop, progress);
  if (progressCallback) progressCallback(stop, progress);
  return stop;
}

// Starts from a cheapest-insertion tour and keeps a perturbed copy only when it is strictly
// cheaper. The result goes to tour[1..n] with stops numbered from 1; tour[0] stays 0. Being
// stopped or running out of time is not an error: the best tour so far is returned.
double Tatsp::Solve(const TSingleMatrix& c, std::vector<int32_t>& tour) {
  tour.assign(static_cast<size_t>(std::max(n, 0)) + 1, 0);
  if (n < 1) return 0;
  const int32_t rounds = std::max(10 * n, 100);
  // The fixed seed makes runs on the same matrix repeatable unless a time limit or a handler ends
  // them early. It also resets the generator the caller passed in, since that object is shared.
  random_->Seed(1);
  auto now = [&] { return clock ? clock() : ThreadCpuClockMs(); };
  const uint64_t start = now();
  std::vector<int32_t> t{0};
  if (n > 1) t.push_back(1);
  for (int32_t s = 2; s < n; ++s) InsertCheapest(c, t, s, static_cast<int32_t>(t.size()));
  double best = TourCost(c, t);
  const bool reporting = progressEvent || progressCallback;
  bool stop = false;
  double last = std::trunc(progressStart);
  if (reporting) ReportProgress(last, stop);
  std::vector<int32_t> copy;
  // With two stops or fewer there is nothing to rearrange, so the loop is skipped. A stop request
  // from the first report also skips it, leaving the insertion tour as the answer.
  for (int32_t d = 0; d <= rounds && !stop && n > 2; ++d) {
    copy = t;
    const double cost = Perturb(c, copy);
    if (cost < best) {
      t.swap(copy);
      best = cost;
    }
    const int64_t elapsed = static_cast<int64_t>(now() - start);
    if (reporting) {
      // Progress follows whichever is further on, rounds or time. At round 10 of 100 with 500 of
      // 2000 ms gone the fraction is 0.25, which on a 30 to 100 scale reports trunc(47.5) = 47.
      double fraction = static_cast<double>(d) / rounds;
      if (timeLimitMs > 0)
        fraction = std::max(static_cast<double>(elapsed) / static_cast<double>(timeLimitMs), fraction);
      const double p = std::trunc(progressStart + (progressEnd - progressStart) * fraction);
      if (p != last) {
        last = p;
        if (ReportProgress(p, stop)) break;
      }
    }
    // The limit is tested after a round, so at least one round is finished however small the limit
    // is.
    if (timeLimitMs > 0 && elapsed > timeLimitMs) break;
    std::rotate(t.begin(), t.begin() + 1, t.end());
  }
  // Turning the cycle so that stop 0 leads puts stop 1 of the matrix in tour[1], which
  // TourOperation relies on when it reads positions.
  std::rotate(t.begin(), std::find(t.begin(), t.end(), 0), t.end());
  for (int32_t i = 0; i < n; ++i) tour[static_cast<size_t>(i) + 1] = t[static_cast<size_t>(i)] + 1;
  if (reporting) ReportProgress(std::trunc(progressEnd), stop);
  return best;
}

// ---------------------------------------------------------------- symmetric solver

double ImproveTour(const TSingleMatrix& c, int32_t start, int32_t m, std::vector<int32_t>& t) {
  // Positions 1..m hold the tour and m + 1 repeats the first stop, so the closing leg is priced
  // like any other. Index 0 is unused.
  t.assign(static_cast<size_t>(m) + 2, 0);
  std::vector<char> used(static_cast<size_t>(m) + 1, 0);
  t[1] = start;
  used[static_cast<size_t>(start)] = 1;
  for (int32_t p = 2; p <= m; ++p) {
    const int32_t cur = t[static_cast<size_t>(p - 1)];
    // Zero means no candidate yet, so the first unused stop is taken whatever it costs.
    // Nearest-neighbour construction therefore always completes, even over missing connections.
    int32_t next = 0;
    float best = 0;
    for (int32_t j = 1; j <= m; ++j)
      if (!used[static_cast<size_t>(j)] && (next == 0 || c(cur, j) < best)) {
        next = j;
        best = c(cur, j);
      }
    t[static_cast<size_t>(p)] = next;
    used[static_cast<size_t>(next)] = 1;
  }
  t[static_cast<size_t>(m) + 1] = t[1];
  auto C = [&](int32_t i, int32_t j) -> double { return c(t[static_cast<size_t>(i)], t[static_cast<size_t>(j)]); };
  auto CS = [&](int32_t i, int32_t stop) -> double { return c(t[static_cast<size_t>(i)], stop); };
  auto SC = [&](int32_t stop, int32_t j) -> double { return c(stop, t[static_cast<size_t>(j)]); };
  bool changed = true;
  // The three kinds of move repeat until a whole pass finds no gain above kMinGain. None of them
  // touches t[1] or t[m + 1], so the closing copy stays valid.
  while (changed) {
    changed = false;
    // Segment reversal.
    for (int32_t i = 1; i <= m - 2; ++i)
      for (int32_t k = i + 2; k <= m; ++k) {
        // Only the two end legs are compared, which holds because the matrix is symmetric: the
        // legs inside the reversed part cost the same backwards. With i = 1 and k = 3, the order 1
        // 2 3 4 becomes 1 3 2 4, trading legs 1-2 and 3-4 for 1-3 and 2-4.
        const double gain = C(i, i + 1) + C(k, k + 1) - C(i, k) - C(i + 1, k + 1);
        if (gain > tsp::kMinGain) {
          std::reverse(t.begin() + i + 1, t.begin() + k + 1);
          changed = true;
        }
      }
    // Forward node moves: the stop at i goes to k, those between close up.
    for (int32_t i = 2; i <= m - 1; ++i) {
      // g is what taking the stop at i out of the tour saves. It must be worked out again after
      // each move, because another stop then stands at i; s is read afresh for the same reason.
      double g = C(i - 1, i) + C(i, i + 1) - C(i - 1, i + 1);
      for (int32_t k = i + 1; k <= m; ++k) {
        const int32_t s = t[static_cast<size_t>(i)];
        const double gain = g + C(k, k + 1) - CS(k, s) - SC(s, k + 1);
        if (gain > tsp::kMinGain) {
          // With i = 2 and k = 4, the stops B C D at positions 2 to 4 become C D B.
          std::rotate(t.begin() + i, t.begin() + i + 1, t.begin() + k + 1);
          changed = true;
          g = C(i - 1, i) + C(i, i + 1) - C(i - 1, i + 1);
        }
      }
    }
    // Backward node moves: the stop at i goes to k < i.
    for (int32_t i = m; i >= 4; --i) {
      double g = C(i - 1, i) + C(i, i + 1) - C(i - 1, i + 1);
      // k starts at i - 2 because a move by one place is a swap of neighbours, which the forward
      // pass already tries. It ends at 2 to keep the start in place.
      for (int32_t k = i - 2; k >= 2; --k) {
        const int32_t s = t[static_cast<size_t>(i)];
        const double gain = g + C(k - 1, k) - CS(k - 1, s) - SC(s, k);
        if (gain > tsp::kMinGain) {
          std::rotate(t.begin() + k, t.begin() + i, t.begin() + i + 1);
          changed = true;
          g = C(i - 1, i) + C(i, i + 1) - C(i - 1, i + 1);
        }
      }
    }
  }
  double sum = 0;
  for (int32_t j = 1; j <= m; ++j) sum += C(j, j + 1);
  return sum;
}

// Runs ImproveTour from each stop as the start and keeps the cheapest result in run.tour. The time
// limit counts from run.startMs, so several calls on one run share it, and run.stop stays set for
// the caller to see. At least one start is completed before stopping.
double MultiStartTour(TTourRun& run, double progressEnd, double progressStart) {
  const int32_t m = run.m;
  double best = tsp::kNoConnection;
  bool have = false;
  std::vector<int32_t> t;
  int32_t last = RoundEven(progressStart);
  for (int32_t s = 1; s <= m; ++s) {
    const double cost = ImproveTour(*run.matrix, s, m, t);
    // The first tour is kept even when it cannot close without a missing connection.
    if (!have || cost < best) {
      best = cost;
      run.tour = t;
      have = true;
    }
    const int64_t elapsed = static_cast<int64_t>(run.Now() - run.startMs);
    if (run.progress) {
      double fraction = static_cast<double>(s) / m;
      if (run.limitMs > 0)
        fraction = std::max(static_cast<double>(elapsed) / static_cast<double>(run.limitMs), fraction);
      const int32_t p = RoundEven(progressStart + (progressEnd - progressStart) * fraction);
      if (p > last) {
        last = p;
        run.progress(static_cast<uint8_t>(std::clamp(p, 0, 255)), run.stop);
      }
    }
    if (run.limitMs > 0 && elapsed > run.limitMs) run.stop = true;
    if (run.stop) break;
  }
  // The closing copy has to go before the rotation, or the first stop would appear twice in the
  // cycle. Index 0 is left out of the turn.
  run.tour.resize(static_cast<size_t>(m) + 1);
  std::rotate(run.tour.begin() + 1, std::find(run.tour.begin() + 1, run.tour.end(), 1), run.tour.end());
  return best;
}

// ---------------------------------------------------------------- tours of the calculator

namespace {
// TourMatrixRow throws these two to abandon the matrix, and TourOperation turns them into the
// Cancelled and NotConnected results.
struct UserBreak {};
struct NotConnected {};
}  // namespace

// The stops of one call, checked and copied out of the calculator's lists. Either node is filled
// or link and percent are, as the locations flag says.
struct TQXcalc::TourStops {
  bool locations = false;
  TQXnetBase* net = nullptr;
  std::vector<int32_t> node;  // 1..n
  std::vector<int32_t> link;
  std::vector<double> percent;
};

void TQXcalc::DoTatspProgress(TObject*, bool& stop, double progress) {
  if (OnTSPprogress) OnTSPprogress(this, static_cast<uint8_t>(std::clamp(RoundEven(progress), 0, 255)), stop);
}

float TQXcalc::TSP2(int32_t nodenum, int16_t tsptype, int32_t maxseconds) {
  return TourOperation(nodenum, tsptype, maxseconds, false);
}

float TQXcalc::TSP2dyn(int32_t locationnum, int16_t tsptype, int32_t maxseconds) {
  return TourOperation(locationnum, tsptype, maxseconds, true);
}

// Handles the cases where the order is already settled, so the identity positions set by
// TourOperation stand. Types from 10 up use air distance; 1 and 11 return to the start.
float TQXcalc::DirectTour(TourStops& st, int32_t n, int16_t type) {
  auto air = [&](int32_t i, int32_t j) -> double {
    if (st.locations) return net_->AirDistLocation(st.link[i], st.percent[i], st.link[j], st.percent[j]);
    return net_->AirDistNodeNoCheck(st.node[i], st.node[j]);
  };
  if (type >= 10) {
    tspExtra_ = 0;
    double d = air(1, 2);
    if (n == 2 && type == 11) d *= 2;
    if (n == 3) d += air(2, 3) + (type == 11 ? air(3, 1) : 0.0);
    tspExtra_ = static_cast<float>(d);
    return static_cast<float>(d);
  }
  // One leg by the network; its extra value is added to the tour's.
  double extraSum = 0;
  // A negative cost is an error code and adds nothing to the extra sum. The extra value must be
  // read right after the route, while it still belongs to that target.
  auto leg = [&](int32_t i, int32_t j) -> float {
    float cost, extra = 0;
    if (st.locations) {
      cost = LocationRouteCost(i, j, extra);
    } else {
      cost = Route(st.node[i], st.node[j]);
      extra = extraHeld_ && cost >= 0 ? NodeExtra(st.node[j]) : 0.0f;
    }
    if (cost >= 0 && extraHeld_) extraSum += extra;
    return cost;
  };
  double total;
  if (n == 2 && type != 1) {
    const float c = leg(1, 2);
    if (c < 0) return c;
    total = c;
  } else {
    const float a = leg(1, 2);
    // A leg without a route is reported as NotConnected, the same result an unreachable stop gives
    // when the matrix is built.
    if (a < 0) return a == static_cast<float>(err::NotFound) ? static_cast<float>(err::NotConnected) : a;
    const float b = n == 2 ? leg(2, 1) : leg(2, 3);
    if (b < 0) return b == static_cast<float>(err::NotFound) ? static_cast<float>(err::NotConnected) : b;
    total = static_cast<double>(a) + b;
  }
  tspExtra_ = static_cast<float>(extraSum);
  return static_cast<float>(total);
}

// Fills row i except its diagonal, which TourOperation sets later. Network rows come from a single
// tree that reaches all stops.
void TQXcalc::TourMatrixRow(TourStops& st, int32_t i, int32_t n, bool air, TSingleMatrix& c, TSingleMatrix* extra) {
  if (air) {
    double xi = 0, yi = 0;
    if (st.locations) net_->Location2Coordinate(st.link[i], st.percent[i], xi, yi);
    for (int32_t j = 1; j <= n; ++j) {
      if (j == i) continue;
      double d;
      if (st.locations) {
        double xj = 0, yj = 0;
        net_->Location2Coordinate(st.link[j], st.percent[j], xj, yj);
        d = net_->AirDistPos(xi, yi, xj, yj);
      } else {
        d = net_->AirDistNodeNoCheck(st.node[i], st.node[j]);
      }
      c(i, j) = static_cast<float>(d);
    }
    return;
  }
  // Network rows share the first 30 percent of the progress: with 10 stops, row 4 covers 9 to 12.
  const double ps = (i - 1) * 30.0 / n, pe = i * 30.0 / n;
  int32_t rc;
  if (st.locations) {
    rc = CountTargetLinks(n);
    if (rc == 0) rc = ShortestPathTreeDyn(st.link[i], kTreeAllTargetsTSP, 0, n, pe, ps, 0, st.percent[i]);
  } else {
    MarkTargetNodes(n);
    rc = ShortestPathTree(st.node[i], kTreeAllTargetsTSP, 0, pe, ps, 0);
  }
  if (rc == err::Cancelled) throw UserBreak{};
  if (rc == err::OutOfMemory) throw std::bad_alloc();
  for (int32_t j = 1; j <= n; ++j) {
    float cost, x = 0;
    if (st.locations) {
      cost = LocationCostExtra(j, x);
    } else {
      cost = NodeCost(st.node[j]);
      x = NodeExtra(st.node[j]);
    }
    if (j == i) continue;
    // One unreachable stop fails the whole tour, since every stop must be visited.
    if (cost >= kUnreached || cost < 0) throw NotConnected{};
    c(i, j) = cost;
    if (extra) (*extra)(i, j) = x;
  }
}

float TQXcalc::TourOperation(int32_t n, int16_t tsptype, int32_t maxseconds, bool locations) {
  int16_t type = tsptype;
  // An unknown type is treated as a round trip over the network.
  if (type != 0 && type != 1 && type != 2 && type != 10 && type != 11 && type != 12) type = 1;
  bool stop = false;
  if (!net_ || !net_->NWLoaded()) return static_cast<float>(err::NotLoaded);
  const int32_t limit = locations ? LocationListLimit() : NodeListLimit();
  if (n < 2 || n > limit) return static_cast<float>(err::OutOfBounds);
  TourStops st;
  st.locations = locations;
  try {
    if (locations) {
      st.link.assign(static_cast<size_t>(n) + 1, 0);
      st.percent.assign(static_cast<size_t>(n) + 1, 0);
      for (int32_t i = 1; i <= n; ++i) {
        const Location& l = locationList_[static_cast<size_t>(i)];
        // An entry set for another network is as unusable as an empty one.
        if (l.link == 0 || !net_->CheckLink(l.link)) return static_cast<float>(err::NotInList);
        st.link[static_cast<size_t>(i)] = l.link;
        st.percent[static_cast<size_t>(i)] = l.percent;
      }
    } else {
      st.node.assign(static_cast<size_t>(n) + 1, 0);
      for (int32_t i = 1; i <= n; ++i) {
        const int32_t node = nodeList_[static_cast<size_t>(i)];
        if (node == 0 || !net_->CheckNode(node)) return static_cast<float>(err::NotInList);
        st.node[static_cast<size_t>(i)] = node;
      }
    }
    std::vector<int32_t>& newPos = locations ? locationNewPos_ : nodeNewPos_;
    std::vector<int32_t>& oldPos = locations ? locationOldPos_ : nodeOldPos_;
    newPos.assign(static_cast<size_t>(limit) + 1, 0);
    oldPos.assign(static_cast<size_t>(limit) + 1, 0);
    // The identity order is the answer for the direct cases, and it also remains in place when a
    // later step fails or is cancelled.
    for (int32_t i = 1; i <= n; ++i) newPos[static_cast<size_t>(i)] = oldPos[static_cast<size_t>(i)] = i;

    if (n == 2 || (n == 3 && (type == 0 || type == 10 || type == 11))) return DirectTour(st, n, type);
  } catch (const std::bad_alloc&) {
    return static_cast<float>(err::OutOfMemory);
  }

  if (OnTSPprogress) {
    OnTSPprogress(this, 0, stop);
    if (stop) return static_cast<float>(err::Cancelled);
  }
  const bool path = type == 0 || type == 2 || type == 10 || type == 12;
  const bool air = type >= 10;
  // Both solvers find only closed cycles. An open path gets an extra dummy stop m = n + 1 that
  // joins its end to its start, and is cut there afterwards.
  const int32_t m = path ? n + 1 : n;
  const double Q = air ? 0 : 30;
  const int64_t limitMs = maxseconds > 0 ? static_cast<int64_t>(maxseconds) * 1000 : 0;
  const bool extraMatrix = extraHeld_ && !air;
  // The cost matrices grow with the square of the stops, which a client chooses: refused whole
  // when they cannot fit, as the district rows are, rather than filled until the system runs out.
  const uint64_t cells = static_cast<uint64_t>(m + 1) * static_cast<uint64_t>(m + 1);
  // A round trip of 9999 stops with extra values needs 10000 * 10000 * 4 * 2 = 800,000,000 bytes.
  // Below, dividing before multiplying avoids overflow, and a physical size of 0 skips the test.
  const uint64_t bytes = cells * sizeof(float) * (extraMatrix ? 2u : 1u);
  const uint64_t physical = platform::PhysicalMemoryBytes();
  if (physical != 0 && bytes > physical / 4 * 3) return static_cast<float>(err::OutOfMemory);
  float result;
  try {
    TSingleMatrix c(m, 0.0f);
    TSingleMatrix extra(extraMatrix ? m : 0, 0.0f);
    for (int32_t i = 1; i <= n; ++i) TourMatrixRow(st, i, n, air, c, extraMatrix ? &extra : nullptr);
    if (!atsp_)
      for (int32_t i = 1; i <= n; ++i)
        for (int32_t j = i + 1; j <= n; ++j)
          c(i, j) = c(j, i) = static_cast<float>((static_cast<double>(c(i, j)) + c(j, i)) / 2);
    for (int32_t i = 1; i <= m; ++i) c(i, i) = tsp::kDiagonal;
    if (path)
      for (int32_t i = 1; i <= n; ++i) c(i, m) = c(m, i) = tsp::kNoConnection;

    std::vector<int32_t> tour;
    double cost = 0;
    TTourRun run;
    run.matrix = &c;
    run.m = m;
    run.limitMs = limitMs;
    run.clock = tourClock_;
    // The clock for the symmetric solver starts here, so time spent on building the matrix does
    // not count against the limit.
    run.startMs = run.Now();
    if (OnTSPprogress) run.progress = [this](uint8_t p, bool& s) { OnTSPprogress(this, p, s); };
    auto solveOnce = [&](double ps, double pe) {
      if (atsp_) {
        Tatsp solver(m, &random_);
        solver.timeLimitMs = limitMs;
        solver.progressStart = ps;
        solver.progressEnd = pe;
        solver.clock = tourClock_;
        if (OnTSPprogress)
          solver.progressEvent = [this](TObject* sender, bool& s, double p) { DoTatspProgress(sender, s, p); };
        cost = solver.Solve(c, tour);
      } else {
        cost = MultiStartTour(run, pe, ps);
        tour = run.tour;
      }
    };
    if (type == 0 || type == 10) {
      // The only way through the dummy is from n to m to 1, so the cycle has to contain a path
      // from 1 to n. The symmetric solver needs the mirrored entries as well.
      c(n, m) = c(m, 1) = tsp::kDummy;
      if (!atsp_) c(1, m) = c(m, n) = tsp::kDummy;
      solveOnce(Q, 100);
    } else if (type == 1 || type == 11) {
      solveOnce(Q, 100);
    } else if (atsp_) {
      // Any stop may lead to the dummy but the dummy leads only to 1, which fixes the start and
      // leaves the end free.
      c(m, 1) = tsp::kDummy;
      for (int32_t i = 1; i <= n; ++i) c(i, m) = tsp::kDummy;
      solveOnce(Q, 100);
    } else {
      // Free end: each stop in turn is tried as the end; the cheapest tour wins.
      c(m, 1) = c(1, m) = tsp::kDummy;
      // With 8 stops and Q = 30 each end gets 70 / 7 = 10 percent, so the first covers 30 to 40.
      const double share = (100 - Q) / (n - 1);
      double best = 0;
      std::vector<int32_t> bestTour;
      for (int32_t e = 2; e <= n; ++e) {
        // Just one end is open at a time. In a symmetric matrix, opening them all would let the
        // dummy lie between two stops other than 1, and the path would lose its fixed start. The
        // entry is closed again after the call.
        c(e, m) = c(m, e) = tsp::kDummy;
        const double ps = Q + (e - 2) * share;
        const double got = MultiStartTour(run, ps + share, ps);
        c(e, m) = c(m, e) = tsp::kNoConnection;
        if (e == 2 || got < best) {
          best = got;
          bestTour = run.tour;
        }
        if (run.stop) break;
      }
      cost = best;
      tour = bestTour;
    }
    if (!atsp_) {
      // A symmetric cycle costs the same both ways, so a direction is chosen. A path needs the
      // dummy last: 1 5 4 3 2 becomes 1 2 3 4 5. A round trip takes the lower-numbered neighbour
      // of 1 first: 1 4 2 3 becomes 1 3 2 4.
      const bool flip = path ? tour[2] == m : tour[static_cast<size_t>(m)] < tour[2];
      if (flip) std::reverse(tour.begin() + 2, tour.begin() + m + 1);
    }
    std::vector<int32_t>& newPos = locations ? locationNewPos_ : nodeNewPos_;
    std::vector<int32_t>& oldPos = locations ? locationOldPos_ : nodeOldPos_;
    // Stopping at n drops the dummy. The two lists are inverses: for the tour 1 3 4 2, newPos[2]
    // is 3 and oldPos[3] is 2.
    for (int32_t i = 1; i <= n; ++i) {
      newPos[static_cast<size_t>(i)] = tour[static_cast<size_t>(i)];
      oldPos[static_cast<size_t>(tour[static_cast<size_t>(i)])] = i;
    }
    // Extra values are summed along the final direction, because their matrix is not averaged for
    // the symmetric solver as the costs are. For air tours the distance itself is the extra value.
    const TSingleMatrix& x = air ? c : extra;
    double e = 0;
    if (extraHeld_ || air) {
      for (int32_t i = 1; i < n; ++i) e += x(tour[static_cast<size_t>(i)], tour[static_cast<size_t>(i) + 1]);
      if (type == 1 || type == 11) e += x(tour[static_cast<size_t>(n)], tour[1]);
    }
    tspExtra_ = static_cast<float>(e);
    result = static_cast<float>(cost);
  } catch (const NotConnected&) {
    result = static_cast<float>(err::NotConnected);
  } catch (const UserBreak&) {
    result = static_cast<float>(err::Cancelled);
  } catch (const std::bad_alloc&) {
    result = static_cast<float>(err::OutOfMemory);
  } catch (...) {
    result = static_cast<float>(err::General);
  }
  // Progress is set back to 0 after success and failure alike. A stop request made here has no
  // effect, as the result is already settled.
  if (OnTSPprogress) {
    bool ignored = false;
    OnTSPprogress(this, 0, ignored);
  }
  return result;
}

}  // namespace qx
