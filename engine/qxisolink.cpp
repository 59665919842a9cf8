// Isochrone link layers: links reached by a search, cut into one piece per step band, and links
// shared out among several centres.
#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "engine/qxsearch.h"
#include "gis/qxgiswriter.h"

namespace qx {

namespace {

// Ties go to the even number in the default rounding mode: 2.5 gives 2, 3.5 gives 4.
int32_t Round(double v) { return static_cast<int32_t>(std::nearbyint(v)); }

// Progress share of the search before a layer is written: one stop leaves a third of the bar to
// the writing, many stops almost none.
int32_t SearchShare(int32_t nodenum) {
  // One stop gives 2800 / 43, rounded to 65; ten give 28000 / 295, rounded to 95. Working in
  // double keeps a large count from overflowing.
  const double n = nodenum;
  return Round(n * 2800 / (n * 28 + 15));
}

// Fires progress P + (100 - P) l / LinkMax whenever the whole percent changes.
struct LinkProgress {
  TQXcalc* calc;
  int32_t from, linkMax, last = -1;
  void At(int32_t l) {
    if (!calc->OnIsoChroneProgress || linkMax <= 0) return;
    // With from = 65, link 40 of 100 reports 65 + 14 = 79. Because last starts at -1, the first
    // call fires too.
    const int32_t p = from + Round(static_cast<double>(l) * (100 - from) / linkMax);
    if (p != last) {
      last = p;
      calc->OnIsoChroneProgress(calc, static_cast<uint8_t>(std::clamp(p, 0, 255)));
    }
  }
};

// Writes the piece of a link from fraction f0 to f1 (backward when f0 > f1) entered at cost e as
// one object per step band it crosses, cut where the cost passes a step and ending at the last
// step. `shape` holds the link's polyline and is left unchanged.
class StepPieceWriter {
 public:
  // Both arguments are kept as references and must outlive this object.
  StepPieceWriter(TGISWrite& w, const TStepList& steps) : w_(w), steps_(steps) {}

  // K is the cost of the whole link, so the stretch costs |f1 - f0| * K; steps must ascend. With
  // steps 5, 10, 15, e = 3, K = 10 and f0 = 0 to f1 = 1, the far end costs 13 and the cuts fall at
  // 0.2 and 0.7, which makes three objects: costs 3 to 5, 5 to 10 and 10 to 13.
  void Write(int32_t link, const TSegments& shape, double f0, double f1, double e, double K) {
    const int32_t n = steps_.Count();
    if (n == 0) return;
    const double S = steps_.Get(n - 1);
    if (!(e < S)) return;
    const double dir = f1 >= f0 ? 1.0 : -1.0;
    const double E = e + std::fabs(f1 - f0) * K;
    // The comparison is strict, so a piece entered exactly at a step belongs to the band after it.
    int32_t first = 0;
    while (first < n && !(steps_.Get(first) > e)) ++first;
    // If the stretch ends at or past the last step, it runs through every remaining band and is
    // cut at S; otherwise it stops in the band that holds E.
    int32_t last = n - 1;
    if (E < S) {
      last = first;
      while (last < n && !(steps_.Get(last) > E)) ++last;
    }
    double from = f0, costFrom = e;
    for (int32_t k = first; k <= last && k < n; ++k) {
      double to, costTo;
      if (k == last && E < S) {
        to = f1;
        costTo = E;
      } else {
        costTo = steps_.Get(k);
        // Each cut is measured from f0 and e, not from the previous cut, so rounding errors do not
        // add up along the link.
        to = K > 0 ? f0 + dir * (costTo - e) / K : f1;
      }
      // A piece that ends exactly on a step leaves nothing of the next band: no empty line.
      if (to != from) WriteSub(link, shape, from, to, costFrom, costTo, k);
      from = to;
      costFrom = costTo;
    }
  }

 private:
  // A backward piece has from > to, so the fractions are put in order for LinkShapePart, while c1
  // remains the cost at the end where the piece is entered.
  void WriteSub(int32_t link, const TSegments& shape, double from, double to, double c1, double c2, int32_t band) {
    part_ = shape;
    GISNet().LinkShapePart(part_, std::min(from, to), std::max(from, to));
    w_.Pen.Color = IndexColor(band);
    // The values must follow the order of the AddField calls in WriteStepLayer: ID, Step, Cost1,
    // Cost2. Bands count from 0 here and from 1 in the row.
    std::string row = std::to_string(link);
    row += ',';
    row += std::to_string(band + 1);
    row += ',';
    row += GISFloatToStr(c1);
    row += ',';
    row += GISFloatToStr(c2);
    w_.BeginObjectAuto(1, row);
    w_.WritePartAuto(0, part_);
  }

 public:
  // Must be set before the first Write, because WriteSub dereferences it.
  const TQXnetBase* net = nullptr;

 private:
  const TQXnetBase& GISNet() const { return *net; }
  TGISWrite& w_;
  const TStepList& steps_;
  TSegments part_;
};

}  // namespace

// A format set on the calculator wins over the network's own. The writer comes back unopened; the
// caller opens it and adds the fields.
std::unique_ptr<TGISWrite> TQXcalc::IsoWriter(const std::string& fileName) {
  auto w = CreateGISWrite(gisFormat_ != gf_None ? gisFormat_ : net_->GISFormat(), featureArray_.get());
  w->BaseFileName = fileName;
  w->CoordSys = net_->GetCoordsys();
  w->EPSGCode = net_->Epsg();
  w->CompactMIF = false;
  return w;
}

// Yields the cost at the from end in a and at the to end in b. Without turn costs these are the
// node labels.
void TQXcalc::LinkEndCosts(int32_t link, float c, double& a, double& b) const {
  if (!turn_) {
    a = labels_[NodeSlot(net_->RawFromNode(link))].cost;
    b = labels_[NodeSlot(net_->RawToNode(link))].cost;
    return;
  }
  // With turn costs the labels belong to links and include the link's own cost, so c is taken off
  // to get the cost on entering: 12 with c = 5 gives 7. An unreached end keeps kUnreached exactly,
  // so that it does not pass for a slightly cheaper, reached one.
  const float f = ForwardCost(link), r = BackwardCost(link);
  a = f >= kUnreached ? kUnreached : static_cast<double>(f) - c;
  b = r >= kUnreached ? kUnreached : static_cast<double>(r) - c;
}

int32_t TQXcalc::CentreOf(int32_t node) const {
  if (!nodeResult_.empty())
    return static_cast<size_t>(node) < nodeResult_.size() ? nodeResult_[static_cast<size_t>(node)] : 0;
  // A search from one source leaves no per-node result: everything it reached is that source's.
  return NodeCost(node) < kUnreached ? 1 : 0;
}

namespace {

// Finishes a layer after a failure: the failure already decides the result code.
void CloseQuietly(TGISWrite* w) {
  // This runs inside catch blocks, where an exception from Close would escape in place of the
  // result code. The pointer is null when creating the writer failed.
  try {
    if (w) w->Close();
  } catch (...) {
  }
}

}  // namespace

// Works from the labels of the search just finished, so nothing may run another search in between.
// The step list must not be empty, which both callers check. A startLink of 0 means no start
// position, since links count from 1.
int32_t TQXcalc::WriteStepLayer(const std::string& fileName, int32_t startLink, double startPercent,
                                int32_t progressFrom) {
  std::unique_ptr<TGISWrite> w;
  try {
    w = IsoWriter(fileName);
    w->Open(4, 0);
    w->AddField("ID", 2, 0, 0);
    w->AddField("Step", 3, 0, 0);
    w->AddField("Cost1", 5, 11, 3);
    w->AddField("Cost2", 5, 11, 3);
    w->Pen.Width = 3;
    const double S = steps_.Get(steps_.Count() - 1);
    const int32_t L = net_->LinkMax();
    StepPieceWriter pieces(*w, steps_);
    pieces.net = net_;
    LinkProgress progress{this, progressFrom, L};
    TSegments shape;
    for (int32_t l = 1; l <= L; ++l) {
      progress.At(l);
      if (!net_->CheckLink(l)) continue;
      const double K = LinkCost(l);
      double A, B;
      LinkEndCosts(l, static_cast<float>(K), A, B);
      // A status of 512 is drawn in the forward direction only, 1024 backward only and 0 from
      // either end; other values draw nothing.
      const int32_t s = net_->RawOpenStatus(l);
      bool loaded = false;
      // The polyline is fetched at most once per link, and not at all for a link no search reached
      // below the last step.
      auto piece = [&](double f0, double f1, double e) {
        if (!(e < S)) return;
        if (!loaded) {
          net_->LinkPoints(l, shape);
          loaded = true;
        }
        pieces.Write(l, shape, f0, f1, e, K);
      };
      // The search began inside this link, so cost 0 lies at fraction p and pieces run outward
      // from there. With p = 0.3 and K = 10 the forward piece ends at cost 7. On a one-way link
      // the part behind p is covered only if the search came back round to the entry node.
      if (l == startLink) {
        const double p = startPercent;
        if (s == 512) {
          piece(p, 1, 0);
          if (A < S) piece(0, p, A);
        } else if (s == 1024) {
          piece(p, 0, 0);
          if (B < S) piece(1, p, B);
        } else if (s == 0) {
          piece(p, 1, 0);
          piece(p, 0, 0);
        }
        continue;
      }
      if (s == 512) {
        piece(0, 1, A);
      } else if (s == 1024) {
        piece(1, 0, B);
      } else if (s == 0) {
        if (A >= S) {
          piece(1, 0, B);
        } else if (B >= S) {
          piece(0, 1, A);
        } else if (K * 0.999 > std::fabs(A - B)) {
          // Reached from both ends: each side runs to where the two costs meet.
          const double m = (B + K - A) / (2 * K);
          // The fraction m solves A + m K = B + (1 - m) K. With A = 4, B = 8 and K = 10 it is 0.7,
          // and both sides arrive at cost 11. The test above also keeps K = 0 away from the
          // division.
          piece(0, m, A);
          piece(1, m, B);
        } else if (A >= B) {
          // The costs differ by about K or more, so the dearer end gains nothing from its own side
          // and the whole link is drawn from the cheaper one.
          piece(1, 0, B);
        } else {
          piece(0, 1, A);
        }
      }
    }
    w->Close();
    // Dropped before the handler is called: should that throw, CloseQuietly gets null and does not
    // close the layer again.
    w.reset();
    if (OnIsoChroneProgress) OnIsoChroneProgress(this, 0);
    return err::NoError;
  } catch (const std::bad_alloc&) {
    CloseQuietly(w.get());
    return err::OutOfMemory;
  } catch (...) {
    CloseQuietly(w.get());
    return err::General;
  }
}

int32_t TQXcalc::IsoLink2(const std::string& fileName, bool /*externID*/, int32_t nodenum) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (nodenum < 1 || nodenum > NodeListLimit()) return err::OutOfBounds;
  if (!net_->Coord3Reader().IsOpen()) return err::NoCoord3;
  // An empty list has no last step to take as the search limit.
  if (steps_.Count() == 0) return err::OutOfBounds;
  if (OnIsoChroneProgress) OnIsoChroneProgress(this, 0);
  const double S = steps_.Get(steps_.Count() - 1);
  const float largest = LargestLinkCost();
  const int32_t P = SearchShare(nodenum);
  // The bound exceeds S by the largest link cost because, with turn costs, a link's label includes
  // its own cost: a link entered just below S may carry a label well above it.
  const int32_t rc = ShortestPathTreeMulti(nodenum, static_cast<uint8_t>(P), static_cast<float>(S + largest));
  if (rc != 0) return rc;
  return WriteStepLayer(fileName, 0, 0, P);
}

int32_t TQXcalc::IsoLink2Dyn(const std::string& fileName, bool /*externID*/, int32_t link, double percent) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  // Written as a negated range test so that a NaN percent is refused as well. The position must
  // lie strictly inside the link.
  if (!net_->CheckLink(link) || net_->RawOpenStatus(link) == 1536 || !(percent > 0 && percent < 1))
    return err::OutOfBounds;
  if (!net_->Coord3Reader().IsOpen()) return err::NoCoord3;
  if (steps_.Count() == 0) return err::OutOfBounds;
  if (OnIsoChroneProgress) OnIsoChroneProgress(this, 0);
  const double S = steps_.Get(steps_.Count() - 1);
  // The position tree adds one largest link cost to its bound by itself.
  const int32_t rc = ShortestPathTreeDyn(link, kTreeAll, 0, 0, 50, 0, static_cast<float>(S), percent);
  if (rc != 0) return rc;
  return WriteStepLayer(fileName, link, percent, 50);
}

// Gives each link, or each side of the point where the costs meet, to the centre its end node
// belongs to. No steps are involved, so the step list may be empty.
int32_t TQXcalc::IsoLink4(const std::string& fileName, int32_t nodenum) {
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (nodenum < 1 || nodenum > NodeListLimit()) return err::OutOfBounds;
  if (!net_->Coord3Reader().IsOpen()) return err::NoCoord3;
  if (OnIsoChroneProgress) OnIsoChroneProgress(this, 0);
  const int32_t P = SearchShare(nodenum);
  const int32_t rc = ShortestPathTreeMulti(nodenum, static_cast<uint8_t>(P), 0);
  if (rc != 0) return rc;
  std::unique_ptr<TGISWrite> w;
  try {
    w = IsoWriter(fileName);
    w->Open(2, 0);
    w->AddField("ID", 2, 0, 0);
    w->AddField("Center_ID", 3, 0, 0);
    w->Pen.Width = 3;
    const int32_t L = net_->LinkMax();
    LinkProgress progress{this, P, L};
    TSegments shape, part;
    // Expects f0 <= f1 and the current link's polyline in shape. It cuts a copy, because a shared
    // link calls this twice.
    auto write = [&](int32_t l, double f0, double f1, int32_t centre) {
      part = shape;
      if (f0 != 0 || f1 != 1) net_->LinkShapePart(part, f0, f1);
      w->Pen.Color = IndexColor(centre);
      w->BeginObjectAuto(1, std::to_string(l) + "," + std::to_string(centre));
      w->WritePartAuto(0, part);
    };
    for (int32_t l = 1; l <= L; ++l) {
      progress.At(l);
      if (!net_->CheckLink(l)) continue;
      const int32_t s = net_->RawOpenStatus(l);
      if (s == 1536) continue;
      net_->LinkPoints(l, shape);
      const int32_t cF = CentreOf(net_->RawFromNode(l)), cT = CentreOf(net_->RawToNode(l));
      // A one-way link goes whole to the centre of the node where it is entered: the from node for
      // 512, the to node for 1024.
      if (s == 512) {
        write(l, 0, 1, cF);
        continue;
      }
      if (s == 1024) {
        write(l, 0, 1, cT);
        continue;
      }
      const double K = LinkCost(l);
      double A, B;
      LinkEndCosts(l, static_cast<float>(K), A, B);
      if (K * 0.9999 > std::fabs(A - B)) {
        // With A = 3, B = 1 and K = 8 this gives 6 / 16 = 0.375, where both sides cost 6.
        const double m = (K + B - A) / (2 * K);
        // Slivers of up to a ten-thousandth of the link are left out. The two limits cannot both
        // drop their side. A link whose ends share one centre still becomes two objects.
        if (m > 1e-4) write(l, 0, m, cF);
        if (m < 0.9999) write(l, m, 1, cT);
      } else {
        // One end is at least as cheaply reached across the link itself, so the cheaper end's
        // centre takes it all; equal costs go to the to end.
        write(l, 0, 1, A < B ? cF : cT);
      }
    }
    w->Close();
    w.reset();
    if (OnIsoChroneProgress) OnIsoChroneProgress(this, 0);
    return err::NoError;
  } catch (const std::bad_alloc&) {
    CloseQuietly(w.get());
    return err::OutOfMemory;
  } catch (...) {
    CloseQuietly(w.get());
    return err::General;
  }
}

}  // namespace qx
