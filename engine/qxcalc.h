// Route calculator bound to one network: cost weights and options, the client's lists, and the
// labels, queues and route of its last search. The network is shared read-only by every
// calculator and thread; each calculator owns its workspaces and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/qxbigvector.h"
#include "engine/qxbitset.h"
#include "engine/qxcontainers.h"
#include "engine/qxqueue.h"
#include "common/qxtypes.h"
#include "gis/qxgiswriter.h"

namespace qx {

class TQXnetBase;
class TGISWrite;
class TGISArray;
class TSingleMatrix;

// Via point of route lists.
struct TVia {
  std::string name;
  double time = 0;
};

// A file name without a folder: no separator, drive colon, "..", or control character.
bool IsBareFileName(const std::string& name);
// A district cost as written in the output: 15 significant digits and a four-digit exponent in
// 23 characters, a blank in place of the plus sign.
std::string DistrictCost(float cost);

class TQXcalc : public TObject {
 public:
  // Cost of a node or link end that the search did not reach.
  static constexpr float kUnreached = 1e38f;
  // Predecessor of a label that is not settled.
  static constexpr int32_t kUnsettled = 2147483647;
  // Largest index of the client's lists: beyond it a list would take more memory than a client
  // state may hold.
  static constexpr int32_t kMaxListIndex = 1 << 24;

  explicit TQXcalc(TObject* owner = nullptr);
  ~TQXcalc() override;
  TQXcalc(const TQXcalc&) = delete;
  TQXcalc& operator=(const TQXcalc&) = delete;

  // ---- events
  TProgressEvent1 OnCalcProgress, OnJoinProgress, OnIsoChroneProgress, OnRouteProgress;
  TProgressEvent2 OnTSPprogress, OnCPPprogress;
  TStepEvent onIsoMultiNode;

  // ---- published properties (setters ignore values as noted)
  double AddNodes() const { return addNodes_; }
  void SetAddNodes(double value);  // ignored when negative
  float Alpha() const { return alpha_; }
  void SetAlpha(float value);  // ignored when negative or not finite
  bool ATSP() const { return atsp_; }
  void SetATSP(bool value) { atsp_ = value; }
  float CostDist() const { return costDist_; }
  void SetCostDist(float value);  // ignored when negative or not finite; resets the largest link cost
  float CostTime() const { return costTime_; }
  void SetCostTime(float value);  // as SetCostDist
  float ExtraDist() const { return extraDist_; }
  void SetExtraDist(float value);  // any finite value
  float ExtraTime() const { return extraTime_; }
  void SetExtraTime(float value);  // any finite value
  TGISFormat GISFormat() const { return gisFormat_; }
  void SetGISFormat(TGISFormat value) { gisFormat_ = value; }
  bool Hierarchy() const { return hierarchy_; }
  // True is stored only while the bound network has its hierarchy levels loaded.
  void SetHierarchy(bool value);
  bool IgnoreClosedEndLink() const { return ignoreClosedEndLink_; }
  void SetIgnoreClosedEndLink(bool value) { ignoreClosedEndLink_ = value; }
  bool IsoCostOffset() const { return isoCostOffset_; }
  void SetIsoCostOffset(bool value) { isoCostOffset_ = value; }
  bool IsopolyRandomnization() const { return isopolyRandomnization_; }
  void SetIsopolyRandomnization(bool value) { isopolyRandomnization_ = value; }
  const std::string& ResultField() const { return resultField_; }
  void SetResultField(const std::string& value) { resultField_ = value; }
  const std::string& ResultFileLink() const { return resultFileLink_; }
  void SetResultFileLink(const std::string& value) { resultFileLink_ = value; }
  const std::string& ResultFileNode() const { return resultFileNode_; }
  void SetResultFileNode(const std::string& value) { resultFileNode_ = value; }
  // Route lists make their own writer; this one is always none.
  TGISWrite* RouteFile() const { return nullptr; }
  double SearchDist() const { return searchDist_; }
  void SetSearchDist(double value) { searchDist_ = value; }
  int32_t SharpTurnDrivingDirections() const { return sharpTurnDrivingDirections_; }
  void SetSharpTurnDrivingDirections(int32_t value);  // ignored when negative
  bool UTurnAllowed() const { return uTurnAllowed_; }
  void SetUTurnAllowed(bool value) { uTurnAllowed_ = value; }

  // ---- binding to a network
  // Binds to `net` (nothing when it is already bound): every array sized for the old network is
  // dropped and the labels are sized for the new one when it is loaded. nullptr unbinds.
  void SetNet(TQXnetBase* net);
  TQXnetBase* GetNet() const { return net_; }
  // Called by the bound network after a load, and by SetNet. Out of memory leaves the
  // calculator without labels; its searches then answer err::OutOfMemory.
  void SizeForNetwork();
  // Called by the bound network when it unloads: labels, extra labels, route, target sets and
  // stored results are freed.
  void FreeNetworkArrays();
  void ResetLinkCostCache() { largestLinkCost_ = 0.0f; }
  // Node and link counts the labels are sized for (0 when freed).
  int32_t SizedNodeCount() const { return sizedNodes_; }
  int32_t SizedLinkCount() const { return sizedLinks_; }
  float LargestLinkCostCache() const { return largestLinkCost_; }
  // Number of points the AddNodes spacing adds along all links (polygon isochrones). 0 when
  // AddNodes is 0; err::NotLoaded when not bound to a loaded network; err::OutOfBounds for a
  // spacing that is not a finite number or a count beyond 32 bits.
  int32_t AddNodesCount() const;

  // ---- the client's lists (entries from 1; a capacity grows to max(capacity + 100, index))
  int32_t NodeListSet(int32_t index, int32_t node);
  int32_t NodeListGet(int32_t index) const;
  int32_t NodeListLimit() const { return static_cast<int32_t>(nodeList_.size()) - 1; }
  int32_t NodeListGetNewPos(int32_t k) const;
  int32_t NodeListGetOldPos(int32_t i) const;
  int32_t LocationListSet(int32_t index, int32_t link, double percent);
  int32_t LocationListGet(int32_t index, int32_t& link, double& percent) const;
  int32_t LocationListLimit() const { return static_cast<int32_t>(locationList_.size()) - 1; }
  int32_t LocationListGetNewPos(int32_t k) const;
  int32_t LocationListGetOldPos(int32_t i) const;
  // Raises the location list's capacity to at least n. 0, err::OutOfBounds (n beyond the largest
  // list), err::OutOfMemory.
  int32_t SetLocationListCapacity(int32_t n);
  int32_t PositionListSet(int32_t index, double x, double y);
  int32_t PositionListGet(int32_t index, double& x, double& y) const;
  int32_t PositionListLimit() const { return static_cast<int32_t>(positionList_.size()) - 1; }
  int32_t ViaListSet(int32_t index, const std::string& name, double time);
  // Via entry `index` (nullptr beyond the list).
  const TVia* ViaListEntry(int32_t index) const;
  int32_t ViaListLimit() const { return static_cast<int32_t>(viaList_.size()) - 1; }

  // ---- points of interest and isochrone steps
  int32_t POIAdd2(int32_t link, double percent, const std::string& text, int32_t direction);
  int32_t POIAdd(int32_t link, double percent, const std::string& text) { return POIAdd2(link, percent, text, 0); }
  const TPOIBinTree& POIs() const { return pois_; }
  void StepsAdd(double step);  // ignored unless positive and finite
  void StepsClear() { steps_.Clear(); }
  const TStepList& Steps() const { return steps_; }

  // ---- vehicle limits and per-link / per-node results
  // Value clamped to 0..255 and stored for ids 1..9; then the limits are active when any is set.
  void SetLimit(int32_t limitid, int32_t value);
  uint8_t Limit(int32_t limitid) const { return limitid >= 1 && limitid <= 9 ? limits_[limitid] : 0; }
  bool LimitsActive() const { return limitsActive_; }
  int32_t SetLinkResult(int32_t link, float value);
  float ResultGetLink(int32_t link) const;
  float ResultGetNode(int32_t node) const;
  void ResultsClear();

  // ---- read-out of the last search (err::NotLoaded when no network is bound or loaded)
  float GetNodeCost(int32_t node) const;
  float GetNodeExtra(int32_t node) const;
  float GetLinkCost(int32_t link) const;  // signed in turn mode
  float GetLinkExtra(int32_t link) const;
  float GetLinkCostDyn(int32_t link, double percent) const;
  float GetLinkExtraDyn(int32_t link, double percent) const;
  int32_t BestNode() const;

  // ---- settings
  void SetFastest();   // cost = time, extra = length
  void SetShortest();  // cost = length, extra = time
  // Air-distance thresholds of the hierarchy filter; stored only when l2 >= l3 >= l4 >= l5 > 0.
  void HierarchyLevelSet(double level2, double level3, double level4, double level5);
  double HierarchyThreshold(int32_t i) const { return i >= 1 && i <= 4 ? thresholds_[i] : 0; }
  // Approach codes 0, 512 or 1024 (others leave that code as it was) and the via-points flag.
  void SetApproach(int32_t approach1, int32_t approach2, bool vialist);
  int32_t Approach1() const { return approach1_; }
  int32_t Approach2() const { return approach2_; }
  bool ViaPoints() const { return viaPoints_; }

  // ---- cost model
  // CostDist x length / U + CostTime x time, evaluated in double and rounded to Single.
  float LinkCost(int32_t link) const;
  float LinkExtra(int32_t link) const;
  // CostDist := 1 when both cost weights are 0; ExtraTime := 1 when both extra weights are 0.
  void FixWeights();
  // Extra labels for every search from now on. 0, err::NotLoaded, err::General, err::OutOfMemory.
  int32_t ExtraVarCreate();
  void ExtraVarFree();
  bool ExtraVarExists() const { return extraHeld_; }
  // The link passes every vehicle limit of the network's loaded slots.
  bool LinkPassesLimits(int32_t link) const;
  // The worst hierarchy level allowed at air distance `distance` from the target, given the
  // current level.
  int32_t AllowedLevel(int32_t level, double distance) const;
  // Every label back to "not reached, not settled".
  void ResetLabels();

  // ---- node-to-node routes
  // Cost of the best route (A* with weight Alpha): 0 when node1 = node2; err::NotLoaded,
  // err::OutOfBounds, err::NotFound, err::OutOfMemory.
  float Route(int32_t node1, int32_t node2);
  // Builds the route from the labels of the last search back from `node`; node count, 0 (no
  // network, bad node, node mode: node never settled) or err::RouteNotReady (turn mode: no arrival
  // settled).
  int32_t RouteFind(int32_t node);
  // Signed link i (1..count-1) of the built route, else 0.
  int32_t RouteGetLink(int32_t i) const;
  // Node i (1..count); err::RouteNotReady when no route is ready, err::RouteIndex out of range.
  int32_t RouteGetNode(int32_t i) const;
  bool RouteReady() const { return routeReady_; }
  int32_t RouteNodeCount() const { return routeCount_; }
  // The A* weight that keeps the estimate below the true cost for the current weights.
  // err::NotLoaded.
  float OptimumAlpha();

  // ---- routes between positions (link, percent); approach codes 0, 512 (travel along the link
  // at that position) or 1024 (against it). The cost, or a negative result code.
  float RouteDyn_Approach(int32_t link1, int32_t link2, double percent1, double percent2, int32_t approach1,
                          int32_t approach2, int32_t& fromto1, int32_t& fromto2, int32_t& routelength, float& extra);
  float RouteDyn(int32_t link1, int32_t link2, double percent1, double percent2, int32_t& fromto1, int32_t& fromto2,
                 int32_t& routelength, float& extra);
  // Between two location-list entries: the cost and extra value only.
  float LocationRouteCost(int32_t entry1, int32_t entry2, float& extra);

  // ---- cost and route from the last search to a position (percent 0..1, both ends allowed)
  // With `build` the route is built as well (not after a search from nodes). -10, -30; no answer:
  // 1e38 without `build`, -33 with it.
  float RouteToPosition(bool build, int32_t link, double percent, int32_t& fromto1, int32_t& fromto2,
                        int32_t& routelength, float& extra);
  float RouteFindDyn(int32_t link, double percent, int32_t& fromto1, int32_t& fromto2, int32_t& routelength,
                     float& extra);
  // Location-list entries: -10, -30 (index outside the list or an empty entry), -55 (an entry that
  // does not fit the bound network).
  float LocationCost(int32_t entry) const;
  float LocationCostExtra(int32_t entry, float& extra) const;

  // ---- shortest-path trees (callers check their arguments)
  static constexpr int32_t kTreeAll = 0;
  static constexpr int32_t kTreeFirstTarget = -388;
  static constexpr int32_t kTreeAllTargets = -389;
  static constexpr int32_t kTreeNearestOpen = -390;
  static constexpr int32_t kTreeFirstK = -391;
  static constexpr int32_t kTreeAllTargetsTSP = -392;
  static constexpr int32_t kTreeCounting = -387;
  // From a node. 0, -41, -50 (stopped through OnTSPprogress), -45 (nearest open link: none).
  int32_t ShortestPathTree(int32_t node, int32_t mode, int32_t count, double progressEnd, double progressStart,
                           float maxcost);
  // From a position. 0 (also when nothing could be searched), -41, -50.
  int32_t ShortestPathTreeDyn(int32_t link, int32_t mode, int32_t approach, int32_t count, double progressEnd,
                              double progressStart, float maxcost, double percent);
  // From the first nodenum node-list entries. 0, -30 (an empty entry), -55 (an entry that does
  // not fit the bound network), -41, -40.
  int32_t ShortestPathTreeMulti(int32_t nodenum, uint8_t progressScale, float maxcost);

  // ---- service areas and list searches (-10 when no network is bound or loaded)
  int32_t IsoCost(int32_t node, float maxcost);
  int32_t IsoCostDyn(int32_t link, double percent, float maxcost);
  int32_t IsoCostDynApproach(int32_t link, double percent, float maxcost, int32_t approach);
  int32_t IsoCostMulti(int32_t nodenum, float maxcost);
  int32_t IsoCostNodeList(int32_t node, int32_t nodenum);
  // The number of nearest entries within maxcost; the sort is read with NodeListGetNewPos/OldPos.
  int32_t IsoCostNodeListN(int32_t node, int32_t nodenum, int32_t nearest, float maxcost);
  int32_t IsoCostDynLocationList(int32_t link, double percent, int32_t locationnum);
  int32_t IsoCostDynLocationListApproach(int32_t link, double percent, int32_t locationnum, int32_t approach);
  int32_t IsoCostDynLocationListN(int32_t link, double percent, int32_t locationnum, int32_t nearest, float maxcost);
  // First list index (1..nodenum) reached, or 0.
  int32_t NearestNode(int32_t node, int32_t nodenum);
  // Index of the cheapest location-list entry (the first on ties), or 0.
  int32_t NearestLocation(int32_t link, double percent, int32_t locationnum);
  // Nearest link open at one of its ends, searched ignoring directions. 0, -10, -30, -45.
  int32_t NearestOpen(int32_t node, int32_t& nearestnode, int32_t& nearestlink, float& cost);
  int32_t NearestOpenDyn(int32_t link, double percent, int32_t& nearestnode, int32_t& nearestlink, float& cost);
  // The largest route cost found by `iterations` farthest-node sweeps. -10.0, -30.0.
  float RouteMaxCost(int32_t iterations, int32_t& node1, int32_t& node2);
  // Source index of a position after a multi-source search (0 when none).
  int32_t PositionSource(int32_t link, double percent) const;
  // The largest link cost under the current weights, computed when the cache is empty.
  float LargestLinkCost();

  // ---- network centres and districts
  // Places nodenum centres (node-list entries 1..nodenum are the input centres, replaced by the
  // result in the input's order); Value is the final objective, -1 when the run did not get that
  // far. power 100 is the minimax criterion; maxiter (the grid of the second pass) is 0..1,000.
  // 0, -10, -30, -41, -40, or a failed search's code.
  int32_t NetworkCenter(int32_t nodenum, int32_t maxiter, double eps, double power, double& Value);
  // The same with the per-link results as weights and a cost cutoff: also -64 before SetLinkResult.
  int32_t NetworkCenter2(int32_t nodenum, int32_t maxiter, double eps, double power, double cutoff, double& Value);
  int32_t NetworkCenterCore(int32_t nodenum, int32_t maxiter, bool weighted, double eps, double power, double cutoff,
                            double& Value);
  // Customers to capacitated centres. The three files are bare names inside `folder` (the GIS
  // output folder); lines of the centre file hold x y capacity, of the customer file x y.
  // 0, -10, -30 (more than 65,535 centres), -32 (a refused name, a missing file, a bad number, an
  // output that cannot be written), -41, -40.
  int32_t District(int32_t method, const std::string& folder, const std::string& CenterFile,
                   const std::string& CustomerFile, const std::string& OutFile);

  // ---- isochrone link layers (0 or a result code; FileName is the layer's base name)
  // Every link the search from the first nodenum list nodes reached within the steps, cut into one
  // piece per step band. The "ID" field is the link number (externID is accepted for callers
  // that pass it).
  int32_t IsoLink2(const std::string& fileName, bool externID, int32_t nodenum);
  // The same from the position (link, percent), 0 < percent < 1.
  int32_t IsoLink2Dyn(const std::string& fileName, bool externID, int32_t link, double percent);
  // Every link with the list entry that reaches it first, split where two entries meet.
  int32_t IsoLink4(const std::string& fileName, int32_t nodenum);

  // ---- isochrone polygons (0 or a result code; FileName is the layer's base name). A window of
  // four zeros means the whole network; coordinates are in the network's unit, buffer in its
  // result unit.
  int32_t IsoPoly2(const std::string& fileName, int32_t nodenum, bool doughnut, double x1, double y1, double x2,
                   double y2);
  int32_t IsoPoly2Fast(const std::string& fileName, int32_t nodenum, bool doughnut, double buffer);
  int32_t IsoPoly2Dyn(const std::string& fileName, int32_t link, double percent, bool doughnut, double x1, double y1,
                      double x2, double y2);
  int32_t IsoPoly2DynFast(const std::string& fileName, int32_t link, double percent, bool doughnut, double buffer);
  // One cell per site coloured by its cost (min_valency is accepted and not used).
  int32_t IsoPoly3(const std::string& fileName, float maxcost, int32_t nodenum, int32_t min_valency, double x1,
                   double y1, double x2, double y2);
  // Cells merged by the list entry that reaches them first.
  int32_t IsoPoly4(const std::string& fileName, float maxcost, int32_t nodenum, double x1, double y1, double x2,
                   double y2);
  // Sites of the last polygon run after duplicates were dropped (0 before any).
  int32_t LastIsoSiteCount() const { return lastIsoSites_; }
  // One polygon per step around the points a search from `node` reached within it: their convex
  // hull, dented inwards where a point is the farthest within `convex` degrees (0: no dents);
  // nested regions, or with `doughnut` rings holding the previous step's polygon as a hole.
  // -59 when no step reaches three points (and no file is left).
  int32_t IsoPoly1new(const std::string& fileName, int32_t node, bool doughnut, float convex);
  // The last search was from several list nodes and left each node's list entry.
  bool NodeResultsHeld() const;
  // The list entry whose search reached `node` (0: none or no such result).
  int32_t NodeCentre(int32_t node) const;

  // ---- labels of the last search (callers check the node or link)
  float NodeCost(int32_t node) const;
  float NodeExtra(int32_t node) const;
  // Cost and extra value of reaching a position (link, percent) after the last search; 1e38 when
  // unreached. err::NotLoaded, err::OutOfBounds.
  float PositionCost(int32_t link, double percent) const;
  float PositionExtra(int32_t link, double percent) const;
  // Turn mode: the cheapest settled arrival at a node (signed link: + entered at its from-node),
  // 0 when none.
  int32_t BestArrival(int32_t node) const;

  // ---- route lists
  // A trip through the first listNum stops of the node (listMode 1), location (2) or position
  // (3) list, in tour order (tspMode as TSP2's tsptype; 3 and 4 keep the list order, 1, 4 and 11
  // return to the first stop), written as a layer named fileName: one object per leg
  // (concatMode 1; 2 with off-road pieces apart), per driving-direction step (3) or per link (4).
  // Distance and Time get the trip's totals. 0, or -10, -30, -38, -40, -49, -55, -56, or a code
  // of the snapping or the tour.
  int32_t RouteList(const std::string& fileName, int32_t tspMode, int32_t listMode, int32_t listNum, int32_t concatMode,
                    double offRoadSpeed, double startTime, int32_t timeFormat, bool viaList, int32_t roadNameID,
                    double& distance, double& time);
  // The feature table that route lists, isochrones and polygons fill when GISFormat is gf_Array.
  TGISArray& FeatureArray() { return *featureArray_; }
  TGISArray& GISArray() { return *featureArray_; }
  const TGISArray& GISArray() const { return *featureArray_; }
  // Number of via entries: the highest index set.
  int32_t ViaCount() const { return viaCount_; }

  // ---- tours (stops = the first nodenum node-list or locationnum location-list entries)
  // tsptype 0: path from stop 1 to stop n; 1: round trip; 2: path from stop 1 with a free end;
  // 10, 11, 12: the same by air distance; any other value acts as 1. The order is left in the
  // list's NewPos / OldPos. The tour's cost, or -10, -30, -38, -41, -50, -55, -40. maxseconds of
  // 0 or below: no time limit.
  float TSP2(int32_t nodenum, int16_t tsptype, int32_t maxseconds);
  float TSP2dyn(int32_t locationnum, int16_t tsptype, int32_t maxseconds);
  // The extra value of the last tour (0 before any).
  float TSP2extra() const { return tspExtra_; }
  // The clock of the tour time limits: the calculator thread's processor time unless replaced
  // (tests and benchmarks pass a clock of their own; an empty one restores the default).
  void SetTourClock(std::function<uint64_t()> clock) { tourClock_ = std::move(clock); }
  // Progress of Tatsp handed on to OnTSPprogress.
  void DoTatspProgress(TObject* sender, bool& stop, double progress);

  // The calculator's own random numbers (tours, sweeps): reproducible per calculator, shared with
  // no other.
  TRandom& Random() { return random_; }

  // ---- statistics of the last search and the calculator's memory
  // Labels settled from queue entries by the last search.
  int64_t SettledCount() const { return settled_; }
  // Bytes held by the labels, queues, route and lists.
  uint64_t MemoryBytes() const;

 private:
  struct Label {
    float cost;
    int32_t pred;
  };
  // The link cost formula with the weights of the current search.
  struct CostModel {
    double cd = 0, ct = 0, ed = 0, et = 0, u = 1;
    bool dist = false, time = false, extraDist = false, extraTime = false, divide = false;
  };
  struct SearchContext;
  // false when the network's search graph cannot be built (out of memory)
  bool InitContext(SearchContext& s) const;
  // Node-mode label of a node (labels are kept by the searches' inner node numbers).
  size_t NodeSlot(int32_t node) const;
  void RouteProgress(SearchContext& s, int32_t node);
  // Progress of a route towards a position: by the air distance of `node` (inner) to its end point.
  void DynProgress(SearchContext& s, int32_t node);

  bool Sized() const { return net_ && sized_; }
  int32_t CheckBound() const;
  void SetLabel(int64_t i, float cost, int32_t pred) {
    Label& l = labels_[static_cast<size_t>(i)];
    if (l.pred == kUnsettled && l.cost == kUnreached) Touch(i);
    l.cost = cost;
    l.pred = pred;
  }
  // For a search that writes labels wholesale: the next reset refills them all.
  void TouchAllLabels() { touchedAll_ = true; }
  void Touch(int64_t i) {
    if (touchedAll_) return;
    if (touched_.size() < touchedLimit_)
      touched_.push_back(static_cast<int32_t>(i));
    else
      touchedAll_ = true;
  }
  void ResizeRoute(int32_t capacity);
  void AppendRoute(int32_t link, int32_t node);
  CostModel Weights() const;
  float ForwardCost(int32_t link) const { return labels_[2 * static_cast<size_t>(link)].cost; }
  float BackwardCost(int32_t link) const { return labels_[2 * static_cast<size_t>(link) + 1].cost; }
  template <bool kAstar, bool kExtra, bool kFilter>
  void RelaxNodeT(const SearchContext& s, TPQ& queue, bool ignoreDirections, int32_t node);
  template <bool kAstar, bool kExtra, bool kFilter>
  void RelaxTurnT(const SearchContext& s, int32_t endLink, bool ignoreDirections, float extraSoFar,
                  float costSoFar, int32_t node, int32_t incoming);
  template <bool kEstimate, bool kExtra, bool kFilter>
  float RouteNodeMode(SearchContext& s, int32_t node1, int32_t node2);
  template <bool kAstar, bool kExtra, bool kFilter>
  float RouteTurnMode(SearchContext& s, int32_t node1, int32_t node2);
  bool UTurnPermitted(int32_t incoming) const;
  // ---- positions and trees
  struct PositionAnswer;
  PositionAnswer AnswerPosition(int32_t link, double percent) const;
  // Turn mode: the route back from a label of `link` (forward: entered at its from-node) to the
  // departure from the start position of the last search.
  void AssembleTurnRoute(int32_t link, bool forward);
  float StartOfRouteDyn(int32_t link1, double percent1, int32_t approach1, int32_t link2, double percent2,
                        int32_t approach2, int32_t& fromto1, int32_t& fromto2, int32_t& routelength, float& extra);
  // Node mode from a position: the two ends of its link, their direct costs and which may be
  // left; see TwoQueueSearch.
  struct TwoQueueStart {
    int32_t F = 0, T = 0;  // inner numbers
    float costF = 0, costT = 0, extraF = 0, extraT = 0;
    bool fromF = false, fromT = false, startT = false;
  };
  template <bool kAstar, bool kExtra, bool kFilter, typename Hooks>
  void TwoQueueSearch(const SearchContext& s, const TwoQueueStart& st, Hooks& h);
  template <bool kAstar, bool kExtra, bool kFilter>
  void RouteDynTurnSearch(SearchContext& s, int32_t link1, double percent1, bool back, bool fwd, int32_t link2,
                          bool& arriveFwd, bool& arriveBack);
  struct TreeRun;
  template <bool kExtra, bool kFilter, bool kSpecial>
  int32_t NodeTreeLoop(SearchContext& s, TreeRun& run);
  template <bool kExtra, bool kFilter, bool kSpecial>
  int32_t TurnTreeLoop(SearchContext& s, TreeRun& run);
  template <bool kExtra, bool kFilter>
  int32_t PositionTreeNode(SearchContext& s, TreeRun& run);
  void PositionStartWays(int32_t link, double percent, bool& back, bool& fwd);
  template <bool kExtra, bool kFilter>
  int32_t PositionTreeTurn(SearchContext& s, TreeRun& run);
  // Fires the progress of a tree; true when a receiver asked to stop.
  bool TreeProgress(TreeRun& run, float cost);
  bool PositionTreeProgress(TreeRun& run, float cost);
  // Target counting of a position tree by the link of a settled entry.
  void CountTargetsOn(TreeRun& run, int32_t link, float cost);
  // The link may be left at the node (and passes the vehicle limits).
  bool OpenAt(int32_t link, int32_t node) const;
  bool StartLeavesBackward() const;
  bool StartLeavesForward() const;
  // Isochrone link layers: the writer set up for the calculator and network, the step layer and
  // the costs at a link's two ends (1e38 for an end never reached).
  std::unique_ptr<TGISWrite> IsoWriter(const std::string& fileName);
  int32_t WriteStepLayer(const std::string& fileName, int32_t startLink, double startPercent, int32_t progressFrom);
  void LinkEndCosts(int32_t link, float c, double& a, double& b) const;
  // The list entry whose search reached `node` (1 for a search from one source), 0 when none.
  int32_t CentreOf(int32_t node) const;
  struct IsoPolyRequest {
    std::string fileName;
    uint8_t mode = 4;  // bands; 3 cells, 5 classes
    int32_t nodenum = 0, link = 0;
    double percent = 0, buffer = 0;
    float maxcost = 0;
    bool doughnut = false, fast = false;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  };
  int32_t IsoPolyRun(const IsoPolyRequest& q);
  // Checks the first n node-list entries: 0, -30 (empty), -55 (beyond the network).
  int32_t CheckNodeEntries(int32_t n) const;
  int32_t CheckLocationEntries(int32_t n) const;
  int32_t MarkTargetNodes(int32_t n);
  int32_t CountTargetLinks(int32_t n);
  // Sorts the first m list entries by cost into NewPos / OldPos; the count of the nearest ones
  // within maxcost.
  int32_t SortByCost(std::vector<int32_t>& newPos, std::vector<int32_t>& oldPos, int32_t m, int32_t listSize,
                     int32_t nearest, float maxcost, const std::vector<float>& cost);
  int32_t ListIndexCheck(int32_t index) const;
  float TourOperation(int32_t n, int16_t tsptype, int32_t maxseconds, bool locations);
  struct TourStops;
  float DirectTour(TourStops& st, int32_t n, int16_t type);
  void TourMatrixRow(TourStops& st, int32_t i, int32_t n, bool air, TSingleMatrix& c, TSingleMatrix* extra);
  template <typename T>
  int32_t GrowList(std::vector<T>& list, int32_t index);

  // properties
  double addNodes_ = 0.0;
  float alpha_ = 0.0f;
  bool atsp_ = false;
  float costDist_ = 0.0f, costTime_ = 0.0f, extraDist_ = 0.0f, extraTime_ = 0.0f;
  TGISFormat gisFormat_ = gf_None;
  bool hierarchy_ = false;
  bool ignoreClosedEndLink_ = false;
  bool isoCostOffset_ = false;
  bool isopolyRandomnization_ = true;
  std::string resultField_ = "result";
  std::string resultFileLink_, resultFileNode_;
  double searchDist_ = 0.0;
  int32_t sharpTurnDrivingDirections_ = 0;
  bool uTurnAllowed_ = false;

  // binding and labels
  TQXnetBase* net_ = nullptr;
  bool sized_ = false;
  bool turn_ = false;  // the labels are link ends
  int32_t sizedNodes_ = 0;
  int32_t sizedLinks_ = 0;
  // Node mode: one label per node. Turn mode: two per link, 2 l (forward: entered at the from-node)
  // and 2 l + 1 (backward).
  BigVector<Label> labels_;
  BigVector<float> extra_;
  bool extraHeld_ = false;
  // Labels written since the last reset, or all of them once the list is full.
  std::vector<int32_t> touched_;
  size_t touchedLimit_ = 0;
  bool touchedAll_ = false;

  int32_t startLink_ = 0;
  int32_t startApproach_ = 0;
  // Which ways the last search left its start position: 1 backward (to the start link's
  // from-node), 2 forward. A turn-mode route back to the start stops only at a departure.
  int32_t startWays_ = 0;
  int32_t startNode_ = 0;
  double startPercent_ = 0.0;
  float largestLinkCost_ = 0.0f;
  float bestAirDist_ = kUnreached;
  int32_t bestNode_ = 0;
  int32_t level_ = 5;
  int32_t nearestOpenLink_ = 0, nearestOpenNode_ = 0;
  // While set, each tree records the label slots it settles (the multi-source merge reads only
  // those).
  bool collectReached_ = false;
  std::vector<int32_t> reached_;
  int64_t settled_ = 0;

  // route, 1-based: links 1..count-1, nodes 1..count
  std::vector<int32_t> routeLinks_, routeNodes_;
  int32_t routeCount_ = 0;
  int32_t routeCapacity_ = 0;
  bool routeReady_ = false;

  // results
  std::vector<int32_t> nodeResult_;
  std::vector<float> linkResult_;

  // lists (slot 0 unused)
  struct Location {
    int32_t link = 0;
    double percent = 0;
  };
  struct Position {
    double x = 0, y = 0;
  };
  std::vector<int32_t> nodeList_;
  std::vector<int32_t> nodeNewPos_, nodeOldPos_;
  std::vector<Location> locationList_;
  std::vector<int32_t> locationNewPos_, locationOldPos_;
  std::vector<Position> positionList_;
  std::vector<TVia> viaList_;
  TBitSet targetNodes_;
  std::vector<uint8_t> targetLinks_;
  TStepList steps_;
  TPOIBinTree pois_;

  // limits, hierarchy, approaches
  uint8_t limits_[10] = {};
  bool limitsActive_ = false;
  double thresholds_[5] = {0, 1e38, 1e38, 1e38, 1e38};
  int32_t approach1_ = 0, approach2_ = 0;
  bool viaPoints_ = false;

  // queues
  TPQ queue1_, queue2_;
  TPQturn turnQueue_;
  TRouteHeap routeQueue_;
  TRandom random_;
  float tspExtra_ = 0.0f;
  int32_t viaCount_ = 0;
  std::unique_ptr<TGISArray> featureArray_;
  struct RouteListRun;
  std::function<uint64_t()> tourClock_;
  int32_t lastIsoSites_ = 0;
};

}  // namespace qx
