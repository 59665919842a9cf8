/*
 * Collects link ends by exact coordinates and gives each distinct point a number, through a tree
 * or a hash table behind one interface. A network build inserts all points first, then numbers
 * them, and after that looks numbers up or walks the points in number order. The tree form passes
 * each walk on to the tree, one valency at a time. The hash form keeps a slot table that refers to
 * records by index, so growing the table rewrites slots and leaves the records where they are.
 */
#include "builder/qxnodeindex.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/qxtypes.h"

namespace qx::builder {

namespace nf = netformat;

// ---------------------------------------------------------------- tree

nf::ValencyCounts TTreeNodeIndex::Counts() const {
  nf::ValencyCounts c;
  c.V = tree_.MaxValency();
  // Two extra places: index 0 stays unused and index V + 1 stays 0, so the nodes of class k can be
  // taken as counts[k + 1] + 1 to counts[k] even for k = V.
  c.counts.assign(static_cast<size_t>(c.V) + 2, 0);
  const auto& classes = tree_.Classes();
  for (int32_t k = 1; k <= c.V && static_cast<size_t>(k) < classes.size(); ++k)
    c.counts[static_cast<size_t>(k)] = classes[static_cast<size_t>(k)].C;
  return c;
}

void TTreeNodeIndex::ForEachNode(const std::function<void(double, double)>& fn) {
  for (int32_t i = tree_.MaxValency(); i >= 1; --i)
    tree_.Visit(i, [&](const TXYTree::TRecord& r) { fn(r.x, r.y); });
}

void TTreeNodeIndex::ForEachWithValue(int32_t value, const std::function<void(double, double)>& fn) {
  tree_.Visit(value, [&](const TXYTree::TRecord& r) { fn(r.x, r.y); });
}

// ---------------------------------------------------------------- hash table

namespace {

uint64_t Bits(double v) {
  if (v == 0) v = 0;  // 0.0 and -0.0 are one coordinate
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

uint64_t Hash(double x, double y) {
  uint64_t h = Bits(x) * 0x9E3779B97F4A7C15ULL;
  h ^= Bits(y) + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

constexpr size_t kInitialSlots = size_t(1) << 16;

}  // namespace

THashNodeIndex::THashNodeIndex() {
  slots_.assign(kInitialSlots, 0);
  mask_ = kInitialSlots - 1;
}

size_t THashNodeIndex::Probe(double x, double y) const {
  size_t i = static_cast<size_t>(Hash(x, y)) & mask_;
  for (;;) {
    const uint32_t s = slots_[i];
    // The walk ends because Insert leaves at least 40 % of the slots empty. Records are not
    // removed, so an empty slot proves that the point is absent.
    if (s == 0) return i;
    const TRec& r = Rec(s - 1);
    if (r.x == x && r.y == y) return i;
    i = (i + 1) & mask_;
  }
}

// The records are distinct already, so the search for a place compares no coordinates. The members
// change only after the new table is filled: a failed allocation leaves the old table in use.
void THashNodeIndex::Grow() {
  const size_t size = slots_.size() * 2;
  BigVector<uint32_t> next(size, 0);
  const size_t mask = size - 1;
  for (uint32_t r = 0; r < count_; ++r) {
    const TRec& rec = Rec(r);
    size_t i = static_cast<size_t>(Hash(rec.x, rec.y)) & mask;
    while (next[i] != 0) i = (i + 1) & mask;
    next[i] = r + 1;
  }
  slots_.swap(next);
  mask_ = mask;
}

int32_t THashNodeIndex::Insert(double x, double y, int32_t value, uint8_t mode) {
  try {
    size_t i = Probe(x, y);
    if (slots_[i] != 0) {
      TRec& r = Rec(slots_[i] - 1);
      if (mode == 0) {
        if (++r.value > nf::kMaxValency) return err::TooManyLinks;
        maxValency_ = std::max(maxValency_, r.value);
      } else if (r.value != value) {
        // Two different identifiers at one point mark it with 0, and it stays 0: any later nonzero
        // identifier differs from 0 and sets 0 again.
        r.value = 0;
      }
      return 0;
    }
    if (count_ >= 2147483647u) return err::General;
    // Keep the table at most 60 % full.
    if ((static_cast<size_t>(count_) + 1) * 5 > slots_.size() * 3) {
      // With 65536 slots the 39322nd point triggers this: 39322 * 5 = 196610 exceeds 65536 * 3 =
      // 196608. The slot found above belongs to the old table, so it is looked up again.
      Grow();
      i = Probe(x, y);
    }
    const uint32_t r = count_;
    // The chunk and the record exist before the slot and the count refer to them, so a failed
    // allocation leaves no slot that points nowhere.
    if ((r >> kChunkBits) >= chunks_.size()) chunks_.push_back(std::unique_ptr<TRec[]>(new TRec[size_t(1) << kChunkBits]));
    Rec(r) = TRec{x, y, value, 0};
    slots_[i] = r + 1;
    ++count_;
    return 0;
  } catch (const std::bad_alloc&) {
    return err::OutOfMemory;
  } catch (...) {
    return err::General;
  }
}

int32_t THashNodeIndex::Find(double x, double y) const {
  const size_t i = Probe(x, y);
  return slots_[i] == 0 ? 0 : Rec(slots_[i] - 1).number;
}

int32_t THashNodeIndex::Number() {
  int32_t V = maxValency_;
  for (uint32_t r = 0; r < count_; ++r) {
    const int32_t v = Rec(r).value;
    if (v > nf::kMaxValency) return err::TooManyLinks;
    V = std::max(V, v);
  }
  maxValency_ = V;
  counts_.V = V;
  counts_.counts.assign(static_cast<size_t>(V) + 2, 0);
  std::vector<int64_t> perClass(static_cast<size_t>(V) + 2, 0);
  for (uint32_t r = 0; r < count_; ++r) {
    const int32_t v = Rec(r).value;
    if (v > 0) ++perClass[static_cast<size_t>(v)];
  }
  // Adds up from the highest class: two nodes of valency 3, one of 2 and four of 1 give counts[3]
  // = 2, counts[2] = 3 and counts[1] = 7. In order_ the classes then start at 0, 2 and 3.
  for (int32_t k = V; k >= 1; --k)
    counts_.counts[static_cast<size_t>(k)] = counts_.counts[static_cast<size_t>(k) + 1] + perClass[static_cast<size_t>(k)];
  const int64_t N = counts_.NodeCount();
  // Records by falling valency (a counting sort), then each class by x and y.
  order_.resize(static_cast<size_t>(N));
  std::vector<int64_t> next(static_cast<size_t>(V) + 2, 0);
  for (int32_t k = 1; k <= V; ++k) next[static_cast<size_t>(k)] = counts_.counts[static_cast<size_t>(k) + 1];
  for (uint32_t r = 0; r < count_; ++r) {
    const int32_t v = Rec(r).value;
    if (v > 0) order_[static_cast<size_t>(next[static_cast<size_t>(v)]++)] = r;
  }
  auto less = [this](uint32_t a, uint32_t b) {
    const TRec &ra = Rec(a), &rb = Rec(b);
    return ra.x < rb.x || (ra.x == rb.x && ra.y < rb.y);
  };
  for (int32_t k = V; k >= 1; --k)
    std::sort(order_.begin() + counts_.counts[static_cast<size_t>(k) + 1],
              order_.begin() + counts_.counts[static_cast<size_t>(k)], less);
  for (int64_t n = 0; n < N; ++n) Rec(order_[static_cast<size_t>(n)]).number = static_cast<int32_t>(n + 1);
  return 0;
}

void THashNodeIndex::ForEachNode(const std::function<void(double, double)>& fn) {
  for (uint32_t r : order_) {
    const TRec& rec = Rec(r);
    fn(rec.x, rec.y);
  }
}

void THashNodeIndex::ForEachWithValue(int32_t value, const std::function<void(double, double)>& fn) {
  std::vector<uint32_t> hits;
  for (uint32_t r = 0; r < count_; ++r)
    if (Rec(r).value == value) hits.push_back(r);
  std::sort(hits.begin(), hits.end(), [this](uint32_t a, uint32_t b) {
    const TRec &ra = Rec(a), &rb = Rec(b);
    return ra.x < rb.x || (ra.x == rb.x && ra.y < rb.y);
  });
  for (uint32_t r : hits) fn(Rec(r).x, Rec(r).y);
}

uint64_t THashNodeIndex::MemoryBytes() const {
  return chunks_.size() * (uint64_t(1) << kChunkBits) * sizeof(TRec) + slots_.capacity() * 4 + order_.capacity() * 4;
}

}  // namespace qx::builder
