// The request services on the QXCorvane3Ux program over TCP: a route equal to the engine's own,
// the file-transfer refusals, reloads and the release of every state.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/qxcalc.h"
#include "engine/qxnetformat.h"
#include "engine/qxnetwriter.h"
#include "host_process.h"
#include "middleware/qxclient.h"
#include "middleware/qxmwerrors.h"
#include "route_fixture.h"

namespace {

using namespace std::chrono_literals;
using qx::TVariant;
using qx::TVariantArray;

constexpr const char* kPassword = "services-secret";

TVariant I(int32_t v) { return TVariant(v); }

// Two fixture networks served by the program.
struct ServedNetworks {
  qxroute::NetSpec spec[2];
  qxroute::TestNet net[2];
  // Declared after net, so it is destroyed first: the process is gone before the networks whose
  // folders it serves.
  qxhost::HostProcess host;
  int port = qxhost::FreePort();

  ServedNetworks() {
    std::string ini = "[Transport1]\nBindIP=127.0.0.1\nBindPort=" + std::to_string(port) + "\n";
    ini += "[Network]\nNetmax=2\nGISFileDirectory=" + host.Folder() + "gis\n";
    std::filesystem::create_directories(host.Dir().Path() / "gis");
    for (int k = 0; k < 2; ++k) {
      spec[k] = qxroute::RandomSpec(31 + k, 50, 120, qx::XYKm, 9.0);
      qxroute::RandomAttributes(spec[k], 31 + k);
      qxroute::Build(net[k], spec[k]);
      EXPECT_EQ(qx::netwriter::WriteSpatialIndex(net[k].dir.Dir(), net[k].net), 0);
      // The ini counts networks from 1, the arrays from 0: net[0] is [Net1].
      ini += "[Net" + std::to_string(k + 1) + "]\nPath=" + net[k].dir.Dir() + "\nCoord=1\nUnit=0\nMode=1\n";
      for (const auto& [cls, v] : spec[k].speeds) ini += "Speed" + std::to_string(cls) + "=" + std::to_string(v) + "\n";
    }
    ini += "[Users]\n" + qxhost::UserLine("svc", kPassword) + "\n";
    host.WriteIni(ini);
    host.Start();
    // EXPECT and not ASSERT, which returns and so cannot be used in a constructor.
    EXPECT_TRUE(host.WaitListening(port)) << host.Output();
  }
  std::unique_ptr<qx::mw::TClient> Connect() {
    auto c = std::make_unique<qx::mw::TClient>();
    c->Connect(qxhost::ClientOptions(port, "svc", kPassword));
    return c;
  }
};

std::string ErrorOf(qx::mw::TClient& c, const std::string& service, const std::string& function,
                    const TVariantArray& args = {}) {
  try {
    c.Call(service, function, args);
  } catch (const qx::mw::ERemoteError& e) {
    return e.what();
  }
  // Differs from every text the tests look for, so a call that was not refused fails them.
  // Exceptions other than ERemoteError pass through.
  return "(no error)";
}

TEST(HostServices, RoutesEqualTheEngineOnTheSameFolder) {
  ServedNetworks s;
  auto client = s.Connect();
  for (int k : {0, 1}) {
    qx::TQXnetBase& net = s.net[k].n;
    // The state moves to the network and takes its stored weight; the engine's calculator the same.
    ASSERT_EQ(client->Call("QX_NETCALC", "SetNet", {I(k + 1)}), TVariant(uint8_t{0}));
    qx::TQXcalc calc;
    calc.SetNet(&net);
    calc.SetFastest();
    // The weight comes from the server, so that both searches run with the same one.
    calc.SetAlpha(static_cast<float>(client->Call("QX_NETCALC", "OptimumAlpha").AsDouble()));
    int checked = 0;
    // The start runs up from 1 in steps of 5 and the target down from the last node: with 50
    // nodes, 1 goes to 50, 6 to 45, and so on.
    for (int32_t a = 1; a <= net.NodeMax(); a += 5) {
      const int32_t b = net.NodeMax() + 1 - a;
      const float cost = calc.Route(a, b);
      // Compared before the skip below, so negative codes must agree too. Widening the float cost
      // to double is exact.
      EXPECT_EQ(client->Call("QX_NETCALC", "Route", {I(a), I(b)}), TVariant(static_cast<double>(cost))) << a << "->" << b;
      if (cost <= 0) continue;
      const int32_t count = calc.RouteFind(b);
      ASSERT_EQ(client->Call("QX_NETCALC", "RouteFind", {I(b)}), I(count));
      for (int32_t i = 1; i < count; ++i)
        EXPECT_EQ(client->Call("QX_NETCALC", "RouteGetLink", {I(i)}), I(calc.RouteGetLink(i))) << i;
      ++checked;
    }
    // Without enough routes that cost something, the link by link comparison would pass without
    // having run.
    EXPECT_GE(checked, 3) << "network " << k + 1;
  }
}

TEST(HostServices, FileTransferRefusesNamesOutsideTheOutputFolder) {
  ServedNetworks s;
  auto client = s.Connect();
  // Real files one level above gis: ../qxcorvane would reach them, so the refusal cannot be
  // mistaken for a missing file.
  qxtest::WriteText(s.host.Folder() + "qxcorvane.mif", "not for clients");
  qxtest::WriteText(s.host.Folder() + "qxcorvane.mid", "not for clients");
  const std::string ids[] = {"", ".", "..", "../qxcorvane", "..\\qxcorvane", s.host.Folder() + "qxcorvane", "C:x"};
  for (const std::string& id : ids) {
    EXPECT_NE(ErrorOf(*client, "QX_NETBASE", "GetFile", {I(0), TVariant(id)}).find("File identifier refused"),
              std::string::npos)
        << "'" << id << "'";
  }
  for (const char* ext : {"", "..", "/txt", "a\\b", "c:"}) {
    EXPECT_NE(ErrorOf(*client, "QX_NETBASE", "PutFile", {TVariant(ext), TVariant(qx::TBytes{1})}).find("File extension refused"),
              std::string::npos)
        << "'" << ext << "'";
  }
  const TVariant name = client->Call("QX_NETBASE", "PutFile", {TVariant("txt"), TVariant(qx::TBytes{0, 1, 2})});
  // The returned name is relative to gis. The zero byte at the front shows that the content is not
  // cut as text.
  EXPECT_EQ(qxtest::ReadBytes(s.host.Folder() + "gis/" + name.AsString()), (qx::TBytes{0, 1, 2}));
}

TEST(HostServices, ReloadsStatesAndTheirRelease) {
  ServedNetworks s;
  auto admin = s.Connect();
  auto user = s.Connect();
  ASSERT_EQ(user->Call("QX_NETCALC", "SetNet", {I(2)}), TVariant(uint8_t{0}));
  // One bound state on network 2 is enough to refuse the reload of both.
  EXPECT_EQ(ErrorOf(*admin, "QX_NETMGMT", "RELOADNETWORK"), "Net 2 is currently in use. Please try later!");
  EXPECT_EQ(admin->Call("QX_NETMGMT", "KillAllIdState"), I(1));
  // The client still sends the id of the killed state; it gets a new one only after SetStateId
  // with -1 below.
  EXPECT_EQ(ErrorOf(*user, "QX_NETCALC", "Route", {I(1), I(2)}), "State lost.");
  EXPECT_EQ(admin->Call("QX_NETMGMT", "RELOADNETWORK"), TVariant(uint8_t{1}));

  // A reload that cannot build network 1 leaves the running networks serving.
  std::filesystem::remove(qxtest::PathOf(s.net[0].dir.Dir() + qx::netformat::kAttributeFile));
  EXPECT_NE(ErrorOf(*admin, "QX_NETMGMT", "RELOADNETWORK").find("network 1"), std::string::npos);
  // The attribute file is gone from the folder, so this answer comes from the network already
  // loaded.
  EXPECT_EQ(admin->Call("QX_NETBASE", "NodeMax", {I(1)}), I(s.net[0].n.NodeMax()));
  user->SetStateId("QX_NETCALC", -1);
  // The new state was given no network by SetNet and still answers; a route from a node to itself
  // costs 0.
  EXPECT_EQ(user->Call("QX_NETCALC", "Route", {I(1), I(1)}), TVariant(0.0));
  s.host.Signal(SIGTERM);
  EXPECT_TRUE(s.host.Exited(60s));
  EXPECT_EQ(s.host.ExitCode(), 0);
}

}  // namespace
