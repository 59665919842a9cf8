// Test helper for qxcorvane3.exe under Wine, whose sc.exe cannot pause or continue a service:
//   qxhostctl pause|continue <service>   sends the control and waits (30 s at most) for the state
//   qxhostctl state <service>            prints the service's state
//   qxhostctl caption                    prints the window's caption
//   qxhostctl click <button caption>     clicks the window's button and prints the new caption
//   qxhostctl enabled <button caption>   prints 1 or 0
//   qxhostctl counter                    prints the request counter
//   qxhostctl close                      closes the window
// Exit code 0 on success, 1 with a message on standard error otherwise.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

const char* StateName(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
  }
  return "UNKNOWN";
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "qxhostctl: %s (error %lu)\n", what.c_str(), GetLastError());
  return 1;
}

int Service(const std::string& verb, const std::string& name) {
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return Fail("cannot open the service manager");
  SC_HANDLE svc = OpenServiceA(scm, name.c_str(), SERVICE_QUERY_STATUS | SERVICE_PAUSE_CONTINUE);
  if (!svc) return Fail("cannot open service " + name);
  SERVICE_STATUS st{};
  if (verb == "state") {
    if (!QueryServiceStatus(svc, &st)) return Fail("cannot query service " + name);
    std::printf("%s\n", StateName(st.dwCurrentState));
    return 0;
  }
  const bool pause = verb == "pause";
  if (!ControlService(svc, pause ? SERVICE_CONTROL_PAUSE : SERVICE_CONTROL_CONTINUE, &st))
    return Fail("cannot " + verb + " service " + name);
  const DWORD want = pause ? SERVICE_PAUSED : SERVICE_RUNNING;
  for (int i = 0; i < 300; ++i) {
    if (QueryServiceStatus(svc, &st) && st.dwCurrentState == want) {
      std::printf("%s\n", StateName(want));
      return 0;
    }
    Sleep(100);
  }
  return Fail(std::string("service did not reach ") + StateName(want));
}

HWND MainWindow() {
  for (int i = 0; i < 300; ++i) {
    if (HWND w = FindWindowA("QXCorvaneMain", nullptr)) return w;
    Sleep(100);
  }
  return nullptr;
}

std::string Text(HWND w) {
  char buffer[512] = {};
  SendMessageA(w, WM_GETTEXT, sizeof(buffer), reinterpret_cast<LPARAM>(buffer));
  return buffer;
}

HWND Button(HWND main, const std::string& caption) {
  for (HWND c = GetWindow(main, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    if (Text(c) == caption) return c;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return Fail("usage: qxhostctl pause|continue|state <service> | caption | click|enabled <button> | counter | close");
  const std::string verb = argv[1];
  if (verb == "pause" || verb == "continue" || verb == "state") {
    if (argc < 3) return Fail("service name missing");
    return Service(verb, argv[2]);
  }
  HWND main = MainWindow();
  if (!main) return Fail("no window of qxcorvane3");
  if (verb == "caption") {
    std::printf("%s\n", Text(main).c_str());
    return 0;
  }
  if (verb == "counter") {
    std::printf("%s\n", Text(GetDlgItem(main, 103)).c_str());
    return 0;
  }
  if (verb == "close") {
    PostMessageA(main, WM_CLOSE, 0, 0);
    return 0;
  }
  if ((verb == "click" || verb == "enabled") && argc >= 3) {
    HWND b = Button(main, argv[2]);
    if (!b) return Fail(std::string("no button ") + argv[2]);
    if (verb == "enabled") {
      std::printf("%d\n", IsWindowEnabled(b) ? 1 : 0);
      return 0;
    }
    // The click as the button itself reports it, handled before SendMessage returns.
    SendMessageA(main, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(b), BN_CLICKED), reinterpret_cast<LPARAM>(b));
    std::printf("%s\n", Text(main).c_str());
    return 0;
  }
  return Fail("unknown command " + verb);
}
