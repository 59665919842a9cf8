// File helpers of the builder: temporary names in a folder, the system's folder for temporary
// files and UTF-8 paths. The build's own files are common/platform/qxatomicfile.h. One POSIX and
// one Windows implementation; nothing else in the builder calls the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qx::builder {


// Creates a new empty file with a unique name in `folder` whose name starts with `prefix` and
// returns its path; throws std::runtime_error("GetTempFileName error") when it cannot.
std::string MakeTempFileName(const std::string& folder, const std::string& prefix);

// The operating system's folder for temporary files, ending with the path delimiter.
std::string SystemTempFolder();

// `path` as an absolute path (the current folder put in front of a relative one).
std::string ExpandFileName(const std::string& path);

// A UTF-8 path for the standard library's file functions, and such a path back as UTF-8.
std::filesystem::path PathOf(const std::string& utf8);
std::string Utf8(const std::filesystem::path& path);

}  // namespace qx::builder
