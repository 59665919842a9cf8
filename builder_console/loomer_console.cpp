// Loomer_Console: builds network folders from the source layers a builder ini file names.
//   Loomer_Console <builder ini file>
#include <iostream>

#include "builder_console/qxconsole.h"

int main(int argc, char** argv) {
  return qx::console::RunConsoleBuilder(qx::console::ProgramArguments(argc, argv), std::cout, std::cerr);
}
