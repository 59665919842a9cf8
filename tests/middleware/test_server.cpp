// The server with toy services on 127.0.0.1, driven through the client library and, for bad
// input, through a raw socket.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <optional>
#include <set>
#include <thread>

#include "middleware/qxprotocol.h"
#include "rawconnection.h"
#include "toyservices.h"

using namespace qx;
using namespace qx::mw;
using qxtoy::TRawConnection;
using qxtoy::TToyServer;

namespace {

using asio::ip::tcp;

// Runs `f` and returns the code of the ERemoteError it raises (0 when none).
template <typename F>
int32_t ErrorCode(F&& f, std::string* message = nullptr) {
  // An exception of another type passes through `ErrorCode` and fails the test that called it, so
  // a broken connection is not mistaken for code 0.
  try {
    f();
  } catch (const ERemoteError& e) {
    // The text is written just when an ERemoteError arrives. Tests reuse one string for several
    // calls, so after a call without an error it still holds the earlier text.
    if (message) *message = e.what();
    return e.Code();
  }
  return 0;
}

// A clock the test moves by hand.
struct TManualClock {
  // Atomic because the test stores a new time while server threads may be reading the clock.
  std::atomic<int64_t> seconds{0};
  TClock::time_point operator()() const { return TClock::time_point(std::chrono::seconds(seconds.load())); }
};

// The values go out as arguments and come back as a result, so both directions of the encoding are
// checked, once with the CRC and once without it.
TEST(Server, EveryTypeTravelsWithItsWidth) {
  for (bool verify : {true, false}) {
    // Server and client get the same `verify` value. They have to agree: the TwoTransports test
    // shows a client without the CRC being turned away by a transport that verifies.
    TToyServer toy(true, verify);
    toy.Start();
    auto c = toy.Connect("alice", qxtoy::kAlicePassword, verify);
    EXPECT_EQ(c->ServerIdentifier(), "ToyServer");
    TVariant all = qxtoy::AllTypes();
    TVariant echoed = c->Call("ECHO", "Echo", all.ArrayRef());
    // The count is asserted before the loop because `echoed[i]` is read up to `all.Count()`; a
    // shorter answer has to stop the test here.
    ASSERT_EQ(echoed.Count(), all.Count());
    for (size_t i = 0; i < all.Count(); ++i) EXPECT_EQ(echoed[i], all[i]) << all[i].Describe();
    // "TYPES" and "first" are spelled unlike the "First" used elsewhere: function names match
    // without regard to case, as service names do.
    EXPECT_EQ(c->Call("ECHO", "TYPES"), all);
    // A scalar result is one value of its own width.
    EXPECT_EQ(c->Call("ECHO", "first", {TVariant(static_cast<uint8_t>(1))}), TVariant(static_cast<uint8_t>(1)));
    EXPECT_EQ(c->Call("ECHO", "first", {TVariant(static_cast<int8_t>(-1))}), TVariant(static_cast<int8_t>(-1)));
  }
}

// Goes through the ways a call can fail at the server: unknown function, unknown service, a
// service that throws, and a service that is switched off. Each has to arrive as an ERemoteError
// with its own code, except that the last shares a code with the unknown service.
TEST(Server, UnknownFunctionsAndServices) {
  TToyServer toy;
  toy.Start();
  auto c = toy.Connect();
  std::string message;
  EXPECT_EQ(ErrorCode([&] { c->Call("ECHO", "NoSuchThing", {TVariant(1)}); }, &message), code::FunctionNotAvailable);
  EXPECT_EQ(message, "Function 'NoSuchThing' not available");
  EXPECT_EQ(ErrorCode([&] { c->Call("NOSERVICE", "Echo"); }, &message), code::ServiceNotAvailable);
  EXPECT_EQ(ErrorCode([&] { c->Call("ECHO", "Fail"); }, &message), code::ServiceException);
  EXPECT_EQ(message, "Echo failed on purpose");
  // A disabled service answers with the same code as one that does not exist, so a caller cannot
  // tell the two apart by the code.
  toy.echo->SetEnabled(false);
  EXPECT_EQ(ErrorCode([&] { c->Call("ECHO", "Echo"); }), code::ServiceNotAvailable);
  toy.echo->SetEnabled(true);
  // Errors leave the connection usable; service names match without regard to case.
  EXPECT_EQ(c->Call("echo", "First", {TVariant("still here")}), TVariant("still here"));
}

// Two clients of the same user add to separate sums: `a` gets 2 and then 2 + 3 = 5, while `b`
// stays at 10. The client object remembers the state id from the first reply and sends it with its
// later calls.
TEST(Server, StatefulServiceKeepsStatePerClient) {
  TToyServer toy;
  toy.Start();
  auto a = toy.Connect();
  auto b = toy.Connect();
  EXPECT_EQ(a->Call("SUM", "Add", {TVariant(2)}), TVariant(2));
  const int32_t stateA = a->StateId("SUM");
  // Ids of real states are above 0; -1 stands for "no state".
  EXPECT_GT(stateA, 0);
  EXPECT_EQ(b->Call("SUM", "Add", {TVariant(10)}), TVariant(10));
  EXPECT_EQ(a->Call("SUM", "Add", {TVariant(3)}), TVariant(5));
  EXPECT_EQ(b->Call("SUM", "Total"), TVariant(10));
  EXPECT_EQ(a->StateId("SUM"), stateA);
  EXPECT_NE(b->StateId("SUM"), stateA);
  // A stateless service gives no state.
  a->Call("ECHO", "Echo");
  EXPECT_EQ(a->StateId("ECHO"), -1);
  // A failed request keeps the state.
  EXPECT_EQ(ErrorCode([&] { a->Call("SUM", "Add"); }), code::ServiceException);
  // The total is still 5, so the failed Add neither changed the sum nor cost the client its state
  // id.
  EXPECT_EQ(a->Call("SUM", "Total"), TVariant(5));
  // The state is the client's, not the connection's: another connection may carry it on.
  auto a2 = toy.Connect();
  // `CallWithState` takes the id by reference and may overwrite it, for example with -1 when the
  // state is lost, so it gets a copy and `stateA` stays constant.
  int32_t s = stateA;
  EXPECT_EQ(a2->CallWithState("SUM", "Total", {}, s), TVariant(5));
  // Two states were taken, one for `a` and one for `b`. The call through `a2` carried on an
  // existing state and the ECHO call took none.
  EXPECT_EQ(toy.stats.taken.load(), 2);
}

TEST(Server, ReleasedStateIsLost) {
  TToyServer toy;
  toy.Start();
  auto c = toy.Connect();
  c->Call("SUM", "Add", {TVariant(4)});
  // Saved first, because `ReleaseState` makes the client forget its id, and the stale id is needed
  // to show what the server does with it.
  int32_t old = c->StateId("SUM");
  c->ReleaseState("SUM");
  EXPECT_EQ(toy.stats.released.load(), 1);
  EXPECT_EQ(c->StateId("SUM"), -1);
  std::string message;
  int32_t s = old;
  EXPECT_EQ(ErrorCode([&] { c->CallWithState("SUM", "Total", {}, s); }, &message), code::StateLost);
  EXPECT_EQ(message, "State lost.");
  // The lost state is reported twice: by the exception and by resetting the caller's id to -1. The
  // next call with that variable would therefore ask for a new state.
  EXPECT_EQ(s, -1);
  // Releasing again is harmless; a new call makes a new state on the freed instance.
  s = old;
  // Releasing a stale id raises no error, and the counter staying at 1 shows that the service's
  // release hook did not run a second time.
  c->CallWithState("SUM", kReleaseStateFunction, {}, s);
  EXPECT_EQ(toy.stats.released.load(), 1);
  EXPECT_EQ(c->Call("SUM", "Total"), TVariant(0));
  // The instance is used again but its state id is not, so a client holding the old id cannot slip
  // into the new state.
  EXPECT_NE(c->StateId("SUM"), old);
  EXPECT_EQ(toy.sum->InstanceCount(), 1u);
}

// Time moves only when the test sets the clock, and collection is also run by hand, so the limit
// of 100 can be checked to the second without sleeping.
TEST(Server, IdleStatesAreReleasedByGarbageCollection) {
  TToyServer toy;
  auto clock = std::make_shared<TManualClock>();
  // The lambda holds a shared_ptr by value, so the clock lives as long as the server keeps the
  // function, even if the test's own pointer goes first.
  toy.server.SetClock([clock] { return (*clock)(); });
  toy.sum->SetMaxIdleTime(100);
  toy.echo->SetMaxIdleTime(100);
  toy.Start();
  auto c = toy.Connect();
  c->Call("SUM", "Add", {TVariant(1)});
  c->Call("ECHO", "Echo");
  clock->seconds = 100;  // idle exactly the limit: kept
  toy.server.RunGarbageCollection();
  // Besides checking the sum, this call renews the last use of the SUM state to 100. ECHO is not
  // called again and stays idle since 0.
  EXPECT_EQ(c->Call("SUM", "Total"), TVariant(1));
  EXPECT_EQ(toy.echo->InstanceCount(), 1u);
  // SUM has now been idle for 201 - 100 = 101 and ECHO for 201, both more than 100.
  clock->seconds = 201;  // idle longer than the limit (last use at 100)
  toy.server.RunGarbageCollection();
  EXPECT_EQ(toy.stats.released.load(), 1);
  EXPECT_EQ(toy.stats.finalised.load(), 1);
  EXPECT_EQ(toy.sum->InstanceCount(), 0u);
  EXPECT_EQ(toy.echo->InstanceCount(), 0u);
  // The client still sends the old id and so learns of the loss once. That failure resets its id
  // to -1, and the same call two lines on starts a new state with total 0.
  EXPECT_EQ(ErrorCode([&] { c->Call("SUM", "Total"); }), code::StateLost);
  EXPECT_EQ(c->StateId("SUM"), -1);
  EXPECT_EQ(c->Call("SUM", "Total"), TVariant(0));

  // The minimum number of instances survives idleness; its state does not.
  toy.sum->SetMinInstances(1);
  // The last call was at 201, so the new state has been idle for 199. The state goes, but the
  // minimum of 1 keeps its instance in the pool.
  clock->seconds = 400;
  toy.server.RunGarbageCollection();
  EXPECT_EQ(toy.sum->InstanceCount(), 1u);
  EXPECT_EQ(toy.sum->ActiveStateCount(), 0);
}

// Knowing a state id is not enough to use it. The server compares the user of the request with the
// user the state was made for.
TEST(Server, StateBelongsToItsUser) {
  TToyServer toy;
  toy.server.Users().Add(TUser{"carol", MakeVerifier("carol-pw", kScramMinIterations), {}});
  toy.Start();
  auto alice = toy.Connect();
  auto carol = toy.Connect("carol", "carol-pw");
  alice->Call("SUM", "Add", {TVariant(7)});
  int32_t s = alice->StateId("SUM");
  std::string message;
  // Carol is allowed to use SUM, otherwise the code would be AccessDenied. She gets the same code
  // and text as for a state that is gone, so the reply does not tell her that the id exists.
  EXPECT_EQ(ErrorCode([&] { carol->CallWithState("SUM", "Total", {}, s); }, &message), code::StateLost);
  EXPECT_EQ(message, "State lost.");
  // The failed call has set `s` to -1, so Alice's id has to be fetched again before the release is
  // tried.
  s = alice->StateId("SUM");
  // The attempt raises nothing, just as with a stale id; the next line shows that Alice's sum of 7
  // has survived it.
  carol->CallWithState("SUM", kReleaseStateFunction, {}, s);  // cannot release it either
  EXPECT_EQ(alice->Call("SUM", "Total"), TVariant(7));
}

TEST(Server, InstanceLimitAndBusyInstances) {
  TToyServer toy;
  toy.echo->SetMaxInstances(1);
  // With a wait of 0 a request that finds no free instance fails at once with ServiceBusy instead
  // of queueing.
  toy.server.Settings().instanceWait = 0;
  toy.Start();
  auto blocker = toy.Connect();
  auto other = toy.Connect();
  std::thread t([&] { EXPECT_EQ(blocker->Call("ECHO", "Block"), TVariant("unblocked")); });
  // Returns when "Block" is running inside the service and so holds the one permitted instance.
  // Without this step the second call could come first and succeed.
  toy.gate.WaitForArrivals(1);
  std::string message;
  EXPECT_EQ(ErrorCode([&] { other->Call("ECHO", "Echo"); }, &message), code::ServiceBusy);
  EXPECT_NE(message.find("ECHO"), std::string::npos);
  EXPECT_EQ(toy.echo->InstanceCount(), 1u);
  // Another service is not affected.
  EXPECT_EQ(other->Call("SUM", "Add", {TVariant(1)}), TVariant(1));

  // With a wait, the request takes the instance as soon as it is free. (The instance lock taken
  // by InstanceCount publishes the new setting to the connection threads.)
  toy.server.Settings().instanceWait = 600;
  EXPECT_EQ(toy.echo->InstanceCount(), 1u);
  // This time the call must succeed although the instance is still held when it starts: it queues
  // and runs after "Block" has returned.
  std::thread waiter([&] { EXPECT_EQ(other->Call("ECHO", "First", {TVariant(9)}), TVariant(9)); });
  while (toy.server.WaitingRequests() == 0) std::this_thread::yield();
  // The gate opens after `WaitingRequests` has shown the second request in the queue; opened
  // earlier, the request might find the instance free and the wait would go untested.
  toy.gate.Open();
  t.join();
  waiter.join();
  // Still one instance, so the waiting request was served by the one that "Block" gave back and
  // not by a new one.
  EXPECT_EQ(toy.echo->InstanceCount(), 1u);
}

// A state serves one request at a time, even when two connections of the same user present the
// same id. The results fix the order: "Block" sees 5 and the waiting Add then makes 5 + 1 = 6.
TEST(Server, BusyStateMakesOtherRequestsOfItWait) {
  TToyServer toy;
  toy.Start();
  auto a = toy.Connect();
  a->Call("SUM", "Add", {TVariant(5)});
  int32_t state = a->StateId("SUM");
  std::thread t([&] { EXPECT_EQ(a->Call("SUM", "Block"), TVariant(5)); });
  toy.gate.WaitForArrivals(1);
  // The same state from a second connection waits for the first request instead of running
  // beside it on the same instance.
  auto a2 = toy.Connect();
  std::thread t2([&] {
    // A copy of its own, since the call may write to the id.
    int32_t s = state;
    EXPECT_EQ(a2->CallWithState("SUM", "Add", {TVariant(1)}, s), TVariant(6));
  });
  while (toy.server.WaitingRequests() == 0) std::this_thread::yield();
  EXPECT_EQ(toy.server.ReleaseAllStates("SUM"), 0);  // a busy state is left alone
  toy.gate.Open();
  t.join();
  t2.join();
}

// Collection also looks for requests that have run longer than their service's limit. It does not
// break them off but sets a flag on the instance, which the service function has to look at
// itself; "WaitTimeout" does so and returns true.
TEST(Server, RequestTimeOutSetsTheStopFlag) {
  TToyServer toy;
  auto clock = std::make_shared<TManualClock>();
  toy.server.SetClock([clock] { return (*clock)(); });
  toy.echo->SetRequestTimeout(5);
  std::vector<std::string> warnings;
  std::mutex m;
  toy.server.OnLog = [&](TLogKind k, const std::string& text) {
    // `OnLog` may be called from several server threads, so the mutex guards `warnings` here and
    // again where the test reads it.
    std::lock_guard<std::mutex> lock(m);
    if (k == TLogKind::Warning) warnings.push_back(text);
  };
  toy.Start();
  auto c = toy.Connect();
  std::thread t([&] { EXPECT_EQ(c->Call("ECHO", "WaitTimeout"), TVariant(true)); });
  toy.gate.WaitForArrivals(1);
  // Reads the flag through `LockInstances`, whose result is kept in `inst` so that the list cannot
  // change between the count and the access to `inst[0]`.
  auto flagged = [&] {
    auto inst = toy.echo->LockInstances();
    return inst.Count() == 1 && inst[0]->RequestTimedOut();
  };
  // The request began at 0, so it has now run for exactly its limit of 5 and must not be flagged
  // yet. At 6 it is over the limit.
  clock->seconds = 5;
  toy.server.RunGarbageCollection();
  EXPECT_FALSE(flagged());
  clock->seconds = 6;
  toy.server.RunGarbageCollection();
  // The join doubles as a check: it returns when "WaitTimeout" has seen the flag and its reply has
  // arrived.
  t.join();
  // The next request starts with the flag cleared.
  EXPECT_EQ(c->Call("ECHO", "First", {TVariant(1)}), TVariant(1));
  EXPECT_FALSE(flagged());
  std::lock_guard<std::mutex> lock(m);
  bool reported = false;
  // The warning names service and function as "ECHO.WaitTimeout", which lets a log reader find the
  // slow call.
  for (const std::string& w : warnings) reported = reported || w.find("ECHO.WaitTimeout") != std::string::npos;
  EXPECT_TRUE(reported);
}

// Even-numbered threads draw from the server object directly and odd-numbered ones through a
// client of their own, so both routes compete for the same counter.
TEST(Server, CounterDrawsAreUnique) {
  TToyServer toy;
  toy.Start();
  constexpr int kThreads = 6, kDraws = 150;
  // Sized before the threads start. Each thread appends to its own inner vector and the outer one
  // does not grow, so no lock is needed.
  std::vector<std::vector<int64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        for (int k = 0; k < kDraws; ++k) drawn[static_cast<size_t>(i)].push_back(toy.server.NextCounterValue("GISCOUNTER"));
      } else {
        auto c = toy.Connect();
        for (int k = 0; k < kDraws; ++k) drawn[static_cast<size_t>(i)].push_back(c->Call("ECHO", "Draw").AsInteger());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& d : drawn) all.insert(d.begin(), d.end());
  // 6 * 150 = 900 draws. A set of 900 has no duplicates, and with 0 as the lowest and 899 as the
  // highest value it has no gaps either.
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kDraws));
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), kThreads * kDraws - 1);
  // Counters are independent per name and start at 0.
  EXPECT_EQ(toy.server.NextCounterValue("OTHER"), 0);
  EXPECT_EQ(toy.server.NextCounterValue("OTHER"), 1);
}

// The hooks append what they see to one list, which is then checked by position. A request that
// passes leaves three entries in the order auth, request, response; one refused by
// `OnAuthenticate` leaves just the first.
TEST(Server, HooksSeeTheClientIdentity) {
  TToyServer toy;
  // One record type for the three hooks. `args` holds the arguments of a request but the result
  // text of a response, and `failed` and `code` mean something for responses alone.
  struct TSeen {
    std::string kind, user, clientLocation, remoteLocation, service, function, args;
    int32_t stateId;
    bool failed;
    int32_t code;
  };
  std::vector<TSeen> seen;
  std::mutex m;
  toy.server.OnAuthenticate = [&](const TClientIdentity& id, const TServiceDefinition& d) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back({"auth", id.user, id.clientLocation, id.remoteLocation, d.Name(), "", "", id.stateId, false, 0});
    // Returning false refuses the request with AccessDenied. Bob's account itself permits ECHO, as
    // UserLimitedToSomeServices shows, so his refusal below comes from this hook.
    return d.Name() != "ECHO" || id.user == "alice";
  };
  toy.server.OnServeRequest = [&](const TRequestInfo& r) {
    std::lock_guard<std::mutex> lock(m);
    std::string args;
    for (const TVariant& a : r.args) args += a.ToText() + ",";
    seen.push_back({"request", r.client.user, r.client.clientLocation, r.client.remoteLocation, r.service, r.function,
                    args, r.client.stateId, false, 0});
  };
  toy.server.OnServeResponse = [&](const TResponseInfo& r) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back({"response", r.client.user, r.client.clientLocation, r.client.remoteLocation,
                    r.instance ? r.instance->Definition().Name() : "NOSERVICE", r.function, r.result.ToText(),
                    r.client.stateId, r.failed, r.errorCode});
  };
  toy.Start();
  auto c = toy.Connect();
  c->Call("SUM", "add", {TVariant(3), TVariant("x")});
  const int32_t state = c->StateId("SUM");
  c->Call("SUM", "Add", {TVariant(4)});
  EXPECT_EQ(ErrorCode([&] { c->Call("ECHO", "Nope"); }), code::FunctionNotAvailable);
  auto bob = toy.Connect("bob", qxtoy::kBobPassword);
  EXPECT_EQ(ErrorCode([&] { bob->Call("ECHO", "Echo"); }), code::AccessDenied);

  std::lock_guard<std::mutex> lock(m);
  // Alice's three calls leave 3 * 3 = 9 entries, the failing "Nope" included, and Bob's refused
  // call adds one. Entries 0 to 2 belong to the first Add, 3 to 5 to the second, 6 to 8 to "Nope"
  // and 9 to Bob.
  ASSERT_EQ(seen.size(), 10u);
  for (const TSeen& s : seen) {
    EXPECT_EQ(s.clientLocation, "toytest");
    // `rfind` with position 0 tests for a prefix. The port after the colon differs from run to run
    // and is not compared.
    EXPECT_EQ(s.remoteLocation.rfind("127.0.0.1:", 0), 0u) << s.remoteLocation;
  }
  EXPECT_EQ(seen[0].kind, "auth");
  // The first call had no state yet when it was authenticated.
  EXPECT_EQ(seen[0].stateId, -1);
  EXPECT_EQ(seen[1].kind, "request");
  EXPECT_EQ(seen[1].function, "add");  // as sent
  EXPECT_EQ(seen[1].args, "3,x,");
  EXPECT_EQ(seen[2].kind, "response");
  EXPECT_EQ(seen[2].service, "SUM");
  EXPECT_EQ(seen[2].stateId, state);  // the new state is known by the time of the response
  EXPECT_EQ(seen[2].args, "3");
  EXPECT_EQ(seen[4].stateId, state);  // a later request carries it in
  // Result of the second Add: 3 + 4 = 7. The extra argument "x" of the first call had no effect on
  // the sum.
  EXPECT_EQ(seen[5].args, "7");
  EXPECT_EQ(seen[8].kind, "response");
  EXPECT_TRUE(seen[8].failed);
  EXPECT_EQ(seen[8].code, code::FunctionNotAvailable);
  EXPECT_EQ(seen[9].kind, "auth");
  EXPECT_EQ(seen[9].user, "bob");
}

// A failed login must not tell whether the name or the password was wrong, neither by its text nor
// by the messages exchanged before it.
TEST(Server, LoginsSucceedOrFailAlike) {
  TToyServer toy;
  toy.Start();
  struct TCase {
    std::string user, password;
    bool ok;
  };
  // The "ALICE" case shows that user names, unlike service names, are compared with regard to
  // case.
  const TCase cases[] = {
      {"alice", qxtoy::kAlicePassword, true},
      {"bob", qxtoy::kBobPassword, true},
      {"alice", "wrong", false},
      {"alice", qxtoy::kBobPassword, false},
      {"ALICE", qxtoy::kAlicePassword, false},
      {"mallory", qxtoy::kAlicePassword, false},
      {"", "x", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.password);
    if (c.ok) {
      EXPECT_NO_THROW(toy.Connect(c.user, c.password));
    } else {
      try {
        toy.Connect(c.user, c.password);
        ADD_FAILURE() << "login succeeded";
      } catch (const ELoginError& e) {
        // The same text is expected for a wrong password, an unknown user and an empty name.
        EXPECT_STREQ(e.what(), "Login failed.");
      }
    }
  }
  // On the wire, the first answer for an unknown user has the shape of a known one's.
  auto challenge = [&](const std::string& user) {
    TRawConnection raw(toy.Port());
    // The server has to answer here without having seen a proof, so this is the point where an
    // unknown name could show.
    raw.SendMessage(TRawConnection::Hello("n,,n=" + user + ",r=0123456789abcdef"));
    std::optional<TVariant> m = raw.Receive();
    EXPECT_TRUE(m && proto::KindOf(*m) == proto::Challenge);
    // Element 1 of a challenge is the SCRAM server-first message, which has the form
    // "r=...,s=...,i=...": nonce, salt and iteration count.
    return m ? (*m)[1].StringRef() : std::string();
  };
  std::string known = challenge("alice"), unknown = challenge("mallory");
  // Nonces and salts differ in content, so just the total length is compared.
  EXPECT_EQ(known.size(), unknown.size());
  // The tail from ",i=" on holds the iteration count, which has to be the same for both. If it
  // were absent, `find` would give npos and `substr` would throw, failing the test.
  EXPECT_EQ(known.substr(known.find(",i=")), unknown.substr(unknown.find(",i=")));
}

TEST(Server, FailedLoginsAreLimitedPerConnection) {
  TToyServer toy;
  // Set before `Start`, so that it holds for the connection opened below.
  toy.server.Settings().maxLoginAttempts = 2;
  std::vector<std::string> logs;
  std::mutex m;
  toy.server.OnLog = [&](TLogKind, const std::string& text) {
    std::lock_guard<std::mutex> lock(m);
    logs.push_back(text);
  };
  toy.Start();
  TRawConnection raw(toy.Port());
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // A new object for each attempt, because a SCRAM exchange has its own nonce. After a failed
    // attempt the same connection may begin again with a hello.
    TScramClient scram("alice", "wrong-password");
    raw.SendMessage(TRawConnection::Hello(scram.ClientFirst()));
    std::optional<TVariant> ch = raw.Receive();
    ASSERT_TRUE(ch);
    raw.SendMessage(TVariant::MakeArray({TVariant(3), TVariant(scram.ClientFinal((*ch)[1].StringRef()))}));
    std::optional<TVariant> answer = raw.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(proto::KindOf(*answer), proto::Error);
    // An error message carries its kind in element 0, the request id in element 1 and the code in
    // element 2.
    EXPECT_EQ((*answer)[2].AsInteger(), code::LoginFailed);
  }
  // The second failure reaches the limit of 2. The server still sends its answer to it, read in
  // the loop, and closes the connection afterwards.
  EXPECT_TRUE(raw.ClosedByServer());
  // The right password still works on a new connection, and nothing secret reached the log.
  EXPECT_NO_THROW(toy.Connect());
  std::lock_guard<std::mutex> lock(m);
  bool failedLine = false;
  for (const std::string& l : logs) {
    failedLine = failedLine || l.find("Login failed for user 'alice'") != std::string::npos;
    EXPECT_EQ(l.find("wrong-password"), std::string::npos) << l;
    EXPECT_EQ(l.find(qxtoy::kAlicePassword), std::string::npos) << l;
    EXPECT_EQ(l.find("SCRAM-SHA-256$"), std::string::npos) << l;
    // In SCRAM "p=" introduces the client's proof, so this catches a log line that copies the
    // client-final message.
    EXPECT_EQ(l.find("p="), std::string::npos) << l;
  }
  EXPECT_TRUE(failedLine);
}

// A server with no users must not fall back to letting everybody in: logins fail, and so does a
// request that skips the login.
TEST(Server, WithoutUsersEveryRequestIsRefused) {
  TToyServer toy(false);
  toy.Start();
  for (const char* user : {"alice", "admin", ""}) EXPECT_THROW(toy.Connect(user, "x"), ELoginError);
  // A request without a login is refused and the connection closed.
  TRawConnection raw(toy.Port());
  // The fields of a request are kind 5, request id, service, function, state id (-1 for none) and
  // the argument array.
  raw.SendMessage(TVariant::MakeArray({TVariant(5), TVariant(1), TVariant("ECHO"), TVariant("Echo"), TVariant(-1),
                                       TVariant(TVariantArray{})}));
  std::optional<TVariant> m = raw.Receive();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[2].AsInteger(), code::AccessDenied);
  EXPECT_TRUE(raw.ClosedByServer());
  // The refused request was turned away before it was counted.
  EXPECT_EQ(toy.server.RequestCount(), 0u);
}

TEST(Server, UserLimitedToSomeServices) {
  TToyServer toy;
  toy.Start();
  auto bob = toy.Connect("bob", qxtoy::kBobPassword);
  EXPECT_EQ(bob->Call("ECHO", "First", {TVariant(1)}), TVariant(1));
  std::string message;
  EXPECT_EQ(ErrorCode([&] { bob->Call("SUM", "Add", {TVariant(1)}); }, &message), code::AccessDenied);
  // INVENTORY gets no exception: a user limited to ECHO cannot list the services either.
  EXPECT_EQ(ErrorCode([&] { bob->Call("INVENTORY", "Services"); }), code::AccessDenied);
  // Access is checked before an instance is made, so the refused call costs SUM nothing.
  EXPECT_EQ(toy.sum->InstanceCount(), 0u);
}

// While one raw connection after another sends something invalid, `good` stays logged in and adds
// 1 after each case. Its running sum proves that neither its connection nor its state suffered.
TEST(Server, BadInputClosesOnlyThatConnection) {
  TToyServer toy;
  toy.server.Settings().limits.maxFrameSize = 4096;
  toy.server.Settings().limits.maxDepth = 16;
  toy.Start();
  auto good = toy.Connect();
  good->Call("SUM", "Add", {TVariant(1)});

  std::string payload;
  EncodeValue(TRawConnection::Hello("n,,n=alice,r=abc"), payload);
  std::string badCrc = MakeFrame(payload, true);
  // One bit is flipped after `MakeFrame` has computed the CRC, so content and CRC no longer agree.
  badCrc[10] = static_cast<char>(badCrc[10] ^ 0x40);
  // In MessagePack 0x91 opens an array of one element and 0xc0 is nil. This gives 40 arrays inside
  // one another, against a depth limit of 16.
  std::string deep(40, static_cast<char>(0x91));
  deep += static_cast<char>(0xc0);
  // 5000 bytes of payload exceed the frame limit of 4096.
  std::string oversize = MakeFrame(std::string(5000, static_cast<char>(0xc0)), false);
  // A map with one pair, nil to nil. It is valid MessagePack, but a message has to be an array.
  std::string mapMessage = MakeFrame(std::string("\x81\xc0\xc0", 3), true);
  std::string noCrc = MakeFrame(payload, false);
  // The explicit length is needed: built from the literal alone, the string would end at the first
  // zero byte and be empty.
  std::string emptyFrame("\x00\x00\x00\x00", 4);
  const std::pair<const char*, std::string> cases[] = {
      {"bad CRC", badCrc},
      {"oversize frame", oversize},
      {"deep nesting", MakeFrame(deep, true)},
      {"garbage", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"map", mapMessage},
      {"no CRC although verification is on", noCrc},
      {"empty frame", emptyFrame},
      {"wrong protocol", MakeFrame(EncodeMessage(TVariant::MakeArray({TVariant(1), TVariant("HTTP"), TVariant(1),
                                                                      TVariant("SCRAM-SHA-256"), TVariant("n,,n=a,r=b"),
                                                                      TVariant("x")}),
                                                 TWireLimits{}),
                                   true)},
  };
  // Starts at 1 for the Add made before the loop.
  int added = 1;
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    TRawConnection raw(toy.Port());
    raw.Send(bytes);
    std::optional<TVariant> m = raw.Receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(proto::KindOf(*m), proto::Error);
    EXPECT_EQ((*m)[2].AsInteger(), code::ProtocolError);
    EXPECT_TRUE(raw.ClosedByServer());
    EXPECT_EQ(good->Call("SUM", "Add", {TVariant(1)}).AsInteger(), ++added);
  }

  // After a login too: deep arguments close the connection, a malformed request does not.
  TRawConnection raw(toy.Port());
  raw.Login("alice", qxtoy::kAlicePassword);
  // The frame and its encoding are valid here and just the request inside is malformed. The client
  // gets BadRequest and the connection stays open for the next step.
  raw.SendMessage(TVariant::MakeArray({TVariant(5), TVariant("not an id"), TVariant("ECHO")}));
  std::optional<TVariant> m = raw.Receive();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[2].AsInteger(), code::BadRequest);
  // The literal is split after \xa4 because the E and C that follow are hexadecimal digits and
  // would be read as part of the escape. The length 21 is given because the text contains zero
  // bytes.
  std::string request = std::string("\x96\xd2\x00\x00\x00\x07\xa4""ECHO\xa4""Echo\xd2\xff\xff\xff\xff", 21) + deep;
  raw.Send(MakeFrame(request, true));
  m = raw.Receive();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[2].AsInteger(), code::ProtocolError);
  EXPECT_TRUE(raw.ClosedByServer());
  // One Add before the loop and one for each case; the two bad messages after the login have
  // changed nothing here.
  EXPECT_EQ(good->Call("SUM", "Total").AsInteger(), 1 + static_cast<int>(std::size(cases)));
}

// What a client sees for a message at the wrong time and for ids out of their ranges: the code,
// the request id of the reply, and whether the connection stays.
TEST(Server, MessagesOutOfOrderAndIdRanges) {
  TToyServer toy;
  toy.Start();
  auto request = [](TVariant id, const char* service, int32_t state) {
    return TVariant::MakeArray(
        {TVariant(5), id, TVariant(service), TVariant("First"), TVariant(state), TVariant(TVariantArray{TVariant(4)})});
  };
  const TVariant hello = TRawConnection::Hello("n,,n=alice,r=0123456789abcdef");
  // Has the outline of a client-final message. Its content does not matter, since it is refused
  // for coming at the wrong time.
  const TVariant proof = TVariant::MakeArray({TVariant(3), TVariant("c=biws,r=x,p=eA==")});
  struct TCase {
    const char* what;
    bool loggedIn;
    TVariant message;
    int32_t kind, id, code;  // code 0: a Result
    bool closes;
  };
  // Before the login a misplaced message ends the connection; after it the connection survives.
  // Replies carry id 0 where no valid request id was received. 2147483648 is one more than the
  // largest Int32, while -7 is accepted and returned. A bad state id matters to SUM, which keeps
  // states, but ECHO ignores it.
  const TCase cases[] = {
      {"proof before hello", false, proof, proto::Error, 0, code::ProtocolError, true},
      {"request before the login", false, request(TVariant(1), "ECHO", -1), proto::Error, 0, code::AccessDenied, true},
      {"a server's message", false, TVariant::MakeArray({TVariant(4), TVariant("v=x"), TVariant("y")}), proto::Error, 0,
       code::ProtocolError, true},
      {"unknown kind", false, TVariant::MakeArray({TVariant(99)}), proto::Error, 0, code::ProtocolError, true},
      {"hello again", true, hello, proto::Error, 0, code::BadRequest, false},
      {"proof again", true, proof, proto::Error, 0, code::BadRequest, false},
      {"request id 0", true, request(TVariant(0), "ECHO", -1), proto::Error, 0, code::BadRequest, false},
      {"negative request id", true, request(TVariant(-7), "ECHO", -1), proto::Result, -7, 0, false},
      {"request id beyond Int32", true, request(TVariant(2147483648.0), "ECHO", -1), proto::Error, 0, code::BadRequest,
       false},
      {"state 0", true, request(TVariant(3), "SUM", 0), proto::Error, 3, code::StateLost, false},
      {"state never handed out", true, request(TVariant(3), "SUM", 123456), proto::Error, 3, code::StateLost, false},
      {"state of a stateless service", true, request(TVariant(3), "ECHO", 123456), proto::Result, 3, 0, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each case, so that one case cannot change the login phase of the next.
    TRawConnection raw(toy.Port());
    if (c.loggedIn) raw.Login("alice", qxtoy::kAlicePassword);
    raw.SendMessage(c.message);
    std::optional<TVariant> m = raw.Receive();
    ASSERT_TRUE(m);
    EXPECT_EQ(proto::KindOf(*m), c.kind);
    EXPECT_EQ((*m)[1].AsInteger(), c.id);
    if (c.code != 0) {
      EXPECT_EQ((*m)[2].AsInteger(), c.code);
    }
    if (c.closes) {
      EXPECT_TRUE(raw.ClosedByServer());
    } else {
      // A further request with an id of its own shows that the connection is not just open but
      // still working, and that the reply belongs to this request.
      raw.SendMessage(request(TVariant(8), "ECHO", -1));
      m = raw.Receive();
      ASSERT_TRUE(m);
      EXPECT_EQ(proto::KindOf(*m), proto::Result);
      EXPECT_EQ((*m)[1].AsInteger(), 8);
    }
  }
}

TEST(Server, ResultBeyondTheLimitsIsAnError) {
  TToyServer toy;
  toy.server.Settings().limits.maxFrameSize = 1000;
  toy.Start();
  auto c = toy.Connect();
  // 900 characters plus the message around them fit into a frame of 1000 in both directions.
  EXPECT_EQ(ErrorCode([&] { c->Call("ECHO", "First", {TVariant(std::string(900, 'x'))}); }), 0);
  // The request fits, the result does not.
  std::string message;
  // The request is small, but 20 * 100 = 2000 characters of result do not fit. The server sends an
  // error in its place, and the call on the last line shows that the connection goes on.
  EXPECT_EQ(ErrorCode([&] { c->Call("ECHO", "Repeat", {TVariant(std::string(100, 'x')), TVariant(20)}); }, &message),
            code::ResultTooLarge);
  EXPECT_NE(message.find("1000"), std::string::npos) << message;
  EXPECT_EQ(c->Call("ECHO", "First", {TVariant(1)}), TVariant(1));
}

TEST(Server, ShutdownWaitsForABusyRequest) {
  auto toy = std::make_unique<TToyServer>();
  // An upper bound, not a delay: `Shutdown` returns as soon as the busy request is done.
  toy->server.Settings().shutdownWait = 600;
  toy->Start();
  auto c = toy->Connect();
  auto idle = toy->Connect();
  std::thread request([&] { EXPECT_EQ(c->Call("ECHO", "Block"), TVariant("unblocked")); });
  toy->gate.WaitForArrivals(1);
  std::atomic<bool> shutDown{false};
  // `Shutdown` blocks until the request ends, so it needs its own thread; called here, it would
  // keep the test from opening the gate.
  std::thread stopper([&] {
    toy->server.Shutdown();
    shutDown = true;
  });
  // The server stops accepting and drops idle connections at once...
  while (toy->server.Active()) std::this_thread::yield();
  EXPECT_THROW(toy->Connect(), EConnectionError);
  EXPECT_THROW(idle->Call("ECHO", "Echo"), EConnectionError);
  // ...but waits for the busy request, which gets its reply.
  EXPECT_FALSE(shutDown.load());
  // Opened after `shutDown` was seen to be false, which proves that `Shutdown` was still waiting
  // for this request.
  toy->gate.Open();
  request.join();
  stopper.join();
  EXPECT_TRUE(shutDown.load());
  EXPECT_EQ(toy->echo->InstanceCount(), 0u);
}

// With no waiting time, `Shutdown` sets the stop flag of the running request at once.
// "WaitTimeout" ends when it sees the flag, without the clock being moved.
TEST(Server, ShutdownAsksRequestsBeyondTheWaitToStop) {
  TToyServer toy;
  toy.server.Settings().shutdownWait = 0;
  toy.Start();
  auto c = toy.Connect();
  std::atomic<bool> timedOut{false};
  std::thread request([&] {
    try {
      timedOut = c->Call("ECHO", "WaitTimeout").AsBoolean();
    } catch (const EConnectionError&) {
      timedOut = true;  // the reply may lose the race with the closing connection
    }
  });
  // The request has to be running before the shutdown begins; otherwise it might be refused and
  // the flag would go untested.
  toy.gate.WaitForArrivals(1);
  toy.server.Shutdown();
  request.join();
  EXPECT_TRUE(timedOut.load());
  EXPECT_EQ(toy.sum->InstanceCount(), 0u);
  toy.gate.Open();
}

// `SetActive(false)` ends the connections but not the service states, unlike `Shutdown`, after
// which the instances are gone.
TEST(Server, SwitchingOffAndOnKeepsStates) {
  TToyServer toy;
  toy.Start();
  auto c = toy.Connect();
  c->Call("SUM", "Add", {TVariant(42)});
  int32_t state = c->StateId("SUM");
  toy.server.SetActive(false);
  EXPECT_THROW(c->Call("SUM", "Total"), EConnectionError);
  EXPECT_THROW(toy.Connect(), EConnectionError);
  toy.server.SetActive(true);
  auto again = toy.Connect();
  // A new connection can carry on the old state because it logs in as the same user.
  EXPECT_EQ(again->CallWithState("SUM", "Total", {}, state), TVariant(42));
}

// Three clients of one user hold three separate states, so the count is per client and not per
// user.
TEST(Server, ReleaseAllStatesAndStateCounts) {
  TToyServer toy;
  toy.Start();
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(toy.Connect());
    clients.back()->Call("SUM", "Add", {TVariant(i)});
  }
  EXPECT_EQ(toy.sum->ActiveStateCount(), 3);
  EXPECT_EQ(toy.server.ReleaseAllStates("sum"), 3);
  EXPECT_EQ(toy.stats.released.load(), 3);
  EXPECT_EQ(toy.sum->ActiveStateCount(), 0);
  // Each client learns of the loss by one failed call. That call makes no new state, which is why
  // the next release finds 0.
  for (auto& c : clients) EXPECT_EQ(ErrorCode([&] { c->Call("SUM", "Total"); }), code::StateLost);
  EXPECT_EQ(toy.server.ReleaseAllStates("SUM"), 0);
  // -1 means that there is no such service, as distinct from 0 for a service without states to
  // release.
  EXPECT_EQ(toy.server.ReleaseAllStates("NOSUCH"), -1);
}

// The SUM service fails while taking a state when it finds the global object FAILSTATE, and uses
// its text as the error message.
TEST(Server, FailingStateTakenHookFailsTheRequest) {
  TToyServer toy;
  std::string reason = "Networks not loaded. Service cant be initialized.";
  // The server keeps the pointer and not a copy, so `reason` has to outlive the entry, which is
  // removed further down.
  toy.server.AddGlobalObject("FAILSTATE", &reason);
  toy.Start();
  auto c = toy.Connect();
  std::string message;
  EXPECT_EQ(ErrorCode([&] { c->Call("SUM", "Add", {TVariant(1)}); }, &message), code::ServiceException);
  EXPECT_EQ(message, reason);
  // The failed hook leaves neither an id at the client nor a counted state at the server, so the
  // next call can start afresh.
  EXPECT_EQ(c->StateId("SUM"), -1);
  EXPECT_EQ(toy.sum->ActiveStateCount(), 0);
  toy.server.RemoveGlobalObject("FAILSTATE");
  EXPECT_EQ(c->Call("SUM", "Add", {TVariant(1)}), TVariant(1));
  EXPECT_EQ(toy.sum->InstanceCount(), 1u);
}

TEST(Server, ConnectionCap) {
  TToyServer toy;
  toy.server.Settings().maxConnections = 2;
  toy.Start();
  auto a = toy.Connect();
  auto b = toy.Connect();
  try {
    toy.Connect();
    ADD_FAILURE() << "third connection admitted";
  } catch (const ELoginError&) {
    // This handler stands first, so that a refusal wrongly sent as a login failure is told apart
    // even if the handler below would match it too.
    ADD_FAILURE() << "refusal reported as a login failure";
  } catch (const EConnectionError& e) {
    EXPECT_STREQ(e.what(), "Too many connections.");
  }
  // The server notices the closing on its own thread. The loop below waits until the count has
  // fallen to 1, as an immediate attempt could still meet the limit of 2.
  a->Close();
  while (toy.server.ConnectionCount() > 1) std::this_thread::yield();
  EXPECT_NO_THROW(toy.Connect());
}

TEST(Server, InventoryReportsServiceTexts) {
  TToyServer toy;
  toy.Start();
  auto c = toy.Connect();
  TVariant names = c->Call("INVENTORY", "Services");
  // Collected in a set because the order of the names is not part of what is tested.
  std::set<std::string> listed;
  for (const TVariant& n : names.ArrayRef()) listed.insert(n.StringRef());
  EXPECT_EQ(listed, (std::set<std::string>{"ECHO", "SUM", "INVENTORY"}));
  TVariant info = c->Call("INVENTORY", "ServiceInfo", {TVariant("echo")});
  ASSERT_EQ(info.Count(), 7u);
  // Asked for as "echo", the service is reported under its registered spelling.
  EXPECT_EQ(info[0], TVariant("ECHO"));
  EXPECT_EQ(info[1], TVariant("1.2"));
  EXPECT_EQ(info[2], TVariant("Echoes its arguments."));
  EXPECT_EQ(info[3].StringRef().rfind("\"Echo\",\"First\"", 0), 0u);
  EXPECT_EQ(info[6], TVariant(static_cast<uint8_t>(3)));
  EXPECT_EQ(c->Call("INVENTORY", "Version", {TVariant("SUM")}), TVariant("2.0"));
  EXPECT_EQ(ErrorCode([&] { c->Call("INVENTORY", "Version", {TVariant("HIDDEN")}); }), code::ServiceNotAvailable);
  // The missing argument is reported as a failure of the service and not as a protocol error.
  EXPECT_EQ(ErrorCode([&] { c->Call("INVENTORY", "Version"); }), code::ServiceException);
  toy.sum->SetEnabled(false);
  // The disabled SUM drops out of the list, leaving ECHO and INVENTORY.
  EXPECT_EQ(c->Call("INVENTORY", "Services").Count(), 2u);
}

TEST(Server, GarbageThreadCallsTheHook) {
  TToyServer toy;
  toy.server.Settings().garbageInterval = 1;
  std::atomic<int> calls{0};
  toy.server.OnGarbageCollection = [&] {
    // The first call switches collection off from inside its own hook (and only then counts).
    if (calls == 0) toy.server.SetGarbageCollection(false);
    ++calls;
  };
  toy.server.SetGarbageCollection(true);
  while (calls < 1) std::this_thread::yield();
  // The hook counts after switching off, so once `calls` is 1 the setting is already false.
  EXPECT_FALSE(toy.server.GarbageCollection());
  // From the second call on `calls` is no longer 0, so the hook leaves collection switched on.
  toy.server.SetGarbageCollection(true);
  while (calls < 2) std::this_thread::yield();
  EXPECT_TRUE(toy.server.GarbageCollection());
}

// Before the login a tighter frame limit holds, so a client that has not proved who it is cannot
// make the server take in large messages. 70000 characters are refused here, while 200000 pass
// after the login.
TEST(Server, FramesBeforeTheLoginAreSmall) {
  TToyServer toy;
  toy.Start();
  TRawConnection raw(toy.Port());
  std::string payload;
  EncodeValue(TRawConnection::Hello("n,,n=alice,r=" + std::string(70000, 'x')), payload);
  raw.Send(MakeFrame(payload, true));
  std::optional<TVariant> m = raw.Receive();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[2].AsInteger(), code::ProtocolError);
  EXPECT_TRUE(raw.ClosedByServer());
  // After the login the configured limit applies.
  auto c = toy.Connect();
  EXPECT_EQ(c->Call("ECHO", "First", {TVariant(std::string(200000, 'y'))}).StringRef().size(), 200000u);
}

// The server is not switched on here: global objects can be set up and read without it.
TEST(Server, GlobalObjectsBehindAReentrantLock) {
  TServer server;
  int a = 1;
  std::string b = "b";
  server.AddGlobalObject("QXCONFIGURATION", &a);
  server.AddGlobalObject("QXLOG", &b);
  auto outer = server.LockGlobalObjects();
  {
    auto inner = server.LockGlobalObjects();  // the same thread may take it again
    // Names of global objects match without regard to case.
    EXPECT_EQ(server.GlobalObjectAs<int>("qxconfiguration"), &a);
  }
  EXPECT_EQ(server.GlobalObjectAs<std::string>("QXLOG"), &b);
  EXPECT_EQ(server.GlobalObjectAs<int>("QXLOG"), nullptr);  // another type is no match
  // A missing object gives a null pointer just as a wrong type does, so the result alone does not
  // tell which it was.
  EXPECT_EQ(server.GlobalObjectAs<int>("QXNETS"), nullptr);
  server.RemoveGlobalObject("QXLOG");
  EXPECT_FALSE(server.GlobalObject("QXLOG").has_value());
}

// Each step mends the setting that was refused before and spoils the next, so every refusal has a
// single cause.
TEST(Server, SetUpRefusesBadTransports) {
  TServer server;
  TTransportSettings t;
  t.streamFormat = "XML";
  EXPECT_THROW(server.AddTransport(t), std::invalid_argument);
  t.streamFormat = "STANDARD";
  t.bindIP = "not-an-address";
  EXPECT_THROW(server.AddTransport(t), std::invalid_argument);
  t.bindIP = "127.0.0.1";
  // Port numbers end at 65535.
  t.bindPort = 70000;
  EXPECT_THROW(server.AddTransport(t), std::invalid_argument);
  // A port in use makes switching on fail, and the server stays off.
  TToyServer other;
  other.Start();
  t.bindPort = other.Port();
  server.AddTransport(t);
  // The settings are valid in themselves, so `AddTransport` accepts them. That the port is taken
  // shows up when the server tries to listen, hence the different exception type.
  EXPECT_THROW(server.SetActive(true), std::runtime_error);
  EXPECT_FALSE(server.Active());
  server.RegisterService<qxtoy::TEchoService>();
  // A service can be registered once per server; the second attempt is refused and does not
  // replace the first.
  EXPECT_THROW(server.RegisterService<qxtoy::TEchoService>(), std::invalid_argument);
}

TEST(Server, TwoTransports) {
  TToyServer toy;
  TTransportSettings plain;
  plain.bindIP = "127.0.0.1";
  // Port 0 lets the operating system choose a free port. The number chosen is known after `Start`
  // and read through `TransportPort`.
  plain.bindPort = 0;
  plain.verifyTransfer = false;
  toy.server.AddTransport(plain);
  toy.Start();
  // Index 1 is the transport added here, since the toy server brings its own as index 0.
  ASSERT_NE(toy.server.TransportPort(1), 0);
  ASSERT_NE(toy.server.TransportPort(1), toy.server.TransportPort(0));
  TClient c;
  TClientOptions o;
  o.port = toy.server.TransportPort(1);
  o.user = "alice";
  o.password = qxtoy::kAlicePassword;
  o.verifyTransfer = false;
  c.Connect(o);
  EXPECT_EQ(c.Call("ECHO", "First", {TVariant(2.5)}), TVariant(2.5));
  // The first transport insists on the CRC.
  o.port = toy.server.TransportPort(0);
  // The options still say `verifyTransfer = false`, so the same client that worked on the other
  // port is refused here.
  EXPECT_THROW(c.Connect(o), EConnectionError);
}

}  // namespace
