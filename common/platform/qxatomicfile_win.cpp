// Operating-system side of the atomic file on Windows.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "common/platform/qxatomicfile_os.h"
#include "common/platform/qxplatform_wintext.h"

namespace qx::platform {

namespace {
using win::Wide;
using win::ErrorText;

HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Splits the position into the two 32-bit halves Windows expects: 5 GiB, 0x140000000, becomes
// Offset 0x40000000 and OffsetHigh 1. The files are not opened for overlapped work, so the calls
// still wait until they are done.
OVERLAPPED At(int64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return o;
}

}  // namespace

namespace os {

intptr_t CreateNew(const std::string& path, std::string& error) {
  // CREATE_NEW fails when the name exists. Others may read the file while it is open but not
  // write, rename or delete it, so the handle has to be closed before the temporary is moved or
  // removed.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<intptr_t>(h);
  const DWORD e = GetLastError();
  if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return kExists;
  error = ErrorText(e);
  return kNoHandle;
}

bool WriteAt(intptr_t handle, int64_t offset, const void* data, size_t count, std::string& error) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (count > 0) {
    // The count parameter is a 32-bit DWORD; capping each piece at 1 GiB keeps the cast from
    // cutting off a larger size_t.
    const DWORD chunk = static_cast<DWORD>(count > (size_t(1) << 30) ? size_t(1) << 30 : count);
    OVERLAPPED o = At(offset);
    DWORD done = 0;
    if (!WriteFile(H(handle), p, chunk, &done, &o)) {
      error = ErrorText(GetLastError());
      return false;
    }
    p += done;
    offset += done;
    count -= done;
  }
  return true;
}

bool ReadAt(intptr_t handle, int64_t offset, void* data, size_t count, std::string& error) {
  auto* p = static_cast<unsigned char*>(data);
  while (count > 0) {
    const DWORD chunk = static_cast<DWORD>(count > (size_t(1) << 30) ? size_t(1) << 30 : count);
    OVERLAPPED o = At(offset);
    DWORD done = 0;
    if (!ReadFile(H(handle), p, chunk, &done, &o)) {
      const DWORD e = GetLastError();
      // With an explicit position, a read starting at or past the end fails with this code, so it
      // gets the same text as a read of zero bytes.
      error = e == ERROR_HANDLE_EOF ? "unexpected end of file" : ErrorText(e);
      return false;
    }
    if (done == 0) {
      error = "unexpected end of file";
      return false;
    }
    p += done;
    offset += done;
    count -= done;
  }
  return true;
}

int64_t Size(intptr_t handle) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(H(handle), &size)) return -1;
  return size.QuadPart;
}

bool Close(intptr_t handle, std::string& error) {
  if (!CloseHandle(H(handle))) {
    error = ErrorText(GetLastError());
    return false;
  }
  return true;
}

bool Sync(intptr_t handle, std::string& error) {
  // Flushing needs a handle with write access, which CreateNew asks for.
  if (!FlushFileBuffers(H(handle))) {
    error = ErrorText(GetLastError());
    return false;
  }
  return true;
}

uint64_t ProcessNumber() { return GetCurrentProcessId(); }

bool ProcessRunning(uint64_t number) {
  // Process numbers are 32 bits wide; a larger one would be cut down by the cast and could match
  // some other process.
  if (number == 0 || number > 0xFFFFFFFFull) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(number));
  // Access denied proves that the process exists; other errors are taken to mean that it is gone.
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  // A process object can outlive its process while someone holds a handle to it, so opening it is
  // not proof enough and the exit code decides.
  const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

}  // namespace os

}  // namespace qx::platform
