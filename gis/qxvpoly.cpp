#include "gis/qxvpoly.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <string>
#include <unordered_map>

#include "gis/qxgeometry.h"
#include "gis/qxgiswriter.h"
#include "gis/qxvoronoi.h"

namespace qx {

// ---------------------------------------------------------------- ring utilities

bool PointInRing(const TSegments& ring, double x, double y) {
  bool inside = false;
  const int32_t n = ring.Count;
  if (n < 0) return false;
  const auto& p = ring.Points;
  for (int32_t i = 0, j = n; i <= n; j = i++) {
    const TFloatPoint& a = p[static_cast<size_t>(j)];
    const TFloatPoint& b = p[static_cast<size_t>(i)];
    if ((a.y <= y && y < b.y) || (b.y <= y && y < a.y)) {
      const double cx = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
      if (cx > x) inside = !inside;
    }
  }
  return inside;
}

bool IsClockwise(const TSegments& ring) {
  const int32_t n = ring.Count;
  if (n < 1) return true;
  const auto& p = ring.Points;
  int32_t c = 0;
  for (int32_t i = 1; i <= n; ++i) {
    const TFloatPoint& q = p[static_cast<size_t>(i)];
    const TFloatPoint& best = p[static_cast<size_t>(c)];
    if (q.y < best.y || (q.y == best.y && q.x > best.x)) c = i;
  }
  // The last point repeats the first: the ring's distinct vertices are 0..n-1.
  if (c == n) c = 0;
  const int32_t prev = (c + n - 1) % n, next = (c + 1) % n;
  const TFloatPoint &pc = p[static_cast<size_t>(c)], &pp = p[static_cast<size_t>(prev)], &pn = p[static_cast<size_t>(next)];
  const double z = (pc.x - pp.x) * (pn.y - pc.y) - (pc.y - pp.y) * (pn.x - pc.x);
  if (z != 0) return z < 0;
  // A repeated or straight corner tells nothing about the turn: the signed area decides.
  double area = 0;
  for (int32_t i = 0; i < n; ++i) {
    const TFloatPoint &a = p[static_cast<size_t>(i)], &b = p[static_cast<size_t>(i) + 1];
    area += a.x * b.y - b.x * a.y;
  }
  return area <= 0;
}

void ReversePart(TSegments& part) {
  if (part.Count > 0) std::reverse(part.Points.begin(), part.Points.begin() + part.Count + 1);
  std::swap(part.StartValue, part.EndValue);
  std::swap(part.StartFlag, part.EndFlag);
  std::swap(part.StartRef, part.EndRef);
}

bool SegmentCrossesPart(const TSegments& part, double x1, double y1, double x2, double y2) {
  const double dx = x2 - x1, dy = y2 - y1;
  for (int32_t i = 0; i < part.Count; ++i) {
    const TFloatPoint& a = part.Points[static_cast<size_t>(i)];
    const TFloatPoint& b = part.Points[static_cast<size_t>(i) + 1];
    const double ex = b.x - a.x, ey = b.y - a.y;
    const double d = dx * ey - dy * ex;
    if (d == 0) continue;
    const double t = ((a.x - x1) * ey - (a.y - y1) * ex) / d;
    const double u = ((a.x - x1) * dy - (a.y - y1) * dx) / d;
    if (t >= 0 && t <= 1 && u >= 0 && u <= 1) return true;
  }
  return false;
}

namespace {
constexpr uint32_t kRamp[76] = {
    0xFFFFC0, 0xFFF29A, 0xFFE673, 0xFFD94D, 0xFFCD26, 0xFFC000, 0xFFB300, 0xFFA600, 0xFF9A00, 0xFF8D00,
    0xFF8000, 0xFF7300, 0xFF6600, 0xFF5A00, 0xFF4D00, 0xFF4000, 0xFF3333, 0xFF2666, 0xFF1A99, 0xFF0DCC,
    0xFF00FF, 0xF20DFF, 0xE61AFF, 0xD926FF, 0xCD33FF, 0xC040FF, 0xB34DFF, 0xA65AFF, 0x9A66FF, 0x8D73FF,
    0x8080FF, 0x738DFF, 0x669AFF, 0x5AA6FF, 0x4DB3FF, 0x40C0FF, 0x33CDFF, 0x26D9FF, 0x1AE6FF, 0x0DF2FF,
    0x00FFFF, 0x00FFE6, 0x00FFCC, 0x00FFB3, 0x00FF99, 0x00FF80, 0x00F280, 0x00E680, 0x00D980, 0x00CD80,
    0x00C080, 0x00BA66, 0x00B34D, 0x00AD33, 0x00A61A, 0x00A000, 0x109C00, 0x209800, 0x309400, 0x409000,
    0x508C00, 0x608800, 0x708400, 0x808000, 0x907C00, 0xA07800, 0x9E7200, 0x9B6C00, 0x996600, 0x966000,
    0x945A00, 0x8D5400, 0x864E00, 0x7E4800, 0x774200, 0x703C00};
}  // namespace

uint32_t CostRampColour(int32_t index) { return kRamp[std::clamp(index, 0, 75)]; }

// ---------------------------------------------------------------- vertex tree

TVXytree::Node* TVXytree::FindOrAdd(double x, double y) {
  Node** link = &root_;
  while (Node* node = *link) {
    const bool xClose = std::fabs(node->x - x) < xTol_;
    if (xClose && std::fabs(node->y - y) < yTol_) return node;
    link = (x < node->x || (xClose && y < node->y)) ? &node->left : &node->right;
  }
  nodes_.push_back(Node{x, y, nullptr, nullptr});
  *link = &nodes_.back();
  return *link;
}

// ---------------------------------------------------------------- cells

TVP1::TVP1(TVoronoi& voronoi)
    : v_(voronoi),
      tree_((voronoi.MaxX - voronoi.MinX) / 1e12, (voronoi.MaxY - voronoi.MinY) / 1e12),
      vertices_(static_cast<size_t>(std::max(voronoi.SiteCount, 0))) {}

void TVP1::AddVertex(int32_t site, double x, double y) {
  const double cost = v_.SiteCost[static_cast<size_t>(site)];
  if (v_.CostLimit != 0 && cost > v_.CostLimit) return;
  TVXytree::Node* node = tree_.FindOrAdd(x, y);
  auto& list = vertices_[static_cast<size_t>(site)];
  if (std::find(list.begin(), list.end(), node) == list.end()) list.push_back(node);
  if (cost < 1e36) largest_ = std::max(largest_, cost);
  smallest_ = std::min(smallest_, cost);
}

void TVP1::Build() {
  const int32_t n = v_.SiteCount;
  if (n <= 0) return;
  const TFloatPoint corners[4] = {{v_.ClipMinX(), v_.ClipMinY()},
                                  {v_.ClipMinX(), v_.ClipMaxY()},
                                  {v_.ClipMaxX(), v_.ClipMaxY()},
                                  {v_.ClipMaxX(), v_.ClipMinY()}};
  for (const TFloatPoint& c : corners) {
    int32_t best = 0;
    double bestD = HUGE_VAL;
    for (int32_t i = 0; i < n; ++i) {
      const double dx = v_.SiteX[static_cast<size_t>(i)] - c.x, dy = v_.SiteY[static_cast<size_t>(i)] - c.y;
      const double d = dx * dx + dy * dy;
      if (d < bestD) {
        bestD = d;
        best = i;
      }
    }
    AddVertex(best, c.x, c.y);
  }
  TGISWrite& w = v_.Writer();
  std::vector<std::pair<double, TVXytree::Node*>> sorted;
  TSegments ring;
  for (int32_t i = 0; i < n; ++i) {
    const auto& list = vertices_[static_cast<size_t>(i)];
    const int32_t id = v_.SiteID[static_cast<size_t>(i)];
    // Fewer than three vertices make no area: such a cell is left out rather than written invalid.
    if (list.size() < 3 || id == 0) continue;
    const double sx = v_.SiteX[static_cast<size_t>(i)], sy = v_.SiteY[static_cast<size_t>(i)];
    sorted.clear();
    for (TVXytree::Node* node : list) sorted.emplace_back(PlanarAngle(node->x - sx, node->y - sy), node);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const double cost = v_.SiteCost[static_cast<size_t>(i)];
    if (v_.ColourCells) {
      w.Pen = TGISPen{1, 1, 0};
      uint32_t colour = 0xFFFFFF;
      if (cost < 1e36 && largest_ != smallest_)
        colour = CostRampColour(static_cast<int32_t>(std::nearbyint((cost - smallest_) * 75 / (largest_ - smallest_))));
      w.Brush = MakeBrush(colour);
    }
    // Where four or more sites share a circle the sweep leaves edges of no length, whose two ends
    // may differ in the last bits and escape the tree: such twins are one vertex.
    ring.Points.clear();
    for (const auto& [angle, node] : sorted) {
      const TFloatPoint q{node->x, node->y};
      if (!ring.Points.empty() && tree_.Near(ring.Points.back(), q)) continue;
      ring.Points.push_back(q);
    }
    while (ring.Points.size() > 1 && tree_.Near(ring.Points.back(), ring.Points.front())) ring.Points.pop_back();
    if (ring.Points.size() < 3) continue;
    ring.Points.push_back(ring.Points.front());
    ring.Count = static_cast<int32_t>(ring.Points.size()) - 1;
    if (!IsClockwise(ring)) ReversePart(ring);
    SmoothPolyline(ring, v_.SmoothIterations, v_.SmoothDivisor, v_.SmoothAngleMode, v_.SmoothAngle);
    w.BeginObjectAuto(1, std::to_string(id) + "," + GISFloatToStr(cost));
    w.WritePartAuto(0, ring);
  }
}

// ---------------------------------------------------------------- band tracing

namespace {

struct Frame {
  double x0, x1, y0, y1, W, H, P, t;
  bool Match(const TFloatPoint& a, const TFloatPoint& b) const {
    return std::fabs(a.x - b.x) < t && std::fabs(a.y - b.y) < t;
  }
  // Side code and clockwise position from the lower-left corner.
  void Position(const TFloatPoint& p, uint8_t& side, double& pos) const {
    if (std::fabs(p.x - x0) < t) {
      side = 1;
      pos = p.y - y0;
    } else if (std::fabs(p.y - y1) < t) {
      side = 2;
      pos = H + (p.x - x0);
    } else if (std::fabs(p.x - x1) < t) {
      side = 3;
      pos = H + W + (y1 - p.y);
    } else if (std::fabs(p.y - y0) < t) {
      side = 4;
      pos = 2 * H + W + (x1 - p.x);
    } else {
      side = 0;
      pos = 2 * P;
    }
  }
  // Appends the frame corners passed on the way from (side a, pos pa) to (side b, pos pb).
  void AddCorners(TSegments& ring, uint8_t sa, double pa, uint8_t sb, double pb, int dir) const {
    if (sa == 0 || sb == 0) return;
    const double cpos[4] = {0, H, H + W, 2 * H + W};
    const TFloatPoint cpt[4] = {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};
    auto add = [&](int i) {
      ring.EnsureCapacity(ring.Count + 1);
      ring.Points[static_cast<size_t>(++ring.Count)] = cpt[i];
    };
    if (sa == sb) {
      const bool around = dir > 0 ? pb < pa : pb > pa;
      if (!around) return;
      const int start = dir > 0 ? (sa % 4) : (sa - 1);  // first corner after side sa in walking order
      for (int k = 0; k < 4; ++k) add(dir > 0 ? (start + k) % 4 : ((start - k) % 4 + 4) % 4);
      return;
    }
    if (dir > 0) {
      if (pb > pa) {
        for (int i = 0; i < 4; ++i)
          if (cpos[i] > pa && cpos[i] < pb) add(i);
      } else {
        for (int i = 0; i < 4; ++i)
          if (cpos[i] > pa) add(i);
        for (int i = 0; i < 4; ++i)
          if (cpos[i] < pb && (i > 0 || pb > 0)) add(i);
      }
    } else {
      if (pb < pa) {
        for (int i = 3; i >= 0; --i)
          if (cpos[i] < pa && cpos[i] > pb) add(i);
      } else {
        for (int i = 3; i >= 0; --i)
          if (cpos[i] < pa && (i > 0 || pa > 0)) add(i);
        for (int i = 3; i >= 1; --i)
          if (cpos[i] > pb) add(i);
      }
    }
  }
};

// By value: p may be a point of the ring itself, which the growth below can move.
void Append(TSegments& ring, TFloatPoint p) {
  ring.EnsureCapacity(ring.Count + 1);
  ring.Points[static_cast<size_t>(++ring.Count)] = p;
}

// Grid of edge ends by the matching tolerance, so that chaining does not compare every pair.
class EndIndex {
 public:
  EndIndex(const std::vector<TVP2::TEdge>& edges, const Frame& f) : edges_(edges), f_(f) {
    for (size_t i = 0; i < edges.size(); ++i) {
      cells_[Key(edges[i].x1, edges[i].y1)].push_back(static_cast<int32_t>(i));
      cells_[Key(edges[i].x2, edges[i].y2)].push_back(static_cast<int32_t>(i));
    }
  }
  // The edge not taken that continues the chain at p (coming from q): the lowest-numbered edge
  // with an end matching p, as long as there is only one. Where several boundaries meet at one
  // vertex (sites sharing a circle), the edge next to the incoming one counterclockwise, so that
  // the rings through that vertex touch instead of crossing; edges of no length there go first.
  // `second` tells which end matched (the first end wins when both do).
  int32_t Find(const TFloatPoint& p, const TFloatPoint* q, const std::vector<char>& taken, bool& second) const {
    found_.clear();
    const auto [kx, ky] = Cell(p.x, p.y);
    for (int64_t dx = -1; dx <= 1; ++dx)
      for (int64_t dy = -1; dy <= 1; ++dy) {
        auto it = cells_.find(Pack(kx + dx, ky + dy));
        if (it == cells_.end()) continue;
        for (int32_t e : it->second) {
          if (taken[static_cast<size_t>(e)]) continue;
          const TVP2::TEdge& g = edges_[static_cast<size_t>(e)];
          if (f_.Match({g.x1, g.y1}, p) || f_.Match({g.x2, g.y2}, p)) found_.push_back(e);
        }
      }
    if (found_.empty()) return -1;
    std::sort(found_.begin(), found_.end());
    found_.erase(std::unique(found_.begin(), found_.end()), found_.end());
    int32_t best = found_[0];
    if (found_.size() > 1 && q) {
      const double back = PlanarAngle(q->x - p.x, q->y - p.y);
      double bestTurn = HUGE_VAL;
      for (int32_t e : found_) {
        const TVP2::TEdge& g = edges_[static_cast<size_t>(e)];
        const bool firstHere = f_.Match({g.x1, g.y1}, p);
        const TFloatPoint far = firstHere ? TFloatPoint{g.x2, g.y2} : TFloatPoint{g.x1, g.y1};
        double turn = -1;  // no length: take it first
        if (!f_.Match(far, p)) {
          turn = PlanarAngle(far.x - p.x, far.y - p.y) - back;
          while (turn <= 0) turn += 360;
          while (turn > 360) turn -= 360;
        }
        if (turn < bestTurn) {
          bestTurn = turn;
          best = e;
        }
      }
    }
    const TVP2::TEdge& g = edges_[static_cast<size_t>(best)];
    second = !f_.Match({g.x1, g.y1}, p);
    return best;
  }

 private:
  std::pair<int64_t, int64_t> Cell(double x, double y) const {
    return {static_cast<int64_t>(std::floor((x - f_.x0) / f_.t)), static_cast<int64_t>(std::floor((y - f_.y0) / f_.t))};
  }
  static uint64_t Pack(int64_t a, int64_t b) {
    return static_cast<uint64_t>(a) * 0x9E3779B97F4A7C15ULL ^ (static_cast<uint64_t>(b) + 0x632BE59BD9B4E019ULL);
  }
  uint64_t Key(double x, double y) const {
    const auto [a, b] = Cell(x, y);
    return Pack(a, b);
  }
  const std::vector<TVP2::TEdge>& edges_;
  const Frame& f_;
  std::unordered_map<uint64_t, std::vector<int32_t>> cells_;
  mutable std::vector<int32_t> found_;
};

// Joins the chains that begin on the frame along it; `a` chooses which frame pieces between
// consecutive ends lie inside the band.
void JoinAlongFrame(std::vector<TSegments>& chains, int32_t R, int a, const Frame& f) {
  const int32_t ends = 2 * R;
  std::vector<int32_t> chainAt(static_cast<size_t>(ends) + 1, -1);
  for (int32_t c = 0; c < R; ++c) {
    chainAt[static_cast<size_t>(chains[static_cast<size_t>(c)].StartRef)] = c;
    chainAt[static_cast<size_t>(chains[static_cast<size_t>(c)].EndRef)] = c;
  }
  std::vector<char> taken(static_cast<size_t>(ends) + 1, 0);
  auto turnToBegin = [&](TSegments& chain, int32_t rank) {
    if (chain.StartRef != rank) ReversePart(chain);
  };
  std::vector<TSegments> rings;
  for (int32_t s = 1; s <= ends; ++s) {
    if (taken[static_cast<size_t>(s)]) continue;
    TSegments& first = chains[static_cast<size_t>(chainAt[static_cast<size_t>(s)])];
    turnToBegin(first, s);
    taken[static_cast<size_t>(first.StartRef)] = taken[static_cast<size_t>(first.EndRef)] = 1;
    TSegments ring = first;
    first.Count = 0;
    int32_t e = static_cast<int32_t>(ring.EndRef);
    int dir = 1;
    for (;;) {
      dir = (e % 2 == a) ? 1 : -1;
      int32_t r = e + dir;
      if (r > ends) r = 1;
      if (r < 1) r = ends;
      if (r == s || taken[static_cast<size_t>(r)]) break;
      TSegments& next = chains[static_cast<size_t>(chainAt[static_cast<size_t>(r)])];
      turnToBegin(next, r);
      taken[static_cast<size_t>(next.StartRef)] = taken[static_cast<size_t>(next.EndRef)] = 1;
      f.AddCorners(ring, ring.EndFlag, ring.EndValue, next.StartFlag, next.StartValue, dir);
      for (int32_t k = 0; k <= next.Count; ++k) Append(ring, next.Points[static_cast<size_t>(k)]);
      next.Count = 0;
      ring.EndFlag = next.EndFlag;
      ring.EndValue = next.EndValue;
      e = static_cast<int32_t>(next.EndRef);
    }
    f.AddCorners(ring, ring.EndFlag, ring.EndValue, ring.StartFlag, ring.StartValue, dir);
    if (!f.Match(ring.Points[static_cast<size_t>(ring.Count)], ring.Points[0])) Append(ring, ring.Points[0]);
    rings.push_back(std::move(ring));
  }
  // The frame rings take the places of the open chains; closed chains stay behind them.
  for (int32_t c = 0; c < R; ++c)
    chains[static_cast<size_t>(c)] = c < static_cast<int32_t>(rings.size()) ? std::move(rings[static_cast<size_t>(c)])
                                                                           : TSegments{};
  for (int32_t c = static_cast<int32_t>(rings.size()); c < R; ++c) chains[static_cast<size_t>(c)].Count = 0;
}

bool Inside(const std::vector<TSegments>& rings, double x, double y) {
  int32_t count = 0;
  for (const TSegments& r : rings)
    if (r.Count > 0 && PointInRing(r, x, y)) ++count;
  return count % 2 == 1;
}

// One representative per vertex: points within the tolerance of one already seen become it, so
// that rings meeting at a vertex meet at exactly the same coordinates.
class Snapper {
 public:
  explicit Snapper(const Frame& f) : f_(f) {}
  TFloatPoint operator()(const TFloatPoint& p) {
    const int64_t a = static_cast<int64_t>(std::floor((p.x - f_.x0) / f_.t));
    const int64_t b = static_cast<int64_t>(std::floor((p.y - f_.y0) / f_.t));
    for (int64_t dx = -1; dx <= 1; ++dx)
      for (int64_t dy = -1; dy <= 1; ++dy) {
        auto it = cells_.find(Key(a + dx, b + dy));
        if (it == cells_.end()) continue;
        for (const TFloatPoint& q : it->second)
          if (f_.Match(p, q)) return q;
      }
    cells_[Key(a, b)].push_back(p);
    return p;
  }

 private:
  static uint64_t Key(int64_t a, int64_t b) {
    return static_cast<uint64_t>(a) * 0x9E3779B97F4A7C15ULL ^ (static_cast<uint64_t>(b) + 0x632BE59BD9B4E019ULL);
  }
  const Frame& f_;
  std::unordered_map<uint64_t, std::vector<TFloatPoint>> cells_;
};

// Splits a closed ring that passes one vertex twice (where several boundaries meet at one
// vertex) into rings that only touch there: a ring may not touch itself, rings may touch each other.
void SplitAtRepeatedVertices(TSegments& ring, const Frame& f, std::vector<TSegments>& out) {
  const int32_t n = ring.Count;  // points 0..n-1, point n closes
  std::unordered_map<uint64_t, std::vector<int32_t>> seen;
  auto key = [&](const TFloatPoint& p, int64_t dx, int64_t dy) {
    const int64_t a = static_cast<int64_t>(std::floor((p.x - f.x0) / f.t)) + dx;
    const int64_t b = static_cast<int64_t>(std::floor((p.y - f.y0) / f.t)) + dy;
    return static_cast<uint64_t>(a) * 0x9E3779B97F4A7C15ULL ^ (static_cast<uint64_t>(b) + 0x632BE59BD9B4E019ULL);
  };
  std::vector<TFloatPoint> stack;
  std::vector<int32_t> where;  // stack index of each entry's registration, for unregistering
  auto findOnStack = [&](const TFloatPoint& p) -> int32_t {
    for (int64_t dx = -1; dx <= 1; ++dx)
      for (int64_t dy = -1; dy <= 1; ++dy) {
        auto it = seen.find(key(p, dx, dy));
        if (it == seen.end()) continue;
        for (int32_t j : it->second)
          if (j < static_cast<int32_t>(stack.size()) && f.Match(stack[static_cast<size_t>(j)], p)) return j;
      }
    return -1;
  };
  bool split = false;
  for (int32_t i = 0; i < n; ++i) {
    const TFloatPoint p = ring.Points[static_cast<size_t>(i)];
    const int32_t j = findOnStack(p);
    if (j >= 0) {
      TSegments loop;
      loop.Points.assign(stack.begin() + j, stack.end());
      loop.Points.push_back(stack[static_cast<size_t>(j)]);
      loop.Count = static_cast<int32_t>(loop.Points.size()) - 1;
      if (loop.Count >= 3) out.push_back(std::move(loop));
      stack.resize(static_cast<size_t>(j) + 1);
      split = true;
      continue;
    }
    seen[key(p, 0, 0)].push_back(static_cast<int32_t>(stack.size()));
    stack.push_back(p);
  }
  if (!split) {
    out.push_back(std::move(ring));
    return;
  }
  TSegments rest;
  rest.Points = std::move(stack);
  if (!rest.Points.empty()) rest.Points.push_back(rest.Points.front());
  rest.Count = static_cast<int32_t>(rest.Points.size()) - 1;
  if (rest.Count >= 3) out.push_back(std::move(rest));
}

}  // namespace

void TraceBand(TVP2& band) {
  const std::vector<TVP2::TEdge>& edges = band.edges_;
  if (edges.empty()) return;
  TVoronoi& v = band.v_;
  const int32_t b = band.band_;
  Frame f;
  f.x0 = v.ClipMinX();
  f.x1 = v.ClipMaxX();
  f.y0 = v.ClipMinY();
  f.y1 = v.ClipMaxY();
  f.W = f.x1 - f.x0;
  f.H = f.y1 - f.y0;
  f.P = 2 * f.W + 2 * f.H;
  f.t = std::min(f.W, f.H) / 1e9;
  if (!(f.t > 0)) return;

  // 1. Chains of connected edges.
  std::vector<TSegments> chains;
  {
    EndIndex index(edges, f);
    std::vector<char> taken(edges.size(), 0);
    size_t lowest = 0;
    for (;;) {
      while (lowest < edges.size() && taken[lowest]) ++lowest;
      if (lowest >= edges.size()) break;
      taken[lowest] = 1;
      TSegments chain;
      chain.Points = {{edges[lowest].x1, edges[lowest].y1}, {edges[lowest].x2, edges[lowest].y2}};
      chain.Count = 1;
      auto extend = [&] {
        for (;;) {
          bool second = false;
          const TFloatPoint end = chain.Points[static_cast<size_t>(chain.Count)];
          // The last point before the end that is not the same vertex gives the incoming direction.
          const TFloatPoint* from = nullptr;
          for (int32_t k = chain.Count - 1; k >= 0 && !from; --k)
            if (!f.Match(chain.Points[static_cast<size_t>(k)], end)) from = &chain.Points[static_cast<size_t>(k)];
          const int32_t e = index.Find(end, from, taken, second);
          if (e < 0) return;
          taken[static_cast<size_t>(e)] = 1;
          const TVP2::TEdge& g = edges[static_cast<size_t>(e)];
          Append(chain, second ? TFloatPoint{g.x1, g.y1} : TFloatPoint{g.x2, g.y2});
        }
      };
      extend();
      ReversePart(chain);
      extend();
      // Sites sharing a circle leave Voronoi edges of no length whose ends differ in the last
      // bits; kept, they make the ring double back on itself.
      int32_t kept = 0;
      for (int32_t k = 1; k <= chain.Count; ++k)
        if (!f.Match(chain.Points[static_cast<size_t>(kept)], chain.Points[static_cast<size_t>(k)]))
          chain.Points[static_cast<size_t>(++kept)] = chain.Points[static_cast<size_t>(k)];
      if (kept == 0 && chain.Count > 0) kept = 1;  // a lone edge of no length stays an edge
      chain.Count = kept;
      chains.push_back(std::move(chain));
    }
  }

  Snapper snap(f);
  for (TSegments& c : chains)
    for (int32_t k = 0; k <= c.Count; ++k) c.Points[static_cast<size_t>(k)] = snap(c.Points[static_cast<size_t>(k)]);

  // 2. Frame positions of the chain ends.
  for (TSegments& c : chains) {
    f.Position(c.Points[0], c.StartFlag, c.StartValue);
    f.Position(c.Points[static_cast<size_t>(c.Count)], c.EndFlag, c.EndValue);
    // A chain with only one end on the frame (a gap in the boundary) is joined from that end.
    if (c.StartFlag == 0 && c.EndFlag != 0) ReversePart(c);
    // A loop whose ends meet within the tolerance is closed exactly, as the writers want it.
    if (c.StartFlag == 0 && c.Count > 0 && f.Match(c.Points[0], c.Points[static_cast<size_t>(c.Count)]))
      c.Points[static_cast<size_t>(c.Count)] = c.Points[0];
  }

  std::vector<TFloatPoint> centres;
  if (v.OutputMode == vmode::Classes) {
    for (int32_t i = 0; i < v.SiteCount; ++i)
      if (v.SiteID[static_cast<size_t>(i)] == b) {
        centres.push_back({v.SiteX[static_cast<size_t>(i)], v.SiteY[static_cast<size_t>(i)]});
        break;
      }
  } else {
    const int32_t count = v.CenterCount();
    for (int32_t i = 1; i <= count; ++i) {
      TFloatPoint c;
      v.GetCenter(i, c.x, c.y);
      centres.push_back(c);
    }
  }
  auto someCentreInside = [&](const std::vector<TSegments>& rings) {
    for (const TFloatPoint& c : centres)
      if (Inside(rings, c.x, c.y)) return true;
    return false;
  };

  const bool open = std::any_of(chains.begin(), chains.end(), [](const TSegments& c) { return c.StartFlag != 0; });
  if (open) {
    // 3. Chains that begin on the frame first, in frame order; their ends ranked around the frame.
    std::stable_sort(chains.begin(), chains.end(),
                     [](const TSegments& a, const TSegments& c) { return a.StartValue < c.StartValue; });
    const int32_t R = static_cast<int32_t>(
        std::count_if(chains.begin(), chains.end(), [](const TSegments& c) { return c.StartFlag != 0; }));
    struct End {
      double pos;
      int32_t chain;
      int32_t which;
    };
    std::vector<End> ends;
    for (int32_t c = 0; c < R; ++c) {
      ends.push_back({chains[static_cast<size_t>(c)].StartValue, c, 0});
      ends.push_back({chains[static_cast<size_t>(c)].EndValue, c, 1});
    }
    std::stable_sort(ends.begin(), ends.end(), [](const End& a, const End& c) { return a.pos < c.pos; });
    for (size_t k = 0; k < ends.size(); ++k) {
      TSegments& c = chains[static_cast<size_t>(ends[k].chain)];
      (ends[k].which == 0 ? c.StartRef : c.EndRef) = static_cast<intptr_t>(k + 1);
    }
    const std::vector<TSegments> saved = chains;
    JoinAlongFrame(chains, R, 0, f);
    const bool inside = someCentreInside(chains);
    const bool fits = v.BandRings && b != 1 ? !inside : inside;
    if (!fits) {
      chains = saved;
      JoinAlongFrame(chains, R, 1, f);
    }
  } else {
    // 5. Every chain closed on itself.
    if (v.OutputMode == vmode::Bands)
      for (TSegments& c : chains) {
        const TFloatPoint first = c.Points[0];
        TFloatPoint& last = c.Points[static_cast<size_t>(c.Count)];
        if (last.x == first.x && last.y == first.y) continue;
        if (v.PointDistance(first, last) <= 1e-4)
          last = first;
        else
          Append(c, first);
      }
    if (v.OutputMode != vmode::Classes && (!v.BandRings || b == 1)) {
      bool anyCentreInsideOne = false;
      bool nonEmpty = false;
      for (const TSegments& c : chains) {
        if (c.Count <= 0) continue;
        nonEmpty = true;
        for (const TFloatPoint& p : centres)
          if (PointInRing(c, p.x, p.y)) anyCentreInsideOne = true;
      }
      if (nonEmpty && !anyCentreInsideOne) {
        TSegments frame;
        frame.Points = {{f.x0, f.y0}, {f.x0, f.y1}, {f.x1, f.y1}, {f.x1, f.y0}, {f.x0, f.y0}};
        frame.Count = 4;
        chains.push_back(std::move(frame));
      }
    }
  }

  // 6. Rings of fewer than four points have no area.
  std::vector<TSegments> rings;
  for (TSegments& c : chains)
    if (c.Count >= 3) {
      if (f.Match(c.Points[0], c.Points[static_cast<size_t>(c.Count)]))
        SplitAtRepeatedVertices(c, f, rings);
      else
        rings.push_back(std::move(c));
    }
  if (rings.empty()) return;

  // 7. Depth by containment: even depths are outer rings, odd depths holes.
  // Rings may touch at a vertex (where several boundaries meet), so a ring lies inside another
  // when its first vertex that the other does not share lies inside.
  const size_t n = rings.size();
  std::vector<std::set<std::pair<double, double>>> vertexSets(n);
  for (size_t i = 0; i < n; ++i)
    for (int32_t k = 0; k < rings[i].Count; ++k)
      vertexSets[i].insert({rings[i].Points[static_cast<size_t>(k)].x, rings[i].Points[static_cast<size_t>(k)].y});
  struct Box {
    double x0 = HUGE_VAL, y0 = HUGE_VAL, x1 = -HUGE_VAL, y1 = -HUGE_VAL;
  };
  std::vector<Box> boxes(n);
  for (size_t i = 0; i < n; ++i)
    for (int32_t k = 0; k < rings[i].Count; ++k) {
      const TFloatPoint& p = rings[i].Points[static_cast<size_t>(k)];
      boxes[i] = {std::min(boxes[i].x0, p.x), std::min(boxes[i].y0, p.y), std::max(boxes[i].x1, p.x),
                  std::max(boxes[i].y1, p.y)};
    }
  auto inside = [&](size_t i, size_t j) {
    // Thousands of small islands are common: most pairs part on their boxes alone.
    const Box &a = boxes[i], &b = boxes[j];
    if (a.x0 < b.x0 || a.y0 < b.y0 || a.x1 > b.x1 || a.y1 > b.y1) return false;
    for (int32_t k = 0; k < rings[i].Count; ++k) {
      const TFloatPoint& p = rings[i].Points[static_cast<size_t>(k)];
      if (!vertexSets[j].count({p.x, p.y})) return PointInRing(rings[j], p.x, p.y);
    }
    return false;
  };
  std::vector<int32_t> depth(n, 0);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      if (i != j && inside(i, j)) ++depth[i];
  const TGISFormat format = v.OutputFormat;
  if (format == gf_SHP || format == gf_GML2 || format == gf_Array)
    for (size_t i = 0; i < n; ++i)
      if (IsClockwise(rings[i]) != (depth[i] % 2 == 0)) ReversePart(rings[i]);

  // 8. Writing order and ring numbers.
  std::vector<std::pair<size_t, int32_t>> order;  // ring, ring number
  const bool grouped = format == gf_GML2 || format == gf_KML2 || format == gf_MITAB;
  if (grouped) {
    std::vector<int32_t> owner(n, -1);
    for (size_t i = 0; i < n; ++i) {
      if (depth[i] % 2 == 0) continue;
      for (size_t j = 0; j < n; ++j)
        if (depth[j] == depth[i] - 1 && inside(i, j)) {
          owner[i] = static_cast<int32_t>(j);
          break;
        }
    }
    bool firstOuter = true;
    for (size_t j = 0; j < n; ++j) {
      if (depth[j] % 2 != 0) continue;
      order.emplace_back(j, firstOuter ? 0 : -1);
      firstOuter = false;
      for (size_t i = 0; i < n; ++i)
        if (owner[i] == static_cast<int32_t>(j)) order.emplace_back(i, 1);
    }
    // A hole whose outer ring was not found still belongs to the band.
    for (size_t i = 0; i < n; ++i)
      if (depth[i] % 2 != 0 && owner[i] < 0) order.emplace_back(i, order.empty() ? 0 : 1);
  } else {
    for (size_t i = 0; i < n; ++i) order.emplace_back(i, i == 0 ? 0 : 1);
  }

  // 9. Smoothing within a million points for the whole band.
  for (;;) {
    int64_t total = 0;
    bool tooMany = false;
    for (const TSegments& r : rings) {
      const int32_t count = SmoothedPointCount(r.Count + 1, v.SmoothIterations, 0);
      if (count == 0) tooMany = true;
      total += count;
    }
    if ((!tooMany && total <= 999999) || v.SmoothIterations == 0) break;
    --v.SmoothIterations;
  }
  for (TSegments& r : rings) SmoothPolyline(r, v.SmoothIterations, v.SmoothDivisor, v.SmoothAngleMode, v.SmoothAngle);

  // 10. One object of all rings.
  TGISWrite& w = v.Writer();
  w.Pen = TGISPen{1, 1, 0};
  std::string row;
  if (v.OutputMode == vmode::Bands) {
    w.Brush = MakeBrush(IndexColor4(b));
    if (v.BandRings && b != 1)
      row = GISFloatToStr(v.BandLimit(b - 1)) + "," + GISFloatToStr(v.BandLimit(b));
    else
      row = "0," + GISFloatToStr(v.BandLimit(b));
  } else {
    w.Brush = MakeBrush(IndexColor(b));
    row = std::to_string(b);
  }
  w.BeginObjectAuto(static_cast<int32_t>(order.size()), row);
  for (const auto& [i, number] : order) w.WritePartAuto(number, rings[i]);
}

}  // namespace qx
