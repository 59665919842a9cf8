/*
 * Tests the name byte by byte as unsigned values, so bytes of 0x80 and above pass.
 */
#include "server/qxfilexfer.h"

namespace qx::sys {

bool IsBareFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

}  // namespace qx::sys
