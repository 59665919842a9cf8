// TQXCorvane: the service under the service control manager, and its installation. The service
// reports to the log and the event log only: a service never shows a window on the interactive
// desktop, where nobody may be logged on to close it.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/qxascii.h"
#include "server/qxlog.h"
#include "server/qxlogsetup.h"
#include "server_windows/qxwinhost_win.h"

namespace qx::host::win {

namespace {

TServiceSettings g_settings;
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
std::mutex g_statusMutex;
SERVICE_STATUS g_status{};

// Control requests wait here for the service thread, which handles them one at a time.
std::mutex g_queueMutex;
std::condition_variable g_queueSignal;
std::deque<DWORD> g_controls;

void Report(DWORD state, DWORD waitHint = 0) {
  std::lock_guard<std::mutex> lock(g_statusMutex);
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = (state == SERVICE_RUNNING || state == SERVICE_PAUSED)
                                    ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN
                                    : 0;
  g_status.dwWin32ExitCode = NO_ERROR;
  g_status.dwWaitHint = waitHint;
  if (state == SERVICE_RUNNING || state == SERVICE_PAUSED || state == SERVICE_STOPPED)
    g_status.dwCheckPoint = 0;
  else
    ++g_status.dwCheckPoint;
  if (g_statusHandle) SetServiceStatus(g_statusHandle, &g_status);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard<std::mutex> lock(g_statusMutex);
      SetServiceStatus(g_statusHandle, &g_status);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: {
      std::lock_guard<std::mutex> lock(g_queueMutex);
      g_controls.push_back(control);
      g_queueSignal.notify_one();
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  g_statusHandle = RegisterServiceCtrlHandlerExW(Wide(g_settings.Name).c_str(), ControlHandler, nullptr);
  if (!g_statusHandle) {
    LogError(GlobalLog(), "Cannot register the service's control handler: " + ErrorText(GetLastError()));
    return;
  }
  // Running at once: loading the networks may take longer than the manager waits for a start.
  Report(SERVICE_RUNNING);
  const std::string folder = GetAppFolder();
  TServiceHost host([folder] { return CreateDataModuleServer(folder); });
  host.Start();
  host.ExecuteBegin();
  bool shutdown = false;
  for (bool terminated = false; !terminated;) {
    DWORD control;
    {
      std::unique_lock<std::mutex> lock(g_queueMutex);
      g_queueSignal.wait(lock, [] { return !g_controls.empty(); });
      control = g_controls.front();
      g_controls.pop_front();
    }
    switch (control) {
      case SERVICE_CONTROL_PAUSE:
        Report(SERVICE_PAUSE_PENDING, 10000);
        host.Pause();
        Report(SERVICE_PAUSED);
        break;
      case SERVICE_CONTROL_CONTINUE:
        Report(SERVICE_CONTINUE_PENDING, 10000);
        host.Continue();
        Report(SERVICE_RUNNING);
        break;
      case SERVICE_CONTROL_STOP:
        // Freeing the data module waits up to a minute for requests still running.
        Report(SERVICE_STOP_PENDING, 70000);
        host.Stop();
        terminated = true;
        break;
      case SERVICE_CONTROL_SHUTDOWN:
        Report(SERVICE_STOP_PENDING, 10000);
        host.Shutdown();
        terminated = shutdown = true;
        break;
    }
  }
  host.ExecuteEnd();
  Report(SERVICE_STOPPED);
  // The machine is going down: the process ends without freeing the data module.
  if (shutdown) ExitProcess(0);
}

// The description stands in the service's registry key, where the manager shows it from.
void WriteDescription(const TServiceSettings& s) {
  HKEY key = nullptr;
  const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + Wide(s.Name);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) return;
  const std::wstring text = Wide(s.Description);
  RegSetValueExW(key, L"Description", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

std::string ProgramFile() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

int Install(const TServiceSettings& s, const TArgs& args) {
  TLog* log = GlobalLog();
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!scm) {
    LogError(log, "Cannot open the service manager: " + ErrorText(GetLastError()));
    return 1;
  }
  // A name given on the command line goes into the service's command line too, so that the
  // started service finds itself under that name rather than the ini's.
  std::string command = "\"" + ProgramFile() + "\"";
  if (!ascii::Trim(GetSwitchValue(args, "name")).empty()) command += " \"/name:" + s.Name + "\"";
  SC_HANDLE svc = CreateServiceW(scm, Wide(s.Name).c_str(), Wide(s.DisplayName).c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                 Wide(command).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!svc) {
    LogError(log, "Cannot install service " + s.Name + ": " + ErrorText(GetLastError()));
    CloseServiceHandle(scm);
    return 1;
  }
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  WriteDescription(s);
  LogInfo(log, "Service installed: " + s.Name);
  return 0;
}

int Uninstall(const TServiceSettings& s) {
  TLog* log = GlobalLog();
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) {
    LogError(log, "Cannot open the service manager: " + ErrorText(GetLastError()));
    return 1;
  }
  int rc = 1;
  if (SC_HANDLE svc = OpenServiceW(scm, Wide(s.Name).c_str(), DELETE)) {
    if (DeleteService(svc)) {
      LogInfo(log, "Service uninstalled: " + s.Name);
      rc = 0;
    } else {
      LogError(log, "Cannot uninstall service " + s.Name + ": " + ErrorText(GetLastError()));
    }
    CloseServiceHandle(svc);
  } else {
    LogError(log, "Cannot uninstall service " + s.Name + ": " + ErrorText(GetLastError()));
  }
  CloseServiceHandle(scm);
  return rc;
}

}  // namespace

int RunServiceApplication(const TServiceSettings& settings, const TArgs& args) {
  g_settings = settings;
  if (HasSwitch(args, "INSTALL")) return Install(settings, args);
  if (HasSwitch(args, "UNINSTALL")) return Uninstall(settings);
  std::wstring name = Wide(settings.Name);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    LogError(GlobalLog(), "Cannot connect to the service manager: " + ErrorText(GetLastError()));
    return 1;
  }
  return 0;
}

}  // namespace qx::host::win
