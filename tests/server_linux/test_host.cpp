// QXCorvane3Ux end to end: the program started with an ini beside it, called over TCP with the
// client library; logins, signals and exit codes, set-up failures, the shutdown wait, and link
// changes by mode against a bound client state with their files through a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "host_process.h"
#include "middleware/qxclient.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;
using qx::TVariant;
using qx::TVariantArray;
using qxhost::HostProcess;

const char* kUser = "tester";
// Also searched for in the log by the login test, so it must be a text no log line holds by
// chance.
const char* kPassword = "correct horse battery";

// One server with its own folder and port. Call Write before Start, as the program reads the ini
// when it starts. Start can follow Stop in the same folder, which is how the restart tests keep
// the files of the first run. If a test leaves early, the destructor of host kills the process.
struct Served {
  HostProcess host;
  // Fixed before the ini is written, because the ini carries it; a restart uses the same one.
  int port = qxhost::FreePort();
  qxsrv::GridNet grid;

  // Names are appended straight to Folder(), which therefore has to end with a slash: k = 2 gives
  // net2/ below it.
  std::string NetDir(int k) const { return host.Folder() + "net" + std::to_string(k) + "/"; }
  // Writes `netCount` grid networks of n x n nodes and an ini serving them.
  void Write(int netCount = 1, int n = 4, const std::string& users = "", int level = 2) {
    std::string sections;
    for (int k = 1; k <= netCount; ++k) {
      std::filesystem::create_directories(qxtest::PathOf(NetDir(k)));
      qxsrv::WriteGrid(NetDir(k), n, grid);
      sections += qxsrv::NetSection(k, NetDir(k), "RoadFileID1=1");
    }
    std::filesystem::create_directories(qxtest::PathOf(host.Folder() + "gis"));
    host.WriteIni(qxsrv::IniText(netCount, sections, host.Folder() + "gis", port,
                                 "[Log]\nLoggingLevel=" + std::to_string(level) + "\n[Users]\n" + users + "\n"));
  }
  void Start(bool fromOwnFolder = false) {
    host.Start(fromOwnFolder);
    // An assertion leaves only the function it stands in, so callers wrap Start in
    // ASSERT_NO_FATAL_FAILURE to stop as well. The wait also ends when the process dies early, and
    // its output and log can then show why.
    ASSERT_TRUE(host.WaitListening(port)) << host.Output() << host.Log();
  }
  void Connect(qx::mw::TClient& c) { c.Connect(qxhost::ClientOptions(port, kUser, kPassword)); }
  // SIGTERM and the exit status.
  int Stop() {
    host.Signal(SIGTERM);
    // Exited collects the process and stores its status, so it has to come before ExitCode. After
    // a timeout the code is still -1 or that of the run before.
    EXPECT_TRUE(host.Exited(90s));
    return host.ExitCode();
  }
};

size_t Find(const std::string& text, const std::string& what, size_t from = 0) { return text.find(what, from); }

TEST(ServerHost, LogsInOnlyConfiguredUsers) {
  Served s;
  ASSERT_NO_FATAL_FAILURE(s.Write(1, 4, qxhost::UserLine(kUser, kPassword)));
  ASSERT_NO_FATAL_FAILURE(s.Start());
  {
    qx::mw::TClient c;
    s.Connect(c);
    EXPECT_EQ(c.ServerIdentifier(), "QXTest");
    EXPECT_EQ(c.Call("QX_NETBASE", "NodeMax", {TVariant(int32_t{1})}).AsInteger(), 16);
  }
  qx::mw::TClient wrong;
  EXPECT_THROW(wrong.Connect(qxhost::ClientOptions(s.port, kUser, "wrong")), qx::mw::ELoginError);
  qx::mw::TClient unknown;
  EXPECT_THROW(unknown.Connect(qxhost::ClientOptions(s.port, "nobody", kPassword)), qx::mw::ELoginError);
  EXPECT_EQ(s.Stop(), 0);
  const std::string log = s.host.Log();
  EXPECT_NE(Find(log, "INFO     : Users configured: 1"), std::string::npos);
  EXPECT_EQ(Find(log, kPassword), std::string::npos);
}

TEST(ServerHost, FindsItsIniBesideItselfFromAnyFolder) {
  for (bool ownFolder : {true, false}) {
    SCOPED_TRACE(ownFolder ? "./QXCorvane3Ux in its folder" : "full path from another folder");
    Served s;
    ASSERT_NO_FATAL_FAILURE(s.Write(1, 4, qxhost::UserLine(kUser, kPassword)));
    ASSERT_NO_FATAL_FAILURE(s.Start(ownFolder));
    qx::mw::TClient c;
    s.Connect(c);
    EXPECT_EQ(c.Call("QX_NETBASE", "NodeMax", {TVariant(int32_t{1})}).AsInteger(), 16);
    c.Close();
    EXPECT_EQ(s.Stop(), 0);
    // The logged path must be the full one even when the program was started as ./QXCorvane3Ux.
    EXPECT_NE(Find(s.host.Log(), "INFO     : Ini file path: " + s.host.Folder() + "qxcorvane.ini"), std::string::npos)
        << s.host.Log();
    EXPECT_FALSE(std::filesystem::exists(qxtest::PathOf(s.host.Folder() + "work/QXCorvane3Ux.log")));
  }
}

TEST(ServerHost, KeepsTheSecretOfUnknownUsersAcrossARestart) {
  Served s;
  ASSERT_NO_FATAL_FAILURE(s.Write(1, 4, qxhost::UserLine(kUser, kPassword)));
  const std::string secretFile = s.host.Folder() + "qxcorvane.secret";
  ASSERT_NO_FATAL_FAILURE(s.Start());
  EXPECT_EQ(s.Stop(), 0);
  const std::string secret = qxtest::ReadText(secretFile);
  // Only hex digits and line ends may occur. An empty file would pass this too, so the next check
  // asks for at least 64 characters, the hex form of 32 bytes.
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdefABCDEF\r\n"), std::string::npos) << secret;
  EXPECT_GE(secret.size(), 64u);
  struct stat st {};
  ASSERT_EQ(stat(secretFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_NO_FATAL_FAILURE(s.Start());
  EXPECT_EQ(s.Stop(), 0);
  // The second run has to take the secret from the file; had it made a new one, the text would
  // differ.
  EXPECT_EQ(qxtest::ReadText(secretFile), secret);
}

TEST(ServerHost, RefusesEveryLoginWithoutUsers) {
  Served s;
  ASSERT_NO_FATAL_FAILURE(s.Write(1, 4, ""));
  ASSERT_NO_FATAL_FAILURE(s.Start());
  qx::mw::TClient c;
  EXPECT_THROW(c.Connect(qxhost::ClientOptions(s.port, kUser, kPassword)), qx::mw::ELoginError);
  EXPECT_EQ(s.Stop(), 0);
  EXPECT_NE(Find(s.host.Log(), "WARNING  : No users in section Users: every request is refused."), std::string::npos);
}

TEST(ServerHost, SignalsAndTheirEnd) {
  struct Case {
    int signal;
    // As HostProcess reports it: the status of a normal exit, or 128 plus the signal number, so
    // 130 for SIGINT.
    int exitCode;
    bool shutdownLines;
  };
  // SIGTERM and SIGABRT stop the server in order; SIGINT ends it by the system's default action.
  for (const Case& c : {Case{SIGTERM, 0, true}, Case{SIGABRT, 0, true}, Case{SIGINT, 128 + SIGINT, false}}) {
    SCOPED_TRACE(c.signal);
    Served s;
    ASSERT_NO_FATAL_FAILURE(s.Write(1, 4, qxhost::UserLine(kUser, kPassword)));
    ASSERT_NO_FATAL_FAILURE(s.Start());
    s.host.Signal(c.signal);
    ASSERT_TRUE(s.host.Exited(30s));
    EXPECT_EQ(s.host.ExitCode(), c.exitCode);
    const std::string log = s.host.Log();
    const size_t down = Find(log, "INFO     : Service shutting down.");
    const size_t done = Find(log, "INFO     : Service shut down.");
    EXPECT_EQ(down != std::string::npos, c.shutdownLines) << log;
    EXPECT_EQ(done != std::string::npos, c.shutdownLines) << log;
    if (c.shutdownLines) {
      EXPECT_LT(down, done);
    }
    EXPECT_FALSE(qxhost::Listening(s.port));
    // The start-up lines come first, in order.
    const size_t build = Find(log, "INFO     : Build: 3.23.1");
    const size_t memory = Find(log, "INFO     : Memory Info: Total = ");
    const size_t done2 = Find(log, "INFO     : Done instantiating configured nets.");
    // A missing line is npos, the largest size_t. A missing first or second line thus fails one of
    // these comparisons, but a missing third one would pass, so it is checked on its own.
    EXPECT_LT(build, memory);
    EXPECT_LT(memory, done2);
    EXPECT_NE(done2, std::string::npos);
  }
}

TEST(ServerHost, SetUpFailureEndsWithoutListening) {
  struct Case {
    const char* name;
    std::string logLine;
  };
  // The names select the damage done below. A name changed here alone would leave the set-up
  // intact, and the server would start instead of failing.
  const std::vector<Case> cases = {
      {"no ini", "ERROR    : Missing or unaccessible configuration file!"},
      {"no networks", "ERROR    : No networks defined in configuration or no configuration file found!"},
      {"network folder without files", "ERROR    : Exception : Load of network 1 unsuccessful. Errorcode="},
      {"malformed user line", "ERROR    : Users: "},
      {"port taken", "ERROR    : Exception : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    const std::string name = c.name;
    ASSERT_NO_FATAL_FAILURE(s.Write(1, 4, name == "malformed user line" ? "tester=notaverifier" : qxhost::UserLine(kUser, kPassword)));
    int blocker = -1;
    if (name == "no ini") std::filesystem::remove(qxtest::PathOf(s.host.Folder() + "qxcorvane.ini"));
    if (name == "no networks") {
      std::string ini = qxtest::ReadText(s.host.Folder() + "qxcorvane.ini");
      // 8 is the length of the replaced Netmax=1. If the ini lacked it, find would give npos and
      // replace would throw, so the case cannot pass unchanged.
      ini.replace(ini.find("Netmax=1"), 8, "Netmax=0");
      s.host.WriteIni(ini);
    }
    if (name == "network folder without files") std::filesystem::remove(qxtest::PathOf(s.NetDir(1) + "link.bin"));
    if (name == "port taken") {
      blocker = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(s.port));
      ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(listen(blocker, 1), 0);
    }
    // Calls host.Start directly, since s.Start() would fail the test when nothing listens.
    s.host.Start();
    ASSERT_TRUE(s.host.Exited(60s));
    EXPECT_EQ(s.host.ExitCode(), 1);
    const std::string log = s.host.Log();
    EXPECT_NE(Find(log, c.logLine), std::string::npos) << log;
    // With the blocker open, Listening would reach the test's own socket, so the port is checked
    // only in the other cases.
    if (blocker >= 0) {
      close(blocker);
    } else {
      EXPECT_FALSE(qxhost::Listening(s.port));
    }
    EXPECT_NE(s.host.Output().find("QXCorvane3Ux:"), std::string::npos) << s.host.Output();
  }
}

TEST(ServerHost, ShutdownWaitsForRunningRequests) {
  // Plain Dijkstra searches across a grid of 250,000 nodes from several clients without pause:
  // when the signal comes, requests are running, and each of them must still get its answer.
  Served s;
  ASSERT_NO_FATAL_FAILURE(s.Write(1, 500, qxhost::UserLine(kUser, kPassword)));
  ASSERT_NO_FATAL_FAILURE(s.Start());
  std::atomic<int> answered{0}, refused{0}, started{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> clients;
  for (int k = 0; k < 4; ++k) {
    clients.emplace_back([&] {
      try {
        qx::mw::TClient c;
        s.Connect(c);
        // Opposite corners of the grid, 500 nodes a side at coordinates 0 to 499, make the
        // searches long. Element 1 of each answer is the node passed to Route.
        const TVariant a = c.Call("QX_NETBASE", "Coordinate2Node", {TVariant(int32_t{1}), TVariant(0.0), TVariant(0.0)});
        const TVariant b =
            c.Call("QX_NETBASE", "Coordinate2Node", {TVariant(int32_t{1}), TVariant(499.0), TVariant(499.0)});
        c.Call("QX_NETCALC", "SetShortest");
        c.Call("QX_NETCALC", "Alpha", {TVariant(0.0)});
        ++started;
        for (;;) {
          const TVariant cost = c.Call("QX_NETCALC", "Route", {a[1], b[1]});
          if (!(cost.AsDouble() > 0)) wrong = true;
          ++answered;
        }
      } catch (const qx::mw::EConnectionError&) {
        ++refused;  // the connection closed after the last answer
      } catch (const std::exception&) {
        ++refused;
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + 60s;
  while ((started < 4 || answered < 8) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  s.host.Signal(SIGTERM);
  // Joined before the next ASSERT: returning with a joinable std::thread would end the whole test
  // program.
  for (auto& t : clients) t.join();
  ASSERT_TRUE(s.host.Exited(90s));
  EXPECT_EQ(s.host.ExitCode(), 0);
  EXPECT_FALSE(wrong);
  const std::string log = s.host.Log();
  const size_t down = Find(log, "INFO     : Service shutting down.");
  const size_t done = Find(log, "INFO     : Service shut down.");
  ASSERT_NE(down, std::string::npos);
  ASSERT_NE(done, std::string::npos);
  // Every route the server began was answered before the second line, and some were still
  // running when the first was written.
  size_t calls = 0, responses = 0, finishedLate = 0;
  // Lines are compared by their byte offset in the log, the same measure as down and done. A last
  // line without a line end is taken up to the end of the text.
  for (size_t start = 0, end; start < log.size(); start = end + 1) {
    end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.find("function=Route(") == std::string::npos) continue;
    if (line.find("Service call") != std::string::npos) ++calls;
    if (line.find("Service response") != std::string::npos) {
      ++responses;
      EXPECT_LT(start, done);
      if (start > down) ++finishedLate;
    }
  }
  EXPECT_EQ(calls, responses);
  EXPECT_GT(finishedLate, 0u) << "no route was running at the signal";
}

TEST(ServerHost, LinkChangesByModeAgainstABoundStateAndThroughARestart) {
  Served s;
  ASSERT_NO_FATAL_FAILURE(s.Write(2, 4, qxhost::UserLine(kUser, kPassword)));
  ASSERT_NO_FATAL_FAILURE(s.Start());
  // Two clients: calc keeps network 2 in use while admin makes the changes and reads the times, so
  // the refusals come from another client's state.
  qx::mw::TClient calc, admin;
  s.Connect(calc);
  s.Connect(admin);
  // The route-calculation state is bound to network 2 from here on.
  calc.Call("QX_NETCALC", "SetNet", {TVariant(int32_t{2})});
  auto linkTime = [&](int net, int link) {
    return admin.Call("QX_NETBASE", "GetLinkTime", {TVariant(int32_t{net}), TVariant(int32_t{link})}).AsDouble();
  };
  auto setTime = [&](int net, int link, int how, std::string& error) {
    error.clear();
    try {
      return admin
          .Call("QX_NETMGMT", "SetLinkTime",
                {TVariant(int32_t{net}), TVariant(int32_t{link}), TVariant(10.0f + link), TVariant(int32_t{how})})
          .AsInteger();
    } catch (const qx::mw::ERemoteError& e) {
      // A refusal is told by its text; -999 only keeps the result apart from the 0 of success.
      error = e.what();
      return -999;
    }
  };
  struct Case {
    int net, how;
    const char* error;      // refused with this text, or ""
    bool now, onRelease;    // the time has changed at once / after the release
    bool persisted;
  };
  // With network 2 bound, modes 0 and 2 are refused and 1 and 3 wait for the release; modes 2 and
  // 3 also survive a restart if they were accepted. Mode 9 is accepted and changes nothing. The
  // row number gives the link, so a moved row also changes the file texts expected below.
  const std::vector<Case> cases = {
      {1, 0, "", true, true, false},
      {1, 1, "", true, true, false},
      {1, 2, "", true, true, true},
      {1, 3, "", true, true, true},
      {1, 9, "", false, false, false},
      {2, 0, "Net 2 is currently in use. Please try later!", false, false, false},
      {2, 1, "", false, true, false},
      {2, 2, "Net 2 is currently in use. Please try later!", false, false, false},
      {2, 3, "", false, true, true},
      {2, 9, "", false, false, false},
  };
  std::vector<double> before(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("net " + std::to_string(c.net) + ", how " + std::to_string(c.how));
    // Each case has its own link and its own new time, 10 + link, so no case can hide the result
    // of another: index 6 takes link 7 and the time 17.
    const int link = static_cast<int>(i) + 1;
    before[i] = linkTime(c.net, link);
    std::string error;
    const int r = setTime(c.net, link, c.how, error);
    EXPECT_EQ(error, c.error);
    if (error.empty()) {
      EXPECT_EQ(r, 0);
    }
    EXPECT_EQ(linkTime(c.net, link), c.now ? 10.0 + link : before[i]);
  }
  // Queued changes wait in the server, not in a file.
  EXPECT_FALSE(std::filesystem::exists(qxtest::PathOf(s.NetDir(2) + "linktime.txt")));
  calc.ReleaseState("QX_NETCALC");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const int link = static_cast<int>(i) + 1;
    EXPECT_EQ(linkTime(cases[i].net, link), cases[i].onRelease ? 10.0 + link : before[i]);
  }
  // Links 3 and 4 were set with modes 2 and 3, to 13 and 14. Links 1 and 2 changed in memory only,
  // and link 5 used mode 9.
  EXPECT_EQ(qxtest::ReadText(s.NetDir(1) + "linktime.txt"),
            "3  1.30000000000000E+0001\n4  1.40000000000000E+0001\n");
  // Link 7 has its new time by now, but mode 1 does not write it; link 8 was refused. Only link 9
  // with 19 is left.
  EXPECT_EQ(qxtest::ReadText(s.NetDir(2) + "linktime.txt"), "9  1.90000000000000E+0001\n");
  calc.Close();
  admin.Close();
  // Restarted, the server reads the persisted changes back; the others are gone.
  ASSERT_EQ(s.Stop(), 0);
  ASSERT_NO_FATAL_FAILURE(s.Start());
  qx::mw::TClient again;
  s.Connect(again);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const int link = static_cast<int>(i) + 1;
    const double t =
        again.Call("QX_NETBASE", "GetLinkTime", {TVariant(int32_t{cases[i].net}), TVariant(int32_t{link})}).AsDouble();
    // Link 7 is the telling case: 17 after the release, back to its first time after the restart.
    EXPECT_EQ(t, cases[i].persisted ? 10.0 + link : before[i]);
  }
  EXPECT_EQ(s.Stop(), 0);
}

}  // namespace
