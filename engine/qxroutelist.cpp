// Route lists: a trip through the stops of a list, written as a GIS layer of legs, links or
// driving-direction steps with times, distances, clock times, via and POI rows.
#include "engine/qxroutelist.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "common/qxresult.h"
#include "engine/qxcalc.h"
#include "engine/qxinout.h"
#include "engine/qxmain2.h"
#include "gis/qxgiswriter.h"

namespace qx {

namespace routelist {

// Turns a list of nodes, locations or positions into rows of a GIS layer, leg by leg in travel
// order. RouteList checks its arguments, snaps positions to links, settles the order of the stops
// and opens the writer; NetworkPart then routes a leg and cuts it into pieces, and WriteLeg writes
// these directly or passes them to Feed. Feed gathers pieces into a driving-direction step, which
// CloseStep writes once a later piece or the end of the trip closes it. The run object carries the
// totals from row to row, so rows must be made in travel order.
std::string ClockText(double value, int format) {
  if (format == 3) return GISFloatToStr(value);
  // Whole days drop out, and floor keeps negative values in range: -0.25 becomes 0.75, which is
  // 18:00.
  const double day = value - std::floor(value);
  int32_t hours = static_cast<int32_t>(std::trunc(day * 24));
  int32_t minutes = static_cast<int32_t>(std::nearbyint((day * 24 - hours) * 60));
  // Rounding can reach 60 minutes, which must carry over: 0.9999 of a day is 23 hours and 59.86
  // minutes, becomes 24:00 and then 0:00.
  if (minutes >= 60) {
    minutes -= 60;
    ++hours;
  }
  if (hours >= 24) hours -= 24;
  if (format == 2) {
    const bool pm = hours >= 12;
    int32_t h = hours % 12;
    // The 12-hour clock has no hour 0: 0:05 is 12:05 AM, and 12:05 is 12:05 PM.
    if (h == 0) h = 12;
    return std::to_string(h) + ":" + TwoDigitStr(minutes) + (pm ? " PM" : " AM");
  }
  return std::to_string(hours) + ":" + TwoDigitStr(minutes);
}

// A quote inside the text is doubled so that it does not end the field early: 5" pipe becomes "5""
// pipe".
std::string QuotedField(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

}  // namespace routelist

namespace {

// Used when a value is printed; the running totals stay unrounded, so rounding errors do not add
// up over many rows.
double Round1(double v) { return std::nearbyint(v * 10) / 10; }
double Round3(double v) { return std::nearbyint(v * 1000) / 1000; }

// One piece of a leg: a link (signed: negative when travelled against its direction) between two
// fractions, an off-road segment, or a stop.
struct Piece {
  int32_t link = 0;
  double f0 = 0, f1 = 1;                  // from-node based fractions, in travel order
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // off-road segment
  bool offRoad = false;
  bool stop = false;
  int32_t stopNumber = 0;
  // The cost is in the unit being minimised, time or distance; the extra value is in the other one
  // and stays 0 when the run holds none.
  double cost = 0, extra = 0;
};

// Thrown by NetworkPart to leave the leg loop at once; RouteList answers NotConnected whatever
// code it carries.
struct LegFailed {
  int32_t code;
};

}  // namespace

// State of one RouteList call. It borrows the calculator, the network, the writer and the road
// file, so it must not outlive that call.
struct TQXcalc::RouteListRun {
  TQXcalc& c;
  TQXnetBase& net;
  int32_t listMode = 1, concatMode = 1, timeFormat = 0, roadNameID = 0;
  double offRoadSpeed = 0, startTime = 0;
  bool viaList = false;
  // timeCost tells whether the cost is a time or a distance. extraTime tells the same of the extra
  // value, but means something only together with extraHeld.
  bool timeCost = false, extraHeld = false, extraTime = false;
  bool hasTime = false, hasDist = false;
  bool fName = false, fLinkID = false, fID = false, fTurn = false;
  TGISWrite* w = nullptr;
  const TRoadFile* roads = nullptr;
  double totalTime = 0, totalDist = 0;
  double totalCost = 0, totalExtra = 0;
  // Indexed by stop number, so slot 0 is unused.
  std::vector<double> px, py;  // positions of a position list with off-road pieces
  bool offRoad = false;

  // driving directions
  struct PoiRow {
    double cost, time, dist;
    std::string text;
  };
  std::vector<Piece> step;
  double stepCost = 0, stepExtra = 0;
  // Road number shared by the pieces of the open step; -1 while no step is open, 0 for pieces
  // without a number.
  int32_t stepRoad = -1;
  bool stepRound = false;
  // Exit nodes passed on the current roundabout. It outlives CloseStep and goes back to 0 in Feed
  // at the first piece off the roundabout.
  int32_t exits = 0;
  int32_t prevLink = 0;
  bool driven = false;
  // Road number of the last link driven, -1 before the first; roundabout links take it over.
  int32_t lastRoad = -1;
  // Held back until the step's own row is written, so that the POI rows follow it.
  std::vector<PoiRow> stepPois;

  RouteListRun(TQXcalc& calc, TQXnetBase& n) : c(calc), net(n) {}

  // Picks whichever of the two values is a time, or 0 if neither is; DistOf does the same for
  // distances.
  double TimeOf(double cost, double extra) const { return timeCost ? cost : (extraHeld && extraTime ? extra : 0); }
  double DistOf(double cost, double extra) const { return !timeCost ? cost : (extraHeld && !extraTime ? extra : 0); }

  // The attribute row of an object; adds its values to the totals.
  std::string Row(int32_t id, int32_t linkId, const std::string& name, double cost, double extra, int32_t turn) {
    const double t = TimeOf(cost, extra), d = DistOf(cost, extra);
    // The clock shows when the object begins, so it needs the total from before this row: a start
    // of 0.5 and 90 minutes so far give 0.5625, or 13:30.
    const double before = totalTime;
    totalCost += cost;
    totalExtra += extra;
    totalTime += t;
    totalDist += d;
    // Times are in minutes, hence the factor 60: 5 units in 6 minutes are a speed of 50. A row
    // without time gets 0 instead of a division by zero.
    return Fields(id, linkId, name, t, totalTime, before, d, totalDist, hasTime && hasDist && t > 0 ? d / t * 60 : 0,
                  turn);
  }

  // Values carry no names, so their order must match the order in which RouteList adds the fields.
  // This leaves the totals alone, unlike Row.
  std::string Fields(int32_t id, int32_t linkId, const std::string& name, double t, double tt, double clockMinutes,
                     double d, double td, double speed, int32_t turn) const {
    std::string r;
    auto add = [&](const std::string& v) {
      if (!r.empty()) r += ',';
      r += v;
    };
    if (fID) add(std::to_string(id));
    if (fLinkID) add(std::to_string(linkId));
    if (fName) add(routelist::QuotedField(name));
    if (hasTime) {
      add(GISFloatToStr(Round1(t)));
      add(GISFloatToStr(Round1(tt)));
      if (timeFormat != 0)
        add(routelist::QuotedField(routelist::ClockText(startTime + clockMinutes / 1440.0, timeFormat)));
    }
    if (hasDist) {
      add(GISFloatToStr(Round3(d)));
      add(GISFloatToStr(Round3(td)));
    }
    if (hasTime && hasDist) add(GISFloatToStr(Round1(speed)));
    if (fTurn) add(std::to_string(turn));
    return r;
  }

  // The polyline of a piece, or false for a stop.
  bool Shape(const Piece& p, TSegments& seg) const {
    if (p.stop) return false;
    seg.Points.clear();
    seg.Count = -1;
    if (p.offRoad) {
      seg.EnsureCapacity(1);
      seg.Points[0] = {p.x1, p.y1};
      seg.Points[1] = {p.x2, p.y2};
      seg.Count = 1;  // the index of the last point
      return true;
    }
    const int32_t l = std::abs(p.link);
    net.LinkPoints(l, seg);
    // Fractions of exactly 0 and 1 take the stored shape as it is; anything else, 1 to 0 included,
    // is cut by LinkShapePart.
    if (!(p.f0 == 0 && p.f1 == 1)) net.LinkShapePart(seg, p.f0, p.f1);
    return true;
  }

  void WriteObject(const std::string& row, const std::vector<Piece>& pieces) {
    std::vector<TSegments> parts;
    for (const Piece& p : pieces) {
      TSegments seg;
      if (Shape(p, seg)) parts.push_back(std::move(seg));
    }
    // Stops have no shape, so a list without any other piece becomes a row with no geometry.
    if (parts.empty()) {
      w->BeginObject(0, row);
      return;
    }
    w->BeginObjectAuto(static_cast<int32_t>(parts.size()), row);
    for (TSegments& s : parts) w->WritePartAuto(0, s);
  }

  const std::string& ViaName(int32_t stop) const {
    // Gives the function something lasting to refer to when the stop has no via entry.
    static const std::string none;
    const TVia* v = c.ViaListEntry(stop);
    return v ? v->name : none;
  }

  std::string RoadName(int32_t link) const {
    std::string name;
    if (roads && link != 0) roads->GetName(std::abs(link), name);
    return name;
  }

  // A signed link is entered at its from-node when positive and at its to-node when negative;
  // ExitNode is the mirror image.
  int32_t EntryNode(int32_t link) const { return link > 0 ? net.Link2FromNode(link) : net.Link2ToNode(-link); }
  int32_t ExitNode(int32_t link) const { return link > 0 ? net.Link2ToNode(link) : net.Link2FromNode(-link); }

  // The turn is measured at the node where `into` is entered. A missing link or a negative result
  // becomes -2, the code for an unknown angle.
  int32_t Angle(int32_t from, int32_t into) const {
    if (from == 0 || into == 0) return -2;
    const int32_t a = net.TurnAngle(std::abs(from), EntryNode(into), std::abs(into));
    return a < 0 ? -2 : a;
  }

  // ---- driving directions

  void CloseStep(bool final, int32_t u, bool angleKnown, int32_t a) {
    // Here u is the link of the piece that follows, 0 if it has none. The turn written describes
    // the change from this step to that link, so a step can be written only once its successor is
    // known.
    if (step.empty()) return;
    if (step.back().stop) {
      // A stop is alone in its step, because Feed closes the open step both before a stop and
      // after it.
      const Piece& s = step.back();
      // -3 marks the end of the trip, -1 a stop before any link was driven, -2 an unknown angle.
      // Locations lie along a link, so there the signs decide: going on along the same link is 0,
      // turning back on it is 180.
      int32_t turn;
      if (final)
        turn = -3;
      else if (!driven)
        turn = -1;
      else if (u == 0)
        turn = -2;
      else if (listMode == 1)
        turn = Angle(prevLink, u);
      else
        turn = u == prevLink ? 0 : u == -prevLink ? 180 : -2;
      const std::string& name = ViaName(s.stopNumber);
      // A stop with neither a name nor a value gets no row.
      if (!name.empty() || stepCost != 0 || stepExtra != 0) {
        const std::string row = Row(s.stopNumber, 0, name, stepCost, stepExtra, turn);
        w->BeginObject(0, row);
      } else {
        totalCost += stepCost;
        totalExtra += stepExtra;
      }
    } else {
      // Leaving a roundabout is tested first and so wins over the end code: leaving at the third
      // exit node gives 363.
      int32_t turn;
      if (stepRound && exits > 0 && !(u != 0 && net.Roundabout(std::abs(u))))
        turn = 360 + exits;
      else if (final)
        turn = -3;
      else if (u == 0)
        turn = -2;
      else if (angleKnown)
        turn = a;
      else
        turn = Angle(prevLink, u);
      std::string name;
      // The name is looked up by number and not by link, since a roundabout step goes by the
      // number of the road that led to it.
      if (roads && stepRoad > 0) roads->GetNameByNumber(stepRoad, name);
      WriteObject(Row(0, 0, name, stepCost, stepExtra, turn), step);
    }
    // POIs were collected in their stored order, which need not be the order along the way; equal
    // costs keep the order they had.
    std::stable_sort(stepPois.begin(), stepPois.end(),
                     [](const PoiRow& x, const PoiRow& y) { return x.cost < y.cost; });
    // These rows go through Fields, since a POI's time and distance are already part of the step
    // and Row would count them twice. Turn -4 marks them.
    for (const PoiRow& p : stepPois) w->BeginObject(0, Fields(0, 0, p.text, 0, p.time, p.time, 0, p.dist, 0, -4));
    stepPois.clear();
    step.clear();
    stepCost = stepExtra = 0;
    stepRound = false;
    stepRoad = -1;
  }

  void Feed(Piece p) {
    // Once driving has begun, a stop with no name and no values is dropped here, so the step can
    // run on through it.
    if (p.stop && driven && p.stopNumber <= c.ViaCount() && ViaName(p.stopNumber).empty() && p.cost == 0 &&
        p.extra == 0)
      return;
    const int32_t u = p.link, l = std::abs(u);
    const bool round = u != 0 && net.Roundabout(l);
    // Such a link adds no distance, whichever of the two values holds it; its time still counts.
    if (u != 0 && net.NoDistanceLink(l)) {
      if (!timeCost) p.cost = 0;
      if (extraHeld && !extraTime) p.extra = 0;
    }
    int32_t road = 0;
    if (u != 0 && roads) road = roads->GetNumber(l);
    // Taking over the previous road's number keeps the entry to a roundabout from counting as a
    // change of road.
    if (round && lastRoad >= 0) road = lastRoad;
    bool angleKnown = false;
    int32_t a = 0;
    // With the setting at 0 no angle is computed here, so turns alone do not split a step.
    if (u != 0 && !round && c.SharpTurnDrivingDirections() != 0 && prevLink != 0) {
      a = Angle(prevLink, u);
      angleKnown = a >= 0;
    }
    // Angles above 180 are mirrored before the comparison. With a limit of 60, 90 closes the step
    // and so does 270, which counts as 90, while 300 counts as 60 and does not.
    const int32_t sharp = c.SharpTurnDrivingDirections();
    const bool close =
        !step.empty() &&
        ((angleKnown && ((a >= 1 && a <= 180 && a > sharp) || (a >= 181 && a <= 359 && 360 - a > sharp))) || p.stop ||
         step.front().stop || road != stepRoad || (stepRound && !round));
    // This must come before the POI scan and before p is added: the totals then hold all finished
    // steps, and p opens the next one.
    if (close) CloseStep(false, u, angleKnown, a);
    // POIs of the link that lie on the piece, in proportion along it.
    if (u != 0) {
      const TPOIBinTreeNode* node = nullptr;
      if (c.POIs().Find(l, node)) {
        const double lo = std::min(p.f0, p.f1), hi = std::max(p.f0, p.f1), span = p.f1 - p.f0;
        for (int32_t i = 0; i < node->Count(); ++i) {
          const TPOI& poi = node->Item(i);
          // 512 limits a POI to travel along the link and 1024 to travel against it; other values
          // count both ways.
          if ((poi.direction == 512 && u < 0) || (poi.direction == 1024 && u > 0)) continue;
          if (poi.percent < lo || poi.percent > hi) continue;
          // On a piece from 0.2 to 1, a POI at 0.6 lies (0.6 - 0.2) / 0.8 = 0.5 along it. A piece
          // of no length takes share 0, which avoids dividing by zero.
          const double share = span != 0 ? (poi.percent - p.f0) / span : 0;
          // stepCost does not include p yet, so the sum is the value at the POI itself.
          const double cost = stepCost + p.cost * share, extra = stepExtra + p.extra * share;
          stepPois.push_back(
              {totalCost + cost, totalTime + TimeOf(cost, extra), totalDist + DistOf(cost, extra), poi.text});
        }
      }
    }
    if (step.empty()) stepRoad = road;
    step.push_back(p);
    stepCost += p.cost;
    stepExtra += p.extra;
    if (round) {
      stepRound = true;
      // Counted on leaving each link, so the exit node where the roundabout is left is included.
      if (net.RoundAboutExitnode(ExitNode(u))) ++exits;
    } else {
      exits = 0;
    }
    // Stops and off-road pieces leave this memory alone, so the next turn is still measured from
    // the last link driven.
    if (u != 0) {
      prevLink = u;
      driven = true;
      lastRoad = road;
    }
  }

  // ---- legs

  Piece StopPiece(int32_t stop) const {
    Piece p;
    p.stop = true;
    p.stopNumber = stop;
    const TVia* v = c.ViaListEntry(stop);
    // The waiting time goes into whichever value holds time; a shortest run without a time value
    // leaves it out.
    const double t = v ? v->time : 0;
    if (timeCost) p.cost = t;
    if (extraHeld && extraTime) p.extra = t;
    return p;
  }

  void StopRow(int32_t stop) {
    // Stops get rows only when the via list is asked for and reaches that far.
    if (!viaList || stop > c.ViaCount()) return;
    Piece p = StopPiece(stop);
    if (concatMode == 3) {
      Feed(p);
      return;
    }
    w->BeginObject(0, Row(stop, 0, ViaName(stop), p.cost, p.extra, 0));
  }

  // The off-road piece between the snapped point of a stop's location and its position.
  Piece OffRoadPiece(int32_t stop) const {
    Piece p;
    p.offRoad = true;
    int32_t link = 0;
    double percent = 0;
    c.LocationListGet(stop, link, percent);
    net.Location2Coordinate(link, percent, p.x1, p.y1);
    p.x2 = px[static_cast<size_t>(stop)];
    p.y2 = py[static_cast<size_t>(stop)];
    const double d = net.AirDistPos(p.x1, p.y1, p.x2, p.y2);
    // Minutes: 0.5 units at speed 5 take 6. RouteList asks for these pieces only with a speed
    // above 0, so the division holds.
    const double t = d / offRoadSpeed * 60;
    p.cost = timeCost ? t : d;
    p.extra = extraHeld ? (extraTime ? t : d) : 0;
    return p;
  }

  // The network part of a leg as pieces in travel order.
  std::vector<Piece> NetworkPart(int32_t from, int32_t to, bool firstLeg, bool lastLeg, int32_t& arrivalSide) {
    std::vector<Piece> pieces;
    if (listMode == 1) {
      const int32_t n1 = c.NodeListGet(from), n2 = c.NodeListGet(to);
      // Equal nodes give a leg without pieces, which is not a failure.
      if (n1 == n2) return pieces;
      float cost = c.Route(n1, n2);
      // The hierarchy may block the only way through, so the search is repeated without it, and
      // the setting is put back before any error is thrown.
      if (cost == static_cast<float>(err::NotFound) && c.Hierarchy()) {
        c.SetHierarchy(false);
        cost = c.Route(n1, n2);
        c.SetHierarchy(true);
      }
      // Negative results are error codes.
      if (cost < 0) throw LegFailed{static_cast<int32_t>(cost)};
      const int32_t count = c.RouteFind(n2);
      double prevCost = 0, prevExtra = 0;
      // The route is held from its end to its start, and slot 0 is the end node without a link, so
      // counting down to 1 gives travel order.
      for (int32_t k = count - 1; k >= 1; --k) {
        Piece p;
        p.link = c.routeLinks_[static_cast<size_t>(k)];
        double cum, cumx;
        if (c.turn_) {
          cum = c.GetLinkCost(p.link);
          cumx = c.extraHeld_ ? c.GetLinkExtra(p.link) : 0;
        } else {
          const int32_t node = c.routeNodes_[static_cast<size_t>(k)];
          cum = c.NodeCost(node);
          cumx = c.extraHeld_ ? c.NodeExtra(node) : 0;
        }
        // The last piece takes the final cost of the route, so that the differences add up to
        // exactly that cost.
        if (k == 1) {
          cum = cost;
          if (c.extraHeld_) cumx = c.NodeExtra(n2);
        }
        p.cost = cum - prevCost;
        p.extra = extraHeld ? cumx - prevExtra : 0;
        prevCost = cum;
        prevExtra = cumx;
        pieces.push_back(p);
      }
      return pieces;
    }
    int32_t l1 = 0, l2 = 0;
    double p1 = 0, p2 = 0;
    c.LocationListGet(from, l1, p1);
    c.LocationListGet(to, l2, p2);
    int32_t a1 = 0, a2 = 0;
    // The approach settings apply to the two ends of the whole trip, not to the stops between.
    if (firstLeg) a1 = c.Approach1();
    if (lastLeg) a2 = c.Approach2();
    // Ties the start of this leg to how the last one arrived: side 0 gives 512, side 1 gives 1024.
    // Before the first arrival the side is -1.
    if (!firstLeg && c.ViaPoints() && arrivalSide >= 0) a1 = (arrivalSide + 1) * 512;
    int32_t fromto1 = 0, fromto2 = 0, length = 0;
    float extra = 0;
    float cost = c.RouteDyn_Approach(l1, l2, p1, p2, a1, a2, fromto1, fromto2, length, extra);
    // Conditions are given up in steps: first the approach sides, then the hierarchy as well.
    if (cost == static_cast<float>(err::NotFound) && (a1 != 0 || a2 != 0))
      cost = c.RouteDyn_Approach(l1, l2, p1, p2, 0, 0, fromto1, fromto2, length, extra);
    if (cost == static_cast<float>(err::NotFound) && c.Hierarchy()) {
      c.SetHierarchy(false);
      cost = c.RouteDyn_Approach(l1, l2, p1, p2, 0, 0, fromto1, fromto2, length, extra);
      c.SetHierarchy(true);
    }
    if (cost < 0) throw LegFailed{static_cast<int32_t>(cost)};
    if (!extraHeld) extra = 0;
    arrivalSide = fromto2;
    // No links between means a direct run along l1. From 0.7 to 0.2 the link is negative and the
    // fractions stay 0.7 and 0.2.
    if (length == 0) {
      Piece p;
      p.link = p2 >= p1 ? l1 : -l1;
      p.f0 = p1;
      p.f1 = p2;
      p.cost = cost;
      p.extra = extra;
      pieces.push_back(p);
      return pieces;
    }
    // Middle links in travel order (the route is held from its end back to its start).
    std::vector<int32_t> links;
    std::vector<int32_t> nodes;
    for (int32_t k = c.routeCount_ - 1; k >= 1; --k) {
      links.push_back(c.routeLinks_[static_cast<size_t>(k)]);
      nodes.push_back(c.routeNodes_[static_cast<size_t>(k)]);
    }
    // In turn mode the route may itself begin with l1 or end with l2. The start and end pieces
    // cover those, so they are dropped here, and links and nodes are trimmed together to keep
    // their indexes paired.
    if (!links.empty() && std::abs(links.front()) == l1 && c.turn_) {
      links.erase(links.begin());
      nodes.erase(nodes.begin());
    }
    if (!links.empty() && std::abs(links.back()) == l2 && c.turn_) {
      links.pop_back();
      nodes.pop_back();
    }
    Piece start;
    // Side 0 leaves through the from-node. From 0.3 that is 0.3 of the link's cost, through the
    // other end 0.7.
    start.link = fromto1 == 0 ? -l1 : l1;
    start.f0 = p1;
    start.f1 = fromto1 == 0 ? 0 : 1;
    start.cost = c.LinkCost(l1) * std::abs(start.f1 - p1);
    start.extra = extraHeld ? c.LinkExtra(l1) * std::abs(start.f1 - p1) : 0;
    pieces.push_back(start);
    double prevCost = start.cost, prevExtra = start.extra;
    for (size_t k = 0; k < links.size(); ++k) {
      Piece p;
      p.link = links[k];
      double cum, cumx;
      if (c.turn_) {
        cum = c.GetLinkCost(p.link);
        cumx = extraHeld ? c.GetLinkExtra(p.link) : 0;
      } else {
        cum = c.NodeCost(nodes[k]);
        cumx = extraHeld ? c.NodeExtra(nodes[k]) : 0;
      }
      p.cost = cum - prevCost;
      p.extra = extraHeld ? cumx - prevExtra : 0;
      prevCost = cum;
      prevExtra = cumx;
      pieces.push_back(p);
    }
    Piece end;
    end.link = fromto2 == 0 ? l2 : -l2;
    end.f0 = fromto2 == 0 ? 0 : 1;
    end.f1 = p2;
    // The end piece gets what is left, so the leg adds up to its cost: with 12 in all and 10
    // reached before it, it gets 2.
    end.cost = cost - prevCost;
    end.extra = extraHeld ? extra - prevExtra : 0;
    pieces.push_back(end);
    return pieces;
  }

  // Mode 1 writes the leg as one object, mode 2 its network part as one and off-road pieces apart,
  // mode 4 each piece by itself. Mode 3 writes nothing directly, as steps may run across legs.
  void WriteLeg(const std::vector<Piece>& startOff, const std::vector<Piece>& part, const std::vector<Piece>& endOff) {
    auto sum = [](const std::vector<Piece>& v, double& cost, double& extra) {
      for (const Piece& p : v) {
        cost += p.cost;
        extra += p.extra;
      }
    };
    switch (concatMode) {
      case 1: {
        double cost = 0, extra = 0;
        sum(startOff, cost, extra);
        sum(part, cost, extra);
        sum(endOff, cost, extra);
        std::vector<Piece> all(startOff);
        all.insert(all.end(), part.begin(), part.end());
        all.insert(all.end(), endOff.begin(), endOff.end());
        WriteObject(Row(0, 0, std::string(), cost, extra, 0), all);
        break;
      }
      case 2:
      case 4: {
        for (const Piece& p : startOff) WriteObject(Row(0, 0, std::string(), p.cost, p.extra, 0), {p});
        if (concatMode == 2) {
          double cost = 0, extra = 0;
          sum(part, cost, extra);
          WriteObject(Row(0, 0, std::string(), cost, extra, 0), part);
        } else {
          for (const Piece& p : part) WriteObject(Row(0, std::abs(p.link), RoadName(p.link), p.cost, p.extra, 0), {p});
        }
        for (const Piece& p : endOff) WriteObject(Row(0, 0, std::string(), p.cost, p.extra, 0), {p});
        break;
      }
      // Only mode 3 gets here, since RouteList rejects values outside 1 to 4.
      default:
        for (const Piece& p : startOff) Feed(p);
        for (const Piece& p : part) Feed(p);
        for (const Piece& p : endOff) Feed(p);
        break;
    }
  }
};

// Returns an error code, 0 on success. Distance and time are zeroed first and filled only on
// success, and a value the run does not hold stays 0.
int32_t TQXcalc::RouteList(const std::string& fileName, int32_t tspMode, int32_t listMode, int32_t listNum,
                           int32_t concatMode, double offRoadSpeed, double startTime, int32_t timeFormat, bool viaList,
                           int32_t roadNameID, double& distance, double& time) {
  distance = 0;
  time = 0;
  if (!net_ || !net_->NWLoaded()) return err::NotLoaded;
  if (timeFormat < 0 || timeFormat > 3) return err::OutOfBounds;
  const bool tspOk = (tspMode >= 0 && tspMode <= 4) || (tspMode >= 10 && tspMode <= 12);
  const int32_t listSize = listMode == 1   ? NodeListLimit()
                           : listMode == 2 ? LocationListLimit()
                           : listMode == 3 ? PositionListLimit()
                                           : 0;
  if (!tspOk || listMode < 1 || listMode > 3 || (concatMode == 3 && roadNameID == 0) || listNum < 2 ||
      listNum > listSize)
    return err::OutOfBounds;
  // Written as a negated comparison so that a speed that is not a number is refused too.
  if (concatMode < 1 || concatMode > 4 || !(offRoadSpeed >= 0) || roadNameID < 0 || roadNameID > 99)
    return err::OutOfBounds;
  if (roadNameID >= 1 && !net_->RoadFile(roadNameID).IsOpen()) return err::RoadFileNotOpen;
  // The cost must be a pure time or a pure distance, because it goes straight into the time or
  // distance columns.
  const bool fastest = costTime_ == 1 && costDist_ == 0, shortest = costTime_ == 0 && costDist_ == 1;
  if (!fastest && !shortest) return err::OnlyShortestFastest;
  if (listMode == 1) {
    for (int32_t i = 1; i <= listNum; ++i)
      if (nodeList_[static_cast<size_t>(i)] == 0) return err::NotInList;
  } else if (listMode == 2) {
    for (int32_t i = 1; i <= listNum; ++i)
      if (locationList_[static_cast<size_t>(i)].link == 0) return err::NotInList;
  }

  RouteListRun run(*this, *net_);
  run.listMode = listMode;
  run.concatMode = concatMode;
  run.timeFormat = timeFormat;
  run.roadNameID = roadNameID;
  run.offRoadSpeed = offRoadSpeed;
  run.startTime = startTime;
  run.viaList = viaList;
  run.timeCost = fastest;
  // The extra value is used only if it is purely the counterpart of the cost: time on a shortest
  // run, distance on a fastest one.
  run.extraHeld = extraHeld_ &&
                  ((shortest && extraTime_ == 1 && extraDist_ == 0) || (fastest && extraTime_ == 0 && extraDist_ == 1));
  run.extraTime = shortest;
  run.hasTime = fastest || (run.extraHeld && run.extraTime);
  run.hasDist = shortest || (run.extraHeld && !run.extraTime);
  if (roadNameID >= 1) run.roads = &net_->RoadFile(roadNameID);

  // Positions are snapped into the location list; the straight pieces to them are driven at
  // OffRoadSpeed.
  if (listMode == 3) {
    // The snapped points overwrite the calculator's own location list, and from then on the run is
    // treated as a location list.
    if (int32_t rc = SetLocationListCapacity(listNum); rc != 0) return rc;
    run.px.assign(static_cast<size_t>(listNum) + 1, 0);
    run.py.assign(static_cast<size_t>(listNum) + 1, 0);
    for (int32_t i = 1; i <= listNum; ++i) {
      double x = 0, y = 0;
      PositionListGet(i, x, y);
      int32_t link = 0;
      double percent = 0;
      if (int32_t rc = net_->Coordinate2LocationSimple(x, y, link, percent); rc != 0) return rc;
      if (int32_t rc = LocationListSet(i, link, percent); rc != 0) return rc;
      run.px[static_cast<size_t>(i)] = x;
      run.py[static_cast<size_t>(i)] = y;
    }
    // With speed 0 the straight pieces are left out, and the trip runs between the snapped points.
    run.offRoad = offRoadSpeed > 0;
    run.listMode = 2;
    listMode = 2;
  }

  // Order of the stops.
  std::vector<int32_t> order(static_cast<size_t>(listNum) + 1);
  for (int32_t i = 1; i <= listNum; ++i) order[static_cast<size_t>(i)] = i;
  const bool keep = tspMode == 3 || tspMode == 4 || listNum == 2 || (listNum == 3 && (tspMode == 0 || tspMode == 10));
  if (!keep) {
    const float r = listMode == 1 ? TSP2(listNum, static_cast<int16_t>(tspMode), 0)
                                  : TSP2dyn(listNum, static_cast<int16_t>(tspMode), 0);
    if (r < 0) return static_cast<int32_t>(std::lround(r));
    for (int32_t i = 1; i <= listNum; ++i)
      order[static_cast<size_t>(i)] = listMode == 1 ? NodeListGetNewPos(i) : LocationListGetNewPos(i);
  }
  // A round trip has one leg more, back to the first stop.
  const bool roundTrip = tspMode == 1 || tspMode == 4 || tspMode == 11;
  const int32_t legs = roundTrip ? listNum : listNum - 1;

  TGISFormat format = gisFormat_ != gf_None ? gisFormat_ : net_->GISFormat();
  std::unique_ptr<TGISWrite> w;
  int32_t result = err::NoError;
  try {
    w = CreateGISWrite(format, featureArray_.get());
    run.w = w.get();
    w->CompactMIF = net_->CompactMIF();
    w->BaseFileName = fileName;
    w->CoordSys = net_->GetCoordsys();
    w->EPSGCode = net_->Epsg();
    w->SetOptimizePLinesSections(true);
    // Fields and the width of the names.
    run.fID = viaList;
    run.fLinkID = concatMode == 4;
    run.fName = ((concatMode == 3 || concatMode == 4) && run.roads) || viaList;
    run.fTurn = concatMode == 3;
    size_t width = 1;
    if (run.roads) width = std::max(width, static_cast<size_t>(run.roads->RecordSize()));
    if (viaList)
      for (int32_t i = 1; i <= std::min(viaCount_, listNum); ++i)
        width = std::max(width, viaList_[static_cast<size_t>(i)].name.size());
    if (concatMode == 3) width = std::max(width, static_cast<size_t>(pois_.LongestText()));
    // The width is stored in one byte, so it is capped before the cast can wrap.
    width = std::min<size_t>(width, 254);
    struct F {
      const char* name;
      uint8_t type, width;
    };
    // Keep this order in step with Fields.
    std::vector<F> fields;
    if (run.fID) fields.push_back({"ID", gisfield::Integer, 0});
    if (run.fLinkID) fields.push_back({"LinkID", gisfield::Integer, 0});
    if (run.fName) fields.push_back({"Name", gisfield::Char, static_cast<uint8_t>(width)});
    if (run.hasTime) {
      fields.push_back({"Time", gisfield::Float, 0});
      fields.push_back({"TotalTime", gisfield::Float, 0});
      if (timeFormat == 3) fields.push_back({"TimeStamp", gisfield::Float, 0});
      // Eight characters hold the longest clock text, such as 12:59 PM.
      if (timeFormat == 1 || timeFormat == 2) fields.push_back({"TimeStamp", gisfield::Char, 8});
    }
    if (run.hasDist) {
      fields.push_back({"Dist", gisfield::Float, 0});
      fields.push_back({"TotalDist", gisfield::Float, 0});
    }
    if (run.hasTime && run.hasDist) fields.push_back({"Speed", gisfield::Float, 0});
    if (run.fTurn) fields.push_back({"Turn", gisfield::Integer, 0});
    w->Open(static_cast<int32_t>(fields.size()), gisshape::Polyline);
    for (const F& f : fields) w->AddField(f.name, f.type, f.width, 0);

    int32_t arrivalSide = -1;
    for (int32_t i = 1; i <= legs; ++i) {
      const int32_t from = order[static_cast<size_t>(i)];
      // The index wraps on a round trip: with 4 stops, leg 4 goes from the fourth back to the
      // first.
      const int32_t to = order[static_cast<size_t>(i % listNum + 1)];
      run.StopRow(from);
      std::vector<Piece> startOff, endOff;
      if (run.offRoad) startOff.push_back(run.OffRoadPiece(from));
      const std::vector<Piece> part = run.NetworkPart(from, to, i == 1, i == legs, arrivalSide);
      if (run.offRoad) endOff.push_back(run.OffRoadPiece(to));
      run.WriteLeg(startOff, part, endOff);
    }
    // The loop writes the stop a leg starts from, so the last arrival is still due: with 4 stops,
    // the fourth after 3 legs or the first again after 4.
    run.StopRow(order[static_cast<size_t>(legs % listNum + 1)]);
    // Feed closes a step only when another piece follows, so the last one must be closed here.
    if (concatMode == 3) run.CloseStep(true, 0, false, 0);
    w->Close();
  } catch (const LegFailed&) {
    // Decision: any failed leg ends the list, and nothing half-written is left behind.
    result = err::NotConnected;
  } catch (const std::bad_alloc&) {
    result = err::OutOfMemory;
  } catch (...) {
    result = err::General;
  }
  if (result != 0) {
    if (w) {
      // An error while deleting is swallowed so that the caller gets the first one.
      try {
        w->DeleteFiles();
      } catch (...) {
      }
    }
    return result;
  }
  // In driving directions these sums leave out the distances that Feed set to 0.
  if (fastest)
    time = run.totalCost;
  else
    distance = run.totalCost;
  if (run.extraHeld) {
    if (run.extraTime)
      time = run.totalExtra;
    else
      distance = run.totalExtra;
  }
  return err::NoError;
}

}  // namespace qx
