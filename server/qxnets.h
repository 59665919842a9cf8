// The network pool: the road networks the route server serves, one per network section of
// qxcorvane.ini, each with its optimum A* weight and its queue of pending changes, plus the
// server's POI lists. Also the in-use test that decides whether a network may change now.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/qxconfig.h"
#include "middleware/qxserver.h"

namespace qx {

class TQXnetBase;
class TQXcalc;
class TQXNetChanges;
class TQXCustomNetChange;

// One point of a POI list, snapped to the network when the list was read.
struct TQXPOI {
  int32_t node = 0;      // nearest node, 0 when the search failed
  int32_t link = 0;      // link of the nearest position, 0 when the search failed
  double percent = 0;    // along that link, held inside 0.00001..0.99999
  double x = 0;
  double y = 0;
  std::string text;
  int32_t direction = 0;  // 1, -1 or 0
};

struct TQXPOIList {
  int32_t network = 0;  // 0-based index of the network the points were snapped to
  std::vector<TQXPOI> points;
};

// What the pool needs to know of a route-calculation instance to tell whether a network is in
// use. The route-calculation service derives from it.
class TQXNetCalcBinding {
 public:
  virtual ~TQXNetCalcBinding() = default;
  // The network the instance's calculator is bound to, nullptr without a calculator. Read under
  // the instance-list lock while the instance may be serving a request, so it must be safe to
  // read from any thread (an atomic pointer).
  virtual const TQXnetBase* BoundNetwork() const = 0;
};

inline constexpr const char* kNetCalcServiceName = "QX_NETCALC";

// The locked instance list of QX_NETCALC; empty when the service is not registered.
using TNetCalcInstances = std::optional<mw::TServiceDefinition::TLockedInstances>;
TNetCalcInstances LockNetCalcInstances(mw::TServer* server);
TNetCalcInstances LockNetCalcInstances(mw::TServiceDefinition* definition);
// True when an instance of the list holds a client state other than `exceptStateId` whose
// calculator is bound to `net`. False without a list.
bool NetInUse(const TNetCalcInstances& instances, const TQXnetBase* net, int32_t exceptStateId);

// "Net <n> is currently in use. Please try later!"
class ENetInUse : public std::runtime_error {
 public:
  explicit ENetInUse(int32_t netNumber);
};

// A shared/exclusive lock that lets a waiting writer in ahead of new readers: route requests
// arrive without pause under load, and a change or reload must not wait for a gap between them.
// Not re-entrant: a thread takes it once.
class TQXPoolLock {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();
  // Writers waiting for the lock right now (for the tests).
  int32_t WritersWaiting();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int32_t readers_ = 0;
  int32_t writersWaiting_ = 0;
  bool writer_ = false;
};

class TQXNets {
 public:
  explicit TQXNets(const TQXConfigurations& configurations);
  ~TQXNets();
  TQXNets(const TQXNets&) = delete;
  TQXNets& operator=(const TQXNets&) = delete;

  const TQXConfigurations& Configurations() const { return configurations_; }
  // The middleware server whose QX_NETCALC instances decide whether a network is in use. Without
  // one, no network is ever in use.
  void SetServer(mw::TServer* server) { server_ = server; }
  mw::TServer* Server() const { return server_; }
  // The QX_NETCALC definition, once registered. The pool locks its instance list from threads
  // that may already hold it (the garbage collection releases idle states under it): looking the
  // definition up then would take the server's definition-list lock after an instance lock, the
  // reverse of the middleware's own order.
  void SetNetCalcDefinition(mw::TServiceDefinition* definition) { netCalc_ = definition; }
  TNetCalcInstances LockNetCalcInstances();

  // Requests that use networks or calculators hold the pool shared for their whole run; changes
  // and reloads take it exclusive. Lock order: service definitions, QX_NETCALC instances, global
  // objects, this lock, a change queue, the engine's own locks. A thread holding it shared never
  // takes the service-definition or instance locks.
  std::shared_lock<TQXPoolLock> LockShared() const { return std::shared_lock<TQXPoolLock>(lock_); }
  std::unique_lock<TQXPoolLock> LockExclusive() const { return std::unique_lock<TQXPoolLock>(lock_); }

  int32_t Count() const { return static_cast<int32_t>(slots_.nets.size()); }
  // 0-based; nullptr outside the pool or for an empty slot.
  TQXnetBase* Net(int32_t index) const;
  TQXNetChanges* Changes(int32_t index) const;
  // The stored optimum A* weight; 1.0 outside the pool.
  double Alpha(int32_t index) const;
  // Raises "Index out of range." outside the pool. Takes the pool exclusive.
  void SetAlpha(int32_t index, double value);
  int32_t POIListCount() const { return static_cast<int32_t>(slots_.poiLists.size()); }
  // A copy of the list; raises "Index out of range.".
  void POIList(int32_t index, TQXPOIList& list) const;

  // Loads every configured network (start-up, before requests are served). Raises with the
  // message of the failing step.
  void LoadAll();
  // Rebuilds every network beside the running ones and swaps them in when all succeeded, unless
  // a route-calculation client state is bound to one of them (ENetInUse). A failed rebuild raises
  // its message and leaves the running networks, their queues and states as they were.
  void Reload();

  // Submits a change to the queue of network `index` (0-based) under the instance list and the
  // exclusive lock (see TQXNetChanges::Submit); raises "Network not found." without one.
  int32_t SubmitChange(int32_t index, std::unique_ptr<TQXCustomNetChange> change);

  // Some queue holds changes (lock-free).
  bool AnyPending() const { return pending_.load() > 0; }
  // Applies the queued changes of every network that no QX_NETCALC client state other than
  // `stateId` uses. Never raises: a change that fails is logged as a warning and dropped.
  void ApplyPendingExcept(int32_t stateId) noexcept;

  void Clear();

  // ---- the readers of the network folder's text files (public for the tests)
  // Apply each line of a persisted change file; 0 or the first non-zero engine result.
  static int32_t ReadLinkSpeeds(const std::string& fileName, TQXnetBase& net);
  static int32_t ReadLinkTimes(const std::string& fileName, TQXnetBase& net);
  static int32_t ReadLinkCloses(const std::string& fileName, TQXnetBase& net);
  // specialtime.txt in the network's folder; every line is applied, results ignored.
  static void ReadSpecialTimes(TQXnetBase& net);
  // ignorelinks.txt in the network's folder; raises "Reading from ignorelinks.txt failed".
  static void ReadIgnoreLinks(TQXnetBase& net, bool externalIds, int32_t mode);
  // Reads a POI list file and snaps its points to `net`.
  static void ReadPOIList(const std::string& fileName, TQXnetBase& net, int32_t netIndex, TQXPOIList& list);

 private:
  struct TSlots {
    std::vector<std::unique_ptr<TQXnetBase>> nets;
    std::vector<double> alphas;
    std::vector<std::unique_ptr<TQXNetChanges>> changes;
    std::vector<TQXPOIList> poiLists;
  };
  // Builds every network, queue and POI list into `out`; raises on the first failing step.
  void Build(TSlots& out);
  void BuildNet(int32_t index, TSlots& out, TQXcalc& calc);
  // Raises ENetInUse for the first network of the pool that a route-calculation state is bound
  // to. The caller holds the instances and the exclusive lock.
  void CheckNoneInUse(const TNetCalcInstances& instances) const;

  const TQXConfigurations& configurations_;
  mw::TServer* server_ = nullptr;
  std::atomic<mw::TServiceDefinition*> netCalc_{nullptr};
  mutable TQXPoolLock lock_;
  TSlots slots_;
  std::mutex reloadMutex_;  // one reload at a time
  std::atomic<int32_t> pending_{0};  // changes queued in all queues
  friend class TQXNetChanges;
};

}  // namespace qx
