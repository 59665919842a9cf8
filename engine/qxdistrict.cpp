// Districts: customers assigned to capacitated centres by network cost, written as a text file.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "common/platform/qxatomicfile.h"
#include "common/platform/qxplatform.h"
#include "common/qxresult.h"
#include "engine/qxcalc.h"
#include "engine/qxmain2.h"

namespace qx {

namespace {

// Exchange rounds of the improvement; every exchange lowers the exact total, so this only bounds
// the work on large inputs.
constexpr int32_t kMaxExchangeRounds = 1000;
// Centre numbers are kept in 16 bits per customer and centre.
constexpr int32_t kMaxCentres = 65535;

// LF is left out because ReadLines splits on it; CR counts as blank, so the CR of a CR LF line end
// never becomes part of a field.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The lines of a text file that hold anything but blanks (LF or CR LF line ends).
bool ReadLines(const std::string& path, std::vector<std::string>& lines) {
  platform::ReadFile file;
  if (!file.Open(path)) return false;
  std::string text;
  char buffer[65536];
  for (int64_t offset = 0;;) {
    const int64_t got = file.ReadAt(offset, buffer, sizeof buffer);
    if (got < 0) return false;
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Dropped blank lines take no number, so centre and customer numbers count only the lines kept
    // here.
    if (std::any_of(line.begin(), line.end(), [](char c) { return !IsBlank(c); })) lines.push_back(std::move(line));
    start = end + 1;
  }
  return true;
}

// The next blank-separated field of `line` from `pos`, parsed whole as T.
template <typename T>
bool NextNumber(const std::string& line, size_t& pos, T& value) {
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  size_t end = pos;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  if (end == pos) return false;
  const char* first = line.data() + pos;
  // from_chars does not accept a leading plus sign.
  if (*first == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, line.data() + end, value);
  pos = end;
  // The number must fill the whole field: a capacity of "10.5" fails because the integer parse
  // stops at the point.
  if (ec != std::errc() || ptr != line.data() + end) return false;
  // from_chars also accepts "inf" and "nan", which are no coordinates.
  if constexpr (std::is_floating_point_v<T>) return std::isfinite(value);
  return true;
}

std::string PathIn(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  return last == '/' || last == '\\' ? folder + name : folder + "/" + name;
}

struct Point {
  int32_t node = 0;  // 0: not snapped
  // Taken from the file as it is; a centre with 0 or less never counts as free in firstFree.
  int32_t capacity = 0;
};

}  // namespace

bool IsBareFileName(const std::string& name) {
  if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
  // Read as unsigned, so bytes from 128 up, as in UTF-8 names, are not mistaken for control
  // characters.
  for (unsigned char c : name)
    if (c < 32 || c == 127 || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

// For 12.5 printf gives 1.25000000000000E+01; the exponent is rewritten to E+0001 and a blank
// takes the place of the sign, so positive and negative costs have equal width.
std::string DistrictCost(float cost) {
  // 15 significant digits with a four-digit exponent, 23 characters in all.
  char text[64];
  std::snprintf(text, sizeof text, "%.14E", static_cast<double>(cost));
  std::string s = text;
  const size_t e = s.find('E');
  const int exponent = std::atoi(s.c_str() + e + 1);
  char tail[16];
  std::snprintf(tail, sizeof tail, "E%c%04d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
  s = s.substr(0, e) + tail;
  return s[0] == '-' ? s : " " + s;
}

// Snaps centres (x, y, capacity) and customers (x, y) to nodes, ranks the centres of each customer
// by cost and gives everyone the cheapest. If that overfills a centre, customers are moved away,
// those who lose least first, and pairs are then exchanged while this lowers the total.
// Throughout, assigned[k] is a position in the sorted row of customer k, not a centre number;
// position 0 means no centre.
int32_t TQXcalc::District(int32_t method, const std::string& folder, const std::string& CenterFile,
                          const std::string& CustomerFile, const std::string& OutFile) {
  (void)method;  // one method only
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!IsBareFileName(CenterFile) || !IsBareFileName(CustomerFile) || !IsBareFileName(OutFile)) return err::FileError;
  try {
    std::vector<std::string> lines;
    if (!ReadLines(PathIn(folder, CenterFile), lines)) return err::FileError;
    const int32_t C = static_cast<int32_t>(std::min<size_t>(lines.size(), kMaxCentres + 1u));
    if (lines.size() > static_cast<size_t>(kMaxCentres)) return err::OutOfBounds;
    auto snap = [&](double x, double y) {
      int32_t node = 0;
      double distance;
      // A point without a usable node gets 0 and is kept, so the numbering of the output still
      // matches the input.
      if (net_->Coordinate2Node(x, y, node, distance) != 0 || !net_->CheckNode(node)) node = 0;
      return node;
    };
    std::vector<Point> centre(static_cast<size_t>(C) + 1);
    int64_t totalCapacity = 0;
    for (int32_t c = 1; c <= C; ++c) {
      const std::string& line = lines[static_cast<size_t>(c - 1)];
      size_t pos = 0;
      double x, y;
      int32_t capacity;
      if (!NextNumber(line, pos, x) || !NextNumber(line, pos, y) || !NextNumber(line, pos, capacity))
        return err::FileError;
      centre[static_cast<size_t>(c)] = {snap(x, y), capacity};
      totalCapacity += capacity;
    }
    lines.clear();
    if (!ReadLines(PathIn(folder, CustomerFile), lines)) return err::FileError;
    const size_t K = lines.size();
    std::vector<int32_t> customer(K + 1, 0);
    for (size_t k = 1; k <= K; ++k) {
      size_t pos = 0;
      double x, y;
      if (!NextNumber(lines[k - 1], pos, x) || !NextNumber(lines[k - 1], pos, y)) return err::FileError;
      customer[k] = snap(x, y);
    }
    lines.clear();

    // The rows are K x (C + 1) costs and centre numbers; refused whole when they cannot fit.
    const size_t W = static_cast<size_t>(C) + 1;
    const uint64_t bytes = static_cast<uint64_t>(K) * W * (sizeof(float) + sizeof(uint16_t));
    const uint64_t physical = platform::PhysicalMemoryBytes();
    // A cell takes 6 bytes: 100000 customers and 100 centres need 100000 x 101 x 6 = 60.6 MB. The
    // test is skipped when the memory size is reported as 0.
    if (physical != 0 && bytes > physical / 4 * 3) return err::OutOfMemory;
    // Row 0 is unused. Column 0 stays zero in both tables, so position 0 reads as centre 0 at cost
    // 0.
    std::vector<float> cost(K * W + W, 0.0f);
    std::vector<uint16_t> order(K * W + W, 0);
    std::vector<int32_t> assigned(K + 1, 0);
    std::vector<int32_t> count(W, 0);
    auto Cost = [&](size_t k, size_t p) -> float& { return cost[k * W + p]; };
    auto Order = [&](size_t k, size_t p) -> uint16_t& { return order[k * W + p]; };

    for (int32_t c = 1; c <= C; ++c) {
      const int32_t node = centre[static_cast<size_t>(c)].node;
      if (node != 0) {
        // NodeCost takes no centre, so it depends on the latest IsoCost: all customers must be
        // read before the next centre is searched.
        if (int32_t rc = IsoCost(node, 0); rc != 0) return rc;
      }
      for (size_t k = 1; k <= K; ++k) {
        Cost(k, static_cast<size_t>(c)) = node != 0 && customer[k] != 0 ? NodeCost(customer[k]) : kUnreached;
        Order(k, static_cast<size_t>(c)) = static_cast<uint16_t>(c);
      }
    }
    std::vector<std::pair<float, uint16_t>> row(W);
    for (size_t k = 1; k <= K; ++k) {
      if (customer[k] == 0 || C == 0) {
        // Not on the network (or no centre at all): stays without a centre.
        assigned[k] = 0;
        ++count[0];
        continue;
      }
      for (size_t p = 1; p < W; ++p) row[p] = {Cost(k, p), Order(k, p)};
      // Columns start in centre order and the sort is stable, so the lower centre number wins a
      // tie. Costs 7, 3, 5 become 3, 5, 7 with centres 2, 3, 1.
      std::stable_sort(row.begin() + 1, row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t p = 1; p < W; ++p) {
        Cost(k, p) = row[p].first;
        Order(k, p) = row[p].second;
      }
      assigned[k] = 1;
      ++count[Order(k, 1)];
    }
    auto over = [&](int32_t c) {
      return c != 0 && count[static_cast<size_t>(c)] > centre[static_cast<size_t>(c)].capacity;
    };
    // Position of the cheapest centre with room at this moment, from the second on, since callers
    // ask only when the first is overfull; 0 when all are full.
    auto firstFree = [&](size_t k) -> size_t {
      for (size_t p = 2; p < W; ++p) {
        const int32_t c = Order(k, p);
        if (count[static_cast<size_t>(c)] < centre[static_cast<size_t>(c)].capacity) return p;
      }
      return 0;
    };
    bool anyOver = false;
    for (int32_t c = 1; c <= C; ++c) anyOver = anyOver || over(c);
    if (anyOver) {
      // Regret is the extra cost of moving to the best free centre, 2 when the costs are 3 and 5.
      // Customers who need not or cannot move keep 1e38 and sort to the end.
      std::vector<float> regret(K + 1, 1e38f);
      for (size_t k = 1; k <= K; ++k) {
        if (assigned[k] != 1 || !over(Order(k, 1)) || C < 2) continue;
        const size_t j = firstFree(k);
        if (j != 0) regret[k] = Cost(k, j) - Cost(k, 1);
      }
      std::vector<int32_t> perm(K + 1, 0);
      for (size_t k = 1; k <= K; ++k) perm[k] = static_cast<int32_t>(k);
      // Quicksort on the middle pivot; customers with equal regret keep no particular order.
      auto sortByRegret = [&](auto& self, int64_t lo, int64_t hi) -> void {
        const float pivot = regret[static_cast<size_t>(perm[static_cast<size_t>((lo + hi) / 2)])];
        int64_t i = lo, j = hi;
        do {
          while (regret[static_cast<size_t>(perm[static_cast<size_t>(i)])] < pivot) ++i;
          while (pivot < regret[static_cast<size_t>(perm[static_cast<size_t>(j)])]) --j;
          if (i <= j) {
            std::swap(perm[static_cast<size_t>(i)], perm[static_cast<size_t>(j)]);
            ++i;
            --j;
          }
        } while (i <= j);
        if (lo < j) self(self, lo, j);
        if (i < hi) self(self, i, hi);
      };
      if (K > 1) sortByRegret(sortByRegret, 1, static_cast<int64_t>(K));
      for (size_t r = 1; r <= K; ++r) {
        const size_t k = static_cast<size_t>(perm[r]);
        // Tested anew for each customer, so moving stops once the centre is down to its capacity:
        // with 4 customers and room for 2, the two with the least regret go.
        if (assigned[k] != 1 || !over(Order(k, 1))) continue;
        // Searched again, because the centre that set the regret may have filled up since. With no
        // room left, j is 0 and the customer ends up without a centre.
        const size_t j = C < 2 ? 0 : firstFree(k);
        assigned[k] = static_cast<int32_t>(j);
        ++count[Order(k, j)];
        --count[Order(k, 1)];
      }
      // Exchanges between pairs of customers while they lower the total cost.
      const size_t start = totalCapacity >= static_cast<int64_t>(K) ? 1 : 0;
      // Position of centre c in the row of customer k, or W when absent. Column 0 is searched only
      // if the total capacity is below the number of customers; a place without a centre can then
      // be exchanged too.
      auto find = [&](size_t k, int32_t c) -> size_t {
        for (size_t p = start; p < W; ++p)
          if (Order(k, p) == c) return p;
        return W;
      };
      for (int32_t round = 0; round < kMaxExchangeRounds; ++round) {
        bool changed = false;
        for (size_t i = 1; i <= K; ++i) {
          // A customer at its cheapest centre starts no exchange, but can still be chosen as the
          // partner j.
          if (assigned[i] == 1 || customer[i] == 0) continue;
          const int32_t ci = Order(i, static_cast<size_t>(assigned[i]));
          double best = 0;
          size_t bj = 0, bp = 0, bq = 0;
          for (size_t j = 1; j <= K; ++j) {
            if (customer[j] == 0) continue;
            const int32_t cj = Order(j, static_cast<size_t>(assigned[j]));
            if (cj == ci) continue;
            const size_t p = find(j, ci), q = find(i, cj);
            if (p == W || q == W) continue;
            // In double the sum of four Single costs is exact: a Single gain can come out positive
            // both ways round, and two customers would then swap back and forth until the cap.
            const double gain = static_cast<double>(Cost(i, static_cast<size_t>(assigned[i]))) +
                                static_cast<double>(Cost(j, static_cast<size_t>(assigned[j]))) -
                                static_cast<double>(Cost(j, p)) - static_cast<double>(Cost(i, q));
            // Example: i pays 9 and j pays 4; after the exchange they would pay 5 and 6, a gain of
            // 13 - 11 = 2. A gain of 0 changes nothing.
            if (gain > best) {
              best = gain;
              bj = j;
              bp = p;
              bq = q;
            }
          }
          if (bj != 0) {
            // The two trade places one for one, so the load of each centre stays the same and
            // count needs no update.
            assigned[i] = static_cast<int32_t>(bq);
            assigned[bj] = static_cast<int32_t>(bp);
            changed = true;
          }
        }
        if (!changed) break;
      }
    }

    std::string out = "ID Center Priority Cost";
    const std::string eol = platform::TextLineEnd();
    out += eol;
    for (size_t k = 1; k <= K; ++k) {
      const size_t p = static_cast<size_t>(assigned[k]);
      // Customer 3 without a centre is written with centre 0, priority 0 and cost 0.
      out += std::to_string(k) + ' ' + std::to_string(Order(k, p)) + ' ' + std::to_string(p) + ' ' +
             DistrictCost(Cost(k, p)) + eol;
    }
    // The output file is first touched here, with the whole text ready, so an earlier error return
    // leaves an existing result as it was.
    platform::AtomicFile file;
    if (!file.Create(PathIn(folder, OutFile)) || !file.AppendText(out) || !file.Publish())
      return err::FileError;
    return 0;
  } catch (const std::bad_alloc&) {
    return err::OutOfMemory;
  } catch (...) {
    return err::General;
  }
}

}  // namespace qx
