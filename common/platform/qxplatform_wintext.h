// Text helpers for the Windows implementations of the platform layers (Windows builds only):
// the project's strings are UTF-8, the wide Win32 calls take UTF-16.
#pragma once

#include <string>

namespace qx::platform::win {

std::wstring Wide(const std::string& s);
std::string Narrow(const std::wstring& w);
// The system's text for an error code (GetLastError), without its line end.
std::string ErrorText(unsigned long code);

}  // namespace qx::platform::win
