// The request tables of the three services checked against tables written out here by hand from
// the documented request list, so that a slip in a syntax text or a required count of the code
// shows; and the route-calculation requests end to end, group by group, against the engine's own
// calculator on the same network given the same calls in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/qxcalc.h"
#include "middleware/qxmwerrors.h"
#include "server/qxconfig.h"
#include "server/qxnets.h"
#include "server/qxsvcnetbase.h"
#include "server/qxsvcnetcalc.h"
#include "server/qxsvcnetmgmt.h"
#include "service_fixture.h"

namespace qxsvc {
namespace {

constexpr const char* kCalc = "QX_NETCALC";
constexpr const char* kBase = "QX_NETBASE";
constexpr const char* kMgmt = "QX_NETMGMT";

struct TDocumented {
  const char* name;
  const char* syntax;
  int32_t required;
};

// Every QX_NETCALC request with a syntax text, as the request list prints it (typing slips and
// blanks included: clients show these texts). IsoLink2 and IsoLink2Dyn in the form without the
// externID argument, which the server answers on every platform.
const std::vector<TDocumented> kNetCalcDocumented = {
    {"GetLinkCost", "link:integer -> single", 1},
    {"GetLinkCostDyn", "link:integer, percent:double -> single", 2},
    {"GetLinkExtra", "link:integer -> single", 1},
    {"GetLinkExtraDyn", "link:integer, percent:double -> single", 2},
    {"GetNodeCost", "node:integer -> single", 1},
    {"GetNodeExtra", "node:integer -> single", 1},
    {"IGNORECLOSEDENDLINK", "value:boolean -> boolean", 1},
    {"IsoCost", "node:integer, maxcost:single -> integer", 2},
    {"IsoCostDyn", "link:integer, percent:double, maxcost:single -> integer", 3},
    {"IsoCostDynLocationList", "link:integer, percent:double, locationnum:integer -> integer", 3},
    {"IsoCostDynLocationListN",
     "link:integer, percent:double, locationnum:integer, nearest:longint, maxcount:single -> longint", 5},
    {"IsoCostMulti", "nodenum:integer, maxcost:single -> longint", 2},
    {"IsoCostNodeList", "node:integer, nodenum:integer -> integer", 2},
    {"IsoCostNodeListN", "node:longint, nodenum:longint, nearest:longint, maxcost:single -> longint", 4},
    {"IsoLink2", "nodenum:integer -> [errcode:integer, filename:string]", 1},
    {"IsoLink2Dyn", "link:integer, percent:double -> [errcode:integer, filename:string]", 2},
    {"IsoLink4", "nodenum:integer -> [errcode:integer, filename:string]", 1},
    {"IsoPoly1new", "node:integer, doughnut:boolean, convex:single -> [errcode:integer, filename:string]", 3},
    {"IsoPoly2",
     "nodenum:integer, doughnut:boolean, xlong1:double, ylat1:double, xlong2:double, ylat2:double -> "
     "[errcode:integer, filename:string]",
     6},
    {"IsoPoly2Fast", "nodenum:integer, doughnut:boolean, buffer:double -> [errcode:integer, filename:string]", 3},
    {"IsoPoly2Dyn",
     "link:integer, percent:double, doughnut:boolean, xlong1:double, ylat1:double, xlong2:double, ylat2:double -> "
     "[errcode:integer, filename:string]",
     7},
    {"IsoPoly2DynFast",
     "link:integer, percent:double, doughnut:boolean, buffer:double -> [errcode:integer, filename:string]", 4},
    {"IsoPoly3",
     "mascost:single, nodenum:integer, min_valency:integer, xlong1:double, ylat1:double, xlong2:double, "
     "ylat2:double -> [errcode:integer, filename:string]",
     7},
    {"IsoPoly4",
     "mascost:single, nodenum:integer, xlong1:double, ylat1:double, xlong2:double, ylat2:double -> "
     "[errcode:integer, filename:string]",
     6},
    {"LocationListGet", "index:integer -> [errcode:integer, link:integer, percent:double]", 1},
    {"LocationListGetNewPos", "index:integer -> integer", 1},
    {"LocationListGetOldPos", "index:integer -> integer", 1},
    {"LocationListSet", "index:integer, link:integer, percent:double -> integer", 3},
    {"NearestLocation", "link:integer, percent:double, locationnum:integer -> integer", 3},
    {"NearestNode", "node:integer, nodenum:integer -> integer", 2},
    {"NearestOpen", "node:integer -> [errcode:integer, nearestnode:integer, nearestlink:integer, cost:single]", 1},
    {"NearestOpenDyn",
     "link:integer, percent:double -> [errcode:integer, nearestnode:integer, nearestlink:integer, cost:single]", 2},
    {"NodeListGet", "index:integer -> integer", 1},
    {"NodeListGetNewPos", "index:integer -> integer", 1},
    {"NodeListGetOldPos", "index:integer -> integer", 1},
    {"NodeListSet", "index:integer, node:integer -> integer", 2},
    {"PositionListGet", "index:integer -> [errcode:integer, x:double, y:double]", 1},
    {"PositionListSet", "index:integer, x:double, y:double -> integer", 3},
    {"ResultGetLink", "link:integer -> single", 1},
    {"ResultGetNode", "node:integer -> single", 1},
    {"Route", "node1:integer, node2:integer -> single", 2},
    {"RouteDyn",
     "link1:integer, link2:integer, percent1:double, percent2:double -> [cost:single, fromto1:integer, "
     "fromto2:integer, routelength:integer, extra:single]",
     4},
    {"RouteDyn_Approach",
     "link1:integer, link2:integer, percent1:double, percent2:double, approach1: integer, approach2: integer -> "
     "[cost:single, fromto1:integer, fromto2:integer, routelength:integer, extra:single]",
     6},
    {"RouteFind", "node2:longint -> longint", 1},
    {"RouteFindDyn",
     "link:integer, percent:double -> [cost:single, fromto1:integer, fromto2:integer, routelength:integer, "
     "extra:single]",
     2},
    {"RouteGetLink", "link:intger -> integer", 1},
    {"RouteGetNode", "node:integer -> integer", 1},
    {"RouteList",
     "tspmode:integer, listmode:integer, listnum:integer, concatmode:integer, offroadspeed:double, "
     "starttime:Tdatetime, timeformat:integer, vialist:boolean, roadnameID:integer -> [ errcode:integer, "
     "distance:double, time:double, filename:string|data:variant ]",
     9},
    {"RouteMaxCost", "iterations:integer -> [cost:single, node1:integer, node2:integer]", 1},
    {"SetApproach", "approach1:integer, approach2:integer, viapoints: boolean", 3},
    {"SetLinkResult", "linkid:integer, value:double", 2},
    {"SetLimit", "limitid:integer, value:integer", 2},
    {"SetNet", "netid:integer", 1},
    {"StepsAdd", "step:double", 1},
    {"TSP2", "nodenum:integer, tsptype:smallint, maxseconds:integer -> single", 3},
    {"TSP2dyn", "locationnum:integer, tsptype:smallint, maxseconds:integer -> single", 3},
    {"ViaListSet", "index:integer, name:string, time:double -> integer", 3},
    {"District", "method:integer, centerfile:string, customerfile:string -> [errcode:integer, outputfilename:string]",
     3},
    {"HierarchyLevelSet", "level2:double, level3:double, level4:double, level5:double", 4},
    {"NetworkCenter", "nodenum:integer, maxiter:integer, eps: double, power: double", 4},
    {"NetworkCenter2", "nodenum:integer, maxiter:integer, eps:double, power:double, cutoff:double", 5},
    {"UsePOILocationList", "POIindex:integer", 1},
    {"UsePOINodeList", "POIindex:integer", 1},
    {"USEPOILIST", "POIindex:integer", 1},
    {"POIAdd", "link: integer, percent: double, text: string", 3},
    {"POIAdd2", "link: integer, percent: double, text: string, direction: integer", 4},
};

// QX_NETBASE. The two snapping-ignore requests are not answered (one request set on every
// platform), so they stand in neither table.
const std::vector<TDocumented> kNetBaseDocumented = {
    {"AirDistNode", "networkid:integer, code:integer, node2:integer -> result|errcode:double", 3},
    {"AirDistPos", "networkid:integer, xlong1:double, ylat1:double, xlong2:double, ylat2:double -> result|errcode:double",
     5},
    {"CheckLink", "networkid:integer, link:integer -> result:boolean", 2},
    {"CheckNode", "networkid:integer, node:integer -> result:boolean", 2},
    {"Coordinate2Location",
     "networkid:integer, xlongv:double, ylatv:double -> [errcode:integer, link:longint, percent:double, side:integer, "
     "dist:double, xlongnew:double, ylatnew:double]",
     3},
    {"Coordinate2LocationSimple",
     "networkid:integer, xlongv:double, ylatv:double -> [errcode:integer, link:longint, percent:double]", 3},
    {"Coordinate2Node", "networkid:integer, xlongv:double, ylatv:double -> [errcode:integer, node:integer, dist:double]",
     3},
    {"ErrorMsg", "networkid:integer, code:integer -> result:string", 2},
    {"ExternIDfindID", "networkid:integer, index:integer -> result:string", 2},
    {"ExternIDfindIndex", "networkid:integer, index:string -> result|errcode:integer", 2},
    {"GetLinkDist", "networkid:integer, link:integer -> result|errcode:single", 2},
    {"GetLinkSpeed", "networkid:integer, link:integer -> result|errcode:single", 2},
    {"GetLinkTime", "networkid:integer, link:integer -> result|errcode:single", 2},
    {"GetOpenStatus", "networkid:integer, link:longint -> result|errcode:longint", 2},
    {"LinkMax", "networkid:integer -> result|errcode:longint", 1},
    {"Location2Coordinate",
     "networkid:integer, link:integer, percent:double -> [errcode:integer, xlong:double, ylat:double]", 3},
    {"NWLoaded", "networkid:integer -> boolean", 1},
    {"NetworkLength", "networkid:integer -> result|errcode:longint", 1},
    {"NodeCoordX", "networkid:integer, node:integer -> result|errcode:double", 2},
    {"NodeCoordY", "networkid:integer, node:integer -> result|errcode:double", 2},
    {"NodeMax", "networkid:integer -> result|errcode:longint", 1},
    {"RoadName1_Get", "networkid:integer, id:integer, linkid:integer -> [errcode:integer, text:string]", 3},
    {"RoundAboutExitnode", "networkid:integer, node:integer -> result:boolean", 2},
    {"Roundabout", "networkid:integer, link:integer -> result:boolean", 2},
    {"Valency", "networkid:integer, node:integer -> result|errcode:integer", 2},
    {"CoordSys", "networkid:integer -> coordsys:string", 1},
    {"GetFile",
     "fileformat:integer, fileidentifier:string -> [MIFFile:binary, MIDFile:binary] | [SHPFile:binary, "
     "SHXFile:binary, DBFFile:binary] | [TABFile:binary, MAPFile:binary, IDFile:binary, DATFile:binary] | "
     "[XMLFile:binary, XSDFile:binary]",
     2},
    {"PutFile", "ext:string, data:binary -> filename:string", 2},
    {"Link2FromNode", "networkid:integer, link:integer -> node:integer", 2},
    {"Link2ToNode", "networkid:integer, link:integer -> node:integer", 2},
    {"Node2Link", "networkid:integer, node:integer, index:integer -> result|errcode:longint", 3},
};

const std::vector<TDocumented> kNetMgmtDocumented = {
    {"CloseLink", "netid:integer, link:integer, code:integer, (how:integer) -> integer", 3},
    {"SetLinkSpeed", "netid:integer, link:integer, speed:single, (how:integer) -> integer", 3},
    {"SetLinkTime", "netid:integer, link:integer, time:single, (how:integer) -> integer", 3},
    {"CalcOptimumAlpha", "netid:integer -> optimumalpha:double", 1},
    {"KillAllIdState", " -> integer", 0},
};

// The code's table and the documented one name the same requests with the same counts.
template <typename S>
void ExpectSameRequests(const std::vector<qx::TQXRequest<S>>& code, const std::vector<TDocumented>& documented) {
  std::map<std::string, int32_t> inCode, inDocs;
  for (const auto& r : code)
    if (r.syntax) inCode[r.name] = r.required;
  for (const auto& d : documented) {
    EXPECT_TRUE(inDocs.emplace(d.name, d.required).second) << d.name << " twice in the documented table";
  }
  for (const auto& [name, required] : inCode) {
    const auto it = inDocs.find(name);
    if (it == inDocs.end()) {
      ADD_FAILURE() << name << " has a syntax text in the code but not in the documented table";
    } else {
      EXPECT_EQ(required, it->second) << name;
    }
  }
  for (const auto& [name, required] : inDocs)
    EXPECT_TRUE(inCode.count(name)) << name << " is documented with a syntax text but the code has none";
}

TEST(RequestTables, EveryRequestWithASyntaxTextIsDocumentedAndViceVersa) {
  {
    SCOPED_TRACE(kCalc);
    ExpectSameRequests(TsvcQX_NetCalc::Requests(), kNetCalcDocumented);
  }
  {
    SCOPED_TRACE(kBase);
    ExpectSameRequests(TsvcQX_NetBase::Requests(), kNetBaseDocumented);
  }
  {
    SCOPED_TRACE(kMgmt);
    ExpectSameRequests(TsvcQX_NetMgmt::Requests(), kNetMgmtDocumented);
  }
}

// Answers that show a route-calculation state's calculator: its settings, lists, last route and
// last search. Equal answers before and after mean the calls in between changed nothing.
std::vector<TVariant> StateProbe(TClient& c, int32_t nodes, int32_t links) {
  std::vector<TVariant> out;
  auto call = [&](const char* f, const TVariantArray& a = {}) { out.push_back(c.Call(kCalc, f, a)); };
  for (const char* p : {"AddNodes", "ATSP", "GISFormat", "UTurnAllowed", "Alpha", "OptimumAlpha",
                        "SharpTurnDrivingDirections", "CostTime", "CostDist", "ExtraTime", "ExtraDist", "Hierarchy",
                        "IsoCostOffSet", "NodeListLimit", "LocationListLimit", "RouteReady", "BestNode", "TSP2extra"})
    call(p);
  for (int32_t k = 1; k <= 4; ++k) {
    call("NodeListGet", {I(k)});
    call("NodeListGetNewPos", {I(k)});
    call("LocationListGet", {I(k)});
    call("LocationListGetNewPos", {I(k)});
    call("PositionListGet", {I(k)});
  }
  for (int32_t k = 1; k <= 8; ++k) call("RouteGetNode", {I(k)});
  for (int32_t v = 1; v <= nodes; ++v) {
    call("GetNodeCost", {I(v)});
    call("GetNodeExtra", {I(v)});
    call("ResultGetNode", {I(v)});
  }
  for (int32_t l = 1; l <= links; l += 3) {
    call("GetLinkCost", {I(l)});
    call("ResultGetLink", {I(l)});
  }
  return out;
}

size_t FilesIn(const std::string& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// Every request with a syntax text, called with one argument too few, fails with the documented
// text and changes nothing: not the state's calculator, not the output folder, not a network.
TEST(RequestTables, OneArgumentTooFewGivesTheDocumentedSyntaxAndChangesNothing) {
  TServiceServer server;
  auto client = server.Connect();
  TQXnetBase& net = server.Reference(1);
  const int32_t nodes = net.NodeMax(), links = net.LinkMax();

  // A state with something in every list, a route, a search with results and settings off their
  // defaults, so that a change by any of the calls below would show.
  for (int32_t k = 1; k <= 4; ++k) {
    ASSERT_EQ(client->Call(kCalc, "NodeListSet", {I(k), I(k * 3)}), I(0));
    ASSERT_EQ(client->Call(kCalc, "LocationListSet", {I(k), I(k * 4), D(0.4)}), I(0));
    ASSERT_EQ(client->Call(kCalc, "PositionListSet", {I(k), D(net.NodeCoordX(k)), D(net.NodeCoordY(k))}), I(0));
  }
  ASSERT_EQ(client->Call(kCalc, "IsoCostNodeListN", {I(2), I(4), I(3), D(1e30)}).Type(), TVarType::Int32);
  ASSERT_EQ(client->Call(kCalc, "IsoCostMulti", {I(4), D(1e30)}), I(0));
  client->Call(kCalc, "Route", {I(1), I(nodes)});
  client->Call(kCalc, "RouteFind", {I(nodes)});
  client->Call(kCalc, "CostDist", {D(0.25)});
  client->Call(kCalc, "ExtraTime", {D(0.5)});
  client->Call(kCalc, "GISFormat", {I(0)});
  const std::vector<TVariant> before = StateProbe(*client, nodes, links);
  const size_t filesBefore = FilesIn(server.Gis());
  const TVariant link1 = TVariant::MakeArray({client->Call(kBase, "GetOpenStatus", {I(1), I(1)}),
                                              client->Call(kBase, "GetLinkSpeed", {I(1), I(1)}),
                                              client->Call(kBase, "GetLinkTime", {I(1), I(1)})});

  auto sweep = [&](const char* service, const std::vector<TDocumented>& table) {
    for (const TDocumented& d : table) {
      if (d.required == 0) continue;
      SCOPED_TRACE(std::string(service) + "." + d.name);
      // Values every argument would accept, so that only the count is wrong.
      const TVariantArray args(static_cast<size_t>(d.required - 1), I(1));
      const ERemoteError e = CallError(*client, service, d.name, args);
      EXPECT_EQ(std::string(e.what()), std::string("Missing arguments. Syntax: ") + d.syntax);
    }
  };
  sweep(kCalc, kNetCalcDocumented);
  sweep(kBase, kNetBaseDocumented);
  sweep(kMgmt, kNetMgmtDocumented);

  EXPECT_EQ(StateProbe(*client, nodes, links), before) << "the state's calculator changed";
  EXPECT_EQ(FilesIn(server.Gis()), filesBefore) << "a refused request wrote output";
  EXPECT_EQ(TVariant::MakeArray({client->Call(kBase, "GetOpenStatus", {I(1), I(1)}),
                                 client->Call(kBase, "GetLinkSpeed", {I(1), I(1)}),
                                 client->Call(kBase, "GetLinkTime", {I(1), I(1)})}),
            link1)
      << "a refused management request changed link 1";
  // The state is still the same one: its node list is as it was left.
  EXPECT_EQ(client->Call(kCalc, "NodeListGet", {I(2)}), I(6));
}

}  // namespace
}  // namespace qxsvc
