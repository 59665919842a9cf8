// Link shapes (coord3.bin): an offset table of one Int32 per link, then 16 bytes per inner point;
// every word is coded at its own word index.
#include <cmath>
#include <cstring>
#include <new>

#include "engine/qxinout.h"
#include "engine/qxnetformat.h"
#include "common/qxtypes.h"

namespace qx {

// Checks and decodes the offset table at opening, turns it into point indexes, and then hands out
// the inner points of a link by its 1-based number. Open either decodes all points into memory or
// keeps the file for later reads, and ReadPoints hides that choice from the methods that copy
// points out. Open must come first; Close returns the object to its empty state and also undoes an
// Open that fails halfway.
void TCoord3Read::Close() {
  open_ = false;
  cached_ = false;
  linkCount_ = 0;
  BigVector<uint32_t>().swap(start_);
  BigVector<double>().swap(points_);
  file_.Close();
}

int32_t TCoord3Read::Open(const std::string& directory, bool cached, int64_t linkCount) {
  Close();
  const std::string path = directory + netformat::kCoord3File;
  // A missing file is no error: the object stays closed, and PointCount then gives 0 for any link.
  if (!platform::FileExists(path)) return err::NoError;
  platform::ReadFile f;
  if (!f.Open(path)) return err::NoError;
  try {
    const int64_t size = f.Size();
    const int64_t L = linkCount;
    // Offsets are byte positions held in 32 bits; the table alone takes 4 L bytes.
    if (L < 1 || size < 4 * L || size > 0xFFFFFFFFLL) return err::LoadFailed;
    BigVector<uint32_t> table(static_cast<size_t>(L));
    if (!f.ReadExactAt(0, table.data(), 4 * static_cast<size_t>(L))) return err::LoadFailed;
    coder_.CodeBlock(table.data(), table.size(), 0);
    const uint64_t base = 4 * static_cast<uint64_t>(L);
    if (table[0] != base || (static_cast<uint64_t>(size) - base) % 16 != 0) return err::LoadFailed;
    start_.resize(static_cast<size_t>(L) + 1);
    for (int64_t k = 0; k < L; ++k) {
      const uint64_t off = table[static_cast<size_t>(k)];
      const uint64_t next = k + 1 < L ? table[static_cast<size_t>(k) + 1] : static_cast<uint64_t>(size);
      if (off < base || next < off || next > static_cast<uint64_t>(size) || (off - base) % 16 != 0) {
        Close();
        return err::LoadFailed;
      }
      // Link k + 1 owns the points from start_[k] up to, not including, start_[k + 1]. With 3
      // links and 92 bytes the base is 12; offsets 12, 44, 44 give 0, 2, 2 and the end entry 5, so
      // the links have 2, 0 and 3 points.
      start_[static_cast<size_t>(k)] = static_cast<uint32_t>((off - base) / 16);
    }
    const int64_t total = (size - static_cast<int64_t>(base)) / 16;
    start_[static_cast<size_t>(L)] = static_cast<uint32_t>(total);
    linkCount_ = static_cast<int32_t>(L);
    if (cached) {
      points_.resize(2 * static_cast<size_t>(total));
      if (total > 0 && !f.ReadExactAt(static_cast<int64_t>(base), points_.data(), 16 * static_cast<size_t>(total))) {
        Close();
        return err::LoadFailed;
      }
      // The table fills words 0..L - 1, so the first point word has index L; a point takes four
      // words.
      coder_.CodeBlock(points_.data(), 4 * static_cast<size_t>(total), L);
      for (double v : points_)
        if (!std::isfinite(v)) {
          Close();
          return err::LoadFailed;
        }
    } else {
      // Uncached points are not checked here but in ReadPoints, each time they are read.
      file_ = std::move(f);
    }
    cached_ = cached;
    open_ = true;
    return err::NoError;
  } catch (const std::bad_alloc&) {
    Close();
    return err::OutOfMemory;
  }
}

int32_t TCoord3Read::PointCount(int32_t link) const {
  if (!open_ || link < 1 || link > linkCount_) return 0;
  return static_cast<int32_t>(start_[static_cast<size_t>(link)] - start_[static_cast<size_t>(link) - 1]);
}

int32_t TCoord3Read::ReadPoints(int64_t first, int64_t count, void* xy) const {
  if (count <= 0) return 0;
  if (cached_) {
    std::memcpy(xy, points_.data() + 2 * first, 16 * static_cast<size_t>(count));
    return 0;
  }
  // With 3 links, point 2 lies at byte 12 + 32 = 44, so its decoding starts at word 11.
  const int64_t offset = 4 * static_cast<int64_t>(linkCount_) + 16 * first;
  if (!file_.ReadExactAt(offset, xy, 16 * static_cast<size_t>(count))) return err::FileError;
  coder_.CodeBlock(xy, 4 * static_cast<size_t>(count), offset / 4);
  const auto* bytes = static_cast<const unsigned char*>(xy);
  for (int64_t i = 0; i < 2 * count; ++i) {
    double v;
    std::memcpy(&v, bytes + 8 * i, 8);
    if (!std::isfinite(v)) return err::General;
  }
  return 0;
}

// The object must be open and link within 1..linkCount_; neither is checked here. xy points into
// the cache or into buffer, so it holds only until Close or the next change of buffer.
int32_t TCoord3Read::InnerPoints(int32_t link, const double*& xy, std::vector<double>& buffer) const {
  const int64_t first = start_[static_cast<size_t>(link) - 1];
  const int64_t n = static_cast<int64_t>(start_[static_cast<size_t>(link)]) - first;
  if (cached_) {
    xy = points_.data() + 2 * first;
    return static_cast<int32_t>(n);
  }
  if (buffer.size() < static_cast<size_t>(2 * n)) buffer.resize(static_cast<size_t>(2 * n));
  if (int32_t rc = ReadPoints(first, n, buffer.data()); rc != 0) return rc;
  xy = buffer.data();
  return static_cast<int32_t>(n);
}

int32_t TCoord3Read::GetPoints(int32_t link, TSegments& segments) const {
  if (!open_ || link < 1 || link > linkCount_) return err::NoCoord3;
  const int64_t first = start_[static_cast<size_t>(link) - 1];
  const int64_t n = static_cast<int64_t>(start_[static_cast<size_t>(link)]) - first;
  segments.EnsureCapacity(static_cast<int32_t>(n + 1));
  static_assert(sizeof(TFloatPoint) == 16, "points are two packed doubles");
  if (int32_t rc = ReadPoints(first, n, segments.Points.data() + 1); rc != 0) return rc;
  // Only slots 1..n were filled above; Count is one more than the inner points, so a link without
  // any gets 1.
  segments.Count = static_cast<int32_t>(n + 1);
  return err::NoError;
}

int32_t TCoord3Read::GetEndPoint(int32_t link, bool first, double& x, double& y) const {
  if (!open_ || link < 1 || link > linkCount_) return err::NotLoaded;
  const int64_t b = start_[static_cast<size_t>(link) - 1], e = start_[static_cast<size_t>(link)];
  // No inner points: x and y stay unchanged.
  if (e == b) return -1;
  double xy[2];
  if (int32_t rc = ReadPoints(first ? b : e - 1, 1, xy); rc != 0) return rc;
  x = xy[0];
  y = xy[1];
  return err::NoError;
}

uint64_t TCoord3Read::MemoryBytes() const {
  return start_.capacity() * sizeof(uint32_t) + points_.capacity() * sizeof(double);
}

}  // namespace qx
