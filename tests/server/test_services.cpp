// The three request services end to end: a client logs in over TCP and calls the data module's
// server in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "engine/qxcalc.h"
#include "middleware/qxmwerrors.h"
#include "server/qxnets.h"
#include "server/qxsvcnetbase.h"
#include "server/qxsvcnetcalc.h"
#include "server/qxsvcnetmgmt.h"
#include "service_fixture.h"

namespace qxsvc {
namespace {

// Checks calculation, information and management requests by asking the server and the engine the
// same questions. A calculator or network object used directly in the test supplies the expected
// values. Calculators and server states both carry lists, settings and the last route from one
// call to the next, so the two sides must get their calls in the same order. Further tests cover
// what the services share, such as argument counts, conversion, unknown names and logging, and the
// last block feeds POI lists in through a hook that runs before the server starts.
constexpr const char* kCalc = "QX_NETCALC";
constexpr const char* kBase = "QX_NETBASE";
constexpr const char* kMgmt = "QX_NETMGMT";

// Node pairs of a network that a route connects and that are far apart (several links).
std::vector<std::pair<int32_t, int32_t>> FarPairs(TQXnetBase& net, int want) {
  // The search has its own calculator, so it leaves no route or setting behind in the ones that
  // the tests compare with.
  TQXcalc calc;
  calc.SetNet(&net);
  calc.SetFastest();
  std::vector<std::pair<int32_t, int32_t>> pairs;
  // Steps through start nodes 1, 8, 15 and so on, and tries end nodes from the highest number
  // downwards. The first end that qualifies is taken, so a start node appears in at most one pair.
  for (int32_t a = 1; a <= net.NodeMax() && static_cast<int>(pairs.size()) < want; a += 7) {
    for (int32_t b = net.NodeMax(); b > a; b -= 5) {
      // RouteFind reads the route that Route has just calculated, so it must come second; the &&
      // also skips it when there is no route. Four nodes mean at least three links.
      if (calc.Route(a, b) > 0 && calc.RouteFind(b) >= 4) {
        pairs.emplace_back(a, b);
        break;
      }
    }
  }
  // May hold fewer pairs than wanted, or none, so callers check the size before they rely on it.
  return pairs;
}

TEST(ServiceRoutes, RouteOverTcpEqualsTheEngineAndAPlainDijkstra) {
  TServiceServer server;
  auto client = server.Connect();
  TQXnetBase& net = server.Reference(1);
  const auto pairs = FarPairs(net, 6);
  // With no pairs the loops below would have nothing to compare and the test would pass without
  // testing a route.
  ASSERT_GE(pairs.size(), 3u);
  const qxroute::Incidence inc(net);

  // The engine's own calculator, given the same requests as the state.
  TQXcalc calc;
  calc.SetNet(&net);
  // Both weightings run on the same state and the same calculator, so the second pass also shows
  // that a switch from fastest to shortest takes full effect.
  for (const bool fastest : {true, false}) {
    if (fastest) {
      calc.SetFastest();
      // The stored weight is a double and the calculator takes a float. Narrowing it here gives
      // the engine the same value as the state; index 0 is network 1.
      calc.SetAlpha(static_cast<float>(server.Dm().Nets().Alpha(0)));
    } else {
      calc.SetShortest();
      // SetShortest on the server also sets the weight to 1, so the calculator needs the same for
      // equal costs.
      calc.SetAlpha(1.0f);
    }
    EXPECT_EQ(client->Call(kCalc, fastest ? "SetFastest" : "SetShortest"), TVariant(true));
    for (const auto& [a, b] : pairs) {
      SCOPED_TRACE("route " + std::to_string(a) + " -> " + std::to_string(b) + (fastest ? " fastest" : " shortest"));
      const float expected = calc.Route(a, b);
      const TVariant cost = client->Call(kCalc, "Route", {I(a), I(b)});
      ASSERT_EQ(cost.Type(), TVarType::Double);
      // Widening a float to a double loses nothing, so the cost from the server can be compared
      // exactly.
      EXPECT_EQ(cost.AsDouble(), static_cast<double>(expected));
      // An independent check of the cost: Dijkstra written out plainly.
      const qxroute::Weights w = fastest ? qxroute::Weights{0, 1, net.UnitDivisor()} : qxroute::Weights{1, 0, net.UnitDivisor()};
      const float ref = qxroute::RefNodeRoute(net, inc, w, a, b, [](int32_t) { return true; });
      // The tolerance grows with the cost, since the reference adds up its floats on its own path:
      // a cost of 50 may differ by 0.005, and one below 1 by 0.0001.
      EXPECT_NEAR(cost.AsDouble(), ref, 1e-4 * std::max(1.0f, ref));

      // Has to be asked before RouteFind, because after it the answer is true in any case and the
      // comparison would say nothing.
      EXPECT_EQ(client->Call(kCalc, "RouteReady"), TVariant(calc.RouteReady()));
      const int32_t count = calc.RouteFind(b);
      // Stops the test on a mismatch, as the loop below uses the count as the upper bound for both
      // sides.
      ASSERT_EQ(client->Call(kCalc, "RouteFind", {I(b)}), I(count));
      EXPECT_EQ(client->Call(kCalc, "RouteReady"), TVariant(true));
      for (int32_t i = 1; i <= count; ++i) {
        EXPECT_EQ(client->Call(kCalc, "RouteGetNode", {I(i)}), I(calc.RouteGetNode(i))) << i;
        // A route of n nodes has n - 1 links: with 4 nodes, links 1 to 3 are compared and none is
        // asked for at i = 4.
        if (i < count) {
          EXPECT_EQ(client->Call(kCalc, "RouteGetLink", {I(i)}), I(calc.RouteGetLink(i))) << i;
        }
      }
      EXPECT_EQ(client->Call(kCalc, "RouteGetNode", {I(1)}), I(b)) << "a route is stored end first";
      EXPECT_EQ(client->Call(kCalc, "GetNodeCost", {I(b)}), D(calc.GetNodeCost(b)));
    }
  }
}

// Trees, service areas and routes between positions: each answer equals the engine's own
// calculator given the same calls in the same order.
TEST(ServiceRoutes, TreesAndPositionRoutesEqualTheEngine) {
  TServiceServer server;
  auto client = server.Connect();
  TQXnetBase& net = server.Reference(1);
  TQXcalc calc;
  calc.SetNet(&net);
  calc.SetFastest();
  // The client sends no setup requests, so the calculator is brought to what a new state starts
  // with: network 1, fastest, and that network's stored weight.
  calc.SetAlpha(static_cast<float>(server.Dm().Nets().Alpha(0)));
  const int32_t last = net.NodeMax(), links = net.LinkMax();
  // Builds the array in which the server returns a route between positions: the cost first, then
  // the engine's output parameters in their own order.
  auto pack = [](float cost, int32_t f1, int32_t f2, int32_t len, float extra) {
    return TVariant::MakeArray({D(cost), I(f1), I(f2), I(len), D(extra)});
  };
  int32_t f1 = 0, f2 = 0, len = 0, n1 = 0, n2 = 0;
  float extra = 0, cost = 0;
  // Fills entries 1 to 4 on both sides for the list requests further down: nodes 7, 14, 21 and 28,
  // and links 5, 10, 15 and 20, each at the middle.
  for (int32_t k = 1; k <= 4; ++k) {
    ASSERT_EQ(client->Call(kCalc, "NodeListSet", {I(k), I(k * 7)}), I(calc.NodeListSet(k, k * 7)));
    ASSERT_EQ(client->Call(kCalc, "LocationListSet", {I(k), I(k * 5), D(0.5)}), I(calc.LocationListSet(k, k * 5, 0.5)));
  }
  EXPECT_EQ(client->Call(kCalc, "IsoCost", {I(1), D(5.0)}), I(calc.IsoCost(1, 5.0f)));
  EXPECT_EQ(client->Call(kCalc, "GetNodeCost", {I(last)}), D(calc.GetNodeCost(last)));
  EXPECT_EQ(client->Call(kCalc, "IsoCostDyn", {I(3), D(0.25), D(1e30)}), I(calc.IsoCostDyn(3, 0.25, 1e30f)));
  // The engine call is a statement of its own because it writes the variables that pack reads.
  // Inside one expression, the order of writing and reading them would not be fixed.
  const float dyn = calc.RouteFindDyn(links, 0.5, f1, f2, len, extra);
  EXPECT_EQ(client->Call(kCalc, "RouteFindDyn", {I(links), D(0.5)}), pack(dyn, f1, f2, len, extra));
  EXPECT_EQ(client->Call(kCalc, "IsoCostMulti", {I(4), D(1e30)}), I(calc.IsoCostMulti(4, 1e30f)));
  EXPECT_EQ(client->Call(kCalc, "IsoCostNodeList", {I(2), I(4)}), I(calc.IsoCostNodeList(2, 4)));
  EXPECT_EQ(client->Call(kCalc, "IsoCostNodeListN", {I(2), I(4), I(2), D(1e30)}), I(calc.IsoCostNodeListN(2, 4, 2, 1e30f)));
  EXPECT_EQ(client->Call(kCalc, "IsoCostDynLocationList", {I(1), D(0.1), I(4)}), I(calc.IsoCostDynLocationList(1, 0.1, 4)));
  EXPECT_EQ(client->Call(kCalc, "IsoCostDynLocationListN", {I(1), D(0.1), I(4), I(2), D(1e30)}),
            I(calc.IsoCostDynLocationListN(1, 0.1, 4, 2, 1e30f)));
  EXPECT_EQ(client->Call(kCalc, "NearestNode", {I(1), I(4)}), I(calc.NearestNode(1, 4)));
  EXPECT_EQ(client->Call(kCalc, "NearestLocation", {I(2), D(0.9), I(4)}), I(calc.NearestLocation(2, 0.9, 4)));
  int32_t node = 0, link = 0;
  const int32_t code = calc.NearestOpen(5, node, link, cost);
  // The engine's return code leads the array and the output parameters follow, so a client can
  // check the first element before it uses the rest.
  EXPECT_EQ(client->Call(kCalc, "NearestOpen", {I(5)}), TVariant::MakeArray({I(code), I(node), I(link), D(cost)}));
  const int32_t codeDyn = calc.NearestOpenDyn(5, 0.5, node, link, cost);
  EXPECT_EQ(client->Call(kCalc, "NearestOpenDyn", {I(5), D(0.5)}), TVariant::MakeArray({I(codeDyn), I(node), I(link), D(cost)}));
  // The pairs cover the first link to the last, two neighbouring numbers, and a route from a
  // higher link number back to a lower one.
  for (const auto& [l1, l2] : {std::pair{1, links}, std::pair{2, 3}, std::pair{links / 2, 1}}) {
    cost = calc.RouteDyn(l1, l2, 0.3, 0.6, f1, f2, len, extra);
    EXPECT_EQ(client->Call(kCalc, "RouteDyn", {I(l1), I(l2), D(0.3), D(0.6)}), pack(cost, f1, f2, len, extra));
    cost = calc.RouteDyn_Approach(l1, l2, 0.3, 0.6, 512, 1024, f1, f2, len, extra);
    EXPECT_EQ(client->Call(kCalc, "RouteDyn_Approach", {I(l1), I(l2), D(0.3), D(0.6), I(512), I(1024)}),
              pack(cost, f1, f2, len, extra));
  }
  cost = calc.RouteMaxCost(2, n1, n2);
  EXPECT_EQ(client->Call(kCalc, "RouteMaxCost", {I(2)}), TVariant::MakeArray({D(cost), I(n1), I(n2)}));
}

TEST(ServiceRoutes, NamesAreMatchedWithoutRegardToCase) {
  TServiceServer server;
  auto client = server.Connect();
  const auto pairs = FarPairs(server.Reference(1), 1);
  ASSERT_FALSE(pairs.empty());
  const auto [a, b] = pairs[0];
  // The same route is calculated on the same state each time, so a different answer could only
  // come from the spelling of the name.
  const TVariant first = client->Call(kCalc, "Route", {I(a), I(b)});
  EXPECT_EQ(client->Call(kCalc, "route", {I(a), I(b)}), first);
  EXPECT_EQ(client->Call(kCalc, "ROUTE", {I(a), I(b)}), first);
  EXPECT_EQ(client->Call(kBase, "nodemax", {I(1)}), I(server.Reference(1).NodeMax()));
}

// Every request with a syntax text refuses a call with one argument too few, before it reads any.
TEST(ServiceFrame, MissingArgumentsNameTheSyntaxForEveryRegisteredRequest) {
  TServiceServer server;
  auto client = server.Connect();
  auto check = [&](const char* service, const char* name, const char* syntax, int32_t required) {
    // Requests without a syntax text have no message to compare. Those that require nothing must
    // be left out as well: 0 - 1 turned into a size would ask for an enormous array.
    if (!syntax || required == 0) return;
    SCOPED_TRACE(std::string(service) + "." + name);
    // A request that requires three arguments gets two, all of them the integer 1. Even where
    // another type is expected the count has to be reported, as it is checked before any
    // conversion.
    const TVariantArray args(static_cast<size_t>(required - 1), I(1));
    const ERemoteError e = CallError(*client, service, name, args);
    EXPECT_EQ(std::string(e.what()), std::string("Missing arguments. Syntax: ") + syntax);
  };
  // The names come from the services' own tables, so a newly registered request is covered without
  // a change here.
  for (const auto& r : TsvcQX_NetCalc::Requests()) check(kCalc, r.name, r.syntax, r.required);
  for (const auto& r : TsvcQX_NetBase::Requests()) check(kBase, r.name, r.syntax, r.required);
  for (const auto& r : TsvcQX_NetMgmt::Requests()) check(kMgmt, r.name, r.syntax, r.required);
}

TEST(ServiceFrame, RegisteredRequestsAreNamedInTheFunctionListsOrDispatchedOnly) {
  // Every dispatched name is either in the service's list or one of the four unlisted ones.
  const std::set<std::string> unlisted = {"IGNORECLOSEDENDLINK", "USEPOILIST"};
  // Compares the exact spelling, although clients may write names in any case; an entry that
  // differs just in case counts as missing.
  auto listed = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  for (const auto& r : TsvcQX_NetCalc::Requests())
    EXPECT_TRUE(listed(TsvcQX_NetCalc::FunctionList(), r.name) || unlisted.count(r.name)) << r.name;
  // For the information and management services there are no exceptions: each registered name has
  // to be in its list.
  for (const auto& r : TsvcQX_NetBase::Requests()) EXPECT_TRUE(listed(TsvcQX_NetBase::FunctionList(), r.name)) << r.name;
  for (const auto& r : TsvcQX_NetMgmt::Requests()) EXPECT_TRUE(listed(TsvcQX_NetMgmt::FunctionList(), r.name)) << r.name;
  // The loops go from the requests to the lists and would not notice a listed name without a
  // request. The fixed sizes catch that, and have to be changed together with the lists.
  EXPECT_EQ(TsvcQX_NetCalc::FunctionList().size(), 86u);
  EXPECT_EQ(TsvcQX_NetBase::FunctionList().size(), 32u);
  EXPECT_EQ(TsvcQX_NetMgmt::FunctionList().size(), 6u);
  // The names are quoted and joined by commas without blanks, in exactly this order.
  EXPECT_EQ(TsvcQX_NetMgmt::ServiceInfo().syntaxDetails,
            "\"CloseLink\",\"SetLinkSpeed\",\"SetLinkTime\",\"CalcOptimumAlpha\",\"KillAllIdState\",\"RELOADNETWORK\"");
  EXPECT_EQ(TsvcQX_NetCalc::ServiceInfo().flags, 11);
  EXPECT_EQ(TsvcQX_NetBase::ServiceInfo().flags, 3);
  EXPECT_EQ(TsvcQX_NetMgmt::ServiceInfo().flags, 3);
}

TEST(ServiceFrame, UnknownFunctionsAndFailuresAreLoggedOnCalcAndBaseOnly) {
  TServiceServer server;
  auto client = server.Connect();
  struct Case {
    const char* service;
    const char* function;
    bool logged;
  } cases[] = {{kCalc, "IsoPoly9", true}, {kBase, "NoSuchThing", true}, {kMgmt, "NoSuchThing", false}};
  // Code and text of the error are the same for all three services; the log line is where
  // management differs.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + "." + c.function);
    const ERemoteError e = CallError(*client, c.service, c.function, {I(1), D(2.0)});
    EXPECT_EQ(e.Code(), mw::code::FunctionNotAvailable);
    EXPECT_EQ(std::string(e.what()), std::string("Function '") + c.function + "' not available");
    // The whole line is matched character by character, so the padding after ERROR and the missing
    // blank after the last colon are part of the expected format.
    const std::string line = std::string("ERROR    : Exception while processing request {Service = ") + c.service +
                             ", Func = " + c.function + "} :Function '" + c.function + "' not available";
    // Compares the search result with the flag, so the row for management proves that the line is
    // absent instead of skipping the check.
    EXPECT_EQ(server.Log().find(line) != std::string::npos, c.logged) << server.Log();
  }
  // A conversion failure names the function as the client spelt it.
  const ERemoteError e = CallError(*client, kCalc, "rOuTe", {S("north"), I(2)});
  EXPECT_NE(std::string(e.what()).find("Could not convert"), std::string::npos) << e.what();
  EXPECT_NE(server.Log().find("{Service = QX_NETCALC, Func = rOuTe} :Could not convert"), std::string::npos);
  // A management failure reaches the client without a line of the request entry.
  const ERemoteError m = CallError(*client, kMgmt, "CloseLink", {I(0), I(1), I(1536)});
  EXPECT_EQ(std::string(m.what()), "Network not found.");
  // Searches the whole log, so the unknown management function called in the loop above is covered
  // too.
  EXPECT_EQ(server.Log().find("Service = QX_NETMGMT"), std::string::npos);
}

TEST(ServiceFrame, ArgumentsConvertByTheirTypeWords) {
  TServiceServer server;
  auto client = server.Connect();
  TQXnetBase& net = server.Reference(1);
  // Texts and floats convert to the integers and doubles the syntax asks for; surplus ignored.
  EXPECT_EQ(client->Call(kBase, "Valency", {S("1"), S("3"), S("ignored")}), I(net.Valency(3)));
  EXPECT_EQ(client->Call(kBase, "Valency", {D(1.0), D(3.0)}), I(net.Valency(3)));
  // True becomes node number -1, not 1. The reference network is asked for the same node outside
  // the range, so both must handle it alike.
  EXPECT_EQ(client->Call(kBase, "NodeCoordX", {I(1), TVariant(true) /* True reads as -1 */}),
            D(net.NodeCoordX(-1)));
  // An array is not unwrapped, even if its single element would be a valid node number.
  const ERemoteError e = CallError(*client, kBase, "Valency", {I(1), TVariant::MakeArray({I(3)})});
  EXPECT_NE(std::string(e.what()).find("Could not convert"), std::string::npos);
}

TEST(ServiceCalc, StatesStartOnNetworkOneAndSetNetMovesThem) {
  TServiceServer server;
  auto client = server.Connect();
  TQXNets& nets = server.Dm().Nets();
  // The first request takes a state bound to network 1 with the fastest weights.
  EXPECT_EQ(client->Call(kCalc, "OptimumAlpha"), D(nets.Alpha(0)));
  // OptimumAlpha answers the stored double and Alpha the calculator's float, hence the cast. A
  // weight of 0.1 would come back from Alpha as about 0.10000000149.
  EXPECT_EQ(client->Call(kCalc, "Alpha"), D(static_cast<float>(nets.Alpha(0))));
  EXPECT_EQ(client->Call(kCalc, "UTurnAllowed", {TVariant(true)}), TVariant(true));

  // 0 and 3 lie just outside the two networks. The refusal is an ordinary answer of -1, not an
  // error, and the state stays where it was.
  EXPECT_EQ(client->Call(kCalc, "SetNet", {I(0)}), TVariant(static_cast<int8_t>(-1)));
  EXPECT_EQ(client->Call(kCalc, "SetNet", {I(3)}), TVariant(static_cast<int8_t>(-1)));
  EXPECT_EQ(client->Call(kCalc, "SetShortest"), TVariant(true));
  // With the shortest weighting the answer is a plain 1 and no longer the network's calculated
  // weight.
  EXPECT_EQ(client->Call(kCalc, "OptimumAlpha"), TVariant(static_cast<uint8_t>(1)));
  EXPECT_EQ(client->Call(kCalc, "Alpha"), D(1.0));

  EXPECT_EQ(client->Call(kCalc, "SetNet", {I(2)}), TVariant(static_cast<uint8_t>(0)));
  // SetNet also puts the weight of the new network in place, so the shortest setting made above no
  // longer shows: the answer is Alpha(1), which belongs to network 2.
  EXPECT_EQ(client->Call(kCalc, "OptimumAlpha"), D(nets.Alpha(1)));
  EXPECT_EQ(client->Call(kCalc, "UTurnAllowed"), TVariant(true)) << "SetNet keeps the other settings";
  // Node 1 of network 2 routes in network 2: its node count bounds the answers.
  const int32_t last = server.Reference(2).NodeMax();
  EXPECT_EQ(client->Call(kCalc, "Route", {I(1), I(1)}), D(0.0));
  EXPECT_LT(client->Call(kCalc, "Route", {I(1), I(last + 1)}).AsDouble(), 0.0) << "a node beyond network 2";
}

TEST(ServiceCalc, PropertyStyleRequestsReadAndWriteTheCalculator) {
  TServiceServer server;
  auto client = server.Connect();
  // The rows run in order on one state, so their order matters: the row that writes -2.0 to Alpha
  // expects the 0.75 left by the row before it. 300 is cut to its low byte, 300 - 256 = 44.
  struct Case {
    const char* name;
    TVariant write;
    TVariant after;
  } cases[] = {
      {"AddNodes", D(2.5), D(2.5)},
      {"ATSP", TVariant(true), TVariant(true)},
      {"GISFormat", I(5), TVariant(static_cast<int8_t>(5))},
      {"GISFormat", I(300), TVariant(static_cast<int8_t>(44))},  // one byte, no range check
      {"UTurnAllowed", TVariant(true), TVariant(true)},
      {"Alpha", D(0.75), D(0.75)},
      {"Alpha", D(-2.0), D(0.75)},  // the setter ignores a negative weight
      {"SharpTurnDrivingDirections", I(30), I(30)},
      {"CostTime", D(0.5), D(0.5)},
      {"CostDist", D(0.25), D(0.25)},
      {"ExtraTime", D(-1.5), D(-1.5)},
      {"ExtraDist", D(3.0), D(3.0)},
      {"Hierarchy", TVariant(false), TVariant(false)},
      {"IsoCostOffSet", TVariant(true), TVariant(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.write.Describe());
    // Only the first argument counts; the answer is the value after the write.
    EXPECT_EQ(client->Call(kCalc, c.name, {c.write, I(99)}), c.after);
    // Reads the value again without writing, which tells a stored value from an argument that was
    // merely echoed.
    EXPECT_EQ(client->Call(kCalc, c.name), c.after) << "without arguments nothing changes";
  }
  // The answer is true although false was sent, so it must not be read as the current setting.
  EXPECT_EQ(client->Call(kCalc, "IGNORECLOSEDENDLINK", {TVariant(false)}), TVariant(true));
  EXPECT_EQ(client->Call(kCalc, "HierarchyLevelSet", {D(1), D(2), D(3), D(4)}), TVariant(static_cast<uint8_t>(0)));
  EXPECT_EQ(client->Call(kCalc, "SetLimit", {I(1), I(3)}), TVariant(true));
  EXPECT_EQ(client->Call(kCalc, "StepsAdd", {D(5.0)}), TVariant(true));
  EXPECT_EQ(client->Call(kCalc, "StepsClear"), TVariant(true));
  EXPECT_EQ(client->Call(kCalc, "SetApproach", {I(0), I(512), TVariant(false)}), TVariant(true));
  // The reply is an empty value, not a status code, so a client learns nothing from it about the
  // point.
  EXPECT_EQ(client->Call(kCalc, "POIAdd", {I(1), D(0.5), S("depot")}), TVariant());
  EXPECT_EQ(client->Call(kCalc, "POIAdd2", {I(1), D(0.5), S("depot"), I(1)}), TVariant());
}

TEST(ServiceCalc, ListsKeepTheirEntriesBetweenRequestsOfOneState) {
  TServiceServer server;
  auto client = server.Connect();
  // Compared as an integer, which leaves open the type in which the list requests deliver their
  // code.
  EXPECT_EQ(client->Call(kCalc, "NodeListSet", {I(3), I(7)}).AsInteger(), 0);
  EXPECT_EQ(client->Call(kCalc, "NodeListGet", {I(3)}), I(7));
  EXPECT_EQ(client->Call(kCalc, "NodeListLimit").AsInteger() >= 3, true);
  EXPECT_EQ(client->Call(kCalc, "LocationListSet", {I(2), I(5), D(0.25)}).AsInteger(), 0);
  // The leading 0 is the result code; the link and the position on it follow as they were set.
  EXPECT_EQ(client->Call(kCalc, "LocationListGet", {I(2)}), TVariant::MakeArray({I(0), I(5), D(0.25)}));
  EXPECT_EQ(client->Call(kCalc, "PositionListSet", {I(1), D(1.5), D(2.5)}).AsInteger(), 0);
  EXPECT_EQ(client->Call(kCalc, "PositionListGet", {I(1)}), TVariant::MakeArray({I(0), D(1.5), D(2.5)}));
  // A second client has a state of its own.
  auto other = server.Connect();
  // Entry 3 of the second client just has to differ from 7; its actual content is not what this
  // test is about.
  EXPECT_NE(other->Call(kCalc, "NodeListGet", {I(3)}), I(7));
}

TEST(ServiceBase, NetworkInformationMatchesTheEngine) {
  TServiceServer server;
  auto client = server.Connect();
  for (int n : {1, 2}) {
    TQXnetBase& net = server.Reference(n);
    SCOPED_TRACE("network " + std::to_string(n));
    EXPECT_EQ(client->Call(kBase, "NodeMax", {I(n)}), I(net.NodeMax()));
    EXPECT_EQ(client->Call(kBase, "LinkMax", {I(n)}), I(net.LinkMax()));
    EXPECT_EQ(client->Call(kBase, "NWLoaded", {I(n)}), TVariant(true));
    EXPECT_EQ(client->Call(kBase, "NetworkLength", {I(n)}), D(net.NetworkLength()));
    // The first two links and the last one cover both ends of the valid range, whatever the size
    // of the network.
    for (int32_t l : {1, 2, net.LinkMax()}) {
      EXPECT_EQ(client->Call(kBase, "Link2FromNode", {I(n), I(l)}), I(net.Link2FromNode(l)));
      EXPECT_EQ(client->Call(kBase, "Link2ToNode", {I(n), I(l)}), I(net.Link2ToNode(l)));
      EXPECT_EQ(client->Call(kBase, "GetLinkDist", {I(n), I(l)}), D(net.GetLinkDist(l)));
      EXPECT_EQ(client->Call(kBase, "GetLinkTime", {I(n), I(l)}), D(net.GetLinkTime(l)));
      EXPECT_EQ(client->Call(kBase, "GetOpenStatus", {I(n), I(l)}), I(net.GetOpenStatus(l)));
    }
    // The end node of a link has at least that one link, so asking for its first link is
    // meaningful in either network.
    const int32_t node = net.Link2ToNode(1);
    EXPECT_EQ(client->Call(kBase, "Node2Link", {I(n), I(node), I(1)}), I(net.Node2Link(node, 1)));
    const TVariant snap = client->Call(kBase, "Coordinate2Node", {I(n), D(net.NodeCoordX(node)), D(net.NodeCoordY(node))});
    ASSERT_EQ(snap.Count(), 3u);
    EXPECT_EQ(snap[0], I(0));
    EXPECT_EQ(snap[2], D(0.0));
    // Another node may lie at the same place and be found instead, so the coordinate is compared
    // and not the node number.
    EXPECT_EQ(net.NodeCoordX(snap[1].AsInteger()), net.NodeCoordX(node));
  }
  // Links are numbered from 1, so 0 is the nearest invalid number; the answer is false and not an
  // error.
  EXPECT_EQ(client->Call(kBase, "CheckLink", {I(1), I(0)}), TVariant(false));
  EXPECT_EQ(client->Call(kBase, "ErrorMsg", {I(1), I(-10)}), S(TQXnetBase::ErrorMsg(-10)));
  // The text does not depend on the network, as the static call above shows, yet the request still
  // insists on a network that exists.
  EXPECT_EQ(std::string(CallError(*client, kBase, "ErrorMsg", {I(3), I(-10)}).what()), "Network 3 not found.");
  EXPECT_EQ(std::string(CallError(*client, kBase, "NodeMax", {I(0)}).what()), "Network 0 not found.");
  EXPECT_EQ(client->Call(kBase, "GetServerVersion"), S("3.23.1"));
  // The snapping ignore requests are not offered (one request set on every platform).
  EXPECT_EQ(CallError(*client, kBase, "COORDINATE2LOCATIONIGNORESET", {I(1), I(1)}).Code(),
            mw::code::FunctionNotAvailable);
}

}  // namespace
}  // namespace qxsvc

namespace qxsvc {
namespace {

// Two POI lists: list 1 on network 1 (three points on nodes 2, 5 and 9), list 2 on network 2.
TServerOptions WithPOILists() {
  TServerOptions o;
  // Runs before the server starts, so the list files exist when their settings are read. It gets
  // the server for its folders and reference networks and returns the extra settings as text.
  o.beforeStart = [](TServiceServer& s) {
    std::string list1;
    for (int32_t node : {2, 5, 9}) {
      const TQXnetBase& n = s.Reference(1);
      // Gives one line for each point: x, y, a quoted name and a number, for example the two
      // coordinates of node 5 followed by "stop 5" 1. Using a node's own coordinates makes the
      // point snap to that place.
      list1 += FloatToText(n.NodeCoordX(node)) + " " + FloatToText(n.NodeCoordY(node)) + " \"stop " +
               std::to_string(node) + "\" 1\n";
    }
    qxtest::WriteText(s.Program() + "list1.txt", list1);
    const TQXnetBase& n2 = s.Reference(2);
    // This line has just the two coordinates, so the shorter form without name and number is
    // exercised too.
    qxtest::WriteText(s.Program() + "list2.txt", FloatToText(n2.NodeCoordX(1)) + " " + FloatToText(n2.NodeCoordY(1)) + "\n");
    // ListMax announces two lists, and each section then names its file and the network it belongs
    // to.
    return "[Lists]\nListMax=2\n[List1]\nFile=" + s.Program() + "list1.txt\nNet=1\n[List2]\nFile=" + s.Program() +
           "list2.txt\nNet=2\n";
  };
  return o;
}

TEST(ServiceCalc, POIListsFillTheNodeAndLocationListsOfTheirNetworkOnly) {
  TServiceServer server(WithPOILists());
  auto client = server.Connect();
  // Each entry holds its own number at first, which makes it visible later whether a request has
  // touched it.
  for (int32_t k = 1; k <= 5; ++k) ASSERT_EQ(client->Call("QX_NETCALC", "NodeListSet", {I(k), I(k)}), I(0));

  // List numbers outside 1 to 2 give -59, and a list of another network gives -60. Both are
  // ordinary answers, not errors.
  for (const char* f : {"UsePOINodeList", "UsePOILocationList", "USEPOILIST"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(client->Call("QX_NETCALC", f, {I(0)}), I(-59));
    EXPECT_EQ(client->Call("QX_NETCALC", f, {I(3)}), I(-59));
    EXPECT_EQ(client->Call("QX_NETCALC", f, {I(2)}), I(-60)) << "list 2 belongs to network 2";
  }
  for (int32_t k = 1; k <= 5; ++k) EXPECT_EQ(client->Call("QX_NETCALC", "NodeListGet", {I(k)}), I(k)) << "unchanged";

  // The answer is the number of points taken over, here the three of list 1.
  EXPECT_EQ(client->Call("QX_NETCALC", "UsePOINodeList", {I(1)}), I(3));
  const int32_t expected[] = {2, 5, 9, 4, 5};  // entries above the list's three stay
  const TQXnetBase& net = server.Reference(1);
  for (int32_t k = 1; k <= 5; ++k) {
    // A point snaps to the node it lies on (or to another node at the very same place).
    const int32_t node = client->Call("QX_NETCALC", "NodeListGet", {I(k)}).AsInteger();
    EXPECT_EQ(net.NodeCoordX(node), net.NodeCoordX(expected[k - 1])) << k;
    EXPECT_EQ(net.NodeCoordY(node), net.NodeCoordY(expected[k - 1])) << k;
  }
  EXPECT_EQ(client->Call("QX_NETCALC", "UsePOILocationList", {I(1)}), I(3));
  for (int32_t k = 1; k <= 3; ++k) {
    // Entries are arrays of code, link and position. The link found for a point depends on the
    // snapping, so the test just demands a valid one.
    const TVariant entry = client->Call("QX_NETCALC", "LocationListGet", {I(k)});
    EXPECT_EQ(entry[0], I(0));
    EXPECT_TRUE(server.Reference(1).CheckLink(entry[1].AsInteger())) << entry.Describe();
  }
  EXPECT_EQ(client->Call("QX_NETCALC", "USEPOILIST", {I(1)}), I(3));
  // On network 2 the lists swap roles.
  EXPECT_EQ(client->Call("QX_NETCALC", "SetNet", {I(2)}), TVariant(static_cast<uint8_t>(0)));
  // List 1 worked a moment ago; it is refused now because the check goes by the state's current
  // network, not the one it started on.
  EXPECT_EQ(client->Call("QX_NETCALC", "UsePOINodeList", {I(1)}), I(-60));
  // List 2 consists of a single point, hence the answer 1.
  EXPECT_EQ(client->Call("QX_NETCALC", "UsePOINodeList", {I(2)}), I(1));
}

}  // namespace
}  // namespace qxsvc
