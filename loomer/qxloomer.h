// The desktop network builder's forms without a window toolkit: the main form (source choice,
// field lists, check-box rules, the "Create Network" sequence), the encryption key forms and the
// about form's version check. The Qt and Win32 front ends only draw these states and pass the
// user's actions on, so everything the user can see happen is tested here without a window.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qx::loomer {

// What the logic asks of the window around it. "Create Network" calls these on the thread that
// runs the build: a front end marshals them to its window thread (Message and Confirm wait there
// for the user's answer, so the messages come in the order of the steps).
class TLoomerUI {
 public:
  virtual ~TLoomerUI() = default;
  virtual void Message(const std::string& text) = 0;
  // A question with Yes and No; true for Yes.
  virtual bool Confirm(const std::string& text) = 0;
  virtual void Progress(int32_t percent) = 0;
  // Opens a web address in the default browser.
  virtual void OpenURL(const std::string& url) = 0;
};

// The coordinate-unit items; the item index is the TCoordinate code.
extern const std::array<const char*, 16> kUnitItems;

// The field combos, in the order FillFieldLists fills them.
enum TComboId : int32_t {
  ZFromCombo,
  ZToCombo,
  FromNodeCombo,
  ToNodeCombo,
  AttributeCombo,
  RoadNameCombo1,
  RoadNameCombo2,
  RoadNameCombo3,
  LimitCombo1,
  LimitCombo2,
  LimitCombo3,
  LimitCombo4,
  LimitCombo5,
  LimitCombo6,
  HierarchyCombo,
  ExternalCombo,
  kComboCount
};

struct TComboSpec {
  const char* Name;   // the control's name
  const char* Label;  // its label's caption
};
extern const std::array<TComboSpec, kComboCount> kCombos;

constexpr const char* kPickField = "<pick a field>";
constexpr const char* kPickFieldOrSkip = "<pick a field or skip>";

struct TCombo {
  std::vector<std::string> Items;
  int32_t ItemIndex = -1;
  bool Enabled = true;
  // Item k > 0 stands for field k of the table; 0 for none.
  int32_t Field() const { return ItemIndex > 0 ? ItemIndex : 0; }
};

// Settings of the builder's own ini file ("Loomer.ini" beside the program, section [Loomer]).
struct TLoomerSettings {
  // The maker's web site, for the version check and its download page; empty: no check.
  std::string UpdateSite;
  // Mask of the key lines; must match the route server's KeyMask setting.
  uint32_t KeyMask = 0;
  // Why the ini file could not be used, if it could not.
  std::string Error;
};
TLoomerSettings LoadSettings(const std::string& iniPath);
// "Loomer.ini" in the program's folder.
std::string SettingsPath();
// The help file, "qxcorvane.chm" in the folder above the program's.
std::string HelpFilePath();

// Everything one "Create Network" needs, copied from the form, so that the build can run on
// another thread while the window stays live.
struct TBuildPlan {
  std::string SourceFile, SourceFileExt;
  std::string AttributeFile, AttributeFileExt;
  std::string Folder;  // the source's folder, with its final delimiter
  std::string BaseName;
  int32_t Unit = -1;
  bool Network = true, NodeLayer = false, Locate3D = false, TomTom = false;
  std::array<int32_t, kComboCount> Fields{};
  int32_t Key = 0;
  uint32_t KeyMask = 0;
};

struct TBuildOutcome {
  // The lines of the decryption string form; empty for key 0.
  std::vector<std::string> KeyLines;
  // The failure messages, as shown.
  std::vector<std::string> Failures;
};

// Runs the build steps of a plan in their fixed order; each failure goes to ui.Message and the
// later steps run all the same.
TBuildOutcome RunBuild(const TBuildPlan& plan, TLoomerUI& ui);

// The encryption settings form (key typed as decimal digits).
struct TKeyForm {
  std::string KeyText = "0";
  // Edit1KeyPress: digits and backspace only.
  static bool KeyAccepted(char32_t c) { return (c >= U'0' && c <= U'9') || c == 8; }
  void RandomKey();
  void Clear() { KeyText = "0"; }
};

// The decryption string form's lines for a key: "[Net1]" and "Key=" + the key line.
std::vector<std::string> KeyLines(int32_t key, uint32_t keyMask);

// The main form.
class TMainForm {
 public:
  TMainForm();

  static constexpr const char* kCaption = "Setting up network for QX Corvane";
  static constexpr const char* kOpenFilter =
      "All formats|*.SHP;*.TAB;*.MIF;*.CGF|SHP files|*.SHP|TAB files|*.TAB|MIF files|*.MIF|CGF files|*.CGF";

  std::string Label1 = "Geography file:";
  std::string Label2 = "Attribute file:";
  std::string SourceFileExt, AttributeFileExt;
  // Item index of the coordinate-unit group; -1 none.
  int32_t UnitIndex = -1;
  std::array<TCombo, kComboCount> Combos;
  bool NetworkChecked = true;
  bool NodeChecked = false;
  bool NodeEnabled = true;
  bool Locate3DChecked = false;
  bool TomTomChecked = false;
  TKeyForm KeyForm;
  TLoomerSettings Settings;

  // BitBtn1Click once the open dialog gave a file: labels, unit detection, field lists.
  void ChooseSource(const std::string& file, TLoomerUI& ui);
  // The fields of the attribute table named by Label2 into the combos. Throws with a message
  // when the table cannot be read.
  void FillFieldLists();
  void SetNetworkChecked(bool checked);
  void SetLocate3DChecked(bool checked);
  // Button2's caption after the encryption settings form closed.
  std::string EncryptionCaption() const;
  // The checks of "Create Network" before anything is built; false after a message.
  bool PrepareBuild(TLoomerUI& ui, TBuildPlan& plan) const;
};

// The about form.
constexpr const char* kAboutCaption = "About Loomer";
constexpr const char* kVersionLabel = "Version 3.23";
constexpr const char* kProgramName = "loomer";
constexpr const char* kProgramVersion = "3.23";

// The version check reads one small text over HTTPS and never runs or saves what it gets.
struct TVersionSite {
  std::string UpdateSite;
  // A certificate (PEM) to trust instead of the system's authorities; for tests.
  std::string TrustedCertFile;
  uint32_t TimeoutMs = 5000;
};
// Whether a site address is one the version check and the about form's logo may use: an https
// address (the shell is never handed a file or program path from the ini file).
bool IsHttpsSite(const std::string& site);
// UpdateSite + "/versions/" + name + ".txt"; the empty text on any failure, for a site that is
// not https, and for a body beyond a few kilobytes.
std::string GetVersionText(const TVersionSite& site, const std::string& name);
// 2 no text, 0 the text equals `version` exactly, 1 otherwise.
int32_t CompareVersion(const TVersionSite& site, const std::string& name, const std::string& version);
void CheckVersion(const TVersionSite& site, const std::string& name, const std::string& version, TLoomerUI& ui);

// One HTTPS GET (libcurl or WinHTTP): the body of a 200 answer no longer than maxBytes; false
// otherwise.
bool HttpsGet(const std::string& url, const TVersionSite& site, size_t maxBytes, std::string& body);

}  // namespace qx::loomer
