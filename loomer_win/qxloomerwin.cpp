/*
 * Runs the same builder on plain Win32: RunLoomer creates the window and pumps messages,
 * WindowProc finds the object behind the handle, and Handle and Command sort the messages. User
 * actions change form_, and Refresh writes form_ back to the controls, which are reached by id.
 * CreateNetwork starts a thread that knows only the window handle; its messages, progress and
 * result come back as the kMsg messages, and the last one leads to FinishBuild. Dialogs are TModal
 * objects with a message loop of their own. building_ blocks a second build and closing until
 * FinishBuild has cleared it.
 */
#include "loomer_win/qxloomerwin.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <exception>

#include "common/platform/qxplatform.h"
#include "common/platform/qxplatform_wintext.h"

namespace qx::loomer {

namespace {

using platform::win::Narrow;
using platform::win::Wide;

// The WM_APP range is left to applications, so these do not clash with system or control messages.
// The first two point at the sender's own string and must be sent, not posted: the string has to
// live until the handler returns.
constexpr UINT kMsgShowMessage = WM_APP + 1;  // lParam: const std::string*
constexpr UINT kMsgConfirm = WM_APP + 2;      // lParam: const std::string*; result 1 for Yes
constexpr UINT kMsgProgress = WM_APP + 3;     // wParam: percent
constexpr UINT kMsgBuildDone = WM_APP + 4;    // lParam: TBuildOutcome* (owned by the receiver)
// wParam 1 marks the text as a message to show; 0 marks it as an address to open.
constexpr UINT kMsgOpenURL = WM_APP + 5;      // lParam: std::string* (owned by the receiver)

const wchar_t* kMainClass = L"LoomerMainWindow";
const wchar_t* kDialogClass = L"LoomerDialog";

// The length does not count the closing zero, but GetWindowTextW writes it. For "123", n is 3, the
// buffer takes 4 characters and is then cut back to 3.
std::string WindowText(HWND h) {
  const int n = GetWindowTextLengthW(h);
  std::wstring w(static_cast<size_t>(n) + 1, L'\0');
  GetWindowTextW(h, w.data(), n + 1);
  w.resize(static_cast<size_t>(n));
  return Narrow(w);
}

void OpenURL(const std::string& url) {
  ShellExecuteW(nullptr, L"open", Wide(url).c_str(), nullptr, nullptr, SW_SHOWMAXIMIZED);
}

// A small modal window: its controls' commands go to `onCommand`; it ends when `done` is set
// or the window is closed.
struct TModal {
  TModal() = default;
  // The window keeps this object's address, so a copy would not be known to it, and both
  // destructors would destroy the same window.
  TModal(const TModal&) = delete;
  TModal& operator=(const TModal&) = delete;
  HWND hwnd = nullptr;
  bool done = false;

  // Ends the loop of Run; the message wakes it, which would otherwise wait for the next input.
  void End() {
    done = true;
    PostMessageW(hwnd, WM_NULL, 0, 0);
  }
  // Callers set this after adding their controls, so notifications sent while the controls are
  // being made find it empty and fall through to DefWindowProcW.
  std::function<void(int id, int code)> onCommand;

  static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<TModal*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
      // CreateWindowExW passes the object through lpCreateParams, and WM_NCCREATE is where it can
      // be picked up. The few messages that arrive earlier see a null self and get the default
      // handling.
      self = static_cast<TModal*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    if (self) {
      if (msg == WM_COMMAND && self->onCommand) {
        self->onCommand(LOWORD(wp), HIWORD(wp));
        return 0;
      }
      if (msg == WM_CLOSE) {
        // Closing only ends the loop and does not destroy the window, because callers still read
        // controls after Run.
        self->End();
        return 0;
      }
    }
    return DefWindowProcW(h, msg, wp, lp);
  }

  // Width and height are for the inside of the dialog; the frame is added around them. The result
  // is centred on the owner: with an owner from x 100 to 676 and a dialog 336 wide, the left edge
  // is 100 + (576 - 336) / 2 = 220. On false there is no window, and callers return without Run.
  bool Open(HWND owner, const std::string& title, int width, int height, DWORD style, DWORD exStyle) {
    RECT r{0, 0, width, height};
    AdjustWindowRectEx(&r, style, FALSE, exStyle);
    RECT o{};
    GetWindowRect(owner, &o);
    const int w = r.right - r.left, h = r.bottom - r.top;
    hwnd = CreateWindowExW(exStyle, kDialogClass, Wide(title).c_str(), style, o.left + ((o.right - o.left) - w) / 2,
                           o.top + ((o.bottom - o.top) - h) / 2, w, h, owner, nullptr, GetModuleHandleW(nullptr), this);
    return hwnd != nullptr;
  }

  void Run(HWND owner) {
    // Disabling the owner is what makes the dialog modal. The loop still dispatches messages for
    // all windows of this thread, so the main window keeps handling what it is sent.
    EnableWindow(owner, FALSE);
    ShowWindow(hwnd, SW_SHOW);
    MSG m;
    while (!done && GetMessageW(&m, nullptr, 0, 0) > 0) {
      // Gives the dialog its keyboard handling, such as Tab between controls; messages it has used
      // must not be dispatched again.
      if (!IsDialogMessageW(hwnd, &m)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
    }
    // The owner is enabled before the dialog is destroyed. The other way round, Windows would find
    // it disabled and could bring another program's window to the front.
    EnableWindow(owner, TRUE);
    SetActiveWindow(owner);
  }
  // The controls stay readable after Run; the window goes with this object.
  ~TModal() {
    // Destroying the window also destroys the controls in it.
    if (hwnd) DestroyWindow(hwnd);
  }
};

HWND Add(HWND parent, const wchar_t* cls, const std::string& text, DWORD style, int x, int y, int w, int h, int id,
         HFONT font, DWORD exStyle = 0) {
  HWND c = CreateWindowExW(exStyle, cls, Wide(text).c_str(), WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  // Controls start with the old system font. They use the given font without owning it, so it must
  // live as long as they do.
  if (c && font) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  return c;
}

// The key field takes digits and backspace; every other typed character is dropped.
LRESULT CALLBACK KeyEditProc(HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
  // Characters below 32 pass whatever KeyAccepted says: backspace is 8 and Ctrl+C is 3. From 32
  // up, a refused character ends here and the edit does not see it.
  if (msg == WM_CHAR && !TKeyForm::KeyAccepted(static_cast<char32_t>(wp)) && wp >= 32) return 0;
  return DefSubclassProc(h, msg, wp, lp);
}

bool RegisterClasses(HINSTANCE instance) {
  // A class name can be registered only once per module, so later calls return early. The flag is
  // set only after success, which lets a failed attempt be repeated.
  static bool registered = false;
  if (registered) return true;
  // Registers the common control classes; without this the progress bar's class might not be
  // found.
  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // A system colour used as a class brush has to be given as its index plus one.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.lpszClassName = kDialogClass;
  wc.lpfnWndProc = &TModal::Proc;
  if (!RegisterClassExW(&wc)) return false;
  wc.lpszClassName = kMainClass;
  wc.lpfnWndProc = nullptr;  // set by the caller
  registered = true;
  return true;
}

}  // namespace

class TLoomerWin::TWindowUI : public TLoomerUI {
 public:
  explicit TWindowUI(TLoomerWin& w) : w_(w) {}
  void Message(const std::string& text) override { w_.ShowMessage(text); }
  bool Confirm(const std::string& text) override { return w_.AskYesNo(text); }
  void Progress(int32_t percent) override { SendMessageW(w_.Control(kIdProgress), PBM_SETPOS, percent, 0); }
  // The qualified name reaches the free function; a bare OpenURL would call this method again
  // without end.
  void OpenURL(const std::string& url) override { loomer::OpenURL(url); }

 private:
  TLoomerWin& w_;
};

// Calls from the build's thread. Messages are sent (the thread waits until the window has shown
// them, so they keep the order of the steps); progress is posted, and only its changes.
class TLoomerWin::TWorkerUI : public TLoomerUI {
 public:
  // Holds the window handle and not the TLoomerWin, so the build's thread has no way to touch the
  // form or other window state.
  explicit TWorkerUI(HWND hwnd) : hwnd_(hwnd) {}
  void Message(const std::string& text) override {
    // The address of the caller's string is enough, since SendMessageW returns only after the
    // window has handled it.
    SendMessageW(hwnd_, kMsgShowMessage, 0, reinterpret_cast<LPARAM>(&text));
  }
  bool Confirm(const std::string& text) override {
    // Anything but 1 counts as No, including the 0 that comes back when the message cannot be
    // delivered.
    return SendMessageW(hwnd_, kMsgConfirm, 0, reinterpret_cast<LPARAM>(&text)) == 1;
  }
  void Progress(int32_t percent) override {
    if (percent == last_) return;
    last_ = percent;
    PostMessageW(hwnd_, kMsgProgress, static_cast<WPARAM>(percent), 0);
  }
  void OpenURL(const std::string& url) override {
    // Posting returns at once, so the text needs a copy on the heap; Handle takes it over and
    // frees it.
    PostMessageW(hwnd_, kMsgOpenURL, 0, reinterpret_cast<LPARAM>(new std::string(url)));
  }

 private:
  HWND hwnd_;
  // Starts at a value outside 0 to 100, so a first 0 is posted. Reports of 40, 40, 41 post 40 and
  // 41.
  int32_t last_ = -1;
};

// There is no window yet to show a load error in, so it waits in Settings.Error until Create.
TLoomerWin::TLoomerWin() { form_.Settings = LoadSettings(SettingsPath()); }

TLoomerWin::~TLoomerWin() {
  // Destroying a std::thread that is still joinable ends the program.
  if (worker_.joinable()) worker_.join();
  if (hwnd_) {
    // With the pointer cleared first, the messages that DestroyWindow causes go to DefWindowProcW
    // and not into an object that is being torn down.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
  // Deleted after the window, because the controls draw with these fonts.
  if (font_) DeleteObject(font_);
  if (bold_) DeleteObject(bold_);
}

// Sets the window up in a fixed order: classes, fonts, menu, window, controls, then the first
// Refresh. On false, error holds the system's text for the step that failed.
bool TLoomerWin::Create(HINSTANCE instance, int show, std::string& error) {
  if (!RegisterClasses(instance)) {
    error = platform::win::ErrorText(GetLastError());
    return false;
  }
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  // The class stays registered after a window has gone, so a further window in the same process
  // finds it and skips registration.
  if (!GetClassInfoExW(instance, kMainClass, &wc)) {
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &TLoomerWin::WindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wc.lpszClassName = kMainClass;
    if (!RegisterClassExW(&wc)) {
      error = platform::win::ErrorText(GetLastError());
      return false;
    }
  }
  NONCLIENTMETRICSW ncm{};
  ncm.cbSize = sizeof(ncm);
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(ncm), &ncm, 0);
  // Both fonts follow the user's message font setting; the bold one differs only in weight.
  font_ = CreateFontIndirectW(&ncm.lfMessageFont);
  ncm.lfMessageFont.lfWeight = FW_BOLD;
  bold_ = CreateFontIndirectW(&ncm.lfMessageFont);

  HMENU menu = CreateMenu();
  HMENU file = CreatePopupMenu();
  AppendMenuW(file, MF_STRING, kIdAbout, L"About");
  AppendMenuW(file, MF_STRING, kIdExit, L"Exit");
  AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(file), L"File");
  AppendMenuW(menu, MF_STRING, kIdHelp, L"Help\tF1");

  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  RECT r{0, 0, 560, 640};
  // 560 by 640 is the inner area that CreateControls lays out; the frame, caption and menu bar are
  // added to it.
  AdjustWindowRectEx(&r, style, TRUE, 0);
  // Passing this lets WindowProc store the object during WM_NCCREATE, before the call returns.
  hwnd_ = CreateWindowExW(0, kMainClass, Wide(TMainForm::kCaption).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                          r.right - r.left, r.bottom - r.top, nullptr, menu, instance, this);
  if (!hwnd_) {
    error = platform::win::ErrorText(GetLastError());
    // A window owns its menu and destroys it in the end; with no window that falls to this code.
    // The File popup goes with the bar it was added to.
    DestroyMenu(menu);
    return false;
  }
  CreateControls();
  Refresh();
  ShowWindow(hwnd_, show);
  UpdateWindow(hwnd_);
  // Posted with wParam 1, so the text appears as a message once the loop runs and the window is
  // up.
  if (!form_.Settings.Error.empty())
    PostMessageW(hwnd_, kMsgOpenURL, 1, reinterpret_cast<LPARAM>(new std::string(form_.Settings.Error)));
  return true;
}

void TLoomerWin::CreateControls() {
  HWND h = hwnd_;
  Add(h, L"BUTTON", "Select Input", BS_PUSHBUTTON | WS_TABSTOP, 10, 12, 100, 28, kIdSelect, font_);
  // The path style puts dots in the middle of a long path, so the file name at its end stays
  // readable.
  Add(h, L"STATIC", form_.Label1, SS_LEFTNOWORDWRAP | SS_PATHELLIPSIS, 120, 8, 430, 18, kIdLabel1, font_);
  Add(h, L"STATIC", form_.Label2, SS_LEFTNOWORDWRAP | SS_PATHELLIPSIS, 120, 28, 430, 18, kIdLabel2, font_);

  Add(h, L"BUTTON", "Coordinate unit", BS_GROUPBOX, 10, 50, 540, 116, kIdUnitGroup, font_);
  // WS_GROUP on the first button opens the set in which one choice clears the others. Four go in a
  // row: item 5 sits at x 20 + 132 = 152 and y 70 + 23 = 93.
  for (int i = 0; i < static_cast<int>(kUnitItems.size()); ++i)
    Add(h, L"BUTTON", kUnitItems[static_cast<size_t>(i)], BS_AUTORADIOBUTTON | (i == 0 ? WS_GROUP | WS_TABSTOP : 0),
        20 + (i % 4) * 132, 70 + (i / 4) * 23, 128, 20, kIdUnitBase + i, font_);

  // Places a label at x and its box 108 to the right. The height of 300 includes the dropped-down
  // list. The label has id 0, as nothing looks it up.
  auto combo = [&](int k, int x, int y) {
    Add(h, L"STATIC", kCombos[static_cast<size_t>(k)].Label, SS_LEFT, x, y + 4, 105, 18, 0, font_);
    HWND c = Add(h, L"COMBOBOX", "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, x + 108, y, 160, 300, kIdComboBase + k,
                 font_);
    if (k == AttributeCombo) {
      // The hint of the mandatory field.
      HWND tip = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, 0, 0, 0, 0, h, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
      TOOLINFOW ti{};
      ti.cbSize = sizeof(ti);
      // uId is a window handle here, and the tooltip watches that control's mouse messages itself,
      // so the message loop need not relay them.
      ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
      ti.hwnd = h;
      ti.uId = reinterpret_cast<UINT_PTR>(c);
      static wchar_t hint[] = L"This field is mandatory !";
      ti.lpszText = hint;
      SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    }
  };
  // The order is the order on screen only; k ties each box to form_.Combos through kIdComboBase +
  // k.
  const int left[] = {AttributeCombo, ZFromCombo,     ZToCombo,       RoadNameCombo1,
                      RoadNameCombo2, RoadNameCombo3, HierarchyCombo, ExternalCombo};
  const int right[] = {LimitCombo1, LimitCombo2, LimitCombo3, LimitCombo4, LimitCombo5, LimitCombo6};
  int y = 176;
  for (int k : left) combo(k, 10, y), y += 28;
  y = 176;
  for (int k : right) combo(k, 282, y), y += 28;

  // Continues below the longer left column: 8 rows of 28 from 176, plus 4, give 404. From there
  // the panel starts at 432, the buttons at 536 and the bar at 572, ending at 590 within the 640.
  // A further row moves all of these down.
  y = 176 + 8 * 28 + 4;
  Add(h, L"BUTTON", "Create main network files", BS_AUTOCHECKBOX | WS_TABSTOP, 10, y, 180, 20, kIdNetwork, font_);
  Add(h, L"BUTTON", "Create node layer", BS_AUTOCHECKBOX | WS_TABSTOP, 196, y, 150, 20, kIdNode, font_);
  Add(h, L"BUTTON", "TomTom netbclass field", BS_AUTOCHECKBOX | WS_TABSTOP, 352, y, 190, 20, kIdTomTom, font_);
  y += 28;
  Add(h, L"BUTTON", "", BS_GROUPBOX, 10, y, 540, 92, kIdPanel, font_);
  Add(h, L"BUTTON", "Locate 3D nodes", BS_AUTOCHECKBOX | WS_TABSTOP, 20, y + 14, 200, 20, kIdLocate3D, font_);
  combo(FromNodeCombo, 20, y + 38);
  combo(ToNodeCombo, 20, y + 64);
  y += 104;
  Add(h, L"BUTTON", "", BS_PUSHBUTTON | WS_TABSTOP, 10, y, 200, 28, kIdEncryption, font_);
  Add(h, L"BUTTON", "Create Network", BS_DEFPUSHBUTTON | WS_TABSTOP, 410, y, 140, 28, kIdCreate, font_);
  y += 36;
  // The bar shows no text, so it gets no font. It is hidden until a build starts.
  HWND bar = Add(h, PROGRESS_CLASSW, "", PBS_SMOOTH, 10, y, 540, 18, kIdProgress, nullptr);
  SendMessageW(bar, PBM_SETRANGE32, 0, 100);
  ShowWindow(bar, SW_HIDE);
}

void TLoomerWin::Refresh() {
  // While this is set Command ignores notifications, so control changes made here are not written
  // back to form_ as user input.
  refreshing_ = true;
  SetWindowTextW(Control(kIdLabel1), Wide(form_.Label1).c_str());
  SetWindowTextW(Control(kIdLabel2), Wide(form_.Label2).c_str());
  // BM_SETCHECK does not clear the neighbours, so each button is set in turn. An index that
  // matches none leaves the whole group unchecked.
  for (int i = 0; i < static_cast<int>(kUnitItems.size()); ++i)
    SendMessageW(Control(kIdUnitBase + i), BM_SETCHECK, i == form_.UnitIndex ? BST_CHECKED : BST_UNCHECKED, 0);
  for (int k = 0; k < kComboCount; ++k) {
    HWND c = Control(kIdComboBase + k);
    const TCombo& combo = form_.Combos[static_cast<size_t>(k)];
    bool same = SendMessageW(c, CB_GETCOUNT, 0, 0) == static_cast<LRESULT>(combo.Items.size());
    if (!same || combo.Items.empty()) {
      SendMessageW(c, CB_RESETCONTENT, 0, 0);
      for (const auto& item : combo.Items)
        SendMessageW(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(item).c_str()));
    }
    // Comes after the list is filled, since only an existing item can be selected. An index of -1
    // clears the selection.
    SendMessageW(c, CB_SETCURSEL, static_cast<WPARAM>(combo.ItemIndex), 0);
    EnableWindow(c, combo.Enabled);
  }
  SendMessageW(Control(kIdNetwork), BM_SETCHECK, form_.NetworkChecked ? BST_CHECKED : BST_UNCHECKED, 0);
  SendMessageW(Control(kIdNode), BM_SETCHECK, form_.NodeChecked ? BST_CHECKED : BST_UNCHECKED, 0);
  EnableWindow(Control(kIdNode), form_.NodeEnabled);
  SendMessageW(Control(kIdLocate3D), BM_SETCHECK, form_.Locate3DChecked ? BST_CHECKED : BST_UNCHECKED, 0);
  SendMessageW(Control(kIdTomTom), BM_SETCHECK, form_.TomTomChecked ? BST_CHECKED : BST_UNCHECKED, 0);
  SetWindowTextW(Control(kIdEncryption), Wide(form_.EncryptionCaption()).c_str());
  EnableWindow(Control(kIdCreate), !building_);
  refreshing_ = false;
}

LRESULT CALLBACK TLoomerWin::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<TLoomerWin*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_NCCREATE) {
    self = static_cast<TLoomerWin*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  // True for messages before WM_NCCREATE and for those after the destructor has cleared the
  // pointer.
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->Handle(msg, wp, lp);
}

LRESULT TLoomerWin::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND:
      Command(LOWORD(wp), HIWORD(wp));
      return 0;
    case kMsgShowMessage:
      // The string still belongs to the sending thread, which waits in SendMessageW until this
      // returns; it must not be kept or freed here.
      ShowMessage(*reinterpret_cast<const std::string*>(lp));
      return 0;
    case kMsgConfirm:
      return AskYesNo(*reinterpret_cast<const std::string*>(lp)) ? 1 : 0;
    case kMsgProgress:
      SendMessageW(Control(kIdProgress), PBM_SETPOS, wp, 0);
      return 0;
    case kMsgOpenURL: {
      // Takes over the posted string, so it is freed on both branches.
      std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lp));
      if (wp == 1)
        ShowMessage(*text);  // a message held back until the window is up
      else
        OpenURL(*text);
      return 0;
    }
    case WM_SETCURSOR:
      // The hourglass over the window while a build runs (the controls would reset it).
      if (building_ && LOWORD(lp) == HTCLIENT) {
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        // TRUE stops further handling; DefWindowProcW would put the class arrow back. Only the
        // client area is covered, so the frame keeps its own cursors.
        return TRUE;
      }
      return DefWindowProcW(hwnd_, msg, wp, lp);
    case kMsgBuildDone:
      // Ownership of the outcome passes on to FinishBuild.
      FinishBuild(reinterpret_cast<TBuildOutcome*>(lp));
      return 0;
    case WM_CLOSE:
      // The build holds the network folder's files open; it is not cut off halfway.
      if (building_) {
        ShowMessage("The network is still being built; the window closes when the build has ended.");
        return 0;
      }
      // Leads to WM_DESTROY, whose quit message ends the loop in RunLoomer.
      DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd_, msg, wp, lp);
  }
}

// Menu items, buttons, boxes and the F1 accelerator all arrive here. Units and combo boxes are
// recognised by id range, and the offset from the base is the index in form_.
void TLoomerWin::Command(int id, int code) {
  if (refreshing_) return;
  if (id >= kIdUnitBase && id < kIdUnitBase + static_cast<int>(kUnitItems.size())) {
    if (code == BN_CLICKED) form_.UnitIndex = id - kIdUnitBase;
    return;
  }
  if (id >= kIdComboBase && id < kIdComboBase + static_cast<int>(kComboCount)) {
    // This notification comes after the selection has changed, so CB_GETCURSEL already gives the
    // new index.
    if (code == CBN_SELCHANGE)
      form_.Combos[static_cast<size_t>(id - kIdComboBase)].ItemIndex =
          static_cast<int32_t>(SendMessageW(Control(id), CB_GETCURSEL, 0, 0));
    return;
  }
  // The automatic check boxes have flipped themselves before the click is reported, so this reads
  // the new state.
  auto checked = [&](int c) { return SendMessageW(Control(c), BM_GETCHECK, 0, 0) == BST_CHECKED; };
  switch (id) {
    case kIdSelect:
      SelectInput();
      break;
    case kIdNetwork:
      form_.SetNetworkChecked(checked(kIdNetwork));
      // Shows whatever else the setter changed in the form; the plain check boxes below need no
      // redraw.
      Refresh();
      break;
    case kIdNode:
      form_.NodeChecked = checked(kIdNode);
      break;
    case kIdLocate3D:
      form_.SetLocate3DChecked(checked(kIdLocate3D));
      Refresh();
      break;
    case kIdTomTom:
      form_.TomTomChecked = checked(kIdTomTom);
      break;
    case kIdEncryption:
      EncryptionSettings();
      break;
    case kIdCreate:
      CreateNetwork();
      break;
    case kIdAbout:
      About();
      break;
    case kIdExit:
      // Goes through WM_CLOSE and not straight to DestroyWindow, so Exit is also held back while a
      // build runs.
      PostMessageW(hwnd_, WM_CLOSE, 0, 0);
      break;
    case kIdHelp:
      Help();
      break;
  }
}

void TLoomerWin::ShowMessage(const std::string& text) {
  MessageBoxW(hwnd_, Wide(text).c_str(), Wide(TMainForm::kCaption).c_str(), MB_OK | MB_ICONINFORMATION);
}

bool TLoomerWin::AskYesNo(const std::string& text) {
  return MessageBoxW(hwnd_, Wide(text).c_str(), Wide(TMainForm::kCaption).c_str(), MB_YESNO | MB_ICONQUESTION) == IDYES;
}

void TLoomerWin::ShowKeyLines(const std::vector<std::string>& lines) {
  TModal m;
  if (!m.Open(hwnd_, "Decryption String", 420, 150, WS_POPUP | WS_CAPTION | WS_THICKFRAME, WS_EX_TOOLWINDOW)) return;
  Add(m.hwnd, L"STATIC", "Add this line to your qxcorvane.ini file:", SS_LEFT, 10, 8, 400, 18, 0, font_);
  std::string text;
  // A multiline edit breaks lines only at a carriage return with a line feed.
  for (const auto& l : lines) text += l + "\r\n";
  Add(m.hwnd, L"EDIT", text, ES_MULTILINE | ES_AUTOVSCROLL | WS_VSCROLL | WS_TABSTOP, 10, 30, 400, 76, 1, font_,
      WS_EX_CLIENTEDGE);
  Add(m.hwnd, L"BUTTON", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 330, 114, 80, 26, IDOK, font_);
  m.onCommand = [&](int id, int) {
    if (id == IDOK || id == IDCANCEL) m.End();
  };
  m.Run(hwnd_);
}

void TLoomerWin::ChooseSource(const std::string& file) {
  TWindowUI ui(*this);
  form_.ChooseSource(file, ui);
  Refresh();
}

void TLoomerWin::SelectInput() {
  std::wstring filter;
  // Windows wants names and patterns separated by zero characters, with two at the end.
  // "Maps|*.AB" becomes Maps, zero, *.AB, zero, and c_str supplies the last one. The cast takes
  // each byte as one character, so the filter text has to be ASCII.
  for (char c : std::string(TMainForm::kOpenFilter)) filter += c == '|' ? L'\0' : static_cast<wchar_t>(c);
  filter += L'\0';
  // The first character must be zero, or the dialog would take the contents as a suggested name.
  // The size leaves room for long paths.
  wchar_t file[32768] = {0};
  // Static, so the last folder is remembered between calls; the program's folder is only the first
  // start.
  static std::wstring folder = Wide(platform::ProgramFolder());
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = hwnd_;
  ofn.lpstrFilter = filter.c_str();
  ofn.lpstrFile = file;
  ofn.nMaxFile = 32768;
  ofn.lpstrInitialDir = folder.c_str();
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY | OFN_EXPLORER;
  // Zero means cancelled or failed, and the source and folder then stay as they were.
  if (!GetOpenFileNameW(&ofn)) return;
  folder.assign(file, ofn.nFileOffset);
  ChooseSource(Narrow(file));
}

void TLoomerWin::EncryptionSettings() {
  TModal m;
  if (!m.Open(hwnd_, "Encryption Settings", 330, 130, WS_POPUP | WS_CAPTION, WS_EX_TOOLWINDOW)) return;
  Add(m.hwnd, L"STATIC", "Encryption Key (0 = No encryption)", SS_LEFT, 10, 8, 310, 18, 0, font_);
  HWND edit = Add(m.hwnd, L"EDIT", form_.KeyForm.KeyText, ES_AUTOHSCROLL | WS_TABSTOP, 10, 28, 310, 22, 1, font_,
                  WS_EX_CLIENTEDGE);
  // The filter sees typed characters only; texts set with SetWindowTextW do not pass through it.
  SetWindowSubclass(edit, &KeyEditProc, 1, 0);
  Add(m.hwnd, L"STATIC", "Type in an integer, if you need encrypted binary files", SS_LEFT, 10, 56, 310, 18, 0, font_);
  Add(m.hwnd, L"BUTTON", "Random Key", BS_PUSHBUTTON | WS_TABSTOP, 10, 92, 100, 28, 2, font_);
  Add(m.hwnd, L"BUTTON", "Clear", BS_PUSHBUTTON | WS_TABSTOP, 115, 92, 100, 28, 3, font_);
  Add(m.hwnd, L"BUTTON", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 220, 92, 100, 28, IDOK, font_);
  m.onCommand = [&](int id, int) {
    if (id == 2) {
      form_.KeyForm.RandomKey();
      SetWindowTextW(edit, Wide(form_.KeyForm.KeyText).c_str());
    } else if (id == 3) {
      SetWindowTextW(edit, L"0");
    } else if (id == IDOK || id == IDCANCEL) {
      m.End();
    }
  };
  m.Run(hwnd_);
  // Read after Run while m still holds the window; once m is destroyed the edit is gone. The
  // redraw then updates the button's caption.
  form_.KeyForm.KeyText = WindowText(edit);
  RemoveWindowSubclass(edit, &KeyEditProc, 1);
  Refresh();
}

void TLoomerWin::CreateNetwork() {
  if (building_) return;
  TWindowUI ui(*this);
  TBuildPlan plan;
  // On false nothing has changed yet, and the window stays ready.
  if (!form_.PrepareBuild(ui, plan)) return;
  building_ = true;
  Refresh();
  SendMessageW(Control(kIdProgress), PBM_SETPOS, 0, 0);
  ShowWindow(Control(kIdProgress), SW_SHOW);
  // Set at once, because WM_SETCURSOR only comes with the next mouse movement.
  SetCursor(LoadCursorW(nullptr, IDC_WAIT));
  // Assigning to a thread that is still joinable would end the program.
  if (worker_.joinable()) worker_.join();
  HWND hwnd = hwnd_;
  // Handle and plan are copied, so the thread depends neither on this frame nor on the object.
  worker_ = std::thread([hwnd, plan] {
    TWorkerUI ui(hwnd);
    auto outcome = std::make_unique<TBuildOutcome>();
    try {
      *outcome = RunBuild(plan, ui);
    } catch (const std::exception& e) {
      // An exception leaving the thread would end the program. It becomes a message, and the
      // default outcome is still posted, so the window is unlocked after a failure too.
      ui.Message(e.what());
    }
    // Posted, not sent: FinishBuild joins this thread, and with a send each would wait for the
    // other. release hands the outcome to the receiver.
    PostMessageW(hwnd, kMsgBuildDone, 0, reinterpret_cast<LPARAM>(outcome.release()));
  });
}

void TLoomerWin::FinishBuild(TBuildOutcome* done) {
  std::unique_ptr<TBuildOutcome> outcome(done);
  // Short, since the thread posted the outcome as its last step.
  if (worker_.joinable()) worker_.join();
  ShowWindow(Control(kIdProgress), SW_HIDE);
  SetCursor(LoadCursorW(nullptr, IDC_ARROW));
  // Cleared before Refresh, which enables the button from it. OnBuildFinished runs last, after the
  // key lines have been closed.
  building_ = false;
  Refresh();
  if (!outcome->KeyLines.empty()) ShowKeyLines(outcome->KeyLines);
  if (OnBuildFinished) OnBuildFinished();
}

void TLoomerWin::About() {
  TModal m;
  if (!m.Open(hwnd_, kAboutCaption, 260, 170, WS_POPUP | WS_CAPTION | WS_SYSMENU, WS_EX_DLGMODALFRAME)) return;
  HWND logo = Add(m.hwnd, L"BUTTON", "QX Corvane", BS_PUSHBUTTON | BS_FLAT, 10, 10, 240, 40, 1, bold_);
  HWND tip = CreateWindowExW(0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, 0, 0, 0, 0, m.hwnd, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
  TOOLINFOW ti{};
  ti.cbSize = sizeof(ti);
  ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  ti.hwnd = m.hwnd;
  ti.uId = reinterpret_cast<UINT_PTR>(logo);
  static wchar_t hint[] = L"Click to visit Tessarin website";
  ti.lpszText = hint;
  SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
  Add(m.hwnd, L"STATIC", kVersionLabel, SS_CENTER, 10, 60, 240, 20, 2, bold_);
  Add(m.hwnd, L"BUTTON", "Check for newer versions", BS_PUSHBUTTON | WS_TABSTOP, 10, 90, 240, 28, 3, font_);
  Add(m.hwnd, L"BUTTON", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 90, 130, 80, 28, IDOK, font_);
  m.onCommand = [&](int id, int) {
    if (id == 1) {
      if (IsHttpsSite(form_.Settings.UpdateSite)) OpenURL(form_.Settings.UpdateSite);
    } else if (id == 3) {
      TWindowUI ui(*this);
      TVersionSite site;
      site.UpdateSite = form_.Settings.UpdateSite;
      CheckVersion(site, kProgramName, kProgramVersion, ui);
    } else if (id == IDOK || id == IDCANCEL) {
      m.End();
    }
  };
  m.Run(hwnd_);
}

void TLoomerWin::Help() {
  const std::string path = HelpFilePath();
  if (!platform::FileExists(path)) {
    ShowMessage("The help file " + path + " was not found.");
    return;
  }
  ShellExecuteW(hwnd_, L"open", Wide(path).c_str(), nullptr, nullptr, SW_SHOWMAXIMIZED);
}

int RunLoomer(HINSTANCE instance, int show) {
  TLoomerWin window;
  std::string error;
  if (!window.Create(instance, show, error)) {
    MessageBoxW(nullptr, Wide("The window could not be created: " + error).c_str(), L"Loomer", MB_OK | MB_ICONERROR);
    return 1;
  }
  // Turns F1 into the same command as the Help menu item; the menu text only names the key.
  ACCEL accel{FVIRTKEY, VK_F1, kIdHelp};
  HACCEL table = CreateAcceleratorTableW(&accel, 1);
  MSG m;
  // Ends on the quit message, which gives 0, and also on an error, which gives -1.
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    // The accelerator gets the first look, then dialog navigation such as Tab; only what neither
    // has used is dispatched as usual.
    if (!TranslateAcceleratorW(window.Handle(), table, &m) && !IsDialogMessageW(window.Handle(), &m)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  DestroyAcceleratorTable(table);
  return 0;
}

}  // namespace qx::loomer
