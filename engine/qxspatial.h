// Working memory of one coordinate search. A network lends one to each running search, so
// searches share nothing they write. Marks are epoch stamps: a new query bumps the epoch instead of
// clearing the marks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gis/qxsegments.h"

namespace qx {

class TQXSpatialSearch {
 public:
  // Sizes the cell marks for a grid of `cells` cells.
  void Prepare(size_t cells) {
    if (visited_.size() != cells) {
      visited_.assign(cells, 0);
      epoch_ = 0;
    }
  }
  // Starts a query: no cell visited, no link seen.
  void NewQuery() {
    if (++epoch_ == 0) {
      // After 2^32 queries the stamps start over from clean marks.
      std::fill(visited_.begin(), visited_.end(), 0u);
      std::fill(seenStamp_.begin(), seenStamp_.end(), 0u);
      epoch_ = 1;
    }
    seenCount_ = 0;
  }
  // Marks a cell visited; false when it already was in this query.
  bool Visit(size_t cell) {
    if (visited_[cell] == epoch_) return false;
    visited_[cell] = epoch_;
    return true;
  }
  // Marks a link seen; false when it already was in this query. The links of one query are few
  // (those of a few cells), so they live in a small open-addressing table, not an L-bit set.
  bool See(int32_t link) {
    if (2 * (seenCount_ + 1) > seenKeys_.size()) Grow();
    size_t mask = seenKeys_.size() - 1;
    for (size_t h = Hash(link) & mask;; h = (h + 1) & mask) {
      if (seenStamp_[h] != epoch_) {
        seenStamp_[h] = epoch_;
        seenKeys_[h] = link;
        ++seenCount_;
        return true;
      }
      if (seenKeys_[h] == link) return false;
    }
  }
  uint64_t MemoryBytes() const {
    return visited_.capacity() * 4 + seenKeys_.capacity() * 4 + seenStamp_.capacity() * 4 + points.capacity() * 8 +
           bestPoints.capacity() * sizeof(TFloatPoint);
  }

  // Inner points of the link being measured (uncached shapes).
  std::vector<double> points;
  // All points of the link that holds the best so far (LatLong location searches).
  std::vector<TFloatPoint> bestPoints;

 private:
  static size_t Hash(int32_t v) { return static_cast<size_t>(static_cast<uint32_t>(v) * 2654435761u); }
  void Grow() {
    std::vector<int32_t> keys;
    for (size_t h = 0; h < seenKeys_.size(); ++h)
      if (seenStamp_[h] == epoch_) keys.push_back(seenKeys_[h]);
    const size_t size = seenKeys_.empty() ? 1024 : 2 * seenKeys_.size();
    seenKeys_.assign(size, 0);
    seenStamp_.assign(size, 0);
    seenCount_ = 0;
    for (int32_t k : keys) See(k);
  }

  std::vector<uint32_t> visited_;
  uint32_t epoch_ = 0;
  std::vector<int32_t> seenKeys_;
  std::vector<uint32_t> seenStamp_;
  size_t seenCount_ = 0;
};

}  // namespace qx
