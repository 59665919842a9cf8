/*
 * Holds the platform-free behaviour of the service and of the desktop window. Each host receives a
 * factory, calls it when it starts, and owns the resulting server; a factory that raises is logged
 * and leaves a null server, which the handlers must allow for. The service's handlers switch
 * listening on and off and log each step, while the window's handlers also update a view that the
 * drawing code copies to the screen. The switch functions and ReadServiceSettings settle the
 * service's identity beforehand.
 */
#include "server_windows/qxhoststate.h"

#include <exception>
#include <utility>

#include "common/qxascii.h"
#include "common/qxinifile.h"
#include "server/qxdmmain.h"
#include "server/qxlog.h"

namespace qx::host {

std::string GetSwitchValue(const TArgs& args, std::string_view name, std::string_view switchChars) {
  const std::string wanted = ascii::Upper(name);
  for (const std::string& arg : args) {
    if (arg.empty() || switchChars.find(arg[0]) == std::string_view::npos) continue;
    const std::string_view rest = std::string_view(arg).substr(1);
    // The split is at the first colon, so the value may hold more of them: "/name:a:b" gives the
    // name "name" and the value "a:b".
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii::Upper(rest.substr(0, colon)) == wanted) return std::string(rest.substr(colon + 1));
  }
  return {};
}

bool HasSwitch(const TArgs& args, std::string_view name, std::string_view switchChars) {
  const std::string wanted = ascii::Upper(name);
  for (const std::string& arg : args) {
    if (arg.size() < 2 || switchChars.find(arg[0]) == std::string_view::npos) continue;
    // The whole rest of the argument must match, so "/install" counts but "/install:x" does not.
    if (ascii::Upper(std::string_view(arg).substr(1)) == wanted) return true;
  }
  return false;
}

bool IsInstallSwitch(const TArgs& args) { return HasSwitch(args, "INSTALL") || HasSwitch(args, "UNINSTALL"); }

TServiceSettings ReadServiceSettings(const std::string& iniPath, const TArgs& args) {
  TServiceSettings s;
  TIniFile ini;
  ini.Load(iniPath);  // a missing or unreadable file leaves every default
  // Each current value is passed as the fallback, so a key that is absent keeps the default.
  s.Name = ini.ReadString("Server", "servicename", s.Name);
  s.DisplayName = ini.ReadString("Server", "servicedisplayname", s.DisplayName);
  s.Description = ini.ReadString("Server", "servicedescription", s.Description);
  // Trimmed before the test, so a switch holding only blanks does not replace the name from the
  // ini file.
  const std::string name = ascii::Trim(GetSwitchValue(args, "name"));
  if (!name.empty()) s.Name = name;
  return s;
}

namespace {

class TDataModuleServer final : public THostServer {
 public:
  explicit TDataModuleServer(const std::string& folder) : dm_(folder) {}
  void SetActive(bool on) override { dm_.Server().SetActive(on); }
  bool Active() const override { return dm_.Server().Active(); }
  uint64_t RequestCount() const override { return dm_.Server().RequestCount(); }
  uint16_t Port() const override { return dm_.Server().TransportPort(0); }

 private:
  mutable TdmMain dm_;  // the middleware's counters are read through its non-const server
};

// The set-up logs its failing step itself; this line says what the host makes of it.
std::unique_ptr<THostServer> CreateOrLog(const THostServerFactory& factory, std::string_view consequence) {
  // Exceptions end here, and the caller gets null instead of a server.
  try {
    return factory();
  } catch (const std::exception& e) {
    LogError(GlobalLog(), "Server set-up failed: " + std::string(e.what()) + "; " + std::string(consequence));
  } catch (...) {
    LogError(GlobalLog(), "Server set-up failed: unknown exception; " + std::string(consequence));
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<THostServer> CreateDataModuleServer(const std::string& programFolder) {
  return std::make_unique<TDataModuleServer>(programFolder);
}

// ---- service

TServiceHost::TServiceHost(THostServerFactory factory) : factory_(std::move(factory)) {}
TServiceHost::~TServiceHost() = default;

bool TServiceHost::Listening() const { return server_ && server_->Active(); }

// Does nothing without a server. A standard exception from the server is logged and goes no
// further, so the calling handler still writes its closing line and returns normally.
void TServiceHost::Switch(bool on) {
  if (!server_) return;
  try {
    server_->SetActive(on);
  } catch (const std::exception& e) {
    LogError(GlobalLog(), std::string("Exception : ") + e.what());
  }
}

bool TServiceHost::Start() {
  server_ = CreateOrLog(factory_,
                        "the service answers no requests until the configuration is mended and the "
                        "service restarted.");
  // Fetched after the set-up, so the set-up's own lines stand before "Service starting." in the
  // log.
  TLog* log = GlobalLog();
  LogInfo(log, "Service starting.");
  Switch(true);
  LogInfo(log, "Service started.");
  return true;
}

void TServiceHost::ExecuteBegin() { LogInfo(GlobalLog(), "Service running."); }
void TServiceHost::ExecuteEnd() { LogInfo(GlobalLog(), "Service finishing."); }

bool TServiceHost::Stop() {
  TLog* log = GlobalLog();
  LogInfo(log, "Service stopping.");
  Switch(false);
  LogInfo(log, "Service stopped.");
  // Once the server is gone, Continue has nothing to switch on; only another Start calls the
  // factory again.
  server_.reset();  // waits for the requests still running before the networks go
  return true;
}

bool TServiceHost::Pause() {
  TLog* log = GlobalLog();
  LogInfo(log, "Service pausing.");
  // The server object is kept, so Continue can listen again without a new set-up.
  Switch(false);
  LogInfo(log, "Service paused.");
  return true;
}

bool TServiceHost::Continue() {
  TLog* log = GlobalLog();
  LogInfo(log, "Service resuming.");
  Switch(true);
  LogInfo(log, "Service resumed.");
  return true;
}

void TServiceHost::Shutdown() {
  TLog* log = GlobalLog();
  LogInfo(log, "Service shutting down.");
  Switch(false);
  LogInfo(log, "Service shut down.");
}

// ---- desktop window

std::string WindowCaption(bool listening) {
  return std::string("QX Corvane ") + kServerVersion + (listening ? " - Listening" : " - Not listening");
}

TWindowHost::TWindowHost(THostServerFactory factory) : factory_(std::move(factory)) {}
TWindowHost::~TWindowHost() = default;

// Changes only the view. The two buttons are opposites, so exactly one of them is enabled at a
// time.
void TWindowHost::Show(bool listening) {
  view_.Caption = WindowCaption(listening);
  view_.ListenEnabled = !listening;
  view_.StopListenEnabled = listening;
}

void TWindowHost::FormCreate() {
  // Comes before the set-up, so the caption and buttons are right even if no server results.
  Show(false);
  server_ = CreateOrLog(factory_, "the window stays open, not listening.");
}

void TWindowHost::ListenClick() {
  if (!server_) {
    LogError(GlobalLog(), "Cannot listen: the server was not set up (see the lines above).");
    return;
  }
  try {
    server_->SetActive(true);
  } catch (const std::exception& e) {
    LogError(GlobalLog(), std::string("Exception : ") + e.what());
    // Leaves before Show, so a failed start keeps the view as it was and "Listen" can be pressed
    // again.
    return;
  }
  Show(true);
}

void TWindowHost::StopListenClick() {
  if (server_) {
    try {
      server_->SetActive(false);
    } catch (const std::exception& e) {
      LogError(GlobalLog(), std::string("Exception : ") + e.what());
    }
  }
  Show(false);
}

void TWindowHost::TimerTick() {
  if (!view_.TimerEnabled) return;
  // The count is read from the server at each tick; without a server it shows 0.
  view_.Counter = std::to_string(server_ ? server_->RequestCount() : 0);
}

// Stops only the counter: a tick that still arrives changes nothing. The server lives until the
// host is destroyed.
void TWindowHost::FormClose() { view_.TimerEnabled = false; }

}  // namespace qx::host
