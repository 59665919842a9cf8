/*
 * Moves whole files between memory and disk through Win32 handles. Both functions open the entry
 * itself rather than a link's target, and ReadRegularFile then checks the open handle, so the file
 * it tested is the file it reads.
 */
#include <windows.h>

#include <algorithm>

#include "common/platform/qxplatform_wintext.h"
#include "server/qxfilexfer.h"

namespace qx::sys {

using platform::win::ErrorText;
using platform::win::Wide;

bool ReadRegularFile(const std::string& path, std::vector<uint8_t>& data, std::string& error) {
  data.clear();
  // Readers may share the file, writers may not; a reparse point is opened as itself, not followed.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = ErrorText(GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // The handle type comes first: pipes and character devices are refused before disk file
  // attributes are asked for.
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    error = "Not a regular file";
    CloseHandle(h);
    return false;
  }
  uint8_t buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
      error = ErrorText(GetLastError());
      CloseHandle(h);
      data.clear();
      return false;
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  CloseHandle(h);
  return true;
}

TCreateResult CreateNewFile(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
  const std::wstring wide = Wide(path);
  // CREATE_NEW fails on every existing entry, links included.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    error = ErrorText(e);
    // Only these two codes mean that the name is taken; others, such as a missing folder, are
    // Failed.
    return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ? TCreateResult::Exists : TCreateResult::Failed;
  }
  size_t done = 0;
  while (done < data.size()) {
    // WriteFile takes a 32-bit count, so data goes out in pieces of at most 1 MiB: 2.5 MiB needs
    // at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 20));
    DWORD n = 0;
    if (!WriteFile(h, data.data() + done, chunk, &n, nullptr) || n == 0) {
      // The error is read before CloseHandle can replace it, and the handle, opened without
      // sharing, must be closed before the file can be deleted.
      error = ErrorText(GetLastError());
      CloseHandle(h);
      DeleteFileW(wide.c_str());
      return TCreateResult::Failed;
    }
    done += n;
  }
  if (!CloseHandle(h)) {
    error = ErrorText(GetLastError());
    DeleteFileW(wide.c_str());
    return TCreateResult::Failed;
  }
  return TCreateResult::Created;
}

}  // namespace qx::sys
