// The data module: sets the route server up (configuration, network pool and network loading,
// transports, users, named global objects, services, garbage collection) and carries the
// middleware's hooks (request and response logging, expiry of GIS output files). Also the shared
// operations the request services call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/qxconfig.h"
#include "server/qxnets.h"
#include "middleware/qxserver.h"
#include "middleware/qxvariant.h"

namespace qx {

inline constexpr const char* kServerVersion = "3.23.1";

class TdmMain {
 public:
  // Runs the whole set-up against `programFolder` (qxcorvane.ini is read from there). Raises
  // with the message of the failing step, which is in the log already; nothing is left running.
  explicit TdmMain(const std::string& programFolder);
  // Shuts the middleware down (finalising every service instance) before the pool and the
  // configuration go.
  ~TdmMain();
  TdmMain(const TdmMain&) = delete;
  TdmMain& operator=(const TdmMain&) = delete;

  mw::TServer& Server() { return *server_; }
  TQXConfigurations& Configurations() { return *config_; }
  TQXNets& Nets() { return *nets_; }

  // The garbage collection's removal of expired GIS output files (public for the tests).
  void DeleteExpiredGISFiles() noexcept;

 private:
  void SetUp(const std::string& programFolder);

  std::unique_ptr<TQXConfigurations> config_;
  std::unique_ptr<TQXNets> nets_;
  std::unique_ptr<mw::TServer> server_;
};

// ---- shared operations of the request services (look-ups under the global-object lock)
// Raise "Network pool not defined." when the data module has not set the objects up.
TQXConfigurations& GetConfigurations(mw::TServer& server);
TQXNets& GetNets(mw::TServer& server);
// 1-based; raises "Network <n> not found.".
TQXnetBase& GetNetwork(mw::TServer& server, int32_t networkId);
// Raises "Missing arguments. Syntax: <syntax>" when `args` holds fewer than `count` elements.
void CheckArgs(const TVariantArray& args, int32_t count, const std::string& syntax);
// The next GIS output file: full name inside GISFileDirectory and the bare name "QX_...". Short
// names that a file of the folder already carries are skipped, so an unexpired file of an
// earlier run is never overwritten.
void NewGISFileName(mw::TServer& server, std::string& fullName, std::string& name);
// "A" for 0 .. "Z" for 25, base 26, padded with "A" to `width` letters.
std::string CounterToLetters(int64_t value, int32_t width);

// ---- request logging (the middleware's hooks call them; public for the tests)
// The elements of an argument array as text, joined by ",".
std::string RequestArgsToText(const TVariantArray& args);
// The response check: the WARNING text for a result that signals a failure, empty otherwise.
// Writes the "neither a numeric nor an array" warning itself.
bool FunctionResultFlagged(const std::string& function, const TVariant& result, std::string& text);

}  // namespace qx
