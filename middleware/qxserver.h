// The application server of the middleware: services registered by name, their instance pools and
// client states, the request and response hooks, authentication, named global objects, named
// counters, garbage collection, and the TCP transports that carry the requests.
//
// One request runs on the thread of its connection: the server finds the named service, asks the
// authentication hook when the service wants it, calls the request hook, takes an instance from the
// pool (for a stateful service the instance that holds the request's client state), passes the
// function name and arguments to the instance's request entry, calls the response hook and sends the
// result or the error back.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "middleware/qxmwerrors.h"
#include "middleware/qxscram.h"
#include "middleware/qxvariant.h"
#include "middleware/qxwire.h"

namespace qx::mw {

using TClock = std::chrono::steady_clock;

// Service flags (one byte).
enum TServiceFlag : uint8_t {
  sfDefault = 1,       // set on every service
  sfAuthenticate = 2,  // ask the authentication hook before each request
  sfHidden = 4,        // not listed by the inventory service
  sfStateful = 8,      // instances are bound to client states
};

// Texts and flags of a service class, as the inventory service reports them.
struct TServiceInfo {
  std::string name;  // upper-case by convention; looked up without regard to case
  std::string version;
  std::string description;
  std::string syntaxDetails;
  std::string assistance;
  std::string author;
  uint8_t flags = sfDefault | sfAuthenticate;
};

// Who sent a request.
struct TClientIdentity {
  std::string user;            // the user that logged in on the connection
  std::string clientLocation;  // what the client says about itself (host, program)
  std::string remoteLocation;  // the peer's address and port as the server sees them
  int32_t stateId = -1;        // the request's client state; -1 = none
  uint64_t connectionId = 0;
};

// The function name of the request that releases a client state.
inline constexpr const char* kReleaseStateFunction = "__RELEASESTATE";

class TServer;
class TServiceDefinition;

// Base class of every service. The server creates instances on demand through the definition's
// factory; one instance serves one request at a time.
class TService {
 public:
  TService() = default;
  virtual ~TService() = default;
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  // The request entry. The base raises code::FunctionNotAvailable with
  // "Function '<name>' not available" (the name as sent).
  virtual TVariant ProcessRequest(const std::string& function, const TClientIdentity& client,
                                  const TVariantArray& args);
  // A stateful instance has just been given a new client state (StateId() holds it). An exception
  // fails the request, and the state is dropped again without StateReleased.
  virtual void StateTaken(const TClientIdentity& client) {}
  // The client state is being released (release request, idle time, ReleaseAllStates); StateId()
  // still holds it and becomes -1 afterwards.
  virtual void StateReleased() {}
  // The instance is about to be freed (idle, or the server shuts down).
  virtual void Finalize() {}

  // The client state this instance holds, -1 for none.
  int32_t StateId() const { return stateId_.load(); }
  // Set by the garbage collection when the running request has passed the service's request
  // time-out; services and the engine's stop callbacks read it and end the work early. Cleared
  // when the next request starts.
  bool RequestTimedOut() const { return timedOut_.load(); }
  const std::atomic<bool>& TimeoutFlag() const { return timedOut_; }
  TServer& Server() const { return *server_; }
  TServiceDefinition& Definition() const { return *definition_; }

 private:
  friend class TServer;
  friend class TServiceDefinition;
  TServer* server_ = nullptr;
  TServiceDefinition* definition_ = nullptr;
  std::atomic<int32_t> stateId_{-1};
  std::atomic<bool> timedOut_{false};
  // Guarded by the definition's instance lock.
  std::string stateOwner_;
  bool busy_ = false;
  bool timeoutReported_ = false;
  TClock::time_point lastUsed_{};
  TClock::time_point busySince_{};
  std::string currentFunction_;
};

// Raises the error of a function that a service does not offer.
[[noreturn]] void RaiseFunctionNotAvailable(const std::string& function);

// Bytes from a client made fit for a text the server sends back or logs: valid UTF-8 stays as it
// is; control characters and bytes that are not UTF-8 become escapes ("\n", "\t", "\r", "\xNN").
std::string EscapeClientText(const std::string& text);

using TServiceFactory = std::function<std::unique_ptr<TService>()>;

// One registered service: its texts, settings and pool of instances.
class TServiceDefinition {
 public:
  TServiceDefinition(TServer& server, TServiceInfo info, TServiceFactory factory);
  ~TServiceDefinition();

  const TServiceInfo& Info() const { return info_; }
  const std::string& Name() const { return info_.name; }
  bool Stateful() const { return (info_.flags & sfStateful) != 0; }

  void SetEnabled(bool v) { enabled_ = v; }
  bool Enabled() const { return enabled_; }
  // Instances at most (values below the minimum count as the minimum, and below 1 as 1).
  void SetMaxInstances(int v) { maxInstances_ = v; }
  int MaxInstances() const;
  // Instances that the garbage collection keeps even when idle.
  void SetMinInstances(int v) { minInstances_ = v; }
  int MinInstances() const { return minInstances_; }
  // Seconds after which an idle instance is freed (releasing its client state); 0 or less: never.
  void SetMaxIdleTime(int seconds) { maxIdleTime_ = seconds; }
  int MaxIdleTime() const { return maxIdleTime_; }
  // Client states of a stateful service that one user may hold at once; 0 or less: three quarters
  // of MaxInstances (at least 1), so that one user cannot take every instance.
  void SetMaxStatesPerUser(int v) { maxStatesPerUser_ = v; }
  int MaxStatesPerUser() const;
  // Seconds after which a running request is flagged as timed out; 0 or less: never.
  void SetRequestTimeout(int seconds) { requestTimeout_ = seconds; }
  int RequestTimeout() const { return requestTimeout_; }
  // Kept for the configuration; the server gathers no statistics of its own.
  void SetGatherStatistics(bool v) { gatherStatistics_ = v; }
  bool GatherStatistics() const { return gatherStatistics_; }

  // The instance list, locked as long as this object lives. The lock is re-entrant: hooks that run
  // while it is held (StateReleased from ReleaseAllStates) may take it again.
  class TLockedInstances {
   public:
    explicit TLockedInstances(TServiceDefinition& d) : def_(d), lock_(d.mutex_) {}
    size_t Count() const { return def_.instances_.size(); }
    TService* operator[](size_t i) const { return def_.instances_[i].get(); }
    // Whether an instance is serving a request right now.
    bool Busy(size_t i) const { return def_.instances_[i]->busy_; }

   private:
    TServiceDefinition& def_;
    std::unique_lock<std::recursive_mutex> lock_;
  };
  TLockedInstances LockInstances() { return TLockedInstances(*this); }

  size_t InstanceCount();
  // Instances holding a client state.
  int ActiveStateCount();

 private:
  friend class TServer;
  TServer& server_;
  TServiceInfo info_;
  TServiceFactory factory_;
  std::atomic<bool> enabled_{true};
  std::atomic<int> maxInstances_{1};
  std::atomic<int> minInstances_{0};
  std::atomic<int> maxIdleTime_{3600};
  std::atomic<int> maxStatesPerUser_{0};
  std::atomic<int> requestTimeout_{0};
  std::atomic<bool> gatherStatistics_{false};
  std::recursive_mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::unique_ptr<TService>> instances_;
  size_t creating_ = 0;  // instances being constructed outside the lock
};

// One TCP listener.
struct TTransportSettings {
  std::string bindIP = "0.0.0.0";
  int bindPort = 3000;  // 0 = any free port (see TServer::TransportPort)
  bool verifyTransfer = true;
  std::string streamFormat = "STANDARD";
};

// Settings of the server; change them only while the server is off.
struct TServerSettings {
  std::string uniqueIdentifier;
  int garbageInterval = 60;         // seconds between garbage collections
  int shutdownWait = 60;            // seconds Shutdown waits for busy instances
  int maxConnections = 256;         // open connections at most (fewer when the open-files limit
                                    // has no room for them); further ones are refused
  int maxConnectionsPerUser = 0;    // logged-in connections of one user; 0: three quarters of maxConnections
  int reservedFiles = 64;           // descriptors kept free of connections (networks, log, output files)
  int instanceWait = 30;            // seconds a request waits for a free instance
  int loginTimeout = 30;            // seconds a new connection has to complete its login
  int loginFailDelayMs = 1000;      // pause before answering a failed login
  int maxLoginAttempts = 3;         // failed logins after which the connection is closed
  // Time-outs in milliseconds; 0 or less: none.
  int frameTimeoutMs = 30000;  // a frame must be complete this long after its first byte
  int idleTimeoutMs = 900000;  // a logged-in connection that sends no request this long is closed
  int writeTimeoutMs = 60000;  // a reply the client does not read on for this long closes it
  // File that keeps the secret behind the answers for unknown users across restarts (created with
  // owner-only access when missing); empty: a new secret at every start.
  std::string secretFile;
  TWireLimits limits;               // frame size and nesting depth
};

enum class TLogKind { Info, Warning, Error, Debug };

struct TRequestInfo {
  const TClientIdentity& client;
  const std::string& service;  // the name as the client sent it
  const std::string& function;
  const TVariantArray& args;
};

struct TResponseInfo {
  const TClientIdentity& client;
  const TService* instance;  // nullptr when the request never reached an instance
  const std::string& service;
  const std::string& function;
  const TVariantArray& args;
  const TVariant& result;  // Null after a failure
  bool failed;
  int32_t errorCode;
  const std::string& errorMessage;
};

class TServer {
 public:
  TServer();
  // Shuts the server down (see Shutdown) and waits for every connection thread.
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  TServerSettings& Settings() { return settings_; }
  const TServerSettings& Settings() const { return settings_; }

  // ---- hooks (set them before switching the server on; they run on connection threads)
  // Before each request of a service with sfAuthenticate; true grants it. Without a hook the user
  // list decides (TUserStore::Allows).
  std::function<bool(const TClientIdentity& client, const TServiceDefinition& service)> OnAuthenticate;
  // After authentication, before the request reaches an instance; an exception fails the request.
  std::function<void(const TRequestInfo&)> OnServeRequest;
  // After every request that passed OnServeRequest, also after a failure; exceptions are ignored.
  std::function<void(const TResponseInfo&)> OnServeResponse;
  // At the start of every garbage collection, on the garbage thread.
  std::function<void()> OnGarbageCollection;
  // Events of the middleware itself (connections, logins, protocol errors, time-outs). The texts
  // never hold passwords, verifiers or keys.
  std::function<void(TLogKind, const std::string&)> OnLog;

  // ---- users
  TUserStore& Users() { return users_; }

  // ---- transports
  // Raises std::invalid_argument for a stream format other than "STANDARD" or a bad address/port.
  size_t AddTransport(const TTransportSettings& settings);
  void ClearTransports();
  size_t TransportCount() const;
  // The port a transport listens on while the server is on (useful with bindPort 0).
  uint16_t TransportPort(size_t index) const;

  // ---- services
  TServiceDefinition& RegisterService(TServiceInfo info, TServiceFactory factory);
  template <typename T>
  TServiceDefinition& RegisterService() {
    return RegisterService(T::ServiceInfo(), [] { return std::unique_ptr<TService>(new T()); });
  }
  // Name compared without regard to case; nullptr when not registered.
  TServiceDefinition* FindService(const std::string& name);
  // The definition list, locked while the returned lock lives (take it before an instance lock).
  std::unique_lock<std::recursive_mutex> LockServiceDefinitions();
  std::vector<TServiceDefinition*> ServiceDefinitions();

  // ---- named global objects (a re-entrant lock guards the list)
  void AddGlobalObject(const std::string& name, std::any object);
  void RemoveGlobalObject(const std::string& name);
  std::any GlobalObject(const std::string& name);
  template <typename T>
  T* GlobalObjectAs(const std::string& name) {
    auto lock = LockGlobalObjects();
    std::any a = GlobalObject(name);
    T* const* p = std::any_cast<T*>(&a);
    return p ? *p : nullptr;
  }
  std::unique_lock<std::recursive_mutex> LockGlobalObjects();

  // ---- named counters: 0, 1, 2, ... per name, each value handed out once
  int64_t NextCounterValue(const std::string& name);

  // ---- running
  // Switching on loads the secret file (raising when it cannot be read or made), raises the
  // soft open-files limit to the hard one, opens the transports (raising when one cannot listen)
  // and starts the garbage thread when garbage collection is on. Switching off stops accepting,
  // closes idle connections at once and the others after their current request; instances and
  // client states stay.
  void SetActive(bool active);
  bool Active() const { return active_.load(); }
  // Waits until no instance is busy, at most `seconds`; true when none is.
  bool WaitForIdle(int seconds);
  // Switches off, waits up to ShutdownWait for busy instances, flags requests still running as
  // timed out, closes every connection and finalises the idle instances (busy ones when their
  // request ends). The server cannot be switched on again.
  void Shutdown();

  void SetGarbageCollection(bool on);
  bool GarbageCollection() const { return garbageCollection_.load(); }
  // One garbage collection now (the garbage thread calls the same).
  void RunGarbageCollection();

  // Releases every client state of the named service that no request is using right now (a busy
  // state is left alone and not counted), holding the definition list and the instance list while
  // it does. Returns the count, or -1 when the service is not registered.
  int ReleaseAllStates(const std::string& serviceName);

  uint64_t RequestCount() const { return requestCount_.load(); }
  size_t ConnectionCount() const;
  // Requests waiting for a free instance right now.
  size_t WaitingRequests() const { return waiting_.load(); }
  size_t BusyInstances();

  // The time source for idle times and request time-outs (tests step it by hand).
  void SetClock(std::function<TClock::time_point()> clock);
  TClock::time_point Now() const;

  // Serves one request as the transports do (after login); raises EMiddlewareError.
  // `identity.stateId` carries the request's state in and the reply's state out.
  TVariant ServeRequest(TClientIdentity& identity, const std::string& service, const std::string& function,
                        const TVariantArray& args);

  void Log(TLogKind kind, const std::string& text);
  // The secret of this server that answers for unknown users are derived from: random, or the
  // one of Settings().secretFile once the server has been switched on.
  const TByteString& Secret() const { return secret_; }
  // Reads the secret from `path`, or makes a random one and stores it there with owner-only
  // access when the file does not exist. False with a reason when the file cannot be read, is
  // malformed or cannot be created (the secret stays as it was).
  bool LoadSecretFile(const std::string& path, std::string& error);

 private:
  struct TNetwork;
  friend struct TNetwork;

  TService* AcquireInstance(TServiceDefinition& def, TClientIdentity& identity, const std::string& function);
  void ReleaseInstance(TServiceDefinition& def, TService* instance);
  void ReleaseState(TServiceDefinition& def, const TClientIdentity& identity);
  std::unique_ptr<TService> NewInstance(TServiceDefinition& def);
  void FinaliseInstance(TService* s);
  void GarbageThread();
  void StartGarbageThread();
  void StopGarbageThread();

  TServerSettings settings_;
  TUserStore users_;
  TByteString secret_;
  std::string secretFileLoaded_;

  mutable std::recursive_mutex defsMutex_;
  std::vector<std::unique_ptr<TServiceDefinition>> defs_;

  std::recursive_mutex globalsMutex_;
  std::map<std::string, std::any> globals_;

  std::mutex countersMutex_;
  std::map<std::string, int64_t> counters_;

  std::atomic<bool> active_{false};
  std::atomic<bool> shutDown_{false};
  std::atomic<bool> closing_{false};  // no more requests start
  std::atomic<uint64_t> requestCount_{0};
  std::atomic<size_t> waiting_{0};
  std::atomic<int32_t> nextStateId_{0};

  std::atomic<bool> garbageCollection_{false};
  std::mutex garbageMutex_;
  std::condition_variable garbageWake_;
  std::thread garbageThread_;
  bool garbageStop_ = false;

  mutable std::mutex clockMutex_;
  std::function<TClock::time_point()> clock_;

  std::mutex activeMutex_;  // serialises SetActive and Shutdown
  std::unique_ptr<TNetwork> net_;
};

}  // namespace qx::mw
