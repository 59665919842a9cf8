// Windows hands main() its arguments in the ANSI code page, which cannot hold every file name:
// the UTF-16 command line is converted to UTF-8 instead.
#include <windows.h>
#include <shellapi.h>

#include "common/platform/qxplatform_wintext.h"
#include "builder_console/qxconsole.h"

namespace qx::console {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return args;
  }
  for (int i = 0; i < count; ++i) args.push_back(platform::win::Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace qx::console
