/*
 * Turns the server's ini file into typed settings that the rest of the server reads through
 * TQXConfigurations. Load works in a fixed order: server-wide values and the key mask, then
 * transports, services and the output folder, then the numbered network sections and last the POI
 * lists. The order matters because ReadNet uses the KeyMask and GISOutput members that Load has
 * set before it. A faulty network section is skipped, while a bad key mask, output folder, section
 * count or list file ends Load with an exception.
 */
#include "server/qxconfig.h"

#include <stdexcept>

#include "common/platform/qxatomicfile.h"
#include "common/platform/qxplatform.h"
#include "common/qxinifile.h"
#include "server/qxlog.h"
#include "server/qxlogsetup.h"

namespace qx {

namespace {

// More sections than any server serves; a larger count is a typing error that would otherwise
// create millions of default sections.
constexpr int32_t kMaxSections = 10000;

// The range test stands before the cast because a plain cast would wrap: 300 would become 44 and
// pass for a real code. Here 300 and -1 both give 255.
uint8_t ByteOrUnset(int32_t v) { return (v >= 0 && v <= 255) ? static_cast<uint8_t>(v) : uint8_t{255}; }

// Each key falls back on its own to the matching member of def, so a section that sets only
// MaxInstances keeps the other four defaults.
TQXServiceSettings ReadService(const TIniFile& ini, const char* section, const TQXServiceSettings& def) {
  TQXServiceSettings s;
  s.Enabled = ini.ReadFlag(section, "Enabled", def.Enabled);
  s.MaxInstances = ini.ReadInteger(section, "MaxInstances", def.MaxInstances);
  s.GatherStatistics = ini.ReadFlag(section, "GatherStatistics", def.GatherStatistics);
  s.MaxIdleTime = ini.ReadInteger(section, "MaxIdleTime", def.MaxIdleTime);
  s.RequestTimeout = ini.ReadInteger(section, "RequestTimeout", def.RequestTimeout);
  return s;
}

}  // namespace

double TQXConfiguration::Speed(int roadClass) const {
  return roadClass >= 0 && roadClass < 32 ? Speeds[roadClass] : 0.0;
}
// Index 0 is refused although the array has 100 elements, because file pairs count from 1 and slot
// 0 is not filled.
bool TQXConfiguration::RoadFileID(int n) const { return n >= 1 && n <= 99 && RoadFileIDs[n]; }
bool TQXConfiguration::RoadFileCached(int n) const { return n >= 1 && n <= 99 && RoadFileCacheds[n]; }
int32_t TQXConfiguration::Limit(int k) const { return k >= 1 && k <= 6 ? Limits[k] : 0; }
double TQXConfiguration::HierarchyLevel(int k) const { return k >= 2 && k <= 5 ? HierarchyLevels[k] : 0.0; }

// Any other text ends as gf_MIF, which covers "MIF" itself, "ARRAY" and a spelling in another case
// such as "shp".
TGISFormat GISFormatFromText(const std::string& text) {
  if (text == "MITAB") return gf_MITAB;
  if (text == "SHP") return gf_SHP;
  if (text == "GML2") return gf_GML2;
  return gf_MIF;
}

// Creating the file is not proof enough, since a full disk may show only on writing or closing; so
// a line is written and the file closed before the answer can be true.
bool IsDirectoryWritable(const std::string& folder) {
  platform::AtomicFile probe;
  if (!probe.Create(WithTrailingDelimiter(folder) + "test.tmp")) return false;
  static constexpr char kLine[] = "Testing if writeable GIS directory\r\n";
  // sizeof counts the terminating zero of the literal, so one is taken off to write the text
  // alone.
  bool ok = probe.Append(kLine, sizeof kLine - 1) && probe.Close();
  probe.Discard();  // removes the probe in every case
  return ok;
}

TQXServiceIdentity ReadServiceIdentity(const std::string& iniFileName) {
  TIniFile ini;
  ini.Load(iniFileName);
  TQXServiceIdentity id;
  id.ServiceName = ini.ReadString("Server", "servicename", id.ServiceName);
  id.DisplayName = ini.ReadString("Server", "servicedisplayname", id.DisplayName);
  id.Description = ini.ReadString("Server", "servicedescription", id.Description);
  return id;
}

TQXConfigurations::TQXConfigurations(const std::string& programFolder)
    : GISFileDirectory(WithTrailingDelimiter(programFolder)), programFolder_(programFolder) {}

TQXConfigurations::~TQXConfigurations() {
  Clear();
  poiLists_.clear();
}

// Drops the networks only; the POI lists stay, which is why Load and the destructor clear them
// separately. Pointers handed out by Net() dangle afterwards.
void TQXConfigurations::Clear() { nets_.clear(); }

const TQXConfiguration* TQXConfigurations::Net(int32_t index) const {
  return index >= 0 && index < NetCount() ? nets_[static_cast<size_t>(index)].get() : nullptr;
}

const TQXPOIListConfiguration* TQXConfigurations::POIList(int32_t index) const {
  return index >= 0 && index < POIListCount() ? poiLists_[static_cast<size_t>(index)].get() : nullptr;
}

// Returns false only for a key text of the right length that fails to decode for a reason other
// than its checksum. An exception from a read goes up to Load, which skips the section in the same
// way.
bool TQXConfigurations::ReadNet(const TIniFile& ini, const std::string& s, TQXConfiguration& c,
                                std::string& reason) const {
  TLog* log = GlobalLog();
  c.Coord = ByteOrUnset(ini.ReadInteger(s, "Coord", 10));
  c.Coord3 = ini.ReadFlag(s, "Coord3", false);
  c.CoordinateWindow = ini.ReadReal(s, "CoordinateWindow", 20);
  c.EPSG = ini.ReadInteger(s, "EPSG", 4326);
  // The server-wide GISOutput is the default here, so a network without its own entry follows
  // section Network.
  c.GISFormat = GISFormatFromText(ini.ReadString(s, "GISoutput", GISOutput));
  c.IgnoreLinks = ini.ReadInteger(s, "IgnoreLinks", 0);
  c.IgnoreLinksExternalID = ini.ReadFlag(s, "IgnoreLinksExternalID", false);

  // Messages about the key name the section and the fault, never the key or its line.
  const std::string keyText = ini.ReadString(s, "Key", "");
  c.Key = 0;
  // A checksum mismatch or a wrong length leaves Key at 0 with a log entry and keeps the network,
  // while undecodable text drops the network. An empty text means no key and logs nothing.
  if (keyText.size() == kKeyLineLength) {
    int32_t key = 0;
    switch (DecodeKeyLine(keyText, KeyMask, key)) {
      case TKeyLineStatus::Ok:
        c.Key = key;
        break;
      case TKeyLineStatus::ChecksumMismatch:
        LogError(log, "Network section " + s + ": its Key " + KeyLineStatusText(TKeyLineStatus::ChecksumMismatch) +
                          "; the network is read without a key.");
        break;
      default:
        reason = std::string("its Key ") + KeyLineStatusText(TKeyLineStatus::NotHexadecimal);
        return false;
    }
  } else if (!keyText.empty()) {
    // Possibly meant as "no key" (such as "Key=0"), so a warning rather than an error.
    LogWarning(log, "Network section " + s + ": its Key " + KeyLineStatusText(TKeyLineStatus::WrongLength) +
                      "; the network is read without a key.");
  }

  // The number in the key name is also the array index, so Limit1 lands in Limits[1] and slot 0
  // keeps its zero.
  for (int k = 1; k <= 6; ++k) c.Limits[k] = ini.ReadInteger(s, "Limit" + std::to_string(k), 0);
  c.ExternIDOpen = ini.ReadInteger(s, "ExternIDOpen", 0);
  c.SwapOneWay = ini.ReadFlag(s, "SwapOneWay", false);
  c.HierarchyEnable = ini.ReadFlag(s, "HierarchyEnable", false);
  for (int k = 2; k <= 5; ++k) c.HierarchyLevels[k] = ini.ReadReal(s, "HierarchyLevel" + std::to_string(k), 1e38);
  c.Mode = ini.ReadInteger(s, "Mode", 1);
  c.Path = ini.ReadString(s, "Path", std::string(".") + platform::PathDelimiter());
  for (int n = 1; n <= 99; ++n) {
    c.RoadFileIDs[n] = ini.ReadSwitch(s, "RoadFileID" + std::to_string(n), false);
    c.RoadFileCacheds[n] = ini.ReadSwitch(s, "RoadFileCached" + std::to_string(n), false);
  }
  for (int k = 0; k < 32; ++k) c.Speeds[k] = ini.ReadReal(s, "Speed" + std::to_string(k), 1);
  c.SharpTurnDrivingDirections = ini.ReadInteger(s, "SharpTurnDrivingDirections", 0);
  c.Time = ini.ReadFlag(s, "Time", false);
  c.PersistedTimes = ini.ReadFlag(s, "PersistedTimes", true);
  c.PersistedSpeeds = ini.ReadFlag(s, "PersistedSpeeds", true);
  c.PersistedClose = ini.ReadFlag(s, "PersistedClose", true);
  c.Turn = ini.ReadFlag(s, "Turn", false);
  c.Unit = ByteOrUnset(ini.ReadInteger(s, "Unit", 0));
  c.UseOneWay = ini.ReadFlag(s, "UseOneWay", true);
  c.UTurnAllowed = ini.ReadFlag(s, "UTurnAllowed", false);
  return true;
}

// Both collections are emptied before the file is opened, so a return of -1 leaves no networks or
// lists, while the plain settings keep their former values.
int32_t TQXConfigurations::Load(const std::string& iniFileName) {
  Clear();
  poiLists_.clear();
  TIniFile ini;
  if (ini.Load(iniFileName) != TIniFile::TLoadResult::Loaded) return -1;
  TLog* log = GlobalLog();

  UniqueIdentifier = ini.ReadString("Server", "UniqueIdentifier", "");
  GatherStatistics = ini.ReadFlag("Server", "GatherStatistics", false);
  CPUAffinityMask = ini.ReadInteger("Server", "CPUAffinityMask", 0);
  if (!ParseKeyMask(ini.ReadString("Server", "KeyMask", ""), KeyMask))
    throw std::runtime_error("KeyMask in section Server is not a hexadecimal number of one to eight digits.");

  // Transport 1 has no switch in the ini. Transport 2 is on only with both an address and a port
  // other than -1, so giving BindIP alone leaves it off.
  Transport1.Enabled = true;
  Transport1.BindIP = ini.ReadString("Transport1", "BindIP", "0.0.0.0");
  Transport1.BindPort = ini.ReadInteger("Transport1", "BindPort", 3000);
  Transport1.VerifyTransfer = ini.ReadFlag("Transport1", "VerifyTransfer", true);
  Transport1.StreamFormat = ini.ReadString("Transport1", "StreamFormat", "STANDARD");
  Transport2.BindIP = ini.ReadString("Transport2", "BindIP", "");
  Transport2.BindPort = ini.ReadInteger("Transport2", "BindPort", -1);
  Transport2.VerifyTransfer = ini.ReadFlag("Transport2", "VerifyTransfer", true);
  Transport2.StreamFormat = ini.ReadString("Transport2", "StreamFormat", "");
  Transport2.Enabled = !Transport2.BindIP.empty() && Transport2.BindPort != -1;

  // The braces give the defaults in member order. For QX_NETCALC that is enabled, 10 instances, no
  // statistics, 3600 idle seconds and a 300 second timeout, so reordering the members of
  // TQXServiceSettings would shift them.
  InventoryService = ReadService(ini, "Inventory service", {true, 1, false, 3600, 0});
  NetCalcService = ReadService(ini, "QX_NETCALC service", {true, 10, false, 3600, 300});
  NetBaseService = ReadService(ini, "QX_NETBASE service", {true, 10, false, 3600, 300});
  NetMgmtService = ReadService(ini, "QX_NETMGMT service", {true, 1, false, 3600, 0});

  Netmax = ini.ReadInteger("Network", "Netmax", 0);
  GISOutput = ini.ReadString("Network", "GISoutput", "MIF");
  std::string dir = ini.ReadString("Network", "GISFileDirectory", programFolder_);
  if (dir.find_first_not_of(" \t") == std::string::npos) dir = programFolder_;  // blank: not the root
  GISFileDirectory = WithTrailingDelimiter(dir);
  if (!platform::DirectoryExists(GISFileDirectory)) throw std::runtime_error("Output directory does not exist.");
  if (!IsDirectoryWritable(GISFileDirectory)) throw std::runtime_error("Output directory is not writeable.");
  GISFileExpiration = ini.ReadInteger("Network", "GISFileExpiration", 1800);
  ShortFilenames = ini.ReadFlag("Network", "ShortFilenames", false);
  // Compared with case, so "shp" falls back to "MIF". This has to happen before the network loop,
  // because ReadNet takes the result as its default format.
  if (GISOutput != "MIF" && GISOutput != "SHP" && GISOutput != "MITAB" && GISOutput != "GML2" && GISOutput != "ARRAY")
    GISOutput = "MIF";
  // Checked before the loop, which allocates an object per counted section. A zero or negative
  // Netmax passes and runs no round.
  if (Netmax > kMaxSections)
    throw std::runtime_error("Netmax in section Network is larger than " + std::to_string(kMaxSections) + ".");

  for (int32_t i = 1; i <= Netmax; ++i) {
    const std::string section = "Net" + std::to_string(i);
    auto c = std::make_unique<TQXConfiguration>();
    std::string reason;
    bool ok = false;
    // An exception becomes a reason here so that the sections after it are still read. With Netmax
    // 3 and a faulty Net2, nets_ ends with Net1 at index 0 and Net3 at index 1, and Load returns
    // 2.
    try {
      ok = ReadNet(ini, section, *c, reason);
    } catch (const std::exception& e) {
      reason = e.what();
    }
    if (ok) {
      nets_.push_back(std::move(c));
    } else {
      // The later networks move one place forward; say so, or every number after it is a puzzle.
      LogError(log, "Network section " + section + " skipped: " + reason + ".");
    }
  }

  ListMax = ini.ReadInteger("Lists", "ListMax", 0);
  if (ListMax > kMaxSections)
    throw std::runtime_error("ListMax in section Lists is larger than " + std::to_string(kMaxSections) + ".");
  bool missing = false;
  for (int32_t i = 1; i <= ListMax; ++i) {
    const std::string section = "List" + std::to_string(i);
    auto l = std::make_unique<TQXPOIListConfiguration>();
    l->File = ini.ReadString(section, "File", "");
    l->Net = ini.ReadInteger(section, "Net", 1);
    if (platform::FileExists(l->File)) {
      poiLists_.push_back(std::move(l));
    } else {
      LogError(log, "List file was not found: " + l->File);
      missing = true;
    }
  }
  // Thrown only after the loop, so one start shows every missing file in the log rather than the
  // first alone.
  if (missing) throw std::runtime_error("List file was not found");
  return NetCount();
}

}  // namespace qx
