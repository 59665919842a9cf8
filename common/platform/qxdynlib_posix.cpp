#include <dlfcn.h>

#include <utility>

#include "common/platform/qxdynlib.h"
#include "common/platform/qxplatform.h"

namespace qx::platform {

namespace {

std::string DlErrorText() {
  const char* e = ::dlerror();
  return e ? std::string(e) : std::string("unknown error");
}

}  // namespace

bool DynamicLibrary::OpenFile(const std::string& path) {
  Close();
  // A name without a slash would make the loader search; a path is taken as it is.
  std::string p = path.find('/') == std::string::npos ? "./" + path : path;
  handle_ = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    error_ = DlErrorText();
    return false;
  }
  error_.clear();
  return true;
}

bool DynamicLibrary::OpenFromSearchPath(const std::string& fileName) {
  Close();
  if (fileName.empty() || fileName.find('/') != std::string::npos) {
    error_ = "not a plain library name: " + fileName;
    return false;
  }
  std::string folder = ProgramFolder();
  if (!folder.empty() && FileExists(folder + fileName)) {
    if (OpenFile(folder + fileName)) return true;
    return false;
  }
  // A plain name goes through the loader's own search (run path, LD_LIBRARY_PATH, cache, system
  // folders), which does not look into the working folder.
  handle_ = ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    error_ = DlErrorText();
    return false;
  }
  error_.clear();
  return true;
}

void DynamicLibrary::Close() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

void* DynamicLibrary::Symbol(const std::string& name) const {
  if (!handle_) return nullptr;
  return ::dlsym(handle_, name.c_str());
}

}  // namespace qx::platform
