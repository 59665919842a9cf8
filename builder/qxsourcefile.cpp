/*
 * Serves byte ranges of a source file from a 64 KiB window that begins at the last small read it
 * could not satisfy, so reads that move forwards rarely reach the disk. Open comes first, because
 * it sets the size that the window's refills are checked against. Two separate helpers choose a
 * path by the case of its extension and turn a share of a pass into progress units.
 */
#include "common/qxascii.h"
#include "builder/qxsourcefile.h"

#include <algorithm>

#include "engine/qxinout.h"
#include "engine/qxnetformat.h"

namespace qx::builder {

namespace {
constexpr size_t kWindow = size_t(1) << 16;

using ascii::Upper;
}  // namespace

void TSourceFile::Open(const std::string& path) {
  path_ = path;
  windowUsed_ = 0;
  windowStart_ = 0;
  if (!file_.Open(path)) throw EStreamError("Cannot open " + path + ": " + file_.Error());
  size_ = file_.Size();
  if (size_ < 0) throw EStreamError("Cannot read " + path + ": " + platform::LastErrorText());
}

void TSourceFile::ReadThroughWindow(int64_t offset, void* data, size_t count) {
  if (count == 0) return;
  if (!Contains(offset, static_cast<int64_t>(count)))
    throw EStreamError(path_ + " ends before offset " + std::to_string(offset) + " + " + std::to_string(count) +
                       " (file size " + std::to_string(size_) + ")");
  if (offset >= windowStart_ && offset + static_cast<int64_t>(count) <= windowStart_ + static_cast<int64_t>(windowUsed_)) {
    std::memcpy(data, window_.data() + (offset - windowStart_), count);
    return;
  }
  // More than 32768 bytes go straight to the caller's buffer, and the window keeps the small
  // records around them.
  if (count > kWindow / 2) {
    if (!file_.ReadExactAt(offset, data, count)) throw EStreamError("Cannot read " + path_ + ": " + file_.Error());
    return;
  }
  window_.resize(kWindow);
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kWindow), size_ - offset));
  // Emptied before the refill: a read that fails may leave the buffer partly overwritten, and the
  // old range would then pass for valid bytes.
  windowUsed_ = 0;
  if (!file_.ReadExactAt(offset, window_.data(), want)) throw EStreamError("Cannot read " + path_ + ": " + file_.Error());
  windowStart_ = offset;
  windowUsed_ = want;
  std::memcpy(data, window_.data(), count);
}

int32_t TSourceFile::GetBigInt32(int64_t offset) {
  unsigned char b[4];
  Read(offset, b, 4);
  return static_cast<int32_t>((static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                              (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]));
}

std::string SourcePath(const std::string& stem, const std::string& extension) {
  const std::string lower = stem + extension;
  if (platform::FileExists(lower)) return lower;
  const std::string upper = stem + Upper(extension);
  if (platform::FileExists(upper)) return upper;
  return lower;
}

int32_t ProgressShare(int32_t span, double share) {
  // The negated test also catches NaN, which `share < 0` would let through to the integer cast.
  if (!(share >= 0)) share = 0;
  if (share > 1) share = 1;
  return static_cast<int32_t>(netformat::RoundHalfEven(static_cast<double>(span) * share));
}

}  // namespace qx::builder
