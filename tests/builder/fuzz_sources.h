// Shared part of the source-reader fuzzers: a build of the files just written must end with a
// result code (never a crash or a hang), a successful build must load, a failed one must leave no
// core file, no temporary may stay behind, and both passes must see the same objects.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "builder_support.h"
#include "engine/qxmain2.h"
#include "builder/qxnwcreate.h"

namespace fuzzsrc {

inline std::vector<uint8_t> Bytes(const uint8_t* data, size_t size) { return std::vector<uint8_t>(data, data + size); }

// Splits the input at a 16-bit length prefix: the first part (at most the remaining bytes), the rest.
inline void Split(const uint8_t* data, size_t size, std::vector<uint8_t>& first, std::vector<uint8_t>& rest) {
  first.clear();
  rest.clear();
  if (size < 2) return;
  size_t n = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
  n = std::min(n, size - 2);
  first.assign(data + 2, data + 2 + n);
  rest.assign(data + 2 + n, data + size);
}

inline void Clear(const std::string& dir) {
  for (const auto& n : bt::FileNames(dir))
    if (n.rfind("src.", 0) != 0) qx::platform::RemoveFile(dir + n);
}

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  __builtin_trap();
}

// Builds `dir` + "src" in `format` and checks the outcome.
inline void BuildAndCheck(const std::string& dir, uint8_t format, qx::TCoordinate coord = qx::XYm) {
  Clear(dir);
  int32_t r = 0;
  {
    qx::builder::TQXnetBuilder net;
    net.SetDirectory(dir);
    net.SetCoord(coord);
    r = net.NWcreate(format, "src", false, std::string(), false);
  }
  if (r > 0) Fail("a positive result");
  const auto report = qxtest::ReadBytes(dir + "network_report.txt");
  const std::string text(report.begin(), report.end());
  // The build's own lines when the two passes disagree (source text may hold anything, but not
  // a whole line of these).
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 2;
    const std::string prefix = "Error: Object ", suffix = " has ends that the first pass did not see (the source changed)";
    bool disagree = line == "Error: The source gave more objects in its second pass than in its first" ||
                    line == "Error: The source gave fewer objects in its second pass than in its first";
    if (line.size() > prefix.size() + suffix.size() && line.rfind(prefix, 0) == 0 &&
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      const std::string k = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
      disagree = k.find_first_not_of("0123456789") == std::string::npos;
    }
    if (disagree) Fail("the passes saw different objects");
  }
  for (const auto& n : bt::FileNames(dir))
    if (n.find('~') != std::string::npos) Fail(("a temporary file is left: " + n).c_str());
  if (r == 0) {
    qx::TQXnetBase net;
    net.SetDirectory(dir);
    net.SetCoord(coord);
    if (net.NWload() != 0) Fail("a successful build does not load");
  } else {
    for (const char* f : {"node.bin", "link.bin", "dist.bin", "coord.bin", "coord3.bin", "spatialindex.bin"})
      if (qx::platform::FileExists(dir + f)) Fail("a failed build left a core file");
  }
  Clear(dir);
}

}  // namespace fuzzsrc
