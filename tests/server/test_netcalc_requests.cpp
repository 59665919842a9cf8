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

// The three service names serve twice: as the first argument of the client's calls and as the
// trace label that tells which service a failure belongs to.
constexpr const char* kCalc = "QX_NETCALC";
constexpr const char* kBase = "QX_NETBASE";
constexpr const char* kMgmt = "QX_NETMGMT";

// One row of the hand-written tables. The same row is used in two ways: ExpectSameRequests
// compares name and count with the code's table, and the argument-count test compares the syntax
// text with the error the server really sends.
struct TDocumented {
  const char* name;
  // Compared character by character with the tail of the server's error text, so blanks and
  // spelling count. "link:intger -> integer" for RouteGetLink has to stay as it is unless the
  // server's text changes with it.
  const char* syntax;
  // The smallest number of arguments the request accepts, not the number its syntax lists.
  // CloseLink lists four but needs 3, because the bracketed how argument may be left out.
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
    {"AirDistPos",
     "networkid:integer, xlong1:double, ylat1:double, xlong2:double, ylat2:double -> result|errcode:double", 5},
    {"CheckLink", "networkid:integer, link:integer -> result:boolean", 2},
    {"CheckNode", "networkid:integer, node:integer -> result:boolean", 2},
    {"Coordinate2Location",
     "networkid:integer, xlongv:double, ylatv:double -> [errcode:integer, link:longint, percent:double, side:integer, "
     "dist:double, xlongnew:double, ylatnew:double]",
     3},
    {"Coordinate2LocationSimple",
     "networkid:integer, xlongv:double, ylatv:double -> [errcode:integer, link:longint, percent:double]", 3},
    {"Coordinate2Node",
     "networkid:integer, xlongv:double, ylatv:double -> [errcode:integer, node:integer, dist:double]", 3},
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

// The counts leave out the bracketed how argument. KillAllIdState needs no argument, so no call
// with one too few exists for it and the sweep further down passes over it.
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
  // Both tables are first turned into maps from name to count, so the order of the rows plays no
  // part in the comparison and each name is looked up directly.
  std::map<std::string, int32_t> inCode, inDocs;
  // A request whose syntax pointer is null is left out here, so it needs no row in the documented
  // table. Giving such a request a syntax text in the code makes the test ask for a row.
  for (const auto& r : code)
    if (r.syntax) inCode[r.name] = r.required;
  // The insertion uses emplace rather than the index operator because emplace reports a name that
  // is already there. A row entered twice would otherwise be swallowed by the map without a sign.
  for (const auto& d : documented) {
    EXPECT_TRUE(inDocs.emplace(d.name, d.required).second) << d.name << " twice in the documented table";
  }
  // First direction: each name of the code must be documented, and where both sides have it the
  // counts must agree. Failures here are non-fatal, so one run lists the differences of the whole
  // table.
  for (const auto& [name, required] : inCode) {
    const auto it = inDocs.find(name);
    if (it == inDocs.end()) {
      ADD_FAILURE() << name << " has a syntax text in the code but not in the documented table";
    } else {
      EXPECT_EQ(required, it->second) << name;
    }
  }
  // Second direction: presence is enough, since the loop before has already compared the counts of
  // the names that both sides share.
  for (const auto& [name, required] : inDocs)
    EXPECT_TRUE(inCode.count(name)) << name << " is documented with a syntax text but the code has none";
}

// Checks names and counts without starting a server, from the static request tables of the service
// classes. The syntax texts themselves are compared in the next test, through the errors of a
// running server.
TEST(RequestTables, EveryRequestWithASyntaxTextIsDocumentedAndViceVersa) {
  {
    // The braces end the trace with the block. Without them the label of the first service would
    // also stand on failures of the second and third.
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
  // The answers are kept in call order with no names beside them, so two probes can be compared
  // only when taken with the same node and link counts.
  std::vector<TVariant> out;
  // Calling a property request with an empty argument list reads it and leaves the value alone,
  // which is what lets the probe run twice without disturbing the state it looks at.
  auto call = [&](const char* f, const TVariantArray& a = {}) { out.push_back(c.Call(kCalc, f, a)); };
  for (const char* p : {"AddNodes", "ATSP", "GISFormat", "UTurnAllowed", "Alpha", "OptimumAlpha",
                        "SharpTurnDrivingDirections", "CostTime", "CostDist", "ExtraTime", "ExtraDist", "Hierarchy",
                        "IsoCostOffSet", "NodeListLimit", "LocationListLimit", "RouteReady", "BestNode", "TSP2extra"})
    call(p);
  // Entries 1 to 4 are the ones the calling test fills. The new-position reads show the order left
  // by a sorting search, so a search run by mistake would show here even if the entries themselves
  // stayed the same.
  for (int32_t k = 1; k <= 4; ++k) {
    call("NodeListGet", {I(k)});
    call("NodeListGetNewPos", {I(k)});
    call("LocationListGet", {I(k)});
    call("LocationListGetNewPos", {I(k)});
    call("PositionListGet", {I(k)});
  }
  // Reads the held route from its first eight positions. A shorter route is no problem, because
  // whatever the server answers past its end is recorded and must simply be the same the second
  // time.
  for (int32_t k = 1; k <= 8; ++k) call("RouteGetNode", {I(k)});
  for (int32_t v = 1; v <= nodes; ++v) {
    call("GetNodeCost", {I(v)});
    call("GetNodeExtra", {I(v)});
    call("ResultGetNode", {I(v)});
  }
  // Every third link is enough of a sample here: 1, 4, 7 and so on. Nodes are read without gaps
  // because a new search changes their labels first.
  for (int32_t l = 1; l <= links; l += 3) {
    call("GetLinkCost", {I(l)});
    call("ResultGetLink", {I(l)});
  }
  return out;
}

// Counts the entries directly inside the folder, subfolders included as one entry each, without
// going down into them. The iterator throws when the folder does not exist, so the output folder
// has to be there before the first call.
size_t FilesIn(const std::string& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// Every request with a syntax text, called with one argument too few, fails with the documented
// text and changes nothing: not the state's calculator, not the output folder, not a network.
TEST(RequestTables, OneArgumentTooFewGivesTheDocumentedSyntaxAndChangesNothing) {
  // One server and one client connection are used throughout, so the calls below all reach the
  // same route-calculation state. The reference network only supplies sizes and coordinates that
  // are valid for network 1.
  TServiceServer server;
  auto client = server.Connect();
  TQXnetBase& net = server.Reference(1);
  const int32_t nodes = net.NodeMax(), links = net.LinkMax();

  // A state with something in every list, a route, a search with results and settings off their
  // defaults, so that a change by any of the calls below would show.
  for (int32_t k = 1; k <= 4; ++k) {
    // The four entries become nodes 3, 6, 9 and 12. The last check of this test relies on entry 2
    // holding 6.
    ASSERT_EQ(client->Call(kCalc, "NodeListSet", {I(k), I(k * 3)}), I(0));
    ASSERT_EQ(client->Call(kCalc, "LocationListSet", {I(k), I(k * 4), D(0.4)}), I(0));
    ASSERT_EQ(client->Call(kCalc, "PositionListSet", {I(k), D(net.NodeCoordX(k)), D(net.NodeCoordY(k))}), I(0));
  }
  // The number this search returns depends on the network, so only its type is checked. It is run
  // for what it leaves behind: a sorted order of the node list, which the probe reads through
  // NodeListGetNewPos.
  ASSERT_EQ(client->Call(kCalc, "IsoCostNodeListN", {I(2), I(4), I(3), D(1e30)}).Type(), TVarType::Int32);
  // Four sources are used because a search from a single source leaves no per-node results, and
  // then the ResultGetNode reads of the probe would have nothing to lose.
  ASSERT_EQ(client->Call(kCalc, "IsoCostMulti", {I(4), D(1e30)}), I(0));
  // The answers of the route and settings calls are not checked here. They prepare the state, and
  // the probe that follows records whatever they led to.
  client->Call(kCalc, "Route", {I(1), I(nodes)});
  client->Call(kCalc, "RouteFind", {I(nodes)});
  client->Call(kCalc, "CostDist", {D(0.25)});
  client->Call(kCalc, "ExtraTime", {D(0.5)});
  client->Call(kCalc, "GISFormat", {I(0)});
  // The probe has to come after the last preparing call and before the sweep, otherwise the
  // preparation itself would count as a change.
  const std::vector<TVariant> before = StateProbe(*client, nodes, links);
  const size_t filesBefore = FilesIn(server.Gis());
  // The sweep passes 1 for each argument, so a management request that ran in spite of its missing
  // argument would act on link 1 of network 1. Its open status, speed and time are packed into one
  // array so that they can be compared in one step.
  const TVariant link1 = TVariant::MakeArray({client->Call(kBase, "GetOpenStatus", {I(1), I(1)}),
                                              client->Call(kBase, "GetLinkSpeed", {I(1), I(1)}),
                                              client->Call(kBase, "GetLinkTime", {I(1), I(1)})});

  // Calls each request of a table with one argument fewer than it needs and expects an error. For
  // Route, which needs 2, it sends a single 1 and expects "Missing arguments. Syntax:
  // node1:integer, node2:integer -> single".
  auto sweep = [&](const char* service, const std::vector<TDocumented>& table) {
    for (const TDocumented& d : table) {
      // With a count of 0 the subtraction below would give -1, which turns into a huge size when
      // cast, so such requests must be skipped before the argument array is built.
      if (d.required == 0) continue;
      SCOPED_TRACE(std::string(service) + "." + d.name);
      // Values every argument would accept, so that only the count is wrong.
      const TVariantArray args(static_cast<size_t>(d.required - 1), I(1));
      // CallError hands back the error of the refused call, whose text is then compared as a
      // whole, prefix and syntax together.
      const ERemoteError e = CallError(*client, service, d.name, args);
      EXPECT_EQ(std::string(e.what()), std::string("Missing arguments. Syntax: ") + d.syntax);
    }
  };
  sweep(kCalc, kNetCalcDocumented);
  sweep(kBase, kNetBaseDocumented);
  sweep(kMgmt, kNetMgmtDocumented);

  // Repeats the first probe with the same sizes and compares answer by answer, types included. The
  // sweep has called requests of the three services by now, and none of them may have left a mark
  // on this state.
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

// ---------------------------------------------------------------- end to end against the engine

using A = const TVariantArray&;

// The sections of the two networks: network 1 with a limit file, hierarchy levels and U-turns
// allowed (which only the section of network 1 sets, when a state is taken); network 2 in turn
// mode with turn costs and bans, and shapefile output.
constexpr double kLevels[4] = {4.0, 2.5, 1.5, 0.75};
// Indexed by the 0-based network number. The same numbers go into the configuration sections and
// into the twin's MoveTo, so a value changed here changes on both sides together.
constexpr int32_t kSharp[2] = {40, 25};
// The section of network 1 names no output format, so the first value has to match what the server
// uses when the key is absent. The second matches the GISoutput=SHP key of network 2.
constexpr TGISFormat kFormat[2] = {gf_MIF, gf_SHP};

// Points of the POI lists: mid-link places given by link number, snapped by the server from their
// coordinates.
const std::vector<int32_t> kPOILinks1 = {3, 17, 42, 8};
// Kept at a different length from the first list, two points against four, so the point count that
// a request answers also tells which list it used.
const std::vector<int32_t> kPOILinks2 = {5, 11};

// Builds the options in two callbacks. The first shapes each network and returns the keys of its
// configuration section. The second writes the turn file and the POI files once the reference
// networks can be read, and returns the configuration text for the lists.
TServerOptions RichNetworks() {
  TServerOptions o;
  o.netSpec = [](int n, qxroute::NetSpec& s) -> std::string {
    // A seed fixed per network number gives the same limits and levels on each run, so a failure
    // can be repeated. The order of the draws is part of this: moving one draw changes the values
    // that follow it.
    qxtest::Rng rng{static_cast<uint64_t>(97 + n)};
    if (n == 1) {
      // One limit table with one entry for each line of the network, starting at 0. Only lines
      // whose draw comes out as 0 in the loop get another value, so limited and unlimited links
      // stand side by side.
      s.limits.assign(1, std::vector<uint8_t>(s.lines.size(), 0));
      s.levels.assign(s.lines.size(), 1);
      for (size_t k = 0; k < s.lines.size(); ++k) {
        if (rng.Below(4) == 0) s.limits[0][k] = static_cast<uint8_t>(1 + rng.Below(5));
        s.levels[k] = static_cast<uint8_t>(1 + rng.Below(5));
      }
      // These keys have to agree with what the twin sets by hand in its constructor and in MoveTo.
      // A key added here without its counterpart there makes the two sides drift apart from the
      // first call.
      std::string keys =
          "Limit1=1\nHierarchyEnable=1\nUTurnAllowed=1\nSharpTurnDrivingDirections=" + std::to_string(kSharp[0]) + "\n";
      // The key numbers start at 2 while the array starts at 0: kLevels[0], which is 4.0, becomes
      // HierarchyLevel2, and kLevels[3], which is 0.75, becomes HierarchyLevel5.
      for (int k = 0; k < 4; ++k)
        keys += "HierarchyLevel" + std::to_string(k + 2) + "=" + FloatToText(kLevels[k]) + "\n";
      return keys;
    }
    // Turn mode is needed on both sides of the configuration: the flag shapes the network files,
    // and the Turn=1 key tells the server to use them that way.
    s.turn = true;
    return "Turn=1\nGISoutput=SHP\nSharpTurnDrivingDirections=" + std::to_string(kSharp[1]) + "\n";
  };
  o.beforeStart = [](TServiceServer& s) {
    // Turn costs and bans at the first nodes of network 2, for the server and the reference alike.
    TQXnetBase& net2 = s.Reference(2);
    std::string turns;
    int32_t made = 0;
    // Stops after twelve nodes that qualify. The counter goes up only when lines were written, so
    // nodes passed over do not use up the quota.
    for (int32_t v = 1; v <= net2.NodeMax() && made < 12; ++v) {
      // A turn needs two links at the node, so a dead end cannot take part. This also keeps the
      // request for the node's second link within its valency.
      if (net2.Valency(v) < 2) continue;
      // The sign of a link number gives its direction, and the turn file is written with plain
      // numbers, so it is taken off. Two equal numbers mean the same link came back twice, which
      // gives no turn between two links.
      const int32_t a = std::abs(net2.Node2Link(v, 1)), b = std::abs(net2.Node2Link(v, 2));
      if (a == b) continue;
      // Nodes counted 0, 3, 6 and 9 get -1, a ban, from the first link to the second, and the
      // others a cost of 0.05. The way back costs 0.02 in each case, so a banned turn stays open
      // in the other direction.
      turns += "1," + std::to_string(a) + "," + std::to_string(b) + (made % 3 == 0 ? ",-1\n" : ",0.05\n");
      turns += "1," + std::to_string(b) + "," + std::to_string(a) + ",0.02\n";
      ++made;
    }
    // The file must be on disk before the server starts, which is why this happens in the
    // callback. The reference is already in memory at this point and has to load the same file by
    // an explicit call.
    qxtest::WriteText(s.NetFolder(2) + "turn.txt", turns);
    EXPECT_EQ(net2.TurnRestrictionsLoad(s.NetFolder(2) + "turn.txt"), 0);

    // Writes one line per point: the coordinates of the middle of the link, a name made of "stop"
    // and the link number, and a 1. The twin rebuilds the same names, so the pattern must be
    // changed in both places.
    auto list = [](const TQXnetBase& net, const std::vector<int32_t>& links) {
      std::string text;
      for (int32_t l : links) {
        double x = 0, y = 0;
        EXPECT_EQ(net.Location2Coordinate(l, 0.5, x, y), 0);
        text += FloatToText(x) + " " + FloatToText(y) + " stop" + std::to_string(l) + " 1\n";
      }
      return text;
    };
    qxtest::WriteText(s.Program() + "pois1.txt", list(s.Reference(1), kPOILinks1));
    qxtest::WriteText(s.Program() + "pois2.txt", list(s.Reference(2), kPOILinks2));
    // The Net keys count networks from 1, while the twin stores the network of each list from 0.
    // List 1 belongs to network 1 and list 2 to network 2, which the tests use to reach the answer
    // for a foreign list.
    return "[Lists]\nListMax=2\n[List1]\nFile=" + s.Program() + "pois1.txt\nNet=1\n[List2]\nFile=" + s.Program() +
           "pois2.txt\nNet=2\n";
  };
  return o;
}

// A POI list point as the engine's own snapping places it.
struct TTwinPOI {
  // A point carries both forms of its place, as the node list requests need the node and the
  // location list requests need the link with its percent. The two come from separate snapping
  // calls.
  int32_t node = 0, link = 0;
  double percent = 0;
  std::string text;
};

// The engine's calculator given the same calls as a route-calculation state, with the state's own
// bookkeeping beside it as the request list describes it: the network, the fastest flag, the
// optimum weights (computed here on calculators of their own) and the POI lists.
struct TTwin {
  // Held by reference, and the calculator points at networks the server object owns, so a twin
  // must not outlive its server.
  TServiceServer& server;
  TQXcalc calc;
  // Index into alpha, kFormat and kSharp, and the value that a POI list's network is compared
  // with. Requests and Reference count from 1, hence the additions and subtractions of 1 around
  // it.
  int32_t net = 0;  // 0-based
  // Remembered apart from the calculator because the OptimumAlpha request answers differently, in
  // value and in type, depending on it.
  bool fastest = true;
  // One optimum weight per network, worked out once in the constructor and put back whenever the
  // fastest weights are chosen on that network.
  float alpha[2] = {0, 0};
  std::vector<std::pair<int32_t, std::vector<TTwinPOI>>> lists;  // network index, points

  // Prepares the weights first, then the POI points, and only then moves to network 1, because
  // MoveTo ends by using the weight of that network.
  explicit TTwin(TServiceServer& s) : server(s) {
    for (int32_t i = 0; i < 2; ++i) {
      // A calculator of its own for each network keeps the search for the optimum weight away from
      // calc, whose labels and results must look like those of a state that has done nothing yet.
      TQXcalc t;
      t.SetNet(&s.Reference(i + 1));
      t.SetFastest();
      alpha[i] = t.OptimumAlpha();
    }
    for (int32_t i = 0; i < 2; ++i) {
      // The reference was loaded before its folder got the spatial index that snapping needs.
      TQXnetBase n;
      // Directory, coordinate system and units are set before the load, the last two taken over
      // from the reference. This network lives for one turn of the loop, and only plain numbers
      // and texts are kept from it.
      n.SetDirectory(s.NetFolder(i + 1));
      n.SetCoord(s.Reference(i + 1).Coord());
      n.SetUnits(s.Reference(i + 1).Units());
      EXPECT_EQ(n.NWload(), 0);
      std::vector<TTwinPOI> points;
      for (int32_t l : i == 0 ? kPOILinks1 : kPOILinks2) {
        double x = 0, y = 0, d = 0, sx = 0, sy = 0;
        n.Location2Coordinate(l, 0.5, x, y);
        // As the list file gives them.
        x = std::stod(FloatToText(x));
        // Writing a coordinate as text and reading it back may change its last digits. The twin
        // takes the same way through text as the list file, so both sides snap exactly the same
        // point.
        y = std::stod(FloatToText(y));
        TTwinPOI p;
        int32_t side = 0;
        EXPECT_EQ(n.Coordinate2Node(x, y, p.node, d), 0);
        // The link found is the nearest one by the engine's own snapping, which need not be the
        // link the point was made from. For that reason the result is stored rather than l itself.
        EXPECT_EQ(n.Coordinate2Location(x, y, p.link, p.percent, side, d, sx, sy), 0);
        p.text = "stop" + std::to_string(l);
        points.push_back(p);
      }
      lists.emplace_back(i, std::move(points));
    }
    // A new state: network 1, its section's settings, the fastest weights.
    MoveTo(0);
    // Set once, outside MoveTo, because a later SetNet does not touch these settings. A state that
    // moves to network 2 keeps the U-turn permission and the levels it received from the section
    // of network 1.
    calc.SetUTurnAllowed(true);
    calc.HierarchyLevelSet(kLevels[0], kLevels[1], kLevels[2], kLevels[3]);
  }
  // What a state takes over when it changes network: the network, its output format, its
  // sharp-turn value and the fastest weights. Lists, limits, hierarchy and U-turn settings are
  // left as they are.
  void MoveTo(int32_t i) {
    // Has to be set before the call to Fastest at the end, which picks the weight by this index.
    // Set later, the calculator would run on the new network with the weight of the old one.
    net = i;
    calc.SetNet(&server.Reference(i + 1));
    calc.SetGISFormat(kFormat[i]);
    calc.SetSharpTurnDrivingDirections(kSharp[i]);
    Fastest();
  }
  // Chooses the fastest weights and then the stored optimum weight. The weight comes last so that
  // it holds whatever SetFastest itself may leave, and it is also what undoes the 1.0 of Shortest.
  void Fastest() {
    calc.SetFastest();
    fastest = true;
    calc.SetAlpha(alpha[net]);
  }
  // Shortest routes run with a weight of 1.0, because the stored optimum weights were worked out
  // under the fastest settings.
  void Shortest() {
    calc.SetShortest();
    fastest = false;
    calc.SetAlpha(1.0f);
  }
  // The server's POI lists: -59 outside the lists, -60 for a list of another network, else the
  // number of points after `use`(k, point) for k from the last point down to 1.
  template <typename Use>
  TVariant UsePOIs(int32_t index, Use use) {
    // The index is tested before the network, so a number outside the lists gives -59 on either
    // network. Only an existing list can give -60.
    if (index < 1 || index > static_cast<int32_t>(lists.size())) return I(-59);
    const auto& [network, points] = lists[static_cast<size_t>(index - 1)];
    if (network != net) return I(-60);
    // Runs backwards. For list 2 the calls are use(2, point of link 11) and then use(1, point of
    // link 5), and the answer is 2. For requests that append rather than set by index, this order
    // decides the order of the points.
    for (int32_t k = static_cast<int32_t>(points.size()); k >= 1; --k) use(k, points[static_cast<size_t>(k - 1)]);
    return I(static_cast<int32_t>(points.size()));
  }
};

// Result widths as the request list gives them: Single engine values widened to doubles, counts,
// codes, nodes and links as 32-bit integers.
TVariant Sgl(float v) { return D(static_cast<double>(v)); }
// Building the variant from a bool gives it the boolean type. Play compares types as well, so an
// integer 1 in its place would count as a difference.
TVariant Bool(bool v) { return TVariant(v); }
// Keeps the order of the documented answer: cost, the two fromto values, route length, extra. The
// cost and the extra are single values widened to doubles, the other three are integers.
TVariant RouteOut(float cost, int32_t f1, int32_t f2, int32_t len, float extra) {
  return TVariant::MakeArray({Sgl(cost), I(f1), I(f2), I(len), Sgl(extra)});
}
// These helpers read an argument through at(), so a call list entry with too few arguments stops
// with an exception rather than reading past the end of the array.
int32_t Int(A a, size_t k) { return a.at(k).AsInteger(); }
double Dbl(A a, size_t k) { return a.at(k).AsDouble(); }
// For arguments that the engine takes as single precision. The narrowing must happen here as it
// does in the service, since a cost limit kept as a double could let a different set of nodes
// through.
float Flt(A a, size_t k) { return a.at(k).AsSingle(); }

using TMirror = std::function<TVariant(TTwin&, A)>;

// A property-style request: the first argument, when there is one, goes to the setter; the answer
// is the value after that.
template <typename Set, typename Get>
TMirror Property(Set set, Get get) {
  // The two functions are copied into the lambda, because the mirror lives on in the map after
  // Property has returned. Arguments beyond the first are ignored, as the call AddNodes with 2.5
  // and 99 checks.
  return [set, get](TTwin& t, A a) {
    if (!a.empty()) set(t.calc, a[0]);
    return get(t.calc);
  };
}

// What each request answers, worked out on the twin.
const std::map<std::string, TMirror>& Mirrors() {
  using C = TQXcalc;
  using V = const TVariant&;
  // Built on first use and kept for the rest of the run. The mirrors hold no twin of their own but
  // get it with each call, so the same map serves each test's new twin.
  static const std::map<std::string, TMirror> m = {
      {"BestNode", [](TTwin& t, A) { return I(t.calc.BestNode()); }},
      {"GetLinkCost", [](TTwin& t, A a) { return Sgl(t.calc.GetLinkCost(Int(a, 0))); }},
      {"GetLinkCostDyn", [](TTwin& t, A a) { return Sgl(t.calc.GetLinkCostDyn(Int(a, 0), Dbl(a, 1))); }},
      {"GetLinkExtra", [](TTwin& t, A a) { return Sgl(t.calc.GetLinkExtra(Int(a, 0))); }},
      {"GetLinkExtraDyn", [](TTwin& t, A a) { return Sgl(t.calc.GetLinkExtraDyn(Int(a, 0), Dbl(a, 1))); }},
      {"GetNodeCost", [](TTwin& t, A a) { return Sgl(t.calc.GetNodeCost(Int(a, 0))); }},
      {"GetNodeExtra", [](TTwin& t, A a) { return Sgl(t.calc.GetNodeExtra(Int(a, 0))); }},
      {"IGNORECLOSEDENDLINK",
       [](TTwin& t, A a) {
         // The answer is true whatever value was passed. It confirms the call and does not report
         // the setting.
         t.calc.SetIgnoreClosedEndLink(a.at(0).AsBoolean());
         return Bool(true);
       }},
      {"IsoCost", [](TTwin& t, A a) { return I(t.calc.IsoCost(Int(a, 0), Flt(a, 1))); }},
      {"IsoCostDyn", [](TTwin& t, A a) { return I(t.calc.IsoCostDyn(Int(a, 0), Dbl(a, 1), Flt(a, 2))); }},
      {"IsoCostDynLocationList",
       [](TTwin& t, A a) { return I(t.calc.IsoCostDynLocationList(Int(a, 0), Dbl(a, 1), Int(a, 2))); }},
      {"IsoCostDynLocationListN",
       [](TTwin& t, A a) {
         return I(t.calc.IsoCostDynLocationListN(Int(a, 0), Dbl(a, 1), Int(a, 2), Int(a, 3), Flt(a, 4)));
       }},
      {"IsoCostMulti", [](TTwin& t, A a) { return I(t.calc.IsoCostMulti(Int(a, 0), Flt(a, 1))); }},
      {"IsoCostNodeList", [](TTwin& t, A a) { return I(t.calc.IsoCostNodeList(Int(a, 0), Int(a, 1))); }},
      {"IsoCostNodeListN",
       [](TTwin& t, A a) { return I(t.calc.IsoCostNodeListN(Int(a, 0), Int(a, 1), Int(a, 2), Flt(a, 3))); }},
      {"LocationListGet",
       [](TTwin& t, A a) {
         // The outputs start at 0, so when the engine returns a code without filling them, the
         // answer carries zeros beside the code instead of leftover values.
         int32_t link = 0;
         double percent = 0;
         const int32_t code = t.calc.LocationListGet(Int(a, 0), link, percent);
         return TVariant::MakeArray({I(code), I(link), D(percent)});
       }},
      {"LocationListGetNewPos", [](TTwin& t, A a) { return I(t.calc.LocationListGetNewPos(Int(a, 0))); }},
      {"LocationListGetOldPos", [](TTwin& t, A a) { return I(t.calc.LocationListGetOldPos(Int(a, 0))); }},
      {"LocationListLimit", [](TTwin& t, A) { return I(t.calc.LocationListLimit()); }},
      {"LocationListSet", [](TTwin& t, A a) { return I(t.calc.LocationListSet(Int(a, 0), Int(a, 1), Dbl(a, 2))); }},
      {"NearestLocation", [](TTwin& t, A a) { return I(t.calc.NearestLocation(Int(a, 0), Dbl(a, 1), Int(a, 2))); }},
      {"NearestNode", [](TTwin& t, A a) { return I(t.calc.NearestNode(Int(a, 0), Int(a, 1))); }},
      {"NearestOpen",
       [](TTwin& t, A a) {
         // Node, link and cost begin at 0 for the same reason as in LocationListGet: on a failing
         // search the array still has four defined elements to compare with the server's.
         int32_t node = 0, link = 0;
         float cost = 0;
         const int32_t code = t.calc.NearestOpen(Int(a, 0), node, link, cost);
         return TVariant::MakeArray({I(code), I(node), I(link), Sgl(cost)});
       }},
      {"NearestOpenDyn",
       [](TTwin& t, A a) {
         int32_t node = 0, link = 0;
         float cost = 0;
         const int32_t code = t.calc.NearestOpenDyn(Int(a, 0), Dbl(a, 1), node, link, cost);
         return TVariant::MakeArray({I(code), I(node), I(link), Sgl(cost)});
       }},
      {"NodeListGet", [](TTwin& t, A a) { return I(t.calc.NodeListGet(Int(a, 0))); }},
      {"NodeListGetNewPos", [](TTwin& t, A a) { return I(t.calc.NodeListGetNewPos(Int(a, 0))); }},
      {"NodeListGetOldPos", [](TTwin& t, A a) { return I(t.calc.NodeListGetOldPos(Int(a, 0))); }},
      {"NodeListLimit", [](TTwin& t, A) { return I(t.calc.NodeListLimit()); }},
      {"NodeListSet", [](TTwin& t, A a) { return I(t.calc.NodeListSet(Int(a, 0), Int(a, 1))); }},
      {"PositionListGet",
       [](TTwin& t, A a) {
         double x = 0, y = 0;
         const int32_t code = t.calc.PositionListGet(Int(a, 0), x, y);
         return TVariant::MakeArray({I(code), D(x), D(y)});
       }},
      {"PositionListSet", [](TTwin& t, A a) { return I(t.calc.PositionListSet(Int(a, 0), Dbl(a, 1), Dbl(a, 2))); }},
      {"ResultGetLink", [](TTwin& t, A a) { return Sgl(t.calc.ResultGetLink(Int(a, 0))); }},
      {"ResultGetNode", [](TTwin& t, A a) { return Sgl(t.calc.ResultGetNode(Int(a, 0))); }},
      {"Route", [](TTwin& t, A a) { return Sgl(t.calc.Route(Int(a, 0), Int(a, 1))); }},
      {"RouteDyn",
       [](TTwin& t, A a) {
         // The request passes the two links first and the two percents after them, not link and
         // percent in pairs. The call below follows that order.
         int32_t f1 = 0, f2 = 0, len = 0;
         float extra = 0;
         const float cost = t.calc.RouteDyn(Int(a, 0), Int(a, 1), Dbl(a, 2), Dbl(a, 3), f1, f2, len, extra);
         return RouteOut(cost, f1, f2, len, extra);
       }},
      {"RouteDyn_Approach",
       [](TTwin& t, A a) {
         int32_t f1 = 0, f2 = 0, len = 0;
         float extra = 0;
         const float cost = t.calc.RouteDyn_Approach(Int(a, 0), Int(a, 1), Dbl(a, 2), Dbl(a, 3), Int(a, 4), Int(a, 5),
                                                     f1, f2, len, extra);
         return RouteOut(cost, f1, f2, len, extra);
       }},
      {"RouteFind", [](TTwin& t, A a) { return I(t.calc.RouteFind(Int(a, 0))); }},
      {"RouteFindDyn",
       [](TTwin& t, A a) {
         int32_t f1 = 0, f2 = 0, len = 0;
         float extra = 0;
         const float cost = t.calc.RouteFindDyn(Int(a, 0), Dbl(a, 1), f1, f2, len, extra);
         return RouteOut(cost, f1, f2, len, extra);
       }},
      {"RouteGetLink", [](TTwin& t, A a) { return I(t.calc.RouteGetLink(Int(a, 0))); }},
      {"RouteGetNode", [](TTwin& t, A a) { return I(t.calc.RouteGetNode(Int(a, 0))); }},
      {"RouteMaxCost",
       [](TTwin& t, A a) {
         int32_t n1 = 0, n2 = 0;
         const float cost = t.calc.RouteMaxCost(Int(a, 0), n1, n2);
         return TVariant::MakeArray({Sgl(cost), I(n1), I(n2)});
       }},
      {"RouteReady", [](TTwin& t, A) { return Bool(t.calc.RouteReady()); }},
      {"SetApproach",
       [](TTwin& t, A a) {
         t.calc.SetApproach(Int(a, 0), Int(a, 1), a.at(2).AsBoolean());
         return Bool(true);
       }},
      {"SetFastest",
       [](TTwin& t, A) {
         // Goes through the twin's own method rather than straight to the calculator, since the
         // flag and the weight have to change along with the cost settings.
         t.Fastest();
         return Bool(true);
       }},
      {"SetShortest",
       [](TTwin& t, A) {
         t.Shortest();
         return Bool(true);
       }},
      {"SetLinkResult", [](TTwin& t, A a) { return I(t.calc.SetLinkResult(Int(a, 0), Flt(a, 1))); }},
      {"SetLimit",
       [](TTwin& t, A a) {
         t.calc.SetLimit(Int(a, 0), Int(a, 1));
         return Bool(true);
       }},
      {"SetNet",
       [](TTwin& t, A a) {
         // A network outside the two is refused with -1 as a signed byte and leaves the twin
         // untouched, while success answers 0 as an unsigned byte. Both the number and its type
         // are compared.
         const int32_t i = Int(a, 0) - 1;
         if (i < 0 || i > 1) return TVariant(static_cast<int8_t>(-1));
         t.MoveTo(i);
         return TVariant(static_cast<uint8_t>(0));
       }},
      {"StepsAdd",
       [](TTwin& t, A a) {
         t.calc.StepsAdd(Dbl(a, 0));
         return Bool(true);
       }},
      {"StepsClear",
       [](TTwin& t, A) {
         t.calc.StepsClear();
         return Bool(true);
       }},
      {"ViaListSet", [](TTwin& t, A a) { return I(t.calc.ViaListSet(Int(a, 0), a.at(1).AsString(), Dbl(a, 2))); }},
      {"AddNodes", Property([](C& c, V v) { c.SetAddNodes(v.AsDouble()); }, [](C& c) { return D(c.AddNodes()); })},
      {"ATSP", Property([](C& c, V v) { c.SetATSP(v.AsBoolean()); }, [](C& c) { return Bool(c.ATSP()); })},
      {"GISFormat",
       Property([](C& c, V v) { c.SetGISFormat(static_cast<TGISFormat>(static_cast<uint8_t>(v.AsInteger()))); },
                [](C& c) { return TVariant(static_cast<int8_t>(c.GISFormat())); })},
      {"UTurnAllowed",
       Property([](C& c, V v) { c.SetUTurnAllowed(v.AsBoolean()); }, [](C& c) { return Bool(c.UTurnAllowed()); })},
      {"Alpha", Property([](C& c, V v) { c.SetAlpha(v.AsSingle()); }, [](C& c) { return Sgl(c.Alpha()); })},
      {"OptimumAlpha",
       [](TTwin& t, A) {
         // Under the fastest weights the answer is the stored weight of the current network as a
         // double. After SetShortest it is the number 1 as an unsigned byte, so the type changes
         // together with the value.
         return t.fastest ? Sgl(t.alpha[t.net]) : TVariant(static_cast<uint8_t>(1));
       }},
      {"ExtraVarCreate", [](TTwin& t, A) { return I(t.calc.ExtraVarCreate()); }},
      {"SharpTurnDrivingDirections",
       Property([](C& c, V v) { c.SetSharpTurnDrivingDirections(v.AsInteger()); },
                [](C& c) { return I(c.SharpTurnDrivingDirections()); })},
      {"CostTime", Property([](C& c, V v) { c.SetCostTime(v.AsSingle()); }, [](C& c) { return Sgl(c.CostTime()); })},
      {"CostDist", Property([](C& c, V v) { c.SetCostDist(v.AsSingle()); }, [](C& c) { return Sgl(c.CostDist()); })},
      {"ExtraTime", Property([](C& c, V v) { c.SetExtraTime(v.AsSingle()); }, [](C& c) { return Sgl(c.ExtraTime()); })},
      {"ExtraDist", Property([](C& c, V v) { c.SetExtraDist(v.AsSingle()); }, [](C& c) { return Sgl(c.ExtraDist()); })},
      {"HierarchyLevelSet",
       [](TTwin& t, A a) {
         // The answer is 0 whatever the four levels are, so the effect of a refused set, such as
         // one with a level of -1, shows only in the routes computed afterwards.
         t.calc.HierarchyLevelSet(Dbl(a, 0), Dbl(a, 1), Dbl(a, 2), Dbl(a, 3));
         return TVariant(static_cast<uint8_t>(0));
       }},
      {"Hierarchy", Property([](C& c, V v) { c.SetHierarchy(v.AsBoolean()); }, [](C& c) { return Bool(c.Hierarchy()); })},
      {"IsoCostOffSet",
       Property([](C& c, V v) { c.SetIsoCostOffset(v.AsBoolean()); }, [](C& c) { return Bool(c.IsoCostOffset()); })},
      {"UsePOILocationList",
       [](TTwin& t, A a) {
         // Copies the points into entries 1 up to the length of the list and names the via entries
         // after them with a time of 0. Entries beyond that length keep what they had: after list
         // 1, with four points, entries 5 and 6 are unchanged.
         return t.UsePOIs(Int(a, 0), [&](int32_t k, const TTwinPOI& p) {
           t.calc.LocationListSet(k, p.link, p.percent);
           t.calc.ViaListSet(k, p.text, 0.0);
         });
       }},
      {"UsePOINodeList",
       [](TTwin& t, A a) {
         // Writes the snapped node instead of the link and percent, and fills the via names just
         // as the location variant does. The location list stays as it is.
         return t.UsePOIs(Int(a, 0), [&](int32_t k, const TTwinPOI& p) {
           t.calc.NodeListSet(k, p.node);
           t.calc.ViaListSet(k, p.text, 0.0);
         });
       }},
      {"USEPOILIST",
       [](TTwin& t, A a) { return t.UsePOIs(Int(a, 0), [&](int32_t, const TTwinPOI& p) { t.calc.POIAdd(p.link, p.percent, p.text); }); }},
      {"POIAdd",
       [](TTwin& t, A a) {
         // The request answers an empty variant, whether the arguments were good or not, so the
         // engine's own result is dropped here.
         t.calc.POIAdd(Int(a, 0), Dbl(a, 1), a.at(2).AsString());
         return TVariant();
       }},
      {"POIAdd2",
       [](TTwin& t, A a) {
         t.calc.POIAdd2(Int(a, 0), Dbl(a, 1), a.at(2).AsString(), Int(a, 3));
         return TVariant();
       }},
  };
  return m;
}

// One request with its arguments. The tests build long lists of these first and play them
// afterwards, which allows the same reads to be repeated after many different searches.
struct TCall {
  std::string name;
  TVariantArray args;
};

// Plays the calls on the server's state and on the twin, in order, comparing every answer with
// its variant type; stops after a handful of differences.
void Play(TClient& client, TTwin& twin, const std::vector<TCall>& calls) {
  // Counts differences within one playing only, so each network or test starts again from zero.
  int failures = 0;
  for (const TCall& k : calls) {
    // A name without a mirror ends the playing at once, because leaving the call out would put the
    // server one step ahead of the twin.
    const auto mirror = Mirrors().find(k.name);
    ASSERT_NE(mirror, Mirrors().end()) << k.name;
    const TVariant expected = mirror->second(twin, k.args);
    const TVariant got = client.Call(kCalc, k.name, k.args);
    // The comparison covers the variant type as well as the value, so a 32-bit 0 and a double 0
    // differ.
    if (got != expected) {
      ADD_FAILURE() << k.name << TVariant(k.args).Describe() << ": server " << got.Describe() << ", engine "
                    << expected.Describe();
      // The eighth difference ends the playing. By then both sides have received the call in
      // question, so they are still in step and a test that goes on to the next network can do so.
      ASSERT_LT(++failures, 8) << "stopping after too many differences";
    }
  }
}

// Call lists.
TCall C(const std::string& name, TVariantArray args = {}) { return {name, std::move(args)}; }
// Copies the calls to the end of the list, leaving the source intact, so blocks of reads can be
// appended again and again.
void Append(std::vector<TCall>& to, const std::vector<TCall>& more) { to.insert(to.end(), more.begin(), more.end()); }

// Reads every label of the last search: node costs and extras for every node (and the numbers
// just outside), link costs of both directions, and the route the calculator holds.
std::vector<TCall> LabelReads(const TQXnetBase& net) {
  const int32_t N = net.NodeMax(), L = net.LinkMax();
  std::vector<TCall> calls = {C("BestNode"), C("RouteReady")};
  // Runs from 0 to N + 1, so the answers for the first invalid number on either side are compared
  // together with the real labels.
  for (int32_t v = 0; v <= N + 1; ++v) {
    calls.push_back(C("GetNodeCost", {I(v)}));
    calls.push_back(C("GetNodeExtra", {I(v)}));
  }
  // Steps by 1 near both ends and by 4 between them. With L = 20 it reads -21 to -17, then -13,
  // -9, -5, -1, 3, 7, 11, 15, 19, and then 20 and 21. The last long step starts at L - 3 at most,
  // so it cannot jump over L + 1.
  for (int32_t l = -L - 1; l <= L + 1; l += (l > -L + 2 && l < L - 2) ? 4 : 1) {
    calls.push_back(C("GetLinkCost", {I(l)}));
    calls.push_back(C("GetLinkExtra", {I(l)}));
  }
  // Numbers no network has, at the ends of the integer range.
  for (int32_t x : {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    for (const char* f : {"GetNodeCost", "GetNodeExtra", "GetLinkCost", "GetLinkExtra", "RouteGetNode", "RouteGetLink"})
      calls.push_back(C(f, {I(x)}));
    calls.push_back(C("GetLinkCostDyn", {I(x), D(0.5)}));
    calls.push_back(C("GetLinkExtraDyn", {I(x), D(0.5)}));
  }
  // Links at both ends, in the middle, outside the network and in the opposite direction, each
  // with a percent at the start, inside, at the end and past the end of the link.
  for (int32_t l : {1, 2, L / 2, L, L + 1, 0, -1, -L})
    for (double p : {0.0, 0.3, 1.0, 1.5}) {
      calls.push_back(C("GetLinkCostDyn", {I(l), D(p)}));
      calls.push_back(C("GetLinkExtraDyn", {I(l), D(p)}));
    }
  // Begins at 0, which is below the first position, and goes to 14, so that short routes are also
  // read past their end. Of longer ones only the beginning is compared.
  for (int32_t i = 0; i <= 14; ++i) {
    calls.push_back(C("RouteGetNode", {I(i)}));
    calls.push_back(C("RouteGetLink", {I(i)}));
  }
  return calls;
}

std::vector<TCall> ResultReads(const TQXnetBase& net) {
  // Negative numbers come first, including the lowest one an integer can hold, followed by the
  // even numbers from 0 upwards as a sample of nodes and links.
  std::vector<TCall> calls = {C("ResultGetNode", {I(std::numeric_limits<int32_t>::min())}),
                              C("ResultGetLink", {I(std::numeric_limits<int32_t>::min())}),
                              C("ResultGetLink", {I(-1)})};
  for (int32_t v = 0; v <= net.NodeMax() + 1; v += 2) calls.push_back(C("ResultGetNode", {I(v)}));
  for (int32_t l = 0; l <= net.LinkMax() + 1; l += 2) calls.push_back(C("ResultGetLink", {I(l)}));
  return calls;
}

// A cost that about half of the nodes lie within, from node 1.
float HalfCost(TQXnetBase& net) {
  // Uses a calculator of its own, so the measuring search leaves no labels in the twin that the
  // server's state would not have.
  TQXcalc c;
  c.SetNet(&net);
  c.SetFastest();
  // The limit of 1e30 is far beyond real route costs, so the search is in effect unlimited and
  // labels what can be reached from node 1.
  c.IsoCost(1, 1e30f);
  std::vector<float> costs;
  for (int32_t v = 1; v <= net.NodeMax(); ++v)
    if (c.GetNodeCost(v) < 1e37f) costs.push_back(c.GetNodeCost(v));
  // After sorting, the middle element is taken: the third of five costs, the fourth of six. Nodes
  // with a label of 1e37 or more were left out before, as they would pull the middle upwards. With
  // no cost at all the answer is 1.
  std::sort(costs.begin(), costs.end());
  return costs.empty() ? 1.0f : costs[costs.size() / 2];
}

// Node lists, location lists and via times that fit both networks.
std::vector<TCall> FillLists() {
  std::vector<TCall> calls;
  // These numbers are fixed, so both networks need at least 36 nodes and 70 links. On a smaller
  // one the sets would be refused and later searches over six entries would test something else.
  const int32_t nodes[] = {4, 9, 17, 23, 30, 36};
  const int32_t links[] = {6, 13, 27, 41, 55, 70};
  // The percents run from 0.15 to 0.65 and the via times from 0.01 to 0.06, so they lie inside the
  // link and differ from entry to entry. A mix-up between two entries therefore shows in the
  // reads.
  for (int32_t k = 1; k <= 6; ++k) {
    calls.push_back(C("NodeListSet", {I(k), I(nodes[k - 1])}));
    calls.push_back(C("LocationListSet", {I(k), I(links[k - 1]), D(0.1 * k + 0.05)}));
    calls.push_back(C("ViaListSet", {I(k), S("via " + std::to_string(k)), D(0.01 * k)}));
  }
  return calls;
}

// Gives each test its own server, client and twin, so a test starts from a new state on network 1
// and leaves nothing for the next one.
class NetCalcGroups : public ::testing::Test {
 protected:
  NetCalcGroups() : server_(RichNetworks()), client_(server_.Connect()), twin_(server_) {}
  // Network n's reference and its half cost.
  TQXnetBase& Net(int n) { return server_.Reference(n); }
  // The method hides the free function of the same name inside the class, so the call has to name
  // the namespace.
  void Play(const std::vector<TCall>& calls) { qxsvc::Play(*client_, twin_, calls); }

  // The order of these three members matters. The client connects to the server and the twin reads
  // its reference networks, so the server must be built first, and it is destroyed last for the
  // same reason.
  TServiceServer server_;
  std::unique_ptr<TClient> client_;
  TTwin twin_;
};

// Read-outs after every kind of search, on a node-mode and a turn-mode network.
TEST_F(NetCalcGroups, ReadOutsAfterEveryKindOfSearchEqualTheEngine) {
  // Both networks are played on the same state, as in a client that moves on. What the first round
  // left in the lists and settings is still there when the second begins, on the server and on the
  // twin alike.
  for (int n : {1, 2}) {
    SCOPED_TRACE("network " + std::to_string(n));
    TQXnetBase& net = Net(n);
    const int32_t N = net.NodeMax(), L = net.LinkMax();
    // The value began as a single and is only widened here, so narrowing it again for the search
    // gives back exactly the cost of one node. The limit thus falls right on a label, where a
    // wrong comparison at the boundary would show.
    const double half = HalfCost(net);
    // Extra labels too, so that the extra read-outs answer values rather than their code.
    std::vector<TCall> calls = {C("SetNet", {I(n)}), C("ExtraVarCreate")};
    // Reads before the first search on the network, to compare what is answered when labels and
    // results do not exist or belong to the network used before.
    Append(calls, LabelReads(net));  // nothing searched on this network yet
    Append(calls, ResultReads(net));
    Append(calls, FillLists());
    // Each inner list is one situation to be read out. Where it holds two calls, the second works
    // on what the first left, such as RouteFind after Route, and the reads come after both.
    const std::vector<std::vector<TCall>> searches = {
        {C("IsoCost", {I(1), D(half)})},
        {C("IsoCostDyn", {I(L / 2), D(0.3), D(half)})},
        {C("Route", {I(1), I(N)}), C("RouteFind", {I(N)})},
        {C("Route", {I(2), I(N - 1)})},  // a route not yet found
        {C("IsoCostDyn", {I(3), D(0.25), D(1e30)}), C("RouteFindDyn", {I(L), D(0.5)})},
        {C("RouteDyn", {I(1), I(L), D(0.2), D(0.7)})},
        {C("IsoCostMulti", {I(3), D(half)})},
        {C("IsoCostNodeList", {I(5), I(6)})},
        {C("SetLinkResult", {I(5), D(2.5)}), C("SetLinkResult", {I(0), D(1.0)}), C("SetLinkResult", {I(L), D(-4.0)})},
    };
    // The full set of reads follows each situation, so labels that should have been replaced by
    // the next search, or kept, are compared at that point and not only at the end.
    for (const auto& search : searches) {
      Append(calls, search);
      Append(calls, LabelReads(net));
      Append(calls, ResultReads(net));
    }
    Play(calls);
  }
}

// Searches with good and bad arguments, each followed by the labels and list orders it leaves.
TEST_F(NetCalcGroups, SearchesAndTheirFailuresEqualTheEngine) {
  for (int n : {1, 2}) {
    SCOPED_TRACE("network " + std::to_string(n));
    TQXnetBase& net = Net(n);
    const int32_t N = net.NodeMax(), L = net.LinkMax();
    const double half = HalfCost(net);
    const int32_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    // The reads that follow each search: every third node cost, and the sorted positions 0 to 7 of
    // both lists. Six entries are filled, so 0 and 7 lie outside them.
    std::vector<TCall> after;
    for (int32_t v = 1; v <= N; v += 3) after.push_back(C("GetNodeCost", {I(v)}));
    for (int32_t k = 0; k <= 7; ++k) {
      after.push_back(C("NodeListGetNewPos", {I(k)}));
      after.push_back(C("NodeListGetOldPos", {I(k)}));
      after.push_back(C("LocationListGetNewPos", {I(k)}));
      after.push_back(C("LocationListGetOldPos", {I(k)}));
    }
    std::vector<TCall> calls = {C("SetNet", {I(n)})};
    Append(calls, FillLists());
    // Good and refused calls alternate on purpose. After a refusal the reads show whether the
    // labels and orders of the search before it were kept or cleared, and the server must do the
    // same as the engine.
    const std::vector<TCall> searches = {
        C("IsoCost", {I(0), D(1e30)}),
        C("IsoCost", {I(N + 1), D(1e30)}),
        C("IsoCost", {I(2), D(0)}),
        C("IsoCost", {I(2), D(-1)}),
        C("IsoCost", {I(2), D(half)}),
        C("IsoCost", {I(N), D(1e30)}),
        C("IsoCostDyn", {I(0), D(0.5), D(1e30)}),
        C("IsoCostDyn", {I(3), D(0.0), D(1e30)}),
        C("IsoCostDyn", {I(3), D(1.0), D(1e30)}),
        C("IsoCostDyn", {I(L + 1), D(0.5), D(1e30)}),
        C("IsoCostDyn", {I(3), D(0.5), D(half)}),
        C("IsoCostMulti", {I(0), D(1e30)}),
        C("IsoCostMulti", {I(7), D(1e30)}),
        C("IsoCostMulti", {I(6), D(half)}),
        C("IsoCostOffSet", {TVariant(true)}),
        C("IsoCostMulti", {I(6), D(half)}),
        C("IsoCostOffSet", {TVariant(false)}),
        C("IsoCostMulti", {I(1), D(1e30)}),
        C("IsoCostNodeList", {I(2), I(6)}),
        C("IsoCostNodeList", {I(2), I(0)}),
        C("IsoCostNodeList", {I(0), I(6)}),
        C("IsoCostNodeList", {I(2), I(7)}),
        C("IsoCostNodeListN", {I(2), I(6), I(3), D(1e30)}),
        C("IsoCostNodeListN", {I(2), I(6), I(0), D(1e30)}),
        C("IsoCostNodeListN", {I(2), I(6), I(6), D(half)}),
        C("IsoCostNodeListN", {I(N), I(6), I(-1), D(1e30)}),
        C("IsoCostNodeListN", {I(2), I(6), I(9), D(1e30)}),
        C("IsoCostDynLocationList", {I(L), D(0.5), I(6)}),
        C("IsoCostDynLocationList", {I(L), D(0.0), I(6)}),
        C("IsoCostDynLocationList", {I(L), D(0.5), I(0)}),
        C("IsoCostDynLocationList", {I(L), D(0.5), I(8)}),
        C("IsoCostDynLocationListN", {I(L), D(0.5), I(6), I(2), D(1e30)}),
        C("IsoCostDynLocationListN", {I(7), D(0.9), I(6), I(6), D(half)}),
        C("IsoCostDynLocationListN", {I(7), D(0.9), I(6), I(0), D(half)}),
        C("NearestNode", {I(1), I(6)}),
        C("NearestNode", {I(N), I(6)}),
        C("NearestNode", {I(1), I(0)}),
        C("NearestNode", {I(N + 1), I(6)}),
        C("NearestLocation", {I(2), D(0.9), I(6)}),
        C("NearestLocation", {I(L), D(0.1), I(3)}),
        C("NearestLocation", {I(2), D(0.9), I(0)}),
        C("NearestLocation", {I(2), D(1.9), I(6)}),
        C("NearestOpen", {I(1)}),
        C("NearestOpen", {I(N / 2)}),
        C("NearestOpen", {I(N)}),
        C("NearestOpen", {I(0)}),
        C("NearestOpenDyn", {I(1), D(0.5)}),
        C("NearestOpenDyn", {I(L / 3), D(0.2)}),
        C("NearestOpenDyn", {I(L + 1), D(0.5)}),
        C("NearestOpenDyn", {I(4), D(-0.5)}),
        C("RouteMaxCost", {I(1)}),
        C("RouteMaxCost", {I(3)}),
        C("RouteMaxCost", {I(0)}),
        // Numbers at the ends of the integer range.
        C("IsoCost", {I(lo), D(1e30)}),
        C("IsoCostDyn", {I(lo), D(0.5), D(1e30)}),
        C("IsoCostMulti", {I(lo), D(1e30)}),
        C("IsoCostMulti", {I(hi), D(1e30)}),
        C("IsoCostNodeList", {I(hi), I(6)}),
        C("IsoCostNodeListN", {I(2), I(6), I(hi), D(1e30)}),
        C("IsoCostNodeListN", {I(2), I(6), I(lo), D(1e30)}),
        C("IsoCostNodeListN", {I(2), I(hi), I(2), D(1e30)}),
        C("IsoCostDynLocationList", {I(lo), D(0.5), I(6)}),
        C("IsoCostDynLocationList", {I(3), D(0.5), I(hi)}),
        C("IsoCostDynLocationListN", {I(3), D(0.5), I(6), I(hi), D(1e30)}),
        C("IsoCostDynLocationListN", {I(3), D(0.5), I(lo), I(2), D(1e30)}),
        C("NearestNode", {I(lo), I(6)}),
        C("NearestNode", {I(1), I(hi)}),
        C("NearestLocation", {I(lo), D(0.5), I(6)}),
        C("NearestLocation", {I(3), D(0.5), I(hi)}),
        C("NearestOpen", {I(lo)}),
        C("NearestOpenDyn", {I(lo), D(0.5)}),
        C("RouteMaxCost", {I(lo)}),
    };
    for (const TCall& search : searches) {
      calls.push_back(search);
      Append(calls, after);
    }
    Play(calls);
  }
}

// Node, location, position and via lists: sets inside and outside the bounds, sizes that cannot be
// had, reads of every entry, the sorted orders, and the lists across a change of network.
TEST_F(NetCalcGroups, ListsAndTheirBoundsEqualTheEngine) {
  TQXnetBase& net = Net(1);
  const int32_t N = net.NodeMax(), L = net.LinkMax();
  // The first index past the largest one the engine allows, then the ends of the integer range,
  // where computing a new list size from the index could overflow.
  const int32_t big = TQXcalc::kMaxListIndex + 1, huge = std::numeric_limits<int32_t>::max(),
                low = std::numeric_limits<int32_t>::min();
  // Node 3 supplies a position that surely lies in the network's area. Adding 1e6 to x, as some
  // calls below do, moves it far outside.
  const double x = net.NodeCoordX(3), y = net.NodeCoordY(3);
  std::vector<TCall> reads = {C("NodeListLimit"), C("LocationListLimit")};
  // The indexes sit around the sizes the lists pass through: 3000 at the start, 3100 after growing
  // by a hundred, and 5000 after the set with that index.
  for (int32_t k : {low, -1, 0, 1, 2, 3, 6, 150, 2999, 3000, 3001, 3002, 3100, 3101, 4999, 5000, 5001, huge}) {
    reads.push_back(C("NodeListGet", {I(k)}));
    reads.push_back(C("NodeListGetNewPos", {I(k)}));
    reads.push_back(C("NodeListGetOldPos", {I(k)}));
    reads.push_back(C("LocationListGet", {I(k)}));
    reads.push_back(C("LocationListGetNewPos", {I(k)}));
    reads.push_back(C("LocationListGetOldPos", {I(k)}));
    reads.push_back(C("PositionListGet", {I(k)}));
  }
  // The first reads run on untouched lists and show the answers for empty entries and for indexes
  // beyond the starting room.
  std::vector<TCall> calls = reads;  // before any entry
  // Refused sets are mixed with accepted ones for the same index. Entry 2 of the node list, for
  // example, is tried with 0 and N + 1 before N is accepted, so the reads afterwards show that
  // only the last of them was stored.
  Append(calls, {
                    C("NodeListSet", {I(1), I(5)}),
                    C("NodeListSet", {I(0), I(5)}),
                    C("NodeListSet", {I(-1), I(5)}),
                    C("NodeListSet", {I(2), I(0)}),
                    C("NodeListSet", {I(2), I(N + 1)}),
                    C("NodeListSet", {I(2), I(N)}),
                    C("NodeListSet", {I(3), I(2)}),
                    C("NodeListSet", {I(150), I(7)}),
                    C("NodeListSet", {I(3001), I(8)}),
                    C("NodeListSet", {I(5000), I(9)}),
                    C("NodeListSet", {I(big), I(1)}),
                    C("NodeListSet", {I(huge), I(1)}),
                    C("NodeListSet", {I(low), I(1)}),
                    C("LocationListSet", {I(1), I(3), D(0.5)}),
                    C("LocationListSet", {I(2), I(3), D(0.0)}),
                    C("LocationListSet", {I(2), I(3), D(1.0)}),
                    C("LocationListSet", {I(2), I(0), D(0.5)}),
                    C("LocationListSet", {I(2), I(L + 1), D(0.5)}),
                    C("LocationListSet", {I(2), I(L), D(0.75)}),
                    C("LocationListSet", {I(3), I(-4), D(0.5)}),
                    C("LocationListSet", {I(3), I(9), D(0.125)}),
                    C("LocationListSet", {I(120), I(4), D(0.25)}),
                    C("LocationListSet", {I(3002), I(4), D(0.25)}),
                    C("LocationListSet", {I(0), I(4), D(0.25)}),
                    C("LocationListSet", {I(big), I(4), D(0.25)}),
                    C("LocationListSet", {I(huge), I(4), D(0.25)}),
                    C("PositionListSet", {I(1), D(x), D(y)}),
                    C("PositionListSet", {I(2), D(x + 0.5), D(y - 0.25)}),
                    C("PositionListSet", {I(3), D(x + 1e6), D(y)}),
                    C("PositionListSet", {I(0), D(x), D(y)}),
                    C("PositionListSet", {I(101), D(x), D(y)}),
                    C("PositionListSet", {I(5001), D(x), D(y)}),
                    C("PositionListSet", {I(5002), D(x + 1e6), D(y)}),
                    C("PositionListSet", {I(big), D(x), D(y)}),
                    C("PositionListSet", {I(huge), D(x), D(y)}),
                    C("PositionListSet", {I(low), D(x), D(y)}),
                    C("ViaListSet", {I(1), S("depot"), D(0.5)}),
                    C("ViaListSet", {I(2), S("b"), D(-1)}),
                    C("ViaListSet", {I(0), S("c"), D(0)}),
                    C("ViaListSet", {I(130), S(""), D(0)}),
                    C("ViaListSet", {I(3100), S("g"), D(0)}),
                    C("ViaListSet", {I(big), S("d"), D(0)}),
                    C("ViaListSet", {I(huge), S("e"), D(0)}),
                    C("ViaListSet", {I(low), S("f"), D(0)}),
                });
  Append(calls, reads);
  // The sorted orders: entries 1 to 3 of both lists by their cost from one start.
  Append(calls, {C("IsoCostNodeListN", {I(N / 2), I(3), I(2), D(1e30)}),
                 C("IsoCostDynLocationListN", {I(L / 2), D(0.5), I(3), I(2), D(1e30)})});
  // The same reads again, now that a sorted order exists for entries 1 to 3. The entries must be
  // unchanged and only the position reads may differ from the previous round.
  Append(calls, reads);
  // Lists stay with the state when it moves to another network (whose bounds they may not fit).
  Append(calls, {C("SetNet", {I(2)})});
  Append(calls, reads);
  // N and L still come from network 1 although the state is now on network 2. The searches meet
  // entries that were checked against the other network, and the twin decides which answer is
  // right.
  Append(calls, {C("IsoCostNodeList", {I(1), I(3)}), C("IsoCostDynLocationList", {I(1), D(0.5), I(3)}),
                 C("NodeListSet", {I(2), I(N)})});
  Play(calls);
  // A list starts with room for 3000 entries and grows by at least 100.
  EXPECT_EQ(client_->Call(kCalc, "NodeListLimit"), I(5000));
  // Index 3002 asks for two more places than the 3000 at hand, which is below the minimum step, so
  // the limit becomes 3100. The node list also grew to 3100 for index 3001, and then to exactly
  // 5000 because that index needed more than a hundred further places.
  EXPECT_EQ(client_->Call(kCalc, "LocationListLimit"), I(3100));
  // The server is still there for the next request.
  EXPECT_EQ(client_->Call(kCalc, "NodeListGet", {I(1)}), I(5));
}

// Node routes, position routes and routes after a search, under limits, hierarchy levels, turn
// costs and U-turn rules, with the route read back node by node and link by link.
TEST_F(NetCalcGroups, RoutesUnderLimitsHierarchyAndTurnsEqualTheEngine) {
  for (int n : {1, 2}) {
    SCOPED_TRACE("network " + std::to_string(n));
    TQXnetBase& net = Net(n);
    const int32_t N = net.NodeMax(), L = net.LinkMax();
    // The block of routes is built once per network and played again under each group of settings,
    // so a difference points to the setting rather than to the route.
    std::vector<TCall> routes;
    // Appends a fixed set of reads to the routes list: whether a route is held, then the node and
    // the link at positions 0 to 10. It captures the list by reference, so it must not be used
    // after the list is gone.
    auto readRoute = [&routes] {
      routes.push_back(C("RouteReady"));
      for (int32_t i = 0; i <= 10; ++i) {
        routes.push_back(C("RouteGetNode", {I(i)}));
        routes.push_back(C("RouteGetLink", {I(i)}));
      }
    };
    // The pairs include a start equal to its destination. After reading the route, RouteFind is
    // also asked for the start node itself, the shortest case of a route in an existing search.
    for (const auto& [a, b] : {std::pair{1, N}, std::pair{N / 2, 3}, std::pair{7, N - 4}, std::pair{5, 5}}) {
      routes.push_back(C("Route", {I(a), I(b)}));
      routes.push_back(C("RouteFind", {I(b)}));
      readRoute();
      routes.push_back(C("RouteFind", {I(a)}));
    }
    // Two refused routes, one with a bad start and one with a bad destination, followed by a
    // RouteFind that shows which search the calculator still holds after them.
    routes.push_back(C("Route", {I(0), I(2)}));
    routes.push_back(C("Route", {I(2), I(N + 1)}));
    routes.push_back(C("RouteFind", {I(2)}));
    // The pair 9 and 9 puts both positions on one link. Together with the percents 0.8 and 0.2 it
    // asks for a route that runs backwards along that link, and 0.0 with 1.0 covers the two ends.
    for (const auto& [l1, l2] : {std::pair{1, L}, std::pair{L / 2, 2}, std::pair{9, 9}, std::pair{4, L - 3}}) {
      for (const auto& [p1, p2] : {std::pair{0.3, 0.6}, std::pair{0.0, 1.0}, std::pair{0.8, 0.2}}) {
        routes.push_back(C("RouteDyn", {I(l1), I(l2), D(p1), D(p2)}));
        readRoute();
      }
      for (const auto& [a1, a2] : {std::pair{0, 0}, std::pair{512, 1024}, std::pair{1024, 512}, std::pair{7, 0}}) {
        routes.push_back(C("RouteDyn_Approach", {I(l1), I(l2), D(0.4), D(0.6), I(a1), I(a2)}));
        readRoute();
      }
    }
    routes.push_back(C("RouteDyn", {I(0), I(2), D(0.5), D(0.5)}));
    // The lowest and highest integers in each place that takes a node, a link or a limit number.
    // SetLimit gets them as number and value at once, and as the block is replayed, whatever it
    // sets is present in the later groups on both sides.
    for (int32_t x : {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
      routes.push_back(C("Route", {I(x), I(1)}));
      routes.push_back(C("Route", {I(1), I(x)}));
      routes.push_back(C("RouteFind", {I(x)}));
      routes.push_back(C("RouteDyn", {I(x), I(2), D(0.5), D(0.5)}));
      routes.push_back(C("RouteDyn", {I(2), I(x), D(0.5), D(0.5)}));
      routes.push_back(C("RouteDyn_Approach", {I(2), I(x), D(0.5), D(0.5), I(x), I(x)}));
      routes.push_back(C("RouteFindDyn", {I(x), D(0.5)}));
      routes.push_back(C("SetLinkResult", {I(x), D(1.0)}));
      routes.push_back(C("SetLimit", {I(x), I(x)}));
    }
    routes.push_back(C("RouteDyn", {I(1), I(2), D(-0.5), D(0.5)}));
    // Routes to positions after a search from a node and from a position.
    routes.push_back(C("RouteFindDyn", {I(3), D(0.5)}));  // before any search on this network's state
    // One search from a node and one from a position, each followed by twelve position routes:
    // four links with three percents each. A position past the last link and a plain node route
    // close the round.
    for (const TCall& tree : {C("IsoCost", {I(2), D(1e30)}), C("IsoCostDyn", {I(L / 3), D(0.35), D(1e30)})}) {
      routes.push_back(tree);
      for (int32_t l : {1, 5, L / 2, L})
        for (double p : {0.0, 0.5, 1.0}) {
          routes.push_back(C("RouteFindDyn", {I(l), D(p)}));
          readRoute();
        }
      routes.push_back(C("RouteFindDyn", {I(L + 1), D(0.5)}));
      routes.push_back(C("RouteFind", {I(N)}));
      readRoute();
    }

    // The same routes under each setting that changes them, with extra values.
    std::vector<TCall> calls = {C("SetNet", {I(n)}), C("ExtraVarCreate")};
    // The groups build on each other and nothing is reset between them. The extreme levels of the
    // fourth group act because the third switched the hierarchy on, and the sixth sets limits 1
    // and 4 back to 0 before it forbids U-turns. Reordering the groups changes what each one
    // tests.
    const std::vector<std::vector<TCall>> settings = {
        {},
        {C("SetShortest")},
        {C("SetFastest"), C("Hierarchy", {TVariant(true)})},
        {C("HierarchyLevelSet", {D(1e38), D(1e38), D(1e38), D(1e38)})},
        {C("Hierarchy", {TVariant(false)}), C("SetLimit", {I(1), I(3)}), C("SetLimit", {I(4), I(2)})},
        {C("SetLimit", {I(1), I(0)}), C("SetLimit", {I(4), I(0)}), C("UTurnAllowed", {TVariant(false)})},
        {C("UTurnAllowed", {TVariant(true)}), C("IGNORECLOSEDENDLINK", {TVariant(true)}),
         C("SetApproach", {I(512), I(1024), TVariant(true)}), C("SetApproach", {I(7), I(0), TVariant(false)})},
    };
    // Settings first, then the whole block of routes. On network 2 the empty first group is not a
    // clean default, since the state still has the approach and U-turn settings left over from
    // network 1.
    for (const auto& s : settings) {
      Append(calls, s);
      Append(calls, routes);
    }
    Play(calls);
  }
}

// Every property request read, written with values that hold and values the setter refuses, and
// the weights requests; with a route, a tree and a position route after each to show the effect.
TEST_F(NetCalcGroups, SettingsReadAndWrittenEqualTheEngine) {
  TQXnetBase& net = Net(1);
  const int32_t N = net.NodeMax(), L = net.LinkMax();
  // Each write is followed by new searches, because a changed weight does not alter labels that
  // are already computed. The reads between the searches look at the labels of the search just
  // before them.
  const std::vector<TCall> effect = {
      C("Route", {I(1), I(N)}),           C("GetNodeExtra", {I(N)}),
      C("IsoCost", {I(3), D(1e30)}),      C("GetNodeCost", {I(N / 2)}),
      C("GetNodeExtra", {I(N / 2)}),      C("GetLinkCost", {I(L / 2)}),
      C("GetLinkExtra", {I(L / 2)}),      C("RouteDyn", {I(2), I(L), D(0.3), D(0.6)}),
      C("IsoCostMulti", {I(4), D(1e30)}), C("GetNodeCost", {I(N)}),
  };
  const char* properties[] = {
      "AddNodes", "ATSP",     "GISFormat", "UTurnAllowed", "Alpha",     "OptimumAlpha", "SharpTurnDrivingDirections",
      "CostTime", "CostDist", "ExtraTime", "ExtraDist",    "Hierarchy", "IsoCostOffSet"};
  // The thirteen property requests called without an argument. Reading them together after each
  // write shows when setting one of them also changes another, as SetShortest does with Alpha.
  std::vector<TCall> reads;
  for (const char* p : properties) reads.push_back(C(p));

  std::vector<TCall> calls = reads;  // as a new state has them
  Append(calls, FillLists());
  Append(calls, effect);
  // The writes add up in order. GISFormat with 300 and -1 checks the narrowing to one byte, which
  // gives 44 and 255 before the setter sees them. ExtraDist with one third has no exact single
  // value, so its answer shows the rounding to single and back.
  const std::vector<TCall> writes = {
      C("AddNodes", {D(2.5), I(99)}),
      C("AddNodes", {D(-1.0)}),
      C("AddNodes", {D(0.0)}),
      C("ATSP", {TVariant(true)}),
      C("ATSP", {I(0)}),
      C("GISFormat", {I(5)}),
      C("GISFormat", {I(300)}),
      C("GISFormat", {I(-1)}),
      C("GISFormat", {I(2)}),
      C("UTurnAllowed", {TVariant(false)}),
      C("Alpha", {D(0.75)}),
      C("Alpha", {D(-2.0)}),
      C("Alpha", {D(0.1)}),
      C("SharpTurnDrivingDirections", {I(30)}),
      C("SharpTurnDrivingDirections", {I(-5)}),
      C("CostTime", {D(0.5)}),
      C("CostTime", {D(-1)}),
      C("CostDist", {D(0.25)}),
      C("CostDist", {D(-0.5)}),
      C("ExtraTime", {D(-1.5)}),
      C("ExtraDist", {D(3.0)}),
      C("ExtraTime", {D(0.0)}),
      C("ExtraDist", {D(1.0 / 3.0)}),
      C("Hierarchy", {TVariant(true)}),
      C("Hierarchy", {TVariant(false)}),
      C("IsoCostOffSet", {TVariant(true)}),
      C("CostTime", {D(1.0)}),
      C("CostDist", {D(0.0)}),
      C("ExtraVarCreate"),
      C("ExtraVarCreate"),
      C("SetShortest"),
      C("SetFastest"),
      C("SetShortest"),
      C("HierarchyLevelSet", {D(3), D(2), D(1), D(0.5)}),
      C("Hierarchy", {TVariant(true)}),
      C("HierarchyLevelSet", {D(-1), D(2), D(1), D(0.5)}),
      C("StepsAdd", {D(0.5)}),
      C("StepsAdd", {D(-0.5)}),
      C("StepsClear"),
      // A state moves between networks with the weights and output settings of the network it
      // moves to, keeping its other settings; a number outside the pool changes nothing.
      C("SetNet", {I(2)}),
      C("SetNet", {I(0)}),
      C("SetNet", {I(3)}),
      C("SetNet", {I(-1)}),
      C("SetShortest"),
      C("SetNet", {I(1)}),
      C("SetNet", {I(2)}),
      C("SetFastest"),
      C("SetNet", {I(1)}),
  };
  // Properties are read before the searches of the effect block, so the values compared are those
  // directly after the write.
  for (const TCall& w : writes) {
    calls.push_back(w);
    Append(calls, reads);
    Append(calls, effect);
  }
  // The last write moves the state back to network 1 with the fastest weights. The check after
  // this line needs both, as it compares with the first stored weight and expects a double.
  Play(calls);
  // The optimum weight a state reports is the one the engine finds for the network.
  EXPECT_EQ(client_->Call(kCalc, "OptimumAlpha"), D(static_cast<double>(twin_.alpha[0])));
}

// POIs added one by one and the server's POI lists copied into the node and location lists.
TEST_F(NetCalcGroups, POIRequestsEqualTheEngine) {
  TQXnetBase& net = Net(1);
  const int32_t L = net.LinkMax();
  // Six entries are read although the longer list has four points, so the reads also show that the
  // entries behind the copied ones stay as they were.
  std::vector<TCall> reads;
  for (int32_t k = 1; k <= 6; ++k) {
    reads.push_back(C("NodeListGet", {I(k)}));
    reads.push_back(C("LocationListGet", {I(k)}));
  }
  // Valid points and points with a bad link or percent are added in turn. The answers are empty in
  // each case, so what is compared here is that type and the state's ability to carry on.
  std::vector<TCall> calls = {
      C("POIAdd", {I(1), D(0.5), S("kiosk")}),
      C("POIAdd", {I(0), D(0.5), S("nowhere")}),
      C("POIAdd", {I(1), D(1.5), S("off")}),
      C("POIAdd", {I(L), D(0.0), S("")}),
      C("POIAdd2", {I(2), D(0.25), S("left"), I(1)}),
      C("POIAdd2", {I(2), D(0.75), S("right"), I(-1)}),
      C("POIAdd2", {I(L + 1), D(0.5), S("bad"), I(0)}),
  };
  // Filling the lists first gives each entry a known value that differs from the POI points, which
  // makes it visible which entries a list request overwrites.
  Append(calls, FillLists());
  Append(calls, reads);
  for (const char* f : {"UsePOINodeList", "UsePOILocationList", "USEPOILIST"}) {
    // On network 1 the indexes 0, 3 and -1 answer -59, index 2 answers -60 because that list
    // belongs to network 2, and index 1 answers 4. The refused ones come first, so the reads show
    // the lists still unchanged.
    for (int32_t index : {0, 3, -1, 2, 1}) {
      calls.push_back(C(f, {I(index)}));
      Append(calls, reads);
    }
  }
  Append(calls, {C("SetNet", {I(2)})});
  for (const char* f : {"UsePOINodeList", "UsePOILocationList", "USEPOILIST"}) {
    // After the move the roles are swapped: list 1 now answers -60 and list 2 answers 2. Its two
    // points replace entries 1 and 2, while entries 3 and 4 still hold points of list 1.
    for (int32_t index : {1, 2}) {
      calls.push_back(C(f, {I(index)}));
      Append(calls, reads);
    }
  }
  // The lists feed the searches as any other entries do.
  Append(calls, {C("IsoCostNodeListN", {I(1), I(2), I(2), D(1e30)}), C("NodeListGetNewPos", {I(1)}),
                 C("IsoCostDynLocationList", {I(1), D(0.5), I(2)}), C("GetNodeCost", {I(3)})});
  // The final searches use just two entries, which are those of list 2, so their nodes and links
  // belong to the network the state is on.
  Play(calls);
}

// A few answers written out from the documented behaviour rather than taken from the engine, so
// that a fault the twin shares with the server shows too.
TEST_F(NetCalcGroups, AFreshStateAnswersAsDocumented) {
  TQXnetBase& net = Net(1);
  const double x = net.NodeCoordX(2), y = net.NodeCoordY(2);
  // The cases run from top to bottom on one state and depend on that order. ResultGetLink for link
  // 1 answers -37 while no results exist, and 0 once SetLinkResult has stored 2.5 for link 2.
  // Inserting a call in between can change the answers below it.
  struct Case {
    TCall call;
    TVariant answer;
  } cases[] = {
      {C("RouteReady"), TVariant(false)},
      {C("RouteGetNode", {I(1)}), I(-35)},  // no route built yet
      {C("RouteGetLink", {I(1)}), I(0)},
      {C("ResultGetLink", {I(1)}), D(-37)},  // no per-link results yet
      {C("ResultGetNode", {I(1)}), D(-37)},
      {C("NodeListLimit"), I(3000)},
      {C("LocationListLimit"), I(3000)},
      {C("NodeListGet", {I(1)}), I(0)},
      {C("NodeListGet", {I(3001)}), I(-30)},
      {C("NodeListGetNewPos", {I(1)}), I(0)},  // nothing sorted yet
      {C("LocationListGet", {I(1)}), TVariant::MakeArray({I(0), I(0), D(0)})},
      {C("PositionListSet", {I(0), D(x + 1e6), D(y)}), I(-62)},  // the window is tested before the index
      {C("PositionListSet", {I(0), D(x), D(y)}), I(-30)},
      {C("PositionListSet", {I(1), D(x), D(y)}), I(0)},
      {C("PositionListGet", {I(1)}), TVariant::MakeArray({I(0), D(x), D(y)})},
      {C("ViaListSet", {I(1), S("a"), D(-0.5)}), I(-30)},
      {C("NodeListSet", {I(1), I(3)}), I(0)},
      {C("IsoCostMulti", {I(1), D(1e30)}), I(0)},
      {C("ResultGetNode", {I(3)}), D(-37)},  // one source leaves no per-node results
      {C("SetLinkResult", {I(2), D(2.5)}), I(0)},
      {C("ResultGetLink", {I(2)}), D(2.5)},
      {C("ResultGetLink", {I(1)}), D(0)},
      {C("ResultGetLink", {I(0)}), D(-30)},
      {C("GetLinkCostDyn", {I(1), D(0.0)}), D(-30)},
      {C("GetLinkExtraDyn", {I(1), D(1.5)}), D(-30)},
      {C("SetNet", {I(2)}), TVariant(static_cast<uint8_t>(0))},
      {C("NodeListGet", {I(1)}), I(3)},  // lists stay with the state
      {C("GISFormat"), TVariant(static_cast<int8_t>(gf_SHP))},
      {C("SharpTurnDrivingDirections"), I(kSharp[1])},
      {C("UTurnAllowed"), TVariant(true)},  // from network 1's section, kept by SetNet
  };
  // Calls only the server and compares with the literals above. The twin does not follow these
  // calls, so it is out of step afterwards and cannot be used further in this test.
  for (const Case& c : cases) {
    EXPECT_EQ(client_->Call(kCalc, c.call.name, c.call.args), c.answer)
        << c.call.name << TVariant(c.call.args).Describe();
  }
}

}  // namespace
}  // namespace qxsvc
