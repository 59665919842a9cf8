// The calculator object: properties, binding, lists, limits, results and read-outs.
#include "engine/qxcalc.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "engine/qxmain2.h"
#include "gis/qxgiswriter.h"

namespace qx {

namespace {
// Holds a calculator's settings, client lists and label arrays, and answers questions about its
// last search. Binding a loaded network sizes one label per node, or two per link in turn mode;
// unbinding or reloading frees everything that described the old network. The searches write those
// labels, and the read-outs here turn them into costs and extra values for nodes and links.
// Failures come back as negative codes, including from methods that return float. Most calls
// therefore check that a network is loaded before they check their own arguments.
bool Finite(double v) { return std::isfinite(v); }
}  // namespace

// Slot 0 of each list is unused, so 3001 elements give entries 1 to 3000. The via list starts with
// slot 0 alone and has a limit of 0 until the first ViaListSet, which grows it to 100 entries. The
// owner argument is ignored.
TQXcalc::TQXcalc(TObject*)
    : nodeList_(3001, 0),
      locationList_(3001),
      positionList_(3001),
      viaList_(1),
      featureArray_(std::make_unique<TGISArray>()) {}

TQXcalc::~TQXcalc() {
  // The network keeps a pointer to each attached calculator and calls it on load and unload, so
  // this object must leave that list before it goes away.
  if (net_) net_->DetachCalc(this);
  net_ = nullptr;
  FreeNetworkArrays();
}

// ---------------------------------------------------------------- properties

void TQXcalc::SetAddNodes(double value) {
  // Only negative values are refused here. NaN and positive infinity are stored, and AddNodesCount
  // later reports them as err::OutOfBounds.
  if (value < 0) return;
  addNodes_ = value;
}

void TQXcalc::SetAlpha(float value) {
  // The negated comparison also catches NaN, for which value >= 0 is false.
  if (!(value >= 0) || !Finite(value)) return;
  alpha_ = value;
}

void TQXcalc::SetCostDist(float value) {
  if (!(value >= 0) || !Finite(value)) return;
  costDist_ = value;
  // The cached maximum was computed with the old weight; 0 marks the cache as empty.
  largestLinkCost_ = 0.0f;
}

void TQXcalc::SetCostTime(float value) {
  if (!(value >= 0) || !Finite(value)) return;
  costTime_ = value;
  largestLinkCost_ = 0.0f;
}

void TQXcalc::SetExtraDist(float value) {
  if (Finite(value)) extraDist_ = value;
}

void TQXcalc::SetExtraTime(float value) {
  if (Finite(value)) extraTime_ = value;
}

void TQXcalc::SetHierarchy(bool value) {
  // Switching the filter off is always possible; on only where there are levels to filter by.
  if (!value || (net_ && net_->NWLoaded() && net_->HierarchyLevels() != nullptr)) hierarchy_ = value;
}

void TQXcalc::SetSharpTurnDrivingDirections(int32_t value) {
  if (value >= 0) sharpTurnDrivingDirections_ = value;
}

void TQXcalc::SetFastest() {
  costDist_ = 0;
  costTime_ = 1;
  extraDist_ = 1;
  extraTime_ = 0;
}

void TQXcalc::SetShortest() {
  costDist_ = 1;
  costTime_ = 0;
  extraDist_ = 0;
  extraTime_ = 1;
}

void TQXcalc::HierarchyLevelSet(double level2, double level3, double level4, double level5) {
  // All four values are stored or none. Equal neighbours are allowed, and the negated test refuses
  // NaN too. For example, 50, 20, 20, 5 is accepted, while 50, 10, 20, 5 leaves the old thresholds
  // in place. Level n goes to index n - 1.
  if (!(level2 >= level3 && level3 >= level4 && level4 >= level5 && level5 > 0)) return;
  thresholds_[1] = level2;
  thresholds_[2] = level3;
  thresholds_[3] = level4;
  thresholds_[4] = level5;
}

void TQXcalc::SetApproach(int32_t approach1, int32_t approach2, bool vialist) {
  auto valid = [](int32_t a) { return a == 0 || a == 512 || a == 1024; };
  if (valid(approach1)) approach1_ = approach1;
  if (valid(approach2)) approach2_ = approach2;
  viaPoints_ = vialist;
}

// ---------------------------------------------------------------- binding

void TQXcalc::SetNet(TQXnetBase* net) {
  // Binding the same network again is a no-op, so labels, route and stored results survive it.
  if (net == net_) return;
  // The old network forgets this calculator (when the network itself is being destroyed it has
  // emptied its list already, and this finds nothing).
  if (net_) net_->DetachCalc(this);
  net_ = nullptr;
  FreeNetworkArrays();
  largestLinkCost_ = 0.0f;
  if (!net) return;
  net_ = net;
  net_->AttachCalc(this);
  // A network that is not loaded yet leaves the arrays empty; it calls SizeForNetwork itself once
  // its load is done.
  if (net_->NWLoaded()) SizeForNetwork();
}

void TQXcalc::SizeForNetwork() {
  // Freeing first means the old and new arrays are not held at the same time, and a failure below
  // starts from a consistent empty state.
  FreeNetworkArrays();
  if (!net_ || !net_->NWLoaded()) return;
  try {
    const bool turn = net_->Turnmode();
    const int32_t N = net_->NodeMax(), L = net_->LinkMax();
    // In turn mode link l owns slots 2l and 2l + 1, so slots 0 and 1 stay unused. With 3 links
    // there are 8 slots and link 3 uses 6 and 7. Node mode needs one slot per node plus the unused
    // slot 0.
    const size_t slots = turn ? 2 * (static_cast<size_t>(L) + 1) : static_cast<size_t>(N) + 1;
    labels_.resize(slots);
    // Resizing a BigVector leaves new labels uninitialised, so they must be filled before anything
    // reads them. This exact pair of values is also what SetLabel tests to recognise a label not
    // yet recorded as touched.
    std::fill(labels_.begin(), labels_.end(), Label{kUnreached, kUnsettled});
    // A search that writes more labels than this resets them all at once instead.
    touchedLimit_ = std::max<size_t>(1024, slots / 8);
    // Touch appends only while the list is shorter than the limit, so reserving the limit now
    // keeps searches from allocating here. With 80,001 slots the limit is 10,000; with 5,000 slots
    // it is the minimum, 1024.
    touched_.reserve(touchedLimit_);
    touchedAll_ = false;
    targetNodes_.Resize(static_cast<size_t>(N) + 1);
    ResizeRoute(100);
    turn_ = turn;
    sizedNodes_ = N;
    sizedLinks_ = L;
    // Set last, after every allocation has succeeded, because CheckBound takes this flag as proof
    // that the labels can be read.
    sized_ = true;
  } catch (const std::bad_alloc&) {
    // Drops whatever was allocated before the failure. The network stays bound, so CheckBound then
    // answers err::OutOfMemory rather than err::NotLoaded.
    FreeNetworkArrays();
  }
}

// The client's lists, weights, limits, steps and points of interest are left alone. List entries
// may therefore name nodes or links that the next network does not have.
void TQXcalc::FreeNetworkArrays() {
  // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
  BigVector<Label>().swap(labels_);
  BigVector<float>().swap(extra_);
  // Freeing also ends the use of extra labels, so ExtraVarCreate has to be called again after the
  // next sizing.
  extraHeld_ = false;
  std::vector<int32_t>().swap(touched_);
  touchedLimit_ = 0;
  touchedAll_ = false;
  std::vector<int32_t>().swap(routeLinks_);
  std::vector<int32_t>().swap(routeNodes_);
  routeCount_ = 0;
  routeCapacity_ = 0;
  routeReady_ = false;
  targetNodes_.Free();
  std::vector<uint8_t>().swap(targetLinks_);
  // Results, start and best node describe the old network.
  ResultsClear();
  startLink_ = 0;
  startPercent_ = 0;
  startNode_ = 0;
  startApproach_ = 0;
  startWays_ = 0;
  nearestOpenLink_ = 0;
  nearestOpenNode_ = 0;
  std::vector<int32_t>().swap(reached_);
  bestNode_ = 0;
  bestAirDist_ = kUnreached;
  settled_ = 0;
  sized_ = false;
  turn_ = false;
  sizedNodes_ = 0;
  sizedLinks_ = 0;
}

// Node-mode labels are indexed by the network's inner node numbers, so a client's node number must
// pass through here first. It needs a bound network and a checked node.
size_t TQXcalc::NodeSlot(int32_t node) const { return static_cast<size_t>(net_->InnerOf(node)); }

int32_t TQXcalc::CheckBound() const {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  // A loaded network without sized arrays means that SizeForNetwork ran out of memory.
  if (!sized_) return err::OutOfMemory;
  return err::NoError;
}

int32_t TQXcalc::AddNodesCount() const {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!std::isfinite(addNodes_)) return err::OutOfBounds;
  if (addNodes_ <= 0) return 0;
  const double s = addNodes_ / net_->UnitDivisor();
  int64_t count = 0;
  for (int32_t l = 1, L = net_->LinkMax(); l <= L; ++l) {
    if (net_->RawFromNode(l) == 0) continue;
    const double length = net_->RawLength(l);
    // A link no longer than the spacing adds nothing. With s = 10, a length of 10 adds 0 points,
    // 25 adds 2 and 30 adds 3.
    if (!(length > s)) continue;
    // Clamped in floating point before the conversion; the sum is checked against 32 bits.
    const double n = std::trunc(length / s);
    if (n > 2147483647.0) return err::OutOfBounds;
    // Both the old count and n are at most 2147483647 here, so the 64-bit sum cannot overflow
    // before it is checked.
    count += static_cast<int64_t>(n);
    if (count > 2147483647) return err::OutOfBounds;
  }
  return static_cast<int32_t>(count);
}

// ---------------------------------------------------------------- route storage

void TQXcalc::ResizeRoute(int32_t capacity) {
  // One extra element because entries start at 1. The capacity is updated only after both arrays
  // have grown, so if a resize throws, the old value still fits both.
  routeLinks_.resize(static_cast<size_t>(capacity) + 1, 0);
  routeNodes_.resize(static_cast<size_t>(capacity) + 1, 0);
  routeCapacity_ = capacity;
}

// Appends a node (and the link that joins it to the previous node, unless it is the first).
void TQXcalc::AppendRoute(int32_t link, int32_t node) {
  if (routeCount_ + 1 > routeCapacity_) {
    // Grows by a fifth, but by at most 40 entries: 100 becomes 120, while 500 becomes 540 rather
    // than 600. For tiny capacities rounding may add nothing (1 x 1.2 rounds to 1), so routeCount_
    // + 1 is the lower bound.
    const int64_t grown = std::llround(static_cast<double>(routeCapacity_) * 1.2);
    const int64_t next = std::max<int64_t>(routeCount_ + 1, std::min<int64_t>(grown, routeCapacity_ + 40));
    // Keeps capacity + 1, the array size, within 32 bits, and reports the excess in the same way
    // as a failed allocation.
    if (next > 2147483646) throw std::bad_alloc();
    ResizeRoute(static_cast<int32_t>(next));
  }
  ++routeCount_;
  routeNodes_[static_cast<size_t>(routeCount_)] = node;
  // Link i joins nodes i and i + 1, so the link that arrives with the third node goes to slot 2.
  // The link passed with the first node is ignored.
  if (routeCount_ > 1) routeLinks_[static_cast<size_t>(routeCount_) - 1] = link;
}

int32_t TQXcalc::RouteGetLink(int32_t i) const {
  // Answers 0 instead of a code, since negative values are valid links travelled backward. A route
  // of n nodes has n - 1 links.
  if (!routeReady_ || i < 1 || i > routeCount_ - 1) return 0;
  return routeLinks_[static_cast<size_t>(i)];
}

int32_t TQXcalc::RouteGetNode(int32_t i) const {
  if (!routeReady_) return err::RouteNotReady;
  if (i < 1 || i > routeCount_) return err::RouteIndex;
  return routeNodes_[static_cast<size_t>(i)];
}

// ---------------------------------------------------------------- lists

int32_t TQXcalc::ListIndexCheck(int32_t index) const {
  if (index < 1 || index > kMaxListIndex) return err::OutOfBounds;
  return err::NoError;
}

// Grows a list (slot 0 unused) so that `index` fits: to max(capacity + 100, index), new slots
// zeroed. 0 or -41.
template <typename T>
int32_t TQXcalc::GrowList(std::vector<T>& list, int32_t index) {
  // From a capacity of 3000, index 3001 grows the list to 3100 and index 5000 grows it to 5000.
  // Lists never shrink here, and a failed resize leaves the old entries intact.
  const int64_t capacity = static_cast<int64_t>(list.size()) - 1;
  if (index <= capacity) return err::NoError;
  const int64_t next = std::max<int64_t>(capacity + 100, index);
  try {
    list.resize(static_cast<size_t>(next) + 1);
  } catch (const std::bad_alloc&) {
    return err::OutOfMemory;
  } catch (const std::length_error&) {
    return err::OutOfMemory;
  }
  return err::NoError;
}

int32_t TQXcalc::NodeListSet(int32_t index, int32_t node) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  // The node is checked before the list grows, so a refused call changes nothing.
  if (index < 1 || !net_->CheckNode(node)) return err::OutOfBounds;
  if (int32_t rc = ListIndexCheck(index); rc != 0) return rc;
  if (int32_t rc = GrowList(nodeList_, index); rc != 0) return rc;
  nodeList_[static_cast<size_t>(index)] = node;
  return err::NoError;
}

int32_t TQXcalc::NodeListGet(int32_t index) const {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (index < 1 || index > NodeListLimit()) return err::OutOfBounds;
  // An entry within the capacity that was never set reads as 0, not as an error.
  return nodeList_[static_cast<size_t>(index)];
}

namespace {
// Sorted position or list index from NewPos / OldPos; 0 before any sort.
int32_t SortSlot(const std::vector<int32_t>& v, int32_t i) {
  // The sort arrays are separate from the list and may be shorter, so positions beyond them read
  // as 0. Callers have already ensured i >= 1, which the cast relies on.
  return static_cast<size_t>(i) < v.size() ? v[static_cast<size_t>(i)] : 0;
}
}  // namespace

int32_t TQXcalc::NodeListGetNewPos(int32_t k) const {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (k < 1 || k > NodeListLimit()) return err::OutOfBounds;
  return SortSlot(nodeNewPos_, k);
}

int32_t TQXcalc::NodeListGetOldPos(int32_t i) const {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (i < 1 || i > NodeListLimit()) return err::OutOfBounds;
  return SortSlot(nodeOldPos_, i);
}

int32_t TQXcalc::LocationListSet(int32_t index, int32_t link, double percent) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  // Both ends of the link are excluded, unlike in POIAdd2, and a NaN percent fails as well.
  if (index <= 0 || !net_->CheckLink(link) || !(percent > 0 && percent < 1)) return err::OutOfBounds;
  if (int32_t rc = ListIndexCheck(index); rc != 0) return rc;
  if (int32_t rc = GrowList(locationList_, index); rc != 0) return rc;
  locationList_[static_cast<size_t>(index)] = {link, percent};
  return err::NoError;
}

int32_t TQXcalc::LocationListGet(int32_t index, int32_t& link, double& percent) const {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (index < 1 || index > LocationListLimit()) return err::OutOfBounds;
  link = locationList_[static_cast<size_t>(index)].link;
  percent = locationList_[static_cast<size_t>(index)].percent;
  return err::NoError;
}

int32_t TQXcalc::LocationListGetNewPos(int32_t k) const {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (k < 1 || k > LocationListLimit()) return err::OutOfBounds;
  return SortSlot(locationNewPos_, k);
}

int32_t TQXcalc::LocationListGetOldPos(int32_t i) const {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (i < 1 || i > LocationListLimit()) return err::OutOfBounds;
  return SortSlot(locationOldPos_, i);
}

int32_t TQXcalc::SetLocationListCapacity(int32_t n) {
  // This call only raises the capacity: any smaller n, even a negative one, succeeds without
  // effect.
  if (n <= LocationListLimit()) return err::NoError;
  if (int32_t rc = ListIndexCheck(n); rc != 0) return rc;
  return GrowList(locationList_, n);
}

int32_t TQXcalc::PositionListSet(int32_t index, double x, double y) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  // The coordinates are tested before the index, so when both are bad the answer is
  // err::OutsideWindow.
  if (!Finite(x) || !Finite(y) || !net_->InsideWindow(x, y)) return err::OutsideWindow;
  if (int32_t rc = ListIndexCheck(index); rc != 0) return rc;
  if (int32_t rc = GrowList(positionList_, index); rc != 0) return rc;
  positionList_[static_cast<size_t>(index)] = {x, y};
  return err::NoError;
}

int32_t TQXcalc::PositionListGet(int32_t index, double& x, double& y) const {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (index < 1 || index > PositionListLimit()) return err::OutOfBounds;
  x = positionList_[static_cast<size_t>(index)].x;
  y = positionList_[static_cast<size_t>(index)].y;
  return err::NoError;
}

int32_t TQXcalc::ViaListSet(int32_t index, const std::string& name, double time) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!(index > 0 && time >= 0) || !Finite(time)) return err::OutOfBounds;
  if (int32_t rc = ListIndexCheck(index); rc != 0) return rc;
  if (int32_t rc = GrowList(viaList_, index); rc != 0) return rc;
  viaList_[static_cast<size_t>(index)] = {name, time};
  // Tracks the highest index, not the number of calls. Setting entries 1 and 5 gives 5, and
  // entries 2 to 4 then count with an empty name and time 0.
  viaCount_ = std::max(viaCount_, index);
  return err::NoError;
}

const TVia* TQXcalc::ViaListEntry(int32_t index) const {
  if (index < 1 || index > ViaListLimit()) return nullptr;
  // Points into the vector, so a later ViaListSet that grows the list invalidates it.
  return &viaList_[static_cast<size_t>(index)];
}

// ---------------------------------------------------------------- POIs and steps

int32_t TQXcalc::POIAdd2(int32_t link, double percent, const std::string& text, int32_t direction) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!net_->CheckLink(link) || !(percent >= 0 && percent <= 1)) return err::OutOfBounds;
  try {
    // The tree's link range is matched to the network on insertion, when the link counts differ.
    if (pois_.MaxLink() != net_->LinkMax()) pois_.SetMaxLink(net_->LinkMax());
    pois_.Insert(TPOI{link, percent, text, direction});
  } catch (const std::bad_alloc&) {
    return err::OutOfMemory;
  } catch (const std::length_error&) {
    return err::OutOfMemory;
  }
  return err::NoError;
}

void TQXcalc::StepsAdd(double step) {
  if (step > 0 && Finite(step)) steps_.Add(step);
}

// ---------------------------------------------------------------- limits and results

void TQXcalc::SetLimit(int32_t limitid, int32_t value) {
  // Other ids are ignored, and values are clamped before narrowing: 300 is stored as 255 and -5 as
  // 0, which means no limit.
  if (limitid >= 1 && limitid <= 9) limits_[limitid] = static_cast<uint8_t>(std::clamp(value, 0, 255));
  limitsActive_ = false;
  // Recomputed over all nine limits, so clearing the last non-zero one switches filtering off
  // again.
  for (int32_t k = 1; k <= 9; ++k) limitsActive_ = limitsActive_ || limits_[k] != 0;
}

int32_t TQXcalc::SetLinkResult(int32_t link, float value) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!net_->CheckLink(link)) return err::OutOfBounds;
  // The array is created on first use, or when its size does not fit the network. That zeroes
  // every entry, so links not set since then read as 0 instead of err::NoResults.
  if (linkResult_.size() != static_cast<size_t>(net_->LinkMax()) + 1) {
    try {
      linkResult_.assign(static_cast<size_t>(net_->LinkMax()) + 1, 0.0f);
    } catch (const std::bad_alloc&) {
      return err::OutOfMemory;
    }
  }
  linkResult_[static_cast<size_t>(link)] = value;
  return err::NoError;
}

float TQXcalc::ResultGetLink(int32_t link) const {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!net_->CheckLink(link)) return err::OutOfBounds;
  if (static_cast<size_t>(link) >= linkResult_.size()) return err::NoResults;
  return linkResult_[static_cast<size_t>(link)];
}

float TQXcalc::ResultGetNode(int32_t node) const {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!net_->CheckNode(node)) return err::OutOfBounds;
  if (static_cast<size_t>(node) >= nodeResult_.size()) return err::NoResults;
  return static_cast<float>(nodeResult_[static_cast<size_t>(node)]);
}

void TQXcalc::ResultsClear() {
  std::vector<int32_t>().swap(nodeResult_);
  std::vector<float>().swap(linkResult_);
}

// ---------------------------------------------------------------- extra labels

int32_t TQXcalc::ExtraVarCreate() {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (!sized_) return err::OutOfMemory;
  try {
    // Extra values share the index of their cost label, so both arrays must have the same size.
    extra_.resize(labels_.size());
    std::fill(extra_.begin(), extra_.end(), kUnreached);
    // Labels of the last search were reached without extra values: they read as unknown.
    extraHeld_ = true;
  } catch (const std::bad_alloc&) {
    BigVector<float>().swap(extra_);
    extraHeld_ = false;
    return err::OutOfMemory;
  } catch (...) {
    BigVector<float>().swap(extra_);
    extraHeld_ = false;
    return err::General;
  }
  return err::NoError;
}

void TQXcalc::ExtraVarFree() {
  BigVector<float>().swap(extra_);
  extraHeld_ = false;
}

// ---------------------------------------------------------------- read-outs

float TQXcalc::GetNodeCost(int32_t node) const {
  if (int32_t rc = CheckBound(); rc != 0) return static_cast<float>(rc);
  if (!net_->CheckNode(node)) return err::OutOfBounds;
  return NodeCost(node);
}

float TQXcalc::GetNodeExtra(int32_t node) const {
  if (int32_t rc = CheckBound(); rc != 0) return static_cast<float>(rc);
  if (!extraHeld_) return err::NoExtraVar;
  if (!net_->CheckNode(node)) return err::OutOfBounds;
  return NodeExtra(node);
}

float TQXcalc::GetLinkCost(int32_t link) const {
  if (int32_t rc = CheckBound(); rc != 0) return static_cast<float>(rc);
  // INT32_MIN has no positive counterpart, so the negation below would overflow.
  if (link == INT32_MIN) return err::OutOfBounds;
  const int32_t l = link < 0 ? -link : link;
  if (!net_->CheckLink(l)) return err::OutOfBounds;
  // In turn mode the sign picks the label: 7 reads slot 14 (forward) and -7 reads slot 15
  // (backward). Node mode ignores the sign.
  if (turn_) return link > 0 ? ForwardCost(l) : BackwardCost(l);
  const float a = labels_[NodeSlot(net_->RawFromNode(l))].cost;
  const float b = labels_[NodeSlot(net_->RawToNode(l))].cost;
  // With both ends reached, the larger cost counts: 12 and 15 give 15. With one end reached, that
  // end's cost is the answer.
  if (a < kUnreached && b < kUnreached) return std::max(a, b);
  if (a < kUnreached) return a;
  if (b < kUnreached) return b;
  return kUnreached;
}

float TQXcalc::GetLinkExtra(int32_t link) const {
  if (int32_t rc = CheckBound(); rc != 0) return static_cast<float>(rc);
  if (!extraHeld_) return err::NoExtraVar;
  if (link == INT32_MIN) return err::OutOfBounds;
  const int32_t l = link < 0 ? -link : link;
  if (!net_->CheckLink(l)) return err::OutOfBounds;
  if (turn_) return extra_[2 * static_cast<size_t>(l) + (link > 0 ? 0 : 1)];
  const size_t f = NodeSlot(net_->RawFromNode(l)), t = NodeSlot(net_->RawToNode(l));
  // Whether an end was reached is decided by its cost label, not by its extra value.
  const bool fr = labels_[f].cost < kUnreached, tr = labels_[t].cost < kUnreached;
  // The larger extra value need not belong to the costlier end: costs 5 and 8 with extras 30 and
  // 20 give 30.
  if (fr && tr) return std::max(extra_[f], extra_[t]);
  if (fr) return extra_[f];
  if (tr) return extra_[t];
  return kUnreached;
}

float TQXcalc::GetLinkCostDyn(int32_t link, double percent) const {
  if (int32_t rc = CheckBound(); rc != 0) return static_cast<float>(rc);
  if (!net_->CheckLink(link) || !(percent > 0 && percent < 1)) return err::OutOfBounds;
  return PositionCost(link, percent);
}

float TQXcalc::GetLinkExtraDyn(int32_t link, double percent) const {
  if (int32_t rc = CheckBound(); rc != 0) return static_cast<float>(rc);
  // The ends 0 and 1 are allowed here, though GetLinkCostDyn refuses them.
  if (!(percent >= 0 && percent <= 1)) return err::OutOfBounds;
  // Without extra labels there is no extra value to read.
  if (!extraHeld_) return err::NoExtraVar;
  return PositionExtra(link, percent);
}

int32_t TQXcalc::BestNode() const {
  if (!net_ || !net_->NWLoaded()) return 0;
  return bestNode_;
}

// ---------------------------------------------------------------- labels

int32_t TQXcalc::BestArrival(int32_t node) const {
  const int32_t* adj = net_->Adjacency();
  const int64_t* first = net_->FirstSlot();
  const TQXnetBase::LinkEnds* ends = net_->EndsData();
  float best = kUnreached;
  int32_t arrival = 0;
  for (int64_t s = first[node]; s < first[node + 1]; ++s) {
    // The sign in the adjacency list is dropped; the link's own ends decide which label arrives at
    // this node. Forward travel arrives at the to-node and backward travel at the from-node, and a
    // link that starts and ends here is tested both ways. If link 7 arrives forward at 12 and link
    // 9 backward at 10, the result is -9. Ties keep the first link found.
    const int32_t l = std::abs(adj[s]);
    if (ends[l].to == node && ForwardCost(l) < best) {
      best = ForwardCost(l);
      arrival = l;
    }
    if (ends[l].from == node && BackwardCost(l) < best) {
      best = BackwardCost(l);
      arrival = -l;
    }
  }
  return arrival;
}

// The start position may be left towards the start link's from-node (backward) or to-node: a
// link closed that way, an approach code against it, or a start link the vehicle may not use
// leaves that end to the search.
bool TQXcalc::StartLeavesBackward() const {
  // Approach 512 means travel along the link, so it rules out this backward departure and leaves
  // only the forward one.
  return !(net_->RawOpenStatus(startLink_) & 512) && startApproach_ != 512 && LinkPassesLimits(startLink_);
}

bool TQXcalc::StartLeavesForward() const {
  return !(net_->RawOpenStatus(startLink_) & 1024) && startApproach_ != 1024 && LinkPassesLimits(startLink_);
}

float TQXcalc::NodeCost(int32_t node) const {
  if (startLink_ != 0) {
    const int32_t L = startLink_;
    const int32_t status = net_->RawOpenStatus(L);
    // With status 512 the start link can be driven only towards its to-node, so that end is
    // answered as a position on the link itself. Status 1024 is the mirror case for the from-node.
    // This comes before the split into node and turn mode.
    if (node == net_->RawToNode(L) && status == 512) return PositionCost(L, 1.0);
    if (node == net_->RawFromNode(L) && status == 1024) return PositionCost(L, 0.0);
  }
  if (!turn_) return labels_[NodeSlot(node)].cost;
  // Turn-mode labels describe arrivals over links, so without this test the start node would show
  // the cost of coming back to it.
  if (startNode_ > 0 && node == startNode_) return 0.0f;
  // A negative start node holds the number of sources: -3 means that list entries 1 to 3 all cost
  // 0. The list is read as it is now, not as it was during the search.
  if (startNode_ < 0) {
    for (int32_t i = 1; i <= -startNode_ && i <= NodeListLimit(); ++i)
      if (nodeList_[static_cast<size_t>(i)] == node) return 0.0f;
  }
  const int32_t a = BestArrival(node);
  float cost = a == 0 ? kUnreached : a > 0 ? ForwardCost(a) : BackwardCost(-a);
  if (startLink_ != 0) {
    const int32_t L = startLink_;
    const double c = LinkCost(L);
    // Driving straight from the start position to an end of its link is not an arrival label, so
    // it is compared separately. At percent 0.25 on a link costing 8, the from-node costs 2 and
    // the to-node 6, if that beats the best arrival.
    if (node == net_->RawFromNode(L) && StartLeavesBackward() && startPercent_ * c < cost)
      cost = static_cast<float>(startPercent_ * c);
    if (node == net_->RawToNode(L) && StartLeavesForward() && (1 - startPercent_) * c < cost)
      cost = static_cast<float>((1 - startPercent_) * c);
  }
  return cost;
}

float TQXcalc::NodeExtra(int32_t node) const {
  if (!extraHeld_) return kUnreached;
  if (startLink_ != 0) {
    const int32_t L = startLink_;
    const int32_t status = net_->RawOpenStatus(L);
    if (node == net_->RawToNode(L) && status == 512) return PositionExtra(L, 1.0);
    if (node == net_->RawFromNode(L) && status == 1024) return PositionExtra(L, 0.0);
  }
  if (!turn_) return extra_[NodeSlot(node)];
  if (startNode_ > 0 && node == startNode_) return 0.0f;
  if (startNode_ < 0) {
    for (int32_t i = 1; i <= -startNode_ && i <= NodeListLimit(); ++i)
      if (nodeList_[static_cast<size_t>(i)] == node) return 0.0f;
  }
  const int32_t a = BestArrival(node);
  const float cost = a == 0 ? kUnreached : a > 0 ? ForwardCost(a) : BackwardCost(-a);
  // Follows the arrival that is cheapest by cost, even when another arrival has a smaller extra
  // value.
  float extra = a == 0 ? kUnreached : extra_[2 * static_cast<size_t>(a > 0 ? a : -a) + (a > 0 ? 0 : 1)];
  if (startLink_ != 0) {
    const int32_t L = startLink_;
    const double c = LinkCost(L), e = LinkExtra(L);
    // Cost decides whether the direct way wins; the extra value is then the same share of the
    // link's extra.
    if (node == net_->RawFromNode(L) && StartLeavesBackward() && startPercent_ * c < cost)
      extra = static_cast<float>(startPercent_ * e);
    if (node == net_->RawToNode(L) && StartLeavesForward() && (1 - startPercent_) * c < cost)
      extra = static_cast<float>((1 - startPercent_) * e);
  }
  return extra;
}

// ---------------------------------------------------------------- memory

uint64_t TQXcalc::MemoryBytes() const {
  // Counts capacities rather than sizes, since reserved memory is held too. Heap text of via
  // names, the steps and the feature table are not in the sum.
  return labels_.capacity() * sizeof(Label) + extra_.capacity() * sizeof(float) +
         (touched_.capacity() + reached_.capacity()) * sizeof(int32_t) + queue1_.MemoryBytes() +
         queue2_.MemoryBytes() + turnQueue_.MemoryBytes() + routeQueue_.MemoryBytes() +
         (routeLinks_.capacity() + routeNodes_.capacity()) * sizeof(int32_t) +
         nodeResult_.capacity() * sizeof(int32_t) + linkResult_.capacity() * sizeof(float) +
         (nodeList_.capacity() + nodeNewPos_.capacity() + nodeOldPos_.capacity() + locationNewPos_.capacity() +
          locationOldPos_.capacity()) *
             sizeof(int32_t) +
         locationList_.capacity() * sizeof(Location) + positionList_.capacity() * sizeof(Position) +
         viaList_.capacity() * sizeof(TVia) + targetNodes_.MemoryBytes() + targetLinks_.capacity() +
         pois_.MemoryBytes();
}

}  // namespace qx
