// QX_NETBASE: network information without a client state (counts, coordinates, link attributes,
// snapping, air distances, road names, external identifiers, result-code texts) and the transfer
// of GIS files between the client and the server's GIS output folder.
#pragma once

#include <string>
#include <vector>

#include "middleware/qxserver.h"
#include "server/qxsvcframe.h"

namespace qx {

class TQXnetBase;

class TsvcQX_NetBase : public mw::TService {
 public:
  static constexpr const char* kName = "QX_NETBASE";
  static mw::TServiceInfo ServiceInfo();
  // The names the service lists to clients, in their order.
  static const std::vector<std::string>& FunctionList();
  // The requests it answers.
  static const std::vector<TQXRequest<TsvcQX_NetBase>>& Requests();

  TVariant ProcessRequest(const std::string& function, const mw::TClientIdentity& client,
                          const TVariantArray& args) override;

  // The network named by argument 0 (1-based); raises "Network n not found.".
  TQXnetBase& NetworkOf(const TVariantArray& args);
  TVariant GetFile(const TVariantArray& args);
  TVariant PutFile(const TVariantArray& args);
};

}  // namespace qx
