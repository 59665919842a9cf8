#include "builder/qxxytree.h"

#include <algorithm>
#include <new>

#include "builder/qxbuildwriters.h"
#include "gis/qxgiswriter.h"
#include "engine/qxnetformat.h"

namespace qx::builder {

namespace {
int32_t Bal(uint8_t b) { return b == 255 ? -1 : b; }
uint8_t Stored(int32_t b) { return b < 0 ? 255 : static_cast<uint8_t>(b); }
}  // namespace

TXYTree::TXYTree(int64_t key) : coder_(key) {}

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

int32_t TXYTree::RotateLeft(int32_t r) {
  const int32_t c = Rec(r).right;
  Rec(r).right = Rec(c).left;
  Rec(c).left = r;
  return c;
}

int32_t TXYTree::RotateRight(int32_t r) {
  const int32_t c = Rec(r).left;
  Rec(r).left = Rec(c).right;
  Rec(c).right = r;
  return c;
}

int32_t TXYTree::InsertAt(int32_t r, double x, double y, int32_t value, uint8_t mode, bool& grew) {
  if (r == 0) {
    const int32_t n = NewRecord();
    TRecord& rec = Rec(n);
    rec = TRecord{};
    rec.x = x;
    rec.y = y;
    rec.valency = value;
    grew = true;
    return n;
  }
  TRecord& here = Rec(r);
  if (here.x == x && here.y == y) {
    if (mode == 0) {
      ++here.valency;
      if (here.valency > netformat::kMaxValency) throw ETooManyLinks();
      maxValency_ = std::max(maxValency_, here.valency);
    } else if (here.valency != value) {
      here.valency = 0;
    }
    grew = false;
    return r;
  }
  if (here.x < x || (here.x == x && here.y < y)) {
    const int32_t child = InsertAt(here.right, x, y, value, mode, grew);
    Rec(r).right = child;
    if (!grew) return r;
    switch (Bal(Rec(r).balance)) {
      case -1:
        Rec(r).balance = 0;
        grew = false;
        return r;
      case 0:
        Rec(r).balance = Stored(1);
        return r;
      default: {
        grew = false;
        if (Bal(Rec(child).balance) == 1) {
          Rec(r).balance = 0;
          Rec(child).balance = 0;
          return RotateLeft(r);
        }
        const int32_t g = Rec(child).left;
        const int32_t gb = Bal(Rec(g).balance);
        Rec(r).right = RotateRight(child);
        const int32_t top = RotateLeft(r);
        Rec(r).balance = Stored(gb == 1 ? -1 : 0);
        Rec(child).balance = Stored(gb == -1 ? 1 : 0);
        Rec(top).balance = 0;
        return top;
      }
    }
  }
  const int32_t child = InsertAt(here.left, x, y, value, mode, grew);
  Rec(r).left = child;
  if (!grew) return r;
  switch (Bal(Rec(r).balance)) {
    case 1:
      Rec(r).balance = 0;
      grew = false;
      return r;
    case 0:
      Rec(r).balance = Stored(-1);
      return r;
    default: {
      grew = false;
      if (Bal(Rec(child).balance) == -1) {
        Rec(r).balance = 0;
        Rec(child).balance = 0;
        return RotateRight(r);
      }
      const int32_t g = Rec(child).right;
      const int32_t gb = Bal(Rec(g).balance);
      Rec(r).left = RotateLeft(child);
      const int32_t top = RotateRight(r);
      Rec(r).balance = Stored(gb == -1 ? 1 : 0);
      Rec(child).balance = Stored(gb == 1 ? -1 : 0);
      Rec(top).balance = 0;
      return top;
    }
  }
}

int32_t TXYTree::Insert(const TFloatPoint& point, int32_t value, uint8_t mode) {
  try {
    bool grew = false;
    root_ = InsertAt(root_, point.x, point.y, value, mode, grew);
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
  for (int32_t i = V; i >= 1; --i) {
    TClass& c = classes_[static_cast<size_t>(i)];
    const TClass& up = classes_[static_cast<size_t>(i) + 1];
    c.C = up.C + c.count;
    c.B = up.B + up.count * (i + 1);
  }
  maxValency_ = V;
  nextNumber_ = 1;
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
    const int64_t xy[2] = {EncodeDouble(coder_, rec.x), EncodeDouble(coder_, rec.y)};
    write(xy, 16);
  });
}

void TXYTree::WritePoints(TGISWrite& writer, int32_t valencyClass) const {
  Visit(valencyClass, [&](const TRecord& rec) { writer.WritePoint("0", rec.x, rec.y); });
}

int32_t TXYTree::Height() const {
  std::function<int32_t(int32_t)> h = [&](int32_t r) -> int32_t {
    if (r == 0) return 0;
    return 1 + std::max(h(Record(r).left), h(Record(r).right));
  };
  return h(root_);
}

}  // namespace qx::builder
