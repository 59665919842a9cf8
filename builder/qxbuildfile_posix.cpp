/*
 * Creates uniquely named temporary files and finds the temporary folder through POSIX calls.
 */
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "builder/qxbuildfile.h"

namespace qx::builder {

std::string MakeTempFileName(const std::string& folder, const std::string& prefix) {
  std::string name = folder;
  if (!name.empty() && name.back() != '/') name.push_back('/');
  name += prefix + "XXXXXX";
  // mkstemp replaces the six X characters in place, so name holds the real path afterwards.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw std::runtime_error("GetTempFileName error");
  ::close(fd);
  return name;
}

std::string SystemTempFolder() {
  const char* t = std::getenv("TMPDIR");
  // TMPDIR unset or empty gives /tmp.
  std::string folder = t && *t ? t : "/tmp";
  if (folder.back() != '/') folder.push_back('/');
  return folder;
}

}  // namespace qx::builder
