// Small containers the searches and outputs stand on, and a few utility routines.
// None of them is thread-safe: each instance belongs to one calculator or one operation.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/qxbitset.h"

namespace qx {

// ---------------------------------------------------------------- sorting

// Quicksort of a[lo..hi] ascending by key(item), pivot from the middle slot. Equal items do not
// keep their order. The smaller part is sorted first by recursion and the larger one by the loop,
// so the depth stays logarithmic; the result is the same in any order of the parts.
template <typename T, typename Key>
void QXQuickSort(T* a, int64_t lo, int64_t hi, const Key& key) {
  while (lo < hi) {
    int64_t i = lo, j = hi;
    const auto pivot = key(a[(lo + hi) / 2]);
    do {
      while (key(a[i]) < pivot) ++i;
      while (key(a[j]) > pivot) --j;
      if (i <= j) {
        std::swap(a[i], a[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    if (j - lo < hi - i) {
      if (lo < j) QXQuickSort(a, lo, j, key);
      lo = i;
    } else {
      if (i < hi) QXQuickSort(a, i, hi, key);
      hi = j;
    }
  }
}

// Capacity after one growth step of the growable lists: +25 % above 64, +16 above 8, else +4.
inline int32_t ListGrowth(int32_t capacity) {
  const int32_t step = capacity > 64 ? capacity / 4 : capacity > 8 ? 16 : 4;
  return capacity > 2147483647 - step ? 2147483647 : capacity + step;
}

// ---------------------------------------------------------------- TIntegerList

// Growable list of Int32 (0-based) with sort and binary search.
class TIntegerList {
 public:
  int32_t Count() const { return count_; }
  int32_t Capacity() const { return static_cast<int32_t>(items_.size()); }
  bool Sorted() const { return sorted_; }
  // Storage freed, count and capacity 0.
  void Clear();
  // Appends; returns the new item's index.
  int32_t Add(int32_t value);
  // Removes item i (0 <= i < Count()); the items after it move down one place.
  void Delete(int32_t i);
  int32_t Get(int32_t i) const { return items_[static_cast<size_t>(i)]; }
  int32_t operator[](int32_t i) const { return items_[static_cast<size_t>(i)]; }
  void Grow();
  // Ignored when n < 0; the count is cut to n when it exceeds it.
  void SetCapacity(int32_t n);
  // Index of the first item equal to value (binary search while sorted); -1 when absent.
  int32_t IndexOf(int32_t value) const;
  void Sort();
  // On the sorted items; index -1 when absent.
  bool BinarySearch(int32_t value, int32_t& index) const;
  const int32_t* Data() const { return items_.data(); }
  uint64_t MemoryBytes() const { return items_.capacity() * sizeof(int32_t); }

 private:
  std::vector<int32_t> items_;  // size = capacity
  int32_t count_ = 0;
  bool sorted_ = false;
};

// ---------------------------------------------------------------- TDList

// Double-ended list of integers in an array of slots; slot 0 stands for no item, freed slots are
// reused (the lowest free one first).
class TDList {
 public:
  TDList();
  void PushFront(int32_t value);
  void PushBack(int32_t value);
  // Value at the head (0 when empty); its slot is freed.
  int32_t PopFront();
  // Frees the tail slot.
  void PopBack();
  int32_t PeekFront() const;
  int32_t PeekBack() const;
  // Value next to the head or to the tail; 0 when there is none.
  int32_t PeekSecond() const;
  int32_t PeekSecondLast() const;
  bool IsEmpty() const { return head_ == 0; }
  // Number of slots (used or free), for tests.
  int32_t SlotCount() const { return static_cast<int32_t>(items_.size()); }

 private:
  struct Item {
    int32_t value = 0;
    int32_t next = 0;  // towards the tail
    int32_t prev = 0;  // towards the head
  };
  int32_t NewSlot();
  void FreeSlot(int32_t slot);

  int32_t head_ = 0, tail_ = 0;
  std::vector<Item> items_;
  TBitSet used_;
  int32_t firstFree_ = 1;  // no slot below this one is free
};

// ---------------------------------------------------------------- TStepList

// Ascending list of distinct cost steps (0-based).
class TStepList {
 public:
  TStepList();
  // Ignored when a held step equals it; otherwise inserted before the first step >= it.
  void Add(double step);
  void Clear() { last_ = -1; }
  int32_t Count() const { return last_ + 1; }
  int32_t Capacity() const { return static_cast<int32_t>(steps_.size()); }
  // Step i for 0 <= i < Count(), else 0.0.
  double Get(int32_t i) const { return i >= 0 && i <= last_ ? steps_[static_cast<size_t>(i)] : 0.0; }

 private:
  int32_t last_ = -1;
  std::vector<double> steps_;  // size = capacity
};

// ---------------------------------------------------------------- points of interest

struct TPOI {
  int32_t link = 0;
  double percent = 0;  // 0..1 from the link's from-node
  std::string text;
  int32_t direction = 0;
};

// A POI with its cost along a route.
struct TPOIcost {
  int32_t index = 0;  // index of the POI in its link's list
  double cost = 0;
  double extra = 0;
  std::string text;
};

class TPOIList {
 public:
  int32_t Count() const { return count_; }
  int32_t Capacity() const { return static_cast<int32_t>(items_.size()); }
  int32_t LongestText() const { return longest_; }
  int32_t Add(const TPOI& poi);
  void Get(int32_t i, TPOI& poi) const { poi = items_[static_cast<size_t>(i)]; }
  const TPOI& Item(int32_t i) const { return items_[static_cast<size_t>(i)]; }
  void Grow();
  void SetCapacity(int32_t n);

 protected:
  std::vector<TPOI> items_;  // size = capacity
  int32_t count_ = 0;
  int32_t longest_ = 0;
};

// The POIs of one link, a node of the POI tree.
class TPOIBinTreeNode : public TPOIList {
 public:
  explicit TPOIBinTreeNode(const TPOI& poi) { Add(poi); }
  int32_t Key() const { return items_[0].link; }
  int8_t Balance() const { return balance_; }
  const TPOIBinTreeNode* Left() const { return left_; }
  const TPOIBinTreeNode* Right() const { return right_; }

 private:
  friend class TPOIBinTree;
  int8_t balance_ = 0;  // height of the right subtree minus that of the left
  TPOIBinTreeNode* left_ = nullptr;  // nodes are owned by the tree
  TPOIBinTreeNode* right_ = nullptr;
};

// POIs grouped per link in a height-balanced tree, with a bit per link that has any.
class TPOIBinTree {
 public:
  TPOIBinTree() = default;
  ~TPOIBinTree();
  TPOIBinTree(const TPOIBinTree&) = delete;
  TPOIBinTree& operator=(const TPOIBinTree&) = delete;

  // n > 0; the present set is resized to n + 1 bits when n differs (the POIs stay).
  void SetMaxLink(int32_t n);
  int32_t MaxLink() const { return maxLink_; }
  int32_t LongestText() const { return longest_; }
  // True when the link already had POIs.
  bool Insert(const TPOI& poi);
  // The node of a link; false without walking when the link has no POIs.
  bool Find(int32_t link, const TPOIBinTreeNode*& node) const;
  const TPOIBinTreeNode* Root() const { return root_; }
  uint64_t MemoryBytes() const { return present_.MemoryBytes() + bytes_; }

 private:
  std::deque<TPOIBinTreeNode> nodes_;  // a deque keeps every node where it was created
  TPOIBinTreeNode* root_ = nullptr;
  int32_t longest_ = 0;
  TBitSet present_;
  int32_t maxLink_ = 0;
  uint64_t bytes_ = 0;
};

class TPOIcostList {
 public:
  int32_t Count() const { return count_; }
  int32_t Capacity() const { return static_cast<int32_t>(items_.size()); }
  int32_t Add(const TPOIcost& rec);
  void Clear();
  void Get(int32_t i, TPOIcost& rec) const { rec = items_[static_cast<size_t>(i)]; }
  void Grow();
  void SetCapacity(int32_t n);
  // Ascending by cost.
  void Sort();

 private:
  std::vector<TPOIcost> items_;
  int32_t count_ = 0;
};

// ---------------------------------------------------------------- TRandom

// The classic linear congruential generator (multiplier 134775813, increment 1, modulus 2^32),
// starting from state 0 in every object, so each owner has its own reproducible sequence.
class TRandom {
 public:
  // 0 <= r < 1.
  double Random() {
    state_ = (state_ * 134775813u + 1u) & 0xFFFFFFFFu;
    return static_cast<double>(state_) / 4294967296.0;
  }
  // Trunc(Random x n): 0..n-1 for n > 0.
  int32_t RandomInt(int32_t n) { return static_cast<int32_t>(Random() * n); }
  uint64_t State() const { return state_; }
  // Starts the sequence anew from `seed`, so that a solver repeats its results.
  void Seed(uint32_t seed) { state_ = seed; }

 private:
  uint64_t state_ = 0;
};

// ---------------------------------------------------------------- utility routines

// Full file name of the running program (empty when unknown) and its folder with the delimiter.
void GetExeFileName(std::string& name);
void GetExeFolder(std::string& folder);
// Milliseconds for time limits: the tick counter on Windows, the process CPU clock elsewhere;
// wraps after 2^32 ms, so only differences count.
uint32_t GetMsClock();
// Set n consecutive cells to one value.
void FillSingles(float* p, int64_t n, float x);
void FillInts(int32_t* p, int64_t n, int32_t v);
void FillSmallInts(int16_t* p, int64_t n, int16_t v);

}  // namespace qx
