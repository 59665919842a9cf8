// Arguments of a POSIX program arrive as the bytes the caller passed: UTF-8 on this project's
// systems.
#include "builder_console/qxconsole.h"

namespace qx::console {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

}  // namespace qx::console
