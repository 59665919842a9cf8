/*
 * Builds a Voronoi diagram by moving a line upward through the sites in y order, writing the
 * chosen layer as the line advances. Execute loads, sorts and thins the sites, opens the layer,
 * runs Sweep, writes the edges that are still open and lets Finish trace areas and close the
 * writer. Sweep works on two structures that share half-edges: a left-to-right linked list with a
 * hash over x, and a bucketed queue of vertex events over y. Edges, half-edges and vertices come
 * from pools, and some calls release them, so the order of calls within a sweep step matters.
 * Finished edges go through OutEdge, which clips them and passes them to the writer or to the cell
 * and band builders.
 */
#include "gis/qxvoronoi.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "common/platform/qxplatform.h"
#include "gis/qxgeometry.h"
#include "gis/qxvpoly.h"

namespace qx {

// ---------------------------------------------------------------- memory pool

TMemoryPool::TMemoryPool(size_t itemSize) : itemSize_(std::max(itemSize, sizeof(void*))) {}

TMemoryPool::~TMemoryPool() {
  // Whole clusters go at once, so items still in use need no Release first; Execute relies on this
  // for the edges and half-edges left when a sweep ends.
  for (Cluster& c : clusters_) std::free(c.base);
}

void TMemoryPool::AddCluster() {
  const size_t bytes = kClusterItems * itemSize_;
  char* base = static_cast<char*>(std::calloc(kClusterItems, itemSize_));
  if (!base) throw EVoronoiError("Can not create new memory cluster");
  Cluster c{base, bytes, 0};
  // Keeps clusters_ ordered by base address, which the binary search in Find depends on. std::less
  // gives a total order even for pointers into unrelated blocks, where a plain < does not.
  auto at = std::upper_bound(clusters_.begin(), clusters_.end(), base,
                             [](const char* b, const Cluster& k) { return std::less<const char*>()(b, k.base); });
  try {
    clusters_.insert(at, c);
  } catch (...) {
    // The cluster is not yet recorded, so the destructor would never free it.
    std::free(base);
    throw EVoronoiError("Can not create new memory cluster");
  }
  // Linked back to front so that items are handed out in address order.
  for (size_t i = kClusterItems; i-- > 0;) {
    char* item = base + i * itemSize_;
    std::memcpy(item, &free_, sizeof(void*));
    free_ = item;
  }
  totalAdded_ += static_cast<int64_t>(kClusterItems);
}

TMemoryPool::Cluster* TMemoryPool::Find(const void* item) {
  const char* p = static_cast<const char*>(item);
  // Finds the first cluster that starts above the address; the one before it is the only cluster
  // that can hold the item.
  auto it = std::upper_bound(clusters_.begin(), clusters_.end(), p,
                             [](const char* b, const Cluster& k) { return std::less<const char*>()(b, k.base); });
  if (it == clusters_.begin()) return nullptr;
  --it;
  if (std::less_equal<const char*>()(p, it->base + it->size)) return &*it;
  return nullptr;
}

void* TMemoryPool::Alloc() {
  if (!free_) AddCluster();
  char* item = static_cast<char*>(free_);
  // The link to the next free item must be read before the caller overwrites these bytes.
  std::memcpy(&free_, item, sizeof(void*));
  if (Cluster* c = Find(item)) c->inUse += itemSize_;
  ++inUse_;
  return item;
}

void TMemoryPool::Release(void* item) {
  Cluster* c = Find(item);
  if (!c) {
    char text[64];
    std::snprintf(text, sizeof text, "Unknown pointer (%p)", item);
    throw EVoronoiError(text);
  }
  // The clearing comes before the link is stored, otherwise it would wipe the link and cut off the
  // rest of the free list.
  std::memset(item, 0, itemSize_);
  std::memcpy(item, &free_, sizeof(void*));
  free_ = item;
  c->inUse = c->inUse >= itemSize_ ? c->inUse - itemSize_ : 0;
  if (inUse_ > 0) --inUse_;
}

// ---------------------------------------------------------------- sweep records

struct TVoronoi::Site {
  double x, y;
  // For an input site this indexes SiteX, SiteY, SiteCost and SiteID alike, since sorting reorders
  // them together.
  int32_t number;  // index of an input site after sorting, or the vertex number
  int32_t refs;
  bool vertex;     // vertices come from the pool and go back to it
};

struct TVoronoi::Edge {
  double a, b, c;  // a*x + b*y = c, a = 1 or b = 1
  // Indexed by side (kLe or kRe); null while that end is still open.
  Site* ep[2];
  // The sites on either side; reg[1] never lies below reg[0], and Intersect and RightOf depend on
  // that.
  Site* reg[2];
  int32_t number;
  bool written;  // open edges are reached through both of their half-edges at the end
};

struct TVoronoi::HalfEdge {
  HalfEdge* left;
  HalfEdge* right;
  Edge* edge;
  // Counts the inner hash slots that point here, not the list neighbours. The item may go back to
  // the pool only when this is zero and it has left the list.
  int32_t refs;
  uint8_t side;
  // The pending event of this half-edge with its right neighbour, or null when it is not in the
  // queue.
  Site* vertex;
  // Height at which the sweep line reaches the event: the vertex y plus the radius of its circle.
  // For a vertex at y = 3 and a radius of 5 the event comes at 8.
  double ystar;
  HalfEdge* next;  // in the event bucket
};

namespace {
constexpr int kLe = 0;
constexpr int kRe = 1;
// Marks a half-edge taken out of the list while the hash still refers to it.
TVoronoi::Edge* Deleted() {
  // A separate sentinel is needed because a null edge already marks the two ends of the list.
  static TVoronoi::Edge deleted{};
  return &deleted;
}

double Distance(const TVoronoi::Site* a, const TVoronoi::Site* b) {
  const double dx = a->x - b->x, dy = a->y - b->y;
  return std::sqrt(dx * dx + dy * dy);
}

// Sites sweep in y order, then x.
bool Before(double x1, double y1, double x2, double y2) { return y1 < y2 || (y1 == y2 && x1 < x2); }
}  // namespace

// ---------------------------------------------------------------- hooks

TVoronoi::TVoronoi() = default;
TVoronoi::~TVoronoi() = default;

void TVoronoi::LoadSites() {
  platform::ReadFile file;
  if (!file.Open(SiteFileName)) throw EVoronoiError("Cannot open the site file " + SiteFileName + ": " + file.Error());
  const int64_t size = file.Size();
  if (size < 0) throw EVoronoiError("Cannot read the site file " + SiteFileName + ": " + file.Error());
  std::string text(static_cast<size_t>(size), '\0');
  if (size > 0 && !file.ReadExactAt(0, text.data(), text.size()))
    throw EVoronoiError("Cannot read the site file " + SiteFileName + ": " + file.Error());
  size_t p = 0;
  int32_t line = 1;
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  // The returned view points into text, so it stays valid only while text is unchanged. Newlines
  // are counted as they are skipped; the loop that drops the rest of a row stops in front of the
  // newline, so an error still names the right line.
  auto token = [&](int32_t site) -> std::string_view {
    while (p < text.size() && isBlank(text[p])) {
      if (text[p] == '\n') ++line;
      ++p;
    }
    const size_t start = p;
    while (p < text.size() && !isBlank(text[p])) ++p;
    if (start == p)
      throw EVoronoiError("The site file " + SiteFileName + " ends before site " + std::to_string(site + 1) + " of " +
                          std::to_string(SiteCount));
    return std::string_view(text).substr(start, p - start);
  };
  auto number = [&](int32_t site) {
    const std::string_view t = token(site);
    double v = 0;
    if (!GISTryStrToFloat(t, v) || !std::isfinite(v))
      throw EVoronoiError("The site file " + SiteFileName + " has no number but \"" + std::string(t) + "\" on line " +
                          std::to_string(line));
    return v;
  };
  // The arrays must already hold SiteCount items, which Execute sees to before the call. Each row
  // gives x, y and a third value; whatever follows on the line is ignored.
  for (int32_t i = 0; i < SiteCount; ++i) {
    const size_t k = static_cast<size_t>(i);
    SiteX[k] = number(i);
    SiteY[k] = number(i);
    const double third = number(i);
    if (OutputMode == vmode::Classes) {
      // Tested before the cast, which is undefined for values outside the int32_t range: 7.0
      // passes, 7.5 and 3e9 are refused.
      if (third != std::trunc(third) || std::fabs(third) > 2147483647.0)
        throw EVoronoiError("The site file " + SiteFileName + " has no class number on line " + std::to_string(line));
      SiteID[k] = static_cast<int32_t>(third);
    } else {
      SiteCost[k] = third;
      SiteID[k] = i + 1;
    }
    while (p < text.size() && text[p] != '\n') ++p;
  }
  // min_element on an empty range would return an iterator that must not be read, so without sites
  // the extent stays as it was.
  if (SiteCount > 0) {
    MinX = *std::min_element(SiteX.begin(), SiteX.begin() + SiteCount);
    MaxX = *std::max_element(SiteX.begin(), SiteX.begin() + SiteCount);
    MinY = *std::min_element(SiteY.begin(), SiteY.begin() + SiteCount);
    MaxY = *std::max_element(SiteY.begin(), SiteY.begin() + SiteCount);
  }
}

void TVoronoi::GetCenter(int32_t, double&, double&) {}
int32_t TVoronoi::CenterCount() { return 0; }
// In class mode OpenOutput sets ClassCount just before it asks, so this default then returns that
// figure.
int32_t TVoronoi::BandCount() { return ClassCount; }
double TVoronoi::BandLimit(int32_t) { return 1.0; }
double TVoronoi::PointDistance(const TFloatPoint&, const TFloatPoint&) { return 0.0; }
void TVoronoi::DoProgress(int32_t) {}

// ---------------------------------------------------------------- execute

void TVoronoi::SortAndCompactSites() {
  const size_t n = static_cast<size_t>(SiteCount);
  const bool costs = OutputMode != vmode::Classes;
  // A NaN would break the strict ordering std::stable_sort requires. The number in the message is
  // the position as loaded, before sorting.
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(SiteX[i]) || !std::isfinite(SiteY[i]))
      throw EVoronoiError("Site " + std::to_string(i + 1) + " has a coordinate that is not a finite number");
  std::vector<int32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Sorting an index leaves the arrays in step, and stability lets the earliest loaded of equal
  // sites win: (1,1) with cost 5 followed by (1,1) with cost 3 keeps cost 5.
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return Before(SiteX[static_cast<size_t>(a)], SiteY[static_cast<size_t>(a)], SiteX[static_cast<size_t>(b)],
                  SiteY[static_cast<size_t>(b)]);
  });
  std::vector<double> x, y, cost;
  std::vector<int32_t> id;
  x.reserve(n);
  y.reserve(n);
  id.reserve(n);
  if (costs) cost.reserve(n);
  // Duplicates have to go because Bisect divides by the larger of |dx| and |dy|, and both are zero
  // for equal sites. After the sort they are neighbours, so comparing with the last kept site is
  // enough.
  for (size_t k = 0; k < n; ++k) {
    const size_t i = static_cast<size_t>(order[k]);
    // Of equal sites the first in sweep order stays, with its cost and identifier.
    if (!x.empty() && x.back() == SiteX[i] && y.back() == SiteY[i]) continue;
    x.push_back(SiteX[i]);
    y.push_back(SiteY[i]);
    id.push_back(SiteID[i]);
    if (costs) cost.push_back(SiteCost[i]);
  }
  SiteX = std::move(x);
  SiteY = std::move(y);
  SiteID = std::move(id);
  if (costs) SiteCost = std::move(cost);
  SiteCount = static_cast<int32_t>(SiteX.size());
}

int32_t TVoronoi::Execute() {
  // Runs on a normal return and on an exception alike, so no run leaves pools, builders or site
  // arrays behind. SiteCount is not restored: it keeps the number left after duplicates were
  // dropped.
  struct Cleanup {
    TVoronoi& v;
    ~Cleanup() {
      v.cells_.reset();
      v.bands_.clear();
      v.writer_.reset();
      v.sitePool_.reset();
      v.edgePool_.reset();
      v.halfEdgePool_.reset();
      v.elHash_ = {};
      v.pqHash_ = {};
      v.sites_ = {};
      v.SiteX = {};
      v.SiteY = {};
      v.SiteCost = {};
      v.SiteID = {};
    }
  } cleanup{*this};

  DoProgress(ProgressStart);
  if (SiteCount < 0) SiteCount = 0;
  // Sized before LoadSites so that an implementation can write by index. SiteCost is left alone in
  // class mode, where Mean answers "0" if it is empty.
  SiteX.assign(static_cast<size_t>(SiteCount), 0.0);
  SiteY.assign(static_cast<size_t>(SiteCount), 0.0);
  SiteID.assign(static_cast<size_t>(SiteCount), 0);
  if (OutputMode != vmode::Classes) SiteCost.assign(static_cast<size_t>(SiteCount), 0.0);
  LoadSites();
  // An overriding LoadSites may have changed SiteCount or resized the arrays, so both are checked
  // again before anything is indexed.
  if (SiteCount < 0) SiteCount = 0;
  const size_t n = static_cast<size_t>(SiteCount);
  if (SiteX.size() < n || SiteY.size() < n || SiteID.size() < n ||
      (OutputMode != vmode::Classes && SiteCost.size() < n))
    throw EVoronoiError("The site arrays hold fewer than " + std::to_string(SiteCount) + " sites");
  SortAndCompactSites();

  sitePool_ = std::make_unique<TMemoryPool>(sizeof(Site));
  edgePool_ = std::make_unique<TMemoryPool>(sizeof(Edge));
  halfEdgePool_ = std::make_unique<TMemoryPool>(sizeof(HalfEdge));
  vertexCount_ = 0;
  edgeCount_ = 0;
  hashProbes_ = 0;
  hashLookups_ = 0;
  // Gives about the square root of the site count, and at least 2. With 96 sites it is 10, so the
  // queue gets 40 buckets and the half-edge hash 20.
  bucketBase_ = static_cast<int32_t>(std::sqrt(static_cast<double>(SiteCount) + 4));
  width_ = MaxX - MinX;
  height_ = MaxY - MinY;

  OpenOutput();
  // Only Finish looks at this: with a flat extent it skips the area builders but still closes the
  // layer.
  degenerate_ = width_ == 0 || height_ == 0 || !std::isfinite(width_) || !std::isfinite(height_);

  // Sized once before any address is taken, because edges keep pointers into this vector
  // throughout the sweep.
  sites_.resize(static_cast<size_t>(SiteCount));
  for (size_t i = 0; i < sites_.size(); ++i) sites_[i] = Site{SiteX[i], SiteY[i], static_cast<int32_t>(i), 0, false};
  nextSite_ = 0;
  sitesTaken_ = 0;

  pqHash_.assign(static_cast<size_t>(4 * bucketBase_), nullptr);
  pqCount_ = 0;
  pqMin_ = 0;
  // The lowest site is taken out before the sweep and stands for the region beside the list ends,
  // which have no edge.
  bottom_ = NextSite();
  elHash_.assign(static_cast<size_t>(2 * bucketBase_), nullptr);
  leftEnd_ = HECreate(nullptr, 0);
  rightEnd_ = HECreate(nullptr, 0);
  leftEnd_->right = rightEnd_;
  rightEnd_->left = leftEnd_;
  // The end half-edges sit in the outermost slots for the whole run. They are what guarantees that
  // the probing in ELLeftBnd finds something.
  elHash_.front() = leftEnd_;
  elHash_.back() = rightEnd_;
  if (bottom_) Sweep();

  // What remains in the list belongs to edges with at least one open end. Both halves of an edge
  // may turn up here, and OutEdge skips the second.
  for (HalfEdge* he = leftEnd_->right; he != rightEnd_; he = he->right)
    if (he->edge && he->edge != Deleted()) OutEdge(he->edge);

  Finish();
  DoProgress(0);
  return 0;
}

TVoronoi::Site* TVoronoi::NextSite() {
  // Scales the share of sites taken into the range from ProgressStart to 100: 50 of 200 sites with
  // a start of 20 gives 50 * 80 / 200 + 20 = 40.
  const int32_t percent =
      SiteCount == 0 ? 100
                     : static_cast<int32_t>(std::nearbyint(static_cast<double>(sitesTaken_) * (100 - ProgressStart) /
                                                               SiteCount +
                                                           ProgressStart));
  DoProgress(percent);
  if (nextSite_ >= SiteCount) return nullptr;
  ++sitesTaken_;
  return &sites_[static_cast<size_t>(nextSite_++)];
}

// ---------------------------------------------------------------- half-edge list

TVoronoi::HalfEdge* TVoronoi::HECreate(Edge* e, uint8_t side) {
  // The assignment that follows sets the whole item, including the stale free-list link that Alloc
  // leaves in its first bytes.
  auto* he = static_cast<HalfEdge*>(halfEdgePool_->Alloc());
  *he = HalfEdge{nullptr, nullptr, e, 0, side, nullptr, 0, nullptr};
  return he;
}

void TVoronoi::ELInsert(HalfEdge* lb, HalfEdge* he) {
  he->left = lb;
  he->right = lb->right;
  // Must come before lb->right changes, since it reaches the old right neighbour through that
  // link.
  lb->right->left = he;
  lb->right = he;
}

TVoronoi::HalfEdge* TVoronoi::ELGetHash(int64_t b) {
  // Out-of-range buckets count as empty, so the caller may probe both ways without watching the
  // limits.
  if (b < 0 || b >= static_cast<int64_t>(elHash_.size())) return nullptr;
  HalfEdge* he = elHash_[static_cast<size_t>(b)];
  if (!he || he->edge != Deleted()) return he;
  // The entry points at a half-edge that has left the list: forget it, and free it once nothing
  // refers to it any more.
  elHash_[static_cast<size_t>(b)] = nullptr;
  if (--he->refs == 0) halfEdgePool_->Release(he);
  return nullptr;
}

// Finds the half-edge directly left of the point: the hash gives a start near x, and a walk along
// the list corrects it.
TVoronoi::HalfEdge* TVoronoi::ELLeftBnd(double x, double y) {
  const int64_t size = static_cast<int64_t>(elHash_.size());
  int64_t bucket = 0;
  if (width_ > 0) {
    // With MinX = 0, a width of 100, 20 buckets and x = 37, f is 7.4 and the bucket 7. Clamping
    // happens before the cast so that a huge f cannot overflow it.
    const double f = (x - MinX) / width_ * static_cast<double>(size);
    bucket = f <= 0 ? 0 : f >= static_cast<double>(size - 1) ? size - 1 : static_cast<int64_t>(f);
  }
  HalfEdge* he = ELGetHash(bucket);
  ++hashLookups_;
  if (!he) {
    // Looks outward one bucket at a time on both sides and ends at the latest at an outermost
    // slot, which holds a list end.
    for (int64_t i = 1;; ++i) {
      ++hashProbes_;
      if ((he = ELGetHash(bucket - i)) != nullptr) break;
      if ((he = ELGetHash(bucket + i)) != nullptr) break;
    }
  }
  // If the point is right of the start, walk right to the first half-edge it is not right of and
  // step back one; otherwise walk left to the first it is right of. The ends are compared first
  // because RightOf reads the edge, which they lack.
  if (he == leftEnd_ || (he != rightEnd_ && RightOf(he, x, y))) {
    do he = he->right;
    while (he != rightEnd_ && RightOf(he, x, y));
    he = he->left;
  } else {
    do he = he->left;
    while (he != leftEnd_ && !RightOf(he, x, y));
  }
  // Stores the result as a hint for later searches nearby. The two outermost slots are left out so
  // that the list ends stay reachable.
  if (bucket > 0 && bucket < size - 1) {
    HalfEdge*& slot = elHash_[static_cast<size_t>(bucket)];
    // If the slot already holds he, its count drops here and rises again below; its edge is not
    // Deleted, so it is not released in between.
    if (slot && --slot->refs == 0 && slot->edge == Deleted()) halfEdgePool_->Release(slot);
    slot = he;
    ++he->refs;
  }
  return he;
}

// Unlinks the half-edge but leaves its own left and right untouched. While a hash slot still
// points at it, only the mark is set, and ELGetHash releases it when the last such slot is
// visited.
void TVoronoi::ELDelete(HalfEdge* he) {
  he->left->right = he->right;
  he->right->left = he->left;
  he->edge = Deleted();
  if (he->refs == 0) halfEdgePool_->Release(he);
}

TVoronoi::Site* TVoronoi::LeftReg(HalfEdge* he) const {
  // An end half-edge has no edge, so the bottom site serves as its region.
  if (!he->edge) return bottom_;
  return he->side == kLe ? he->edge->reg[kLe] : he->edge->reg[kRe];
}

TVoronoi::Site* TVoronoi::RightReg(HalfEdge* he) const {
  if (!he->edge) return bottom_;
  return he->side == kLe ? he->edge->reg[kRe] : he->edge->reg[kLe];
}

// ---------------------------------------------------------------- geometry of the sweep

TVoronoi::Edge* TVoronoi::Bisect(Site* s1, Site* s2) {
  // The bisector holds the points equally far from both sites. The caller passes the lower site
  // first.
  auto* e = static_cast<Edge*>(edgePool_->Alloc());
  *e = Edge{};
  e->reg[0] = s1;
  e->reg[1] = s2;
  const double dx = s2->x - s1->x, dy = s2->y - s1->y;
  const double adx = std::fabs(dx), ady = std::fabs(dy);
  // For (0,0) and (4,2) this is (16 + 4) * 0.5 = 10. Dividing by dx = 4 gives x + 0.5y = 2.5,
  // which the midpoint (2,1) satisfies.
  e->c = s1->x * dx + s1->y * dy + (dx * dx + dy * dy) * 0.5;
  // Dividing by the larger difference keeps the other coefficient within -1 to 1 and avoids a zero
  // divisor. When dx equals dy both coefficients are 1, and later tests for a == 1.0 take the
  // first form.
  if (adx > ady) {
    e->a = 1.0;
    e->b = dy / dx;
    e->c /= dx;
  } else {
    e->b = 1.0;
    e->a = dx / dy;
    e->c /= dy;
  }
  e->number = edgeCount_++;
  // Each bisector joins two neighbouring sites, so a Delaunay edge is complete here without
  // waiting for its vertices.
  if (OutputMode == vmode::DelaunayEdges) OutBisector(e);
  return e;
}

TVoronoi::Site* TVoronoi::Intersect(HalfEdge* el1, HalfEdge* el2) {
  Edge* e1 = el1->edge;
  Edge* e2 = el2->edge;
  if (!e1 || !e2) return nullptr;
  // The two halves of one edge share their upper site and must not be met with each other.
  if (e1->reg[1] == e2->reg[1]) return nullptr;
  // Solves the two line equations by Cramer's rule; a zero determinant means parallel bisectors,
  // which never meet.
  const double d = e1->a * e2->b - e1->b * e2->a;
  if (d == 0) return nullptr;
  const double xint = (e1->c * e2->b - e2->c * e1->b) / d;
  const double yint = (e2->c * e1->a - e1->c * e2->a) / d;
  HalfEdge* el;
  Edge* e;
  // The half-edge with the earlier upper site decides whether the crossing counts.
  if (Before(e1->reg[1]->x, e1->reg[1]->y, e2->reg[1]->x, e2->reg[1]->y)) {
    el = el1;
    e = e1;
  } else {
    el = el2;
    e = e2;
  }
  const bool rightOfSite = xint >= e->reg[1]->x;
  // A left half runs only left of its upper site and a right half only right of it, so a crossing
  // on the other side lies on the line but not on this half.
  if ((rightOfSite && el->side == kLe) || (!rightOfSite && el->side == kRe)) return nullptr;
  // Starts with no references; PQInsert takes the first one, so a returned vertex must be queued
  // or it stays in the pool until the run ends.
  auto* v = static_cast<Site*>(sitePool_->Alloc());
  *v = Site{xint, yint, 0, 0, true};
  return v;
}

// Tells whether the point lies right of the half-edge as it stands when the sweep line is at py.
// The edge must not be null.
bool TVoronoi::RightOf(const HalfEdge* el, double px, double py) {
  const Edge* e = el->edge;
  const Site* top = e->reg[1];
  const bool rightOfSite = px > top->x;
  // On these sides of the upper site the answer is settled without any curve test.
  if (rightOfSite && el->side == kLe) return true;
  if (!rightOfSite && el->side == kRe) return false;
  bool above;
  if (e->a == 1.0) {
    const double dyp = py - top->y, dxp = px - top->x;
    // Set when the cheap linear comparison already decides; otherwise the quadratic test below
    // does.
    bool fast = false;
    if ((!rightOfSite && e->b < 0.0) || (rightOfSite && e->b >= 0.0)) {
      above = dyp >= e->b * dxp;
      fast = above;
    } else {
      above = px + py * e->b > e->c;
      if (e->b < 0.0) above = !above;
      if (!above) fast = true;
    }
    if (!fast) {
      // Cannot be zero here: a is 1 only if the sites differ in x, so the division by dxs below is
      // sound.
      const double dxs = top->x - e->reg[0]->x;
      above = e->b * (dxp * dxp - dyp * dyp) < dxs * dyp * (1.0 + 2.0 * dxp / dxs + e->b * e->b);
      if (e->b < 0.0) above = !above;
    }
  } else {
    // Compares the height of the point above the bisector with the distance from there to the
    // upper site. For sites (0,0) and (0,4) the bisector is y = 2; the point (3,8) gives 36 > 9 +
    // 4, so it is above and therefore left of the right half.
    const double yl = e->c - e->a * px;
    const double t1 = py - yl, t2 = px - top->x, t3 = yl - top->y;
    above = t1 * t1 > t2 * t2 + t3 * t3;
  }
  return el->side == kLe ? above : !above;
}

void TVoronoi::Ref(Site* v) { ++v->refs; }

void TVoronoi::Deref(Site* v) {
  // Input sites are counted too but never released, because they live in sites_ and not in the
  // pool.
  if (--v->refs == 0 && v->vertex) sitePool_->Release(v);
}

void TVoronoi::EndPoint(Edge* e, int side, Site* s) {
  e->ep[side] = s;
  Ref(s);
  // The first end is only stored. With the second the edge is complete, so it is written, gives up
  // its vertices and returns to the pool; e must not be used after that.
  if (!e->ep[kRe - side]) return;
  OutEdge(e);
  Deref(e->ep[0]);
  Deref(e->ep[1]);
  edgePool_->Release(e);
}

// ---------------------------------------------------------------- event queue

size_t TVoronoi::PQBucket(const HalfEdge* he) {
  const size_t size = pqHash_.size();
  size_t bucket;
  if (he->ystar < MinY || height_ <= 0) {
    // With no height there is nothing to scale by, so only the first and last buckets are used.
    bucket = he->ystar < MinY ? 0 : (he->ystar >= MaxY ? size - 1 : 0);
  } else if (he->ystar >= MaxY) {
    bucket = size - 1;
  } else {
    // With MinY = 0, a height of 50 and 40 buckets, ystar = 20 gives bucket 16.
    const double f = (he->ystar - MinY) / height_ * static_cast<double>(size);
    bucket = f >= static_cast<double>(size - 1) ? size - 1 : static_cast<size_t>(f);
  }
  // Keeps pqMin_ at or below the lowest occupied bucket. Sweep moves it up past empty ones, so a
  // value that is too low only costs steps.
  if (bucket < pqMin_) pqMin_ = bucket;
  return bucket;
}

void TVoronoi::PQInsert(HalfEdge* he, Site* v, double offset) {
  he->vertex = v;
  Ref(v);
  he->ystar = v->y + offset;
  HalfEdge** last = &pqHash_[PQBucket(he)];
  HalfEdge* next;
  // Orders a bucket by ystar and then by vertex x, the same order in which sites are swept.
  while ((next = *last) != nullptr &&
         (he->ystar > next->ystar || (he->ystar == next->ystar && v->x > next->vertex->x)))
    last = &next->next;
  he->next = *last;
  *last = he;
  ++pqCount_;
}

void TVoronoi::PQDelete(HalfEdge* he) {
  // No pending event, so callers need not test first.
  if (!he->vertex) return;
  // The search has no end test: he must be in this bucket, so its ystar must not change while it
  // is queued.
  HalfEdge** last = &pqHash_[PQBucket(he)];
  while (*last != he) last = &(*last)->next;
  *last = he->next;
  --pqCount_;
  Deref(he->vertex);
  he->vertex = nullptr;
}

TVoronoi::HalfEdge* TVoronoi::PQExtractMin() {
  // pqMin_ must point at an occupied bucket, which Sweep ensures just before. The vertex keeps the
  // queue's reference, and the caller has to drop it.
  HalfEdge* curr = pqHash_[pqMin_];
  pqHash_[pqMin_] = curr->next;
  --pqCount_;
  return curr;
}

// ---------------------------------------------------------------- the sweep

void TVoronoi::Sweep() {
  Site* newSite = NextSite();
  double minX = 0, minY = 0;
  for (;;) {
    if (pqCount_ > 0) {
      while (!pqHash_[pqMin_]) ++pqMin_;
      // The event is compared by the x of its vertex but by ystar, not by the height of the vertex
      // itself.
      minX = pqHash_[pqMin_]->vertex->x;
      minY = pqHash_[pqMin_]->ystar;
    }
    // A new site goes first only if it comes strictly before the earliest event; on a tie the
    // event is handled first.
    if (newSite && (pqCount_ == 0 || Before(newSite->x, newSite->y, minX, minY))) {
      // A site event splits the region above which the site appears. The list becomes lbnd, left
      // half, right half, rbnd, with both halves on one bisector.
      HalfEdge* lbnd = ELLeftBnd(newSite->x, newSite->y);
      HalfEdge* rbnd = lbnd->right;
      Site* bot = RightReg(lbnd);
      Edge* e = Bisect(bot, newSite);
      HalfEdge* bisector = HECreate(e, kLe);
      ELInsert(lbnd, bisector);
      if (Site* p = Intersect(lbnd, bisector)) {
        // The old event of lbnd was with rbnd, which is no longer its neighbour.
        PQDelete(lbnd);
        PQInsert(lbnd, p, Distance(p, newSite));
      }
      lbnd = bisector;
      bisector = HECreate(e, kRe);
      ELInsert(lbnd, bisector);
      if (Site* p = Intersect(bisector, rbnd)) PQInsert(bisector, p, Distance(p, newSite));
      newSite = NextSite();
    } else if (pqCount_ > 0) {
      // A vertex event: lbnd and rbnd meet and the region between them ends, so a single bisector
      // of the outer two regions replaces both.
      HalfEdge* lbnd = PQExtractMin();
      HalfEdge* llbnd = lbnd->left;
      HalfEdge* rbnd = lbnd->right;
      HalfEdge* rrbnd = rbnd->right;
      // The neighbours and regions are read first, because EndPoint may release the edges and
      // ELDelete the half-edges they come from.
      Site* bot = LeftReg(lbnd);
      Site* top = RightReg(rbnd);
      if (OutputMode == vmode::DelaunayTriangles) OutTriple(bot, top, RightReg(lbnd));
      Site* v = lbnd->vertex;
      // Numbered only now, so crossings that were dropped from the queue use up no number.
      v->number = vertexCount_++;
      EndPoint(lbnd->edge, lbnd->side, v);
      EndPoint(rbnd->edge, rbnd->side, v);
      // The extracted event still holds a reference to v; the Deref below drops it.
      lbnd->vertex = nullptr;
      ELDelete(lbnd);
      // Has to precede ELDelete, which may return rbnd to the pool while the queue still links to
      // it.
      PQDelete(rbnd);
      ELDelete(rbnd);
      uint8_t side = kLe;
      // Bisect needs the lower site first. After a swap the new half-edge is the right half
      // instead of the left one.
      if (bot->y > top->y) {
        std::swap(bot, top);
        side = kRe;
      }
      Edge* e = Bisect(bot, top);
      HalfEdge* bisector = HECreate(e, side);
      ELInsert(llbnd, bisector);
      // The new edge starts at v, so v is the end opposite to the half that goes on growing.
      EndPoint(e, kRe - side, v);
      Deref(v);
      if (Site* p = Intersect(llbnd, bisector)) {
        PQDelete(llbnd);
        // All sites around p are equally far from it, so the distance to bot is the radius of the
        // circle.
        PQInsert(llbnd, p, Distance(p, bot));
      }
      if (Site* p = Intersect(bisector, rrbnd)) PQInsert(bisector, p, Distance(p, bot));
    } else {
      break;
    }
  }
}

// ---------------------------------------------------------------- output

namespace {
std::string Mean(const std::vector<double>& cost, std::initializer_list<int32_t> sites) {
  // Class mode loads no costs, so there is nothing to average.
  if (cost.empty()) return "0";
  double sum = 0;
  for (int32_t s : sites) sum += cost[static_cast<size_t>(s)];
  return GISFloatToStr(sum / static_cast<double>(sites.size()));
}
}  // namespace

void TVoronoi::OpenOutput() {
  // Widens the box by a thousandth of the extent on each side, so that the outermost sites lie
  // inside it: 0 to 200 becomes -0.2 to 200.2.
  clipMinX_ = MinX - 0.001 * width_;
  clipMaxX_ = MaxX + 0.001 * width_;
  clipMinY_ = MinY - 0.001 * height_;
  clipMaxY_ = MaxY + 0.001 * height_;
  if (OutputFormat == gf_Array && !OutputArray) throw EVoronoiError("Array output needs a feature table");
  writer_ = CreateGISWrite(OutputFormat, OutputArray);
  writer_->BaseFileName = OutputFileName;
  writer_->CompactMIF = CompactMIF;
  writer_->CoordSys = CoordSys;
  writer_->EPSGCode = EPSGCode;
  TGISWrite& w = *writer_;
  const uint8_t fl = gisfield::Float, in = gisfield::Integer;
  bandCount_ = 0;
  limits_.assign(1, 0.0);
  switch (OutputMode) {
    case vmode::DelaunayEdges:
      // The number of columns here, and the order of the AddField calls, must match the rows that
      // OutBisector builds; the other modes depend on the same agreement.
      w.Open(WriteSlope ? 4 : 3, gisshape::Polyline);
      w.AddField(CostFieldName, fl, 20, 5);
      w.AddField("ID1", in, 10, 0);
      w.AddField("ID2", in, 10, 0);
      if (WriteSlope) w.AddField("Slope", fl, 10, 5);
      break;
    case vmode::DelaunayTriangles:
      w.Open(WriteSlope ? 5 : 4, gisshape::Region);
      w.AddField(CostFieldName, fl, 20, 5);
      w.AddField("ID1", in, 10, 0);
      w.AddField("ID2", in, 10, 0);
      w.AddField("ID3", in, 10, 0);
      if (WriteSlope) w.AddField("Slope", fl, 10, 5);
      break;
    case vmode::VoronoiEdges:
      w.Open(3, gisshape::Polyline);
      w.AddField("ID1", in, 10, 0);
      w.AddField("ID2", in, 10, 0);
      w.AddField(CostFieldName, fl, 20, 5);
      // The frame itself is written as four lines with zero for both identifiers and the cost.
      w.WriteLine("0,0,0", clipMinX_, clipMinY_, clipMinX_, clipMaxY_);
      w.WriteLine("0,0,0", clipMinX_, clipMaxY_, clipMaxX_, clipMaxY_);
      w.WriteLine("0,0,0", clipMaxX_, clipMaxY_, clipMaxX_, clipMinY_);
      w.WriteLine("0,0,0", clipMaxX_, clipMinY_, clipMinX_, clipMinY_);
      break;
    case vmode::Cells:
      w.Open(2, gisshape::Region);
      w.AddField("ID", in, 10, 0);
      w.AddField(CostFieldName, fl, 20, 5);
      cells_ = std::make_unique<TVP1>(*this);
      break;
    case vmode::Bands: {
      w.Open(2, gisshape::Region);
      w.AddField(CostFieldName + "_start", fl, 20, 5);
      w.AddField(CostFieldName + "_end", fl, 20, 5);
      bandCount_ = std::max(BandCount(), 0);
      limits_.resize(static_cast<size_t>(bandCount_) + 1);
      for (int32_t k = 1; k <= bandCount_; ++k) limits_[static_cast<size_t>(k)] = BandLimit(k);
      double largest = -HUGE_VAL;
      for (int32_t i = 0; i < SiteCount; ++i) largest = std::max(largest, SiteCost[static_cast<size_t>(i)]);
      w.Pen = TGISPen{1, 1, 0};
      const int32_t first = BandRings ? std::min(1, bandCount_) : bandCount_;
      // If all costs fit under a limit, no edge separates anything for that band, so the whole box
      // is written instead. With cumulative limits 10, 20 and 30 and a largest cost of 18, boxes
      // are written for 30 and then 20.
      for (int32_t k = first; k >= 1; --k) {
        const double limit = limits_[static_cast<size_t>(k)];
        if (!(largest <= limit)) continue;
        w.Brush = MakeBrush(IndexColor4(k));
        TSegments box;
        box.Points = {{clipMinX_, clipMinY_}, {clipMinX_, clipMaxY_}, {clipMaxX_, clipMaxY_}, {clipMaxX_, clipMinY_},
                      {clipMinX_, clipMinY_}};
        box.Count = 4;
        w.BeginObjectAuto(1, "0," + GISFloatToStr(limit));
        w.WritePartAuto(0, box);
      }
      // Band k is kept at index k - 1.
      for (int32_t k = 1; k <= bandCount_; ++k) bands_.push_back(std::make_unique<TVP2>(*this, k));
      break;
    }
    case vmode::Classes:
      w.Open(1, gisshape::Region);
      w.AddField(CostFieldName, fl, 20, 5);
      // Set before BandCount is asked, whose default returns it. Sites with a class outside 1 to
      // bandCount_ get no polygon.
      ClassCount = 10000;
      bandCount_ = std::max(BandCount(), 0);
      for (int32_t k = 1; k <= bandCount_; ++k) bands_.push_back(std::make_unique<TVP2>(*this, k));
      break;
    default:
      w.Open(2, gisshape::Region);
      w.AddField("ID", in, 10, 0);
      w.AddField(CostFieldName, fl, 20, 5);
      break;
  }
}

void TVoronoi::OutBisector(const Edge* e) {
  const Site* s1 = e->reg[0];
  const Site* s2 = e->reg[1];
  std::string row = Mean(SiteCost, {s1->number, s2->number}) + ", " + std::to_string(SiteID[static_cast<size_t>(s1->number)]) +
                    ", " + std::to_string(SiteID[static_cast<size_t>(s2->number)]);
  if (WriteSlope) {
    const double dx = s2->x - s1->x, dy = s2->y - s1->y;
    const double dc = SiteCost[static_cast<size_t>(s2->number)] - SiteCost[static_cast<size_t>(s1->number)];
    const double length = std::sqrt(dx * dx + dy * dy + dc * dc);
    // The angle of the line between the sites above the horizontal, with cost as height: a ground
    // distance of 3 and a cost difference of 4 give a length of 5 and about 53.13 degrees.
    const double slope = length > 0 ? 90 - SafeArcCos(std::fabs(dc) / length) * 180 / kPi : 0;
    row += ", " + GISFloatToStr(slope);
  }
  writer_->WriteLine(row, s1->x, s1->y, s2->x, s2->y);
}

void TVoronoi::OutTriple(const Site* s1, const Site* s2, const Site* s3) {
  const size_t i1 = static_cast<size_t>(s1->number), i2 = static_cast<size_t>(s2->number),
               i3 = static_cast<size_t>(s3->number);
  std::string row = Mean(SiteCost, {s1->number, s2->number, s3->number}) + ", " + std::to_string(SiteID[i1]) + ", " +
                    std::to_string(SiteID[i2]) + ", " + std::to_string(SiteID[i3]);
  if (WriteSlope) {
    const double c1 = SiteCost[i1], c2 = SiteCost[i2], c3 = SiteCost[i3];
    const double ux = s2->x - s1->x, uy = s2->y - s1->y, uz = c2 - c1;
    const double wx = s3->x - s1->x, wy = s3->y - s1->y, wz = c3 - c1;
    // The cross product of two sides is the normal of the triangle in x, y and cost. Its angle to
    // the vertical is the slope, so equal costs give 0.
    const double nx = uy * wz - uz * wy, ny = uz * wx - ux * wz, nz = ux * wy - uy * wx;
    const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
    const double slope = length > 0 ? SafeArcCos(std::fabs(nz) / length) * 180 / kPi : 0;
    row += ", " + GISFloatToStr(slope);
  }
  TSegments ring;
  ring.Points = {{s1->x, s1->y}, {s2->x, s2->y}, {s3->x, s3->y}, {s1->x, s1->y}};
  ring.Count = 3;
  // Rings are written clockwise, whichever way round the sweep delivered the three sites.
  if (!IsClockwise(ring)) ReversePart(ring);
  writer_->BeginObjectAuto(1, row);
  writer_->WritePartAuto(0, ring);
}

void TVoronoi::OutEdge(const Edge* constEdge) {
  Edge* e = const_cast<Edge*>(constEdge);
  if (e->written) return;
  e->written = true;
  // The Delaunay modes write from Bisect and from vertex events, so their edges produce nothing
  // here.
  if (OutputMode < vmode::VoronoiEdges || OutputMode > vmode::Classes) return;
  // Clip the edge to the box, as the sweep's published reference does.
  const Site *s1, *s2;
  // Makes s1 the lower end when a is 1 and the left end otherwise. With b >= 0 the line leans left
  // as it rises, so its right end, ep[1], is the lower one.
  if (e->a == 1.0 && e->b >= 0.0) {
    s1 = e->ep[1];
    s2 = e->ep[0];
  } else {
    s1 = e->ep[0];
    s2 = e->ep[1];
  }
  const double pxmin = clipMinX_, pxmax = clipMaxX_, pymin = clipMinY_, pymax = clipMaxY_;
  double x1, y1, x2, y2;
  if (e->a == 1.0) {
    // An open end runs to the box. For x + 0.5y = 2.5, open at both ends, in a box from 0 to 10, y
    // = 0 gives x = 2.5 and y = 10 gives x = -2.5; the latter is cut to x = 0, y = 5.
    y1 = pymin;
    if (s1 && s1->y > pymin) y1 = s1->y;
    if (y1 > pymax) return;
    x1 = e->c - e->b * y1;
    y2 = pymax;
    if (s2 && s2->y < pymax) y2 = s2->y;
    if (y2 < pymin) return;
    x2 = e->c - e->b * y2;
    // Also protects the divisions below: if b is zero, x1 equals x2, so a line outside the box
    // leaves here.
    if ((x1 > pxmax && x2 > pxmax) || (x1 < pxmin && x2 < pxmin)) return;
    if (x1 > pxmax) { x1 = pxmax; y1 = (e->c - x1) / e->b; }
    if (x1 < pxmin) { x1 = pxmin; y1 = (e->c - x1) / e->b; }
    if (x2 > pxmax) { x2 = pxmax; y2 = (e->c - x2) / e->b; }
    if (x2 < pxmin) { x2 = pxmin; y2 = (e->c - x2) / e->b; }
  } else {
    x1 = pxmin;
    if (s1 && s1->x > pxmin) x1 = s1->x;
    if (x1 > pxmax) return;
    y1 = e->c - e->a * x1;
    x2 = pxmax;
    if (s2 && s2->x < pxmax) x2 = s2->x;
    if (x2 < pxmin) return;
    y2 = e->c - e->a * x2;
    // Plays the same part for a: a horizontal line outside the box never reaches the divisions.
    if ((y1 > pymax && y2 > pymax) || (y1 < pymin && y2 < pymin)) return;
    if (y1 > pymax) { y1 = pymax; x1 = (e->c - y1) / e->a; }
    if (y1 < pymin) { y1 = pymin; x1 = (e->c - y1) / e->a; }
    if (y2 > pymax) { y2 = pymax; x2 = (e->c - y2) / e->a; }
    if (y2 < pymin) { y2 = pymin; x2 = (e->c - y2) / e->a; }
  }
  const int32_t n1 = e->reg[0]->number, n2 = e->reg[1]->number;
  switch (OutputMode) {
    case vmode::VoronoiEdges:
      writer_->WriteLine(std::to_string(SiteID[static_cast<size_t>(n1)]) + ", " +
                             std::to_string(SiteID[static_cast<size_t>(n2)]) + ", " + Mean(SiteCost, {n1, n2}),
                         x1, y1, x2, y2);
      break;
    case vmode::Cells:
      // Both neighbouring cells receive both ends, since the edge bounds each of them.
      cells_->AddVertex(n1, x1, y1);
      cells_->AddVertex(n1, x2, y2);
      cells_->AddVertex(n2, x1, y1);
      cells_->AddVertex(n2, x2, y2);
      break;
    case vmode::Bands: {
      const double c1 = SiteCost[static_cast<size_t>(n1)], c2 = SiteCost[static_cast<size_t>(n2)];
      // A cost equal to a limit is inside that band, so every boundary runs without gaps.
      auto separates = [&](double limit) { return (c1 <= limit) != (c2 <= limit); };
      for (int32_t k = 1; k <= bandCount_; ++k) {
        const bool here = separates(limits_[static_cast<size_t>(k)]);
        // A ring takes an edge that crosses exactly one of its two limits. With limits 10 and 20,
        // costs 5 and 15 put the edge into rings 1 and 2, while costs 5 and 25 leave it out of
        // ring 2, as neither site is in it.
        const bool add = BandRings && k >= 2 ? here != separates(limits_[static_cast<size_t>(k) - 1]) : here;
        if (add) bands_[static_cast<size_t>(k) - 1]->AddEdge(x1, y1, x2, y2);
      }
      break;
    }
    case vmode::Classes: {
      const int32_t id1 = SiteID[static_cast<size_t>(n1)], id2 = SiteID[static_cast<size_t>(n2)];
      // Edges inside one class are dropped, which merges its cells into one area.
      if (id1 == id2) break;
      if (id1 >= 1 && id1 <= bandCount_) bands_[static_cast<size_t>(id1) - 1]->AddEdge(x1, y1, x2, y2);
      if (id2 >= 1 && id2 <= bandCount_) bands_[static_cast<size_t>(id2) - 1]->AddEdge(x1, y1, x2, y2);
      break;
    }
    default:
      break;
  }
}

void TVoronoi::Finish() {
  if (OutputMode == vmode::Cells && cells_ && !degenerate_) cells_->Build();
  // A flat clip box has no area to trace bands in.
  if ((OutputMode == vmode::Bands || OutputMode == vmode::Classes) && !degenerate_) {
    WriteSoleClass();
    // Goes from the highest band down, so larger cumulative areas are written before the smaller
    // ones they contain, as with the boxes in OpenOutput.
    for (size_t k = bands_.size(); k-- > 0;) TraceBand(*bands_[k]);
  }
  writer_->Close();
}

// When every site belongs to one class, no edge separates classes and nothing would be traced,
// yet the whole box is that class's area: a single facility's district is the frame, not nothing.
void TVoronoi::WriteSoleClass() {
  if (OutputMode != vmode::Classes || SiteCount < 1) return;
  // The first site sets the class to compare with; a lone site counts as a sole class too.
  const int32_t k = SiteID[0];
  if (k < 1 || k > bandCount_) return;
  for (int32_t i = 1; i < SiteCount; ++i)
    if (SiteID[static_cast<size_t>(i)] != k) return;
  TGISWrite& w = *writer_;
  w.Pen = TGISPen{1, 1, 0};
  w.Brush = MakeBrush(IndexColor(k));
  TSegments box;
  box.Points = {{clipMinX_, clipMinY_}, {clipMinX_, clipMaxY_}, {clipMaxX_, clipMaxY_}, {clipMaxX_, clipMinY_},
                {clipMinX_, clipMinY_}};
  // The index of the last of five points; the fifth repeats the first to close the ring.
  box.Count = 4;
  w.BeginObjectAuto(1, std::to_string(k));
  w.WritePartAuto(0, box);
}

}  // namespace qx
