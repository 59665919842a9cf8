// External link identifiers (index.bin): records of (link index in key order, key of the link in
// link order), searched by bisection over the first column.
#include <cstring>
#include <new>

#include "common/qxascii.h"
#include "engine/qxnetformat.h"
#include "common/qxtypes.h"
#include "engine/qxutil2.h"

namespace qx {

namespace {
// Roughly 1 MiB per read while Open checks the file, so an uncached index never has to fit in
// memory whole.
constexpr size_t kScanChunk = size_t(1) << 20;

using ascii::Trim;
}  // namespace

// Reads leading blanks, one optional sign and digits up to the first other character; text without
// digits gives 0.
int32_t TExternID::ParseIntegerKey(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  // The negative limit is one larger, so -2147483648 parses in full.
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int64_t next = value * 10 + (text[i] - '0');
    // The digit that would pass the limit ends the number and the digits before it stand:
    // 2147483648 gives 214748364.
    if (next > limit) break;
    value = next;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

void TExternID::Close() {
  open_ = false;
  cached_ = false;
  W_ = 0;
  K_ = 4;
  records_ = 0;
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<unsigned char>().swap(data_);
  file_.Close();
}

int32_t TExternID::Open(bool cached, const std::string& directory, int64_t linkCount) {
  // This return looks at neither the directory nor the link count, so Close must come first when
  // switching an uncached index to another network.
  if (open_ && !cached_ && !cached) return err::NoError;
  Close();
  // Everything is read into locals and the members are set after the last check, so a failed Open
  // leaves the index closed.
  try {
    platform::ReadFile f;
    if (!f.Open(directory + netformat::kIndexFile)) return err::FileError;
    const int64_t size = f.Size();
    if (size < 0) return err::FileError;
    int32_t w = 0;
    if (size < 4) return err::LoadFailed;
    if (!f.ReadExactAt(0, &w, 4)) return err::FileError;
    if (w < 0 || w > netformat::kMaxExternIdWidth) return err::LoadFailed;
    // Width 0 marks 4-byte integer keys, any other width text keys of that many bytes. With w = 10
    // a record takes 14 bytes, so 3 records make a file of 4 + 42 = 46 bytes.
    const int32_t k = w == 0 ? 4 : w;
    const int64_t record = k + 4;
    if ((size - 4) % record != 0) return err::LoadFailed;
    const int64_t records = (size - 4) / record;
    if (records != linkCount || records > 2147483647) return err::LoadFailed;

    // Every entry of the order column must name a record: the search follows it blindly.
    std::vector<unsigned char> all;
    if (cached) all.resize(static_cast<size_t>(size));
    std::vector<unsigned char> chunk;
    // The extra record keeps a pass from being empty; 8-byte records give 131073 per pass.
    const int64_t perChunk = static_cast<int64_t>(kScanChunk) / record + 1;
    for (int64_t r = 0; r < records; r += perChunk) {
      const int64_t n = std::min(perChunk, records - r);
      unsigned char* dst;
      if (cached) {
        dst = all.data() + 4 + r * record;
      } else {
        chunk.resize(static_cast<size_t>(n * record));
        dst = chunk.data();
      }
      if (!f.ReadExactAt(4 + r * record, dst, static_cast<size_t>(n * record))) return err::FileError;
      for (int64_t i = 0; i < n; ++i) {
        int32_t idx;
        std::memcpy(&idx, dst + i * record, 4);
        if (idx < 0 || idx >= records) return err::LoadFailed;
      }
    }
    W_ = w;
    K_ = k;
    records_ = records;
    cached_ = cached;
    if (cached) {
      // The scan began at offset 4, so the width is put back here. The cache then mirrors the file
      // byte for byte and Read can use the same offsets in both modes.
      std::memcpy(all.data(), &w, 4);
      data_.swap(all);
    } else {
      file_ = std::move(f);
    }
    open_ = true;
    return err::NoError;
  } catch (const std::bad_alloc&) {
    Close();
    return err::OutOfMemory;
  } catch (...) {
    Close();
    return err::General;
  }
}

bool TExternID::Read(int64_t offset, void* buffer, size_t count) const {
  if (cached_) {
    if (offset < 0 || static_cast<uint64_t>(offset) + count > data_.size()) return false;
    std::memcpy(buffer, data_.data() + offset, count);
    return true;
  }
  return file_.ReadExactAt(offset, buffer, count);
}

// Bisects the order column, then fetches the key of the link it names. Returns the 1-based link, 0
// when no key matches, or an error code. With 8-byte records, mid = 2 reads the index at offset
// 20; if that is 0, the key is at offset 8.
int32_t TExternID::ExternToIntern(const std::string& id) const {
  if (!open_) return err::ExternIdNotOpen;
  const int64_t record = K_ + 4;
  const int32_t value = W_ == 0 ? ParseIntegerKey(id) : 0;
  unsigned char key[netformat::kMaxExternIdWidth];
  int64_t lo = 0, hi = records_ - 1;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    int32_t i;
    if (!Read(4 + mid * record, &i, 4)) return err::FileError;
    // The file was checked when opened; an uncached file changed since then is no index.
    if (i < 0 || i >= records_) return err::General;
    if (!Read(8 + static_cast<int64_t>(i) * record, key, static_cast<size_t>(K_))) return err::FileError;
    int cmp;  // key compared with the identifier
    if (W_ == 0) {
      int32_t k;
      std::memcpy(&k, key, 4);
      // Compared rather than subtracted, since the difference of two 32-bit keys can overflow.
      cmp = k < value ? -1 : k > value ? 1 : 0;
    } else {
      size_t len = 0;
      while (len < static_cast<size_t>(W_) && key[len] != 0) ++len;
      const size_t common = std::min(len, id.size());
      cmp = std::memcmp(key, id.data(), common);
      // On an equal prefix the shorter text sorts first, so "A1" precedes "A10". The order column
      // must follow this same bytewise order or the bisection misses keys.
      if (cmp == 0) cmp = len < id.size() ? -1 : len > id.size() ? 1 : 0;
    }
    if (cmp == 0) return i + 1;
    if (cmp > 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return 0;
}

// Leaves the id empty when the index is closed, the link is out of range or the read fails. No
// search is needed, as keys lie in link order: with 8-byte records link 3 has its key at offset
// 24.
void TExternID::InternToExtern(int32_t link, std::string& id) const {
  id.clear();
  if (!open_ || link < 1 || link > records_) return;
  unsigned char key[netformat::kMaxExternIdWidth];
  if (!Read(8 + static_cast<int64_t>(link - 1) * (K_ + 4), key, static_cast<size_t>(K_))) return;
  if (W_ == 0) {
    int32_t k;
    std::memcpy(&k, key, 4);
    id = std::to_string(k);
    return;
  }
  size_t len = 0;
  while (len < static_cast<size_t>(W_) && key[len] != 0) ++len;
  id = Trim(std::string(reinterpret_cast<const char*>(key), len));
}

}  // namespace qx
