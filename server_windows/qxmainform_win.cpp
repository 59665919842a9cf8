// TfrmMain: the desktop window. Two group boxes, "Listen" and "Don't listen", and the count of
// requests served, refreshed every second. What the buttons do and show is the portable
// TWindowHost's; this file only draws it.
#include <memory>
#include <string>

#include "server/qxlog.h"
#include "server/qxlogsetup.h"
#include "server_windows/qxwinhost_win.h"

namespace qx::host::win {

namespace {

// Control identifiers; the test helper finds the buttons by their captions.
constexpr int kIdListen = 101;
constexpr int kIdStopListen = 102;
constexpr int kIdCounter = 103;
constexpr UINT_PTR kTimerId = 1;
const wchar_t* const kWindowClass = L"QXCorvaneMain";

// The window's state is global because WindowProc is a plain callback that is given no object. The
// host is empty until the controls exist and again after the message loop, which is why WindowProc
// tests it.
struct TForm {
  std::unique_ptr<TWindowHost> host;
  HWND window = nullptr;
  HWND listen = nullptr;
  HWND stopListen = nullptr;
  HWND counter = nullptr;
  HFONT font = nullptr;
};
TForm g_form;

// Copies the host's view to the real window. It needs the host and the controls, and must run
// after each handler that may change the caption or the buttons.
void ShowView() {
  const TWindowView& v = g_form.host->View();
  SetWindowTextW(g_form.window, Wide(v.Caption).c_str());
  EnableWindow(g_form.listen, v.ListenEnabled);
  EnableWindow(g_form.stopListen, v.StopListenEnabled);
  SetWindowTextW(g_form.counter, Wide(v.Counter).c_str());
}

HWND Control(HWND parent, const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h, int id) {
  HWND c = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(g_form.font), TRUE);
  return c;
}

void CreateControls(HWND w) {
  // Created first, since Control sends it to each control. The negative height asks for characters
  // of that size rather than for a line height.
  g_form.font = CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                            CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Arial");
  // The group boxes have identifier 0, which matches neither button in WM_COMMAND.
  Control(w, L"BUTTON", L"Start/stop client access to server", BS_GROUPBOX, 8, 8, 346, 112, 0);
  g_form.listen = Control(w, L"BUTTON", L"Listen", BS_PUSHBUTTON | WS_TABSTOP, 32, 48, 130, 40, kIdListen);
  g_form.stopListen =
      Control(w, L"BUTTON", L"Don't listen", BS_PUSHBUTTON | WS_TABSTOP, 200, 48, 130, 40, kIdStopListen);
  Control(w, L"BUTTON", L"Accesses", BS_GROUPBOX, 8, 132, 346, 120, 0);
  g_form.counter = Control(w, L"STATIC", L"0", SS_CENTER, 32, 180, 298, 24, kIdCounter);
}

LRESULT CALLBACK WindowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND:
      if (HIWORD(wp) == BN_CLICKED && g_form.host) {
        if (LOWORD(wp) == kIdListen) g_form.host->ListenClick();
        if (LOWORD(wp) == kIdStopListen) g_form.host->StopListenClick();
        // Redrawn after failed clicks too; the view then simply repeats the state the host kept.
        ShowView();
      }
      return 0;
    case WM_TIMER:
      if (wp == kTimerId && g_form.host) {
        g_form.host->TimerTick();
        // Only the counter changes on a tick, so the caption and buttons are left alone.
        SetWindowTextW(g_form.counter, Wide(g_form.host->View().Counter).c_str());
      }
      return 0;
    case WM_CLOSE:
      // Closing runs in steps: the host stops counting, the timer ends, and destroying the window
      // brings WM_DESTROY, whose quit message ends the loop in RunDesktopApplication.
      if (g_form.host) g_form.host->FormClose();
      KillTimer(w, kTimerId);
      DestroyWindow(w);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_CTLCOLORSTATIC:
      // The window's own background behind the counter and the group boxes' captions.
      SetBkMode(reinterpret_cast<HDC>(wp), TRANSPARENT);
      // A system brush belongs to the system, so nobody here has to delete it.
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace

int RunDesktopApplication(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&wc)) {
    LogError(GlobalLog(), "Cannot register the window class: " + ErrorText(GetLastError()));
    return 1;
  }

  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  // The controls reach x = 8 + 346 = 354 and y = 132 + 120 = 252, which leaves margins of 8 and
  // 10.
  RECT r{0, 0, 362, 262};  // the client area
  // Grows the rectangle by the frame and caption, making left and top negative. The window's size
  // is therefore a difference: with a frame of 3, right - left is 365 - (-3) = 368.
  AdjustWindowRect(&r, style, FALSE);
  // The style lacks WS_VISIBLE, so the window stays hidden until the set-up is over and ShowWindow
  // is called.
  g_form.window = CreateWindowExW(0, kWindowClass, L"QX Corvane", style, CW_USEDEFAULT, CW_USEDEFAULT, r.right - r.left,
                                  r.bottom - r.top, nullptr, nullptr, instance, nullptr);
  if (!g_form.window) {
    LogError(GlobalLog(), "Cannot create the window: " + ErrorText(GetLastError()));
    return 1;
  }
  CreateControls(g_form.window);

  const std::string folder = GetAppFolder();
  // The folder is captured by value because the host keeps the factory.
  g_form.host = std::make_unique<TWindowHost>([folder] { return CreateDataModuleServer(folder); });
  g_form.host->FormCreate();  // the set-up runs here and may take long on large networks
  ShowView();
  // Started only once the host exists; it ticks every 1000 ms.
  SetTimer(g_form.window, kTimerId, 1000, nullptr);
  ShowWindow(g_form.window, SW_SHOWNORMAL);
  UpdateWindow(g_form.window);

  MSG msg;
  // GetMessageW returns 0 for the quit message and -1 for an error, so the comparison ends the
  // loop on both.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  g_form.host.reset();  // stops the server and waits for the requests still running
  // The controls that used the font were destroyed with the window, so it can go now.
  DeleteObject(g_form.font);
  return static_cast<int>(msg.wParam);
}

}  // namespace qx::host::win
