#include "qxservices.h"

#include "qxsvcnetbase.h"
#include "qxsvcnetcalc.h"
#include "qxsvcnetmgmt.h"

namespace qx {

mw::TServiceDefinition& RegisterNetCalcService(mw::TServer& server) { return server.RegisterService<TsvcQX_NetCalc>(); }
mw::TServiceDefinition& RegisterNetBaseService(mw::TServer& server) { return server.RegisterService<TsvcQX_NetBase>(); }
mw::TServiceDefinition& RegisterNetMgmtService(mw::TServer& server) { return server.RegisterService<TsvcQX_NetMgmt>(); }

}  // namespace qx
