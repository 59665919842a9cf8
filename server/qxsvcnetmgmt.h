// QX_NETMGMT: changes of the loaded networks while the server runs (link closes, speeds and
// times through the networks' change queues), the optimum A* weight, dropping every
// route-calculation client state, and reloading the networks.
#pragma once

#include <string>
#include <vector>

#include "middleware/qxserver.h"
#include "server/qxsvcframe.h"

namespace qx {

class TsvcQX_NetMgmt : public mw::TService {
 public:
  static constexpr const char* kName = "QX_NETMGMT";
  static mw::TServiceInfo ServiceInfo();
  static const std::vector<std::string>& FunctionList();
  static const std::vector<TQXRequest<TsvcQX_NetMgmt>>& Requests();

  // Dispatches without a log line of its own: management clients get every error as it is.
  TVariant ProcessRequest(const std::string& function, const mw::TClientIdentity& client,
                          const TVariantArray& args) override;
};

}  // namespace qx
