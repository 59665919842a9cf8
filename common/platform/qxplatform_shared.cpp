// The parts of the platform classes that are the same on every system: they only hand the
// native handle on, so each system's file keeps just the calls into that system.
#include <string>
#include <utility>

#include "common/platform/qxdynlib.h"
#include "common/platform/qxplatform.h"

namespace qx::platform {

ReadFile::~ReadFile() { Close(); }

ReadFile::ReadFile(ReadFile&& other) noexcept : handle_(other.handle_), error_(std::move(other.error_)) {
  other.handle_ = -1;
}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    error_ = std::move(other.error_);
    other.handle_ = -1;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { Close(); }

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

}  // namespace qx::platform
