// The Windows hosts' logic, run on every platform: the command-line switches, the service
// identity from the ini, the log lines and server switching of the service's handlers, and the
// captions, buttons and counter of the desktop window, against a fake server and a real one.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "middleware/qxclient.h"
#include "middleware/qxscram.h"
#include "qxtest.h"
#include "server/qxlog.h"
#include "server_fixture.h"
#include "server_windows/qxhoststate.h"

namespace {

using qx::host::TArgs;
namespace fs = std::filesystem;

// ---- switches

TEST(HostSwitches, SwitchValueTakesTheFirstMatchingArgument) {
  // An absent switch and one with nothing after its colon both give an empty string, so a caller
  // of GetSwitchValue cannot tell "/name" from "/name:".
  struct Case {
    TArgs args;
    std::string value;
  };
  const std::vector<Case> cases = {
      {{"-name:alpha"}, "alpha"},
      {{"/name:alpha"}, "alpha"},
      {{"\\name:alpha"}, "alpha"},
      {{"/NAME:Alpha"}, "Alpha"},  // name without regard to case, value as written
      {{"/NaMe:"}, ""},            // present but empty
      {{"/name:a:b"}, "a:b"},      // only the first colon separates
      {{"name:alpha"}, ""},        // no switch character
      {{"+name:alpha"}, ""},       // not a switch character
      {{"/name"}, ""},             // no colon
      {{"/names:alpha"}, ""},      // another switch
      {{"/nam:alpha"}, ""},
      {{"-other:x", "/name:second", "-name:third"}, "second"},
      {{"", "/", "/:x", "/name:last"}, "last"},  // empty and bare arguments are skipped
      {{}, ""},
  };
  for (const Case& c : cases) {
    // Prints the arguments with a failure, since the expectation line is the same for the whole
    // table.
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(qx::host::GetSwitchValue(c.args, "name"), c.value);
  }
  // The switch characters are the caller's.
  EXPECT_EQ(qx::host::GetSwitchValue({"-name:a", "#name:b"}, "name", "#"), "b");
}

// A match needs one switch character followed by the whole word and nothing else, in upper or
// lower case. "/UNINSTALL" counts as well, while "//INSTALL" and "/INSTALL:x" do not. The last row
// shows that the switch may stand behind other arguments.
TEST(HostSwitches, InstallSwitches) {
  struct Case {
    TArgs args;
    bool install;
  };
  const std::vector<Case> cases = {
      {{"/INSTALL"}, true},
      {{"-install"}, true},
      {{"\\Install"}, true},
      {{"/UNINSTALL"}, true},
      {{"-uninstall"}, true},
      {{"INSTALL"}, false},
      {{"//INSTALL"}, false},
      {{"/INSTALLX"}, false},
      {{"/INSTALL:x"}, false},
      {{"/REINSTALL"}, false},
      {{"/"}, false},
      {{}, false},
      {{"/name:INSTALL"}, false},
      {{"-name:svc", "/silent", "/install"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(qx::host::IsInstallSwitch(c.args), c.install);
  }
}

TEST(HostSwitches, ServiceSettingsFromIniAndNameSwitch) {
  qxtest::TempDir dir;
  const std::string ini = dir.File("qxcorvane.ini");
  // No file: the defaults.
  auto s = qx::host::ReadServiceSettings(ini, {});
  EXPECT_EQ(s.Name, "qxcorvane");
  EXPECT_EQ(s.DisplayName, "QX Corvane 3");
  EXPECT_EQ(s.Description, "<no description>");

  qxtest::WriteText(ini,
                    "[Server]\nservicename=routes\nservicedisplayname=Routes of the city\n"
                    "servicedescription=Answers the dispatchers' route requests\n");
  // Reads the same path that was missing a moment ago, so the settings must come from the file at
  // each call and not from a remembered first result.
  s = qx::host::ReadServiceSettings(ini, {});
  EXPECT_EQ(s.Name, "routes");
  EXPECT_EQ(s.DisplayName, "Routes of the city");
  EXPECT_EQ(s.Description, "Answers the dispatchers' route requests");
  // The switch wins over the ini, trimmed; a blank one does not.
  EXPECT_EQ(qx::host::ReadServiceSettings(ini, {"/name:  other "}).Name, "other");
  // The value is three spaces, which trimming turns into an empty string, so the name falls back
  // to "routes" from the ini.
  EXPECT_EQ(qx::host::ReadServiceSettings(ini, {"/name:   "}).Name, "routes");
  EXPECT_EQ(qx::host::ReadServiceSettings(ini, {"/install", "-NAME:third"}).Name, "third");
  // Other keys of the ini keep theirs when the name comes from the switch.
  EXPECT_EQ(qx::host::ReadServiceSettings(ini, {"/name:other"}).DisplayName, "Routes of the city");
}

// ---- handlers against a fake server

struct FakeState {
  // A failed attempt to listen is recorded here too, because the fake notes the call before it
  // throws.
  std::vector<bool> switches;  // every SetActive, in order
  bool active = false;
  // Affects switching on only; switching off still succeeds.
  bool failListen = false;
  uint64_t requests = 0;
  int destroyed = 0;
};

// Keeps its whole state in a FakeState owned by the test, so that the test can set the request
// count from outside and still read the switches and the destructor count after the host has freed
// the server. The FakeState must outlive the host, which is why the tests declare it first.
class FakeServer : public qx::host::THostServer {
 public:
  explicit FakeServer(FakeState& s) : s_(s) {}
  ~FakeServer() override { ++s_.destroyed; }
  void SetActive(bool on) override {
    s_.switches.push_back(on);
    // Throws before the assignment below, so a failed listen leaves the server inactive, as it
    // was.
    if (on && s_.failListen) throw std::runtime_error("Cannot listen on 0.0.0.0:3000: address in use");
    s_.active = on;
  }
  bool Active() const override { return s_.active; }
  uint64_t RequestCount() const override { return s_.requests; }
  uint16_t Port() const override { return 3000; }

 private:
  FakeState& s_;
};

// The factory holds a reference to the state, not a copy; a server it makes reports into the
// test's own FakeState.
qx::host::THostServerFactory FakeFactory(FakeState& s) {
  return [&s] { return std::make_unique<FakeServer>(s); };
}
qx::host::THostServerFactory FailingFactory() {
  // The return type is spelled out because a lambda that does nothing but throw would be deduced
  // to return void and would not fit the factory type.
  return []() -> std::unique_ptr<qx::host::THostServer> { throw std::runtime_error("No configuration found!"); };
}

// The log as plain lines (no time, no thread).
struct LogLines {
  // Declared before the other members so that it is destroyed after them: the destructor body
  // first puts the previous log back and drops the one writing here, then the folder is removed.
  qxtest::TempDir dir;
  std::unique_ptr<qx::TLog> previous;
  // Swaps the log of the whole process, so the tests that use this declare it before the host; the
  // host is then destroyed while this log is still in place.
  LogLines() { previous = qx::ReplaceGlobalLog(std::make_unique<qx::TLog>(dir.File("host.log"), 1, true, -1)); }
  ~LogLines() { qx::ReplaceGlobalLog(std::move(previous)); }
  // Returns the lines added since the last call. It reads the whole file again and cuts off the
  // first `seen` lines: after a Take of 3 lines, a file of 5 gives the last 2, and `seen` becomes
  // 5. The file is read while the log is open, so the checks rely on lines having reached it when
  // a host call returns.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    const std::string text = qxtest::ReadText(dir.File("host.log"));
    size_t b = 0;
    while (b < text.size()) {
      size_t e = text.find("\r\n", b);
      // A last line without CR LF is still taken; b then moves past the end of the text and the
      // loop stops.
      if (e == std::string::npos) e = text.size();
      out.push_back(text.substr(b, e - b));
      b = e + 2;
    }
    // The minimum keeps the erase within the vector should the file hold fewer lines than were
    // already taken.
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(seen, out.size())));
    // At this point `out` holds just the new lines, so adding its size brings `seen` to the total.
    seen += out.size();
    return out;
  }
  size_t seen = 0;
};

using Lines = std::vector<std::string>;

TEST(ServiceHost, HandlersSwitchTheServerAndLogInOrder) {
  LogLines log;
  FakeState s;
  qx::host::TServiceHost svc(FakeFactory(s));

  EXPECT_TRUE(svc.Start());
  // Called after Start, as ExecuteEnd is called after Stop; they add the "running" and "finishing"
  // lines but no entry to the server's switches.
  svc.ExecuteBegin();
  EXPECT_EQ(log.Take(),
            (Lines{"INFO     : Service starting.", "INFO     : Service started.", "INFO     : Service running."}));
  EXPECT_TRUE(svc.Listening());

  EXPECT_TRUE(svc.Pause());
  EXPECT_EQ(log.Take(), (Lines{"INFO     : Service pausing.", "INFO     : Service paused."}));
  EXPECT_FALSE(svc.Listening());
  EXPECT_TRUE(svc.Continue());
  EXPECT_EQ(log.Take(), (Lines{"INFO     : Service resuming.", "INFO     : Service resumed."}));
  EXPECT_TRUE(svc.Listening());

  EXPECT_TRUE(svc.Stop());
  svc.ExecuteEnd();
  EXPECT_EQ(log.Take(),
            (Lines{"INFO     : Service stopping.", "INFO     : Service stopped.", "INFO     : Service finishing."}));
  // Start and Continue each switched the server on, Pause and Stop each switched it off, with no
  // repeated call in between.
  EXPECT_EQ(s.switches, (std::vector<bool>{true, false, true, false}));
  // Stop frees the data module; Shutdown does not.
  EXPECT_EQ(s.destroyed, 1);
  EXPECT_FALSE(svc.HasServer());
}

TEST(ServiceHost, ShutdownSwitchesOffAndKeepsTheDataModule) {
  LogLines log;
  FakeState s;
  {
    qx::host::TServiceHost svc(FakeFactory(s));
    svc.Start();
    // Drops the lines of Start, so that the next Take holds those of Shutdown alone.
    log.Take();
    svc.Shutdown();
    EXPECT_EQ(log.Take(), (Lines{"INFO     : Service shutting down.", "INFO     : Service shut down."}));
    EXPECT_EQ(s.switches, (std::vector<bool>{true, false}));
    EXPECT_EQ(s.destroyed, 0);
    EXPECT_TRUE(svc.HasServer());
  }
  // The inner block has ended, so the one destruction comes from the host's own destructor.
  EXPECT_EQ(s.destroyed, 1);
}

TEST(ServiceHost, FailedSetUpStillStartsAndSaysWhyInTheLog) {
  LogLines log;
  qx::host::TServiceHost svc(FailingFactory());
  EXPECT_TRUE(svc.Start());
  const Lines start = log.Take();
  ASSERT_EQ(start.size(), 3u);
  // rfind with position 0 tests for a prefix; whatever follows the semicolon is left unchecked.
  // This line comes before "Service starting.", so the server is made before Start writes its
  // first line.
  EXPECT_EQ(start[0].rfind("ERROR    : Server set-up failed: No configuration found!;", 0), 0u) << start[0];
  EXPECT_EQ(start[1], "INFO     : Service starting.");
  EXPECT_EQ(start[2], "INFO     : Service started.");
  EXPECT_FALSE(svc.Listening());
  // Every later control still answers with its lines.
  EXPECT_TRUE(svc.Pause());
  EXPECT_TRUE(svc.Continue());
  svc.Shutdown();
  EXPECT_TRUE(svc.Stop());
  EXPECT_EQ(log.Take(),
            (Lines{"INFO     : Service pausing.", "INFO     : Service paused.", "INFO     : Service resuming.",
                   "INFO     : Service resumed.", "INFO     : Service shutting down.", "INFO     : Service shut down.",
                   "INFO     : Service stopping.", "INFO     : Service stopped."}));
}

TEST(ServiceHost, ListenFailureIsLoggedBetweenTheLines) {
  LogLines log;
  FakeState s;
  s.failListen = true;
  qx::host::TServiceHost svc(FakeFactory(s));
  svc.Start();
  EXPECT_EQ(log.Take(), (Lines{"INFO     : Service starting.",
                               "ERROR    : Exception : Cannot listen on 0.0.0.0:3000: address in use",
                               "INFO     : Service started."}));
  EXPECT_FALSE(svc.Listening());
}

// ---- desktop window

struct ViewCase {
  std::string caption;
  bool listen, stopListen;
};
void ExpectView(const qx::host::TWindowHost& w, const ViewCase& v) {
  EXPECT_EQ(w.View().Caption, v.caption);
  EXPECT_EQ(w.View().ListenEnabled, v.listen);
  EXPECT_EQ(w.View().StopListenEnabled, v.stopListen);
}
// In both views exactly one button is enabled. The caption is compared whole, version number
// included, so a new version needs both constants changed.
const ViewCase kNotListening{"QX Corvane 3.23.1 - Not listening", true, false};
const ViewCase kListening{"QX Corvane 3.23.1 - Listening", false, true};

TEST(WindowHost, ButtonsSwitchTheServerAndTheCaption) {
  LogLines log;
  FakeState s;
  qx::host::TWindowHost w(FakeFactory(s));
  w.FormCreate();
  ExpectView(w, kNotListening);
  EXPECT_TRUE(s.switches.empty());  // the window opens not listening
  EXPECT_EQ(w.View().Counter, "0");

  w.ListenClick();
  ExpectView(w, kListening);
  w.StopListenClick();
  ExpectView(w, kNotListening);
  w.ListenClick();
  ExpectView(w, kListening);
  EXPECT_EQ(s.switches, (std::vector<bool>{true, false, true}));
  // Unlike the service host, the window writes no log lines for a successful switch.
  EXPECT_TRUE(log.Take().empty());
}

TEST(WindowHost, CounterFollowsTheServerUntilTheWindowCloses) {
  FakeState s;
  qx::host::TWindowHost w(FakeFactory(s));
  w.FormCreate();
  // 4294967296 is one more than 32 bits can hold and 18446744073709551615 is the largest 64-bit
  // value, so a counter narrowed or made signed on the way to the text would fail.
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{17}, uint64_t{4294967296}, uint64_t{18446744073709551615u}}) {
    s.requests = n;
    w.TimerTick();
    EXPECT_EQ(w.View().Counter, std::to_string(n));
  }
  // A new count that must not appear: the tick after FormClose leaves the last value of the loop
  // in place.
  s.requests = 3;
  w.FormClose();
  EXPECT_FALSE(w.View().TimerEnabled);
  w.TimerTick();
  EXPECT_EQ(w.View().Counter, "18446744073709551615");
}

TEST(WindowHost, FailedListenOrSetUpLeavesTheWindowNotListening) {
  {
    LogLines log;
    FakeState s;
    s.failListen = true;
    qx::host::TWindowHost w(FakeFactory(s));
    w.FormCreate();
    w.ListenClick();
    ExpectView(w, kNotListening);
    EXPECT_EQ(log.Take(), (Lines{"ERROR    : Exception : Cannot listen on 0.0.0.0:3000: address in use"}));
  }
  {
    LogLines log;
    qx::host::TWindowHost w(FailingFactory());
    w.FormCreate();
    ExpectView(w, kNotListening);
    EXPECT_FALSE(w.HasServer());
    // Without a server this click logs one error and changes nothing. StopListenClick and
    // TimerTick below log nothing, which gives the two lines expected at the end.
    w.ListenClick();
    ExpectView(w, kNotListening);
    w.StopListenClick();
    ExpectView(w, kNotListening);
    w.TimerTick();
    EXPECT_EQ(w.View().Counter, "0");
    const Lines lines = log.Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("ERROR    : Server set-up failed: No configuration found!;", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("ERROR    : Cannot listen:", 0), 0u) << lines[1];
  }
}

// ---- the window over a real data module: "Listen" lets a client in, "Don't listen" keeps it out,
// the counter counts its requests.

const char* kUser = "desk";
const char* kPassword = "desk-secret";

TEST(WindowHost, RealServerAnswersOnlyWhileListening) {
  LogLines log;
  qxtest::TempDir dir;
  qxsrv::GridNet grid;
  // The folder must exist before WriteGrid puts the net's files into it.
  fs::create_directories(qxtest::PathOf(dir.Dir() + "net1"));
  fs::create_directories(qxtest::PathOf(dir.Dir() + "gis"));
  // The 9 expected from NodeMax further down belongs to this grid written with size 3.
  qxsrv::WriteGrid(dir.Dir() + "net1/", 3, grid);
  qxtest::WriteText(
      dir.File("qxcorvane.ini"),
      qxsrv::IniText(1, qxsrv::NetSection(1, dir.Dir() + "net1/"), dir.Dir() + "gis/", 0,
                     "[Users]\n" + qx::mw::FormatUserLine(kUser, qx::mw::MakeVerifier(kPassword, 4096), {}) + "\n"));
  const std::string folder = dir.Dir();
  // A plain pointer to the server that the window host owns, filled in by the factory. It gives
  // the test the port, which the view does not show, and may be used only while the host keeps the
  // server.
  qx::host::THostServer* server = nullptr;
  qx::host::TWindowHost w([&] {
    auto s = qx::host::CreateDataModuleServer(folder);
    server = s.get();
    return s;
  });
  w.FormCreate();
  // Stops the test if the set-up failed, before the pointer is used on the next line.
  ASSERT_TRUE(w.HasServer());
  EXPECT_FALSE(server->Active());

  // Opens a new connection and logs in for each call, so it tests whether a client gets in now and
  // not whether an older session goes on.
  auto call = [&](uint16_t port) {
    qx::mw::TClientOptions o;
    o.port = port;
    o.user = kUser;
    o.password = kPassword;
    qx::mw::TClient c;
    c.Connect(o);
    const int32_t nodes = c.Call("QX_NETBASE", "NodeMax", {qx::TVariant(int32_t{1})}).AsInteger();
    c.Close();
    return nodes;
  };

  w.ListenClick();
  ExpectView(w, kListening);
  // Read after listening has begun and kept in a variable, so that the last check tries the very
  // port that answered before.
  const uint16_t port = server->Port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(call(port), 9);
  EXPECT_EQ(call(port), 9);
  w.TimerTick();
  // A lower bound, so requests counted beyond the two NodeMax calls do not fail the test.
  EXPECT_GE(std::stoull(w.View().Counter), 2u);

  w.StopListenClick();
  ExpectView(w, kNotListening);
  // Accepts a failure at any step, be it connecting, logging in or calling.
  EXPECT_THROW(call(port), std::exception);
}

}  // namespace
