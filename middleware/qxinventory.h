// The inventory service: tells clients which services the server offers and the texts of each
// (version, description, syntax details, assistance, author). Services flagged sfHidden and
// disabled services are not shown.
#pragma once

#include "middleware/qxserver.h"

namespace qx::mw {

class TInventoryService : public TService {
 public:
  static TServiceInfo ServiceInfo();
  TVariant ProcessRequest(const std::string& function, const TClientIdentity& client,
                          const TVariantArray& args) override;
};

}  // namespace qx::mw
