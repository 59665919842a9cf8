// The one writer of files that must never be seen half-written: a file is written under a
// temporary name beside its final name ("<final>.~<process>_<n>", created afresh, never through a
// link planted under that name), readable and writable at any position while it is written, made
// durable when it is closed, and moved over the final name in one rename by Publish. A writer
// that fails or is dropped removes its temporary, so the final name keeps its old file.
// Every writer of network files, GIS layers and the server's probes uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qx::platform {

class AtomicFile {
 public:
  AtomicFile() = default;
  // Removes the temporary unless it was published.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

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

// The number the temporaries of this process carry.
uint64_t TemporaryOwner();

// Removes what writers of processes that no longer run left in `folder` (ending in a path
// delimiter): their temporaries ("<name>.~<process>_<n>", and "<name>.~old<n>" of older builds) and
// layer folders ("~layer<process>_<n>"). Those of processes still running, this one's included,
// stay. Returns the names removed. Call it only when no publish is pending in the folder (see
// engine/qxpublish.h): a pending one still needs its temporaries.
std::vector<std::string> RemoveStaleTemporaries(const std::string& folder);

}  // namespace qx::platform
