// One road network held in memory: nodes, links, lengths, coordinates and adjacency, loaded from a
// network folder, shared read-only by every calculator bound to it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/qxbigvector.h"
#include "engine/qxbitset.h"
#include "engine/qxinout.h"
#include "engine/qxnetformat.h"
#include "gis/qxsegments.h"
#include "engine/qxturn.h"
#include "common/qxtypes.h"
#include "engine/qxutil2.h"

namespace qx {

class TQXcalc;
class TQXSpatialSearch;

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
  // Why the last NWload failed or loaded less than the whole folder: the file, the record where
  // there is one, and the cause (the operating system's words where it gave them); empty after a
  // load without a fault.
  const std::string& LastLoadError() const { return loadError_; }
  bool NWLoaded() const { return loaded_; }

  // ---- node and link queries (err::NotLoaded, err::OutOfBounds)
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

  // Text of a result code, from the table in common/qxresult.h ("Not defined" for a number outside it).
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

  // Both end nodes of a link in one record: a search reads them together.
  struct LinkEnds {
    int32_t from;
    int32_t to;
  };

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
  // ---- the searches' own copy of the graph
  // Nodes renumbered along a space-filling curve ("inner" numbers 1..NodeMax), so that a search,
  // which expands nodes near each other, reads memory near each other; each node's adjacency
  // entries (in their order) as search edges with what a search needs of their links. Built on
  // first use and shared by every calculator. Link changes drop the edges (they run only while no
  // calculator searches); the order lives until the network unloads.
  struct SearchEdge {
    int32_t entry;  // the adjacency entry: +link, or -link when the link may not be left here
    uint32_t next;  // low 31 bits: inner number of the other end; bit 31: this node is the from-node
    float time;
    float length;
  };
  static constexpr uint32_t kAtFromNode = 0x80000000u;
  struct SearchGraph {
    const int32_t* innerOf = nullptr;  // by node number
    const int32_t* nodeOf = nullptr;   // by inner number
    const int64_t* first = nullptr;    // edges of inner node i: first[i] .. first[i + 1] - 1
    const double* xy = nullptr;        // x, y by inner number (2 i, 2 i + 1)
    const SearchEdge* edges = nullptr;
    // LatLong networks: the cosine of each node's latitude (radians), by inner number; else null
    const double* cosY = nullptr;
  };
  // Fills `graph`, building what is missing; false when not loaded or out of memory.
  bool GetSearchGraph(SearchGraph& graph) const;
  // Bytes held by it.
  uint64_t SearchGraphBytes() const;
  // Inner number of a node and back (the identity until the order exists).
  int32_t InnerOf(int32_t node) const {
    return orderReady_.load(std::memory_order_acquire) ? innerOf_[static_cast<size_t>(node)] : node;
  }
  int32_t NodeOf(int32_t inner) const {
    return orderReady_.load(std::memory_order_acquire) ? nodeOf_[static_cast<size_t>(inner)] : inner;
  }
  // Whole arrays: ends and lengths and times by link, x and y interleaved by node (2n, 2n + 1).
  const LinkEnds* EndsData() const { return ends_.data(); }
  const float* LengthData() const { return length_.data(); }
  const float* TimeData() const { return time_.data(); }
  const double* CoordData() const { return xy_.data(); }
  // Bytes held by the loaded core arrays.
  uint64_t CoreMemoryBytes() const;
  // Bytes held by the optional per-link data: shapes, spatial index and ignore sets, attribute
  // sets, limits, hierarchy, road names, external identifiers and the search workspaces.
  uint64_t OptionalMemoryBytes() const;

  // ================================================================ link attributes and changes
  // Link changes, attribute loads and changes of the ignore sets are exclusive against the
  // coordinate searches and the link queries below; the route searches of the calculators read
  // signs and times without a lock, so the server changes links only while no calculator runs.

  // speeds[Mode][cls] := speed for a class 0..31 and a finite speed of at least 1; else nothing.
  void SetSpeed(int16_t cls, float speed);
  float Speed(int32_t mode, int32_t cls) const;
  // Reads attribute.bin: travel times, closures for the current Mode, one-way signs (with
  // useOneWay), roundabout, no-distance and snapping-exclusion bits. 0, err::NotLoaded,
  // err::LoadFailed, err::General.
  int32_t AttributeLoad(bool useOneWay);
  // Reads limit<number>.bin into a limit slot as a threshold or as a bit-pattern slot.
  // 0, err::NotLoaded, err::OutOfBounds, err::LoadFailed, err::General, err::LimitFileSize.
  int32_t LimitLoad(int32_t number, int32_t slot);
  int32_t LimitBitPatternLoad(int32_t number, int32_t slot);
  // Reads hierarchy.bin. 0, err::NotLoaded, err::LoadFailed, err::General.
  int32_t hierarchyload();
  // Reverses every one-way link. 0, err::NotLoaded.
  int32_t SwapOneWay();
  // Sets the open status: 0 open, 512 closed against the link's direction, 1024 closed along it,
  // 1536 both. 0, err::NotLoaded, err::OutOfBounds.
  int32_t CloseLink(int32_t link, int16_t code);
  int32_t GetOpenStatus(int32_t link) const;
  int32_t SetLinkSpeed(int32_t link, float speed);
  int32_t SetLinkTime(int32_t link, float time);
  float GetLinkSpeed(int32_t link) const;
  float GetLinkTime(int32_t link) const;
  bool Roundabout(int32_t link) const;
  bool RoundAboutExitnode(int32_t node) const;
  bool RoundAboutNode(int32_t node) const;
  // The link adds no distance to driving directions (attribute bit 12).
  bool NoDistanceLink(int32_t link) const;
  // The largest air speed of any link in km/h, computed once and cached until a change of times.
  double MaxSpeed() const;
  // The cached value; 0 when not computed.
  double MaxSpeedCache() const { return maxSpeed_.load(std::memory_order_acquire); }

  // Limit slots 1..9 for the route searches: the number loaded without a gap from slot 1, each
  // slot's kind and its bytes (index = link), nullptr when empty.
  int32_t LimitLoadedCount() const { return limitCount_; }
  bool LimitIsBitPattern(int32_t slot) const;
  const uint8_t* LimitValues(int32_t slot) const;
  // Hierarchy levels (index = link), nullptr before hierarchyload.
  const uint8_t* HierarchyLevels() const { return hierarchy_.empty() ? nullptr : hierarchy_.data(); }
  // Open status without taking the lock, for the calculators (which run only while no link
  // changes): 512 closed against the link's direction, 1024 along it, 1536 both; 0 open.
  int32_t RawOpenStatus(int32_t link) const;

  // ================================================================ turn restrictions (turn mode)
  // The store is filled while the network is loaded and read by every turn-mode search without
  // a lock; the operations below run before calculators use the network.

  // Cost of the turn from one link onto another (negative: banned; 0 removes). 0, err::NotLoaded,
  // err::OnlyTurnmode, err::OutOfBounds.
  int32_t AddTurnCost(int32_t fromLink, int32_t toLink, float cost);
  // Makes toLink the only continuation of fromLink at their common node. 0, err::NotLoaded,
  // err::OnlyTurnmode, err::OutOfBounds.
  int32_t MandatoryTurn(int32_t fromLink, int32_t toLink);
  // At a crossing of an even number (4 or more) of links, bans every passage but the straight-on
  // ones (the link opposite in the angular order). 0, err::NotLoaded, err::OnlyTurnmode,
  // err::OutOfBounds, err::NoCoord3.
  int32_t StraightOnCrossing(int32_t node);
  // Reads a turn.txt file. 0, err::NotLoaded, err::OnlyTurnmode, or err::ExternIdNotOpen when lines
  // needing external identifiers were met while they are not open (the other lines are loaded).
  // Throws ETurnFileError when the file cannot be read, for an empty line and for a number that
  // cannot be converted; the lines before it stay loaded.
  int32_t TurnRestrictionsLoad(const std::string& fileName);
  // The store (nullptr unless a turn-mode network is loaded).
  const TTurnRestrictions* TurnRestrictions() const { return turns_.get(); }
  // Turn mode: links that forbid a U-turn at their from-node end (attribute bit 13) and at their
  // to-node end (bit 14).
  const TBitSet& NoUTurnAtFrom() const { return noUTurnFrom_; }
  const TBitSet& NoUTurnAtTo() const { return noUTurnTo_; }

  // ================================================================ link shapes and air distances

  // The full polyline of a link (end nodes included); err::NoCoord3 with the two end nodes when no
  // shape file is open; err::NotLoaded, err::OutOfBounds.
  int32_t LinkPoints(int32_t link, TSegments& segments) const;
  // Coordinate of the position `percent` (0..1) along a link. 0, err::NotLoaded, err::OutOfBounds,
  // err::NoCoord3.
  int32_t Location2Coordinate(int32_t link, double percent, double& x, double& y) const;
  // Cuts a polyline to the part between the fractions `from` and `to` of its length (reversed
  // when from > to).
  void LinkShapePart(TSegments& segments, double from, double to) const;
  // The turn from link1 into link2 at node in whole degrees 0..359 (0 straight on, 90 left,
  // 180 back, 270 right). err::NotLoaded, err::OutOfBounds, err::LoadFailed, err::General.
  int32_t TurnAngle(int32_t link1, int32_t node, int32_t link2) const;
  // Air distances: kilometres (Km), the result unit (the others).
  double AirDistKm(double x1, double y1, double x2, double y2) const;
  double AirDist(double x1, double y1, double x2, double y2) const;
  // As AirDist, for coordinates from outside: err::OutOfBounds for a value that is not a finite
  // number, and on LatLong networks for a longitude outside -180..180 or a latitude outside
  // -90..90.
  double AirDistPos(double x1, double y1, double x2, double y2) const;
  double AirDistNode(int32_t node1, int32_t node2) const;
  double AirDistNodeNoCheck(int32_t node1, int32_t node2) const;
  double AirDistNodeKm(int32_t node1, int32_t node2) const;
  // Between two positions (link, percent); the result code of the position that fails.
  double AirDistLocation(int32_t link1, double percent1, int32_t link2, double percent2) const;
  // Direction from point 1 to point 2 in degrees 0 <= a < 360, for ordering links around a node
  // (note the argument order).
  double DirectionAngle(double x1, double x2, double y1, double y2) const;
  const TCoord3Read& Coord3Reader() const { return coord3Reader_; }
  bool Coord2Open() const { return coord2File_.IsOpen(); }

  // ================================================================ spatial index and snapping

  // Nearest node not in the node ignore set. 0, err::NotLoaded, err::OutOfBounds, err::FileError,
  // err::General, err::NoSpatialIndex, err::NoLink, err::OutsideWindow.
  int32_t Coordinate2Node(double x, double y, int32_t& node, double& distance) const;
  // Nearest position on a link not in the location ignore set. 0, err::NotLoaded, err::OutOfBounds,
  // err::FileError, err::General, err::NoSpatialIndex, err::NoLink, err::NoCoord3,
  // err::OutsideWindow.
  int32_t Coordinate2Location(double x, double y, int32_t& link, double& percent, int32_t& side, double& distance,
                              double& snapX, double& snapY) const;
  // As Coordinate2Location, with the percent held inside 0.00001..0.99999.
  int32_t Coordinate2LocationSimple(double x, double y, int32_t& link, double& percent) const;
  void Coordinate2LocationIgnoreSet(int32_t link);
  void Coordinate2LocationIgnoreReset(int32_t link);
  bool Coordinate2LocationIgnoreGet(int32_t link) const;
  // Adds nodes to the node ignore set: type 1 every node whose links are all ignored for
  // locations, type 2 both ends of every such link.
  void Coordinate2NodeIgnoreUpdate(int32_t type);
  bool SpatialIndexLoaded() const { return spatialLoaded_; }
  // The grid as read from spatialindex.bin (all zero without one).
  const netformat::SpatialGrid& Grid() const { return grid_; }
  // The point lies inside the valid coordinate window (always with a negative window).
  bool InsideWindow(double x, double y) const;

  // ================================================================ road names and identifiers

  int32_t RoadFileOpen(int32_t number, bool cached);
  // Name of a link in road-name pair `number`. 0, err::NotLoaded, err::OutOfBounds,
  // err::RoadFileNotOpen.
  int32_t RoadName1_Get(int32_t number, int32_t link, std::string& name) const;
  // Road-name pair 1..99 (a closed reader for any other number).
  const TRoadFile& RoadFile(int32_t number) const;
  int32_t externIDopen(bool cached);
  int32_t ExternIDfindIndex(const std::string& id) const;
  void ExternIDfindID(int32_t link, std::string& id) const;
  const TExternID& ExternIDs() const { return externId_; }

 protected:
  // Per-link and per-node data that link changes and attribute loads modify.
  BigVector<int32_t>& MutableAdjacency() {
    DropSearchGraph();
    return adj_;
  }
  BigVector<float>& MutableLength() {
    DropSearchGraph();
    return length_;
  }
  BigVector<float>& MutableTime() {
    DropSearchGraph();
    return time_;
  }
  // Forgets the search edges after a change of signs, times or lengths.
  void DropSearchGraph();

 private:
  struct LoadProgress;
  void RecomputeUnitFactors();
  void ResetCalcLinkCostCaches();
  std::vector<TQXcalc*> CalcSnapshot() const;
  void LoadCoreFiles(LoadProgress& progress);
  void ClearNetworkData();
  int32_t ValidateAdjacency() const;
  int32_t LoadOptionalFiles(LoadProgress& progress);
  void ClearOptionalData();
  int32_t ReadSpatialIndex(LoadProgress& progress, std::string& why);
  bool LastShapeFits() const;
  int32_t LoadLimit(int32_t number, int32_t slot, bool bitPattern);
  int32_t LoadTurnFile(const std::string& fileName);
  void ResetSpeedCaches();
  // The first adjacency entry of `link` at `node` (nullptr when there is none).
  int32_t* EntryAt(int32_t node, int32_t link);
  const int32_t* EntryAt(int32_t node, int32_t link) const;
  int32_t CheckSearchPoint(double x, double y) const;
  std::unique_ptr<TQXSpatialSearch> AcquireSearch() const;
  void ReleaseSearch(std::unique_ptr<TQXSpatialSearch> search) const;
  friend class SpatialSearchRun;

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
  std::string loadError_;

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
  BigVector<LinkEnds> ends_;  // [0..L]
  BigVector<float> length_, time_;
  BigVector<double> xy_;  // x, y interleaved, [0..N]
  double box_[4] = {0, 0, 0, 0};
  double window_[4] = {0, 0, 0, 0};

  // the searches' graph (written under the lock, published by the flags)
  void BuildSearchOrder() const;
  void BuildSearchEdges() const;
  void DropSearchOrder();
  mutable std::mutex searchGraphLock_;
  mutable std::atomic<bool> orderReady_{false};
  mutable std::atomic<bool> edgesReady_{false};
  mutable BigVector<int32_t> innerOf_, nodeOf_;
  mutable BigVector<int64_t> innerFirst_;
  mutable BigVector<double> innerXY_, innerCosY_;
  mutable BigVector<SearchEdge> searchEdges_;

  mutable std::mutex calcLock_;
  std::vector<TQXcalc*> calcs_;

  // Shared by coordinate searches and link queries, exclusive for changes.
  mutable std::shared_mutex netLock_;

  // attributes, limits, hierarchy
  float speeds_[5][32];  // [Mode 1..4][class]
  TBitSet roundabout_, noDistance_;
  std::array<BigVector<uint8_t>, netformat::kLimitSlots> limits_;
  std::array<bool, netformat::kLimitSlots> limitBitPattern_{};
  int32_t limitCount_ = 0;
  BigVector<uint8_t> hierarchy_;
  mutable std::atomic<double> maxSpeed_{0.0};

  // turn mode
  std::unique_ptr<TTurnRestrictions> turns_;
  TBitSet noUTurnFrom_, noUTurnTo_;

  // shapes
  TCoord3Read coord3Reader_;
  platform::ReadFile coord2File_;

  // spatial index: cells column by column; cell c holds entries_[cellStart_[c] ..
  // cellStart_[c + 1]), its nodes from cellNodes_[c] on
  bool spatialLoaded_ = false;
  netformat::SpatialGrid grid_;
  BigVector<uint32_t> cellStart_, cellNodes_;
  BigVector<int32_t> entries_;
  TBitSet locationIgnore_, nodeIgnore_;
  // LatLong location searches: per link a cap of the unit sphere that holds its whole shape (a
  // centre and the straight distance it reaches), built by the first such search; a link whose
  // cap is farther than the best so far needs no measure. An infinite reach: always measured.
  struct LinkCap {
    float x, y, z, reach;
  };
  const LinkCap* LinkCaps() const;
  void DropLinkCaps();
  uint64_t LinkCapBytes() const;
  mutable std::mutex linkCapLock_;
  mutable std::atomic<bool> linkCapsReady_{false};
  mutable BigVector<LinkCap> linkCaps_, cellCaps_;
  // LatLong node searches: per cell a cap around its nodes.
  const LinkCap* NodeCellCaps() const;
  mutable std::atomic<bool> nodeCapsReady_{false};
  mutable BigVector<LinkCap> nodeCellCaps_;
  // Per cell the ring around it (the larger of the column and row differences) of the nearest
  // cell that holds nodes (`nodes`) or links, beyond the grid's size when none does: the rings
  // inside it hold nothing to measure. Built by the first search after a load, shared.
  const int32_t* CellRings(bool nodes) const;
  mutable std::atomic<bool> cellRingsReady_{false};
  mutable BigVector<int32_t> nodeRings_, linkRings_;
  // Search workspaces kept for reuse, one slot per group of threads (a thread always uses the
  // same slot), so that concurrent searches do not meet on one lock.
  struct alignas(64) SearchSlot {
    std::atomic<TQXSpatialSearch*> search{nullptr};
  };
  static constexpr size_t kSearchSlots = 64;
  mutable std::array<SearchSlot, kSearchSlots> searchSlots_;
  void FreeSearches();

  // names and identifiers
  std::array<TRoadFile, netformat::kRoadFilePairs> roadFiles_;
  TExternID externId_;
};

}  // namespace qx
