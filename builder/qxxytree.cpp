/*
 * Keeps one record per distinct (x, y) in a height-balanced tree and numbers the records so that
 * the highest valencies come first. Insert fills the tree; Number then builds the class table and
 * assigns the numbers that Find returns. The writers walk the same tree and pick the records of
 * one valency.
 */
#include "builder/qxxytree.h"

#include <algorithm>
#include <new>

#include "builder/qxbuildwriters.h"
#include "common/qxavl.h"
#include "engine/qxnetformat.h"
#include "gis/qxgiswriter.h"

namespace qx::builder {

TXYTree::TXYTree(int64_t key) : coder_(key) {}

// Numbers start at 1 because 0 marks a missing child. count_ moves only after the chunk exists, so
// a failed allocation leaves it unchanged.
int32_t TXYTree::NewRecord() {
  if (count_ == 2147483647) throw std::length_error("node tree full");
  const int32_t r = count_ + 1;
  const int32_t chunk = r >> kChunkBits;
  while (lastChunk_ < chunk) {
    chunks_.push_back(std::unique_ptr<TRecord[]>(new TRecord[kChunkSize]));
    ++lastChunk_;
  }
  count_ = r;
  return r;
}

int32_t TXYTree::Insert(const TFloatPoint& point, int32_t value, uint8_t mode) {
  // The tree's view for the balancing, and the key with what a repeated point does.
  struct Links {
    TXYTree& t;
    int32_t& Left(int32_t r) { return t.Rec(r).left; }
    int32_t& Right(int32_t r) { return t.Rec(r).right; }
    int8_t& Balance(int32_t r) { return t.Rec(r).balance; }
  };
  struct Place {
    TXYTree& t;
    double x, y;
    int32_t value;
    uint8_t mode;
    int Compare(int32_t r) {
      TRecord& here = t.Rec(r);
      if (here.x == x && here.y == y) {
        // A repeat adds no record. The count is raised before the test, so a point over the limit
        // stays over it and Number reports it too.
        if (mode == 0) {
          ++here.valency;
          if (here.valency > netformat::kMaxValency) throw ETooManyLinks();
          t.maxValency_ = std::max(t.maxValency_, here.valency);
        } else if (here.valency != value) {
          here.valency = 0;
        }
        return 0;
      }
      // 1 means the new point sorts after the record; Find uses the same order and would miss
      // records if the two differed.
      return here.x < x || (here.x == x && here.y < y) ? 1 : -1;
    }
    int32_t Create() {
      const int32_t n = t.NewRecord();
      TRecord& rec = t.Rec(n);
      rec = TRecord{};
      rec.x = x;
      rec.y = y;
      rec.valency = value;
      return n;
    }
  };
  try {
    Links links{*this};
    Place place{*this, point.x, point.y, value, mode};
    bool grew = false;
    root_ = avl::Insert(links, root_, place, grew);
    return 0;
  } catch (const ETooManyLinks&) {
    return err::TooManyLinks;
  } catch (const std::bad_alloc&) {
    return err::OutOfMemory;
  } catch (...) {
    return err::General;
  }
}

int32_t TXYTree::Find(const TFloatPoint& point) const {
  int32_t r = root_;
  while (r != 0) {
    const TRecord& rec = Record(r);
    if (rec.x == point.x && rec.y == point.y) return rec.number;
    r = (rec.x < point.x || (rec.x == point.x && rec.y < point.y)) ? rec.right : rec.left;
  }
  return 0;
}

template <typename Fn>
void TXYTree::InOrder(int32_t r, Fn&& fn) const {
  while (r != 0) {
    const TRecord& rec = Record(r);
    InOrder(rec.left, fn);
    fn(r);
    r = rec.right;  // the right subtree without a further level of recursion
  }
}

int32_t TXYTree::Number() {
  // Insert raises maxValency_ for repeats only, so a larger starting value is found by this scan.
  int32_t V = maxValency_;
  for (int32_t r = 1; r <= count_; ++r) {
    const int32_t v = Record(r).valency;
    if (v > netformat::kMaxValency) return err::TooManyLinks;
    V = std::max(V, v);
  }
  classes_.assign(static_cast<size_t>(V) + 2, TClass{});
  for (int32_t r = 1; r <= count_; ++r) {
    const int32_t v = Record(r).valency;
    if (v > 0) ++classes_[static_cast<size_t>(v)].count;
  }
  // With 4, 1 and 2 nodes of valency 1, 2 and 3, C becomes 7, 3, 2 and B becomes 8, 6, 0. Entry V
  // + 1 is zero, so the top class needs no special case.
  for (int32_t i = V; i >= 1; --i) {
    TClass& c = classes_[static_cast<size_t>(i)];
    const TClass& up = classes_[static_cast<size_t>(i) + 1];
    c.C = up.C + c.count;
    c.B = up.B + up.count * (i + 1);
  }
  maxValency_ = V;
  nextNumber_ = 1;
  // One full walk per class; in the same example valency 3 gets numbers 1 and 2, valency 2 gets 3.
  for (int32_t i = V; i >= 1; --i)
    InOrder(root_, [&](int32_t r) {
      if (Record(r).valency == i) Rec(r).number = nextNumber_++;
    });
  return 0;
}

void TXYTree::Visit(int32_t value, const std::function<void(const TRecord&)>& fn) const {
  InOrder(root_, [&](int32_t r) {
    if (Record(r).valency == value) fn(Record(r));
  });
}

void TXYTree::WriteCoords(const std::function<void(const void*, size_t)>& write, int32_t valencyClass) {
  Visit(valencyClass, [&](const TRecord& rec) {
    // A braced list is evaluated left to right, so x is encoded before y.
    const int64_t xy[2] = {EncodeDouble(coder_, rec.x), EncodeDouble(coder_, rec.y)};
    write(xy, 16);
  });
}

void TXYTree::WritePoints(TGISWrite& writer, int32_t valencyClass) const {
  Visit(valencyClass, [&](const TRecord& rec) { writer.WritePoint("0", rec.x, rec.y); });
}

int32_t TXYTree::Height() const {
  // A std::function, since the lambda has to call itself.
  std::function<int32_t(int32_t)> h = [&](int32_t r) -> int32_t {
    if (r == 0) return 0;
    return 1 + std::max(h(Record(r).left), h(Record(r).right));
  };
  return h(root_);
}

}  // namespace qx::builder
