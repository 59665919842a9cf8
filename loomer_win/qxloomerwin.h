// The Win32 main window of the desktop builder: draws the main form's state and passes the
// user's actions to it. "Create Network" runs on a worker thread that sends its messages to the
// window (and waits for them to be read) and posts its progress; the button stays disabled until
// the build has ended.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "loomer/qxloomer.h"

namespace qx::loomer {

// Control identifiers.
constexpr int kIdSelect = 101, kIdLabel1 = 102, kIdLabel2 = 103, kIdUnitGroup = 104, kIdPanel = 105;
constexpr int kIdNetwork = 401, kIdNode = 402, kIdLocate3D = 403, kIdTomTom = 404;
constexpr int kIdEncryption = 501, kIdCreate = 502, kIdProgress = 503;
constexpr int kIdAbout = 601, kIdExit = 602, kIdHelp = 603;
constexpr int kIdUnitBase = 200;   // + TCoordinate code
constexpr int kIdComboBase = 300;  // + TComboId

class TLoomerWin {
 public:
  TLoomerWin();
  virtual ~TLoomerWin();
  TLoomerWin(const TLoomerWin&) = delete;
  TLoomerWin& operator=(const TLoomerWin&) = delete;

  // Creates the window; false with the system's reason in `error`.
  bool Create(HINSTANCE instance, int show, std::string& error);
  HWND Handle() const { return hwnd_; }
  HWND Control(int id) const { return GetDlgItem(hwnd_, id); }
  TMainForm& Form() { return form_; }
  bool Building() const { return building_; }
  // BitBtn1Click after the open dialog: the chosen file becomes the source.
  void ChooseSource(const std::string& file);
  // Called on the window thread when a build has ended.
  std::function<void()> OnBuildFinished;

  // How the window speaks to the user; tests replace these.
  virtual void ShowMessage(const std::string& text);
  virtual bool AskYesNo(const std::string& text);
  virtual void ShowKeyLines(const std::vector<std::string>& lines);

 private:
  class TWindowUI;
  class TWorkerUI;
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
  void CreateControls();
  void Command(int id, int code);
  void Refresh();
  void SelectInput();
  void EncryptionSettings();
  void CreateNetwork();
  void FinishBuild(TBuildOutcome* outcome);
  void About();
  void Help();

  HWND hwnd_ = nullptr;
  HFONT font_ = nullptr;
  HFONT bold_ = nullptr;
  TMainForm form_;
  bool refreshing_ = false;
  bool building_ = false;
  std::thread worker_;
};

// The program: the window and its message loop.
int RunLoomer(HINSTANCE instance, int show);

}  // namespace qx::loomer
