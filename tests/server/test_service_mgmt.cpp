// Network management over TCP: link changes against bound states, the optimum weight, dropping
// every route-calculation state, and reloading.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/qxnetformat.h"
#include "middleware/qxmwerrors.h"
#include "server/qxnets.h"
#include "service_fixture.h"

namespace qxsvc {
namespace {

// Plays management requests against calculation states held by other connections. A client's first
// calculation request creates a state bound to network 1, and SetNet moves it. While a state is
// bound, a reload is refused and a change to its network is refused or queued; releasing the state
// clears the way. The order of calls across the connections is therefore the substance of each
// test, and results are compared with the fixture's reference networks and the data module's
// weights.
constexpr const char* kCalc = "QX_NETCALC";
constexpr const char* kBase = "QX_NETBASE";
constexpr const char* kMgmt = "QX_NETMGMT";

// Resumes one character after each hit, so overlapping hits count: "aa" in "aaa" is found at 0 and
// at 1, which gives 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(ServiceMgmt, KillAllIdStateReleasesEveryStateAndTheirClientsLoseThem) {
  TServiceServer server;
  auto admin = server.Connect();
  // Connecting alone creates no state, so there is nothing to release and the answer is 0.
  EXPECT_EQ(admin->Call(kMgmt, "KillAllIdState"), I(0));

  auto a = server.Connect(), b = server.Connect();
  EXPECT_EQ(a->Call(kCalc, "NodeListSet", {I(1), I(2)}), I(0));
  EXPECT_EQ(b->Call(kCalc, "SetNet", {I(2)}), TVariant(static_cast<uint8_t>(0)));
  EXPECT_NE(server.Log().find("State " + std::to_string(a->StateId(kCalc)) + " created (total currently active 1)"),
            std::string::npos);
  EXPECT_NE(server.Log().find("State " + std::to_string(b->StateId(kCalc)) + " created (total currently active 2)"),
            std::string::npos);

  // The answer is the number of states released, one on each network here; the argument 123 has no
  // influence.
  EXPECT_EQ(admin->Call(kMgmt, "KillAllIdState", {I(123)}), I(2));
  const std::string log = server.Log();
  EXPECT_EQ(Count(log, " released (total currently active "), 2u) << log;
  EXPECT_NE(log.find("released (total currently active 0)"), std::string::npos) << log;
  for (auto* c : {a.get(), b.get()}) {
    // Both clients still send their old state id. The server reports the loss instead of quietly
    // starting a new state, which would hide that the lists and settings are gone.
    const ERemoteError e = CallError(*c, kCalc, "NodeListGet", {I(1)});
    EXPECT_EQ(e.Code(), mw::code::StateLost);
    EXPECT_EQ(std::string(e.what()), "State lost.");
  }
  EXPECT_EQ(admin->Call(kMgmt, "KillAllIdState"), I(0));
  // A fresh state starts on network 1 again.
  a->SetStateId(kCalc, -1);
  // Entry 1 held node 2 in the released state; reading 0 shows that nothing of it was carried
  // over.
  EXPECT_EQ(a->Call(kCalc, "NodeListGet", {I(1)}), I(0));
  EXPECT_EQ(a->Call(kCalc, "OptimumAlpha"), D(server.Dm().Nets().Alpha(0)));
}

TEST(ServiceMgmt, ReloadIsRefusedWhileAStateIsBoundAndRunsAfterItsRelease) {
  TServiceServer server;
  auto admin = server.Connect();
  EXPECT_EQ(admin->Call(kMgmt, "RELOADNETWORK"), TVariant(static_cast<uint8_t>(1)));

  auto user = server.Connect();
  EXPECT_EQ(user->Call(kCalc, "SetNet", {I(2)}), TVariant(static_cast<uint8_t>(0)));
  // The state began on network 1 and moved, so the message has to name network 2, the one it is
  // bound to now.
  EXPECT_EQ(std::string(CallError(*admin, kMgmt, "RELOADNETWORK").what()), "Net 2 is currently in use. Please try later!");
  // The state still works on its network.
  EXPECT_EQ(user->Call(kCalc, "Route", {I(1), I(1)}), D(0.0));
  user->ReleaseState(kCalc);
  EXPECT_EQ(admin->Call(kMgmt, "RELOADNETWORK"), TVariant(static_cast<uint8_t>(1)));
  EXPECT_EQ(admin->Call(kBase, "NodeMax", {I(2)}), I(server.Reference(2).NodeMax()));
}

TEST(ServiceMgmt, AFailedReloadKeepsTheRunningNetworksServing) {
  TServiceServer server;
  auto admin = server.Connect();
  auto user = server.Connect();
  ASSERT_EQ(user->Call(kCalc, "NodeListSet", {I(1), I(2)}), I(0));  // a state on network 1
  user->ReleaseState(kCalc);

  // Network 2 can no longer be built from its folder.
  std::filesystem::remove(qxtest::PathOf(server.NetFolder(2) + qx::netformat::kAttributeFile));
  // No state is bound at this point, so the failure can come from building the network and not
  // from the in-use check.
  const std::string message = CallError(*admin, kMgmt, "RELOADNETWORK").what();
  EXPECT_NE(message.find("network 2"), std::string::npos) << message;

  // Network 1 is asked as well, since a failure on network 2 must not cost the others their
  // service.
  for (int n : {1, 2}) EXPECT_EQ(admin->Call(kBase, "NodeMax", {I(n)}), I(server.Reference(n).NodeMax())) << n;
  EXPECT_EQ(user->Call(kCalc, "SetNet", {I(2)}), TVariant(static_cast<uint8_t>(0)));
  EXPECT_EQ(user->Call(kCalc, "Route", {I(1), I(1)}), D(0.0));
  user->ReleaseState(kCalc);
  // The old network's change queue still takes changes.
  EXPECT_EQ(admin->Call(kMgmt, "CloseLink", {I(2), I(1), I(1536)}), I(0));
  // No state holds network 2 any more, so the change is applied at once and can be read back.
  EXPECT_EQ(admin->Call(kBase, "GetOpenStatus", {I(2), I(1)}), I(1536));
}

TEST(ServiceMgmt, ChangesWaitForTheStateThatUsesTheNetwork) {
  TServiceServer server;
  auto admin = server.Connect();
  auto user = server.Connect();
  const int32_t link = 3;
  const int32_t before = server.Reference(1).GetOpenStatus(link);
  // If the link already had status 1536, the checks before and after the release could not tell a
  // queued change from an applied one.
  ASSERT_NE(before, 1536);
  ASSERT_EQ(user->Call(kCalc, "NodeListLimit").Type(), TVarType::Int32);  // binds a state to network 1

  // Without the fourth argument the change is refused outright and not kept for later.
  EXPECT_EQ(std::string(CallError(*admin, kMgmt, "CloseLink", {I(1), I(link), I(1536)}).what()),
            "Net 1 is currently in use. Please try later!");
  // how 257 is how 1 (its low byte): queued while the state is bound.
  EXPECT_EQ(admin->Call(kMgmt, "CloseLink", {I(1), I(link), I(1536), I(257)}), I(0));
  // The 0 answered above means accepted, not applied: the old status stays visible while the state
  // is bound.
  EXPECT_EQ(admin->Call(kBase, "GetOpenStatus", {I(1), I(link)}), I(before));
  // Network 2 is free: applied at once.
  EXPECT_EQ(admin->Call(kMgmt, "SetLinkSpeed", {I(2), I(1), D(42.0)}), I(0));
  EXPECT_EQ(admin->Call(kBase, "GetLinkSpeed", {I(2), I(1)}), D(42.0));

  user->ReleaseState(kCalc);
  // No management call comes between the release and this read, so the release itself must have
  // let the queued change through.
  EXPECT_EQ(admin->Call(kBase, "GetOpenStatus", {I(1), I(link)}), I(1536));
  for (const char* f : {"CloseLink", "SetLinkSpeed", "SetLinkTime"})
    EXPECT_EQ(std::string(CallError(*admin, kMgmt, f, {I(3), I(1), I(0)}).what()), "Network not found.") << f;
  // An unknown network raises an error, whereas a bad link number comes back as an ordinary
  // negative result that the caller has to check.
  EXPECT_EQ(admin->Call(kMgmt, "SetLinkTime", {I(1), I(0), D(1.0)}), I(-30)) << "a bad link is the engine's code";
}

TEST(ServiceMgmt, CalcOptimumAlphaIsWhatNewStatesTake) {
  TServiceServer server;
  auto admin = server.Connect();
  for (int n : {1, 2}) {
    const TVariant alpha = admin->Call(kMgmt, "CalcOptimumAlpha", {I(n)});
    ASSERT_EQ(alpha.Type(), TVarType::Double);
    // Requests number the networks from 1 and Alpha from 0, so network 2 is Alpha(1). The
    // comparison is exact because the same value is expected, not a recalculated one.
    EXPECT_EQ(alpha.AsDouble(), server.Dm().Nets().Alpha(n - 1));
    // A new client in each pass makes sure that its state is created after the calculation.
    auto user = server.Connect();
    EXPECT_EQ(user->Call(kCalc, "SetNet", {I(n)}), TVariant(static_cast<uint8_t>(0)));
    EXPECT_EQ(user->Call(kCalc, "OptimumAlpha"), alpha);
  }
  EXPECT_EQ(std::string(CallError(*admin, kMgmt, "CalcOptimumAlpha", {I(7)}).what()), "Network 7 not found.");
}

}  // namespace
}  // namespace qxsvc
