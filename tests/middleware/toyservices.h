// Toy services and a toy server on 127.0.0.1 for the middleware tests and the interoperability
// check under Wine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/qxascii.h"
#include "middleware/qxclient.h"
#include "middleware/qxinventory.h"
#include "middleware/qxserver.h"

namespace qxtoy {

using namespace qx;
using namespace qx::mw;

using ascii::Upper;

// A gate that requests wait at until the test opens it; the test can see how many arrived.
class TGate {
 public:
  // Counts the arrival before waiting, so that WaitForArrivals can see a request that is still
  // blocked. The wait releases the mutex, which lets further requests and Open() in. Once the gate
  // is open, Enter returns at once.
  void Enter() {
    std::unique_lock<std::mutex> lock(m_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Waits until `n` requests are inside, or the flag of `service` says the request ran too long.
  void WaitForArrivals(int n) {
    // arrived_ only grows, so `n` counts the entries since the gate was created, including
    // requests that have left again. The wait has no time limit.
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }
  // Enter() that also returns when the instance's time-out flag is set.
  bool EnterUntilTimedOut(const TService& s) {
    // The time-out flag belongs to the service and changing it does not signal cv_, so the loop
    // looks again every 2 ms at the latest. The result is the flag itself: true after a time-out,
    // false if the gate opened first.
    std::unique_lock<std::mutex> lock(m_);
    ++arrived_;
    cv_.notify_all();
    while (!open_ && !s.RequestTimedOut()) cv_.wait_for(lock, std::chrono::milliseconds(2));
    return s.RequestTimedOut();
  }
  // Opening is final, as nothing sets open_ back to false. notify_all is needed because blocked
  // requests and WaitForArrivals callers share one condition variable.
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Guarded by m_, like open_.
  int arrived_ = 0;
  bool open_ = false;
};

// One value of every type, with nesting.
inline TVariant AllTypes() {
  // Includes the awkward values: whole numbers stored as Single and Double, non-ASCII text with
  // quotes and a comma, and empty text, bytes and arrays. There is no NaN. Each call builds an
  // equal value, so tests can compare a reply with a fresh call.
  return TVariant::MakeArray({
      TVariant(),
      TVariant::Null(),
      TVariant(true),
      TVariant(false),
      TVariant(static_cast<int8_t>(-100)),
      TVariant(static_cast<int8_t>(5)),
      TVariant(static_cast<uint8_t>(200)),
      TVariant(static_cast<uint8_t>(1)),
      TVariant(static_cast<int32_t>(-123456789)),
      TVariant(static_cast<int32_t>(7)),
      TVariant(1.5f),
      TVariant(-2.25),
      TVariant(3.0f),
      TVariant(-4.0),
      TVariant::DateTime(EncodeDateTime(2024, 2, 29, 13, 5, 7, 250)),
      TVariant(std::string("h\xC3\xA9llo, \"world\"")),
      TVariant(std::string()),
      TVariant(TBytes{0, 1, 127, 128, 255}),
      TVariant(TBytes{}),
      TVariant(TVariantArray{}),
      TVariant::MakeArray({TVariant(static_cast<int8_t>(-1)), TVariant::MakeArray({TVariant(static_cast<uint8_t>(7))})}),
  });
}

// Counters of the hooks, shared through the global object "TOYSTATS".
struct TToyStats {
  // Atomic, because several instances of a service may count at the same time without a common
  // lock.
  std::atomic<int> taken{0}, released{0}, finalised{0};
};

class TEchoService : public TService {
 public:
  static TServiceInfo ServiceInfo() {
    TServiceInfo i;
    i.name = "ECHO";
    i.version = "1.2";
    i.description = "Echoes its arguments.";
    i.syntaxDetails = "\"Echo\",\"First\",\"Types\",\"Fail\",\"Block\",\"WaitTimeout\",\"Identity\",\"Draw\"";
    i.assistance = "Toy service of the tests.";
    i.author = "tests";
    i.flags = sfDefault | sfAuthenticate;
    return i;
  }
  // Function names match in any case, and unknown ones go to the base class. A missing argument
  // makes args.at raise std::out_of_range, while FIRST checks for itself to give a message with
  // the syntax.
  TVariant ProcessRequest(const std::string& function, const TClientIdentity& client,
                          const TVariantArray& args) override {
    const std::string f = Upper(function);
    // Returns the whole argument list as an array: a single argument 5 comes back as [5], whereas
    // FIRST returns 5.
    if (f == "ECHO") return TVariant(args);
    if (f == "FIRST") {
      if (args.empty()) throw std::runtime_error("Missing arguments. Syntax: value:variant");
      return args[0];
    }
    if (f == "INT") return TVariant(args.at(0).AsInteger());
    if (f == "TYPES") return AllTypes();
    // Parentheses select the constructor taking a count and a value: the arguments "x", 3 give
    // ["x", "x", "x"]. Together with BIG this lets a test choose the size of a reply.
    if (f == "REPEAT") return TVariant(TVariantArray(static_cast<size_t>(args.at(1).AsInteger()), args.at(0)));
    if (f == "BIG") return TVariant(std::string(static_cast<size_t>(args.at(0).AsInteger()), 'b'));
    if (f == "FAIL") throw std::runtime_error("Echo failed on purpose");
    if (f == "BLOCK") {
      // Keeps this instance busy until the test opens the gate. GATE must be registered as a
      // global object, which TToyServer does, because the pointer is used without a check.
      Server().GlobalObjectAs<TGate>("GATE")->Enter();
      return TVariant("unblocked");
    }
    if (f == "WAITTIMEOUT") return TVariant(Server().GlobalObjectAs<TGate>("GATE")->EnterUntilTimedOut(*this));
    if (f == "IDENTITY")
      return TVariant::MakeArray({TVariant(client.user), TVariant(client.clientLocation),
                                  TVariant(client.remoteLocation), TVariant(client.stateId)});
    if (f == "DRAW") return TVariant(static_cast<int32_t>(Server().NextCounterValue("GISCOUNTER")));
    return TService::ProcessRequest(function, client, args);
  }
};

// Stateful: every client state keeps a running total.
class TSumService : public TService {
 public:
  static TServiceInfo ServiceInfo() {
    TServiceInfo i;
    i.name = "SUM";
    i.version = "2.0";
    i.description = "Adds numbers, one total per client state.";
    i.syntaxDetails = "\"Add\",\"Total\",\"Block\"";
    i.flags = sfDefault | sfAuthenticate | sfStateful;
    return i;
  }
  // Starts each client state from zero, whatever the instance held before. If a global string
  // FAILSTATE exists, its text is raised before anything is counted, so a failed take does not
  // raise `taken`.
  void StateTaken(const TClientIdentity&) override {
    if (Server().GlobalObjectAs<std::string>("FAILSTATE")) throw std::runtime_error(*Server().GlobalObjectAs<std::string>("FAILSTATE"));
    total_ = 0;
    if (auto* s = Stats()) ++s->taken;
  }
  void StateReleased() override {
    // Leaves a total that stands out. If an instance were used again without StateTaken, adding 5
    // would answer -999995 instead of a plausible 5.
    total_ = -1000000;
    if (auto* s = Stats()) ++s->released;
  }
  void Finalize() override {
    if (auto* s = Stats()) ++s->finalised;
  }
  TVariant ProcessRequest(const std::string& function, const TClientIdentity& client,
                          const TVariantArray& args) override {
    const std::string f = Upper(function);
    if (f == "ADD") {
      // Adds after integer conversion, so 2.5 adds 2, and returns the new total rather than the
      // amount added.
      total_ += args.at(0).AsInteger();
      return TVariant(total_);
    }
    if (f == "TOTAL") return TVariant(total_);
    if (f == "BLOCK") {
      Server().GlobalObjectAs<TGate>("GATE")->Enter();
      return TVariant(total_);
    }
    return TService::ProcessRequest(function, client, args);
  }

 private:
  // Null when no TOYSTATS object is registered; the hooks then skip the counting.
  TToyStats* Stats() { return Server().GlobalObjectAs<TToyStats>("TOYSTATS"); }
  int32_t total_ = 0;
};

// Registered but flagged hidden: not listed by the inventory.
class THiddenService : public TService {
 public:
  static TServiceInfo ServiceInfo() {
    TServiceInfo i;
    i.name = "HIDDEN";
    i.version = "0.1";
    i.flags = sfDefault | sfAuthenticate | sfHidden;
    return i;
  }
};

inline const char* kAlicePassword = "alice-secret";
inline const char* kBobPassword = "bob-secret";

// A server with the toy services, users "alice" (every service) and "bob" (ECHO only), listening
// on an ephemeral port of 127.0.0.1.
struct TToyServer {
  // With withUsers false the user list stays empty and the caller fills it before starting, as the
  // toy server program does from its file. The constructor only configures; nothing listens until
  // Start().
  explicit TToyServer(bool withUsers = true, bool verifyTransfer = true) {
    if (withUsers) {
      // An empty service list grants every service, while bob's list names the only one he may
      // call. The minimum iteration count keeps creating the verifiers quick.
      server.Users().Add(TUser{"alice", MakeVerifier(kAlicePassword, kScramMinIterations), {}});
      server.Users().Add(TUser{"bob", MakeVerifier(kBobPassword, kScramMinIterations), {"ECHO"}});
    }
    server.Settings().uniqueIdentifier = "ToyServer";
    // Failed logins answer without a pause, so tests of wrong passwords do not have to wait.
    server.Settings().loginFailDelayMs = 0;
    TTransportSettings t;
    t.bindIP = "127.0.0.1";
    // Port 0 lets the operating system pick a free port, so test servers running side by side do
    // not collide. Port() tells which one it was.
    t.bindPort = 0;
    t.verifyTransfer = verifyTransfer;
    server.AddTransport(t);
    server.AddGlobalObject("GATE", &gate);
    server.AddGlobalObject("TOYSTATS", &stats);
    echo = &server.RegisterService<TEchoService>();
    // Allows eight requests to be inside the service together, which tests that hold several at
    // the gate depend on.
    echo->SetMaxInstances(8);
    sum = &server.RegisterService<TSumService>();
    sum->SetMaxInstances(8);
    inventory = &server.RegisterService<TInventoryService>();
    server.RegisterService<THiddenService>();
  }
  void Start() { server.SetActive(true); }
  // Call it after Start(), because the actual port is known only once the transport listens.
  uint16_t Port() const { return server.TransportPort(0); }

  // Needs a started server, as it reads Port(). Each call makes a separate client owned by the
  // caller, and `verify` sets the client's side of transfer checking independently of the
  // server's.
  std::unique_ptr<TClient> Connect(const std::string& user = "alice", const std::string& password = kAlicePassword,
                                   bool verify = true) {
    auto c = std::make_unique<TClient>();
    TClientOptions o;
    o.host = "127.0.0.1";
    o.port = Port();
    o.user = user;
    o.password = password;
    o.clientLocation = "toytest";
    o.verifyTransfer = verify;
    c->Connect(o);
    return c;
  }

  TGate gate;
  TToyStats stats;
  TServer server;  // declared after the objects it points to, so it goes first
  TServiceDefinition* echo = nullptr;
  TServiceDefinition* sum = nullptr;
  TServiceDefinition* inventory = nullptr;
};

}  // namespace qxtoy
