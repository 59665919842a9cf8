// Plane and sphere geometry shared by the engine and the GIS output, and the external link
// identifier index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/qxplatform.h"
#include "gis/qxgeometry.h"
#include "gis/qxsegments.h"

namespace qx {

// ---------------------------------------------------------------- external identifiers

// The external-identifier index (index.bin): maps the source's identifiers of the links (integers
// or texts) to link numbers and back. Lookups use positional reads (uncached) or the memory copy
// (cached) and share no position, so any number of threads may look up at once.
class TExternID {
 public:
  TExternID() = default;
  TExternID(const TExternID&) = delete;
  TExternID& operator=(const TExternID&) = delete;

  // Opens Directory + "index.bin" for a network of `linkCount` links. 0; err::FileError when the
  // file cannot be opened or read; err::LoadFailed when its contents disagree with the format or
  // the network; err::OutOfMemory out of memory; err::General any other error. After an error the
  // index is closed. Opening uncached again while open uncached keeps the open file.
  int32_t Open(bool cached, const std::string& directory, int64_t linkCount);
  bool IsOpen() const { return open_; }
  void Close();

  // Link number of an identifier; 0 when not found; err::ExternIdNotOpen when not open;
  // err::FileError on a read error.
  int32_t ExternToIntern(const std::string& id) const;
  // Identifier of a link as text; empty when not open or the link is out of range.
  void InternToExtern(int32_t link, std::string& id) const;

  int32_t Width() const { return W_; }
  uint64_t MemoryBytes() const { return data_.capacity(); }

  // Decimal value of an identifier text for integer keys: leading blanks skipped, an optional
  // sign, digits up to the first other character; stops before the value would leave Int32.
  static int32_t ParseIntegerKey(const std::string& text);

 private:
  bool Read(int64_t offset, void* buffer, size_t count) const;

  bool open_ = false;
  bool cached_ = false;
  int32_t W_ = 0;
  int32_t K_ = 4;
  int64_t records_ = 0;
  std::vector<unsigned char> data_;  // cached: the whole file
  platform::ReadFile file_;          // uncached
};

}  // namespace qx
