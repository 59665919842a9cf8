// Reading of binary source files that may be truncated or damaged: every read is checked against
// the file's size, and a read that the file cannot satisfy raises EStreamError (which a network
// build reports as err::FileError) instead of returning made-up bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform/qxplatform.h"

namespace qx::builder {

class TSourceFile {
 public:
  // Opens the file read-only (others may read, not write); EStreamError when it cannot.
  void Open(const std::string& path);
  const std::string& Path() const { return path_; }
  // Size when opened.
  int64_t Size() const { return size_; }
  bool Contains(int64_t offset, int64_t count) const {
    return offset >= 0 && count >= 0 && offset <= size_ && count <= size_ - offset;
  }

  // Exactly `count` bytes at `offset`, through a window of the file (sources are read mostly
  // forwards); EStreamError when they lie outside the file or cannot be read.
  void Read(int64_t offset, void* data, size_t count) {
    // Most reads are small and lie inside the window: those are copied right here.
    if (count > 0 && count <= windowUsed_ && offset >= windowStart_ &&
        static_cast<uint64_t>(offset - windowStart_) <= windowUsed_ - count) {
      std::memcpy(data, window_.data() + (offset - windowStart_), count);
      return;
    }
    ReadThroughWindow(offset, data, count);
  }

  template <typename T>
  T Get(int64_t offset) {
    T v;
    Read(offset, &v, sizeof(T));
    return v;
  }
  // A big-endian Int32 (the shapefile's file and record headers).
  int32_t GetBigInt32(int64_t offset);

 private:
  void ReadThroughWindow(int64_t offset, void* data, size_t count);

  platform::ReadFile file_;
  std::string path_;
  int64_t size_ = 0;
  std::vector<unsigned char> window_;
  int64_t windowStart_ = 0;
  size_t windowUsed_ = 0;
};

// The path of a source file: `stem` + `extension` (lower case) when that file exists, else with the
// extension in upper case when that one exists (sources copied from other systems), else the lower
// case name (whose opening then fails with its name in the message).
std::string SourcePath(const std::string& stem, const std::string& extension);

// Round(span * share), the progress of a reader's pass in thousandths.
int32_t ProgressShare(int32_t span, double share);

}  // namespace qx::builder
