/*
 * Moves whole files between memory and disk through POSIX descriptors and reports failures as
 * errno text. The file type is tested on the open descriptor, not on the path, so the test and the
 * reads concern the same file even if the name is replaced meanwhile.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/qxfilexfer.h"

namespace qx::sys {

namespace {
std::string ErrnoText(int e) { return std::strerror(e); }
}  // namespace

bool ReadRegularFile(const std::string& path, std::vector<uint8_t>& data, std::string& error) {
  data.clear();
  // O_NONBLOCK keeps a FIFO planted under the name from stalling the request at open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // With O_NOFOLLOW a link as the last path part fails with ELOOP.
    error = errno == ELOOP ? std::string("Not a regular file") : ErrnoText(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "Not a regular file";
    ::close(fd);
    return false;
  }
  // The size is only a reservation; the loop reads until end of file, so a file that changes size
  // meanwhile still works.
  data.reserve(static_cast<size_t>(st.st_size));
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = ErrnoText(errno);
      ::close(fd);
      data.clear();
      return false;
    }
    data.insert(data.end(), buffer, buffer + n);
  }
  ::close(fd);
  return true;
}

TCreateResult CreateNewFile(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
  // O_EXCL refuses every existing entry, a link (even a dangling one) included.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved first, because building the text may change errno before the EEXIST test.
    const int e = errno;
    error = ErrnoText(e);
    return e == EEXIST ? TCreateResult::Exists : TCreateResult::Failed;
  }
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = ErrnoText(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return TCreateResult::Failed;
    }
    // write may accept fewer bytes than asked, so the rest is offered again.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // A delayed write error can surface only at close.
  if (::close(fd) != 0) {
    error = ErrnoText(errno);
    ::unlink(path.c_str());
    return TCreateResult::Failed;
  }
  return TCreateResult::Created;
}

}  // namespace qx::sys
