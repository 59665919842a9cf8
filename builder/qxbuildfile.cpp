/*
 * Converts UTF-8 strings to filesystem paths and back, and builds absolute paths on that pair.
 */
#include "builder/qxbuildfile.h"

#include <filesystem>

namespace qx::builder {

std::string ExpandFileName(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path a = std::filesystem::absolute(PathOf(path), ec);
  // If no absolute path can be formed, the input comes back unchanged.
  if (ec) return path;
  return Utf8(a.lexically_normal());
}

std::filesystem::path PathOf(const std::string& utf8) { return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())); }

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace qx::builder
