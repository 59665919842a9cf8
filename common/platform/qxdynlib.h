// A shared library opened at run time, for optional components that a program works without
// (the MapInfo TAB library). Only two places are searched, the program's own folder and the
// system's library path, so a library planted in the working folder is never loaded.
#pragma once

#include <string>

namespace qx::platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;

  // Opens the library file at `path` (UTF-8) and nothing else; false with `Error()` set when it
  // cannot be opened.
  bool OpenFile(const std::string& path);
  // Opens the library `fileName` from the program's folder, else from the system's library path
  // (never the working folder); false with `Error()` set when neither has it.
  bool OpenFromSearchPath(const std::string& fileName);
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }
  // Address of the exported `name`, nullptr when the library has none.
  void* Symbol(const std::string& name) const;
  const std::string& Error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace qx::platform
