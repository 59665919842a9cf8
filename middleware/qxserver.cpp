/*
 * Looks up services by name, lends their pooled instances to requests one at a time, and keeps the
 * pools tidy. ServeRequest drives the path: find the definition, authenticate, call the request
 * hook, take an instance, process, call the response hook, release, and only then return or throw.
 * A definition's mutex_ guards its instance list and the busy marks, and its changed_ condition
 * wakes requests that wait for an instance. Code that needs both the definition list lock and an
 * instance lock takes the list lock first. A separate thread runs the garbage collection, which
 * flags overlong requests and releases idle states and instances.
 */
#include "common/qxascii.h"
#include "middleware/qxserver.h"

#include <algorithm>

namespace qx::mw {

namespace {

using ascii::Upper;

// Decrements a counter when the scope ends.
struct TCountGuard {
  std::atomic<size_t>& counter;
  bool active = false;
  // A request may wait several times in one scope; repeated calls count it once, and the
  // destructor takes back exactly that one.
  void Enter() {
    if (!active) {
      ++counter;
      active = true;
    }
  }
  ~TCountGuard() {
    if (active) --counter;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TService

TVariant TService::ProcessRequest(const std::string& function, const TClientIdentity&, const TVariantArray&) {
  // RaiseFunctionNotAvailable is declared noreturn, so no return value is needed here.
  RaiseFunctionNotAvailable(function);
}

void RaiseFunctionNotAvailable(const std::string& function) {
  throw EMiddlewareError(code::FunctionNotAvailable, "Function '" + EscapeClientText(function) + "' not available");
}

// Walks the bytes once, copying whole valid sequences and escaping what is left byte by byte. A
// backslash passes through unchanged, so the result is meant for reading and cannot be decoded
// back with certainty.
std::string EscapeClientText(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char c) {
    out += '\\';
    out += 'x';
    // The high half of the byte comes first: 0x1B gives 1 and 11, written as \x1B.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\t')
        out += "\\t";
      else if (c < 0x20 || c == 0x7f)
        escape(c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The length of the sequence and the range of its second byte (which rules out overlong
    // forms, surrogates and values beyond U+10FFFF).
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // With E0, a second byte below A0 would encode a value that fits two bytes (E0 9F BF is
      // U+07FF). With ED, one above 9F would be a surrogate (ED A0 80 is U+D800).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // F0 8F BF BF would be U+FFFF, which fits three bytes, and F4 90 80 80 would be U+110000,
      // just past the last code point.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A length of 0 means the byte cannot start a sequence. The bounds test comes before the loop
    // so that a sequence cut off at the end of the text is never read past it.
    bool valid = len > 0 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      valid = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
    }
    // C1 control characters (U+0080..U+009F) are as unprintable as the C0 ones.
    if (valid && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) valid = false;
    if (!valid) {
      // Only the first byte is escaped, and the scan goes on with the next one, so valid text
      // after a broken sequence survives: E2 82 41 becomes \xE2\x82A.
      escape(c);
      ++i;
      continue;
    }
    out.append(text, i, len);
    i += len;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// TServiceDefinition

TServiceDefinition::TServiceDefinition(TServer& server, TServiceInfo info, TServiceFactory factory)
    : server_(server), info_(std::move(info)), factory_(std::move(factory)) {}

TServiceDefinition::~TServiceDefinition() = default;

// The largest of the three wins: a maximum of 2 with a minimum of 5 gives 5, and two zeros give 1.
int TServiceDefinition::MaxInstances() const { return std::max({maxInstances_.load(), minInstances_.load(), 1}); }

int TServiceDefinition::MaxStatesPerUser() const {
  const int v = maxStatesPerUser_.load();
  // Three quarters, rounded up by the added 3: 4 instances give 15 / 4 = 3, and 10 give 33 / 4 =
  // 8.
  return v > 0 ? v : std::max(1, (3 * MaxInstances() + 3) / 4);
}

size_t TServiceDefinition::InstanceCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return instances_.size();
}

int TServiceDefinition::ActiveStateCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int n = 0;
  for (const auto& s : instances_)
    if (s->StateId() != -1) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------------
// TServer: services, globals, counters

TServiceDefinition& TServer::RegisterService(TServiceInfo info, TServiceFactory factory) {
  // Held from the duplicate check to the insertion, so two threads cannot both register the same
  // name.
  std::lock_guard<std::recursive_mutex> lock(defsMutex_);
  if (info.name.empty()) throw std::invalid_argument("A service needs a name");
  for (const auto& d : defs_)
    if (Upper(d->Name()) == Upper(info.name)) throw std::invalid_argument("Service '" + info.name + "' registered twice");
  info.flags |= sfDefault;
  // The list holds pointers, so a definition keeps its address when the vector grows, and
  // references handed out earlier stay valid across later registrations.
  defs_.push_back(std::make_unique<TServiceDefinition>(*this, std::move(info), std::move(factory)));
  return *defs_.back();
}

TServiceDefinition* TServer::FindService(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(defsMutex_);
  std::string u = Upper(name);
  for (const auto& d : defs_)
    if (Upper(d->Name()) == u) return d.get();
  return nullptr;
}

std::unique_lock<std::recursive_mutex> TServer::LockServiceDefinitions() {
  return std::unique_lock<std::recursive_mutex>(defsMutex_);
}

// Returns a copy of the pointers, so callers can walk the definitions and take instance locks one
// after another without holding the list lock.
std::vector<TServiceDefinition*> TServer::ServiceDefinitions() {
  std::lock_guard<std::recursive_mutex> lock(defsMutex_);
  std::vector<TServiceDefinition*> out;
  for (const auto& d : defs_) out.push_back(d.get());
  return out;
}

void TServer::AddGlobalObject(const std::string& name, std::any object) {
  std::lock_guard<std::recursive_mutex> lock(globalsMutex_);
  // An object already stored under the name, in whatever case, is replaced.
  globals_[Upper(name)] = std::move(object);
}

void TServer::RemoveGlobalObject(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(globalsMutex_);
  globals_.erase(Upper(name));
}

std::any TServer::GlobalObject(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(globalsMutex_);
  auto it = globals_.find(Upper(name));
  // An unknown name gives an empty any. Otherwise the caller gets a copy of the stored value; when
  // that value is a pointer, both refer to the same object.
  return it == globals_.end() ? std::any() : it->second;
}

std::unique_lock<std::recursive_mutex> TServer::LockGlobalObjects() {
  return std::unique_lock<std::recursive_mutex>(globalsMutex_);
}

int64_t TServer::NextCounterValue(const std::string& name) {
  std::lock_guard<std::mutex> lock(countersMutex_);
  // A missing name starts at 0 and the old value is returned, so the first call yields 0 and the
  // second 1. Names that differ only in case share one counter.
  return counters_[Upper(name)]++;
}

void TServer::SetClock(std::function<TClock::time_point()> clock) {
  std::lock_guard<std::mutex> lock(clockMutex_);
  clock_ = std::move(clock);
}

TClock::time_point TServer::Now() const {
  std::lock_guard<std::mutex> lock(clockMutex_);
  // The clock function runs under clockMutex_, which is not re-entrant, so it must not call Now or
  // SetClock itself.
  return clock_ ? clock_() : TClock::now();
}

// Some callers hold an instance lock here, the time-out report for one, so the hook runs with that
// lock held and should be quick.
void TServer::Log(TLogKind kind, const std::string& text) {
  if (!OnLog) return;
  try {
    OnLog(kind, text);
  } catch (...) {
    // A failing log must not take a connection down.
  }
}

size_t TServer::BusyInstances() {
  size_t n = 0;
  // Locks one definition at a time, so the sum is not a snapshot of a single moment across
  // services.
  for (TServiceDefinition* d : ServiceDefinitions()) {
    std::lock_guard<std::recursive_mutex> lock(d->mutex_);
    for (const auto& s : d->instances_)
      if (s->busy_) ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// Instances and states

std::unique_ptr<TService> TServer::NewInstance(TServiceDefinition& def) {
  std::unique_ptr<TService> s = def.factory_();
  if (!s) throw EMiddlewareError(code::ServiceException, "Service '" + def.Name() + "' could not create an instance");
  // Set only after the factory has returned: a service's constructor cannot use Server() or
  // Definition() yet.
  s->server_ = this;
  s->definition_ = &def;
  s->lastUsed_ = Now();
  return s;
}

// Swallows every exception, because the callers erase the instance right afterwards and must get
// that far.
void TServer::FinaliseInstance(TService* s) {
  try {
    s->Finalize();
  } catch (const std::exception& e) {
    Log(TLogKind::Warning, "Finalising an instance of service " + s->Definition().Name() + " failed: " + e.what());
  } catch (...) {
    Log(TLogKind::Warning, "Finalising an instance of service " + s->Definition().Name() + " failed");
  }
}

// Returns an instance marked busy for this request, or throws. A request that carries a state id
// must get the very instance holding it; any other takes a free one, makes a new one while there
// is room, or waits. For a stateful service without a state id, it also assigns a new state and
// writes it to identity.
TService* TServer::AcquireInstance(TServiceDefinition& def, TClientIdentity& identity, const std::string& function) {
  std::unique_lock<std::recursive_mutex> lock(def.mutex_);
  // Uses the real clock, not Now(), since the condition variable waits in real time even when the
  // clock is stepped by hand. A wait of 0 or less fails at once when nothing is free.
  const auto deadline = TClock::now() + std::chrono::seconds(std::max(0, settings_.instanceWait));
  TCountGuard waitCount{waiting_};
  const bool bound = def.Stateful() && identity.stateId != -1;
  // A new state is refused at once when the user holds its share already: waiting would not
  // help while its own states are the ones that fill the instances.
  auto checkStateShare = [&] {
    if (!def.Stateful() || bound) return;
    const int share = def.MaxStatesPerUser();
    int held = 0;
    for (const auto& s : def.instances_)
      if (s->StateId() != -1 && s->stateOwner_ == identity.user) ++held;
    if (held >= share)
      throw EMiddlewareError(code::TooManyStates, "User '" + identity.user + "' holds " + std::to_string(held) +
                                                      " states of service '" + def.Name() +
                                                      "', its limit; release one first.");
  };
  TService* chosen = nullptr;
  for (;;) {
    if (closing_) throw EMiddlewareError(code::ServerStopping, "Server is shutting down.");
    // Repeated on every turn, because the user's other requests may have taken states while this
    // one slept.
    checkStateShare();
    if (bound) {
      TService* holder = nullptr;
      for (const auto& s : def.instances_)
        if (s->StateId() == identity.stateId) holder = s.get();
      // A state of another user looks exactly like one that does not exist.
      if (!holder || holder->stateOwner_ != identity.user) throw EMiddlewareError(code::StateLost, "State lost.");
      if (!holder->busy_) chosen = holder;
    } else {
      for (const auto& s : def.instances_) {
        if (s->busy_ || (def.Stateful() && s->StateId() != -1)) continue;
        // Prefers the instance used most recently, so the others stay idle and can reach their
        // idle limit.
        if (!chosen || s->lastUsed_ > chosen->lastUsed_) chosen = s.get();
      }
      // Instances under construction count as well: with a maximum of 3, two in the list and one
      // being made, 3 < 3 is false and the request waits.
      if (!chosen && def.instances_.size() + def.creating_ < static_cast<size_t>(def.MaxInstances())) {
        // The service's constructor runs without the instance lock (it may look up other
        // services, whose locks come first); the slot is held meanwhile.
        ++def.creating_;
        lock.unlock();
        std::unique_ptr<TService> fresh;
        try {
          fresh = NewInstance(def);
        } catch (...) {
          // Gives the reserved slot back under the lock and wakes the waiters, one of which may
          // now create an instance itself.
          lock.lock();
          --def.creating_;
          def.changed_.notify_all();
          throw;
        }
        lock.lock();
        --def.creating_;
        fresh->busy_ = true;  // nobody else may take it before this request does
        def.instances_.push_back(std::move(fresh));
        chosen = def.instances_.back().get();
      }
    }
    if (chosen) break;
    // Tested after the search, so a request whose wait has run out still gets one last try.
    if (TClock::now() >= deadline)
      throw EMiddlewareError(code::ServiceBusy, "Service '" + def.Name() + "' is busy: no free instance.");
    waitCount.Enter();
    // A wake-up promises nothing; the loop searches again from the start.
    def.changed_.wait_until(lock, deadline);
  }
  chosen->busy_ = true;
  // The share may have been taken by another request of the user while a new instance was made.
  try {
    // With a share of 3 and 2 states held, two requests can both pass the first check and each
    // build an instance. The first to finish takes the third state, and the second is refused
    // here, leaving its new instance free in the pool.
    checkStateShare();
  } catch (...) {
    chosen->busy_ = false;
    def.changed_.notify_all();
    throw;
  }
  // Taken from Now(), because the garbage collection compares it with that same clock.
  chosen->busySince_ = Now();
  chosen->timedOut_ = false;
  chosen->timeoutReported_ = false;
  // Under the lock: the garbage collection names it when the request runs too long.
  chosen->currentFunction_ = function;
  if (def.Stateful() && identity.stateId == -1) {
    int32_t id;
    do {
      id = ++nextStateId_;
      // After 2147483647 the counter turns negative. It is then set back to 0 and the loop draws
      // again, so ids stay positive and -1 keeps meaning no state.
      if (id <= 0) {
        nextStateId_ = 0;
        id = 0;
      }
    } while (id <= 0);
    chosen->stateId_ = id;
    chosen->stateOwner_ = identity.user;
    identity.stateId = id;
    // StateTaken runs without the lock, so a slow service does not hold up the pool; the busy mark
    // keeps other requests off the instance.
    lock.unlock();
    try {
      chosen->StateTaken(identity);
    } catch (...) {
      lock.lock();
      chosen->stateId_ = -1;
      chosen->stateOwner_.clear();
      identity.stateId = -1;
      lock.unlock();
      // The caller never receives the instance when this throws, so it has to be released here.
      // ServeRequest then still has a null pointer and does not release it a second time.
      ReleaseInstance(def, chosen);
      throw;
    }
  }
  return chosen;
}

// May destroy the instance when the server has shut down, so the caller must not touch the pointer
// afterwards.
void TServer::ReleaseInstance(TServiceDefinition& def, TService* instance) {
  std::lock_guard<std::recursive_mutex> lock(def.mutex_);
  instance->busy_ = false;
  instance->lastUsed_ = Now();
  instance->currentFunction_.clear();
  if (shutDown_) {
    // The server went down while this request ran: the instance ends with it.
    FinaliseInstance(instance);
    def.instances_.erase(std::remove_if(def.instances_.begin(), def.instances_.end(),
                                        [&](const std::unique_ptr<TService>& s) { return s.get() == instance; }),
                         def.instances_.end());
  }
  // Wakes all waiters, not one: some need a particular state's instance and others any free one,
  // so a single wake-up could reach a request that cannot use it.
  def.changed_.notify_all();
}

// Waits for a request still running on the state, up to the same limit as AcquireInstance, then
// runs the service's hook and returns the instance to the pool.
void TServer::ReleaseState(TServiceDefinition& def, const TClientIdentity& identity) {
  std::unique_lock<std::recursive_mutex> lock(def.mutex_);
  const auto deadline = TClock::now() + std::chrono::seconds(std::max(0, settings_.instanceWait));
  TService* holder = nullptr;
  for (;;) {
    holder = nullptr;
    for (const auto& s : def.instances_)
      if (s->StateId() == identity.stateId && s->stateOwner_ == identity.user) holder = s.get();
    if (!holder) return;  // already gone (or never this user's): nothing to release
    if (!holder->busy_) break;
    if (closing_) throw EMiddlewareError(code::ServerStopping, "Server is shutting down.");
    if (TClock::now() >= deadline)
      throw EMiddlewareError(code::ServiceBusy, "Service '" + def.Name() + "' is busy: no free instance.");
    def.changed_.wait_until(lock, deadline);
  }
  // Reserves the instance while StateReleased runs without the lock; otherwise another request for
  // the same state could take it.
  holder->busy_ = true;
  lock.unlock();
  try {
    holder->StateReleased();
  } catch (const std::exception& e) {
    Log(TLogKind::Warning, "Releasing state " + std::to_string(identity.stateId) + " of service " + def.Name() +
                               " failed: " + e.what());
  }
  lock.lock();
  // Cleared after the hook, which can still read StateId(), and under the lock, because searches
  // compare the owner there.
  holder->stateId_ = -1;
  holder->stateOwner_.clear();
  lock.unlock();
  ReleaseInstance(def, holder);
}

int TServer::ReleaseAllStates(const std::string& serviceName) {
  // The definition list is locked before the instances, the order that TServer requires; the
  // re-entrant mutex lets FindService lock it again.
  auto defsLock = LockServiceDefinitions();
  TServiceDefinition* def = FindService(serviceName);
  if (!def) return -1;
  std::lock_guard<std::recursive_mutex> lock(def->mutex_);
  int count = 0;
  // Goes by index because the hook runs under a re-entrant lock and may make the list grow, which
  // would invalidate iterators.
  for (size_t i = 0; i < def->instances_.size(); ++i) {
    TService* s = def->instances_[i].get();
    if (s->StateId() == -1 || s->busy_) continue;
    // The lock does not stop the hook's own thread from entering again; the busy mark makes such
    // calls pass over this instance.
    s->busy_ = true;
    try {
      s->StateReleased();
    } catch (const std::exception& e) {
      Log(TLogKind::Warning, "Releasing state " + std::to_string(s->StateId()) + " of service " + def->Name() +
                                 " failed: " + e.what());
    }
    s->stateId_ = -1;
    s->stateOwner_.clear();
    s->busy_ = false;
    s->lastUsed_ = Now();
    ++count;
  }
  def->changed_.notify_all();
  return count;
}

// ---------------------------------------------------------------------------------------------
// One request

TVariant TServer::ServeRequest(TClientIdentity& identity, const std::string& service, const std::string& function,
                               const TVariantArray& args) {
  // Counts requests that are refused further down, too.
  ++requestCount_;
  if (closing_) throw EMiddlewareError(code::ServerStopping, "Server is shutting down.");
  TServiceDefinition* def = FindService(service);
  if (!def || !def->Enabled())
    throw EMiddlewareError(code::ServiceNotAvailable, "Service '" + EscapeClientText(service) + "' not available");
  if (def->Info().flags & sfAuthenticate) {
    bool granted = false;
    try {
      // A hook that throws leaves granted at false, so the request is denied.
      granted = OnAuthenticate ? OnAuthenticate(identity, *def) : users_.Allows(identity.user, def->Name());
    } catch (const std::exception& e) {
      Log(TLogKind::Warning, std::string("Authentication hook failed: ") + e.what());
    }
    if (!granted) throw EMiddlewareError(code::AccessDenied, "Access to service '" + def->Name() + "' denied.");
  }
  if (!def->Stateful()) identity.stateId = -1;
  // Handled after authentication but before the request hook, so neither OnServeRequest nor
  // OnServeResponse sees a release, and it never reaches ProcessRequest.
  if (function == kReleaseStateFunction) {
    if (identity.stateId != -1) ReleaseState(*def, identity);
    identity.stateId = -1;
    return TVariant::Null();
  }

  // Outside the try block: an exception from this hook goes straight to the caller, with no
  // instance taken and no response hook called.
  if (OnServeRequest) OnServeRequest(TRequestInfo{identity, service, function, args});

  TService* instance = nullptr;
  TVariant result;
  bool failed = false;
  int32_t errorCode = 0;
  std::string errorMessage;
  // Failures are recorded rather than thrown on, so that the response hook and the release of the
  // instance still happen first.
  auto fail = [&](int32_t c, const std::string& m) {
    failed = true;
    errorCode = c;
    errorMessage = m;
  };
  try {
    instance = AcquireInstance(*def, identity, function);
    result = instance->ProcessRequest(function, identity, args);
  } catch (const EMiddlewareError& e) {
    // Middleware errors keep their own code; other exceptions are reported as ServiceException.
    fail(e.Code(), e.what());
  } catch (const std::exception& e) {
    fail(code::ServiceException, e.what());
  } catch (...) {
    fail(code::ServiceException, "Unknown exception");
  }
  if (failed) result = TVariant::Null();
  if (OnServeResponse) {
    try {
      OnServeResponse(TResponseInfo{identity, instance, service, function, args, result, failed, errorCode, errorMessage});
    } catch (...) {
      // The response hook only observes; the reply goes out regardless.
    }
  }
  // Comes after the response hook, which is handed the instance pointer, and reads the time-out
  // flag before the release, which may free the instance.
  if (instance) {
    if (instance->RequestTimedOut())
      Log(TLogKind::Warning, "Request " + def->Name() + "." + function + " ended after its time-out");
    ReleaseInstance(*def, instance);
  }
  // A state taken for this request survives a failure in ProcessRequest, and identity still
  // carries its id for the caller.
  if (failed) throw EMiddlewareError(errorCode, errorMessage);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Garbage collection

void TServer::RunGarbageCollection() {
  if (OnGarbageCollection) {
    try {
      OnGarbageCollection();
    } catch (const std::exception& e) {
      Log(TLogKind::Warning, std::string("Garbage collection hook failed: ") + e.what());
    } catch (...) {
      Log(TLogKind::Warning, "Garbage collection hook failed");
    }
  }
  // One reading serves the whole pass, so all instances are measured against the same moment.
  const TClock::time_point now = Now();
  for (TServiceDefinition* def : ServiceDefinitions()) {
    std::lock_guard<std::recursive_mutex> lock(def->mutex_);
    const int timeout = def->RequestTimeout();
    const int idle = def->MaxIdleTime();
    for (const auto& s : def->instances_) {
      // Reported once per request, until AcquireInstance resets the marks. With a time-out of 30,
      // exactly 30 s is still in time. The flag only asks the service to stop; nothing interrupts
      // it.
      if (s->busy_ && timeout > 0 && now - s->busySince_ > std::chrono::seconds(timeout) && !s->timeoutReported_) {
        s->timeoutReported_ = true;
        s->timedOut_ = true;
        Log(TLogKind::Warning, "Request " + def->Name() + "." + s->currentFunction_ + " (state " +
                                   std::to_string(s->StateId()) + ") has run longer than its time-out of " +
                                   std::to_string(timeout) + " s; asking it to stop");
      }
    }
    if (idle <= 0) continue;
    // Runs from the end, so erasing an element shifts only those already visited. The test
    // precedes the decrement, which lets the unsigned index stop after 0.
    for (size_t i = def->instances_.size(); i-- > 0;) {
      TService* s = def->instances_[i].get();
      if (s->busy_ || now - s->lastUsed_ <= std::chrono::seconds(idle)) continue;
      // An idle state is released even when the minimum then keeps its instance, which becomes
      // free for a new state.
      if (s->StateId() != -1) {
        s->busy_ = true;
        try {
          s->StateReleased();
        } catch (const std::exception& e) {
          Log(TLogKind::Warning, "Releasing idle state " + std::to_string(s->StateId()) + " of service " +
                                     def->Name() + " failed: " + e.what());
        }
        s->stateId_ = -1;
        s->stateOwner_.clear();
        s->busy_ = false;
      }
      // Checked against the current size: five idle instances with a minimum of 2 lose indexes 4,
      // 3 and 2, and keep 0 and 1.
      if (def->instances_.size() > static_cast<size_t>(std::max(0, def->MinInstances()))) {
        FinaliseInstance(s);
        def->instances_.erase(def->instances_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    def->changed_.notify_all();
  }
}

void TServer::SetGarbageCollection(bool on) {
  garbageCollection_ = on;
  // After a shutdown the setting is stored, but no thread is started.
  if (on && !shutDown_)
    StartGarbageThread();
  else
    StopGarbageThread();
}

void TServer::StartGarbageThread() {
  std::thread ended;
  {
    std::lock_guard<std::mutex> lock(garbageMutex_);
    // Already running and not asked to stop: nothing to do.
    if (garbageThread_.joinable() && !garbageStop_) return;
    if (garbageThread_.get_id() == std::this_thread::get_id()) {
      garbageStop_ = false;  // switched off and on again from its own hook: it simply goes on
      return;
    }
    ended = std::move(garbageThread_);
  }
  // Joins a thread that was told to stop from its own hook. This happens without garbageMutex_,
  // which that thread needs in order to see the flag and end.
  if (ended.joinable()) ended.join();
  std::lock_guard<std::mutex> lock(garbageMutex_);
  // The mutex was free during the join, so another caller may have started a thread meanwhile.
  if (garbageThread_.joinable()) return;
  // Reset before the thread starts, or its first wait would end it at once.
  garbageStop_ = false;
  garbageThread_ = std::thread([this] { GarbageThread(); });
}

void TServer::StopGarbageThread() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(garbageMutex_);
    // Set under the mutex, so the change cannot slip between the thread's test of the flag and its
    // sleep and cost the wake-up.
    garbageStop_ = true;
    // From the garbage thread itself (its hook switched collection off) it only ends its loop;
    // the next start or the shutdown joins it.
    if (garbageThread_.get_id() == std::this_thread::get_id()) return;
    // Moved out so that the join runs without the mutex and garbageThread_ is left empty for the
    // next start.
    t = std::move(garbageThread_);
  }
  garbageWake_.notify_all();
  if (t.joinable()) t.join();
}

void TServer::GarbageThread() {
  std::unique_lock<std::mutex> lock(garbageMutex_);
  for (;;) {
    // Read again on every turn; an interval below 1 counts as 1 second, which keeps the loop from
    // spinning.
    const auto interval = std::chrono::seconds(std::max(1, settings_.garbageInterval));
    // Returns true only when a stop is requested; a plain time-out returns false and leads to a
    // collection.
    if (garbageWake_.wait_for(lock, interval, [this] { return garbageStop_; })) return;
    // The hook may call SetGarbageCollection, which locks this same non-re-entrant mutex and would
    // otherwise deadlock.
    lock.unlock();
    RunGarbageCollection();
    lock.lock();
    if (garbageStop_) return;
  }
}

}  // namespace qx::mw
