/*
 * Holds the logic of the network builder's forms: choosing a source, filling the field lists,
 * building and looking for a newer version. ChooseSource and the check-box setters keep the state
 * in TMainForm; PrepareBuild checks it and copies it into a plan, and RunBuild hands that plan to
 * a TBuildRun, which takes one network object through the steps in a fixed order. A failed step is
 * shown and recorded, and the later ones still run. Columns of .MID tables pass through a
 * temporary text file in the source's folder that several steps reuse, so these steps cannot
 * overlap.
 */
#include "loomer/qxloomer.h"

#include <exception>
#include <functional>
#include <new>

#include "builder/qxcoordsys.h"
#include "builder/qxdatfile.h"
#include "builder/qxextract.h"
#include "builder/qxnwcreate.h"
#include "builder/qxsourcefile.h"
#include "common/platform/qxatomicfile.h"
#include "common/platform/qxplatform.h"
#include "common/qxascii.h"
#include "common/qxinifile.h"
#include "common/qxkeyline.h"

namespace qx::loomer {

// The position is the value: UnitIndex goes through the plan into SetCoord, so Meter is 7, and
// inserting or reordering an entry would change the unit of a build.
const std::array<const char*, 16> kUnitItems = {"Miles",
                                                "Km",
                                                "Inch",
                                                "Feet",
                                                "Yard",
                                                "Mm",
                                                "Cm",
                                                "Meter",
                                                "Survey feet",
                                                "Nautical miles",
                                                "Latitude / longitude",
                                                "Link",
                                                "Chain",
                                                "Rod",
                                                "Dm",
                                                "Point"};

// Entries stand in the order of TComboId, so that kCombos[AttributeCombo], index 4, describes the
// attribute combo. A new id needs its entry at the same place.
const std::array<TComboSpec, kComboCount> kCombos = {{
    {"ZFromComboBox", "Z-level from"},
    {"ZToComboBox", "Z-level to"},
    {"FromNodeComboBox", "FromNode field"},
    {"ToNodeComboBox", "ToNode field"},
    {"AttributeComboBox", "Attribute field"},
    {"RoadNameComboBox1", "Roadname field 1"},
    {"RoadNameComboBox2", "Roadname field 2"},
    {"RoadNameComboBox3", "Roadname field 3"},
    {"Limit1ComboBox", "Limit 1 field"},
    {"Limit2ComboBox", "Limit 2 field"},
    {"Limit3ComboBox", "Limit 3 field"},
    {"Limit4ComboBox", "Limit 4 field"},
    {"Limit5ComboBox", "Limit 5 field"},
    {"Limit6ComboBox", "Limit 6 field"},
    {"HierarchyComboBox", "Hierarchy field"},
    {"ExternalComboBox", "External ID field"},
}};

namespace {

constexpr const char* kTempName = "~tmp.txt";
// A second name is needed because the z-level text under the first one stays set on the network
// object while the 3D node step extracts its own columns.
constexpr const char* kTempName2 = "~tmp2.txt";

using ascii::Upper;

// The forward slash counts on every platform, so paths that mix both delimiters are split
// correctly.
bool Delimiter(char c) { return c == '/' || c == platform::PathDelimiter(); }

// Keeps the final delimiter, so a file name can be appended directly; a bare file name gives the
// empty text.
std::string FolderOf(const std::string& path) {
  size_t i = path.size();
  while (i > 0 && !Delimiter(path[i - 1])) --i;
  return path.substr(0, i);
}

// Searches the name part alone, so a dot in a folder does not count: "a.b/roads" has no extension.
// The dot is part of the result.
std::string ExtensionOf(const std::string& path) {
  const std::string name = path.substr(FolderOf(path).size());
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Removes the last extension only: "maps/roads.v2.tab" becomes "maps/roads.v2".
std::string StemOf(const std::string& path) { return path.substr(0, path.size() - ExtensionOf(path).size()); }

// Strips spaces and control characters from both ends. The cast keeps bytes above 127, as in
// accented names, from being negative where char is signed and so being stripped too.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Column names of a MIF header: the n lines after the first line that holds "COLUMNS n". The
// header ends at "DATA", so a file without a Columns line is not read to its end.
std::vector<std::string> MIFColumns(const std::string& mifFile) {
  platform::ReadFile f;
  if (!f.Open(mifFile)) throw std::runtime_error("Cannot open file \"" + mifFile + "\". " + f.Error());
  std::vector<std::string> names;
  std::string pending;
  int64_t offset = 0;
  int64_t wanted = -1;  // column lines still to read; -1 before the Columns line
  std::vector<char> chunk(65536);
  bool done = false;
  // Takes one header line at a time. Until the Columns line is found wanted stays -1; from then on
  // each line gives a name and counts wanted down, and done stops the reading loop at zero.
  auto line = [&](std::string text) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (wanted < 0) {
      const std::string upper = Upper(text);
      const size_t at = upper.find("COLUMNS");
      if (at == std::string::npos) {
        const std::string t = Trim(upper);
        if (t == "DATA" || t.rfind("DATA ", 0) == 0) done = true;
        return;
      }
      int32_t n = 0;
      // Skips the seven letters of COLUMNS, so "Columns 3" leaves "3". The position was found in
      // the upper-case copy and is used on the original text, which relies on both having the same
      // length.
      const std::string rest = Trim(text.substr(at + 7));
      if (!TextToInt32(rest.substr(0, rest.find_first_of(" \t")), n) || n < 0)
        throw std::runtime_error("The Columns line of " + mifFile + " does not give a number of columns");
      wanted = n;
      if (wanted == 0) done = true;
      return;
    }
    const std::string t = Trim(text);
    // A count larger than the header's column lines ends with the header.
    if (Upper(t) == "DATA") {
      done = true;
      return;
    }
    // Only the first word is the name; the type after it is dropped, so "Street Char(30)" gives
    // "Street".
    names.push_back(t.substr(0, t.find_first_of(" \t")));
    if (--wanted == 0) done = true;
  };
  while (!done) {
    const int64_t got = f.ReadAt(offset, chunk.data(), chunk.size());
    if (got < 0) throw std::runtime_error("Cannot read " + mifFile + ": " + f.Error());
    if (got == 0) {
      // The last line may lack a line feed, so what is left at the end of the file is handled as a
      // line.
      if (!pending.empty()) line(pending);
      break;
    }
    offset += got;
    pending.append(chunk.data(), static_cast<size_t>(got));
    size_t start = 0, nl;
    while (!done && (nl = pending.find('\n', start)) != std::string::npos) {
      line(pending.substr(start, nl - start));
      start = nl + 1;
    }
    // Drops the lines already handled and keeps an unfinished one, which the next chunk completes.
    pending.erase(0, start);
  }
  return names;
}

// Copies a file through a temporary beside the target, so a failed copy keeps the old target.
bool CopyFileReplace(const std::string& from, const std::string& to) {
  platform::ReadFile in;
  if (!in.Open(from)) return false;
  platform::AtomicFile out;
  if (!out.Create(to)) return false;
  std::vector<char> buffer(65536);
  for (int64_t at = 0;;) {
    const int64_t got = in.ReadAt(at, buffer.data(), buffer.size());
    if (got < 0) return false;
    if (got == 0) break;
    if (!out.Append(buffer.data(), static_cast<size_t>(got))) return false;
    at += got;
  }
  return out.Publish();
}

// Runs the steps of one build against one network object.
class TBuildRun {
 public:
  // The callbacks capture this and live in the net_ member, so the object must stay where it was
  // constructed; a copy would report through the old one. The cancel flag of the first callback is
  // left untouched.
  TBuildRun(const TBuildPlan& plan, TLoomerUI& ui) : plan_(plan), ui_(ui) {
    net_.OnNWCreateProgress = [this](TObject*, uint8_t p, bool&) { ui_.Progress(p); };
    net_.OnAttributeCreateProgress = [this](TObject*, uint8_t p) { ui_.Progress(p); };
    net_.OnRoadNameCreateProgress = [this](TObject*, uint8_t p) { ui_.Progress(p); };
  }

  TBuildOutcome Run() {
    const TBuildPlan& p = plan_;
    const bool mid = p.AttributeFileExt == ".MID";
    const std::string temp = p.Folder + kTempName;
    auto field = [&](TComboId id) { return p.Fields[id]; };

    net_.SetEncryptionKey(p.Key);
    net_.SetDirectory(p.Folder);
    net_.SetZLevelFile("");

    if (p.Network || p.Locate3D) {
      net_.SetCoord(p.Unit);
      // Both z-level fields must be picked for z-levels to be used; one alone is ignored. A failed
      // extraction blocks the network step but not the 3D node step below.
      bool zLevelsReady = true;
      if (field(ZFromCombo) != 0 && field(ZToCombo) != 0) {
        std::string why;
        if (builder::ExtractColumns(field(ZFromCombo), field(ZToCombo), p.AttributeFile, temp, &why) == 0) {
          net_.SetZLevelFile(kTempName);
        } else {
          // Without its z-levels the network would join roads that only cross: it is not built.
          Fail("Network creation failed: the z-levels could not be read: " + why);
          zLevelsReady = false;
        }
      }
      // Any extension other than .TAB and .SHP, so .CGF as well, selects gf_MIF here; the creation
      // call itself is still chosen by extension.
      net_.SetGISFormat(p.SourceFileExt == ".TAB" ? gf_MITAB : p.SourceFileExt == ".SHP" ? gf_SHP : gf_MIF);
      if (p.Network && zLevelsReady) {
        Step("Network creation failed: ", [&] {
          if (p.SourceFileExt == ".TAB") return net_.NWcreateTAB(p.BaseName, p.NodeLayer);
          if (p.SourceFileExt == ".MIF") return net_.NWcreateMIF(p.BaseName, p.NodeLayer);
          if (p.SourceFileExt == ".SHP") return net_.NWcreateSHP(p.BaseName, p.NodeLayer, std::string());
          return net_.NWcreateCGF(p.BaseName, p.NodeLayer, std::string());
        });
        // Step returns nothing, so this copy is made even if the network step has just reported a
        // failure. A source without a .prj file is passed over silently.
        if (p.NodeLayer && p.SourceFileExt == ".SHP") {
          const std::string prj = builder::SourcePath(p.Folder + p.BaseName, ".prj");
          if (platform::FileExists(prj) && !CopyFileReplace(prj, p.Folder + "node.prj"))
            Fail("Network creation failed: node.prj could not be written");
        }
      }
      // Needs both node fields; with one missing the step is skipped without a message.
      if (p.Locate3D && field(FromNodeCombo) != 0 && field(ToNodeCombo) != 0) {
        const std::string temp2 = p.Folder + kTempName2;
        std::string why;
        if (builder::ExtractColumns(field(FromNodeCombo), field(ToNodeCombo), p.AttributeFile, temp2, &why) != 0) {
          Fail("3D node location failed: " + why);
        } else {
          Step("3D node location failed: ", [&] {
            if (p.SourceFileExt == ".TAB") return net_.Node3DLocateTAB(p.BaseName, kTempName2);
            if (p.SourceFileExt == ".MIF") return net_.Node3DLocateMIF(p.BaseName, kTempName2);
            if (p.SourceFileExt == ".SHP") return net_.Node3DLocateSHP(p.BaseName, kTempName2);
            return net_.Node3DLocateCGF(p.BaseName, kTempName2);
          });
        }
        platform::RemoveFile(temp2);
      }
      // Must come before the per-link steps, which for a .MID table overwrite the same temporary
      // file with other columns.
      net_.SetZLevelFile("");
    }

    PerLink(
        "Attribute creation failed: ", field(AttributeCombo), [&] { return net_.AttributeCreate(kTempName); },
        [&] { return net_.AttributeCreateFromTable(p.AttributeFile, "", field(AttributeCombo)); });

    if (field(HierarchyCombo) != 0) {
      if (mid)
        Fail("Hierarchy files can not be created from MIF files");
      else
        Step("Hierarchy creation failed: ",
             [&] { return net_.HierarchyCreate(p.AttributeFile, "", field(HierarchyCombo), p.TomTom); });
    }

    PerLink(
        "Extern ID creation failed: ", field(ExternalCombo), [&] { return net_.ExternIDcreate(temp); },
        [&] { return net_.ExternIDcreateFromTable(p.AttributeFile, "", field(ExternalCombo)); });

    for (int32_t n = 1; n <= 3; ++n) {
      // Relies on the three road name ids being consecutive: RoadNameCombo1 is 5, so n = 3 gives
      // 7, RoadNameCombo3. The limit loop below counts in the same way from 8 to 13.
      const int32_t f = field(static_cast<TComboId>(RoadNameCombo1 + n - 1));
      PerLink(
          "Error, when creating roadname file " + std::to_string(n) + ": ", f,
          [&] { return net_.RoadNameCreate(n, temp); },
          [&] { return net_.RoadNameCreateFromTable(n, p.AttributeFile, "", "", f, 0); });
    }
    for (int32_t n = 1; n <= 6; ++n) {
      const int32_t f = field(static_cast<TComboId>(LimitCombo1 + n - 1));
      PerLink(
          "Error, when creating link limit " + std::to_string(n) + ": ", f,
          [&] { return net_.LimitCreate(n, kTempName); },
          [&] { return net_.LimitCreateFromTable(n, p.AttributeFile, "", f); });
    }

    platform::RemoveFile(temp);
    // Key 0 stands for no encryption and gives no lines. For another key they are made even when
    // steps have failed.
    if (p.Key != 0) {
      try {
        outcome_.KeyLines = KeyLines(p.Key, p.KeyMask);
      } catch (const std::exception& e) {
        Fail(std::string("The key line could not be made: ") + e.what());
      }
    }
    // Moves the member out, since returning it by name would copy it; Run is therefore good for
    // one call per object.
    return std::move(outcome_);
  }

 private:
  void Fail(const std::string& text) {
    outcome_.Failures.push_back(text);
    ui_.Message(text);
  }

  // One build operation; a result other than 0, or an exception, is its failure.
  void Step(const std::string& prefix, const std::function<int32_t()>& body) {
    // No exception may leave this function, or the remaining steps would be lost. bad_alloc
    // derives from std::exception, so its handler has to stand first to give its own text.
    try {
      const int32_t r = body();
      if (r != 0) Fail(prefix + TQXnetBase::ErrorMsg(r));
    } catch (const std::bad_alloc&) {
      Fail(prefix + "out of memory");
    } catch (const std::exception& e) {
      Fail(prefix + e.what());
    } catch (...) {
      Fail(prefix + "unknown error");
    }
  }

  // A per-link build from the table itself, or from its column extracted to the temporary file
  // when the table is a .MID file.
  void PerLink(const std::string& prefix, int32_t column, const std::function<int32_t()>& fromText,
               const std::function<int32_t()>& fromTable) {
    // Column 0 means that nothing was picked, which is not a failure.
    if (column == 0) return;
    if (plan_.AttributeFileExt != ".MID") {
      Step(prefix, fromTable);
      return;
    }
    std::string why;
    // Overwrites the temporary file for this one column; -1 takes the place of a second column. If
    // the extraction fails, the build step is skipped, so it cannot read the text of an earlier
    // column.
    if (builder::ExtractColumns(column, -1, plan_.AttributeFile, plan_.Folder + kTempName, &why) != 0) {
      Fail(prefix + why);
      return;
    }
    Step(prefix, fromText);
  }

  const TBuildPlan& plan_;
  TLoomerUI& ui_;
  builder::TQXnetBuilder net_;
  TBuildOutcome outcome_;
};

}  // namespace

TBuildOutcome RunBuild(const TBuildPlan& plan, TLoomerUI& ui) { return TBuildRun(plan, ui).Run(); }

// The qx:: prefix is required: without it the name would find this method itself.
void TKeyForm::RandomKey() { KeyText = std::to_string(qx::RandomKey()); }

std::vector<std::string> KeyLines(int32_t key, uint32_t keyMask) {
  return {"[Net1]", "Key=" + EncodeKeyString(key, keyMask)};
}

TLoomerSettings LoadSettings(const std::string& iniPath) {
  TLoomerSettings s;
  s.KeyMask = kDefaultKeyMask;
  TIniFile ini;
  if (ini.Load(iniPath) == TIniFile::TLoadResult::Unreadable) s.Error = ini.Error();
  s.UpdateSite = ini.ReadString("Loomer", "UpdateSite", "");
  // Puts the default back whatever the parse left in KeyMask, so the program still has a mask to
  // work with. This message replaces one about an unreadable file.
  if (!ParseKeyMask(ini.ReadString("Loomer", "KeyMask", ""), s.KeyMask)) {
    s.KeyMask = kDefaultKeyMask;
    s.Error = "KeyMask in section Loomer of " + iniPath + " is not a hexadecimal number of one to eight digits.";
  }
  return s;
}

std::string SettingsPath() { return platform::ProgramFolder() + "Loomer.ini"; }

std::string HelpFilePath() {
  std::string folder = platform::ProgramFolder();
  // The program folder ends with a delimiter, at which FolderOf would stop. With it removed,
  // "/apps/corvane/bin/" leads to "/apps/corvane/".
  if (!folder.empty()) folder.pop_back();
  return FolderOf(folder) + "qxcorvane.chm";
}

// The two node combos start disabled to agree with Locate3DChecked being false; SetLocate3DChecked
// keeps them in step afterwards.
TMainForm::TMainForm() {
  Settings.KeyMask = kDefaultKeyMask;
  Combos[FromNodeCombo].Enabled = false;
  Combos[ToNodeCombo].Enabled = false;
}

// The labels and the source extension are set before any file is examined. If something throws
// after that, the message is shown and UnitIndex keeps its earlier value.
void TMainForm::ChooseSource(const std::string& file, TLoomerUI& ui) {
  Label1 = file;
  SourceFileExt = Upper(ExtensionOf(file));
  const std::string stem = StemOf(file);
  int32_t unit = -1;
  try {
    if (SourceFileExt == ".TAB") {
      Label2 = builder::SourcePath(stem, ".dat");
      const std::string map = builder::SourcePath(stem, ".map");
      if (!platform::FileExists(map)) throw std::runtime_error("Cannot open file \"" + map + "\".");
      unit = builder::UnitFromMAP(map);
    } else if (SourceFileExt == ".MIF") {
      Label2 = builder::SourcePath(stem, ".mid");
      unit = builder::UnitFromMIF(file);
    } else {
      Label2 = builder::SourcePath(stem, ".dbf");
      const std::string prj = builder::SourcePath(stem, ".prj");
      // A missing .prj file is no error: the unit counts as undetermined and the user has to pick
      // one.
      unit = platform::FileExists(prj) ? builder::UnitFromPrj(prj) : -1;
    }
    // Without an attribute file the combos and AttributeFileExt stay as they were.
    if (platform::FileExists(Label2)) FillFieldLists();
  } catch (const std::exception& e) {
    ui.Message(e.what());
    return;
  }
  if (unit == -1)
    ui.Message("Coordinate system could not be determined");
  else
    UnitIndex = unit < -1 ? -1 : unit;
}

void TMainForm::FillFieldLists() {
  AttributeFileExt = Upper(ExtensionOf(Label2));
  std::vector<std::string> names;
  if (AttributeFileExt != ".MID") {
    builder::TDatFile table;
    table.OpenForRead(Label2);
    for (uint16_t q = 1; q <= table.FieldCount(); ++q) names.push_back(table.Field(q).Name);
  } else {
    // For a .MID table the column names come from the header of the .MIF source, so Label1 must
    // already name that file.
    names = MIFColumns(Label1);
  }
  for (int32_t c = 0; c < kComboCount; ++c) {
    TCombo& combo = Combos[c];
    combo.Items.clear();
    // The prompt takes index 0, which makes the list index equal to the 1-based field number: with
    // three fields there are four items, and index 2 is the second field.
    combo.Items.push_back(c == AttributeCombo ? kPickField : kPickFieldOrSkip);
    combo.Items.insert(combo.Items.end(), names.begin(), names.end());
    // Earlier picks are dropped, since the same number could mean another field in the new table.
    combo.ItemIndex = 0;
  }
}

void TMainForm::SetNetworkChecked(bool checked) {
  NetworkChecked = checked;
  // The node layer is made by the network step and cannot be asked for alone. Checking the network
  // again enables the box but does not tick it.
  if (!checked) NodeChecked = false;
  NodeEnabled = checked;
}

void TMainForm::SetLocate3DChecked(bool checked) {
  Locate3DChecked = checked;
  // Disabling leaves the picked fields in place. They still reach the plan, where Run ignores them
  // unless Locate3D is set.
  Combos[FromNodeCombo].Enabled = checked;
  Combos[ToNodeCombo].Enabled = checked;
}

std::string TMainForm::EncryptionCaption() const {
  int32_t key = 0;
  // Text that is not a number shows as Off, the same as key 0; PrepareBuild is where such text is
  // refused.
  const bool set = TextToInt32(KeyForm.KeyText, key) && key != 0;
  return set ? "Encryption Settings (On)" : "Encryption Settings (Off)";
}

bool TMainForm::PrepareBuild(TLoomerUI& ui, TBuildPlan& plan) const {
  // The unit matters only to the network and 3D node steps, so a build of attributes alone may go
  // without one.
  if ((NetworkChecked || Locate3DChecked) && UnitIndex < 0) {
    ui.Message("Please pick a coordinate unit");
    return false;
  }
  int32_t key = 0;
  // Accepting only digits while typing is not enough: the text can be empty, or larger than
  // 2147483647, the most an int32_t holds.
  if (!TextToInt32(KeyForm.KeyText, key)) {
    ui.Message("'" + KeyForm.KeyText + "' is not a valid integer value");
    return false;
  }
  // Nothing is written to the caller's plan before the checks have passed, and the reset keeps
  // values of an earlier build out of it.
  plan = TBuildPlan();
  plan.SourceFile = Label1;
  plan.SourceFileExt = SourceFileExt;
  plan.AttributeFile = Label2;
  plan.AttributeFileExt = AttributeFileExt;
  plan.Folder = FolderOf(Label1);
  // Cuts the folder off the stem, so "/data/roads.tab" gives the folder "/data/" and the base name
  // "roads".
  plan.BaseName = StemOf(Label1).substr(plan.Folder.size());
  plan.Unit = UnitIndex;
  plan.Network = NetworkChecked;
  plan.NodeLayer = NetworkChecked && NodeChecked;
  plan.Locate3D = Locate3DChecked;
  plan.TomTom = TomTomChecked;
  for (int32_t c = 0; c < kComboCount; ++c) plan.Fields[c] = Combos[c].Field();
  plan.Key = key;
  plan.KeyMask = Settings.KeyMask;
  return true;
}

// The prefix has eight characters, so a longer text is needed and the scheme alone is refused. Its
// case does not matter.
bool IsHttpsSite(const std::string& site) { return site.size() > 8 && ascii::Lower(site.substr(0, 8)) == "https://"; }

std::string GetVersionText(const TVersionSite& site, const std::string& name) {
  // Trailing slashes are removed first, so exactly one separates the site from the path added
  // below.
  std::string site_ = site.UpdateSite;
  while (!site_.empty() && site_.back() == '/') site_.pop_back();
  if (!IsHttpsSite(site_)) return std::string();
  std::string body;
  if (!HttpsGet(site_ + "/versions/" + name + ".txt", site, 4096, body)) return std::string();
  return body;
}

int32_t CompareVersion(const TVersionSite& site, const std::string& name, const std::string& version) {
  const std::string text = GetVersionText(site, name);
  if (text.empty()) return 2;
  // Compares for equality, not for newer or older: any other text counts as an update, even "3.23"
  // followed by a line feed against "3.23".
  return text == version ? 0 : 1;
}

void CheckVersion(const TVersionSite& site, const std::string& name, const std::string& version, TLoomerUI& ui) {
  switch (CompareVersion(site, name, version)) {
    case 0:
      ui.Message("No updates available");
      break;
    case 1: {
      ui.Message("Update is available");
      if (ui.Confirm("Go to website to download?")) {
        // Reached only after a text was fetched, so the site has already passed IsHttpsSite and
        // the address opened here is https too.
        std::string s = site.UpdateSite;
        while (!s.empty() && s.back() == '/') s.pop_back();
        ui.OpenURL(s + "/download.php");
      }
      break;
    }
    default:
      ui.Message("Could not determine availability of updates");
  }
}

}  // namespace qx::loomer
