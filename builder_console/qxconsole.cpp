#include "common/qxascii.h"
#include "builder_console/qxconsole.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <new>
#include <set>

#include "common/platform/qxplatform.h"
#include "builder/qxextract.h"
#include "common/qxinifile.h"
#include "builder/qxnwcreate.h"
#include "builder/qxsourcefile.h"

namespace qx::console {

namespace {

using builder::TQXnetBuilder;

constexpr const char* kTempName = "~tmp.txt";

using ascii::Upper;

using ascii::Lower;

bool Delimiter(char c) { return c == '/' || c == platform::PathDelimiter(); }

// Folder of a path with its final delimiter ("" for a bare file name).
std::string FolderOf(const std::string& path) {
  size_t i = path.size();
  while (i > 0 && !Delimiter(path[i - 1])) --i;
  return path.substr(0, i);
}

std::string NameOf(const std::string& path) { return path.substr(FolderOf(path).size()); }

// Extension with its dot ("" without one).
std::string ExtensionOf(const std::string& path) {
  const std::string name = NameOf(path);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// The largest netmax: far more layers than one ini names, small enough that the sections are
// tried at once.
constexpr int32_t kMaxNetmax = 10000;

std::string Blanks(std::string_view s) { return ascii::Trim(s); }

// The ini text with the comments that follow a value cut off (from a ";" after a blank, as the
// README's sample shows; a ";" inside a value, as in a file name, stays).
std::string WithoutInlineComments(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    for (size_t i = 1; i < line.size(); ++i)
      if (line[i] == ';' && (line[i - 1] == ' ' || line[i - 1] == '\t')) {
        line.resize(i);
        break;
      }
    out += line;
    if (end < text.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

// The number of a section "net<n>" (n from 1, written plainly), else 0.
int32_t NetNumber(const std::string& lowerName) {
  if (lowerName.size() < 4 || lowerName.compare(0, 3, "net") != 0) return 0;
  int32_t n = 0;
  if (!TextToInt32(lowerName.substr(3), n) || n < 1 || std::to_string(n) != lowerName.substr(3)) return 0;
  return n;
}

bool KnownNetKey(const std::string& lowerKey) {
  static const char* kKeys[] = {"file",      "coordinateunit", "zlevelfrom", "zlevelto",  "nodelayer", "attribute",
                                "externalid", "roadname1",     "roadname2",  "roadname3", "limit1",    "limit2",
                                "limit3",    "limit4",         "limit5",     "limit6"};
  return std::find(std::begin(kKeys), std::end(kKeys), lowerKey) != std::end(kKeys);
}

// Checks an ini text (comments already cut) before anything is built: every key must be one the
// builder knows, netmax a number of sections 1..10000, and at least one section "net<n>" within
// it must exist. Returns the faults, each with its line; sets `netmax` and `highest` (the highest
// section number present, so that netmax never makes the program try numbers no section has).
std::vector<std::string> CheckIni(const std::string& text, const std::string& iniName, int32_t& netmax,
                                  int32_t& highest) {
  std::vector<std::string> faults;
  auto fault = [&](int line, const std::string& what) {
    faults.push_back(iniName + ", line " + std::to_string(line) + ": " + what);
  };
  netmax = 1;
  highest = 0;
  int netmaxLine = 0;
  bool anySection = false, netmaxSeen = false;
  std::set<int32_t> nets;
  std::string section;
  size_t at = 0;
  for (int number = 1; at <= text.size(); ++number) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = Blanks(text.substr(at, end - at));
    at = end + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      section = Lower(Blanks(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
      anySection = true;
      if (const int32_t n = NetNumber(section); n > 0) {
        nets.insert(n);
        highest = std::max(highest, n);
      }
      continue;
    }
    const size_t eq = line.find('=');
    const std::string key = Lower(Blanks(line.substr(0, eq)));
    const std::string value = eq == std::string::npos ? std::string() : Blanks(line.substr(eq + 1));
    if (eq == std::string::npos) {
      fault(number, "\"" + line + "\" is neither a section nor a key=value line");
    } else if (section == "network" && key == "netmax") {
      if (netmaxSeen) continue;  // the first one counts, as for every key
      netmaxSeen = true;
      netmaxLine = number;
      int32_t n = 0;
      if (!TextToInt32(value, n))
        fault(number, "netmax=" + value + " is not a number of sections (1 to " + std::to_string(kMaxNetmax) + ")");
      else if (n < 1 || n > kMaxNetmax)
        fault(number, "netmax=" + value + " is outside 1 to " + std::to_string(kMaxNetmax));
      else
        netmax = n;
    } else if (!(NetNumber(section) > 0 && KnownNetKey(key)) && !(section == "network" && key == "netmax")) {
      const std::string where = section.empty() ? "before any section" : "in section [" + section + "]";
      fault(number, "unknown key \"" + Blanks(line.substr(0, eq)) + "\" " + where);
    }
  }
  if (!anySection) {
    faults.push_back(iniName + ": no section; the builder needs [net1] (and [network] with netmax for more)");
  } else if (faults.empty() && (nets.empty() || *nets.begin() > netmax)) {
    faults.push_back(iniName + (netmaxLine ? ", line " + std::to_string(netmaxLine) : std::string()) +
                     ": no section [net1]" + (netmax > 1 ? " to [net" + std::to_string(netmax) + "]" : std::string()) +
                     ": nothing to build");
  }
  return faults;
}

// Removes the temporary columns file when the section is done, however it ends.
class TTempFileGuard {
 public:
  explicit TTempFileGuard(std::string path) : path_(std::move(path)) { platform::RemoveFile(path_); }
  ~TTempFileGuard() { platform::RemoveFile(path_); }
  TTempFileGuard(const TTempFileGuard&) = delete;
  TTempFileGuard& operator=(const TTempFileGuard&) = delete;

 private:
  std::string path_;
};

class TConsoleBuild {
 public:
  TConsoleBuild(const TIniFile& ini, std::ostream& out, std::ostream& err) : ini_(ini), out_(out), err_(err) {}

  bool Failed() const { return failed_; }

  void Section(int32_t i) {
    section_ = "net" + std::to_string(i);
    Line("Processing " + std::to_string(i));

    const std::string file = ini_.ReadString(section_, "file", "");
    const std::string ext = Upper(ExtensionOf(file));
    const std::string dir = FolderOf(file);
    const std::string stem = file.substr(0, file.size() - ExtensionOf(file).size());
    const std::string base = NameOf(stem);
    if (ext == ".MIF")
      companionExt_ = ".mid";
    else if (ext == ".SHP")
      companionExt_ = ".dbf";
    else if (ext == ".TAB")
      companionExt_ = ".dat";
    const std::string companion = builder::SourcePath(stem, companionExt_);
    const bool mid = Upper(companionExt_) == ".MID";
    const std::string temp = dir + kTempName;
    TTempFileGuard guard(temp);

    net_.SetDirectory(dir);
    net_.SetGISFormat(ext == ".TAB" ? gf_MITAB : ext == ".SHP" ? gf_SHP : gf_MIF);
    net_.SetZLevelFile("");
    bool canBuild = true;
    const int32_t unit = ini_.ReadInteger(section_, "coordinateunit", LatLong);
    if (unit < 0 || unit > XYpoint || !Integer("coordinateunit")) {
      Fail("Processing main file", "coordinateunit " + ini_.ReadString(section_, "coordinateunit", "") +
                                       " is not a coordinate unit (0 to 15)");
      canBuild = false;
    } else {
      net_.SetCoord(unit);
    }

    const int32_t zFrom = Column("ZLevelFrom"), zTo = Column("ZLevelTo");
    if (zFrom != 0 && zTo != 0) {
      Line("Extracting Z-levels to tmp file");
      std::string why;
      const int32_t r = builder::ExtractColumns(zFrom, zTo, companion, temp, &why);
      if (r == 0) {
        net_.SetZLevelFile(kTempName);
      } else {
        // Without its z-levels the network would connect what must not meet: it is not built.
        Fail("Extracting Z-levels to tmp file", why);
        canBuild = false;
      }
    }

    Line("Processing main file");
    const bool nodeLayer = Flag("nodelayer");
    if (canBuild) {
      Step("Processing main file", [&]() -> int32_t {
        if (ext == ".MIF") return net_.NWcreateMIF(base, nodeLayer);
        if (ext == ".SHP") return net_.NWcreateSHP(base, nodeLayer, std::string());
        if (ext == ".TAB") return net_.NWcreateTAB(base, nodeLayer);
        throw std::runtime_error(file.empty() ? std::string("the section names no source file")
                                              : "the source file " + file + " is not a .MIF, .TAB or .SHP file");
      });
    }
    net_.SetZLevelFile("");

    // The per-link files: from the table itself, or from a column extracted to the
    // temporary file for a MIF/MID layer.
    auto perLink = [&](const std::string& step, int32_t column, const std::function<int32_t()>& fromText,
                       const std::function<int32_t()>& fromTable) {
      Line(step);
      if (!mid) {
        Step(step, fromTable);
        return;
      }
      std::string why;
      const int32_t r = builder::ExtractColumns(column, -1, companion, temp, &why);
      if (r != 0) {
        Fail(step, "extracting column " + std::to_string(column) + ": " + why);
        return;
      }
      Step(step, fromText, "column " + std::to_string(column) + " of " + companion + " (extracted to " + kTempName + "): ");
    };

    if (const int32_t c = Column("Attribute"); c != 0)
      perLink("Processing attributes", c, [&] { return net_.AttributeCreate(kTempName); },
              [&] { return net_.AttributeCreateFromTable(companion, "", c); });
    if (const int32_t c = Column("ExternalID"); c != 0)
      perLink("Processing external ID", c, [&] { return net_.ExternIDcreate(temp); },
              [&] { return net_.ExternIDcreateFromTable(companion, "", c); });
    for (int32_t k = 1; k <= 3; ++k)
      if (const int32_t c = Column("Roadname" + std::to_string(k)); c != 0)
        perLink("Processing roadname " + std::to_string(k), c, [&] { return net_.RoadNameCreate(k, temp); },
                [&] { return net_.RoadNameCreateFromTable(k, companion, "", "", c, 0); });
    for (int32_t k = 1; k <= 6; ++k)
      if (const int32_t c = Column("Limit" + std::to_string(k)); c != 0)
        perLink("Processing limit " + std::to_string(k), c, [&] { return net_.LimitCreate(k, kTempName); },
                [&] { return net_.LimitCreateFromTable(k, companion, "", c); });
  }

 private:
  void Line(const std::string& text) { out_ << text << '\n' << std::flush; }

  void Fail(const std::string& step, const std::string& why) {
    failed_ = true;
    err_ << "Section " << section_ << ": " << step << " failed: " << why << '\n' << std::flush;
  }

  // Runs one build operation; a result other than 0 or an exception is a failed step, named with
  // the build's own reason (after `context`, which says where its input came from).
  void Step(const std::string& step, const std::function<int32_t()>& body, const std::string& context = "") {
    try {
      const int32_t r = body();
      const std::string code = TQXnetBase::ErrorMsg(r) + " (" + std::to_string(r) + ")";
      if (r != 0) Fail(step, context + (net_.LastError().empty() ? code : net_.LastError() + "; " + code));
    } catch (const std::bad_alloc&) {
      Fail(step, "out of memory");
    } catch (const std::exception& e) {
      Fail(step, e.what());
    } catch (...) {
      Fail(step, "unknown error");
    }
  }

  bool Integer(const std::string& key) {
    if (!ini_.ValueExists(section_, key)) return true;
    int32_t v = 0;
    return TextToInt32(ini_.ReadString(section_, key, ""), v);
  }

  // A column number (0 = none); a value that is not a number is a failed step, not a silent 0.
  int32_t Column(const std::string& key) {
    if (!Integer(key)) {
      Fail("Reading " + key, "'" + ini_.ReadString(section_, key, "") + "' is not a column number");
      return 0;
    }
    return ini_.ReadInteger(section_, key, 0);
  }

  bool Flag(const std::string& key) {
    const std::string v = Lower(ini_.ReadString(section_, key, ""));
    if (v == "true" || v == "yes") return true;
    if (v == "false" || v == "no" || v.empty()) return false;
    int32_t n = 0;
    if (TextToInt32(v, n)) return n != 0;
    Fail("Reading " + key, "'" + v + "' is neither true nor false");
    return false;
  }

  const TIniFile& ini_;
  std::ostream& out_;
  std::ostream& err_;
  TQXnetBuilder net_;
  std::string section_;
  std::string companionExt_;
  bool failed_ = false;
};

}  // namespace

int RunConsoleBuilder(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  out << "Loomer 3.23 - Console version\n" << std::flush;
  if (args.size() < 2 || !platform::FileExists(args[1])) {
    out << "No ini file found\n" << std::flush;
    if (args.size() < 2)
      err << "Usage: Loomer_Console <builder ini file>\n";
    else if (platform::DirectoryExists(args[1]))
      err << "The ini file " << args[1] << " is a folder, not a file\n";
    else
      err << "The ini file " << args[1] << " does not exist\n";
    return kNoIniFile;
  }
  std::string text;
  {
    platform::ReadFile f;
    const int64_t size = f.Open(args[1]) ? f.Size() : -1;
    if (size >= 0) text.resize(static_cast<size_t>(size));
    if (size < 0 || !f.ReadExactAt(0, text.data(), text.size())) {
      out << "No ini file found\n" << std::flush;
      err << "Cannot read the ini file " << args[1] << ": " << (f.Error().empty() ? "read error" : f.Error()) << '\n';
      return kNoIniFile;
    }
  }
  text = WithoutInlineComments(text);
  int32_t netmax = 1, highest = 0;
  const std::vector<std::string> faults = CheckIni(text, args[1], netmax, highest);
  if (!faults.empty()) {
    // A wrong ini builds nothing: a network built without a mistyped column would replace the
    // folder's old one and make its per-link files stale.
    for (const std::string& f : faults) err << f << '\n';
    err << "Nothing was built\n" << std::flush;
    return kStepFailed;
  }
  TIniFile ini;
  ini.LoadFromText(text);
  TConsoleBuild build(ini, out, err);
  for (int32_t i = 1; i <= std::min(netmax, highest); ++i)
    if (ini.SectionExists("net" + std::to_string(i))) build.Section(i);
  out << "Done\n" << std::flush;
  return build.Failed() ? kStepFailed : kAllBuilt;
}

}  // namespace qx::console
