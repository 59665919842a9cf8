// The server's configuration: qxcorvane.ini read into one object with a configuration per
// network section and per POI list section.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/qxkeyline.h"
#include "common/qxtypes.h"

namespace qx {

class TIniFile;

// One TCP transport of the middleware server.
struct TQXTCPIPSettings {
  bool Enabled = false;
  std::string BindIP;
  int32_t BindPort = 0;
  bool VerifyTransfer = true;
  std::string StreamFormat;
};

// One request service's section.
struct TQXServiceSettings {
  bool Enabled = true;
  int32_t MaxInstances = 1;
  bool GatherStatistics = false;
  int32_t MaxIdleTime = 3600;   // seconds
  int32_t RequestTimeout = 0;   // seconds
};

// One network section "Net<i>".
struct TQXConfiguration {
  uint8_t Unit = 0;    // TUnit; 255 for a value outside 0..255 (leaves the network's default)
  uint8_t Coord = 10;  // TCoordinate; 255 for a value outside 0..255 (leaves the network's default)
  bool Coord3 = false;
  double CoordinateWindow = 20;
  std::string Path;
  int32_t SharpTurnDrivingDirections = 0;
  std::array<double, 32> Speeds{};           // by road class 0..31
  std::array<bool, 100> RoadFileIDs{};       // by file pair 1..99 (0 unused)
  std::array<bool, 100> RoadFileCacheds{};   // by file pair 1..99 (0 unused)
  int32_t Key = 0;                           // decoded encryption key; 0 = plain files
  TGISFormat GISFormat = gf_MIF;
  int32_t EPSG = 4326;
  bool Turn = false;
  int32_t Mode = 1;
  bool UseOneWay = true;
  bool Time = false;
  bool PersistedSpeeds = true;
  bool PersistedTimes = true;
  bool PersistedClose = true;
  int32_t IgnoreLinks = 0;
  bool IgnoreLinksExternalID = false;
  std::array<int32_t, 7> Limits{};           // by limit file 1..6 (0 unused)
  int32_t ExternIDOpen = 0;
  bool SwapOneWay = false;
  bool HierarchyEnable = false;
  std::array<double, 6> HierarchyLevels{};   // by level 2..5 (0 and 1 unused)
  bool UTurnAllowed = false;

  // Range-checked reads; outside the range: 0, false.
  double Speed(int roadClass) const;
  bool RoadFileID(int n) const;
  bool RoadFileCached(int n) const;
  int32_t Limit(int k) const;
  double HierarchyLevel(int k) const;
};

struct TQXPOIListConfiguration {
  std::string File;
  int32_t Net = 1;  // 1-based network number
};

// Service identity of section "Server", read by the Windows host before anything else.
struct TQXServiceIdentity {
  std::string ServiceName = "qxcorvane";
  std::string DisplayName = "QX Corvane 3";
  std::string Description = "<no description>";
};
TQXServiceIdentity ReadServiceIdentity(const std::string& iniFileName);

class TQXConfigurations {
 public:
  explicit TQXConfigurations(const std::string& programFolder);
  ~TQXConfigurations();
  TQXConfigurations(const TQXConfigurations&) = delete;
  TQXConfigurations& operator=(const TQXConfigurations&) = delete;

  // -1 when the file does not exist (or cannot be read), otherwise the number of network
  // configurations kept. Throws std::runtime_error for a missing or read-only output folder, for
  // missing POI list files (after logging each) and for a malformed "KeyMask".
  int32_t Load(const std::string& iniFileName);
  void Clear();

  int32_t NetCount() const { return static_cast<int32_t>(nets_.size()); }
  const TQXConfiguration* Net(int32_t index) const;  // 0-based; nullptr outside the range
  int32_t POIListCount() const { return static_cast<int32_t>(poiLists_.size()); }
  const TQXPOIListConfiguration* POIList(int32_t index) const;

  const std::string& ProgramFolder() const { return programFolder_; }

  int32_t Netmax = 0;
  std::string GISOutput = "MIF";
  TQXTCPIPSettings Transport1{true, "0.0.0.0", 3000, true, "STANDARD"};
  TQXTCPIPSettings Transport2{false, "", -1, true, ""};
  std::string UniqueIdentifier;
  bool GatherStatistics = true;
  int32_t CPUAffinityMask = 0;
  uint32_t KeyMask = kDefaultKeyMask;
  TQXServiceSettings InventoryService{true, 1, false, 3600, 0};
  TQXServiceSettings NetCalcService{true, 10, false, 3600, 300};
  TQXServiceSettings NetBaseService{true, 10, false, 3600, 300};
  TQXServiceSettings NetMgmtService{true, 1, false, 3600, 0};
  std::string GISFileDirectory;  // with a trailing delimiter
  int32_t GISFileExpiration = 1800;
  bool ShortFilenames = false;
  int32_t ListMax = 0;

 private:
  // Reads one network section; false (with the reason) when it is to be skipped.
  bool ReadNet(const TIniFile& ini, const std::string& section, TQXConfiguration& c, std::string& reason) const;

  std::string programFolder_;
  std::vector<std::unique_ptr<TQXConfiguration>> nets_;
  std::vector<std::unique_ptr<TQXPOIListConfiguration>> poiLists_;
};

// True when a file can be created, written and deleted in `folder`. The probe file has a fresh
// name, so no file of the folder is ever overwritten by the test.
bool IsDirectoryWritable(const std::string& folder);

// The GIS output format of a network's "GISoutput" text (compared with case).
TGISFormat GISFormatFromText(const std::string& text);

}  // namespace qx
