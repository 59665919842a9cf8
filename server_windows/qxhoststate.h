// What the Windows route server does as a service and as a desktop window, kept free of Win32 so
// that it runs and is tested on every platform: the command-line switches, the service identity
// from qxcorvane.ini, which handler switches the server on or off, the lines each handler logs,
// and the captions and button states of the window. The Win32 files only forward the service
// manager's controls and the window's messages to these classes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qx::host {

// "-", "/" and the backslash start a switch.
inline constexpr std::string_view kSwitchChars = "-/\\";

// The command-line arguments after the program's name.
using TArgs = std::vector<std::string>;

// The value of the first switch "<name>:<value>" (the name without regard to case), empty when
// no argument carries it.
std::string GetSwitchValue(const TArgs& args, std::string_view name, std::string_view switchChars = kSwitchChars);
// An argument "INSTALL" or "UNINSTALL" after a switch character, without regard to case.
bool HasSwitch(const TArgs& args, std::string_view name, std::string_view switchChars = kSwitchChars);
bool IsInstallSwitch(const TArgs& args);

struct TServiceSettings {
  std::string Name = "qxcorvane";
  std::string DisplayName = "QX Corvane 3";
  std::string Description = "<no description>";
};
// Section "Server" of the ini file (missing file or keys: the defaults above); a non-blank
// "name:" switch overrides the service name.
TServiceSettings ReadServiceSettings(const std::string& iniPath, const TArgs& args);

// The middleware server as the hosts see it: the data module's server, or a fake in the tests.
class THostServer {
 public:
  virtual ~THostServer() = default;
  // Raises when the server cannot listen (a port in use, an unreadable secret file).
  virtual void SetActive(bool on) = 0;
  virtual bool Active() const = 0;
  virtual uint64_t RequestCount() const = 0;
  // The first transport's port while listening (its bound port when the ini asks for any).
  virtual uint16_t Port() const = 0;
};
// Creates the data module; raises with the message of the failing set-up step.
using THostServerFactory = std::function<std::unique_ptr<THostServer>()>;

// The data module of the program's folder behind THostServer.
std::unique_ptr<THostServer> CreateDataModuleServer(const std::string& programFolder);

// The service's handlers. A failed set-up leaves no server: the handlers still log their lines
// and report success to the service manager, as a service that answers nothing until its
// configuration is mended, and the failure stands in the log.
class TServiceHost {
 public:
  explicit TServiceHost(THostServerFactory factory);
  ~TServiceHost();

  bool Start();
  void ExecuteBegin();
  void ExecuteEnd();
  bool Stop();
  bool Pause();
  bool Continue();
  void Shutdown();

  bool HasServer() const { return server_ != nullptr; }
  bool Listening() const;

 private:
  void Switch(bool on);

  THostServerFactory factory_;
  std::unique_ptr<THostServer> server_;
};

// Everything the desktop window shows.
struct TWindowView {
  std::string Caption;
  bool ListenEnabled = true;
  bool StopListenEnabled = false;
  std::string Counter = "0";
  bool TimerEnabled = true;
};

std::string WindowCaption(bool listening);

// The desktop window's handlers. The window opens not listening; a failed set-up leaves it open
// without a server, and "Listen" then logs why nothing listens instead of claiming it does.
class TWindowHost {
 public:
  explicit TWindowHost(THostServerFactory factory);
  ~TWindowHost();

  // The window's creation, then the data module's.
  void FormCreate();
  void ListenClick();
  void StopListenClick();
  void TimerTick();
  void FormClose();

  const TWindowView& View() const { return view_; }
  bool HasServer() const { return server_ != nullptr; }

 private:
  void Show(bool listening);

  THostServerFactory factory_;
  std::unique_ptr<THostServer> server_;
  TWindowView view_;
};

}  // namespace qx::host
