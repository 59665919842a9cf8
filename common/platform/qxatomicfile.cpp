/*
 * Bytes go to a uniquely named temporary file, gathered in a 1 MiB buffer when appended, and a
 * rename moves the finished file over the final name. Create must come first; positional calls
 * empty the buffer before they touch the file, and Publish or Detach close the file and give up
 * the temporary name. The handle tells whether the file is open and the temporary path whether a
 * file is left to remove, so after Close the path outlives the handle. The folder sweep at the end
 * reads the owner's process number back out of such names.
 */
#include "common/platform/qxatomicfile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include "common/platform/qxatomicfile_os.h"
#include "common/platform/qxplatform.h"

namespace qx::platform {

namespace {
constexpr size_t kBuffer = size_t(1) << 20;
// Shared by all writers of the process, so two of them with the same final path still get
// different temporary names.
std::atomic<uint64_t> g_counter{0};
}  // namespace

AtomicFile::~AtomicFile() { Discard(); }

bool AtomicFile::Create(const std::string& finalPath) {
  Discard();
  error_.clear();
  finalPath_ = finalPath;
  // A taken name only costs one number: for process 41, "a.dat.~41_0" is followed by
  // "a.dat.~41_1". Other errors end the loop, since a new name would not cure them.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath_ = finalPath + ".~" + std::to_string(os::ProcessNumber()) + "_" + std::to_string(g_counter.fetch_add(1));
    const intptr_t h = os::CreateNew(tempPath_, error_);
    if (h >= 0) {
      handle_ = h;
      buffer_.reset(new unsigned char[kBuffer]);
      used_ = 0;
      appendPos_ = 0;
      return true;
    }
    if (h != os::kExists) break;
  }
  if (error_.empty()) error_ = "cannot create a temporary file";
  // The last name tried may be someone else's file; forgetting it keeps Discard from deleting that
  // file.
  tempPath_.clear();
  return false;
}

bool AtomicFile::RawWrite(int64_t offset, const void* data, size_t count) {
  if (handle_ == -1) {
    if (error_.empty()) error_ = "file not open";
    return false;
  }
  return count == 0 || os::WriteAt(handle_, offset, data, count, error_);
}

// A failed write leaves the buffer and its position as they were, so the same bytes stay pending
// for the same place.
bool AtomicFile::Flush() {
  if (used_ == 0) return handle_ != -1;
  if (!RawWrite(appendPos_, buffer_.get(), used_)) return false;
  appendPos_ += static_cast<int64_t>(used_);
  used_ = 0;
  return true;
}

// A full buffer is written only when more bytes follow. Appending 1.5 MiB to a new file writes 1
// MiB and leaves 0.5 MiB buffered, with appendPos_ at 1048576.
bool AtomicFile::Append(const void* data, size_t count) {
  if (handle_ == -1) return false;
  const auto* in = static_cast<const unsigned char*>(data);
  while (count > 0) {
    if (used_ == kBuffer && !Flush()) return false;
    const size_t chunk = std::min(count, kBuffer - used_);
    std::memcpy(buffer_.get() + used_, in, chunk);
    used_ += chunk;
    in += chunk;
    count -= chunk;
  }
  return true;
}

bool AtomicFile::SetAppendPosition(int64_t position) {
  if (!Flush()) return false;
  appendPos_ = position;
  return true;
}

bool AtomicFile::WriteAt(int64_t offset, const void* data, size_t count) {
  return Flush() && RawWrite(offset, data, count);
}

bool AtomicFile::ReadAt(int64_t offset, void* data, size_t count) {
  if (!Flush()) return false;
  return count == 0 || os::ReadAt(handle_, offset, data, count, error_);
}

int64_t AtomicFile::Size() {
  if (!Flush()) return -1;
  return os::Size(handle_);
}

bool AtomicFile::Close() {
  if (handle_ == -1) return !tempPath_.empty();
  bool ok = Flush() && os::Sync(handle_, error_);
  std::string closeError;
  // The handle is closed even after a failed flush or sync, but the first error is the one kept.
  if (!os::Close(handle_, closeError) && ok) {
    error_ = closeError;
    ok = false;
  }
  handle_ = -1;
  buffer_.reset();
  return ok;
}

bool AtomicFile::Publish() {
  if (tempPath_.empty() || !Close()) return false;
  if (!RenameReplace(tempPath_, finalPath_)) {
    error_ = "cannot rename into " + finalPath_ + ": " + LastErrorText();
    return false;
  }
  tempPath_.clear();
  return true;
}

// Closing comes before removing because Windows refuses to delete a file held open without delete
// sharing. error_ is left alone, so the reason for a failure can still be read afterwards.
void AtomicFile::Discard() {
  if (handle_ != -1) {
    std::string ignored;
    os::Close(handle_, ignored);
  }
  handle_ = -1;
  buffer_.reset();
  used_ = 0;
  if (!tempPath_.empty()) RemoveFile(tempPath_);
  tempPath_.clear();
}

bool AtomicFile::Detach(std::string& tempPath) {
  if (tempPath_.empty() || !Close()) {
    Discard();
    return false;
  }
  tempPath = tempPath_;
  tempPath_.clear();
  return true;
}

namespace {

std::string Text(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The digits at `at` in `name` up to `end` as a number; false when there are none or others.
bool Digits(const std::string& name, size_t at, size_t end, uint64_t& value) {
  // Nineteen digits stay below 2^64, so the sum cannot overflow.
  if (at >= end || end - at > 19) return false;
  value = 0;
  for (size_t i = at; i < end; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return true;
}

// The process number of "<digits>_<digits>" at `at`, the whole rest of the name.
bool OwnerOf(const std::string& name, size_t at, uint64_t& owner) {
  const size_t bar = name.find('_', at);
  uint64_t n = 0;
  return bar != std::string::npos && Digits(name, at, bar, owner) && Digits(name, bar + 1, name.size(), n);
}

}  // namespace

uint64_t TemporaryOwner() { return os::ProcessNumber(); }

std::vector<std::string> RemoveStaleTemporaries(const std::string& folder) {
  std::vector<std::string> removed;
  std::vector<std::pair<std::filesystem::path, bool>> doomed;
  const uint64_t self = os::ProcessNumber();
  // A number since reused by an unrelated running process counts as alive, and its leftovers stay.
  auto stale = [&](uint64_t owner) { return owner != self && !os::ProcessRunning(owner); };
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(std::u8string(folder.begin(), folder.end())), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = Text(it->path().filename());
    std::error_code kindError;
    const bool isFolder = it->is_directory(kindError);
    bool remove = false;
    uint64_t owner = 0;
    if (isFolder) {
      remove = name.rfind("~layer", 0) == 0 && OwnerOf(name, 6, owner) && stale(owner);
    } else if (const size_t mark = name.rfind(".~"); mark != std::string::npos && mark > 0) {
      uint64_t n = 0;
      // For "a.dat.~old12" the mark is at 5 and the digits start at 10; no process is named there,
      // so none is asked about.
      if (name.compare(mark + 2, 3, "old") == 0 && Digits(name, mark + 5, name.size(), n))
        remove = true;
      else
        remove = OwnerOf(name, mark + 2, owner) && stale(owner);
    }
    if (remove) doomed.emplace_back(it->path(), isFolder);
  }
  // Removed after the walk: a folder changed while it is read may show an entry twice or never.
  for (const auto& [path, isFolder] : doomed) {
    std::error_code removeError;
    if (isFolder)
      std::filesystem::remove_all(path, removeError);
    else
      std::filesystem::remove(path, removeError);
    if (!removeError) removed.push_back(Text(path.filename()));
  }
  return removed;
}

}  // namespace qx::platform
