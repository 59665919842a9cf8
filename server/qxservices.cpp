/*
 * Passes each service class to the server's RegisterService template and returns the definition by
 * reference, so that the caller can still change its settings.
 */
#include "server/qxservices.h"

#include "server/qxsvcnetbase.h"
#include "server/qxsvcnetcalc.h"
#include "server/qxsvcnetmgmt.h"

namespace qx {

mw::TServiceDefinition& RegisterNetCalcService(mw::TServer& server) { return server.RegisterService<TsvcQX_NetCalc>(); }
mw::TServiceDefinition& RegisterNetBaseService(mw::TServer& server) { return server.RegisterService<TsvcQX_NetBase>(); }
mw::TServiceDefinition& RegisterNetMgmtService(mw::TServer& server) { return server.RegisterService<TsvcQX_NetMgmt>(); }

}  // namespace qx
