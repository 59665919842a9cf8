// qxcorvane3.exe: the route server on Windows. Started by the service manager (or with /INSTALL or
// /UNINSTALL) it is the service; started by a user it is a small window with "Listen" and
// "Don't listen". Switches: "-", "/" or "\" before INSTALL, UNINSTALL or name:<service name>.
#include <windows.h>
// shellapi.h needs the types of windows.h first.
#include <shellapi.h>

#include <exception>
#include <string>

#include "server/qxdmmain.h"
#include "server/qxlog.h"
#include "server/qxlogsetup.h"
#include "server_windows/qxwinhost_win.h"

namespace qx::host::win {

std::wstring Wide(const std::string& s) {
  // The conversion reports failure for a length of 0, so an empty text is answered here.
  if (s.empty()) return {};
  // The first call only measures. As the length is given explicitly, no terminator is counted and
  // w gets exactly n characters.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string ErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  // Code 5 gives "error 5 (Access is denied.)" on an English system; a code without a system text
  // gives just "error" and the number.
  return "error " + std::to_string(code) + (text.empty() ? "" : " (" + Narrow(text) + ")");
}

TArgs CommandLineArgs() {
  TArgs args;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return args;
  for (int i = 1; i < argc; ++i) args.push_back(Narrow(argv[i]));
  LocalFree(argv);
  return args;
}

// Tells a start by the service manager from a start by a user: while the manager waits for the
// process, the service's state is start pending. If the manager or the service cannot be opened or
// queried, the answer is false, which leads to the desktop window unless an install switch is
// given.
bool IsServiceStarting(const std::string& serviceName) {
  bool starting = false;
  if (SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) {
    if (SC_HANDLE svc = OpenServiceW(scm, Wide(serviceName).c_str(), SERVICE_QUERY_STATUS)) {
      SERVICE_STATUS status{};
      if (QueryServiceStatus(svc, &status)) starting = status.dwCurrentState == SERVICE_START_PENDING;
      CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm);
  }
  return starting;
}

}  // namespace qx::host::win

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  namespace hw = qx::host::win;
  // The order matters: the arguments can override the service name from the ini file, the name is
  // needed to query the service's state, and the log set-up takes both name and state.
  const qx::host::TArgs args = hw::CommandLineArgs();
  const qx::host::TServiceSettings settings = qx::host::ReadServiceSettings(qx::GetAppFolder() + "qxcorvane.ini", args);
  const bool starting = hw::IsServiceStarting(settings.Name);
  qx::InitApplicationLog(starting, settings.Name, "qxcorvane.ini", "");  // ends the program on failure
  qx::TLog* log = qx::GlobalLog();
  qx::LogInfo(log, std::string("Build: ") + qx::kServerVersion);
  qx::LogSystemInfo();
  try {
    // The state is queried afresh, so the choice of host rests on the state at this point and not
    // on the value given to the log set-up. Install switches select the service branch even though
    // no service is starting then.
    if (qx::host::IsInstallSwitch(args) || hw::IsServiceStarting(settings.Name)) {
      qx::LogInfo(log, "Running as NT Service");
      return hw::RunServiceApplication(settings, args);
    }
    qx::LogInfo(log, "Running as desktop application");
    return hw::RunDesktopApplication(instance);
  } catch (const std::exception& e) {
    qx::LogError(log, std::string("Exception : ") + e.what());
  } catch (...) {
    qx::LogError(log, "Unknown exception");
  }
  // Reached only after an exception, which has been logged above.
  return 1;
}
