/*
 * Implements the platform services with direct system calls and takes the program's path, the
 * resident memory and the descriptor count from /proc. An open ReadFile is one descriptor kept in
 * handle_, with -1 for closed; each read passes its own offset to pread, so threads share no file
 * position. Failures come back as false, -1, 0 or an empty string, and ReadFile::Open and
 * CreateOwnerOnlyFile also hand out a text. The loops around reading, writing, random bytes and
 * polling go round again when a signal interrupts the call (EINTR).
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/platform/qxplatform.h"

namespace qx::platform {

namespace {
std::string ErrnoText(int e) { return std::strerror(e); }
}  // namespace

char PathDelimiter() { return '/'; }

// ---------------------------------------------------------------- ReadFile

bool ReadFile::Open(const std::string& path) {
  // Giving up the old descriptor first means that a failed Open leaves the object closed, not
  // still reading the previous file.
  Close();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error_ = ErrnoText(errno);
    return false;
  }
  struct stat st {};
  // A read-only open() succeeds on a folder too, so the type is checked here; handle_ does not own
  // fd yet, so this path has to close it itself.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = "not a regular file";
    ::close(fd);
    return false;
  }
  handle_ = fd;
  error_.clear();
  return true;
}

void ReadFile::Close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  // Open, the destructor and move assignment all call Close, so the reset keeps a second call from
  // closing a number the system may have given out again.
  handle_ = -1;
}

bool ReadFile::IsOpen() const { return handle_ >= 0; }

int64_t ReadFile::Size() const {
  struct stat st {};
  if (handle_ < 0 || ::fstat(static_cast<int>(handle_), &st) != 0) return -1;
  return st.st_size;
}

// Since pread may deliver less than asked, the loop goes on until count is reached or a read
// returns 0 at the end of the file. An error gives -1 even when earlier rounds have already filled
// part of the buffer.
int64_t ReadFile::ReadAt(int64_t offset, void* buffer, size_t count) const {
  if (handle_ < 0 || offset < 0) return -1;
  size_t done = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  while (done < count) {
    size_t chunk = count - done;
    // One call moves at most 1 GiB, below Linux's limit per read; a 2.5 GiB request takes rounds
    // of 1, 1 and 0.5 GiB when each is filled.
    if (chunk > (size_t(1) << 30)) chunk = size_t(1) << 30;
    ssize_t n = ::pread(static_cast<int>(handle_), out + done, chunk, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool ReadFile::ReadExactAt(int64_t offset, void* buffer, size_t count) const {
  return ReadAt(offset, buffer, count) == static_cast<int64_t>(count);
}

// ---------------------------------------------------------------- files and folders

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // create_directories reports false for a folder that was already there, so success is judged by
  // the folder's presence afterwards.
  return DirectoryExists(path);
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RenameReplace(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

int64_t FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

std::string ProgramPath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return {};
  // readlink adds no terminating zero and returns the length, so the buffer is cut to it.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string ProgramFolder() {
  std::string p = ProgramPath();
  auto pos = p.find_last_of('/');
  if (pos == std::string::npos) return {};
  // The slash is kept: "/opt/app/run" gives "/opt/app/".
  return p.substr(0, pos + 1);
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

uint64_t PeakResidentBytes() {
  struct rusage ru {};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  // Linux counts ru_maxrss in KiB.
  return static_cast<uint64_t>(ru.ru_maxrss) * 1024u;
}

uint64_t ProcessCpuMs() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  // For example, 2 s and 345678901 ns give 2000 + 345 = 2345 ms.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t ThreadCpuMs() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t MsClock() { return static_cast<uint32_t>(ProcessCpuMs()); }

bool SystemRandom(void* buffer, size_t count) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    // getrandom may return fewer bytes than asked for large requests, hence the loop over the
    // rest.
    ssize_t n = ::getrandom(out, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

std::string LastErrorText() { return ErrnoText(errno); }

const char* TextLineEnd() { return "\n"; }

LocalDate Today() {
  time_t now = ::time(nullptr);
  struct tm t {};
  ::localtime_r(&now, &t);
  return LocalDate{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday};
}

uint64_t CurrentResidentBytes() {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
  // statm counts pages, so 2560 resident pages of 4096 bytes give 10485760.
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

uint64_t PhysicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
}

uint64_t RaiseOpenFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    // rl takes the new value only on success, so the limit returned below is the one in force
    // either way.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

int64_t OpenDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int64_t n = 0;
  while (struct dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

int WaitSocket(intptr_t socket, bool forWrite, int timeoutMs) {
  struct pollfd p {};
  p.fd = static_cast<int>(socket);
  p.events = forWrite ? POLLOUT : POLLIN;
  for (;;) {
    // poll would wait without end on a negative timeout, so that becomes a check that returns at
    // once.
    int r = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (r >= 0) return r > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

bool CreateOwnerOnlyFile(const std::string& path, const std::string& data, std::string& error) {
  // Written under a temporary name and linked into place, so that nobody ever reads a half
  // written file and an existing one is never replaced.
  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = ErrnoText(errno);
    return false;
  }
  // The mode given to open applies only when the file is created; a leftover temporary file would
  // keep its old mode, so it is set again before any data is written.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The data is flushed to disk before the final name exists.
  ok = ok && done == data.size() && ::fsync(fd) == 0;
  if (!ok) error = ErrnoText(errno);
  ::close(fd);
  // link fails when the path exists, where rename would replace it. Afterwards both names mean the
  // same file, and the unlink below drops only the temporary one.
  if (ok && ::link(temp.c_str(), path.c_str()) != 0) {
    error = ErrnoText(errno);
    ok = false;
  }
  ::unlink(temp.c_str());
  return ok;
}

}  // namespace qx::platform
