// Operating-system services used by the shared code. Everything here has one POSIX and one
// Windows implementation; no other file of the project calls the operating system directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qx::platform {

// The character that ends a folder path ("\\" on Windows, "/" elsewhere).
char PathDelimiter();

// A file opened read-only (others may read it, and replace or remove it by rename, but not write
// into it; the open file keeps reading what it had). Reads are positional, so one open file can
// serve many threads at once without a shared file position.
class ReadFile {
 public:
  ReadFile() = default;
  ~ReadFile();
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ReadFile(ReadFile&& other) noexcept;
  ReadFile& operator=(ReadFile&& other) noexcept;

  // Opens `path` (UTF-8). Returns false when the file cannot be opened; `Error()` tells why.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const;
  // Size at the time of the call; -1 on error.
  int64_t Size() const;
  // Reads up to `count` bytes at `offset`; returns the number read (0 at the end), -1 on error.
  int64_t ReadAt(int64_t offset, void* buffer, size_t count) const;
  // Reads exactly `count` bytes at `offset`; false on error or a short read.
  bool ReadExactAt(int64_t offset, void* buffer, size_t count) const;
  const std::string& Error() const { return error_; }

 private:
  intptr_t handle_ = -1;
  std::string error_;
};

// Files that must never be seen half-written: common/platform/qxatomicfile.h.

bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
bool CreateDirectories(const std::string& path);
bool RemoveFile(const std::string& path);
// Renames `from` to `to`, replacing `to` if it exists.
bool RenameReplace(const std::string& from, const std::string& to);
// Size of a file in bytes, -1 when it cannot be read.
int64_t FileSize(const std::string& path);

// Full path of the running program, and its folder ending in the path delimiter.
std::string ProgramPath();
std::string ProgramFolder();

// The operating system's identifier of the calling thread.
uint32_t CurrentThreadId();

// Largest resident memory of this process so far, in bytes (0 if unknown).
uint64_t PeakResidentBytes();

// Processor time of this process in milliseconds (user and system).
uint64_t ProcessCpuMs();

// Processor time of the calling thread in milliseconds (user and system): a solver's time limit
// must not be used up by the other threads of a server.
uint64_t ThreadCpuMs();

// The engine's millisecond clock for time limits of the solvers, wrapping after 2^32 ms: the
// system's tick counter on Windows, the processor time of this process elsewhere.
uint32_t MsClock();

// Fills `buffer` from the operating system's random source; false if it is unavailable.
bool SystemRandom(void* buffer, size_t count);

// Text of the last operating-system error of the calling thread.
std::string LastErrorText();

// The line end of the system's text files ("\r\n" on Windows, "\n" elsewhere).
const char* TextLineEnd();

// Today's date in the local time zone.
struct LocalDate {
  int Year = 0;
  int Month = 0;
  int Day = 0;
};
LocalDate Today();

// Resident memory of this process right now, in bytes (0 if unknown).
uint64_t CurrentResidentBytes();

// Physical memory of the machine, in bytes (0 if unknown).
uint64_t PhysicalMemoryBytes();

// Raises this process's soft limit of open files to its hard limit and returns the limit now in
// force; 0 where the system sets no such limit per process (Windows).
uint64_t RaiseOpenFileLimit();

// Files, sockets and other descriptors this process holds open right now; -1 if unknown.
int64_t OpenDescriptorCount();

// Waits until a socket (its native handle) has data to read, or room to write when `forWrite`,
// at most `timeoutMs` milliseconds. 1 = ready (or the peer closed), 0 = time passed, -1 = error.
int WaitSocket(intptr_t socket, bool forWrite, int timeoutMs);

// Creates `path` holding `data`, readable and writable by the current user only. Fails without
// touching it when the file exists already (two processes starting at once keep one content).
bool CreateOwnerOnlyFile(const std::string& path, const std::string& data, std::string& error);

}  // namespace qx::platform
