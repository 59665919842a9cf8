/*
 * Gives the server its Windows access to a log file, the local clock, path tests, a rename that
 * refuses to overwrite, environment variables and the report of a failed log start. TLogFile
 * shares one handle, stored as an integer, and one byte position among its methods: Create and
 * OpenAppend close the old file and fill both through OpenWith, Write advances the position, and
 * Close resets both. Paths and texts are turned into wide strings before they reach the system.
 */
#include <windows.h>
// windows.h first: the headers below rely on its types.
#include <shellapi.h>

#include <string>

#include "common/platform/qxplatform_wintext.h"
#include "server/qxsys.h"

namespace qx::sys {

namespace {
using platform::win::Wide;
using platform::win::Narrow;
using platform::win::ErrorText;

HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Other programs may read and write the file while it is open, but cannot delete or rename it,
// since delete sharing is not granted. The handle and position are set only on success.
bool OpenWith(const std::string& path, DWORD disposition, intptr_t& handle, int64_t& position, std::string& error) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = ErrorText(GetLastError());
    return false;
  }
  LARGE_INTEGER end{};
  // Moving to the end does two jobs: it makes the following writes append, and it yields the
  // file's length as the start position, 0 for a new or emptied file.
  if (!SetFilePointerEx(h, LARGE_INTEGER{}, &end, FILE_END)) {
    error = ErrorText(GetLastError());
    CloseHandle(h);
    return false;
  }
  handle = reinterpret_cast<intptr_t>(h);
  position = end.QuadPart;
  return true;
}

// True when the command line holds the switch `name` ("-name" or "/name"), compared without case.
bool HasCmdLineSwitch(const wchar_t* name) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return false;
  bool found = false;
  // Argument 0 is the program's name and is skipped.
  for (int i = 1; i < argc && !found; ++i) {
    const wchar_t* a = argv[i];
    if ((a[0] == L'-' || a[0] == L'/') && lstrcmpiW(a + 1, name) == 0) found = true;
  }
  LocalFree(argv);
  return found;
}
}  // namespace

TLogFile::~TLogFile() { Close(); }

bool TLogFile::Create(const std::string& path, std::string& error) {
  Close();
  return OpenWith(path, CREATE_ALWAYS, handle_, position_, error);
}

bool TLogFile::OpenAppend(const std::string& path, std::string& error) {
  Close();
  return OpenWith(path, OPEN_ALWAYS, handle_, position_, error);
}

bool TLogFile::Write(const void* data, size_t count) {
  if (handle_ == -1) return false;
  const auto* p = static_cast<const char*>(data);
  while (count > 0) {
    // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB; 2.5 GiB
    // takes at least three calls.
    DWORD chunk = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
    DWORD done = 0;
    // A call that writes nothing counts as a failure; otherwise the loop would never end.
    if (!WriteFile(H(handle_), p, chunk, &done, nullptr) || done == 0) return false;
    p += done;
    count -= done;
    position_ += done;
  }
  return true;
}

void TLogFile::Close() {
  if (handle_ != -1) CloseHandle(H(handle_));
  handle_ = -1;
  position_ = 0;
}

TLocalTime LocalTimeNow() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

bool PathExists(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool RenameNoReplace(const std::string& from, const std::string& to) {
  // Without the replace flag the move fails when the target exists, and without the copy flag it
  // fails across volumes.
  return MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

std::string GetEnvVariable(const std::string& name) {
  std::wstring w = Wide(name);
  // With no buffer the call returns the length including the terminator, and with one the length
  // without it: for "abc" first 4, then 3, which the resize below cuts to.
  DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(w.c_str(), value.data(), n);
  value.resize(n);
  return Narrow(value);
}

void ReportLogStartFailure(bool isService, const std::string& eventSource, const std::string& message) {
  std::wstring text = Wide(message);
  // An install or uninstall run is started by somebody at the screen, so it gets a box even though
  // it belongs to the service.
  if (isService && (HasCmdLineSwitch(L"INSTALL") || HasCmdLineSwitch(L"UNINSTALL"))) {
    MessageBoxW(nullptr, text.c_str(), L"Error", MB_OK | MB_ICONERROR);
    return;
  }
  if (isService) {
    if (HANDLE source = RegisterEventSourceW(nullptr, Wide(eventSource).c_str())) {
      LPCWSTR strings[1] = {text.c_str()};
      ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
      DeregisterEventSource(source);
    }
    // The event log only: a box on the interactive desktop would wait for a user who may never
    // be logged on, and showing a service's window there is unsafe.
    return;
  }
  MessageBoxW(nullptr, text.c_str(), L"Error", MB_OK | MB_ICONERROR);
}

}  // namespace qx::sys
