// Output file of a GIS writer: the project's atomic file (common/platform/qxatomicfile.h) with
// the writers' failures raised as EGISError. A layer that fails or is never finished leaves no
// half-written file, and an older file of the same name stays intact until the new one is
// complete. Writers may seek back to patch headers before committing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/qxatomicfile.h"

namespace qx {

class TGISOutputFile {
 public:
  TGISOutputFile() = default;
  ~TGISOutputFile();
  TGISOutputFile(const TGISOutputFile&) = delete;
  TGISOutputFile& operator=(const TGISOutputFile&) = delete;

  // Starts the file for `path` (UTF-8); raises EGISError when it cannot be created. A file that
  // was open before is discarded.
  void Create(const std::string& path);
  bool IsOpen() const { return file_.IsOpen(); }
  const std::string& FinalPath() const { return file_.FinalPath(); }
  const std::string& TempPath() const { return file_.TempPath(); }

  // Each raises EGISError when the file is not open or the write fails.
  void Write(const void* data, size_t count);
  void Write(std::string_view text) { Write(text.data(), text.size()); }
  int64_t Position();
  void Seek(int64_t position);

  // Flushes, closes and moves the file to its final name (replacing an older file); raises
  // EGISError on failure, after discarding the temporary.
  void Commit();
  // Closes and removes the temporary; the final name is untouched.
  void Discard() noexcept;

 private:
  [[noreturn]] void Fail(const std::string& what);

  platform::AtomicFile file_;
};

// Writes the text's bytes as they are.
// A temporary name beside `finalPath` that nobody can guess in advance, so no planted file is
// ever reused.
std::string TempName(const std::string& finalPath);

void WriteText(TGISOutputFile& file, std::string_view text);
// Writes the text's bytes followed by CR LF.
void WriteTextLine(TGISOutputFile& file, std::string_view text);

}  // namespace qx
