// Registration of the route server's three request services with the middleware server. The
// data module calls these in this order and then applies the ini settings to the definitions.
#pragma once

#include "middleware/qxserver.h"

namespace qx {

mw::TServiceDefinition& RegisterNetCalcService(mw::TServer& server);
mw::TServiceDefinition& RegisterNetBaseService(mw::TServer& server);
mw::TServiceDefinition& RegisterNetMgmtService(mw::TServer& server);

}  // namespace qx
