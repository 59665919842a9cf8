#include <winsock2.h>
#include <windows.h>
// windows.h first: the headers below rely on its types.
#include <aclapi.h>
#include <sddl.h>
#include <bcrypt.h>
#include <psapi.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/platform/qxplatform.h"
#include "common/platform/qxplatform_wintext.h"

namespace qx::platform {

namespace win {
std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string ErrorText(DWORD code) {
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string out = n ? Narrow(std::wstring(msg, n)) : "error " + std::to_string(code);
  if (msg) LocalFree(msg);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}
}  // namespace win

namespace {
using win::ErrorText;
using win::Narrow;
using win::Wide;

HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

char PathDelimiter() { return '\\'; }

// ---------------------------------------------------------------- ReadFile

bool ReadFile::Open(const std::string& path) {
  Close();
  // Sharing delete lets a builder publish a new file over this one by rename while a loaded
  // network still reads the old one, as on POSIX systems.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error_ = ErrorText(GetLastError());
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(h);
  error_.clear();
  return true;
}

void ReadFile::Close() {
  if (handle_ != -1) CloseHandle(H(handle_));
  handle_ = -1;
}

bool ReadFile::IsOpen() const { return handle_ != -1; }

int64_t ReadFile::Size() const {
  LARGE_INTEGER li;
  if (handle_ == -1 || !GetFileSizeEx(H(handle_), &li)) return -1;
  return li.QuadPart;
}

int64_t ReadFile::ReadAt(int64_t offset, void* buffer, size_t count) const {
  if (handle_ == -1 || offset < 0) return -1;
  size_t done = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  while (done < count) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - done, size_t(1) << 30));
    OVERLAPPED ov{};
    uint64_t pos = static_cast<uint64_t>(offset) + done;
    ov.Offset = static_cast<DWORD>(pos & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD got = 0;
    if (!::ReadFile(H(handle_), out + done, chunk, &got, &ov)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<int64_t>(done);
}

bool ReadFile::ReadExactAt(int64_t offset, void* buffer, size_t count) const {
  return ReadAt(offset, buffer, count) == static_cast<int64_t>(count);
}

// ---------------------------------------------------------------- files and folders

bool FileExists(const std::string& path) {
  DWORD a = GetFileAttributesW(Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
  DWORD a = GetFileAttributesW(Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(Wide(path)), ec);
  return DirectoryExists(path);
}

namespace {

// "<path>.~old<n>": the name an open file is moved to so that its own name is free at once.
std::wstring AsideName(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  return Wide(path + ".~old" + std::to_string(GetCurrentProcessId()) + std::to_string(counter.fetch_add(1)) +
              std::to_string(GetTickCount64() % 1000000));
}

}  // namespace

// A file that a reader holds open (readers share deletion, see ReadFile::Open) cannot be deleted
// or replaced under its name at once; it can be renamed. So it is moved aside first and deleted
// there, where it goes when the reader lets go, and the name is free as on POSIX systems.
bool RemoveFile(const std::string& path) {
  const std::wstring w = Wide(path);
  const DWORD attributes = GetFileAttributesW(w.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return DeleteFileW(w.c_str()) != 0;
  const std::wstring aside = AsideName(path);
  if (!MoveFileExW(w.c_str(), aside.c_str(), 0)) return DeleteFileW(w.c_str()) != 0;
  if (DeleteFileW(aside.c_str())) return true;
  const DWORD error = GetLastError();
  MoveFileExW(aside.c_str(), w.c_str(), 0);
  SetLastError(error);
  return false;
}

bool RenameReplace(const std::string& from, const std::string& to) {
  const std::wstring f = Wide(from), t = Wide(to);
  if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD error = GetLastError();
  const DWORD attributes = GetFileAttributesW(t.c_str());
  if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    SetLastError(error);
    return false;
  }
  // The old file is open: aside with it, then the new one in (put back when that fails).
  const std::wstring aside = AsideName(to);
  if (!MoveFileExW(t.c_str(), aside.c_str(), 0)) {
    SetLastError(error);
    return false;
  }
  if (!MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD second = GetLastError();
    MoveFileExW(aside.c_str(), t.c_str(), 0);
    SetLastError(second);
    return false;
  }
  DeleteFileW(aside.c_str());
  return true;
}

int64_t FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &d)) return -1;
  return (static_cast<int64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

std::string ProgramPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return Narrow(buf);
}

std::string ProgramFolder() {
  std::string p = ProgramPath();
  auto pos = p.find_last_of("\\/");
  if (pos == std::string::npos) return {};
  return p.substr(0, pos + 1);
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(GetCurrentThreadId()); }

uint64_t PeakResidentBytes() {
  PROCESS_MEMORY_COUNTERS pmc{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc))) return 0;
  return pmc.PeakWorkingSetSize;
}

uint64_t ProcessCpuMs() {
  FILETIME c, e, k, u;
  if (!GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u)) return 0;
  auto v = [](const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  return (v(k) + v(u)) / 10000u;
}

uint64_t ThreadCpuMs() {
  FILETIME c, e, k, u;
  if (!GetThreadTimes(GetCurrentThread(), &c, &e, &k, &u)) return 0;
  auto v = [](const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  return (v(k) + v(u)) / 10000u;
}

uint32_t MsClock() { return static_cast<uint32_t>(GetTickCount()); }

bool SystemRandom(void* buffer, size_t count) {
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(count),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

std::string LastErrorText() { return ErrorText(GetLastError()); }

const char* TextLineEnd() { return "\r\n"; }

LocalDate Today() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return LocalDate{t.wYear, t.wMonth, t.wDay};
}

uint64_t CurrentResidentBytes() {
  PROCESS_MEMORY_COUNTERS pmc{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc))) return 0;
  return pmc.WorkingSetSize;
}

uint64_t PhysicalMemoryBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

uint64_t RaiseOpenFileLimit() { return 0; }

int64_t OpenDescriptorCount() {
  DWORD n = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &n)) return -1;
  return static_cast<int64_t>(n);
}

int WaitSocket(intptr_t socket, bool forWrite, int timeoutMs) {
  // select() with one socket: the set's size limit counts sockets, not handle values, here.
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(socket), &set);
  fd_set except;
  FD_ZERO(&except);
  FD_SET(static_cast<SOCKET>(socket), &except);
  timeval tv{};
  if (timeoutMs > 0) {
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
  }
  int r = ::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &except, &tv);
  if (r == SOCKET_ERROR) return -1;
  return r > 0 ? 1 : 0;
}

bool CreateOwnerOnlyFile(const std::string& path, const std::string& data, std::string& error) {
  // A protected access list that grants the file's owner alone full access, instead of the
  // entries the folder would pass on.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &sd, nullptr)) {
    error = LastErrorText();
    return false;
  }
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd;
  // Written under a temporary name and moved into place (a move keeps the access list), so that
  // nobody ever reads a half written file and an existing one is never replaced.
  const std::wstring temp = win::Wide(path + ".tmp" + std::to_string(GetCurrentProcessId()));
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD createError = GetLastError();
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) {
    error = ErrorText(createError);
    return false;
  }
  DWORD written = 0;
  bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
            written == data.size() && FlushFileBuffers(h);
  if (!ok) error = LastErrorText();
  CloseHandle(h);
  if (ok && !MoveFileExW(temp.c_str(), win::Wide(path).c_str(), MOVEFILE_WRITE_THROUGH)) {
    error = LastErrorText();
    ok = false;
  }
  if (!ok) DeleteFileW(temp.c_str());
  return ok;
}

}  // namespace qx::platform
