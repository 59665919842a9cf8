// One road network held in memory: nodes, links, lengths, coordinates and adjacency, loaded from a
// network folder, shared read-only by every calculator bound to it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qxbigvector.h"
#include "qxinout.h"
#include "qxtypes.h"

namespace qx {

class TQXcalc;

// The engine's one global lock (serialises reads of the second coordinate file).
std::recursive_mutex& QXGlobalLock();

class TQXnetBase : public TObject {
 public:
  explicit TQXnetBase(TObject* owner = nullptr);
  ~TQXnetBase() override;
  TQXnetBase(const TQXnetBase&) = delete;
  TQXnetBase& operator=(const TQXnetBase&) = delete;

  // ---- events
  TProgressEvent1 OnAttributeLoadProgress;
  TProgressEvent1 OnAttributeCreateProgress;
  TProgressEvent2 OnNWCreateProgress;
  TProgressEvent2 OnAnalyzeProgress;
  TProgressEvent1 OnNWLoadProgress;
  TProgressEvent1 OnNWexportProgress;
  TProgressEvent1 OnRoadNameCreateProgress;

  // ---- published properties
  const std::string& Directory() const { return directory_; }
  void SetDirectory(const std::string& value);
  int32_t EncryptionKey() const { return encryptionKey_; }
  void SetEncryptionKey(int32_t value);
  TCoordinate Coord() const { return coord_; }
  void SetCoord(int32_t value);
  TUnit Units() const { return units_; }
  void SetUnits(int32_t value);
  uint8_t Mode() const { return mode_; }
  void SetMode(int32_t value);
  bool Turnmode() const { return turnmode_; }
  void SetTurnmode(bool value);
  TGISFormat GISFormat() const { return gisFormat_; }
  void SetGISFormat(int32_t value);
  double CoordinateWindow() const { return coordinateWindow_; }
  void SetCoordinateWindow(double value);
  int32_t SpatialIndexLinksPerCell() const { return spatialIndexLinksPerCell_; }
  void SetSpatialIndexLinksPerCell(int32_t value);
  std::string GetCoordsys() const { return coordsys_; }
  void SetCoordsys(const std::string& value);
  int32_t Epsg() const { return epsg_; }
  void SetEpsg(int32_t value) { epsg_ = value; }
  bool Coord2() const { return coord2_; }
  void SetCoord2(bool v) { coord2_ = v; }
  bool Coord3() const { return coord3_; }
  void SetCoord3(bool v) { coord3_ = v; }
  bool Coord3Cache() const { return coord3Cache_; }
  void SetCoord3Cache(bool v) { coord3Cache_ = v; }
  bool CompactMIF() const { return compactMIF_; }
  void SetCompactMIF(bool v) { compactMIF_ = v; }
  int32_t ExtendedDataCheck() const { return extendedDataCheck_; }
  void SetExtendedDataCheck(int32_t v) { extendedDataCheck_ = v; }
  const std::string& ZLevelFile() const { return zLevelFile_; }
  void SetZLevelFile(const std::string& v) { zLevelFile_ = v; }

  // ---- unit factors
  float UnitFactor() const { return unitFactor_; }    // kilometres per coordinate unit
  float UnitDivisor() const { return unitDivisor_; }  // 1.609344 for Miles, else 1
  float ResultFactor() const { return resultFactor_; }
  static float UnitFactorOf(TCoordinate coord);

  // ---- loading
  int32_t NWload();
  void NWunload();
  bool NWLoaded() const { return loaded_; }

  // ---- node and link queries (-10 not loaded, -30 out of range)
  int32_t NodeMax() const { return loaded_ ? nodeMax_ : err::NotLoaded; }
  int32_t LinkMax() const { return loaded_ ? linkMax_ : err::NotLoaded; }
  bool CheckNode(int32_t node) const { return node >= 1 && node <= nodeMax_; }
  bool CheckLink(int32_t link) const { return link >= 1 && link <= linkMax_ && length_[link] > 0; }
  int32_t Valency(int32_t node) const;
  int32_t Node2Link(int32_t node, int32_t index) const;
  int32_t Link2FromNode(int32_t link) const;
  int32_t Link2ToNode(int32_t link) const;
  double NodeCoordX(int32_t node) const;
  double NodeCoordY(int32_t node) const;
  float GetLinkDist(int32_t link) const;
  double NetworkLength() const;
  int32_t InboundLink(int32_t index, int32_t node) const;

  // Text of a result code.
  static std::string ErrorMsg(int32_t code);

  // ---- calculators bound to this network (non-owning; guarded by a lock)
  void AttachCalc(TQXcalc* calc);
  void DetachCalc(TQXcalc* calc);
  size_t AttachedCalcCount() const;

  // ---- box and valid coordinate window
  double BoxMinX() const { return box_[0]; }
  double BoxMinY() const { return box_[1]; }
  double BoxMaxX() const { return box_[2]; }
  double BoxMaxY() const { return box_[3]; }
  const double* Window() const { return window_; }
  void RecomputeWindow();

  // ---- raw read-only views for the engine's own searches (valid while loaded; index from 1)
  int32_t MaxValency() const { return V_; }
  const std::vector<int32_t>& ValencyCounts() const { return cnt_; }
  // Adjacency of node n: entries adj()[firstSlot()[n]] .. adj()[firstSlot()[n + 1] - 1], signed.
  const int32_t* Adjacency() const { return adj_.data(); }
  const int64_t* FirstSlot() const { return firstSlot_.data(); }
  int32_t RawFromNode(int32_t link) const { return ends_[static_cast<size_t>(link)].from; }
  int32_t RawToNode(int32_t link) const { return ends_[static_cast<size_t>(link)].to; }
  float RawLength(int32_t link) const { return length_[link]; }
  float RawTime(int32_t link) const { return time_[link]; }
  double RawX(int32_t node) const { return xy_[2 * static_cast<size_t>(node)]; }
  double RawY(int32_t node) const { return xy_[2 * static_cast<size_t>(node) + 1]; }
  // Bytes held by the loaded core arrays.
  uint64_t CoreMemoryBytes() const;

 protected:
  // Per-link and per-node data that link changes and attribute loads modify.
  BigVector<int32_t>& MutableAdjacency() { return adj_; }
  BigVector<float>& MutableLength() { return length_; }
  BigVector<float>& MutableTime() { return time_; }

 private:
  struct LoadProgress;
  void RecomputeUnitFactors();
  void ResetCalcLinkCostCaches();
  std::vector<TQXcalc*> CalcSnapshot() const;
  void LoadCoreFiles(LoadProgress& progress);
  void ClearNetworkData();
  int32_t ValidateAdjacency() const;

  // properties
  std::string directory_;
  int32_t encryptionKey_ = 0;
  TCoordinate coord_ = LatLong;
  TUnit units_ = Km;
  uint8_t mode_ = 1;
  bool turnmode_ = false;
  TGISFormat gisFormat_ = gf_MIF;
  double coordinateWindow_ = 20.0;
  int32_t spatialIndexLinksPerCell_ = 50;
  std::string coordsys_;
  int32_t epsg_ = 4326;
  bool coord2_ = false, coord3_ = false, coord3Cache_ = false, compactMIF_ = false;
  int32_t extendedDataCheck_ = 0;
  std::string zLevelFile_;

  float unitDivisor_ = 1.0f;
  float unitFactor_ = 1.0f;
  float resultFactor_ = 1.0f;

  // loaded network
  bool loaded_ = false;
  int32_t linkMax_ = 0;
  int32_t nodeMax_ = 0;
  int32_t V_ = 0;
  std::vector<int32_t> cnt_;      // [0..V+1]
  BigVector<int32_t> adj_;        // slot order = node order
  BigVector<int64_t> firstSlot_;  // [0..N+1]
  // Both end nodes of a link in one record: a search reads them together.
  struct LinkEnds {
    int32_t from;
    int32_t to;
  };
  BigVector<LinkEnds> ends_;  // [0..L]
  BigVector<float> length_, time_;
  BigVector<double> xy_;  // x, y interleaved, [0..N]
  double box_[4] = {0, 0, 0, 0};
  double window_[4] = {0, 0, 0, 0};

  mutable std::mutex calcLock_;
  std::vector<TQXcalc*> calcs_;
};

}  // namespace qx
