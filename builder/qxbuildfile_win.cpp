/*
 * Creates temporary files and finds the temporary folder through the Windows API.
 */
#include <windows.h>

#include <stdexcept>
#include <string>

#include "builder/qxbuildfile.h"
#include "common/platform/qxplatform_wintext.h"

namespace qx::builder {

using platform::win::Narrow;
using platform::win::Wide;

std::string MakeTempFileName(const std::string& folder, const std::string& prefix) {
  wchar_t buffer[MAX_PATH + 1];
  // The zero makes Windows pick a unique number and create the file itself.
  if (GetTempFileNameW(Wide(folder).c_str(), Wide(prefix).c_str(), 0, buffer) == 0)
    throw std::runtime_error("GetTempFileName error");
  return Narrow(buffer);
}

std::string SystemTempFolder() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  // Zero means failure and a larger value the size needed; both fall back to the current folder.
  std::string folder = n > 0 && n <= MAX_PATH + 1 ? Narrow(std::wstring(buffer, n)) : std::string(".\\");
  if (folder.back() != '\\' && folder.back() != '/') folder.push_back('\\');
  return folder;
}

}  // namespace qx::builder
