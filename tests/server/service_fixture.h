// A route server in the test process: a program folder with qxcorvane.ini, two small road
// networks and a GIS output folder, the data module set up from it, listening on a free port of
// 127.0.0.1, and clients that log in over TCP.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "middleware/qxclient.h"
#include "middleware/qxscram.h"
#include "qxtest.h"
#include "route_fixture.h"
#include "server/qxdmmain.h"
#include "server/qxlog.h"

namespace qxsvc {

using namespace qx;
using mw::ERemoteError;
using mw::TClient;

inline const char* kUser = "planner";
inline const char* kPassword = "planner-secret";

class TServiceServer;

struct TServerOptions {
  // Runs once the networks and folders exist, before the server starts; returns more ini sections.
  std::function<std::string(TServiceServer&)> beforeStart;
  bool shortFilenames = false;
  std::string extraIni;  // more sections of qxcorvane.ini
  // Edits network n (1 or 2) before it is built; returns more keys of its section "Net<n>".
  std::function<std::string(int n, qxroute::NetSpec& spec)> netSpec;
};

class TServiceServer {
 public:
  explicit TServiceServer(const TServerOptions& options = {}) : options_(options) {
    // Two different networks, so that moving a state between them shows.
    spec1_ = qxroute::RandomSpec(11, 60, 150, XYKm, 10.0);
    qxroute::RandomAttributes(spec1_, 11);
    spec2_ = qxroute::RandomSpec(23, 40, 90, XYKm, 8.0);
    qxroute::RandomAttributes(spec2_, 23);
    std::string keys1, keys2;
    if (options.netSpec) {
      keys1 = options.netSpec(1, spec1_);
      keys2 = options.netSpec(2, spec2_);
    }
    qxroute::Build(net1_, spec1_);
    qxroute::Build(net2_, spec2_);
    // Snapping needs the spatial index, which the route fixture leaves out.
    for (auto* t : {&net1_, &net2_})
      EXPECT_EQ(netwriter::WriteSpatialIndex(t->dir.Dir(), t->net), 0);
    gis_ = program_.Dir() + "gis" + platform::PathDelimiter();
    platform::CreateDirectories(gis_);

    std::string ini = "[Server]\nUniqueIdentifier=ServiceTests\n";
    ini += "[Transport1]\nBindIP=127.0.0.1\nBindPort=0\n";
    ini += "[Network]\nNetmax=2\nGISFileDirectory=" + gis_ + "\n";
    ini += std::string("ShortFilenames=") + (options.shortFilenames ? "1" : "0") + "\n";
    ini += NetSection(1, net1_, spec1_) + keys1;
    ini += NetSection(2, net2_, spec2_) + keys2;
    ini += options.extraIni;
    if (options.beforeStart) ini += options.beforeStart(*this);
    ini += "[Users]\n" + mw::FormatUserLine(kUser, mw::MakeVerifier(kPassword, mw::kScramMinIterations), {}) + "\n";
    qxtest::WriteText(program_.File("qxcorvane.ini"), ini);

    logFile_ = program_.File("server.log");
    previousLog_ = ReplaceGlobalLog(std::make_unique<TLog>(logFile_, 2, true, 0));
    dm_ = std::make_unique<TdmMain>(program_.Dir());
    dm_->Server().Settings().loginFailDelayMs = 0;
    dm_->Server().SetActive(true);
  }
  ~TServiceServer() {
    dm_.reset();
    ReplaceGlobalLog(std::move(previousLog_));
  }

  std::unique_ptr<TClient> Connect() {
    auto c = std::make_unique<TClient>();
    mw::TClientOptions o;
    o.host = "127.0.0.1";
    o.port = dm_->Server().TransportPort(0);
    o.user = kUser;
    o.password = kPassword;
    o.clientLocation = "servicetests";
    o.callTimeoutMs = 60000;
    c->Connect(o);
    return c;
  }

  TdmMain& Dm() { return *dm_; }
  // The networks as the engine loads them outside the server: the reference for the answers.
  TQXnetBase& Reference(int n) { return n == 1 ? net1_.n : net2_.n; }
  std::string NetFolder(int n) const { return n == 1 ? net1_.dir.Dir() : net2_.dir.Dir(); }
  const std::string& Gis() const { return gis_; }
  std::string Log() const { return qxtest::ReadText(logFile_); }
  std::string Program() const { return program_.Dir(); }

 private:
  static std::string NetSection(int n, const qxroute::TestNet& t, const qxroute::NetSpec& s) {
    std::string sec = "[Net" + std::to_string(n) + "]\nPath=" + t.dir.Dir() + "\nCoord=1\nUnit=0\nMode=1\n";
    for (const auto& [cls, v] : s.speeds) sec += "Speed" + std::to_string(cls) + "=" + std::to_string(v) + "\n";
    return sec;
  }

  TServerOptions options_;
  qxtest::TempDir program_;
  qxroute::NetSpec spec1_, spec2_;
  qxroute::TestNet net1_, net2_;
  std::string gis_;
  std::string logFile_;
  std::unique_ptr<TLog> previousLog_;
  std::unique_ptr<TdmMain> dm_;
};

// The error a call ends with; fails the test when the call succeeds.
inline ERemoteError CallError(TClient& c, const std::string& service, const std::string& function,
                              const TVariantArray& args = {}) {
  try {
    const TVariant r = c.Call(service, function, args);
    ADD_FAILURE() << service << "." << function << " succeeded with " << r.Describe();
  } catch (const ERemoteError& e) {
    return e;
  }
  return ERemoteError(0, "");
}

inline TVariant I(int32_t v) { return TVariant(v); }
inline TVariant D(double v) { return TVariant(v); }
inline TVariant S(const std::string& v) { return TVariant(v); }

}  // namespace qxsvc
