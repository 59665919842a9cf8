/*
 * Gives the server its POSIX access to a log file, the local clock, path tests, a rename that
 * refuses to overwrite, environment variables and a console message for a failed log start.
 * TLogFile shares one descriptor and one byte position among its methods: Create and OpenAppend
 * close the old file and fill both through OpenWith, Write advances the position, and Close resets
 * both. The other functions keep no state.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/qxsys.h"

namespace qx::sys {

TLogFile::~TLogFile() { Close(); }

namespace {
// Sets handle and position only on success, so after the callers' Close a failed open leaves them
// at -1 and 0.
bool OpenWith(const std::string& path, int flags, intptr_t& handle, int64_t& position, std::string& error) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error text is taken before close, which may change errno.
    error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  handle = fd;
  position = st.st_size;
  return true;
}
}  // namespace

bool TLogFile::Create(const std::string& path, std::string& error) {
  Close();
  return OpenWith(path, O_RDWR | O_CREAT | O_TRUNC, handle_, position_, error);
}

bool TLogFile::OpenAppend(const std::string& path, std::string& error) {
  Close();
  return OpenWith(path, O_WRONLY | O_CREAT | O_APPEND, handle_, position_, error);
}

bool TLogFile::Write(const void* data, size_t count) {
  if (handle_ == -1) return false;
  const auto* p = static_cast<const char*>(data);
  while (count > 0) {
    // One call may take fewer bytes than asked: if 4 of 10 are written, p moves on by 4 and the
    // loop asks for the remaining 6.
    ssize_t n = ::write(static_cast<int>(handle_), p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    count -= static_cast<size_t>(n);
    position_ += n;
  }
  return true;
}

void TLogFile::Close() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
  position_ = 0;
}

TLocalTime LocalTimeNow() {
  time_t now = ::time(nullptr);
  struct tm t {};
  ::localtime_r(&now, &t);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 become 2025 and 1.
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link whose target is gone still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these two errors lead on to the hard link; others, such as an existing target, are final.
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // File systems without the no-replace rename: a hard link never replaces either. Where there
  // are no hard links either, a plain rename (the caller has just seen the name free).
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS) return false;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::string GetEnvVariable(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

void ReportLogStartFailure(bool, const std::string&, const std::string& message) {
  std::fputs((message + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace qx::sys
