// Road-name pairs: roadnumberNN.bin (coded name number per link) and roadnameNN.bin (plain,
// fixed-width name records).
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/qxinout.h"
#include "engine/qxnetformat.h"
#include "common/qxtypes.h"

namespace qx {

// Loads a pair of files that give each link a name number and each number a fixed-width name, then
// answers lookups by link or by number. Open reads the number table into memory, works out the
// highest number and the record width, and holds the names in memory or leaves their file open to
// be read per lookup. Lookups rest on the state that Open sets as its last step, and Close empties
// that state, so a failed Open leaves the object closed.
void TRoadFile::Close() {
  open_ = false;
  cached_ = false;
  count_ = M_ = R_ = 0;
  // Swapping with a temporary gives the memory back, which clearing need not do.
  BigVector<int32_t>().swap(numbers_);
  std::vector<char>().swap(names_);
  file_.Close();
}

int32_t TRoadFile::Open(const std::string& directory, bool cached, int32_t linkCount, int32_t number, int32_t key) {
  Close();
  if (number < 1 || number > netformat::kRoadFilePairs) return err::OutOfBounds;
  const std::string numberPath = directory + netformat::RoadNumberFileName(number);
  const std::string namePath = directory + netformat::RoadNameFileName(number);
  if (!platform::FileExists(numberPath) || !platform::FileExists(namePath)) return err::LoadFailed;
  try {
    platform::ReadFile numbersFile, namesFile;
    if (!numbersFile.Open(numberPath) || !namesFile.Open(namePath)) return err::LoadFailed;
    const int64_t size = numbersFile.Size();
    if (size < 0) return err::LoadFailed;
    // Both tests are needed: for 3 links, 13 bytes also divide to 3 but leave a remainder.
    if (size / 4 != linkCount || size % 4 != 0) return err::RecordCount;
    BigVector<int32_t> numbers(static_cast<size_t>(linkCount));
    if (linkCount > 0 && !numbersFile.ReadExactAt(0, numbers.data(), 4 * static_cast<size_t>(linkCount)))
      return err::LoadFailed;
    numbersFile.Close();
    if (key != 0) {
      T32EnCoder coder(key);
      coder.CodeBlock32(numbers.data(), numbers.size());
    }
    int32_t M = 0;
    for (int32_t v : numbers) M = std::max(M, v);

    const int64_t nameSize = namesFile.Size();
    if (nameSize < 0) return err::LoadFailed;
    int64_t R = 0;
    // The record width follows from the file size: 1200 bytes with highest number 30 give 40 bytes
    // per name.
    if (M > 0) {
      // Every number 1..M needs a record of at least one byte, and no name is wider than 1000.
      R = nameSize / M;
      if (R < 1 || R > netformat::kMaxRoadNameWidth) return err::LoadFailed;
    }
    std::vector<char> names;
    if (cached) {
      names.resize(static_cast<size_t>(R * M));
      if (!names.empty() && !namesFile.ReadExactAt(0, names.data(), names.size())) return err::LoadFailed;
      namesFile.Close();
    }
    // Members change from here on, after the reads have succeeded.
    numbers_.swap(numbers);
    names_.swap(names);
    if (!cached) file_ = std::move(namesFile);
    count_ = linkCount;
    M_ = M;
    R_ = static_cast<int32_t>(R);
    cached_ = cached;
    open_ = true;
    return err::NoError;
  } catch (const std::bad_alloc&) {
    Close();
    return err::OutOfMemory;
  } catch (const std::invalid_argument&) {
    Close();
    return err::OutOfBounds;  // a negative key
  }
}

int32_t TRoadFile::GetNumber(int32_t link) const {
  if (!open_ || link < 1 || link > count_) return 0;
  return numbers_[static_cast<size_t>(link) - 1];
}

void TRoadFile::GetName(int32_t link, std::string& name) const { GetNameByNumber(GetNumber(link), name); }

void TRoadFile::GetNameByNumber(int32_t n, std::string& name) const {
  name.clear();
  if (!open_ || n < 1 || n > M_) return;
  char buffer[netformat::kMaxRoadNameWidth + 1];
  const int64_t offset = static_cast<int64_t>(n - 1) * R_;
  if (cached_) {
    std::memcpy(buffer, names_.data() + offset, static_cast<size_t>(R_));
  } else if (!file_.ReadExactAt(offset, buffer, static_cast<size_t>(R_))) {
    return;
  }
  // The buffer has one spare byte, so a name that fills its whole record still gets an end.
  buffer[R_] = 0;
  name.assign(buffer, std::strlen(buffer));
}

}  // namespace qx
