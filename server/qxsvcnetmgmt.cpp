#include "server/qxsvcnetmgmt.h"

#include <memory>
#include <stdexcept>

#include "engine/qxcalc.h"
#include "engine/qxmain2.h"
#include "server/qxdmmain.h"
#include "server/qxnetchanges.h"
#include "server/qxnets.h"

namespace qx {

using Self = TsvcQX_NetMgmt;
using A = const TVariantArray&;

mw::TServiceInfo TsvcQX_NetMgmt::ServiceInfo() {
  mw::TServiceInfo i;
  i.name = kName;
  i.version = kQXServiceVersion;
  i.description = "Handles all stateless network updates in the QXNetBase object.";
  i.syntaxDetails = QuotedList(FunctionList());
  i.assistance = kQXServiceAssistance;
  i.author = kQXServiceAuthor;
  i.flags = mw::sfDefault | mw::sfAuthenticate;
  return i;
}

const std::vector<std::string>& TsvcQX_NetMgmt::FunctionList() {
  static const std::vector<std::string> names = {"CloseLink",        "SetLinkSpeed",   "SetLinkTime",
                                                 "CalcOptimumAlpha", "KillAllIdState", "RELOADNETWORK"};
  return names;
}

namespace {

// A link change for argument 0's network, with the mode of argument 3 (its low byte; 0 without
// it). The pool looks the queue up under its own locks, so a reload cannot swap it meanwhile.
template <typename Change, typename Value>
TVariant SubmitChange(Self& s, A a, Value value) {
  const int32_t netid = ArgInt(a, 0);
  const uint8_t how = a.size() >= 4 ? static_cast<uint8_t>(ArgInt(a, 3) & 0xFF) : 0;
  const int32_t link = ArgInt(a, 1);
  return ResInt(GetNets(s.Server()).SubmitChange(netid - 1, std::make_unique<Change>(how, link, value(a))));
}

TVariant CalcOptimumAlpha(Self& s, A a) {
  const int32_t netid = ArgInt(a, 0);
  TQXNets& nets = GetNets(s.Server());
  double alpha = 0;
  {
    // Shared, so no change or reload alters the network while the temporary calculator reads it.
    auto use = nets.LockShared();
    TQXcalc calc;
    calc.SetNet(&GetNetwork(s.Server(), netid));
    calc.SetFastest();
    alpha = calc.OptimumAlpha();
  }
  nets.SetAlpha(netid - 1, alpha);
  return ResDouble(alpha);
}

}  // namespace

const std::vector<TQXRequest<TsvcQX_NetMgmt>>& TsvcQX_NetMgmt::Requests() {
  static const std::vector<TQXRequest<Self>> table = {
      {"CloseLink", "netid:integer, link:integer, code:integer, (how:integer) -> integer", 3,
       [](Self& s, A a) { return SubmitChange<TQXCloseLinkNetChange>(s, a, [](A x) { return ArgInt(x, 2); }); }},
      {"SetLinkSpeed", "netid:integer, link:integer, speed:single, (how:integer) -> integer", 3,
       [](Self& s, A a) { return SubmitChange<TQXSetLinkSpeedNetChange>(s, a, [](A x) { return ArgSingle(x, 2); }); }},
      {"SetLinkTime", "netid:integer, link:integer, time:single, (how:integer) -> integer", 3,
       [](Self& s, A a) { return SubmitChange<TQXSetLinkTimeNetChange>(s, a, [](A x) { return ArgSingle(x, 2); }); }},
      {"CalcOptimumAlpha", "netid:integer -> optimumalpha:double", 1, &CalcOptimumAlpha},
      // A state whose instance is serving a request right now is left alone (its calculator must
      // not vanish under the request) and not counted.
      {"KillAllIdState", " -> integer", 0,
       [](Self& s, A) {
         const int n = s.Server().ReleaseAllStates(kNetCalcServiceName);
         return n < 0 ? ResInt8(-1) : ResInt(n);
       }},
      {"RELOADNETWORK", nullptr, 0,
       [](Self& s, A) {
         GetNets(s.Server()).Reload();
         return ResByte(1);
       }},
  };
  return table;
}

TVariant TsvcQX_NetMgmt::ProcessRequest(const std::string& function, const mw::TClientIdentity& client,
                                        const TVariantArray& args) {
  return DispatchRequest(*this, Requests(), function, client, args);
}

}  // namespace qx
