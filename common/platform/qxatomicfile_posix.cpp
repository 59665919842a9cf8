// Operating-system side of the atomic file on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/platform/qxatomicfile_os.h"

namespace qx::platform {

namespace os {

intptr_t CreateNew(const std::string& path, std::string& error) {
  // O_EXCL makes creation fail on an existing name, even a dangling link, and O_CLOEXEC keeps the
  // descriptor from programs started through exec.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) return fd;
  if (errno == EEXIST) return kExists;
  error = std::strerror(errno);
  return kNoHandle;
}

// pwrite may take fewer bytes than asked, so pointer, offset and count advance by what was written
// until nothing is left.
bool WriteAt(intptr_t handle, int64_t offset, const void* data, size_t count, std::string& error) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (count > 0) {
    // Linux moves just under 2 GiB per call at most; pieces of 1 GiB stay below that, so 2.5 GiB
    // goes out as 1, 1 and 0.5.
    const size_t chunk = count > (size_t(1) << 30) ? size_t(1) << 30 : count;
    const ssize_t n = ::pwrite(static_cast<int>(handle), p, chunk, offset);
    if (n < 0) {
      // A signal arrived before any byte was transferred; the same piece is tried again.
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    p += n;
    offset += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAt(intptr_t handle, int64_t offset, void* data, size_t count, std::string& error) {
  auto* p = static_cast<unsigned char*>(data);
  while (count > 0) {
    const size_t chunk = count > (size_t(1) << 30) ? size_t(1) << 30 : count;
    const ssize_t n = ::pread(static_cast<int>(handle), p, chunk, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    // pread reports the end of the file as 0, not as an error; without this test the loop would
    // never finish.
    if (n == 0) {
      error = "unexpected end of file";
      return false;
    }
    p += n;
    offset += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

int64_t Size(intptr_t handle) {
  struct stat st {};
  if (::fstat(static_cast<int>(handle), &st) != 0) return -1;
  return st.st_size;
}

bool Close(intptr_t handle, std::string& error) {
  if (::close(static_cast<int>(handle)) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

bool Sync(intptr_t handle, std::string& error) {
  if (::fsync(static_cast<int>(handle)) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

uint64_t ProcessNumber() { return static_cast<uint64_t>(::getpid()); }

// Signal 0 delivers nothing and only checks that the process exists. Number 0 would address the
// caller's own process group, and a number above INT32_MAX could turn into a negative pid, which
// means a group too, so both are turned away first.
bool ProcessRunning(uint64_t number) {
  if (number == 0 || number > static_cast<uint64_t>(INT32_MAX)) return false;
  // EPERM: the process exists but belongs to someone else.
  return ::kill(static_cast<pid_t>(number), 0) == 0 || errno == EPERM;
}

}  // namespace os

}  // namespace qx::platform
