// The Win32 parts of qxcorvane3.exe: the service under the service control manager, its
// installation, and the desktop window. Each only forwards to the portable host logic.
#pragma once

#include <windows.h>

#include <string>

#include "server_windows/qxhoststate.h"

namespace qx::host::win {

std::wstring Wide(const std::string& s);
std::string Narrow(const std::wstring& s);
std::string ErrorText(DWORD code);

// The command-line arguments after the program's name, as UTF-8.
TArgs CommandLineArgs();

// True while the service manager is starting the service of this name; false when the manager
// or the service cannot be opened or queried.
bool IsServiceStarting(const std::string& serviceName);

// Installs (/INSTALL), removes (/UNINSTALL) or runs the service under the service manager.
// Returns the program's exit code.
int RunServiceApplication(const TServiceSettings& settings, const TArgs& args);

// The desktop window and its message loop; returns the program's exit code.
int RunDesktopApplication(HINSTANCE instance);

}  // namespace qx::host::win
