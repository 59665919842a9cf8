// Route lists: the checks, totals against independent routes, the concatenation modes, clock
// times, via and POI rows and the driving directions through a roundabout and a sharp turn, read
// from the feature table the array writer fills.
#include <gtest/gtest.h>

#include <filesystem>
#include <variant>

#include "engine/qxroutelist.h"
#include "gis/qxgiswriter.h"
#include "position_fixture.h"
#include "routelist_fixture.h"

using namespace qx;
using namespace qxroute;
using namespace qxlist;

namespace {

// One row of the feature table by field name.
struct Table {
  const TGISArray& a;
  int Field(const std::string& name) const {
    for (size_t i = 0; i < a.Fields.size(); ++i)
      if (a.Fields[i].Name == name) return static_cast<int>(i);
    return -1;
  }
  bool Has(const std::string& name) const { return Field(name) >= 0; }
  double Num(int row, const std::string& name) const {
    const TGISValue& v = a.Records[static_cast<size_t>(row)].Values[static_cast<size_t>(Field(name))];
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* i = std::get_if<int32_t>(&v)) return *i;
    return -1e300;
  }
  std::string Text(int row, const std::string& name) const {
    const TGISValue& v = a.Records[static_cast<size_t>(row)].Values[static_cast<size_t>(Field(name))];
    const auto* s = std::get_if<std::string>(&v);
    return s ? *s : std::string("?");
  }
  size_t Parts(int row) const { return a.Records[static_cast<size_t>(row)].Parts.size(); }
};

struct ListCalc {
  Streets s;
  TQXcalc c;
  explicit ListCalc(bool turn = false) {
    MakeStreets(s, turn);
    c.SetNet(&s.t.n);
    c.SetFastest();
    c.SetGISFormat(gf_Array);
  }
};

}  // namespace

TEST(RouteListClock, Table) {
  struct Case {
    double value;
    int format;
    const char* text;
  } cases[] = {
      {0.5, 2, "12:00 PM"},                               // noon
      {0.5, 1, "12:00"},                                  //
      {0.0, 2, "12:00 AM"},                               // midnight
      {45000.0, 1, "0:00"},                               // the date part does not count
      {(23 * 3600 + 59 * 60 + 40) / 86400.0, 1, "0:00"},  // 60 minutes roll over into the next day
      {(10 * 3600 + 59 * 60 + 40) / 86400.0, 2, "11:00 AM"},
      {(13 * 3600 + 5 * 60) / 86400.0, 2, "1:05 PM"},
      {(11 * 3600 + 59 * 60 + 20) / 86400.0, 2, "11:59 AM"},
      {(9 * 3600 + 7 * 60) / 86400.0, 1, "9:07"},
      {(12 * 3600 + 30 * 60) / 86400.0, 2, "12:30 PM"},
      {(23 * 3600 + 10 * 60) / 86400.0, 2, "11:10 PM"},
      {0.25, 3, "0.25"},
  };
  for (const Case& k : cases) EXPECT_EQ(routelist::ClockText(k.value, k.format), k.text) << k.value;
  EXPECT_EQ(routelist::QuotedField("say \"hi\", twice"), "\"say \"\"hi\"\", twice\"");
}

// The checks in their order, and the codes of a list that cannot be driven.
TEST(RouteList, ChecksAndErrors) {
  ListCalc L;
  TQXcalc& c = L.c;
  c.NodeListSet(1, L.s.A);
  c.NodeListSet(2, L.s.G);
  double d = 1, t = 1;
  struct Case {
    const char* what;
    int tsp, list, num, concat;
    double speed;
    int format, road, expect;
  } cases[] = {
      {"time format", 3, 1, 2, 1, 0, 4, 0, err::OutOfBounds},
      {"tour type", 5, 1, 2, 1, 0, 0, 0, err::OutOfBounds},
      {"list mode", 3, 4, 2, 1, 0, 0, 0, err::OutOfBounds},
      {"directions without names", 3, 1, 2, 3, 0, 0, 0, err::OutOfBounds},
      {"one stop", 3, 1, 1, 1, 0, 0, 0, err::OutOfBounds},
      {"beyond the list", 3, 1, 100000, 1, 0, 0, 0, err::OutOfBounds},
      {"concat mode", 3, 1, 2, 5, 0, 0, 0, err::OutOfBounds},
      {"negative speed", 3, 1, 2, 1, -1, 0, 0, err::OutOfBounds},
      {"road file number", 3, 1, 2, 1, 0, 0, 100, err::OutOfBounds},
      {"road file not open", 3, 1, 2, 1, 0, 0, 2, err::RoadFileNotOpen},
      {"empty stop", 3, 1, 3, 1, 0, 0, 0, err::NotInList},
      {"fine", 3, 1, 2, 1, 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c.RouteList("x", k.tsp, k.list, k.num, k.concat, k.speed, 0, k.format, false, k.road, d, t), k.expect)
        << k.what;
  }
  c.SetCostTime(2);
  EXPECT_EQ(c.RouteList("x", 3, 1, 2, 1, 0, 0, 0, false, 0, d, t), err::OnlyShortestFastest);
  EXPECT_EQ(d, 0);
  EXPECT_EQ(t, 0);
  TQXcalc unbound;
  EXPECT_EQ(unbound.RouteList("x", 3, 1, 2, 1, 0, 0, 0, false, 0, d, t), err::NotLoaded);
}

// A leg without a route answers -38 and leaves no files behind.
TEST(RouteList, FailedLegRemovesTheLayer) {
  ListCalc L;
  TQXcalc& c = L.c;
  c.SetGISFormat(gf_MIF);
  // the second leg leads into a piece of its own
  c.NodeListSet(1, L.s.A);
  c.NodeListSet(2, L.s.G);
  c.NodeListSet(3, L.s.Far);
  qxtest::TempDir out;
  double d, t;
  EXPECT_EQ(c.RouteList(out.File("trip"), 3, 1, 3, 1, 0, 0, 0, false, 0, d, t), err::NotConnected);
  EXPECT_TRUE(std::filesystem::is_empty(out.Path()));
  EXPECT_EQ(c.RouteList(out.File("trip"), 3, 1, 2, 1, 0, 0, 0, false, 0, d, t), 0);
  EXPECT_TRUE(std::filesystem::exists(out.Path() / "trip.mif"));
}

// Driving directions through the roundabout (left at its second exit) and the sharp turn, with a
// POI on the main street; with SharpTurnDrivingDirections 0 only the road change splits steps.
TEST(RouteList, DrivingDirections) {
  for (int sharp : {30, 0}) {
    ListCalc L;
    TQXcalc& c = L.c;
    c.SetSharpTurnDrivingDirections(sharp);
    c.NodeListSet(1, L.s.A);
    c.NodeListSet(2, L.s.G);
    ASSERT_EQ(c.POIAdd(1, 0.5, "Cafe \"Central\""), 0);
    double d, t;
    ASSERT_EQ(c.RouteList("dirs", 3, 1, 2, 3, 0, 0.5, 1, false, 1, d, t), 0);
    const Table tab{c.FeatureArray()};
    struct Row {
      const char* name;
      int turn;
    };
    std::vector<Row> want = {{"Main", 362}, {"Cafe \"Central\"", -4}, {"East St", 300}, {"East St", -3}};
    if (sharp == 0) want = {{"Main", 362}, {"Cafe \"Central\"", -4}, {"East St", -3}};
    ASSERT_EQ(tab.a.Count, static_cast<int32_t>(want.size())) << "sharp " << sharp;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(tab.Text(static_cast<int>(i), "Name"), want[i].name) << "sharp " << sharp << " row " << i;
      EXPECT_EQ(tab.Num(static_cast<int>(i), "Turn"), want[i].turn) << "sharp " << sharp << " row " << i;
    }
    // the POI half way along the first kilometre; clock times from noon
    EXPECT_NEAR(tab.Num(1, "TotalTime"), 0.5, 1e-9);
    EXPECT_EQ(tab.Num(1, "Time"), 0);
    EXPECT_EQ(tab.Text(0, "TimeStamp"), "12:00");
    EXPECT_EQ(tab.Text(2, "TimeStamp"), "12:03");  // after 2.57 minutes of the main street and the ring
    // totals: the sum of the steps equals the route
    const float route = c.Route(L.s.A, L.s.G);
    EXPECT_NEAR(t, route, 1e-4);
    EXPECT_NEAR(tab.Num(tab.a.Count - 1, "TotalTime"), std::nearbyint(route * 10) / 10, 1e-6);
  }
}

// The four concatenation modes on one trip between two positions with off-road pieces: one object
// per leg, the leg apart from its off-road pieces, one per link, and the directions; the totals
// are the same in every mode, node and turn mode alike.
TEST(RouteList, ConcatenationModes) {
  for (bool turn : {false, true}) {
    double totals[5] = {};
    for (int mode = 1; mode <= 4; ++mode) {
      ListCalc L(turn);
      TQXcalc& c = L.c;
      c.SetShortest();
      ASSERT_EQ(c.ExtraVarCreate(), 0);
      c.PositionListSet(1, 0.5, 0.1);  // 0.1 km north of the main street
      c.PositionListSet(2, 3.4 + 0.25, -0.433 - 0.2);
      double d = 0, t = 0;
      ASSERT_EQ(c.RouteList("modes", 3, 3, 2, mode, 6, 0, 0, false, 1, d, t), 0) << mode;
      const Table tab{c.FeatureArray()};
      ASSERT_TRUE(tab.Has("Dist") && tab.Has("Time") && tab.Has("Speed")) << mode;
      EXPECT_EQ(tab.Has("LinkID"), mode == 4);
      EXPECT_EQ(tab.Has("Turn"), mode == 3);
      EXPECT_EQ(tab.Has("Name"), mode >= 3);
      // the route: 0.5 km of the main street, 1 km, the ring (2 x 0.283), 1 km of East St and half of
      // F-G; off-road 0.1 km at the start and about 0.2 at the end at 6 km/h
      switch (mode) {
        case 1:
          ASSERT_EQ(tab.a.Count, 1);
          // off-road, 6 links (the first and last cut), off-road, with touching sections joined: the
          // start piece runs from the snapped point out to the position, so it stays apart
          EXPECT_EQ(tab.Parts(0), 2u);
          break;
        case 2:
          ASSERT_EQ(tab.a.Count, 3);
          EXPECT_EQ(tab.Parts(0), 1u);
          EXPECT_EQ(tab.Parts(2), 1u);
          EXPECT_NEAR(tab.Num(0, "Dist"), 0.1, 1e-3);
          EXPECT_NEAR(tab.Num(0, "Time"), 1.0, 0.05);  // 0.1 km at 6 km/h
          break;
        case 4: {
          ASSERT_EQ(tab.a.Count, 8);
          const int links[] = {1, 2, 3, 4, 8, 10};
          for (int i = 0; i < 6; ++i) EXPECT_EQ(tab.Num(i + 1, "LinkID"), links[i]) << i;
          EXPECT_EQ(tab.Text(1, "Name"), "Main");
          EXPECT_NEAR(tab.Num(1, "Dist"), 0.5, 1e-3);
          break;
        }
        default:
          EXPECT_GE(tab.a.Count, 3);
          break;
      }
      EXPECT_NEAR(tab.Num(tab.a.Count - 1, "TotalDist"), std::nearbyint(d * 1000) / 1000, 1e-6) << mode;
      totals[mode] = d;
      EXPECT_GT(t, 0);
    }
    for (int mode = 2; mode <= 4; ++mode) EXPECT_NEAR(totals[mode], totals[1], 1e-4) << mode;
  }
}

// Totals equal the sum of independent routes: node lists against node-to-node routes, location
// lists against position routes, in list order, round trips with their way back, and tour order
// as TSP2 leaves it; in node and in turn mode.
TEST(RouteList, TotalsEqualIndependentRoutes) {
  for (bool turn : {false, true}) {
    TestNet t;
    NetSpec spec = RandomSpec(901, 90, 260, XYKm, 15);
    spec.turn = turn;
    Build(t, spec);
    TQXcalc c;
    c.SetNet(&t.n);
    c.SetFastest();
    c.SetGISFormat(gf_Array);
    TQXcalc ref;
    ref.SetNet(&t.n);
    ref.SetFastest();
    qxfix::Rng rng{3};
    const int32_t n = 5;
    for (int32_t i = 1; i <= n; ++i) {
      c.NodeListSet(i, static_cast<int32_t>(rng.Below(t.n.NodeMax())) + 1);
      c.LocationListSet(i, static_cast<int32_t>(rng.Below(t.n.LinkMax())) + 1, rng.In(0.1, 0.9));
    }
    int compared = 0;
    for (int list : {1, 2})
      for (int tsp : {3, 4, 1, 2}) {
        std::vector<int32_t> order;
        double dist = 0, time = 0;
        const int32_t rc = c.RouteList("x", tsp, list, n, 1, 0, 0, 0, false, 0, dist, time);
        const std::string what =
            std::string(turn ? "turn " : "node ") + "list " + std::to_string(list) + " tsp " + std::to_string(tsp);
        if (rc == err::NotConnected) continue;  // a random pair in another piece
        ASSERT_EQ(rc, 0) << what;
        for (int32_t i = 1; i <= n; ++i)
          order.push_back(tsp >= 3 ? i : list == 1 ? c.NodeListGetNewPos(i) : c.LocationListGetNewPos(i));
        const int legs = tsp == 4 || tsp == 1 ? n : n - 1;
        double sum = 0;
        for (int i = 0; i < legs; ++i) {
          const int32_t a = order[static_cast<size_t>(i)], b = order[static_cast<size_t>((i + 1) % n)];
          if (list == 1) {
            sum += ref.Route(c.NodeListGet(a), c.NodeListGet(b));
          } else {
            int32_t l1, l2, f1, f2, len;
            double p1, p2;
            float x;
            c.LocationListGet(a, l1, p1);
            c.LocationListGet(b, l2, p2);
            sum += ref.RouteDyn(l1, l2, p1, p2, f1, f2, len, x);
          }
        }
        EXPECT_NEAR(time, sum, 1e-4 * sum) << what;
        EXPECT_EQ(dist, 0) << what;
        EXPECT_EQ(c.FeatureArray().Count, legs) << what;
        ++compared;
      }
    // the random stops must not all fall into separate pieces
    EXPECT_GE(compared, 6);
  }
}

// Via rows: the stop rows with their IDs, names (inner quotes kept) and waiting times, which count
// in the totals and the clock.
TEST(RouteList, ViaRows) {
  ListCalc L;
  TQXcalc& c = L.c;
  c.NodeListSet(1, L.s.A);
  c.NodeListSet(2, L.s.F);
  c.NodeListSet(3, L.s.G);
  c.ViaListSet(1, "Depot", 0);
  c.ViaListSet(2, "Shop \"B\"", 10);
  c.ViaListSet(3, "Home", 0);
  double d, t;
  ASSERT_EQ(c.RouteList("via", 3, 1, 3, 1, 0, 0.25, 2, true, 0, d, t), 0);
  const Table tab{c.FeatureArray()};
  // stop 1, leg, stop 2, leg, stop 3
  ASSERT_EQ(tab.a.Count, 5);
  EXPECT_EQ(tab.Num(0, "ID"), 1);
  EXPECT_EQ(tab.Text(0, "Name"), "Depot");
  EXPECT_EQ(tab.Num(1, "ID"), 0);
  EXPECT_EQ(tab.Text(2, "Name"), "Shop \"B\"");
  EXPECT_EQ(tab.Num(2, "Time"), 10);
  EXPECT_EQ(tab.Text(0, "TimeStamp"), "6:00 AM");
  const double route = c.Route(L.s.A, L.s.F) + c.Route(L.s.F, L.s.G);
  EXPECT_NEAR(t, route + 10, 1e-4);
  EXPECT_EQ(tab.Num(4, "ID"), 3);
}

// Edge cases of the legs: two equal nodes give one leg of no links and cost 0; a round trip of
// three nodes has three legs, the last back to the first; a path of three keeps the list order;
// positions with OffRoadSpeed 0 are driven as their snapped locations, without off-road pieces.
TEST(RouteList, LegEdgeCases) {
  ListCalc L;
  TQXcalc& c = L.c;
  double d, t;
  c.NodeListSet(1, L.s.A);
  c.NodeListSet(2, L.s.A);
  ASSERT_EQ(c.RouteList("x", 0, 1, 2, 1, 0, 0, 0, false, 0, d, t), 0);
  ASSERT_EQ(c.FeatureArray().Count, 1);
  EXPECT_EQ(c.FeatureArray().Records[0].Parts.size(), 0u);
  EXPECT_EQ(t, 0);

  c.NodeListSet(1, L.s.G);
  c.NodeListSet(2, L.s.A);
  c.NodeListSet(3, L.s.F);
  ASSERT_EQ(c.RouteList("x", 0, 1, 3, 1, 0, 0, 0, false, 0, d, t), 0);
  EXPECT_EQ(c.FeatureArray().Count, 2);
  EXPECT_NEAR(t, c.Route(L.s.G, L.s.A) + c.Route(L.s.A, L.s.F), 1e-4);
  ASSERT_EQ(c.RouteList("x", 1, 1, 3, 1, 0, 0, 0, false, 0, d, t), 0);
  EXPECT_EQ(c.FeatureArray().Count, 3);
  double round = 0;
  for (int i = 1; i <= 3; ++i)
    round += c.Route(c.NodeListGet(c.NodeListGetNewPos(i)), c.NodeListGet(c.NodeListGetNewPos(i % 3 + 1)));
  EXPECT_NEAR(t, round, 1e-4);

  c.PositionListSet(1, 0.5, 0.1);
  c.PositionListSet(2, 3.0, 0.05);
  ASSERT_EQ(c.RouteList("x", 3, 3, 2, 2, 0, 0, 0, false, 0, d, t), 0);
  EXPECT_EQ(c.FeatureArray().Count, 1);
  int32_t l1, l2, f1, f2, len;
  double p1, p2;
  float x;
  c.LocationListGet(1, l1, p1);
  c.LocationListGet(2, l2, p2);
  EXPECT_EQ(l1, 1);
  EXPECT_EQ(l2, 8);
  EXPECT_NEAR(t, c.RouteDyn(l1, l2, p1, p2, f1, f2, len, x), 1e-4);
}

// A POI that carries a direction is listed only when its link is travelled that way (512 along
// the link, 1024 against it), and only within the driven part of a cut link.
TEST(RouteList, PoiDirectionsAndCutLinks) {
  ListCalc L;
  TQXcalc& c = L.c;
  c.NodeListSet(1, L.s.A);
  c.NodeListSet(2, L.s.G);
  // link 1 runs from A to B
  ASSERT_EQ(L.s.t.n.Link2FromNode(1), L.s.A);
  c.POIAdd2(1, 0.2, "along", 512);
  c.POIAdd2(1, 0.4, "against", 1024);
  c.POIAdd2(1, 0.6, "both", 0);
  double d, t;
  ASSERT_EQ(c.RouteList("x", 3, 1, 2, 3, 0, 0, 0, false, 1, d, t), 0);
  const Table tab{c.FeatureArray()};
  std::vector<std::string> pois;
  for (int i = 0; i < tab.a.Count; ++i)
    if (tab.Num(i, "Turn") == -4) pois.push_back(tab.Text(i, "Name"));
  EXPECT_EQ(pois, (std::vector<std::string>{"along", "both"}));
  // from a position at 0.5 of link 1 only the POI beyond it remains
  c.LocationListSet(1, 1, 0.5);
  c.LocationListSet(2, 10, 0.5);
  ASSERT_EQ(c.RouteList("x", 3, 2, 2, 3, 0, 0, 0, false, 1, d, t), 0);
  const Table tab2{c.FeatureArray()};
  pois.clear();
  for (int i = 0; i < tab2.a.Count; ++i)
    if (tab2.Num(i, "Turn") == -4) pois.push_back(tab2.Text(i, "Name"));
  EXPECT_EQ(pois, (std::vector<std::string>{"both"}));
}
