/*
 * Runs the route calculations of a client that holds a state, with a calculator object that keeps
 * lists and settings from one request to the next. StateTaken creates the calculator and binds it
 * to the first network, ProcessRequest dispatches to the lambdas in Requests(), and StateReleased
 * or Finalize frees it. The calculator refers to a network of the shared pool, so it is created,
 * used and freed under the pool's shared lock. A change of network goes through MoveTo, which also
 * resets the settings that belong to a network. Requests with map output share GISOutput, which
 * decides between a file and an array.
 */
#include "server/qxsvcnetcalc.h"

#include <stdexcept>

#include "engine/qxcalc.h"
#include "engine/qxmain2.h"
#include "server/qxconfig.h"
#include "server/qxdmmain.h"
#include "server/qxlog.h"

namespace qx {

using Self = TsvcQX_NetCalc;
using A = const TVariantArray&;

// sfStateful sets this service apart from the network information one: its requests build on the
// calculator that StateTaken puts in calc_.
mw::TServiceInfo TsvcQX_NetCalc::ServiceInfo() {
  mw::TServiceInfo i;
  i.name = kName;
  i.version = kQXServiceVersion;
  i.description = "Handles all statefull route calculations via the QXCalc object.";
  i.syntaxDetails = QuotedList(FunctionList());
  i.assistance = kQXServiceAssistance;
  i.author = kQXServiceAuthor;
  i.flags = mw::sfDefault | mw::sfAuthenticate | mw::sfStateful;
  return i;
}

// Used for display; requests are looked up in Requests(). The two differ: IGNORECLOSEDENDLINK and
// USEPOILIST are answered but not listed. A name added here alone would be shown to clients and
// then end in the middleware's "not available" error.
const std::vector<std::string>& TsvcQX_NetCalc::FunctionList() {
  static const std::vector<std::string> names = {
      "BestNode", "GetLinkCost", "GetLinkCostDyn", "GetLinkExtra", "GetLinkExtraDyn", "GetNodeCost", "GetNodeExtra",
      "IsoCost", "IsoCostDyn", "IsoCostDynLocationList", "IsoCostDynLocationListN", "IsoCostMulti", "IsoCostNodeList",
      "IsoCostNodeListN", "IsoLink2", "IsoLink2Dyn", "IsoLink4", "IsoPoly1new", "IsoPoly2", "IsoPoly3", "IsoPoly4",
      "LocationListGet", "LocationListGetNewPos", "LocationListGetOldPos", "LocationListLimit", "LocationListSet",
      "NearestLocation", "NearestNode", "NearestOpen", "NearestOpenDyn", "NodeListGet", "NodeListGetNewPos",
      "NodeListGetOldPos", "NodeListLimit", "NodeListSet", "PositionListGet", "PositionListSet", "ResultGetLink",
      "ResultGetNode", "Route", "RouteDyn", "RouteFind", "RouteFindDyn", "RouteGetLink", "RouteGetNode", "RouteList",
      "RouteMaxCost", "RouteReady", "SetFastest", "SetLimit", "SetNet", "SetShortest", "StepsAdd", "StepsClear", "TSP2",
      "TSP2dyn", "TSP2extra", "ViaListSet", "AddNodes", "GISFormat", "UTurnAllowed", "Alpha", "OptimumAlpha",
      "ExtraVarCreate", "SharpTurnDrivingDirections", "CostTime", "CostDist", "ExtraTime", "ExtraDist",
      "IsoCostOffSet", "IsoPoly2Dyn", "IsoPoly2Fast", "IsoPoly2DynFast", "UsePOINodeList", "UsePOILocationList",
      "POIAdd", "POIAdd2", "SetLinkResult", "RouteDyn_Approach", "NetworkCenter", "NetworkCenter2", "SetApproach",
      "ATSP", "District", "HierarchyLevelSet", "Hierarchy"};
  return names;
}

// Constructor and destructor are defaulted here, where qxcalc.h is included, because destroying
// calc_ needs the complete type of TQXcalc.
TsvcQX_NetCalc::TsvcQX_NetCalc() = default;
TsvcQX_NetCalc::~TsvcQX_NetCalc() = default;

// calc_ is empty before StateTaken and after FreeCalc; a request that arrives then gets an
// exception instead of a null dereference. The reference ends with the next FreeCalc, so the
// handlers fetch it anew for each request and do not keep it.
TQXcalc& TsvcQX_NetCalc::Calc() {
  if (!calc_) throw std::runtime_error("Networks not loaded. Service cant be initialized.");
  return *calc_;
}

// Has to run before nets_ or configs_ is read, so StateTaken and ProcessRequest call it before
// they take the lock. Repeating it for each request keeps both pointers current.
void TsvcQX_NetCalc::LookUpPool() {
  nets_ = &GetNets(Server());
  configs_ = &GetConfigurations(Server());
}

// Changes the goal, the fastest_ flag and alpha together, so that the search and the OptimumAlpha
// answer agree. Alpha comes from the current network, so netIndex_ must already be set when this
// runs. An alpha the client set earlier is overwritten.
void TsvcQX_NetCalc::UseFastest() {
  TQXcalc& c = Calc();
  c.SetFastest();
  fastest_ = true;
  c.SetAlpha(static_cast<float>(nets_->Alpha(netIndex_)));
}

// Alpha is 1 on any network here, which matches what OptimumAlpha answers outside the fastest
// mode. The choice lasts until UseFastest runs again, which MoveTo also causes.
void TsvcQX_NetCalc::UseShortest() {
  TQXcalc& c = Calc();
  c.SetShortest();
  fastest_ = false;
  c.SetAlpha(1.0f);
}

// Takes a 0-based index. Without a network at that index it returns false before anything is
// changed, so the client stays on its old network with its old settings. The caller must hold the
// shared lock, or the network could be freed between the lookup and the binding.
bool TsvcQX_NetCalc::MoveTo(int32_t index) {
  TQXnetBase* net = nets_->Net(index);
  if (!net) return false;
  TQXcalc& c = Calc();
  net_ = net;
  netIndex_ = index;
  c.SetNet(net);
  // Written after SetNet and cleared first in FreeCalc, so a non-null value means that a
  // calculator exists and has been put on that network.
  bound_.store(net);
  // From here on the settings of the new network replace those of the client: values sent earlier
  // through GISFormat or SharpTurnDrivingDirections are overwritten. Without a configuration
  // section for the network, the turn setting is not written here.
  c.SetGISFormat(net->GISFormat());
  if (const TQXConfiguration* section = configs_->Net(index))
    c.SetSharpTurnDrivingDirections(section->SharpTurnDrivingDirections);
  // Comes last because it reads netIndex_. It also ends a shortest mode chosen before, so a client
  // that wants that mode has to send SetShortest again after each SetNet.
  UseFastest();
  return true;
}

// Prepares the instance for a client. The order matters: the pool pointer is needed for the lock,
// the lock must be held before an old calculator leaves its network, and the new one must exist
// before MoveTo can bind it. A pool without a first network raises an exception.
void TsvcQX_NetCalc::StateTaken(const mw::TClientIdentity&) {
  LogInfo(GlobalLog(), "State " + std::to_string(StateId()) + " created (total currently active " +
                           std::to_string(Definition().ActiveStateCount()) + ")");
  LookUpPool();
  // Shared: a reload or a change waits until the new calculator is bound, and then sees it.
  auto use = nets_->LockShared();
  // A calculator left from an earlier state goes first, so that the new client does not start with
  // someone else's lists and settings.
  FreeCalc();
  calc_ = std::make_unique<TQXcalc>();
  if (!nets_->Net(0)) throw std::runtime_error("Networks not loaded. Service cant be initialized.");
  // The result can be ignored, because Net(0) was tested just above under the same lock.
  MoveTo(0);
  // These settings are read from the first network's section when the state starts. MoveTo does
  // not repeat this step, so a later SetNet does not load them from the section of another
  // network; the client can change them with UTurnAllowed and HierarchyLevelSet.
  if (const TQXConfiguration* section = configs_->Net(0)) {
    calc_->SetUTurnAllowed(section->UTurnAllowed);
    calc_->HierarchyLevelSet(section->HierarchyLevel(2), section->HierarchyLevel(3), section->HierarchyLevel(4),
                             section->HierarchyLevel(5));
  }
}

// bound_ is cleared before the calculator is destroyed, so that it does not name a network the
// calculator is just leaving. Callers hold the shared lock when they have a pool. A second call
// changes nothing, because resetting an empty pointer does nothing.
void TsvcQX_NetCalc::FreeCalc() {
  bound_.store(nullptr);
  calc_.reset();
  net_ = nullptr;
}

// Ends the client's state in two steps: waiting changes are applied first with no lock held, then
// the calculator is freed under the shared lock. Taking the lock earlier could make the pool wait
// for this very thread. The count in the log leaves this instance out: with three active states it
// says two.
void TsvcQX_NetCalc::StateReleased() {
  const int32_t id = StateId();
  // nets_ is still null when StateTaken failed before it looked up the pool, or never ran.
  if (!nets_) LookUpPool();
  // Changes that waited for this state; the pool takes its own locks, so none is held here.
  if (nets_->AnyPending()) nets_->ApplyPendingExcept(id);
  {
    // The calculator leaves its network in its destructor: not while a change is being applied.
    auto use = nets_->LockShared();
    FreeCalc();
  }
  // This instance still counts as active until the middleware clears its state.
  LogInfo(GlobalLog(), "State " + std::to_string(id) + " released (total currently active " +
                           std::to_string(Definition().ActiveStateCount() - 1) + ")");
}

// Cleans up an instance that still has its calculator. After StateReleased calc_ is empty and this
// returns at once. Without a pool pointer there is no lock to take, so that branch frees the
// calculator directly.
void TsvcQX_NetCalc::Finalize() {
  if (!calc_) return;
  if (nets_) {
    auto use = nets_->LockShared();
    FreeCalc();
  } else {
    FreeCalc();
  }
}

TVariant TsvcQX_NetCalc::ProcessRequest(const std::string& function, const mw::TClientIdentity& client,
                                        const TVariantArray& args) {
  try {
    // Inside the try block, so that a failed lookup is logged like a failed request. The lock that
    // follows covers the whole handler, writing of map files included; a reload or a network
    // change therefore waits for a long calculation, while requests of other clients can run
    // beside it.
    LookUpPool();
    auto use = nets_->LockShared();
    return DispatchRequest(*this, Requests(), function, client, args);
  } catch (const std::exception& e) {
    LogRequestException(kName, function, e.what());
    // Rethrows the same exception object, so the middleware sees the original type and text.
    throw;
  }
}

namespace {

// The fixed answer of requests that set something and pass no result back.
TVariant True() { return TVariant(true); }

// Property-style requests: the first argument, when there is one, goes to the property; the
// answer is always the property's value after that.
template <typename Get, typename Set>
TVariant Property(A a, Get get, Set set) {
  // The number of arguments decides, not their value: an empty list only reads, and arguments
  // after the first are ignored. A value that does not convert raises its error before the setter
  // is called, so the old value stays. Reading after writing shows the client what was stored,
  // which can differ from what was sent when the type is narrowed.
  if (!a.empty()) set(a);
  return get();
}

// The server's POI lists: -59 for a list number outside the lists, -60 for a list of another
// network; otherwise the number of points, after `use` was called for each.
template <typename Use>
TVariant UsePOIs(Self& s, A a, Use use) {
  const int32_t index = ArgInt(a, 0);
  // With three lists, 1 to 3 pass while 0 and 4 give -59; number 3 then reads slot 2. Both error
  // codes are returned before `use` is called, so the calculator's lists stay as they were.
  if (index < 1 || index > s.Nets().POIListCount()) return ResInt(-59);
  TQXPOIList list;
  s.Nets().POIList(index - 1, list);
  // Link and node numbers mean something only on the network they were taken from, so the client
  // has to switch to that network with SetNet first. The comparison is between 0-based indexes,
  // not the 1-based numbers clients send.
  if (list.network != s.NetIndex()) return ResInt(-60);
  use(s.Calc(), list);
  return ResInt(static_cast<int32_t>(list.points.size()));
}

// Requests with GIS output: with gf_Array the layer fills the calculator's feature table, which
// comes back as the last element (Null after a failure); otherwise it is written under the next
// output name, which comes back bare ("" after a failure). Only files advance the name counter.
// `run` gets the base output name and returns the result code; `middle` are the elements between
// the code and the output.
template <typename Run>
TVariant GISOutput(Self& s, Run run, std::initializer_list<TVariant> middle = {}) {
  TQXcalc& c = s.Calc();
  TVariantArray out;
  int32_t code = 0;
  TVariant output;
  // The array form has no file, so the run gets an empty name. The table is read after the run
  // because the run is what fills it.
  if (c.GISFormat() == gf_Array) {
    code = run(std::string());
    output = code >= 0 ? GISArrayResult(c.GISArray()) : TVariant::Null();
  } else {
    std::string fullName, name;
    // The name is drawn before the run, so a run that fails uses one up as well. The engine writes
    // under fullName, while the client gets the name without the folder, the form in which GetFile
    // of the network information service takes it.
    NewGISFileName(s.Server(), fullName, name);
    code = run(fullName);
    output = TVariant(code >= 0 ? name : std::string());
  }
  // Clients read by position. Without middle elements the answer is [code, output]; with the two
  // of RouteList the code is at 0, the middle elements at 1 and 2 and the output at 3.
  out.push_back(ResInt(code));
  out.insert(out.end(), middle.begin(), middle.end());
  out.push_back(std::move(output));
  return TVariant(std::move(out));
}

// The objective of a centre placement when it succeeded, else a one-byte 0.
TVariant CenterResult(int32_t code, double value) {
  // Zero and positive codes count as success, as in GISOutput.
  return TVariant::MakeArray({ResInt(code), code >= 0 ? ResDouble(value) : ResByte(0)});
}

// The output values of the routes between positions, in the order clients read them.
struct TRouteOut {
  // Starting at zero gives the client defined values even when the engine returns without writing
  // them.
  int32_t fromto1 = 0, fromto2 = 0, length = 0;
  float extra = 0;
  // The cost is a parameter because the engine returns it, while it writes the other values into
  // the members. The single-precision values are widened to double on the way out, which does not
  // change them.
  TVariant Result(float cost) const {
    return TVariant::MakeArray({ResDouble(cost), ResInt(fromto1), ResInt(fromto2), ResInt(length), ResDouble(extra)});
  }
};

}  // namespace

const std::vector<TQXRequest<TsvcQX_NetCalc>>& TsvcQX_NetCalc::Requests() {
  // The vector must stay static and unchanged, because FindRequest keeps pointers to its rows. No
  // argument names a network: the calls act on the one MoveTo bound last. For rows with nullptr as
  // syntax text no argument count is checked, so their lambdas either read no argument or go
  // through Property, which tests for an empty list itself.
  static const std::vector<TQXRequest<Self>> table = {
      {"BestNode", nullptr, 0, [](Self& s, A) { return ResInt(s.Calc().BestNode()); }},
      {"GetLinkCost", "link:integer -> single", 1, [](Self& s, A a) { return ResDouble(s.Calc().GetLinkCost(ArgInt(a, 0))); }},
      {"GetLinkCostDyn", "link:integer, percent:double -> single", 2,
       [](Self& s, A a) { return ResDouble(s.Calc().GetLinkCostDyn(ArgInt(a, 0), ArgDouble(a, 1))); }},
      {"GetLinkExtra", "link:integer -> single", 1, [](Self& s, A a) { return ResDouble(s.Calc().GetLinkExtra(ArgInt(a, 0))); }},
      {"GetLinkExtraDyn", "link:integer, percent:double -> single", 2,
       [](Self& s, A a) { return ResDouble(s.Calc().GetLinkExtraDyn(ArgInt(a, 0), ArgDouble(a, 1))); }},
      {"GetNodeCost", "node:integer -> single", 1, [](Self& s, A a) { return ResDouble(s.Calc().GetNodeCost(ArgInt(a, 0))); }},
      {"GetNodeExtra", "node:integer -> single", 1, [](Self& s, A a) { return ResDouble(s.Calc().GetNodeExtra(ArgInt(a, 0))); }},
      {"IGNORECLOSEDENDLINK", "value:boolean -> boolean", 1,
       [](Self& s, A a) {
         // Unlike the Property requests, this one cannot be used to read the setting: the argument
         // is required and the answer is true even when the value sent was false.
         s.Calc().SetIgnoreClosedEndLink(ArgBool(a, 0));
         return True();
       }},
      {"IsoCost", "node:integer, maxcost:single -> integer", 2,
       [](Self& s, A a) { return ResInt(s.Calc().IsoCost(ArgInt(a, 0), ArgSingle(a, 1))); }},
      {"IsoCostDyn", "link:integer, percent:double, maxcost:single -> integer", 3,
       [](Self& s, A a) { return ResInt(s.Calc().IsoCostDyn(ArgInt(a, 0), ArgDouble(a, 1), ArgSingle(a, 2))); }},
      {"IsoCostDynLocationList", "link:integer, percent:double, locationnum:integer -> integer", 3,
       [](Self& s, A a) {
         return ResInt(s.Calc().IsoCostDynLocationList(ArgInt(a, 0), ArgDouble(a, 1), ArgInt(a, 2)));
       }},
      {"IsoCostDynLocationListN",
       "link:integer, percent:double, locationnum:integer, nearest:longint, maxcount:single -> longint", 5,
       [](Self& s, A a) {
         return ResInt(s.Calc().IsoCostDynLocationListN(ArgInt(a, 0), ArgDouble(a, 1), ArgInt(a, 2), ArgInt(a, 3),
                                                        ArgSingle(a, 4)));
       }},
      {"IsoCostMulti", "nodenum:integer, maxcost:single -> longint", 2,
       [](Self& s, A a) { return ResInt(s.Calc().IsoCostMulti(ArgInt(a, 0), ArgSingle(a, 1))); }},
      {"IsoCostNodeList", "node:integer, nodenum:integer -> integer", 2,
       [](Self& s, A a) { return ResInt(s.Calc().IsoCostNodeList(ArgInt(a, 0), ArgInt(a, 1))); }},
      {"IsoCostNodeListN", "node:longint, nodenum:longint, nearest:longint, maxcost:single -> longint", 4,
       [](Self& s, A a) {
         return ResInt(s.Calc().IsoCostNodeListN(ArgInt(a, 0), ArgInt(a, 1), ArgInt(a, 2), ArgSingle(a, 3)));
       }},
      {"IsoLink2", "nodenum:integer -> [errcode:integer, filename:string]", 1,
       [](Self& s, A a) {
         // Here and in the other map requests the arguments are converted before GISOutput is
         // called, so a value that does not convert raises its error before an output name is
         // drawn.
         const int32_t nodenum = ArgInt(a, 0);
         return GISOutput(s, [&](const std::string& f) { return s.Calc().IsoLink2(f, false, nodenum); });
       }},
      {"IsoLink2Dyn", "link:integer, percent:double -> [errcode:integer, filename:string]", 2,
       [](Self& s, A a) {
         const int32_t link = ArgInt(a, 0);
         const double percent = ArgDouble(a, 1);
         return GISOutput(s, [&](const std::string& f) { return s.Calc().IsoLink2Dyn(f, false, link, percent); });
       }},
      {"IsoLink4", "nodenum:integer -> [errcode:integer, filename:string]", 1,
       [](Self& s, A a) {
         const int32_t nodenum = ArgInt(a, 0);
         return GISOutput(s, [&](const std::string& f) { return s.Calc().IsoLink4(f, nodenum); });
       }},
      {"IsoPoly1new", "node:integer, doughnut:boolean, convex:single -> [errcode:integer, filename:string]", 3,
       [](Self& s, A a) {
         const int32_t node = ArgInt(a, 0);
         const bool doughnut = ArgBool(a, 1);
         const float convex = ArgSingle(a, 2);
         return GISOutput(s, [&](const std::string& f) { return s.Calc().IsoPoly1new(f, node, doughnut, convex); });
       }},
      {"IsoPoly2",
       "nodenum:integer, doughnut:boolean, xlong1:double, ylat1:double, xlong2:double, ylat2:double -> "
       "[errcode:integer, filename:string]",
       6,
       [](Self& s, A a) {
         const int32_t nodenum = ArgInt(a, 0);
         const bool doughnut = ArgBool(a, 1);
         const double x1 = ArgDouble(a, 2), y1 = ArgDouble(a, 3), x2 = ArgDouble(a, 4), y2 = ArgDouble(a, 5);
         // The lambda borrows the converted locals by reference. That works because GISOutput runs
         // it before returning and does not keep it.
         return GISOutput(
             s, [&](const std::string& f) { return s.Calc().IsoPoly2(f, nodenum, doughnut, x1, y1, x2, y2); });
       }},
      {"IsoPoly2Fast", "nodenum:integer, doughnut:boolean, buffer:double -> [errcode:integer, filename:string]", 3,
       [](Self& s, A a) {
         const int32_t nodenum = ArgInt(a, 0);
         const bool doughnut = ArgBool(a, 1);
         const double buffer = ArgDouble(a, 2);
         return GISOutput(s, [&](const std::string& f) { return s.Calc().IsoPoly2Fast(f, nodenum, doughnut, buffer); });
       }},
      {"IsoPoly2Dyn",
       "link:integer, percent:double, doughnut:boolean, xlong1:double, ylat1:double, xlong2:double, ylat2:double -> "
       "[errcode:integer, filename:string]",
       7,
       [](Self& s, A a) {
         // The start is a link and a percent instead of the node count of IsoPoly2, so the later
         // arguments move up by one: doughnut is at 2 instead of 1 and the coordinates start at 3
         // instead of 2.
         const int32_t link = ArgInt(a, 0);
         const double percent = ArgDouble(a, 1);
         const bool doughnut = ArgBool(a, 2);
         const double x1 = ArgDouble(a, 3), y1 = ArgDouble(a, 4), x2 = ArgDouble(a, 5), y2 = ArgDouble(a, 6);
         return GISOutput(s, [&](const std::string& f) {
           return s.Calc().IsoPoly2Dyn(f, link, percent, doughnut, x1, y1, x2, y2);
         });
       }},
      {"IsoPoly2DynFast",
       "link:integer, percent:double, doughnut:boolean, buffer:double -> [errcode:integer, filename:string]", 4,
       [](Self& s, A a) {
         const int32_t link = ArgInt(a, 0);
         const double percent = ArgDouble(a, 1);
         const bool doughnut = ArgBool(a, 2);
         const double buffer = ArgDouble(a, 3);
         return GISOutput(
             s, [&](const std::string& f) { return s.Calc().IsoPoly2DynFast(f, link, percent, doughnut, buffer); });
       }},
      {"IsoPoly3",
       "mascost:single, nodenum:integer, min_valency:integer, xlong1:double, ylat1:double, xlong2:double, "
       "ylat2:double -> [errcode:integer, filename:string]",
       7,
       [](Self& s, A a) {
         // The minimum valency at index 2 pushes the coordinates to 3 to 6. IsoPoly4 has no such
         // argument, so there they start at 2; mind this when copying between the two.
         const float maxcost = ArgSingle(a, 0);
         const int32_t nodenum = ArgInt(a, 1), minValency = ArgInt(a, 2);
         const double x1 = ArgDouble(a, 3), y1 = ArgDouble(a, 4), x2 = ArgDouble(a, 5), y2 = ArgDouble(a, 6);
         return GISOutput(s, [&](const std::string& f) {
           return s.Calc().IsoPoly3(f, maxcost, nodenum, minValency, x1, y1, x2, y2);
         });
       }},
      {"IsoPoly4",
       "mascost:single, nodenum:integer, xlong1:double, ylat1:double, xlong2:double, ylat2:double -> "
       "[errcode:integer, filename:string]",
       6,
       [](Self& s, A a) {
         const float maxcost = ArgSingle(a, 0);
         const int32_t nodenum = ArgInt(a, 1);
         const double x1 = ArgDouble(a, 2), y1 = ArgDouble(a, 3), x2 = ArgDouble(a, 4), y2 = ArgDouble(a, 5);
         return GISOutput(
             s, [&](const std::string& f) { return s.Calc().IsoPoly4(f, maxcost, nodenum, x1, y1, x2, y2); });
       }},
      {"LocationListGet", "index:integer -> [errcode:integer, link:integer, percent:double]", 1,
       [](Self& s, A a) {
         // The engine returns the code and writes the entry by reference; link and percent stay
         // zero if it writes nothing, so the code has to be looked at first.
         int32_t link = 0;
         double percent = 0;
         const int32_t code = s.Calc().LocationListGet(ArgInt(a, 0), link, percent);
         return TVariant::MakeArray({ResInt(code), ResInt(link), ResDouble(percent)});
       }},
      {"LocationListGetNewPos", "index:integer -> integer", 1,
       [](Self& s, A a) { return ResInt(s.Calc().LocationListGetNewPos(ArgInt(a, 0))); }},
      {"LocationListGetOldPos", "index:integer -> integer", 1,
       [](Self& s, A a) { return ResInt(s.Calc().LocationListGetOldPos(ArgInt(a, 0))); }},
      {"LocationListLimit", nullptr, 0, [](Self& s, A) { return ResInt(s.Calc().LocationListLimit()); }},
      {"LocationListSet", "index:integer, link:integer, percent:double -> integer", 3,
       [](Self& s, A a) { return ResInt(s.Calc().LocationListSet(ArgInt(a, 0), ArgInt(a, 1), ArgDouble(a, 2))); }},
      {"NearestLocation", "link:integer, percent:double, locationnum:integer -> integer", 3,
       [](Self& s, A a) { return ResInt(s.Calc().NearestLocation(ArgInt(a, 0), ArgDouble(a, 1), ArgInt(a, 2))); }},
      {"NearestNode", "node:integer, nodenum:integer -> integer", 2,
       [](Self& s, A a) { return ResInt(s.Calc().NearestNode(ArgInt(a, 0), ArgInt(a, 1))); }},
      {"NearestOpen", "node:integer -> [errcode:integer, nearestnode:integer, nearestlink:integer, cost:single]", 1,
       [](Self& s, A a) {
         int32_t node = 0, link = 0;
         float cost = 0;
         const int32_t code = s.Calc().NearestOpen(ArgInt(a, 0), node, link, cost);
         return TVariant::MakeArray({ResInt(code), ResInt(node), ResInt(link), ResDouble(cost)});
       }},
      {"NearestOpenDyn",
       "link:integer, percent:double -> [errcode:integer, nearestnode:integer, nearestlink:integer, cost:single]", 2,
       [](Self& s, A a) {
         // The answer has the same four elements in the same order as that of NearestOpen, so a
         // client can read both with the same code.
         int32_t node = 0, link = 0;
         float cost = 0;
         const int32_t code = s.Calc().NearestOpenDyn(ArgInt(a, 0), ArgDouble(a, 1), node, link, cost);
         return TVariant::MakeArray({ResInt(code), ResInt(node), ResInt(link), ResDouble(cost)});
       }},
      {"NodeListGet", "index:integer -> integer", 1, [](Self& s, A a) { return ResInt(s.Calc().NodeListGet(ArgInt(a, 0))); }},
      {"NodeListGetNewPos", "index:integer -> integer", 1,
       [](Self& s, A a) { return ResInt(s.Calc().NodeListGetNewPos(ArgInt(a, 0))); }},
      {"NodeListGetOldPos", "index:integer -> integer", 1,
       [](Self& s, A a) { return ResInt(s.Calc().NodeListGetOldPos(ArgInt(a, 0))); }},
      {"NodeListLimit", nullptr, 0, [](Self& s, A) { return ResInt(s.Calc().NodeListLimit()); }},
      {"NodeListSet", "index:integer, node:integer -> integer", 2,
       [](Self& s, A a) { return ResInt(s.Calc().NodeListSet(ArgInt(a, 0), ArgInt(a, 1))); }},
      {"PositionListGet", "index:integer -> [errcode:integer, x:double, y:double]", 1,
       [](Self& s, A a) {
         double x = 0, y = 0;
         const int32_t code = s.Calc().PositionListGet(ArgInt(a, 0), x, y);
         return TVariant::MakeArray({ResInt(code), ResDouble(x), ResDouble(y)});
       }},
      {"PositionListSet", "index:integer, x:double, y:double -> integer", 3,
       [](Self& s, A a) { return ResInt(s.Calc().PositionListSet(ArgInt(a, 0), ArgDouble(a, 1), ArgDouble(a, 2))); }},
      {"ResultGetLink", "link:integer -> single", 1,
       [](Self& s, A a) { return ResDouble(s.Calc().ResultGetLink(ArgInt(a, 0))); }},
      {"ResultGetNode", "node:integer -> single", 1,
       [](Self& s, A a) { return ResDouble(s.Calc().ResultGetNode(ArgInt(a, 0))); }},
      {"Route", "node1:integer, node2:integer -> single", 2,
       [](Self& s, A a) { return ResDouble(s.Calc().Route(ArgInt(a, 0), ArgInt(a, 1))); }},
      {"RouteDyn",
       "link1:integer, link2:integer, percent1:double, percent2:double -> [cost:single, fromto1:integer, "
       "fromto2:integer, routelength:integer, extra:single]",
       4,
       [](Self& s, A a) {
         // The arguments are not paired: both links come first, then both percents. A route from
         // 30 percent of link 5 to 80 percent of link 9 is sent as 5, 9, 30, 80 if percents are
         // counted to 100. The engine fills the members of o while it returns the cost.
         TRouteOut o;
         const float cost = s.Calc().RouteDyn(ArgInt(a, 0), ArgInt(a, 1), ArgDouble(a, 2), ArgDouble(a, 3), o.fromto1,
                                              o.fromto2, o.length, o.extra);
         return o.Result(cost);
       }},
      {"RouteDyn_Approach",
       "link1:integer, link2:integer, percent1:double, percent2:double, approach1: integer, approach2: integer -> "
       "[cost:single, fromto1:integer, fromto2:integer, routelength:integer, extra:single]",
       6,
       [](Self& s, A a) {
         // The approach values follow the percents as arguments 4 and 5. The answer keeps the five
         // elements of RouteDyn, since both go through TRouteOut.
         TRouteOut o;
         const float cost = s.Calc().RouteDyn_Approach(ArgInt(a, 0), ArgInt(a, 1), ArgDouble(a, 2), ArgDouble(a, 3),
                                                       ArgInt(a, 4), ArgInt(a, 5), o.fromto1, o.fromto2, o.length,
                                                       o.extra);
         return o.Result(cost);
       }},
      {"RouteFind", "node2:longint -> longint", 1, [](Self& s, A a) { return ResInt(s.Calc().RouteFind(ArgInt(a, 0))); }},
      {"RouteFindDyn",
       "link:integer, percent:double -> [cost:single, fromto1:integer, fromto2:integer, routelength:integer, "
       "extra:single]",
       2,
       [](Self& s, A a) {
         TRouteOut o;
         const float cost = s.Calc().RouteFindDyn(ArgInt(a, 0), ArgDouble(a, 1), o.fromto1, o.fromto2, o.length, o.extra);
         return o.Result(cost);
       }},
      {"RouteGetLink", "link:intger -> integer", 1,
       [](Self& s, A a) { return ResInt(s.Calc().RouteGetLink(ArgInt(a, 0))); }},
      {"RouteGetNode", "node:integer -> integer", 1,
       [](Self& s, A a) { return ResInt(s.Calc().RouteGetNode(ArgInt(a, 0))); }},
      {"RouteList",
       "tspmode:integer, listmode:integer, listnum:integer, concatmode:integer, offroadspeed:double, "
       "starttime:Tdatetime, timeformat:integer, vialist:boolean, roadnameID:integer -> [ errcode:integer, "
       "distance:double, time:double, filename:string|data:variant ]",
       9,
       [](Self& s, A a) {
         const int32_t tspMode = ArgInt(a, 0), listMode = ArgInt(a, 1), listNum = ArgInt(a, 2),
                       concatMode = ArgInt(a, 3);
         // The start time is converted directly because the Arg helpers have no date form; at()
         // still raises an error if the argument is missing.
         const double offRoadSpeed = ArgDouble(a, 4), startTime = a.at(5).AsDateTime();
         const int32_t timeFormat = ArgInt(a, 6);
         const bool viaList = ArgBool(a, 7);
         const int32_t roadNameID = ArgInt(a, 8);
         // The lambda passes these to the engine by reference. They keep their zeros if the run
         // ends before it writes the totals.
         double distance = 0, time = 0;
         // The totals are read after the run, so the middle elements are filled in afterwards.
         TVariant r = GISOutput(s, [&](const std::string& f) {
           return s.Calc().RouteList(f, tspMode, listMode, listNum, concatMode, offRoadSpeed, startTime, timeFormat,
                                     viaList, roadNameID, distance, time);
         }, {TVariant(), TVariant()});
         // At this point r is [code, empty, empty, output]. The middle list was built before the
         // run, when both totals were still 0, so passing them there would have sent zeros; the
         // empty elements only keep the places free.
         r[1] = ResDouble(distance);
         r[2] = ResDouble(time);
         return r;
       }},
      {"RouteMaxCost", "iterations:integer -> [cost:single, node1:integer, node2:integer]", 1,
       [](Self& s, A a) {
         // The first element is the cost and not a result code, as in the other requests that
         // return a route cost. The two nodes are written by reference.
         int32_t node1 = 0, node2 = 0;
         const float cost = s.Calc().RouteMaxCost(ArgInt(a, 0), node1, node2);
         return TVariant::MakeArray({ResDouble(cost), ResInt(node1), ResInt(node2)});
       }},
      {"RouteReady", nullptr, 0, [](Self& s, A) { return TVariant(s.Calc().RouteReady()); }},
      {"SetApproach", "approach1:integer, approach2:integer, viapoints: boolean", 3,
       [](Self& s, A a) {
         s.Calc().SetApproach(ArgInt(a, 0), ArgInt(a, 1), ArgBool(a, 2));
         return True();
       }},
      {"SetFastest", nullptr, 0,
       [](Self& s, A) {
         // Goes through UseFastest and not straight to the calculator, so that the flag and alpha
         // follow the goal. A client that wants its own alpha has to send it after this request,
         // because an earlier one is overwritten.
         s.UseFastest();
         return True();
       }},
      {"SetLinkResult", "linkid:integer, value:double", 2,
       [](Self& s, A a) { return ResInt(s.Calc().SetLinkResult(ArgInt(a, 0), ArgSingle(a, 1))); }},
      {"SetLimit", "limitid:integer, value:integer", 2,
       [](Self& s, A a) {
         s.Calc().SetLimit(ArgInt(a, 0), ArgInt(a, 1));
         return True();
       }},
      {"SetNet", "netid:integer", 1,
       [](Self& s, A a) { return s.MoveTo(ArgInt(a, 0) - 1) ? ResByte(0) : ResInt8(-1); }},
      {"SetShortest", nullptr, 0,
       [](Self& s, A) {
         s.UseShortest();
         return True();
       }},
      {"StepsAdd", "step:double", 1,
       [](Self& s, A a) {
         s.Calc().StepsAdd(ArgDouble(a, 0));
         return True();
       }},
      {"StepsClear", nullptr, 0,
       [](Self& s, A) {
         s.Calc().StepsClear();
         return True();
       }},
      {"TSP2", "nodenum:integer, tsptype:smallint, maxseconds:integer -> single", 3,
       [](Self& s, A a) {
         // The type is cut to 16 bits without a range check, so 65537 arrives at the engine as 1.
         return ResDouble(s.Calc().TSP2(ArgInt(a, 0), static_cast<int16_t>(ArgInt(a, 1)), ArgInt(a, 2)));
       }},
      {"TSP2dyn", "locationnum:integer, tsptype:smallint, maxseconds:integer -> single", 3,
       [](Self& s, A a) {
         return ResDouble(s.Calc().TSP2dyn(ArgInt(a, 0), static_cast<int16_t>(ArgInt(a, 1)), ArgInt(a, 2)));
       }},
      {"TSP2extra", nullptr, 0, [](Self& s, A) { return ResDouble(s.Calc().TSP2extra()); }},
      {"ViaListSet", "index:integer, name:string, time:double -> integer", 3,
       [](Self& s, A a) { return ResInt(s.Calc().ViaListSet(ArgInt(a, 0), ArgString(a, 1), ArgDouble(a, 2))); }},
      {"AddNodes", nullptr, 0,
       [](Self& s, A a) {
         // Calc() is fetched before Property decides between reading and writing, so a missing
         // calculator raises an error even for a plain read. Both small functions use the same
         // reference, which makes the answer come from the object just changed.
         TQXcalc& c = s.Calc();
         return Property(a, [&] { return ResDouble(c.AddNodes()); }, [&](A x) { c.SetAddNodes(ArgDouble(x, 0)); });
       }},
      {"ATSP", nullptr, 0,
       [](Self& s, A a) {
         TQXcalc& c = s.Calc();
         return Property(a, [&] { return TVariant(c.ATSP()); }, [&](A x) { c.SetATSP(ArgBool(x, 0)); });
       }},
      {"GISFormat", nullptr, 0,
       [](Self& s, A a) {
         // The value chooses the branch in GISOutput for later requests and lasts until it is set
         // again or MoveTo replaces it. The casts work on one byte: 257 is cut to 1, while 200 is
         // stored as it is but answered as -56, because the answer is a signed byte.
         TQXcalc& c = s.Calc();
         // Stored as one byte without a range check; a code without a writer of its own writes MIF.
         return Property(a, [&] { return ResInt8(static_cast<int8_t>(c.GISFormat())); },
                         [&](A x) { c.SetGISFormat(static_cast<TGISFormat>(static_cast<uint8_t>(ArgInt(x, 0)))); });
       }},
      {"UTurnAllowed", nullptr, 0,
       [](Self& s, A a) {
         TQXcalc& c = s.Calc();
         return Property(a, [&] { return TVariant(c.UTurnAllowed()); }, [&](A x) { c.SetUTurnAllowed(ArgBool(x, 0)); });
       }},
      {"Alpha", nullptr, 0,
       [](Self& s, A a) {
         // A value set here lasts until UseFastest or UseShortest runs. A SetNet that succeeds
         // also ends it, since MoveTo calls UseFastest.
         TQXcalc& c = s.Calc();
         return Property(a, [&] { return ResDouble(c.Alpha()); }, [&](A x) { c.SetAlpha(ArgSingle(x, 0)); });
       }},
      {"OptimumAlpha", nullptr, 0,
       [](Self& s, A) { return s.Fastest() ? ResDouble(s.Nets().Alpha(s.NetIndex())) : ResByte(1); }},
      {"ExtraVarCreate", nullptr, 0, [](Self& s, A) { return ResInt(s.Calc().ExtraVarCreate()); }},
      {"SharpTurnDrivingDirections", nullptr, 0,
       [](Self& s, A a) {
         TQXcalc& c = s.Calc();
         return Property(a, [&] { return ResInt(c.SharpTurnDrivingDirections()); },
                         [&](A x) { c.SetSharpTurnDrivingDirections(ArgInt(x, 0)); });
       }},
      {"District", "method:integer, centerfile:string, customerfile:string -> [errcode:integer, outputfilename:string]",
       3,
       [](Self& s, A a) {
         const int32_t method = ArgInt(a, 0);
         const std::string centers = ArgString(a, 1), customers = ArgString(a, 2);
         // Always a file, whatever GISFormat says; the engine reads and writes only bare names
         // inside the GIS output folder, so the client's names cannot reach beyond it.
         std::string fullName, name;
         // Draws the name itself, because GISOutput would take the array form when the format says
         // so. The engine gets the folder and the bare name separately. As in GISOutput, a run
         // that fails has still used up a name.
         NewGISFileName(s.Server(), fullName, name);
         const int32_t code =
             s.Calc().District(method, GetConfigurations(s.Server()).GISFileDirectory, centers, customers, name);
         return TVariant::MakeArray({ResInt(code), TVariant(code >= 0 ? name : std::string())});
       }},
      {"CostTime", nullptr, 0,
       [](Self& s, A a) {
         // The value passes through single precision, here and in CostDist, ExtraTime and
         // ExtraDist, so 0.1 is answered as about 0.1000000015. A client should not compare the
         // answer with its own double for equality.
         TQXcalc& c = s.Calc();
         return Property(a, [&] { return ResDouble(c.CostTime()); }, [&](A x) { c.SetCostTime(ArgSingle(x, 0)); });
       }},
      {"CostDist", nullptr, 0,
       [](Self& s, A a) {
         TQXcalc& c = s.Calc();
         return Property(a, [&] { return ResDouble(c.CostDist()); }, [&](A x) { c.SetCostDist(ArgSingle(x, 0)); });
       }},
      {"ExtraTime", nullptr, 0,
       [](Self& s, A a) {
         TQXcalc& c = s.Calc();
         return Property(a, [&] { return ResDouble(c.ExtraTime()); }, [&](A x) { c.SetExtraTime(ArgSingle(x, 0)); });
       }},
      {"ExtraDist", nullptr, 0,
       [](Self& s, A a) {
         TQXcalc& c = s.Calc();
         return Property(a, [&] { return ResDouble(c.ExtraDist()); }, [&](A x) { c.SetExtraDist(ArgSingle(x, 0)); });
       }},
      {"HierarchyLevelSet", "level2:double, level3:double, level4:double, level5:double", 4,
       [](Self& s, A a) {
         // The arguments stand for levels 2 to 5 in this order, so argument 0 is level 2. They
         // replace the values StateTaken took from the configuration. The answer is a one-byte 0,
         // not the true that SetLimit or StepsAdd gives.
         s.Calc().HierarchyLevelSet(ArgDouble(a, 0), ArgDouble(a, 1), ArgDouble(a, 2), ArgDouble(a, 3));
         return ResByte(0);
       }},
      {"Hierarchy", nullptr, 0,
       [](Self& s, A a) {
         TQXcalc& c = s.Calc();
         return Property(a, [&] { return TVariant(c.Hierarchy()); }, [&](A x) { c.SetHierarchy(ArgBool(x, 0)); });
       }},
      {"IsoCostOffSet", nullptr, 0,
       [](Self& s, A a) {
         TQXcalc& c = s.Calc();
         return Property(a, [&] { return TVariant(c.IsoCostOffset()); }, [&](A x) { c.SetIsoCostOffset(ArgBool(x, 0)); });
       }},
      {"NetworkCenter", "nodenum:integer, maxiter:integer, eps: double, power: double", 4,
       [](Self& s, A a) {
         // The engine writes the objective by reference. CenterResult passes it on only if the
         // code is not negative, so a value left by a failed run does not reach the client.
         double value = 0;
         const int32_t code = s.Calc().NetworkCenter(ArgInt(a, 0), ArgInt(a, 1), ArgDouble(a, 2), ArgDouble(a, 3), value);
         return CenterResult(code, value);
       }},
      {"NetworkCenter2", "nodenum:integer, maxiter:integer, eps:double, power:double, cutoff:double", 5,
       [](Self& s, A a) {
         double value = 0;
         const int32_t code = s.Calc().NetworkCenter2(ArgInt(a, 0), ArgInt(a, 1), ArgDouble(a, 2), ArgDouble(a, 3),
                                                      ArgDouble(a, 4), value);
         return CenterResult(code, value);
       }},
      {"UsePOILocationList", "POIindex:integer", 1,
       [](Self& s, A a) {
         // Copies a server list into the location list and puts each text at the same position of
         // the via list, with time 0. Positions are 1-based and the vector is 0-based: for three
         // points k runs 3, 2, 1 and reads points 2, 1, 0. No call is made for positions beyond
         // the list, so the client should use the returned count as the number of locations. An
         // empty list makes no call and returns 0.
         return UsePOIs(s, a, [](TQXcalc& c, const TQXPOIList& l) {
           for (int32_t k = static_cast<int32_t>(l.points.size()); k >= 1; --k) {
             const TQXPOI& p = l.points[static_cast<size_t>(k - 1)];
             c.LocationListSet(k, p.link, p.percent);
             c.ViaListSet(k, p.text, 0.0);
           }
         });
       }},
      {"UsePOINodeList", "POIindex:integer", 1,
       [](Self& s, A a) {
         // The same walk for the node list, with the node of each point instead of its link and
         // percent. Both requests write the same via list, so running one after the other
         // overwrites the texts at the shared positions.
         return UsePOIs(s, a, [](TQXcalc& c, const TQXPOIList& l) {
           for (int32_t k = static_cast<int32_t>(l.points.size()); k >= 1; --k) {
             const TQXPOI& p = l.points[static_cast<size_t>(k - 1)];
             c.NodeListSet(k, p.node);
             c.ViaListSet(k, p.text, 0.0);
           }
         });
       }},
      {"USEPOILIST", "POIindex:integer", 1,
       [](Self& s, A a) {
         // Differs from the two requests above: the points go to POIAdd2 in list order without a
         // position number, their direction is passed along, and the via list is not written.
         // Sending the request twice makes the same calls twice.
         return UsePOIs(s, a, [](TQXcalc& c, const TQXPOIList& l) {
           for (const TQXPOI& p : l.points) c.POIAdd2(p.link, p.percent, p.text, p.direction);
         });
       }},
      {"POIAdd", "link: integer, percent: double, text: string", 3,
       [](Self& s, A a) {
         // The answer is an empty variant, here and in POIAdd2, and not the true of the setting
         // requests, so a client cannot test it as a success flag.
         s.Calc().POIAdd(ArgInt(a, 0), ArgDouble(a, 1), ArgString(a, 2));
         return TVariant();
       }},
      {"POIAdd2", "link: integer, percent: double, text: string, direction: integer", 4,
       [](Self& s, A a) {
         s.Calc().POIAdd2(ArgInt(a, 0), ArgDouble(a, 1), ArgString(a, 2), ArgInt(a, 3));
         return TVariant();
       }},
  };
  return table;
}

}  // namespace qx
