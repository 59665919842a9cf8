// Small helpers shared by the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/qxmix.h"

namespace qxtest {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
      auto p = base / ("qxtest_" + std::to_string(rd()) + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) {
        path_ = p;
        break;
      }
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The folder with a final path delimiter.
  std::string Dir() const { return Utf8((path_ / "").u8string()); }
  std::string File(const std::string& name) const { return Dir() + name; }
  const std::filesystem::path& Path() const { return path_; }

 private:
  static std::string Utf8(const std::u8string& s) { return std::string(s.begin(), s.end()); }
  std::filesystem::path path_;
};

// The project passes file names around as UTF-8; the standard streams want a path object.
inline std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(PathOf(path), std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A file's bytes as a string (empty when it cannot be read).
inline std::string ReadText(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(PathOf(path), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(PathOf(path), std::ios::binary | std::ios::trunc);
  f << text;
}

template <typename T>
void Append(std::vector<uint8_t>& out, T value) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, &value, sizeof(T));
  out.insert(out.end(), b, b + sizeof(T));
}

template <typename T>
T Get(const std::vector<uint8_t>& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof(T));
  return v;
}

template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// Reproducible pseudo-random numbers, the same on every platform, which the standard
// distributions are not.
struct Rng : qx::TSplitMix64 {
  int64_t Below(int64_t n) { return static_cast<int64_t>(Next() % static_cast<uint64_t>(n)); }
  double In(double lo, double hi) { return lo + (hi - lo) * Unit(); }
};

// Path of a file in the source tree.
inline std::string SourcePath(const std::string& relative) { return std::string(QX_SOURCE_DIR) + "/" + relative; }

}  // namespace qxtest
