// Coordinate snapping over the spatial index: nearest node and nearest position on a link, by
// rings of cells around the point and then every cell that can still hold something nearer.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "engine/qxmain2.h"
#include "engine/qxspatial.h"

namespace qx {

namespace {

constexpr double kRad = kPi / 180.0;
constexpr double kDeg = 180.0 / kPi;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Nearest point of a segment A -> B to a point P.
struct Projection {
  double dist;    // from P to the nearest point
  double along;   // from A to the nearest point, along the segment
  double length;  // of the segment
  TFloatPoint foot;
  int32_t side;
};

// The usual tests on the squared distances (|PB|^2 > L^2 + |PA|^2 for a point before A) are
// taken in their equivalent form on the dot product, which loses nothing to cancellation when the
// point lies far away. In T = double, or in long double where the squares would overflow.
template <typename T>
void ProjectPlanarIn(const TFloatPoint& p, const TFloatPoint& a, const TFloatPoint& b, Projection& r) {
  const T ex = T(b.x) - a.x, ey = T(b.y) - a.y;
  const T L2 = ex * ex + ey * ey, L = std::sqrt(L2);
  const T pax = T(p.x) - a.x, pay = T(p.y) - a.y, pbx = T(p.x) - b.x, pby = T(p.y) - b.y;
  const T dot = ex * pax + ey * pay;
  const T cross = ex * pay - ey * pax;
  const int32_t side = cross > 0 ? 1 : 0;  // left of A -> B
  const double length = static_cast<double>(L);
  if (L == 0 || (p.x == a.x && p.y == a.y)) {
    r = {static_cast<double>(std::sqrt(pax * pax + pay * pay)), 0, length, a, side};
  } else if (p.x == b.x && p.y == b.y) {
    r = {0, length, length, b, side};
  } else if (dot < 0) {  // before A
    r = {static_cast<double>(std::sqrt(pax * pax + pay * pay)), 0, length, a, side};
  } else if (dot > L2) {  // beyond B
    r = {static_cast<double>(std::sqrt(pbx * pbx + pby * pby)), length, length, b, side};
  } else {
    const T t = dot / L2;
    r = {static_cast<double>(std::fabs(cross) / L), static_cast<double>(t * L), length,
         {static_cast<double>(a.x + t * ex), static_cast<double>(a.y + t * ey)}, side};
  }
}

void ProjectPlanar(const TFloatPoint& p, const TFloatPoint& a, const TFloatPoint& b, Projection& r) {
  const double ax = p.x - a.x, ay = p.y - a.y, bx = p.x - b.x, by = p.y - b.y;
  if (std::isfinite(ax * ax + ay * ay) && std::isfinite(bx * bx + by * by))
    ProjectPlanarIn<double>(p, a, b, r);
  else
    ProjectPlanarIn<long double>(p, a, b, r);
}

struct Vec3 {
  double x, y, z;
};
Vec3 Unit(const TFloatPoint& p) {
  const double lon = p.x * kRad, lat = p.y * kRad;
  return {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
}
Vec3 Cross(const Vec3& a, const Vec3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Norm(const Vec3& a) { return std::sqrt(Dot(a, a)); }

double AngleDeg(const TFloatPoint& a, const TFloatPoint& b) {
  return CentralAngle(a.x * kRad, a.y * kRad, b.x * kRad, b.y * kRad);
}

// On the sphere (degrees in, kilometres out): the nearest point of the great-circle arc A -> B,
// its distance and how far along the arc it lies. The unit vectors of A and B may be handed in
// when the caller has them already. Where the nearest point is and which side P is on, which
// only the winner needs, come from SphereFoot and SphereSide.
struct SphereProjection {
  double dist, along;
  int32_t at;  // 0: A, 1: B, 2: the foot f inside the arc
  Vec3 f;
};
void ProjectSphere(const TFloatPoint& p, const Vec3& p3, const TFloatPoint& a, const TFloatPoint& b,
                   SphereProjection& r, const Vec3* aUnit = nullptr, const Vec3* bUnit = nullptr) {
  const double span = AngleDeg(a, b);
  const double length = span * kEarthRadiusKm;
  auto atEnd = [&](bool atA) { r = {AngleDeg(p, atA ? a : b) * kEarthRadiusKm, atA ? 0 : length, atA ? 0 : 1, {}}; };
  auto nearerEnd = [&] { atEnd(AngleDeg(p, a) <= AngleDeg(p, b)); };
  if (span == 0 || SamePoint(p, a)) return atEnd(true);
  if (SamePoint(p, b)) return atEnd(false);
  const Vec3 a3 = aUnit ? *aUnit : Unit(a), b3 = bUnit ? *bUnit : Unit(b);
  Vec3 n = Cross(a3, b3);
  const double nn = Norm(n);
  if (!(nn > 0)) return nearerEnd();  // A and B antipodal: no single great circle
  n = {n.x / nn, n.y / nn, n.z / nn};
  const double pn = Dot(p3, n);
  Vec3 f{p3.x - pn * n.x, p3.y - pn * n.y, p3.z - pn * n.z};
  const double fl = Norm(f);
  if (!(fl > 0)) return nearerEnd();  // P is a pole of the circle: every point equally far
  f = {f.x / fl, f.y / fl, f.z / fl};
  const double along = std::atan2(Dot(Cross(a3, f), n), Dot(a3, f));
  if (along < 0 || along > span) return nearerEnd();  // before A or beyond B
  r = {std::atan2(std::fabs(pn), fl) * kEarthRadiusKm, along * kEarthRadiusKm, 2, f};
}

TFloatPoint SphereFoot(const TFloatPoint& a, const TFloatPoint& b, const SphereProjection& r) {
  if (r.at != 2) return r.at == 0 ? a : b;
  // atan2 keeps the latitude exact near the poles, where arcsin loses half the digits.
  const Vec3& f = r.f;
  return {std::atan2(f.y, f.x) * kDeg, std::atan2(f.z, std::sqrt(f.x * f.x + f.y * f.y)) * kDeg};
}

// 1 when P lies to the right of A -> B.
int32_t SphereSide(const TFloatPoint& p, const TFloatPoint& a, const TFloatPoint& b) {
  const double turn = NormalizeAngle(CourseAngle(a.x * kRad, a.y * kRad, b.x * kRad, b.y * kRad) -
                                     CourseAngle(a.x * kRad, a.y * kRad, p.x * kRad, p.y * kRad));
  return turn < kPi ? 0 : 1;
}

}  // namespace

// One search: its workspace lent by the network, the point and the cell walks.
class SpatialSearchRun {
 public:
  SpatialSearchRun(const TQXnetBase& net, double x, double y) : net_(net), s(net.AcquireSearch()), x_(x), y_(y) {
    s->NewQuery();
    const auto& g = net.grid_;
    latLong_ = net.coord_ == qx::LatLong;
    // Planar networks take the cells from the point held inside the grid box; every object lies
    // inside it, so nothing inside is nearer to the point than to the held point.
    qx_ = latLong_ ? x : std::clamp(x, g.minX, g.maxX);
    qy_ = latLong_ ? y : std::clamp(y, g.minY, g.maxY);
    cx_ = netformat::GridIndex(qx_, g.minX, g.w, g.nx);
    cy_ = netformat::GridIndex(qy_, g.minY, g.h, g.ny);
  }
  ~SpatialSearchRun() { net_.ReleaseSearch(std::move(s)); }
  SpatialSearchRun(const SpatialSearchRun&) = delete;
  SpatialSearchRun& operator=(const SpatialSearchRun&) = delete;

  bool IsLatLong() const { return latLong_; }

  // Rings of cells around the point's cell until one ends with a candidate; false when the rings
  // covered the whole grid without one. `rings` (may be null) gives per cell the first ring that
  // holds anything to measure: the rings inside it are passed over, as their cells would give
  // nothing.
  template <typename Measure, typename Found>
  bool Rings(const int32_t* rings, Measure&& measure, Found&& found) {
    const int32_t nx = net_.grid_.nx, ny = net_.grid_.ny;
    const int32_t R = std::max({cx_, nx - 1 - cx_, cy_, ny - 1 - cy_});
    const int32_t start =
        rings ? rings[static_cast<size_t>(cx_) * static_cast<size_t>(ny) + static_cast<size_t>(cy_)] : 0;
    if (start > R) return false;
    if (start == 0) {
      measure(cx_, cy_);
      if (found()) return true;
    }
    for (int32_t r = std::max(start, 1); r <= R; ++r) {
      const int32_t i0 = std::max(0, cx_ - r), i1 = std::min(nx - 1, cx_ + r);
      const int32_t j0 = std::max(0, cy_ - r + 1), j1 = std::min(ny - 1, cy_ + r - 1);
      if (cy_ - r >= 0)
        for (int32_t i = i0; i <= i1; ++i) measure(i, cy_ - r);
      if (cx_ - r >= 0)
        for (int32_t j = j0; j <= j1; ++j) measure(cx_ - r, j);
      if (cx_ + r < nx)
        for (int32_t j = j0; j <= j1; ++j) measure(cx_ + r, j);
      if (cy_ + r < ny)
        for (int32_t i = i0; i <= i1; ++i) measure(i, cy_ + r);
      if (found()) return true;
    }
    return false;
  }

  // Every cell that meets the square of half-width d around the (held) point; on LatLong
  // networks the band of D degrees of arc around it, split at the date line and widened to all
  // columns over a pole.
  template <typename Measure>
  void Refine(double d, Measure&& measure) {
    const auto& g = net_.grid_;
    auto col = [&](double v) { return netformat::GridIndex(v, g.minX, g.w, g.nx); };
    auto row = [&](double v) { return netformat::GridIndex(v, g.minY, g.h, g.ny); };
    auto cells = [&](int32_t i0, int32_t i1, int32_t j0, int32_t j1) {
      for (int32_t i = i0; i <= i1; ++i)
        for (int32_t j = j0; j <= j1; ++j) measure(i, j);
    };
    if (!latLong_) return cells(col(qx_ - d), col(qx_ + d), row(qy_ - d), row(qy_ + d));
    const double D = d;
    const double y = y_, x = x_;
    if (y - D < -90) return cells(0, g.nx - 1, 0, row(y + D));
    if (y + D > 90) return cells(0, g.nx - 1, row(y - D), g.ny - 1);
    const double lat = y > 0 ? std::min(y + D, 89.99) : std::max(y - D, -89.99);
    const double arc = CentralAngle(D * kRad, lat * kRad, 0, lat * kRad) * kDeg;
    const double half = D * (D / arc);
    const int32_t j0 = row(y - D), j1 = row(y + D);
    const double lo = x - half, hi = x + half;
    if (!(half < 180) || (lo < -180 && hi > 180)) return cells(0, g.nx - 1, j0, j1);
    if (hi > 180) {
      cells(col(-180), col(hi - 360), j0, j1);
      return cells(col(lo), col(180), j0, j1);
    }
    if (lo < -180) {
      cells(col(-180), col(hi), j0, j1);
      return cells(col(lo + 360), col(180), j0, j1);
    }
    cells(col(lo), col(hi), j0, j1);
  }

 private:
  const TQXnetBase& net_;

 public:
  std::unique_ptr<TQXSpatialSearch> s;

 private:
  double x_, y_, qx_, qy_;
  int32_t cx_, cy_;
  bool latLong_;
};

// ---------------------------------------------------------------- workspaces

namespace {
size_t ThreadSlot(size_t slots) {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot % slots;
}
}  // namespace

std::unique_ptr<TQXSpatialSearch> TQXnetBase::AcquireSearch() const {
  std::unique_ptr<TQXSpatialSearch> s(
      searchSlots_[ThreadSlot(kSearchSlots)].search.exchange(nullptr, std::memory_order_acquire));
  if (!s) s = std::make_unique<TQXSpatialSearch>();
  s->Prepare(static_cast<size_t>(grid_.cells));
  return s;
}

void TQXnetBase::ReleaseSearch(std::unique_ptr<TQXSpatialSearch> search) const {
  if (!search) return;
  TQXSpatialSearch* empty = nullptr;
  // A slot already holding one (another thread of the same slot) keeps it; this one goes.
  if (searchSlots_[ThreadSlot(kSearchSlots)].search.compare_exchange_strong(empty, search.get(),
                                                                             std::memory_order_release))
    search.release();
}

void TQXnetBase::FreeSearches() {
  for (auto& slot : searchSlots_) delete slot.search.exchange(nullptr, std::memory_order_acquire);
}

// ---------------------------------------------------------------- link caps

const TQXnetBase::LinkCap* TQXnetBase::LinkCaps() const {
  if (linkCapsReady_.load(std::memory_order_acquire)) return linkCaps_.data();
  std::lock_guard<std::mutex> g(linkCapLock_);
  if (linkCapsReady_.load(std::memory_order_acquire)) return linkCaps_.data();
  constexpr float kAlways = std::numeric_limits<float>::infinity();
  try {
    linkCaps_.assign(static_cast<size_t>(linkMax_) + 1, LinkCap{0, 0, 0, kAlways});
    std::vector<double> buffer;
    std::vector<Vec3> units;
    for (int32_t l = 1; l <= linkMax_; ++l) {
      const LinkEnds e = ends_[static_cast<size_t>(l)];
      if (e.from == 0) continue;
      const double* inner = nullptr;
      const int32_t n = coord3Reader_.InnerPoints(l, inner, buffer);
      if (n < 0) continue;  // measured, and failing, as ever
      units.clear();
      units.push_back(Unit({RawX(e.from), RawY(e.from)}));
      for (int32_t i = 0; i < n; ++i) units.push_back(Unit({inner[2 * i], inner[2 * i + 1]}));
      units.push_back(Unit({RawX(e.to), RawY(e.to)}));
      Vec3 c{0, 0, 0};
      for (const Vec3& u : units) c = {c.x + u.x, c.y + u.y, c.z + u.z};
      const double cn = Norm(c);
      if (!(cn > 0) || !std::isfinite(cn)) continue;
      const LinkCap cap{static_cast<float>(c.x / cn), static_cast<float>(c.y / cn), static_cast<float>(c.z / cn), 0};
      // The reach is the largest straight distance from the centre as stored to a point of the
      // shape. While every point lies within a quarter circle of the centre, the arcs between
      // them come no farther than their ends, so the reach holds them too; a wider cap is left
      // unused. The margin covers the rounding of the reach.
      const Vec3 stored{cap.x, cap.y, cap.z};
      const double sn = Norm(stored);
      double reach = 0;
      bool narrow = true;
      for (const Vec3& u : units) {
        narrow = narrow && Dot(stored, u) > 0.1 * sn;
        const Vec3 d{u.x - stored.x, u.y - stored.y, u.z - stored.z};
        reach = std::max(reach, Norm(d));
      }
      if (!narrow || !std::isfinite(reach)) continue;
      linkCaps_[static_cast<size_t>(l)] = {cap.x, cap.y, cap.z,
                                           std::nextafter(static_cast<float>(reach * (1 + 1e-9) + 1e-12), kAlways)};
    }
    // Per cell one cap around the caps of its links (only those ever measured), so that a
    // whole cell can be passed over.
    const size_t cells = static_cast<size_t>(grid_.cells);
    cellCaps_.assign(cells, LinkCap{0, 0, 0, kAlways});
    for (size_t c = 0; c < cells; ++c) {
      Vec3 m{0, 0, 0};
      bool usable = true, any = false;
      auto measured = [&](int32_t l) { return ends_[static_cast<size_t>(l)].from != 0 && length_[l] > 0; };
      for (uint32_t k = cellStart_[c], e = cellNodes_[c]; k < e; ++k) {
        const int32_t l = entries_[k];
        if (!measured(l)) continue;
        const LinkCap& lc = linkCaps_[static_cast<size_t>(l)];
        usable = usable && std::isfinite(lc.reach);
        m = {m.x + lc.x, m.y + lc.y, m.z + lc.z};
        any = true;
      }
      const double mn = Norm(m);
      if (!usable || !any || !(mn > 0)) continue;
      const LinkCap centre{static_cast<float>(m.x / mn), static_cast<float>(m.y / mn), static_cast<float>(m.z / mn), 0};
      double reach = 0;
      for (uint32_t k = cellStart_[c], e = cellNodes_[c]; k < e; ++k) {
        const int32_t l = entries_[k];
        if (!measured(l)) continue;
        const LinkCap& lc = linkCaps_[static_cast<size_t>(l)];
        const Vec3 d{static_cast<double>(lc.x) - centre.x, static_cast<double>(lc.y) - centre.y,
                     static_cast<double>(lc.z) - centre.z};
        reach = std::max(reach, Norm(d) + lc.reach);
      }
      if (std::isfinite(reach))
        cellCaps_[c] = {centre.x, centre.y, centre.z,
                        std::nextafter(static_cast<float>(reach * (1 + 1e-9) + 1e-12), kAlways)};
    }
  } catch (const std::bad_alloc&) {
    BigVector<LinkCap>().swap(linkCaps_);
    BigVector<LinkCap>().swap(cellCaps_);
    return nullptr;
  }
  linkCapsReady_.store(true, std::memory_order_release);
  return linkCaps_.data();
}

const TQXnetBase::LinkCap* TQXnetBase::NodeCellCaps() const {
  if (nodeCapsReady_.load(std::memory_order_acquire)) return nodeCellCaps_.data();
  std::lock_guard<std::mutex> g(linkCapLock_);
  if (nodeCapsReady_.load(std::memory_order_acquire)) return nodeCellCaps_.data();
  constexpr float kAlways = std::numeric_limits<float>::infinity();
  try {
    const size_t cells = static_cast<size_t>(grid_.cells);
    nodeCellCaps_.assign(cells, LinkCap{0, 0, 0, kAlways});
    std::vector<Vec3> units;
    for (size_t c = 0; c < cells; ++c) {
      units.clear();
      Vec3 m{0, 0, 0};
      for (uint32_t k = cellNodes_[c], e = cellStart_[c + 1]; k < e; ++k) {
        const int32_t v = entries_[k];
        if (v <= linkMax_) continue;
        const int32_t n = v - linkMax_;
        units.push_back(Unit({RawX(n), RawY(n)}));
        m = {m.x + units.back().x, m.y + units.back().y, m.z + units.back().z};
      }
      const double mn = Norm(m);
      if (units.empty() || !(mn > 0) || !std::isfinite(mn)) continue;
      const LinkCap centre{static_cast<float>(m.x / mn), static_cast<float>(m.y / mn), static_cast<float>(m.z / mn), 0};
      double reach = 0;
      for (const Vec3& u : units) reach = std::max(reach, Norm({u.x - centre.x, u.y - centre.y, u.z - centre.z}));
      if (std::isfinite(reach))
        nodeCellCaps_[c] = {centre.x, centre.y, centre.z,
                            std::nextafter(static_cast<float>(reach * (1 + 1e-9) + 1e-12), kAlways)};
    }
  } catch (const std::bad_alloc&) {
    BigVector<LinkCap>().swap(nodeCellCaps_);
    return nullptr;
  }
  nodeCapsReady_.store(true, std::memory_order_release);
  return nodeCellCaps_.data();
}

const int32_t* TQXnetBase::CellRings(bool nodes) const {
  if (cellRingsReady_.load(std::memory_order_acquire)) return nodes ? nodeRings_.data() : linkRings_.data();
  std::lock_guard<std::mutex> g(linkCapLock_);
  if (!cellRingsReady_.load(std::memory_order_acquire)) {
    const int32_t nx = grid_.nx, ny = grid_.ny;
    const size_t cells = static_cast<size_t>(grid_.cells);
    // farther than any ring of the grid, and no overflow when one is added
    const int32_t far = std::max(nx, ny) + 1;
    try {
      nodeRings_.assign(cells, far);
      linkRings_.assign(cells, far);
    } catch (const std::bad_alloc&) {
      BigVector<int32_t>().swap(nodeRings_);
      BigVector<int32_t>().swap(linkRings_);
      return nullptr;
    }
    for (size_t c = 0; c < cells; ++c) {
      if (cellStart_[c] < cellNodes_[c]) linkRings_[c] = 0;
      for (uint32_t k = cellNodes_[c], e = cellStart_[c + 1]; k < e; ++k)
        if (entries_[k] > linkMax_) {
          nodeRings_[c] = 0;
          break;
        }
    }
    // The distance in rings by two passes over the grid, each taking the neighbours already
    // passed: exact for this measure, where every one of the eight neighbours is one ring away.
    for (BigVector<int32_t>* rings : {&nodeRings_, &linkRings_}) {
      int32_t* d = rings->data();
      auto at = [&](int32_t i, int32_t j) -> int32_t& {
        return d[static_cast<size_t>(i) * static_cast<size_t>(ny) + static_cast<size_t>(j)];
      };
      for (int32_t i = 0; i < nx; ++i)
        for (int32_t j = 0; j < ny; ++j) {
          int32_t v = at(i, j);
          if (i > 0) {
            if (j > 0) v = std::min(v, at(i - 1, j - 1) + 1);
            v = std::min(v, at(i - 1, j) + 1);
            if (j + 1 < ny) v = std::min(v, at(i - 1, j + 1) + 1);
          }
          if (j > 0) v = std::min(v, at(i, j - 1) + 1);
          at(i, j) = v;
        }
      for (int32_t i = nx - 1; i >= 0; --i)
        for (int32_t j = ny - 1; j >= 0; --j) {
          int32_t v = at(i, j);
          if (i + 1 < nx) {
            if (j + 1 < ny) v = std::min(v, at(i + 1, j + 1) + 1);
            v = std::min(v, at(i + 1, j) + 1);
            if (j > 0) v = std::min(v, at(i + 1, j - 1) + 1);
          }
          if (j + 1 < ny) v = std::min(v, at(i, j + 1) + 1);
          at(i, j) = v;
        }
    }
    cellRingsReady_.store(true, std::memory_order_release);
  }
  return nodes ? nodeRings_.data() : linkRings_.data();
}

void TQXnetBase::DropLinkCaps() {
  std::lock_guard<std::mutex> g(linkCapLock_);
  linkCapsReady_.store(false, std::memory_order_release);
  nodeCapsReady_.store(false, std::memory_order_release);
  cellRingsReady_.store(false, std::memory_order_release);
  BigVector<LinkCap>().swap(linkCaps_);
  BigVector<LinkCap>().swap(cellCaps_);
  BigVector<LinkCap>().swap(nodeCellCaps_);
  BigVector<int32_t>().swap(nodeRings_);
  BigVector<int32_t>().swap(linkRings_);
}

uint64_t TQXnetBase::LinkCapBytes() const {
  std::lock_guard<std::mutex> g(linkCapLock_);
  return (linkCaps_.capacity() + cellCaps_.capacity() + nodeCellCaps_.capacity()) * sizeof(LinkCap) +
         (nodeRings_.capacity() + linkRings_.capacity()) * sizeof(int32_t);
}

// ---------------------------------------------------------------- checks

bool TQXnetBase::InsideWindow(double x, double y) const {
  if (coordinateWindow_ < 0) return true;
  return x >= window_[0] && x <= window_[2] && y >= window_[1] && y <= window_[3];
}

int32_t TQXnetBase::CheckSearchPoint(double x, double y) const {
  if (!std::isfinite(x) || !std::isfinite(y)) return err::OutOfBounds;
  if (!InsideWindow(x, y)) return err::OutsideWindow;
  if (coord_ == LatLong && (x < -180 || x > 180 || y < -90 || y > 90)) return err::OutOfBounds;
  return err::NoError;
}

// ---------------------------------------------------------------- searches

int32_t TQXnetBase::Coordinate2Node(double x, double y, int32_t& node, double& distance) const {
  node = 0;
  distance = 1e38;
  if (!loaded_) return err::NotLoaded;
  if (!spatialLoaded_) return err::NoSpatialIndex;
  std::shared_lock<std::shared_mutex> lock(netLock_);
  if (int32_t rc = CheckSearchPoint(x, y); rc != 0) return rc;
  try {
    SpatialSearchRun run(*this, x, y);
    const bool ll = run.IsLatLong();
    const double px = ll ? x * kRad : x, py = ll ? y * kRad : y;
    int32_t best = 0;
    double bestD = kInf;
    // LatLong: a cell whose nodes all lie farther than the best so far (by the straight distance
    // between unit vectors, with a slack for the rounding of the bound) is passed over, and so is
    // a node whose latitude or longitude part alone exceeds the best.
    const LinkCap* caps = ll ? NodeCellCaps() : nullptr;
    const Vec3 p3 = ll ? Unit({x, y}) : Vec3{};
    double chord = kInf, latLimit = kInf, lonHalf = kInf, termLimit = kInf, cosLowest = 0;
    const double cosPy = std::cos(py);
    auto beyond = [&](const LinkCap& k) {
      const double limit = chord + k.reach, dx = p3.x - k.x, dy = p3.y - k.y, dz = p3.z - k.z;
      return dx * dx + dy * dy + dz * dz > limit * limit;
    };
    const int32_t ny = grid_.ny;
    const int32_t* rings = CellRings(true);
    auto measure = [&](int32_t i, int32_t j) {
      const size_t c = static_cast<size_t>(i) * static_cast<size_t>(ny) + static_cast<size_t>(j);
      // a cell with no node (its ring distance above 0) holds nothing to measure
      if ((rings && rings[c] != 0) || !run.s->Visit(c)) return;
      if (caps && best != 0 && beyond(caps[c])) return;
      for (uint32_t k = cellNodes_[c], e = cellStart_[c + 1]; k < e; ++k) {
        const int32_t v = entries_[k];
        if (v <= linkMax_) continue;
        const int32_t n = v - linkMax_;
        if (nodeIgnore_.Get(n)) continue;
        double d;
        if (ll) {
          const double ny2 = RawY(n) * kRad, nx2 = RawX(n) * kRad;
          if (std::fabs(py - ny2) > latLimit) continue;
          const double u = std::fabs(px - nx2) / 2;
          if (u > lonHalf && u < kPi - lonHalf) continue;
          // inside the box: the haversine term itself, from below (sin z >= z - z^3 / 6)
          const double v = std::fabs(py - ny2) / 2, w = std::min(u, kPi - u);
          const double sv = v - v * v * v / 6, sw = w - w * w * w / 6;
          if (sv * sv + cosLowest * sw * sw > termLimit) continue;
          d = CentralAngleFrom(px, py, cosPy, nx2, ny2);
        } else {
          const double dx = RawX(n) - px, dy = RawY(n) - py;
          d = std::sqrt(dx * dx + dy * dy);
          if (!std::isfinite(d)) {  // a point very far away: the squares overflow
            const long double lx = static_cast<long double>(RawX(n)) - px, ly = static_cast<long double>(RawY(n)) - py;
            d = static_cast<double>(std::sqrt(lx * lx + ly * ly));
          }
        }
        // The first node met is a candidate whatever its distance, so that a search always ends
        // with one unless every node is excluded.
        if (d < bestD || best == 0) {
          bestD = d;
          best = n;
          if (ll) {
            latLimit = bestD * (1 + 1e-9) + 1e-15;
            const double angle = bestD + 1e-7;
            chord = angle < 3 ? 2 * std::sin(angle / 2) : kInf;
            // The longitude part of the haversine term with the smallest cosine of latitude that
            // the latitude limit leaves must stay below the best's whole term.
            const double widest = std::fabs(py) + latLimit;
            const double cosLow = widest < 1.5 ? cosPy * std::cos(widest) * (1 - 1e-12) : 0;
            const double sh = std::sin(bestD / 2), h = sh * sh * (1 + 1e-12);
            lonHalf = cosLow > 0 && h < 0.25 * cosLow ? std::asin(std::sqrt(h / cosLow)) * (1 + 1e-9) + 1e-15 : kInf;
            cosLowest = cosLow;
            termLimit = h * (1 + 1e-9);
          }
        }
      }
    };
    if (!run.Rings(rings, measure, [&] { return best != 0; })) return err::NoLink;
    if (bestD > 0 || !ll) run.Refine(ll ? bestD * kDeg : bestD, measure);
    node = best;
    distance = AirDistPos(x, y, RawX(best), RawY(best));
    return err::NoError;
  } catch (const std::bad_alloc&) {
    return err::General;
  }
}

int32_t TQXnetBase::Coordinate2Location(double x, double y, int32_t& link, double& percent, int32_t& side,
                                        double& distance, double& snapX, double& snapY) const {
  link = 0;
  percent = 0;
  side = 0;
  snapX = snapY = 0;
  distance = 1e38;
  if (!loaded_) return err::NotLoaded;
  if (!spatialLoaded_) return err::NoSpatialIndex;
  if (!coord3Reader_.IsOpen()) return err::NoCoord3;
  std::shared_lock<std::shared_mutex> lock(netLock_);
  if (int32_t rc = CheckSearchPoint(x, y); rc != 0) return rc;
  try {
    SpatialSearchRun run(*this, x, y);
    const bool ll = run.IsLatLong();
    const TFloatPoint p{x, y};
    const Vec3 p3 = Unit(p);
    int32_t bestLink = 0, bestSide = 0, error = 0;
    double bestD = kInf, bestPercent = 0;
    TFloatPoint bestSnap{};
    Projection pr{};
    // LatLong: the segment holding the best
    struct {
      TFloatPoint a, b;
      SphereProjection r;
    } bestArc{};
    SphereProjection sp{};
    int32_t bestHit = -1;
    double bestHitAlong = 0;
    // LatLong: what cannot come nearer than the best so far is not measured. The tests compare
    // straight (chord) distances between unit vectors, which grow with the angle: the chord of
    // the best distance plus a slack that covers the rounding of the bounds themselves.
    const LinkCap* caps = ll ? LinkCaps() : nullptr;
    constexpr double kSlack = 1e-7;
    double chord = kInf;
    auto tighten = [&] {
      const double angle = bestD / kEarthRadiusKm + kSlack;
      chord = angle < 3 ? 2 * std::sin(angle / 2) : kInf;
    };
    auto square = [](double x, double y, double z) { return x * x + y * y + z * z; };
    // Nothing on a link is nearer than its cap's centre less the cap's reach; the same for the
    // cap around a cell's links.
    auto beyond = [&](const LinkCap& k) {
      const double limit = chord + k.reach;
      return square(p3.x - k.x, p3.y - k.y, p3.z - k.z) > limit * limit;
    };
    const LinkCap* cellCaps = caps ? cellCaps_.data() : nullptr;
    // Nothing on a great-circle arc is nearer than its midpoint less the midpoint's distance to
    // its ends.
    auto arcBeyond = [&](const Vec3& a3, const Vec3& b3) {
      const Vec3 m{a3.x + b3.x, a3.y + b3.y, a3.z + b3.z};
      const double mn = Norm(m);
      if (!(mn > 1e-6)) return false;  // (nearly) antipodal ends
      const Vec3 c{m.x / mn, m.y / mn, m.z / mn};
      const double limit = chord + std::sqrt(square(a3.x - c.x, a3.y - c.y, a3.z - c.z));
      return square(p3.x - c.x, p3.y - c.y, p3.z - c.z) > limit * limit;
    };
    auto measureLink = [&](int32_t l) {
      const LinkEnds e = ends_[static_cast<size_t>(l)];
      if (e.from == 0 || !(length_[l] > 0)) return;  // skipped objects and links of no length
      if (caps && bestLink != 0 && beyond(caps[static_cast<size_t>(l)])) return;
      const double* inner = nullptr;
      const int32_t n = coord3Reader_.InnerPoints(l, inner, run.s->points);
      if (n < 0) {
        error = n;
        return;
      }
      const TFloatPoint from{RawX(e.from), RawY(e.from)};
      auto point = [&](int32_t i) {
        return i < n ? TFloatPoint{inner[2 * i], inner[2 * i + 1]} : TFloatPoint{RawX(e.to), RawY(e.to)};
      };
      if (ll) {
        // Segments are measured only where they may win; the running length is summed at the
        // end, and only for the link that holds the best.
        TFloatPoint a = from;
        Vec3 a3{};
        bool haveA3 = false;
        int32_t hit = -1;
        double hitAlong = 0;
        for (int32_t i = 0; i <= n; ++i) {
          const TFloatPoint b = point(i);
          bool beyond = false, haveB3 = false;
          Vec3 b3{};
          if (bestLink != 0 && chord < kInf) {
            if (!haveA3) a3 = Unit(a);
            haveA3 = true;
            b3 = Unit(b);
            haveB3 = true;
            beyond = arcBeyond(a3, b3);
          }
          if (!beyond) {
            ProjectSphere(p, p3, a, b, sp, haveA3 ? &a3 : nullptr, haveB3 ? &b3 : nullptr);
            if (sp.dist < bestD || bestLink == 0) {
              bestD = sp.dist;
              bestLink = l;
              // its side and nearest point once it has won
              bestArc = {a, b, sp};
              hit = i;
              hitAlong = sp.along;
              tighten();
            }
          }
          a = b;
          a3 = b3;
          haveA3 = haveB3;
        }
        if (hit >= 0) {
          // its points, for the running length once it has won
          std::vector<TFloatPoint>& kept = run.s->bestPoints;
          kept.clear();
          kept.push_back(from);
          for (int32_t i = 0; i <= n; ++i) kept.push_back(point(i));
          bestHit = hit;
          bestHitAlong = hitAlong;
        }
        return;
      }
      TFloatPoint a = from;
      double running = 0, alongLink = 0;
      bool holds = false;
      for (int32_t i = 0; i <= n; ++i) {
        const TFloatPoint b = point(i);
        // A segment whose bounding box lies farther than the best so far cannot win; only its
        // length counts.
        const double gx = std::max({0.0, std::min(p.x - a.x, p.x - b.x), std::min(a.x - p.x, b.x - p.x)});
        const double gy = std::max({0.0, std::min(p.y - a.y, p.y - b.y), std::min(a.y - p.y, b.y - p.y)});
        if (bestLink != 0 && gx * gx + gy * gy > bestD * bestD * (1 + 1e-9)) {
          const double ex = b.x - a.x, ey = b.y - a.y;
          running += std::sqrt(ex * ex + ey * ey);
          a = b;
          continue;
        }
        ProjectPlanar(p, a, b, pr);
        if (pr.dist < bestD || bestLink == 0) {
          bestD = pr.dist;
          bestLink = l;
          bestSide = pr.side;
          bestSnap = pr.foot;
          alongLink = running + pr.along;
          holds = true;
        }
        running += pr.length;
        a = b;
      }
      if (holds) bestPercent = running > 0 ? std::min(1.0, alongLink / running) : 0.0;
    };
    const int32_t ny = grid_.ny;
    const int32_t* rings = CellRings(false);
    auto measure = [&](int32_t i, int32_t j) {
      const size_t c = static_cast<size_t>(i) * static_cast<size_t>(ny) + static_cast<size_t>(j);
      // a cell with no link (its ring distance above 0) holds nothing to measure
      if (error != 0 || (rings && rings[c] != 0) || !run.s->Visit(c)) return;
      // A cell whose links all lie beyond the best stays so, as the best only comes nearer: its
      // links need not even be marked seen, since wherever they are met again they are passed
      // over just the same.
      if (cellCaps && bestLink != 0 && beyond(cellCaps[c])) return;
      // The links of a cell come first; its first node ends them.
      for (uint32_t k = cellStart_[c], e = cellNodes_[c]; k < e && error == 0; ++k) {
        const int32_t l = entries_[k];
        if (locationIgnore_.Get(l) || !run.s->See(l)) continue;
        measureLink(l);
      }
    };
    const bool found = run.Rings(rings, measure, [&] { return bestLink != 0 || error != 0; });
    if (error != 0) return error;
    if (!found) return err::NoLink;
    if (bestD > 0) run.Refine(ll ? bestD / (kEarthRadiusKm * kTwoPi) * 360 : bestD, measure);
    if (error != 0) return error;
    if (ll) {
      bestSide = SphereSide(p, bestArc.a, bestArc.b);
      bestSnap = SphereFoot(bestArc.a, bestArc.b, bestArc.r);
      const std::vector<TFloatPoint>& kept = run.s->bestPoints;
      double running = 0, alongLink = 0;
      for (size_t i = 0; i + 1 < kept.size(); ++i) {
        if (static_cast<int32_t>(i) == bestHit) alongLink = running + bestHitAlong;
        running += AngleDeg(kept[i], kept[i + 1]) * kEarthRadiusKm;
      }
      bestPercent = running > 0 ? std::min(1.0, alongLink / running) : 0.0;
    }
    link = bestLink;
    percent = bestPercent;
    side = bestSide;
    snapX = bestSnap.x;
    snapY = bestSnap.y;
    if (ll)
      distance = bestD * resultFactor_;
    else
      distance = bestD == 0 ? 0 : AirDistPos(x, y, snapX, snapY);
    return err::NoError;
  } catch (const std::bad_alloc&) {
    return err::General;
  }
}

int32_t TQXnetBase::Coordinate2LocationSimple(double x, double y, int32_t& link, double& percent) const {
  int32_t side;
  double distance, sx, sy;
  const int32_t rc = Coordinate2Location(x, y, link, percent, side, distance, sx, sy);
  if (!(percent > 0))
    percent = 0.00001;
  else if (percent >= 1)
    percent = 0.99999;
  return rc;
}

// ---------------------------------------------------------------- ignore sets

void TQXnetBase::Coordinate2LocationIgnoreSet(int32_t link) {
  if (!loaded_ || !CheckLink(link) || !spatialLoaded_) return;
  std::unique_lock<std::shared_mutex> lock(netLock_);
  locationIgnore_.Set(link);
}

void TQXnetBase::Coordinate2LocationIgnoreReset(int32_t link) {
  if (!loaded_ || !CheckLink(link) || !spatialLoaded_) return;
  std::unique_lock<std::shared_mutex> lock(netLock_);
  locationIgnore_.Reset(link);
}

bool TQXnetBase::Coordinate2LocationIgnoreGet(int32_t link) const {
  if (!loaded_ || !CheckLink(link) || !spatialLoaded_) return false;
  std::shared_lock<std::shared_mutex> lock(netLock_);
  return locationIgnore_.Get(link);
}

void TQXnetBase::Coordinate2NodeIgnoreUpdate(int32_t type) {
  if (!loaded_ || !spatialLoaded_ || (type != 1 && type != 2)) return;
  std::unique_lock<std::shared_mutex> lock(netLock_);
  if (type == 1) {
    for (int32_t n = 1; n <= nodeMax_; ++n) {
      bool all = true;
      for (int64_t s = firstSlot_[static_cast<size_t>(n)]; s < firstSlot_[static_cast<size_t>(n) + 1] && all; ++s)
        all = locationIgnore_.Get(std::abs(adj_[static_cast<size_t>(s)]));
      if (all) nodeIgnore_.Set(n);
    }
  } else {
    for (int32_t l = 1; l <= linkMax_; ++l) {
      const LinkEnds e = ends_[static_cast<size_t>(l)];
      if (e.from == 0 || !locationIgnore_.Get(l)) continue;
      nodeIgnore_.Set(e.from);
      nodeIgnore_.Set(e.to);
    }
  }
}

}  // namespace qx
