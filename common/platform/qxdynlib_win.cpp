#include <windows.h>

#include <utility>

#include "common/platform/qxdynlib.h"
#include "common/platform/qxplatform.h"
#include "common/platform/qxplatform_wintext.h"

namespace qx::platform {

namespace {

HMODULE M(void* h) { return static_cast<HMODULE>(h); }

}  // namespace

bool DynamicLibrary::OpenFile(const std::string& path) {
  Close();
  // The library's own dependencies are looked up beside it, not in the working folder.
  HMODULE h = LoadLibraryExW(win::Wide(path).c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!h) {
    error_ = win::ErrorText(GetLastError());
    return false;
  }
  handle_ = h;
  error_.clear();
  return true;
}

bool DynamicLibrary::OpenFromSearchPath(const std::string& fileName) {
  Close();
  if (fileName.empty() || fileName.find_first_of("/\\:") != std::string::npos) {
    error_ = "not a plain library name: " + fileName;
    return false;
  }
  // The program's folder and the system folders only: the classic search order would also try
  // the working folder and every folder of PATH.
  HMODULE h = LoadLibraryExW(win::Wide(fileName).c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!h) {
    error_ = win::ErrorText(GetLastError());
    return false;
  }
  handle_ = h;
  error_.clear();
  return true;
}

void DynamicLibrary::Close() {
  if (handle_) FreeLibrary(M(handle_));
  handle_ = nullptr;
}

void* DynamicLibrary::Symbol(const std::string& name) const {
  if (!handle_) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(M(handle_), name.c_str()));
}

}  // namespace qx::platform
