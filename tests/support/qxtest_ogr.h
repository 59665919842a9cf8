// Running GDAL's command-line tools, the independent reader of what the system writes and reads.
// POSIX only: the tests that use it run on the Linux build host.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace qxtest {

inline bool HaveOgrInfo() { return std::system("ogrinfo --version >/dev/null 2>&1") == 0; }

// Standard output of a shell command (empty when it cannot be started).
inline std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The first layer of a file, as ogrinfo lists it ("1: name (Polygon)"); empty when none.
inline std::string LayerName(const std::string& path) {
  std::istringstream in(RunCommand("ogrinfo -ro -q '" + path + "' 2>&1"));
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos || line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    std::string rest = line.substr(colon + 2);
    const size_t paren = rest.find(" (");
    return paren == std::string::npos ? rest : rest.substr(0, paren);
  }
  return "";
}

}  // namespace qxtest
