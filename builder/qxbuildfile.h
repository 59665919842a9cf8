// Files of a network build: written under a temporary name beside their final name, readable and
// writable at any position while the build runs, and moved into place only when the build has
// succeeded. One POSIX and one Windows implementation; nothing else in the builder calls the
// operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qx::builder {

class TBuildFile {
 public:
  TBuildFile() = default;
  // Removes the temporary unless it was published.
  ~TBuildFile();
  TBuildFile(const TBuildFile&) = delete;
  TBuildFile& operator=(const TBuildFile&) = delete;

  // Creates a fresh temporary file beside `finalPath` (UTF-8). False when it cannot be created.
  bool Create(const std::string& finalPath);
  bool IsOpen() const { return handle_ != -1; }

  // Buffered writing at the append position, which starts at 0 and moves on with every append.
  bool Append(const void* data, size_t count);
  bool AppendText(const std::string& text) { return Append(text.data(), text.size()); }
  int64_t AppendPosition() const { return appendPos_ + static_cast<int64_t>(used_); }
  // Moves the append position (writes what is buffered first). A position past the end leaves
  // zero bytes in between.
  bool SetAppendPosition(int64_t position);

  // Unbuffered positional access; both write what is buffered first.
  bool WriteAt(int64_t offset, const void* data, size_t count);
  // Exactly `count` bytes or false.
  bool ReadAt(int64_t offset, void* data, size_t count);
  int64_t Size();

  // Writes what is buffered, makes it durable on the disk (a file that is published must survive
  // a crash of the machine as well as its old version would have) and closes; the temporary stays
  // until Publish or destruction.
  bool Close();
  // Closes if still open and renames the temporary to the final name, replacing an older file.
  bool Publish();
  // Closes and removes the temporary; the final name is untouched.
  void Discard();
  // Closes and hands the temporary over to the caller, who moves or removes it; false (and the
  // temporary removed) when closing fails.
  bool Detach(std::string& tempPath);

  const std::string& FinalPath() const { return finalPath_; }
  const std::string& TempPath() const { return tempPath_; }
  const std::string& Error() const { return error_; }

 private:
  bool Flush();
  bool RawWrite(int64_t offset, const void* data, size_t count);

  intptr_t handle_ = -1;
  std::string finalPath_, tempPath_, error_;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t used_ = 0;
  int64_t appendPos_ = 0;  // file position of buffer_[0]
};

// Removes what builds that no longer run left in `folder` (ending in a path delimiter): their
// temporary files ("<name>.~<process>_<n>", and "<name>.~old<n>" of older builds) and layer
// folders ("~layer<process>_<n>"). Files of builds still running, this process's included, stay.
// Returns the names removed. Call it only when no publish is pending in the folder: a pending
// one still needs its temporaries.
std::vector<std::string> RemoveStaleTemporaries(const std::string& folder);

// The number the temporaries of this process carry.
uint64_t TemporaryOwner();

// Creates a new empty file with a unique name in `folder` whose name starts with `prefix` and
// returns its path; throws std::runtime_error("GetTempFileName error") when it cannot.
std::string MakeTempFileName(const std::string& folder, const std::string& prefix);

// The operating system's folder for temporary files, ending with the path delimiter.
std::string SystemTempFolder();

// `path` as an absolute path (the current folder put in front of a relative one).
std::string ExpandFileName(const std::string& path);

// A UTF-8 path for the standard library's file functions, and such a path back as UTF-8.
std::filesystem::path PathOf(const std::string& utf8);
std::string Utf8(const std::filesystem::path& path);

}  // namespace qx::builder
