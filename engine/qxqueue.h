// The priority queues of the searches: binary min-heaps of fixed-size entries in 1-based slots.
//
// The heap order decides which of several equal-cost routes a search returns, so the sift rules
// are fixed: a pushed entry never passes a parent with an equal key, and on equal children the
// right one moves up. Searches push without decrease-key and skip stale entries when they pop.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "engine/qxbigvector.h"

namespace qx {

// Entry of a node-mode search.
struct TPQEntry {
  int32_t fromNode;  // node being expanded (the predecessor of `node`); 0 marks an empty pop
  int32_t node;      // node reached
  int32_t link;      // link used (positive)
  float cost;        // cost of the path to `node`
  float extra;       // extra value of that path
  float key;         // ordering key: the cost, or the cost plus the A* estimate
};

// Entry of a turn-mode search: a link leaving an expanded node.
struct TPQturnEntry {
  int32_t prevLink;  // signed link by which `node` was reached (0 at a start node)
  int32_t node;      // node being expanded
  int32_t link;      // link now travelled (positive); 0 marks an empty pop
  int32_t farNode;   // node at the other end of `link`
  float cost;        // cost at the far end, turn cost included
  float extra;       // extra value at the far end
  float key;         // ordering key
  // Which end of `link` `node` is, so that taking the entry needs no look at the link: bit 0 the
  // from-node, bit 1 the to-node (both for a loop).
  int32_t ends;
};
constexpr int32_t kEntryAtFrom = 1;
constexpr int32_t kEntryAtTo = 2;

template <typename Entry>
class TBinaryHeap {
 public:
  static constexpr int32_t kInitialCapacity = 10000;

  TBinaryHeap() { Grow(); }

  void Clear() { count_ = 0; }
  int32_t Count() const { return count_; }
  int32_t Capacity() const { return capacity_; }
  bool Empty() const { return count_ == 0; }
  uint64_t MemoryBytes() const { return heap_.capacity() * sizeof(Entry); }

  // capacity := Round(capacity x 1.2); the storage has capacity + 1 slots (slot 0 stays unused).
  void Grow() {
    const double next = std::nearbyint(static_cast<double>(capacity_) * 1.2);
    if (next > 2147483646.0) throw std::bad_alloc();
    heap_.resize(static_cast<size_t>(next) + 1);
    capacity_ = static_cast<int32_t>(next);
  }

  void Push(const Entry& e) {
    if (count_ == capacity_) Grow();
    Entry* h = heap_.data();
    int32_t a = ++count_;
    while (a > 1 && h[a >> 1].key > e.key) {
      h[a] = h[a >> 1];
      a >>= 1;
    }
    h[a] = e;
  }

  // Removes the entry with the smallest key into `out`. On an empty queue only the entry's marker
  // field (node mode: fromNode, turn mode: link) is set to 0 and false is returned.
  bool Pop(Entry& out) {
    if (count_ == 0) {
      MarkEmpty(out);
      return false;
    }
    Entry* h = heap_.data();
    out = h[1];
    const Entry last = h[count_];
    const int32_t n = --count_;
    int32_t b = 1, c = 2;
    while (c <= n) {
      if (c < n && h[c].key >= h[c + 1].key) ++c;
      if (!(last.key > h[c].key)) break;
      h[b] = h[c];
      b = c;
      c <<= 1;
    }
    h[b] = last;
    return true;
  }

  // The entry that the next Pop takes (nullptr when empty).
  const Entry* Top() const { return count_ > 0 ? &heap_[1] : nullptr; }

  // The entry in slot i (1..Count()), for tests.
  const Entry& Slot(int32_t i) const { return heap_[static_cast<size_t>(i)]; }

 private:
  static void MarkEmpty(TPQEntry& e) { e.fromNode = 0; }
  static void MarkEmpty(TPQturnEntry& e) { e.link = 0; }

  BigVector<Entry> heap_;
  int32_t count_ = 0;
  int32_t capacity_ = kInitialCapacity;
};

// The queue of the node-to-node route search: the same heap with the same sift rules, over entries
// that hold only what that search reads back. The search takes one entry type per kind of run
// (with or without estimate, extra values, filters), so the storage is untyped and shared by all
// of them; a calculator runs one search at a time. Entries must be trivially copyable and have a
// `key`.
class TRouteHeap {
 public:
  TRouteHeap() = default;
  TRouteHeap(const TRouteHeap&) = delete;
  TRouteHeap& operator=(const TRouteHeap&) = delete;
  ~TRouteHeap() { std::free(data_); }

  template <typename Entry>
  void Clear() {
    static_assert(std::is_trivially_copyable_v<Entry>);
    count_ = 0;
    if (bytes_ < 2 * sizeof(Entry)) Grow(2 * sizeof(Entry));
  }
  int32_t Count() const { return count_; }
  uint64_t MemoryBytes() const { return bytes_; }

  template <typename Entry>
  void Push(const Entry& e) {
    if ((static_cast<size_t>(count_) + 2) * sizeof(Entry) > bytes_)
      Grow((static_cast<size_t>(count_) + 2) * sizeof(Entry));
    Entry* h = static_cast<Entry*>(data_);
    int32_t a = ++count_;
    while (a > 1 && h[a >> 1].key > e.key) {
      h[a] = h[a >> 1];
      a >>= 1;
    }
    h[a] = e;
  }

  // Removes the entry with the smallest key into `out`; false on an empty queue.
  template <typename Entry>
  bool Pop(Entry& out) {
    if (count_ == 0) return false;
    Entry* h = static_cast<Entry*>(data_);
    out = h[1];
    const Entry last = h[count_];
    const int32_t n = --count_;
    int32_t b = 1, c = 2;
    while (c <= n) {
      // the right child on equal keys, chosen without a branch: the outcome is a coin toss
      if (c < n) c += h[c].key >= h[c + 1].key ? 1 : 0;
      if (!(last.key > h[c].key)) break;
      h[b] = h[c];
      b = c;
      c <<= 1;
    }
    h[b] = last;
    return true;
  }

  template <typename Entry>
  const Entry* Top() const {
    return count_ > 0 ? static_cast<const Entry*>(data_) + 1 : nullptr;
  }

 private:
  // Grows by a fifth at least, as the other queues do; the entries are moved as bytes.
  void Grow(size_t need) {
    size_t next = bytes_ + bytes_ / 5;
    if (next < need) next = need;
    if (next < 4096) next = 4096;
    void* p = std::realloc(data_, next);
    if (!p) throw std::bad_alloc();
    data_ = p;
    bytes_ = next;
  }

  void* data_ = nullptr;
  size_t bytes_ = 0;
  int32_t count_ = 0;
};

// Node-mode queue.
class TPQ : public TBinaryHeap<TPQEntry> {};
// Turn-mode queue.
class TPQturn : public TBinaryHeap<TPQturnEntry> {};

}  // namespace qx
