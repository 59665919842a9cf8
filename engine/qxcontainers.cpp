/*
 * Containers that grow on demand and index with int32_t: arrays of integers, POIs and costs, a
 * deque linked through slot numbers, an ordered set of steps, and an AVL tree that groups POIs by
 * link. The arrays keep the vector at full capacity and track the live entries in count_, so
 * anything from count_ upward is spare room. The deque takes its slots from a pool guarded by a
 * bitmap, and the tree puts a bitmap in front of its search. Thin wrappers for platform queries
 * and buffer fills close the file.
 */
#include "engine/qxcontainers.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

#include "common/platform/qxplatform.h"
#include "common/qxavl.h"

namespace qx {

// ---------------------------------------------------------------- TIntegerList

void TIntegerList::Clear() {
  // Swapping with an empty vector releases the storage, which clear() would not be bound to do.
  std::vector<int32_t>().swap(items_);
  count_ = 0;
  sorted_ = false;
}

void TIntegerList::Grow() { items_.resize(static_cast<size_t>(ListGrowth(Capacity()))); }

int32_t TIntegerList::Add(int32_t value) {
  // ListGrowth must return more than the current capacity, or the store below would land past the
  // end. The limit check comes first because count_ could not be incremented beyond it.
  if (count_ == Capacity()) {
    if (count_ == 2147483647) throw std::length_error("integer list full");
    Grow();
  }
  items_[static_cast<size_t>(count_)] = value;
  sorted_ = false;
  return count_++;
}

// Closing the gap keeps the remaining order, so sorted_ stays valid. An index out of range is
// ignored.
void TIntegerList::Delete(int32_t i) {
  if (i < 0 || i >= count_) return;
  std::copy(items_.begin() + i + 1, items_.begin() + count_, items_.begin() + i);
  --count_;
}

void TIntegerList::SetCapacity(int32_t n) {
  if (n < 0) return;
  if (count_ > n) count_ = n;
  items_.resize(static_cast<size_t>(n));
  items_.shrink_to_fit();
}

// On a sorted list with duplicates the result may be any of the equal entries, while the linear
// scan returns the first.
int32_t TIntegerList::IndexOf(int32_t value) const {
  if (sorted_) {
    int32_t index;
    BinarySearch(value, index);
    return index;
  }
  for (int32_t i = 0; i < count_; ++i)
    if (items_[static_cast<size_t>(i)] == value) return i;
  return -1;
}

void TIntegerList::Sort() {
  if (count_ > 1) QXQuickSort(items_.data(), 0, count_ - 1, [](int32_t v) { return v; });
  sorted_ = true;
}

// Needs the live entries in ascending order. With 2, 5, 9, 12 and value 9, mid is 1 (5), lo
// becomes 2, and mid 2 matches. A miss sets index to -1, which IndexOf passes on, so it is no
// insertion point.
bool TIntegerList::BinarySearch(int32_t value, int32_t& index) const {
  int32_t lo = 0, hi = count_ - 1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int32_t v = items_[static_cast<size_t>(mid)];
    if (v == value) {
      index = mid;
      return true;
    }
    if (value < v)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  index = -1;
  return false;
}

// ---------------------------------------------------------------- TDList

TDList::TDList() : items_(100) {
  used_.Resize(100);
  // Slot 0 is marked used for good, so that index 0 can mean "no item" in head_, tail_, prev and
  // next.
  used_.Set(0);
}

// No slot below firstFree_ is free, so the scan can start there. If slots 0 to 99 are all taken,
// slot reaches 100, both arrays grow to 200 and 100 is returned.
int32_t TDList::NewSlot() {
  int32_t slot = firstFree_;
  const int32_t size = static_cast<int32_t>(used_.Size());
  while (slot < size && used_.Get(slot)) ++slot;
  if (slot == size) {
    used_.ResizeKeep(used_.Size() + 100);
    items_.resize(items_.size() + 100);
  }
  used_.Set(slot);
  firstFree_ = slot + 1;
  return slot;
}

void TDList::FreeSlot(int32_t slot) {
  used_.Reset(slot);
  items_[static_cast<size_t>(slot)] = Item{};
  // Lowering the mark keeps NewSlot from skipping this slot.
  if (slot < firstFree_) firstFree_ = slot;
}

void TDList::PushFront(int32_t value) {
  const int32_t s = NewSlot();
  // Take the reference only after NewSlot, which may resize items_ and move its elements.
  Item& it = items_[static_cast<size_t>(s)];
  it.value = value;
  it.prev = 0;
  it.next = head_;
  if (head_ != 0)
    items_[static_cast<size_t>(head_)].prev = s;
  else
    tail_ = s;
  head_ = s;
}

void TDList::PushBack(int32_t value) {
  const int32_t s = NewSlot();
  Item& it = items_[static_cast<size_t>(s)];
  it.value = value;
  it.next = 0;
  it.prev = tail_;
  if (tail_ != 0)
    items_[static_cast<size_t>(tail_)].next = s;
  else
    head_ = s;
  tail_ = s;
}

int32_t TDList::PopFront() {
  if (head_ == 0) return 0;
  const int32_t s = head_;
  // A copy is needed, since FreeSlot overwrites the item before its value is returned.
  const Item it = items_[static_cast<size_t>(s)];
  head_ = it.next;
  if (head_ != 0)
    items_[static_cast<size_t>(head_)].prev = 0;
  else
    tail_ = 0;
  FreeSlot(s);
  return it.value;
}

void TDList::PopBack() {
  if (tail_ == 0) return;
  const int32_t s = tail_;
  tail_ = items_[static_cast<size_t>(s)].prev;
  if (tail_ != 0)
    items_[static_cast<size_t>(tail_)].next = 0;
  else
    head_ = 0;
  FreeSlot(s);
}

// The peeks return 0 when there is no such entry, which looks the same as a stored 0.
int32_t TDList::PeekFront() const { return head_ == 0 ? 0 : items_[static_cast<size_t>(head_)].value; }
int32_t TDList::PeekBack() const { return tail_ == 0 ? 0 : items_[static_cast<size_t>(tail_)].value; }

int32_t TDList::PeekSecond() const {
  if (head_ == 0) return 0;
  const int32_t s = items_[static_cast<size_t>(head_)].next;
  return s == 0 ? 0 : items_[static_cast<size_t>(s)].value;
}

int32_t TDList::PeekSecondLast() const {
  if (tail_ == 0) return 0;
  const int32_t s = items_[static_cast<size_t>(tail_)].prev;
  return s == 0 ? 0 : items_[static_cast<size_t>(s)].value;
}

// ---------------------------------------------------------------- TStepList

TStepList::TStepList() : steps_(10) {}

// Keeps steps ascending and drops exact duplicates. last_ is the index of the last step, not a
// count. Adding 3 to 1, 2, 5 gives at = 2, so 5 moves to index 3 and 3 takes its place.
void TStepList::Add(double step) {
  for (int32_t i = 0; i <= last_; ++i)
    if (steps_[static_cast<size_t>(i)] == step) return;
  if (last_ + 1 >= Capacity()) steps_.resize(steps_.size() + 10);
  int32_t at = 0;
  while (at <= last_ && steps_[static_cast<size_t>(at)] < step) ++at;
  // Runs from the top down so that no step is overwritten before it has been moved.
  for (int32_t i = last_; i >= at; --i) steps_[static_cast<size_t>(i) + 1] = steps_[static_cast<size_t>(i)];
  steps_[static_cast<size_t>(at)] = step;
  ++last_;
}

// ---------------------------------------------------------------- POI lists

void TPOIList::Grow() { items_.resize(static_cast<size_t>(ListGrowth(Capacity()))); }

int32_t TPOIList::Add(const TPOI& poi) {
  if (count_ == Capacity()) {
    if (count_ == 2147483647) throw std::length_error("POI list full");
    Grow();
  }
  items_[static_cast<size_t>(count_)] = poi;
  // longest_ follows the greatest text length in bytes, capped to fit int32_t.
  const int32_t len = static_cast<int32_t>(std::min<size_t>(poi.text.size(), 2147483647));
  if (len > longest_) longest_ = len;
  return count_++;
}

void TPOIList::SetCapacity(int32_t n) {
  if (n < 0) return;
  if (count_ > n) count_ = n;
  items_.resize(static_cast<size_t>(n));
  items_.shrink_to_fit();
}

TPOIBinTree::~TPOIBinTree() = default;

void TPOIBinTree::SetMaxLink(int32_t n) {
  assert(n > 0);
  if (n <= 0 || n == maxLink_) return;
  maxLink_ = n;
  // One extra bit makes link n itself a valid index.
  present_.ResizeKeep(static_cast<size_t>(n) + 1);
}

bool TPOIBinTree::Find(int32_t link, const TPOIBinTreeNode*& node) const {
  node = nullptr;
  // The bitmap rejects links without POIs before any tree walk.
  if (present_.Empty() || !present_.Get(link)) return false;
  const TPOIBinTreeNode* n = root_;
  while (n) {
    const int32_t k = n->Key();
    if (link == k) {
      node = n;
      return true;
    }
    n = link < k ? n->left_ : n->right_;
  }
  return false;
}

// Returns true if the link already had a node. Size the bitmap with SetMaxLink first, as nothing
// here does so.
bool TPOIBinTree::Insert(const TPOI& poi) {
  struct Links {
    TPOIBinTreeNode*& Left(TPOIBinTreeNode* n) { return n->left_; }
    TPOIBinTreeNode*& Right(TPOIBinTreeNode* n) { return n->right_; }
    int8_t& Balance(TPOIBinTreeNode* n) { return n->balance_; }
  };
  // A POI of a link that has a node joins that node's list.
  struct Place {
    TPOIBinTree& t;
    const TPOI& poi;
    bool had = false;
    // Has a side effect: on a match it adds the POI to the node, so it must meet the matching node
    // just once per insertion.
    int Compare(TPOIBinTreeNode* n) {
      if (poi.link == n->Key()) {
        n->Add(poi);
        had = true;
        return 0;
      }
      return poi.link < n->Key() ? -1 : 1;
    }
    TPOIBinTreeNode* Create() {
      // The tree holds raw pointers to these nodes, so nodes_ must not move its elements as it
      // grows.
      TPOIBinTreeNode* n = &t.nodes_.emplace_back(poi);
      t.bytes_ += sizeof(TPOIBinTreeNode);
      return n;
    }
  };
  present_.Set(poi.link);
  Links links;
  Place place{*this, poi};
  bool grew = false;
  root_ = avl::Insert(links, root_, place, grew);
  const int32_t len = static_cast<int32_t>(std::min<size_t>(poi.text.size(), 2147483647));
  if (len > longest_) longest_ = len;
  bytes_ += sizeof(TPOI) + poi.text.capacity();
  return place.had;
}

void TPOIcostList::Grow() { items_.resize(static_cast<size_t>(ListGrowth(Capacity()))); }

int32_t TPOIcostList::Add(const TPOIcost& rec) {
  if (count_ == Capacity()) {
    if (count_ == 2147483647) throw std::length_error("POI cost list full");
    Grow();
  }
  items_[static_cast<size_t>(count_)] = rec;
  return count_++;
}

void TPOIcostList::Clear() {
  std::vector<TPOIcost>().swap(items_);
  count_ = 0;
}

void TPOIcostList::SetCapacity(int32_t n) {
  if (n < 0) return;
  if (count_ > n) count_ = n;
  items_.resize(static_cast<size_t>(n));
  items_.shrink_to_fit();
}

// Orders the live entries by cost alone; the bounds passed are inclusive.
void TPOIcostList::Sort() {
  if (count_ > 1) QXQuickSort(items_.data(), 0, count_ - 1, [](const TPOIcost& r) { return r.cost; });
}

// ---------------------------------------------------------------- utility routines

void GetExeFileName(std::string& name) { name = platform::ProgramPath(); }
void GetExeFolder(std::string& folder) { folder = platform::ProgramFolder(); }
uint32_t GetMsClock() { return platform::MsClock(); }

void FillSingles(float* p, int64_t n, float x) {
  // A count of zero or less writes nothing; a negative one would put the end before the start.
  if (n > 0) std::fill(p, p + n, x);
}
void FillInts(int32_t* p, int64_t n, int32_t v) {
  if (n > 0) std::fill(p, p + n, v);
}
void FillSmallInts(int16_t* p, int64_t n, int16_t v) {
  if (n > 0) std::fill(p, p + n, v);
}

}  // namespace qx
