/*
 * Keeps a road network in memory, answers queries on its nodes and links, and lends the searches a
 * reordered copy of its graph. Nodes and links count from 1, and a node's links are the slice of
 * adj_ from firstSlot_[node] up to firstSlot_[node + 1]. GetSearchGraph builds the copy on first
 * use, the node order before the edges, and publishes each part through an atomic flag. Attached
 * calculators are listed under calcLock_; they are told when the coordinate type changes or the
 * network is unloaded.
 */
#include "engine/qxmain2.h"

#include <algorithm>
#include <cmath>

#include "common/qxascii.h"
#include "engine/qxcalc.h"
#include "engine/qxparallel.h"
#include "engine/qxspatial.h"

namespace qx {

std::recursive_mutex& QXGlobalLock() {
  static std::recursive_mutex lock;
  return lock;
}

TQXnetBase::TQXnetBase(TObject*) {
  for (auto& mode : speeds_)
    for (float& v : mode) v = 1.0f;
  RecomputeUnitFactors();
}

TQXnetBase::~TQXnetBase() {
  NWunload();
  // Unbind every calculator; the list is ours to clear.
  std::vector<TQXcalc*> calcs;
  {
    // The list is moved out under the lock and walked after its release. calcLock_ is not
    // recursive, so a calculator that detaches itself during SetNet would otherwise deadlock or
    // change the list being walked.
    std::lock_guard<std::mutex> g(calcLock_);
    calcs.swap(calcs_);
  }
  for (TQXcalc* c : calcs) c->SetNet(nullptr);
}

// ---------------------------------------------------------------- properties

void TQXnetBase::SetDirectory(const std::string& value) {
  std::string d = ascii::Trim(value);
  const char delim = platform::PathDelimiter();
  if (!d.empty() && d.back() != delim) d.push_back(delim);
  directory_ = d;
}

void TQXnetBase::SetEncryptionKey(int32_t value) {
  if (loaded_) return;
  encryptionKey_ = value;
}

void TQXnetBase::SetCoord(int32_t value) {
  if (value < 0 || value > 15) return;
  coord_ = static_cast<TCoordinate>(value);
  RecomputeUnitFactors();
  ResetCalcLinkCostCaches();
}

void TQXnetBase::SetUnits(int32_t value) {
  if (value >= 0 && value < 2) units_ = static_cast<TUnit>(value);
  RecomputeUnitFactors();
}

void TQXnetBase::SetMode(int32_t value) {
  if (value >= 1 && value <= 4) mode_ = static_cast<uint8_t>(value);
}

void TQXnetBase::SetTurnmode(bool value) {
  if (loaded_) return;
  turnmode_ = value;
}

// gf_None is refused because a calculator uses it to mean the network's format, so the network
// needs a real one.
void TQXnetBase::SetGISFormat(int32_t value) {
  if (value < 0 || value > gf_MFAL || value == gf_None) return;
  gisFormat_ = static_cast<TGISFormat>(value);
}

void TQXnetBase::SetCoordinateWindow(double value) {
  // NaN would spread to the window's edges. The exclusive lock keeps threads that hold netLock_
  // shared from seeing a half-updated window.
  if (std::isnan(value)) return;
  std::unique_lock<std::shared_mutex> lock(netLock_);
  coordinateWindow_ = value;
  RecomputeWindow();
}

void TQXnetBase::SetSpatialIndexLinksPerCell(int32_t value) {
  if (value > 0) spatialIndexLinksPerCell_ = value;
}

void TQXnetBase::SetCoordsys(const std::string& value) { coordsys_ = value.substr(0, 239); }

// ---------------------------------------------------------------- unit factors

float TQXnetBase::UnitFactorOf(TCoordinate coord) {
  // Kilometres per coordinate unit, so a mile gives 1.609344. LatLong gets 1, as degrees have no
  // fixed length.
  switch (coord) {
    case XYMiles:
      return 1.609344f;
    case XYKm:
      return 1.0f;
    case XYInch:
      return 0.0000254f;
    case XYft:
      return 0.0003048f;
    case XYyd:
      return 0.0009144f;
    case XYmm:
      return 0.000001f;
    case XYcm:
      return 0.00001f;
    case XYm:
      return 0.001f;
    case XYsurveyft:
      return 0.0003048006f;
    case XYnmi:
      return 1.853184f;
    case LatLong:
      return 1.0f;
    case XYlink:
      return 0.0002011684f;
    case XYchain:
      return 0.002011684f;
    case XYrod:
      return 0.00502921f;
    case XYdm:
      return 0.0001f;
    case XYpoint:
      return 0.0000003527778f;
  }
  return 1.0f;
}

void TQXnetBase::RecomputeUnitFactors() {
  // resultFactor_ turns coordinate units into the chosen result unit. For XYm and Miles it is
  // 0.001 / 1.609344, so 1609.344 coordinate units make 1. It must follow the two values it is
  // derived from.
  unitDivisor_ = units_ == Miles ? 1.609344f : 1.0f;
  unitFactor_ = UnitFactorOf(coord_);
  resultFactor_ = unitFactor_ / unitDivisor_;
}

// ---------------------------------------------------------------- window

void TQXnetBase::RecomputeWindow() {
  // The window is the network's box widened on each side by a percentage of its size: an extent of
  // 0 to 200 with w = 10 becomes -20 to 220.
  const double w = coordinateWindow_;
  const double dx = box_[2] - box_[0], dy = box_[3] - box_[1];
  window_[0] = box_[0] - dx * w / 100.0;
  window_[1] = box_[1] - dy * w / 100.0;
  window_[2] = box_[2] + dx * w / 100.0;
  window_[3] = box_[3] + dy * w / 100.0;
}

// ---------------------------------------------------------------- queries

int32_t TQXnetBase::Valency(int32_t node) const {
  if (!loaded_) return err::NotLoaded;
  if (!CheckNode(node)) return err::OutOfBounds;
  return static_cast<int32_t>(firstSlot_[node + 1] - firstSlot_[node]);
}

int32_t TQXnetBase::Node2Link(int32_t node, int32_t index) const {
  if (!loaded_) return err::NotLoaded;
  if (!CheckNode(node)) return err::OutOfBounds;
  const int64_t val = firstSlot_[node + 1] - firstSlot_[node];
  if (index < 1 || index > val) return err::OutOfBounds;
  return std::abs(adj_[static_cast<size_t>(firstSlot_[node] + index - 1)]);
}

int32_t TQXnetBase::Link2FromNode(int32_t link) const {
  if (!loaded_) return err::NotLoaded;
  if (!CheckLink(link)) return err::OutOfBounds;
  return ends_[static_cast<size_t>(link)].from;
}

int32_t TQXnetBase::Link2ToNode(int32_t link) const {
  if (!loaded_) return err::NotLoaded;
  if (!CheckLink(link)) return err::OutOfBounds;
  return ends_[static_cast<size_t>(link)].to;
}

// An error code comes back in place of a coordinate, so a caller has to know beforehand that the
// node is valid.
double TQXnetBase::NodeCoordX(int32_t node) const {
  if (!loaded_) return err::NotLoaded;
  if (!CheckNode(node)) return err::OutOfBounds;
  return RawX(node);
}

double TQXnetBase::NodeCoordY(int32_t node) const {
  if (!loaded_) return err::NotLoaded;
  if (!CheckNode(node)) return err::OutOfBounds;
  return RawY(node);
}

float TQXnetBase::GetLinkDist(int32_t link) const {
  if (!loaded_) return err::NotLoaded;
  if (!CheckLink(link)) return err::OutOfBounds;
  return std::fabs(length_[link]) / unitDivisor_;
}

double TQXnetBase::NetworkLength() const {
  if (!loaded_) return err::NotLoaded;
  double sum = 0;
  for (int32_t l = 1; l <= linkMax_; ++l) sum += length_[l];
  return sum / unitDivisor_;
}

int32_t TQXnetBase::InboundLink(int32_t index, int32_t node) const {
  if (!loaded_ || !CheckNode(node)) return 0;
  const int64_t first = firstSlot_[node];
  if (index < 1 || index > firstSlot_[node + 1] - first) return 0;
  const int32_t link = std::abs(adj_[static_cast<size_t>(first + index - 1)]);
  // The sum of both ends minus this node leaves the opposite end: 5 + 9 - 9 = 5. A link from a
  // node to itself gives the node again.
  const int32_t other = ends_[static_cast<size_t>(link)].from + ends_[static_cast<size_t>(link)].to - node;
  for (int64_t s = firstSlot_[other]; s < firstSlot_[other + 1]; ++s) {
    // The sign belongs to the direction as seen from the other end. A negative entry there means
    // that the link does not lead to this node, hence 0.
    if (std::abs(adj_[static_cast<size_t>(s)]) == link) return adj_[static_cast<size_t>(s)] < 0 ? 0 : link;
  }
  return 0;
}

uint64_t TQXnetBase::CoreMemoryBytes() const {
  return adj_.capacity() * sizeof(int32_t) + firstSlot_.capacity() * sizeof(int64_t) +
         ends_.capacity() * sizeof(LinkEnds) + (length_.capacity() + time_.capacity()) * sizeof(float) +
         xy_.capacity() * sizeof(double) + cnt_.capacity() * sizeof(int32_t);
}

// ---------------------------------------------------------------- the searches' graph

namespace {
// Position of a cell on the Hilbert curve over a 2^16 x 2^16 grid.
uint64_t HilbertIndex(uint32_t x, uint32_t y) {
  // Each pass picks a quadrant of side s and adds the s * s cells of every quadrant before it, in
  // the order (0,0), (0,1), (1,1), (1,0). The flip and swap turn the inner curve so that the
  // pieces join. The result stays below 2^32, which lets the caller shift it into the high half of
  // a key.
  constexpr uint32_t n = 1u << 16;
  uint64_t d = 0;
  for (uint32_t s = n / 2; s > 0; s /= 2) {
    const uint32_t rx = (x & s) != 0, ry = (y & s) != 0;
    d += static_cast<uint64_t>(s) * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        x = n - 1 - x;
        y = n - 1 - y;
      }
      std::swap(x, y);
    }
  }
  return d;
}
}  // namespace

// Renumbers the nodes along the Hilbert curve, so that nodes close on the map are mostly close in
// memory. Needs at least one node, since entry 1 seeds the box. innerOf_ and nodeOf_ translate
// between the two numberings.
void TQXnetBase::BuildSearchOrder() const {
  const size_t N = static_cast<size_t>(nodeMax_);
  double minX = xy_[2], maxX = xy_[2], minY = xy_[3], maxY = xy_[3];
  for (size_t n = 2; n <= N; ++n) {
    minX = std::min(minX, xy_[2 * n]);
    maxX = std::max(maxX, xy_[2 * n]);
    minY = std::min(minY, xy_[2 * n + 1]);
    maxY = std::max(maxY, xy_[2 * n + 1]);
  }
  // An axis without extent gets scale 0, which puts its nodes in cell 0 and avoids a division by
  // zero.
  const double sx = maxX > minX ? 65535.0 / (maxX - minX) : 0.0, sy = maxY > minY ? 65535.0 / (maxY - minY) : 0.0;
  // Curve position in the high half, node number in the low half: ties keep the node order.
  BigVector<uint64_t> keys(N);
  ParallelFor(nodeMax_, 1 << 16, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const size_t n = static_cast<size_t>(i) + 1;
      const uint32_t cx = static_cast<uint32_t>(std::clamp((xy_[2 * n] - minX) * sx, 0.0, 65535.0));
      const uint32_t cy = static_cast<uint32_t>(std::clamp((xy_[2 * n + 1] - minY) * sy, 0.0, 65535.0));
      keys[static_cast<size_t>(i)] = (HilbertIndex(cx, cy) << 32) | n;
    }
  });
  std::sort(keys.begin(), keys.end());
  innerOf_.resize(N + 1);
  nodeOf_.resize(N + 1);
  innerFirst_.resize(N + 2);
  innerXY_.resize(2 * (N + 1));
  innerOf_[0] = nodeOf_[0] = 0;
  innerXY_[0] = innerXY_[1] = 0;
  innerFirst_[0] = innerFirst_[1] = 0;
  for (size_t i = 1; i <= N; ++i) {
    const size_t n = static_cast<size_t>(keys[i - 1] & 0xFFFFFFFFu);
    nodeOf_[i] = static_cast<int32_t>(n);
    innerOf_[n] = static_cast<int32_t>(i);
    innerXY_[2 * i] = xy_[2 * n];
    innerXY_[2 * i + 1] = xy_[2 * n + 1];
    // A running sum of the link counts: if the first two nodes in the new order have 3 and 2
    // links, entries 1, 2 and 3 are 0, 3 and 5.
    innerFirst_[i + 1] = innerFirst_[i] + (firstSlot_[n + 1] - firstSlot_[n]);
  }
  if (coord_ == LatLong) {
    innerCosY_.resize(N + 1);
    for (size_t i = 0; i <= N; ++i) innerCosY_[i] = std::cos(innerXY_[2 * i + 1] * (kPi / 180.0));
  } else {
    BigVector<double>().swap(innerCosY_);
  }
}

// Needs the order from BuildSearchOrder. A node writes only its own range starting at innerFirst_,
// so the parallel blocks do not overlap and need no lock.
void TQXnetBase::BuildSearchEdges() const {
  searchEdges_.resize(adj_.size());
  SearchEdge* out = searchEdges_.data();
  ParallelFor(nodeMax_, 1 << 16, [&](int64_t b, int64_t e) {
    for (int64_t i = b + 1; i <= e; ++i) {
      const int32_t n = nodeOf_[static_cast<size_t>(i)];
      int64_t o = innerFirst_[static_cast<size_t>(i)];
      for (int64_t k = firstSlot_[static_cast<size_t>(n)]; k < firstSlot_[static_cast<size_t>(n) + 1]; ++k, ++o) {
        const int32_t entry = adj_[static_cast<size_t>(k)];
        const int32_t l = entry < 0 ? -entry : entry;
        const LinkEnds le = ends_[static_cast<size_t>(l)];
        const bool atFrom = le.from == n;
        const uint32_t next = static_cast<uint32_t>(innerOf_[static_cast<size_t>(atFrom ? le.to : le.from)]);
        // The entry keeps the original link number and sign, while next is in the new numbering
        // with a flag for standing at the link's from node.
        out[o] = {entry, next | (atFrom ? kAtFromNode : 0u), time_[l], length_[l]};
      }
    }
  });
}

bool TQXnetBase::GetSearchGraph(SearchGraph& graph) const {
  // Once built, the graph is handed out without taking the lock; the acquire pairs with the
  // release stores below, so the filled arrays are visible. The flags are tested again under the
  // lock because another thread may have built them meanwhile.
  if (!edgesReady_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(searchGraphLock_);
    if (!loaded_) return false;
    try {
      if (!orderReady_.load(std::memory_order_acquire)) {
        BuildSearchOrder();
        orderReady_.store(true, std::memory_order_release);
      }
      if (!edgesReady_.load(std::memory_order_acquire)) {
        BuildSearchEdges();
        edgesReady_.store(true, std::memory_order_release);
      }
    } catch (const std::bad_alloc&) {
      // A finished order is kept, so the next call only has to try the edges again.
      BigVector<SearchEdge>().swap(searchEdges_);
      return false;
    }
  }
  // The pointers are borrowed and become invalid when the graph or the order is dropped.
  graph.innerOf = innerOf_.data();
  graph.nodeOf = nodeOf_.data();
  graph.first = innerFirst_.data();
  graph.xy = innerXY_.data();
  graph.edges = searchEdges_.data();
  graph.cosY = innerCosY_.empty() ? nullptr : innerCosY_.data();
  return true;
}

// The edges hold copies of time_ and length_. The order does not depend on these, so it stays and
// the next GetSearchGraph rebuilds just the edges.
void TQXnetBase::DropSearchGraph() {
  std::lock_guard<std::mutex> g(searchGraphLock_);
  edgesReady_.store(false, std::memory_order_release);
  BigVector<SearchEdge>().swap(searchEdges_);
}

uint64_t TQXnetBase::SearchGraphBytes() const {
  std::lock_guard<std::mutex> g(searchGraphLock_);
  return searchEdges_.capacity() * sizeof(SearchEdge) + (innerOf_.capacity() + nodeOf_.capacity()) * sizeof(int32_t) +
         innerFirst_.capacity() * sizeof(int64_t) + (innerXY_.capacity() + innerCosY_.capacity()) * sizeof(double);
}

void TQXnetBase::DropSearchOrder() {
  std::lock_guard<std::mutex> g(searchGraphLock_);
  edgesReady_.store(false, std::memory_order_release);
  orderReady_.store(false, std::memory_order_release);
  BigVector<SearchEdge>().swap(searchEdges_);
  BigVector<int32_t>().swap(innerOf_);
  BigVector<int32_t>().swap(nodeOf_);
  BigVector<int64_t>().swap(innerFirst_);
  BigVector<double>().swap(innerXY_);
  BigVector<double>().swap(innerCosY_);
}

// ---------------------------------------------------------------- calculators

void TQXnetBase::AttachCalc(TQXcalc* calc) {
  std::lock_guard<std::mutex> g(calcLock_);
  if (calc && std::find(calcs_.begin(), calcs_.end(), calc) == calcs_.end()) calcs_.push_back(calc);
}

void TQXnetBase::DetachCalc(TQXcalc* calc) {
  std::lock_guard<std::mutex> g(calcLock_);
  calcs_.erase(std::remove(calcs_.begin(), calcs_.end(), calc), calcs_.end());
}

size_t TQXnetBase::AttachedCalcCount() const {
  std::lock_guard<std::mutex> g(calcLock_);
  return calcs_.size();
}

std::vector<TQXcalc*> TQXnetBase::CalcSnapshot() const {
  // A copy is returned so that the calculators can be called without holding calcLock_.
  std::lock_guard<std::mutex> g(calcLock_);
  return calcs_;
}

void TQXnetBase::ResetCalcLinkCostCaches() {
  for (TQXcalc* c : CalcSnapshot()) c->ResetLinkCostCache();
}

// ---------------------------------------------------------------- unloading

void TQXnetBase::ClearNetworkData() {
  // The search graph is derived from the arrays below, so it goes first. Swapping with an empty
  // vector releases the memory, which clear() would not do.
  DropSearchOrder();
  loaded_ = false;
  linkMax_ = 0;
  nodeMax_ = 0;
  V_ = 0;
  std::vector<int32_t>().swap(cnt_);
  BigVector<int32_t>().swap(adj_);
  BigVector<int64_t>().swap(firstSlot_);
  BigVector<LinkEnds>().swap(ends_);
  BigVector<float>().swap(length_);
  BigVector<float>().swap(time_);
  BigVector<double>().swap(xy_);
}

void TQXnetBase::ClearOptionalData() {
  roundabout_.Free();
  noDistance_.Free();
  turns_.reset();
  noUTurnFrom_.Free();
  noUTurnTo_.Free();
  for (auto& slot : limits_) BigVector<uint8_t>().swap(slot);
  limitBitPattern_.fill(false);
  limitCount_ = 0;
  BigVector<uint8_t>().swap(hierarchy_);
  maxSpeed_.store(0.0);
  coord3Reader_.Close();
  DropLinkCaps();
  coord2File_.Close();
  spatialLoaded_ = false;
  grid_ = netformat::SpatialGrid();
  BigVector<uint32_t>().swap(cellStart_);
  BigVector<uint32_t>().swap(cellNodes_);
  BigVector<int32_t>().swap(entries_);
  locationIgnore_.Free();
  nodeIgnore_.Free();
  FreeSearches();
  for (auto& r : roadFiles_) r.Close();
  externId_.Close();
}

void TQXnetBase::NWunload() {
  // The network's own arrays go first, which also clears loaded_; the calculators then free their
  // arrays for it.
  ClearNetworkData();
  ClearOptionalData();
  for (TQXcalc* c : CalcSnapshot()) c->FreeNetworkArrays();
}

uint64_t TQXnetBase::OptionalMemoryBytes() const {
  uint64_t bytes = SearchGraphBytes() + roundabout_.MemoryBytes() + noDistance_.MemoryBytes() + hierarchy_.capacity() +
                   coord3Reader_.MemoryBytes() + LinkCapBytes() +
                   (cellStart_.capacity() + cellNodes_.capacity()) * sizeof(uint32_t) +
                   entries_.capacity() * sizeof(int32_t) + locationIgnore_.MemoryBytes() + nodeIgnore_.MemoryBytes() +
                   externId_.MemoryBytes();
  for (const auto& slot : limits_) bytes += slot.capacity();
  bytes += noUTurnFrom_.MemoryBytes() + noUTurnTo_.MemoryBytes() + (turns_ ? turns_->MemoryBytes() : 0);
  for (const auto& r : roadFiles_) bytes += r.MemoryBytes();
  // Workspaces are taken out of their slot while counted, as a search would take them.
  for (auto& slot : searchSlots_) {
    // The exchange gives this thread sole use of the workspace. An empty slot, or one whose
    // workspace a search has taken out, is not counted.
    TQXSpatialSearch* s = slot.search.exchange(nullptr, std::memory_order_acquire);
    if (!s) continue;
    bytes += s->MemoryBytes();
    // The workspace goes back only if the slot is still empty. If another was put there meanwhile,
    // that one stays and this one is deleted.
    TQXSpatialSearch* empty = nullptr;
    if (!slot.search.compare_exchange_strong(empty, s, std::memory_order_release)) delete s;
  }
  return bytes;
}

}  // namespace qx
