// Running GDAL's command-line tools, the independent reader of what the system writes and reads.
// POSIX only: the tests that use it run on the Linux build host.
#pragma once

#include <cstdio>
#include <cstdlib>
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

}  // namespace qxtest
