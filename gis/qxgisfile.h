// Output file of a GIS writer. The file is written under a temporary name beside its final name
// and moved into place by Commit, so a layer that fails or is never finished leaves no
// half-written file and an older file of the same name stays intact until the new one is
// complete. Writers may seek back to patch headers before committing.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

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
  bool IsOpen() const { return stream_ != nullptr; }
  const std::string& FinalPath() const { return finalPath_; }
  const std::string& TempPath() const { return tempPath_; }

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

  std::unique_ptr<std::fstream> stream_;
  std::unique_ptr<char[]> buffer_;
  std::string finalPath_;
  std::string tempPath_;
};

// Writes the text's bytes as they are.
// A temporary name beside `finalPath` that nobody can guess in advance, so no planted file is
// ever reused.
std::string TempName(const std::string& finalPath);

void WriteText(TGISOutputFile& file, std::string_view text);
// Writes the text's bytes followed by CR LF.
void WriteTextLine(TGISOutputFile& file, std::string_view text);

}  // namespace qx
