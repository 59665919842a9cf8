// The console network builder: builds one network folder for each source layer that a builder
// ini file names (section "network" with netmax; sections "net1", "net2", ... with the source
// file, its coordinate unit and the attribute columns of the per-link files).
//
// Standard output carries the progress lines; a step that fails is named on the error stream
// with the reason, the program goes on with the next step, and the exit code says whether all
// went well.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qx::console {

// Exit codes.
constexpr int kAllBuilt = 0;
constexpr int kStepFailed = 1;
constexpr int kNoIniFile = 2;

// Runs the builder with the program's arguments (args[0] the program, args[1] the ini file).
int RunConsoleBuilder(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The program's arguments as UTF-8 (one implementation per platform).
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace qx::console
