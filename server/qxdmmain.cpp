/*
 * Brings the route server up, tears it down, and supplies helpers for its request services.
 * TdmMain's constructor runs SetUp, which loads the configuration, fills the network pool, adds
 * transports and users, and registers configuration, pool and log as named global objects.
 * GetConfigurations, GetNets and GetNetwork find those objects again by name. The hooks write to
 * the global log, and garbage collection calls DeleteExpiredGISFiles to remove old files named by
 * NewGISFileName. The server holds plain pointers to the configuration and the pool, so it has to
 * be destroyed before them.
 */
#include "server/qxdmmain.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "middleware/qxinventory.h"
#include "server/qxlog.h"
#include "server/qxlogsetup.h"
#include "engine/qxmain2.h"
#include "server/qxservices.h"
#include "server/qxsys.h"

namespace qx {

namespace {

constexpr const char* kConfigurationObject = "QXCONFIGURATION";
constexpr const char* kNetsObject = "QXNETS";
constexpr const char* kLogObject = "QXLOG";

// Route-calculation functions whose responses are logged at DEBUG level (sorted).
constexpr std::array<std::string_view, 30> kResponseLogNames = {
    "ISOCOST",         "ISOCOSTDYN",     "ISOCOSTDYNLOCATIONLIST", "ISOCOSTDYNLOCATIONLISTN",
    "ISOCOSTMULTI",    "ISOCOSTNODELIST", "ISOCOSTNODELISTN",      "ISOCOSTOFFSET",
    "ISOLINK2",        "ISOLINK2DYN",    "ISOLINK4",               "ISOPOLY1NEW",
    "ISOPOLY2",        "ISOPOLY2DYN",    "ISOPOLY2DYNFAST",        "ISOPOLY2FAST",
    "ISOPOLY3",        "ISOPOLY4",       "NEARESTLOCATION",        "NEARESTNODE",
    "NEARESTOPEN",     "NEARESTOPENDYN", "ROUTE",                  "ROUTEDYN",
    "ROUTEDYN_APPROACH", "ROUTELIST",    "ROUTEMAXCOST",           "SETNET",
    "TSP2",            "TSP2DYN"};

// Argument texts longer than this are cut in the log: one request must not flood it.
constexpr size_t kMaxArgsText = 2000;

// Changes only the ASCII letters a to z, so the result does not depend on the locale.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A numeric result as a result code (values far outside any code clamp instead of overflowing).
int32_t AsCode(double v) {
  // The negated comparison also catches NaN, for which the comparison is false, and sends it to
  // INT32_MIN instead of into a cast with undefined behaviour. A value such as 3e9 ends at
  // INT32_MAX.
  if (!(v > -2147483648.0)) return INT32_MIN;
  if (v > 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// The binary search needs the table in upper case and ascending order; a name inserted out of
// place may not be found, and its responses would go unlogged. "RouteDyn" matches as "ROUTEDYN".
bool IsResponseLogged(const std::string& function) {
  return std::binary_search(kResponseLogNames.begin(), kResponseLogNames.end(), Upper(function));
}

std::string CallFields(const mw::TClientIdentity& c, const std::string& service, const std::string& function,
                       const TVariantArray& args) {
  return "client_loc=" + c.clientLocation + ", remote_loc=" + c.remoteLocation + ", service=" + service +
         ", StateId=" + std::to_string(c.stateId) + ", function=" + function + "(" + RequestArgsToText(args) + ")";
}

void ServeRequestHook(const mw::TRequestInfo& r) {
  TLog* log = GlobalLog();
  // The level is tested before CallFields turns the arguments into text, so that a server logging
  // less does not pay for that on each request.
  if (log == nullptr || log->Level() < 2) return;
  LogDebug(log, "Service call, " + CallFields(r.client, r.service, r.function, r.args));
}

// Does two separate jobs: from level 2 the responses of the listed functions are written with
// their results, and from level 1 a result that signals failure gives a warning. The check of
// r.failed stands between them, so a request that raised can still get its debug line.
void ServeResponseHook(const mw::TResponseInfo& r) {
  TLog* log = GlobalLog();
  if (log == nullptr || log->Level() < 1) return;
  const std::string service = r.instance != nullptr ? r.instance->Definition().Name() : std::string("NOSERVICE");
  if (log->Level() >= 2 && IsResponseLogged(r.function))
    LogDebug(log, "Service response, " + CallFields(r.client, service, r.function, r.args) + " = " +
                      VariantToText(r.result));
  // A request that raised has been answered with its error (and the services log their own);
  // only results are checked here.
  if (r.failed) return;
  try {
    std::string text;
    if (FunctionResultFlagged(r.function, r.result, text))
      LogWarning(log, "Function returned error, " + CallFields(r.client, service, r.function, r.args) +
                          " =  error_code=" + text);
  } catch (...) {
    // Built without the arguments and the result, because turning those into text may be what
    // threw.
    LogWarning(log, "Error logging function result code,, client_loc=" + r.client.clientLocation +
                        ", remote_loc=" + r.client.remoteLocation + ", service=" + service +
                        ", StateId=" + std::to_string(r.client.stateId) + ", function=" + r.function);
  }
}

void MiddlewareLog(mw::TLogKind kind, const std::string& text) {
  TLog* log = GlobalLog();
  switch (kind) {
    case mw::TLogKind::Info: LogInfo(log, text); break;
    case mw::TLogKind::Warning: LogWarning(log, text); break;
    case mw::TLogKind::Error: LogError(log, text); break;
    case mw::TLogKind::Debug: LogDebug(log, text); break;
  }
}

void ApplySettings(mw::TServiceDefinition& def, const TQXServiceSettings& s) {
  def.SetEnabled(s.Enabled);
  def.SetGatherStatistics(s.GatherStatistics);
  // An ini value below the definition's minimum is raised to it: MaxInstances 0 against a minimum
  // of 1 gives 1.
  def.SetMaxInstances(std::max(s.MaxInstances, def.MinInstances()));
  def.SetMaxIdleTime(s.MaxIdleTime);
  def.SetRequestTimeout(s.RequestTimeout);
}

// Turns a missing object into an exception, so callers get a reference and need no null test.
template <typename T>
T& GlobalObject(mw::TServer& server, const char* name) {
  T* p = server.GlobalObjectAs<T>(name);
  if (p == nullptr) throw std::runtime_error("Network pool not defined.");
  return *p;
}

// Going through u8string makes the path constructor read the bytes as UTF-8; a plain std::string
// would be taken in the native narrow encoding, which on Windows need not be UTF-8.
std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

// ---------------------------------------------------------------- set-up

TdmMain::TdmMain(const std::string& programFolder) : server_(std::make_unique<mw::TServer>()) {
  // The destructor does not run for an object whose constructor threw, so this handler releases
  // the parts itself and passes the exception on.
  try {
    SetUp(programFolder);
  } catch (...) {
    // Nothing of a half-done set-up may run on: the middleware goes before the pool it refers to.
    server_.reset();
    nets_.reset();
    config_.reset();
    throw;
  }
}

TdmMain::~TdmMain() {
  if (server_) server_->Shutdown();
  server_.reset();
  nets_.reset();
  config_.reset();
}

// Each step uses what earlier ones left: the pool is built on the loaded configuration, the
// services take their settings from it, and the look-up helpers work only once the global objects
// are added. The hooks are set first so that messages from the middleware during later steps can
// reach the log.
void TdmMain::SetUp(const std::string& programFolder) {
  TLog* log = GlobalLog();
  mw::TServer& server = *server_;
  server.Settings().uniqueIdentifier = "QXCorvane3";
  server.Settings().garbageInterval = 60;
  server.Settings().shutdownWait = 60;

  // Hooks.
  server.OnServeRequest = ServeRequestHook;
  server.OnServeResponse = ServeResponseHook;
  server.OnLog = MiddlewareLog;

  // Configuration and pool.
  const std::string folder = WithTrailingDelimiter(programFolder);
  const std::string iniFile = folder + "qxcorvane.ini";
  // Unknown users get made-up salts derived from this secret; kept beside the ini, so that they
  // answer the same after a restart as a real user does and a restart cannot tell them apart.
  server.Settings().secretFile = folder + "qxcorvane.secret";
  config_ = std::make_unique<TQXConfigurations>(folder);
  int32_t r = 0;
  try {
    r = config_->Load(iniFile);
  } catch (const std::exception& e) {
    LogError(log, std::string("Loading configurations unsuccessful: ") + e.what());
    throw;
  }
  nets_ = std::make_unique<TQXNets>(*config_);
  nets_->SetServer(&server);
  // -1 means the file was not loaded, which is kept apart from 0, a file that was read but gave no
  // usable network section.
  if (r == -1) {
    LogError(log, "Missing or unaccessible configuration file!");
    throw std::runtime_error("Configuration file not found or accessible!");
  }
  if (r == 0) LogInfo(log, "Loaded configuration from: " + iniFile);
  // Netmax is the number the ini asks for, not the number kept: with Netmax 3 and one skipped
  // section the log says 3 while NetCount() is 2.
  if (config_->Netmax <= 0) {
    LogError(log, "No networks defined in configuration or no configuration file found!");
    throw std::runtime_error("No configuration found!");
  }
  LogInfo(log, "Number of networks in configuration: " + std::to_string(config_->Netmax));
  LogInfo(log, "Instantiating configured nets.. may take a while on large nets...");
  // Loading comes before the transports are added, so the pool is filled by the time a client can
  // connect.
  try {
    nets_->LoadAll();
  } catch (const std::exception& e) {
    LogError(log, std::string("Exception : ") + e.what());
    throw;
  }
  LogInfo(log, "Done instantiating configured nets.");

  // Identifier, statistics, affinity.
  if (!config_->UniqueIdentifier.empty()) {
    // Replaces the identifier set at the top, which stays in force when the ini gives none.
    server.Settings().uniqueIdentifier = config_->UniqueIdentifier;
    LogInfo(log, "Server unique identifier: " + config_->UniqueIdentifier);
  } else {
    LogWarning(log, "Server unique identifier not defined.");
  }
  // The middleware keeps no performance counters, on any platform.
#ifdef _WIN32
  LogInfo(log, "Server statistics: Disabled");
#else
  LogInfo(log, "Server statistics: Disabled on Linux");
#endif
  const int32_t mask = config_->CPUAffinityMask != 0 ? config_->CPUAffinityMask : 1;
  LogInfo(log, "Server affinity mask: " + std::to_string(mask));

  // Transports.
  auto addTransport = [&](const TQXTCPIPSettings& t, int number) {
    mw::TTransportSettings s;
    s.bindIP = t.BindIP;
    s.bindPort = t.BindPort;
    s.verifyTransfer = t.VerifyTransfer;
    s.streamFormat = t.StreamFormat;
    server.AddTransport(s);
    LogInfo(log, "Server Transport " + std::to_string(number) + ": " + t.BindIP + ":" + std::to_string(t.BindPort) +
                     " " + t.StreamFormat);
  };
  try {
    addTransport(config_->Transport1, 1);
    if (config_->Transport2.Enabled)
      addTransport(config_->Transport2, 2);
    else
      LogWarning(log, "Server Transport 2: Disabled");
  } catch (const std::exception& e) {
    LogError(log, std::string("Exception : ") + e.what());
    throw;
  }

  // Users: only the salted verifiers stand in the ini, and no line of them reaches the log.
  std::string error;
  if (!server.Users().LoadFromIni(iniFile, error)) {
    LogError(log, "Users: " + error);
    throw std::runtime_error("Users: " + error);
  }
  if (server.Users().Empty())
    LogWarning(log, "No users in section Users: every request is refused.");
  else
    LogInfo(log, "Users configured: " + std::to_string(server.Users().Count()));

  // Global objects and services.
  server.AddGlobalObject(kConfigurationObject, config_.get());
  server.AddGlobalObject(kNetsObject, nets_.get());
  server.AddGlobalObject(kLogObject, log);
  ApplySettings(server.RegisterService<mw::TInventoryService>(), config_->InventoryService);
  mw::TServiceDefinition& netCalc = RegisterNetCalcService(server);
  ApplySettings(netCalc, config_->NetCalcService);
  nets_->SetNetCalcDefinition(&netCalc);
  server.AddGlobalObject("QXNETCALC_SERVICEDEFINITION", &netCalc);
  mw::TServiceDefinition& netBase = RegisterNetBaseService(server);
  ApplySettings(netBase, config_->NetBaseService);
  server.AddGlobalObject("QXNETBASE_SERVICEDEFINITION", &netBase);
  mw::TServiceDefinition& netMgmt = RegisterNetMgmtService(server);
  ApplySettings(netMgmt, config_->NetMgmtService);
  server.AddGlobalObject("QXNETMGMT_SERVICEDEFINITION", &netMgmt);

  // Set last, when the configuration that the callback reads is in place. Capturing this holds
  // because TdmMain can be neither copied nor moved and its destructor shuts the server down
  // first.
  server.OnGarbageCollection = [this] { DeleteExpiredGISFiles(); };
  server.SetGarbageCollection(true);
}

void TdmMain::DeleteExpiredGISFiles() noexcept {
  // Runs on the garbage thread: nothing may leave it.
  try {
    const int32_t expiration = config_->GISFileExpiration;
    // Zero or a negative value switches the removal off.
    if (expiration <= 0) return;
    const std::string dir = config_->GISFileDirectory.empty() ? config_->ProgramFolder() : config_->GISFileDirectory;
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    // The error_code overloads keep an unreadable folder from throwing; an error just ends this
    // pass.
    for (fs::directory_iterator it(PathOf(dir), ec), end; !ec && it != end; it.increment(ec)) {
      const std::u8string name8 = it->path().filename().u8string();
      const std::string name(name8.begin(), name8.end());
      if (name.rfind("QX_", 0) != 0) continue;
      // Only plain files: never a folder, and never through a link to somewhere else.
      std::error_code sec;
      if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
      const auto written = fs::last_write_time(it->path(), sec);
      if (sec) continue;
      // Whole seconds, compared strictly: with an expiration of 1800 a file aged 1800 stays and
      // one aged 1801 goes. A write time in the future gives a negative age, so that file stays
      // too.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - written).count();
      if (age > expiration) fs::remove(it->path(), sec);
    }
  } catch (...) {
  }
}

// ---------------------------------------------------------------- shared operations

TQXConfigurations& GetConfigurations(mw::TServer& server) {
  return GlobalObject<TQXConfigurations>(server, kConfigurationObject);
}

TQXNets& GetNets(mw::TServer& server) { return GlobalObject<TQXNets>(server, kNetsObject); }

TQXnetBase& GetNetwork(mw::TServer& server, int32_t networkId) {
  TQXnetBase* net = GetNets(server).Net(networkId - 1);
  if (net == nullptr) throw std::runtime_error("Network " + std::to_string(networkId) + " not found.");
  return *net;
}

void CheckArgs(const TVariantArray& args, int32_t count, const std::string& syntax) {
  // The size is widened to a signed type because comparing it unsigned would turn a negative count
  // into a huge one. Surplus arguments pass.
  if (static_cast<int64_t>(args.size()) < count) throw std::runtime_error("Missing arguments. Syntax: " + syntax);
}

// Letters are made from the lowest digit up and put in front: 27 with width 5 gives B, then BB,
// then AAABB. The width is a minimum, not a limit: 11881376, which is 26 to the fifth power, gives
// the six letters BAAAAA.
std::string CounterToLetters(int64_t value, int32_t width) {
  std::string s;
  if (value < 0) value = 0;
  do {
    s.insert(s.begin(), static_cast<char>('A' + value % 26));
    value /= 26;
  } while (value != 0);
  while (static_cast<int32_t>(s.size()) < width) s.insert(s.begin(), 'A');
  return s;
}

// Only makes the name; no file is created and no extension is added. The long form joins the local
// time to the second with ten counter letters, so that calls within one second still differ.
void NewGISFileName(mw::TServer& server, std::string& fullName, std::string& name) {
  const TQXConfigurations& c = GetConfigurations(server);
  const std::string dir =
      WithTrailingDelimiter(c.GISFileDirectory.empty() ? c.ProgramFolder() : c.GISFileDirectory);
  if (!c.ShortFilenames) {
    const sys::TLocalTime t = sys::LocalTimeNow();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
    name = "QX_" + std::string(stamp) + "_" + CounterToLetters(server.NextCounterValue("GISCOUNTER"), 10);
    fullName = dir + name;
    return;
  }
  // Short names restart at AAAAA with every start of the server; skip a name that a file of an
  // earlier run still carries (with whatever extension its writer gave it).
  std::vector<std::string> taken;
  {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(PathOf(dir), ec), end; !ec && it != end; it.increment(ec)) {
      const std::u8string n8 = it->path().filename().u8string();
      std::string n(n8.begin(), n8.end());
      if (n.rfind("QX_", 0) != 0) continue;
      const size_t dot = n.find('.');
      // Cut at the first dot, so QX_AAAAB.mif and QX_AAAAB.mid both reserve QX_AAAAB.
      taken.push_back(Upper(dot == std::string::npos ? n : n.substr(0, dot)));
    }
  }
  std::sort(taken.begin(), taken.end());
  // Each round takes a fresh counter value: with QX_AAAAA and QX_AAAAB in the folder, the values 0
  // and 1 are passed over and 2 gives QX_AAAAC. The search relies on the sort above.
  for (;;) {
    name = "QX_" + CounterToLetters(server.NextCounterValue("GISCOUNTER"), 5);
    if (!std::binary_search(taken.begin(), taken.end(), Upper(name))) break;
  }
  fullName = dir + name;
}

// ---------------------------------------------------------------- request logging

std::string RequestArgsToText(const TVariantArray& args) {
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ",";
    text += VariantToText(args[i]);
    // Tested after each element, so the rest of a long argument list is not even converted. Text
    // of exactly 2000 bytes stays whole; a longer one ends as 2000 bytes plus three dots.
    if (text.size() > kMaxArgsText) {
      text.resize(kMaxArgsText);
      text += "...";
      break;
    }
  }
  return text;
}

// Failure is read from the result's type: false for a Boolean, a negative value for a number, and
// the same tests on the first element of an array. The text is filled before the outcome is known,
// so it counts only when the return is true.
bool FunctionResultFlagged(const std::string& function, const TVariant& result, std::string& text) {
  if (result.IsBoolean()) {
    text = VariantToText(result);
    return !result.AsBoolean();
  }
  if (result.IsNumeric()) {
    text = VariantToText(result) + " (" + TQXnetBase::ErrorMsg(AsCode(result.AsDouble())) + ")";
    return result.AsDouble() < 0;
  }
  if (result.IsArray()) {
    // An empty array has no first element to test and is not flagged.
    if (result.Count() == 0) return false;
    const TVariant& e = result[0];
    if (e.IsBoolean()) {
      text = VariantToText(e) + " (" + TQXnetBase::ErrorMsg(e.AsBoolean() ? -1 : 0) + ")";
      return !e.AsBoolean();
    }
    if (e.IsNumeric()) {
      text = VariantToText(e);
      // The exemption covers only the array form: a negative plain number from ROUTEGETLINK is
      // still flagged above.
      return e.AsDouble() < 0 && Upper(function) != "ROUTEGETLINK";
    }
    return false;
  }
  // Returning false after this message keeps ServeResponseHook from adding a second warning for
  // the same result.
  LogWarning(GlobalLog(), "Function result is neither a numeric nor an array of numeric (" + function + ")");
  return false;
}

}  // namespace qx
