// The data module: its set-up lines, the expiry of GIS output files, output file names, the
// request and response logging, and the shared operations of the services.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "middleware/qxclient.h"
#include "server/qxdmmain.h"
#include "server/qxlog.h"
#include "engine/qxmain2.h"
#include "middleware/qxscram.h"
#include "qxtest.h"
#include "server_fixture.h"

namespace {

using qx::TVariant;
namespace fs = std::filesystem;

const char* kUser = "logger";
// A text that cannot turn up in a log by chance, since the last test searches the log for it.
const char* kPassword = "do-not-log-me";

// Redirects the global log to a scratch file for as long as the object lives. Declare it before
// the data module: it then catches the set-up lines and is still in place while the module is torn
// down.
struct LogCapture {
  qxtest::TempDir dir;
  std::unique_ptr<qx::TLog> previous;
  explicit LogCapture(int level) {
    previous = qx::ReplaceGlobalLog(std::make_unique<qx::TLog>(dir.File("test.log"), level, true, -1));
  }
  // Restores the former log. The test's log is destroyed in this statement, before the member dir
  // removes the folder that holds its file.
  ~LogCapture() { qx::ReplaceGlobalLog(std::move(previous)); }
  std::string Text() const { return qxtest::ReadText(dir.File("test.log")); }
};

// A program folder with one grid network and an ini; `server` keys go to section Server,
// `network` keys to section Network.
struct Program {
  qxtest::TempDir dir;
  qxsrv::GridNet grid;
  // Ends with a slash, so file names can be appended directly.
  std::string Gis() const { return dir.Dir() + "gis/"; }
  // Creates the folders, the network and the ini on disk; it must run before a TdmMain is built on
  // the folder. Tests that need a broken set-up call it first and then remove single parts.
  void Write(const std::string& server = "", const std::string& network = "") {
    fs::create_directories(qxtest::PathOf(dir.Dir() + "net1"));
    fs::create_directories(qxtest::PathOf(Gis()));
    // A side of 4 gives 16 nodes. Later tests rely on that number and on node 999 not existing.
    qxsrv::WriteGrid(dir.Dir() + "net1/", 4, grid);
    // Port 0 lets the system choose a free port, so a client has to ask the running server for the
    // real one. The Users section lets kUser log in.
    std::string ini = qxsrv::IniText(1, qxsrv::NetSection(1, dir.Dir() + "net1/"), Gis(), 0,
                                     "[Users]\n" + qx::mw::FormatUserLine(kUser, qx::mw::MakeVerifier(kPassword, 4096), {}) + "\n");
    // Puts the caller's keys directly behind the section header, here 9 characters long and 10 for
    // Network below. They thus stand before the keys IniText wrote, and the first of two equal
    // keys counts: Netmax=0 overrides the Netmax=1 that follows.
    ini.replace(ini.find("[Server]\n"), 9, "[Server]\n" + server + "\n");
    ini.replace(ini.find("[Network]\n"), 10, "[Network]\n" + network + "\n");
    qxtest::WriteText(dir.File("qxcorvane.ini"), ini);
  }
};

size_t Pos(const std::string& text, const std::string& what) { return text.find(what); }

TEST(DataModule, SetUpWritesItsLinesInOrder) {
  struct Case {
    std::string serverKeys;
    std::string maskLine;
  };
  // A missing affinity setting and an explicit 0 are both reported as mask 1, while 6 is reported
  // as it stands.
  for (const Case& c : {Case{"", "Server affinity mask: 1"}, Case{"CPUAffinityMask=0", "Server affinity mask: 1"},
                        Case{"CPUAffinityMask=6", "Server affinity mask: 6"}}) {
    SCOPED_TRACE(c.serverKeys);
    LogCapture log(1);
    Program p;
    p.Write(c.serverKeys);
    {
      // The inner block ends the module's life before the log is read.
      qx::TdmMain dm(p.dir.Dir());
      EXPECT_NE(dm.Server().FindService("QX_NETCALC"), nullptr);
      EXPECT_NE(dm.Server().FindService("INVENTORY"), nullptr);
      // Compares addresses: the shared functions must return the module's own objects, not copies.
      EXPECT_EQ(&qx::GetNets(dm.Server()), &dm.Nets());
      EXPECT_EQ(&qx::GetConfigurations(dm.Server()), &dm.Configurations());
    }
    const std::string text = log.Text();
    const std::vector<std::string> lines = {
        "INFO     : Number of networks in configuration: 1",
        "INFO     : Instantiating configured nets.. may take a while on large nets...",
        "INFO     : Done instantiating configured nets.",
        "INFO     : Server unique identifier: QXTest",
#ifdef _WIN32
        "INFO     : Server statistics: Disabled",
#else
        "INFO     : Server statistics: Disabled on Linux",
#endif
        "INFO     : " + c.maskLine,
        "INFO     : Server Transport 1: 127.0.0.1:0 STANDARD",
        "WARNING  : Server Transport 2: Disabled",
        "INFO     : Users configured: 1",
    };
    // Each search starts at the place of the last line found, which turns the list into a check of
    // order. A missing line leaves the position alone, so the lines after it are still tested.
    size_t last = 0;
    for (const std::string& line : lines) {
      const size_t at = text.find(line, last);
      EXPECT_NE(at, std::string::npos) << line << "\n" << text;
      if (at != std::string::npos) last = at;
    }
  }
}

TEST(DataModule, FailedSetUpRaisesAfterItsLogLine) {
  struct Case {
    const char* name;
    // The message is compared as a prefix, because some texts end in a varying error code. An
    // empty prefix matches any message, which leaves the text open for the missing output folder.
    std::string logLine, message;
  };
  const std::vector<Case> cases = {
      {"no ini", "ERROR    : Missing or unaccessible configuration file!", "Configuration file not found or accessible!"},
      {"no networks", "ERROR    : No networks defined in configuration or no configuration file found!",
       "No configuration found!"},
      {"output folder missing", "ERROR    : Loading configurations unsuccessful: ", ""},
      {"network missing", "ERROR    : Exception : Load of network 1 unsuccessful. Errorcode=",
       "Load of network 1 unsuccessful. Errorcode="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(1);
    Program p;
    const std::string name = c.name;
    p.Write("", name == "no networks" ? "Netmax=0" : "");
    // The parts are removed after Write, each removal making a different step of the set-up fail.
    if (name == "no ini") fs::remove(qxtest::PathOf(p.dir.File("qxcorvane.ini")));
    if (name == "output folder missing") fs::remove(qxtest::PathOf(p.Gis()));
    if (name == "network missing") fs::remove(qxtest::PathOf(p.dir.Dir() + "net1/node.bin"));
    try {
      // All of the set-up happens in the constructor, so a failure leaves no module behind and the
      // exception arrives here.
      qx::TdmMain dm(p.dir.Dir());
      ADD_FAILURE() << "set-up went through";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
    }
    EXPECT_NE(Pos(log.Text(), c.logLine), std::string::npos) << log.Text();
  }
}

TEST(DataModule, GarbageCollectionDeletesOnlyExpiredOutputFiles) {
  Program p;
  p.Write("", "GISFileExpiration=1800");
  qx::TdmMain dm(p.dir.Dir());
  // One common instant for all files, so that their ages differ by exactly the seconds given.
  const auto now = fs::file_time_type::clock::now();
  auto make = [&](const std::string& name, int ageSeconds) {
    qxtest::WriteText(p.Gis() + name, "x");
    // The time is set after writing, as writing would make the file new again.
    fs::last_write_time(qxtest::PathOf(p.Gis() + name), now - std::chrono::seconds(ageSeconds));
  };
  // One second over the limit of 1800 is enough for deletion. The 1790 used below leaves ten
  // seconds for the test itself to run before that file would expire.
  make("QX_AAAAA.mif", 1801);
  make("QX_AAAAA.mid", 4000);
  make("QX_AAAAB.mif", 1790);
  make("QX_20260101000000_AAAAAAAAAA.kml", 100000);
  // Far too old, but without the QX_ prefix, so it does not count as an output file.
  make("other.mif", 100000);
  fs::create_directories(qxtest::PathOf(p.Gis() + "QX_folder"));
  std::error_code ec;  // folders' times cannot be set everywhere; a new folder is kept all the same
  fs::last_write_time(qxtest::PathOf(p.Gis() + "QX_folder"), now - std::chrono::seconds(100000), ec);
#ifndef _WIN32
  // A link named like an output file is never followed nor removed, whatever it points to.
  make("target.txt", 100000);
  fs::create_symlink(qxtest::PathOf(p.Gis() + "target.txt"), qxtest::PathOf(p.Gis() + "QX_link.mif"));
#endif
  dm.DeleteExpiredGISFiles();
  // Asks for the status of the entry itself without following links, so a link is judged by its
  // own presence and not by that of its target.
  auto exists = [&](const std::string& name) { return fs::exists(fs::symlink_status(qxtest::PathOf(p.Gis() + name))); };
  EXPECT_FALSE(exists("QX_AAAAA.mif"));
  EXPECT_FALSE(exists("QX_AAAAA.mid"));
  EXPECT_FALSE(exists("QX_20260101000000_AAAAAAAAAA.kml"));
  EXPECT_TRUE(exists("QX_AAAAB.mif"));
  EXPECT_TRUE(exists("other.mif"));
  EXPECT_TRUE(exists("QX_folder"));
#ifndef _WIN32
  EXPECT_TRUE(exists("QX_link.mif"));
  EXPECT_TRUE(exists("target.txt"));
#endif
}

TEST(DataModule, GarbageCollectionKeepsFilesAtTheExpiryAndWhenSwitchedOff) {
  // With 1800 the file lies right at the limit. With 0 and -5 clean-up is off; taken as real
  // limits, these values would delete the half-hour-old file.
  for (int expiration : {1800, 0, -5}) {
    SCOPED_TRACE(expiration);
    Program p;
    p.Write("", "GISFileExpiration=" + std::to_string(expiration));
    qx::TdmMain dm(p.dir.Dir());
    const std::string f = p.Gis() + "QX_AAAAC.mif";
    qxtest::WriteText(f, "x");
    // 1800 s old: not more than the expiry (the age is counted in whole seconds). Windows sets
    // file times in whole seconds here, which can age the file by up to one more second.
#ifdef _WIN32
    const auto age = std::chrono::milliseconds(1799000);
#else
    // 1800.2 seconds count as 1800 whole seconds, which is not more than the limit. This leaves
    // about 0.8 seconds until the clean-up runs.
    const auto age = std::chrono::milliseconds(1800200);
#endif
    fs::last_write_time(qxtest::PathOf(f), fs::file_time_type::clock::now() - age);
    dm.DeleteExpiredGISFiles();
    EXPECT_TRUE(fs::exists(qxtest::PathOf(f)));
  }
}

TEST(DataModule, CounterLetters) {
  // The number is written in base 26 with A as zero, padded with A to the given width. 27 is 1*26
  // + 1, so AAABB; 703 is 676 + 26 + 1, so BBB. The width is a minimum: 11881376 is 26 to the
  // fifth and needs a sixth letter. Negative numbers give the same as 0.
  const std::vector<std::tuple<int64_t, int32_t, std::string>> cases = {
      {0, 5, "AAAAA"}, {1, 5, "AAAAB"}, {25, 5, "AAAAZ"}, {26, 5, "AAABA"}, {27, 5, "AAABB"},
      {11881375, 5, "ZZZZZ"}, {11881376, 5, "BAAAAA"}, {0, 10, "AAAAAAAAAA"}, {703, 1, "BBB"}, {-4, 3, "AAA"},
  };
  for (const auto& [v, w, text] : cases) EXPECT_EQ(qx::CounterToLetters(v, w), text) << v;
}

TEST(DataModule, ShortOutputNamesSkipFilesOfAnEarlierRun) {
  Program p;
  p.Write("", "ShortFilenames=1");
  qx::TdmMain dm(p.dir.Dir());
  qxtest::WriteText(p.Gis() + "QX_AAAAA.mif", "earlier run");
  // A name counts as taken whatever the extension of the existing file, here .TAB instead of .mif.
  qxtest::WriteText(p.Gis() + "QX_AAAAC.TAB", "earlier run");
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    std::string full, name;
    qx::NewGISFileName(dm.Server(), full, name);
    EXPECT_EQ(full, p.Gis() + name);
    names.push_back(name);
  }
  // A and C are occupied by the earlier files, so three calls give B, D and E. No file is created
  // between the calls, so it is the advancing counter that keeps B from being handed out twice.
  EXPECT_EQ(names, (std::vector<std::string>{"QX_AAAAB", "QX_AAAAD", "QX_AAAAE"}));
  EXPECT_EQ(qxtest::ReadText(p.Gis() + "QX_AAAAA.mif"), "earlier run");
}

TEST(DataModule, LongOutputNamesAreDistinctUnderConcurrentRequests) {
  Program p;
  p.Write();
  qx::TdmMain dm(p.dir.Dir());
  // One list per thread, created before the threads start, so they can append without a lock and
  // their references stay valid.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&dm, &g] {
      for (int i = 0; i < 200; ++i) {
        std::string full, name;
        qx::NewGISFileName(dm.Server(), full, name);
        g.push_back(name);
      }
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& g : got)
    for (const std::string& n : g) {
      // The name consists of QX_, 14 characters, an underscore and 10 letters, 28 in all. A wrong
      // length ends the test here, before the fixed positions 17 and 18 are used.
      ASSERT_EQ(n.size(), 3u + 14 + 1 + 10) << n;
      EXPECT_EQ(n.substr(0, 3), "QX_");
      EXPECT_EQ(n[17], '_');
      // Keeps the last ten letters alone, so the 14 characters in the middle cannot hide a
      // repeated counter. Four threads with 200 names each must give 800 different endings.
      all.insert(n.substr(18));
    }
  EXPECT_EQ(all.size(), 800u);
}

TEST(DataModule, ResultCheckOfTheResponseLog) {
  using A = qx::TVariantArray;
  struct Case {
    const char* function;
    TVariant result;
    bool flagged;
    std::string text;
  };
  // A negative number or a false is flagged, and for an array the first element decides. The text
  // differs by form: a single number comes with its error message, an array starting with a
  // negative number gives the bare number. RouteGetLink is exempt in any spelling of its case, as
  // its -17 is not flagged, and an empty array passes.
  const std::vector<Case> cases = {
      {"RouteMaxCost", TVariant(-10.0), true, "-10 (" + qx::TQXnetBase::ErrorMsg(-10) + ")"},
      {"Route", TVariant(12.5), false, ""},
      {"NodeMax", TVariant(int32_t{-30}), true, "-30 (" + qx::TQXnetBase::ErrorMsg(-30) + ")"},
      {"RouteGetLink", TVariant(A{TVariant(int32_t{-17})}), false, ""},
      {"routegetlink", TVariant(A{TVariant(int32_t{-17})}), false, ""},
      {"Coordinate2Node", TVariant(A{TVariant(int32_t{-17}), TVariant(int32_t{0})}), true, "-17"},
      {"X", TVariant(A{TVariant(false)}), true, "False (" + qx::TQXnetBase::ErrorMsg(0) + ")"},
      {"X", TVariant(A{TVariant(true)}), false, ""},
      {"X", TVariant(false), true, "False"},
      {"X", TVariant(A{TVariant("text")}), false, ""},
      {"X", TVariant(A{}), false, ""},
      {"X", TVariant(1e38), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.result.Describe());
    std::string text;
    EXPECT_EQ(qx::FunctionResultFlagged(c.function, c.result, text), c.flagged);
    // The text has a meaning for flagged results alone.
    if (c.flagged) {
      EXPECT_EQ(text, c.text);
    }
  }
  // Created after the table, so the captured log holds just what the call below writes. A text
  // result is not flagged, but it leaves a warning with the function's name.
  LogCapture log(1);
  std::string text;
  EXPECT_FALSE(qx::FunctionResultFlagged("GetFileName", TVariant("QX_AAAAA"), text));
  EXPECT_NE(Pos(log.Text(), "WARNING  : Function result is neither a numeric nor an array of numeric (GetFileName)"),
            std::string::npos);
}

TEST(DataModule, SharedOperationsRaiseTheirTexts) {
  // A server without a data module behind it has no networks or configuration to share, so both
  // functions must raise.
  qx::mw::TServer bare;
  EXPECT_THROW(qx::GetNets(bare), std::runtime_error);
  try {
    qx::GetConfigurations(bare);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Network pool not defined.");
  }
  Program p;
  p.Write();
  qx::TdmMain dm(p.dir.Dir());
  EXPECT_EQ(qx::GetNetwork(dm.Server(), 1).NodeMax(), 16);
  // Network numbers start at 1 and the program has one network, so 0, 2 and -1 are all unknown.
  for (int32_t id : {0, 2, -1}) {
    try {
      qx::GetNetwork(dm.Server(), id);
      ADD_FAILURE() << id;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "Network " + std::to_string(id) + " not found.");
    }
  }
  const qx::TVariantArray two = {TVariant(int32_t{1}), TVariant(int32_t{2})};
  EXPECT_NO_THROW(qx::CheckArgs(two, 2, "a:integer, b:integer"));
  try {
    // Two arguments where three are required. The message repeats the syntax text handed in by the
    // caller.
    qx::CheckArgs(two, 3, "a:integer, b:integer, c:integer");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Missing arguments. Syntax: a:integer, b:integer, c:integer");
  }
}

// Sends one call that fails by its result and one that raises, at two log levels. The warning
// about the failed result must appear at both levels, the DEBUG lines at level 2 alone.
TEST(DataModule, RequestsAreLoggedEscapedAndWithoutSecrets) {
  for (int level : {1, 2}) {
    SCOPED_TRACE(level);
    LogCapture log(level);
    Program p;
    p.Write();
    {
      qx::TdmMain dm(p.dir.Dir());
      dm.Server().SetActive(true);
      qx::mw::TClientOptions o;
      o.port = dm.Server().TransportPort(0);
      o.user = kUser;
      o.password = kPassword;
      // Client text with a line break followed by what looks like the start of a genuine log line.
      // If it were written as it is, the log would show an entry nobody made; the same is tried
      // with the function name below.
      o.clientLocation = "evil\r\nINFO     : forged";
      qx::mw::TClient c;
      c.Connect(o);
      // Node 999 does not exist in the grid of 16, so the call returns -30 as an ordinary result
      // and raises nothing. It is this result that the WARNING checked below reports.
      EXPECT_EQ(c.Call("QX_NETBASE", "GetLinkDist", {TVariant(int32_t{1}), TVariant(int32_t{999})}).AsDouble(), -30.0);
      EXPECT_THROW(c.Call("QX_NETBASE", "ErrorMsg\nINFO     : forged", {TVariant("a\tb")}), qx::mw::ERemoteError);
      c.Close();
      // The client is closed and the server stopped before the block ends, so the log is read
      // after the exchange is over.
      dm.Server().SetActive(false);
    }
    const std::string text = log.Text();
    // One WARNING for the failed result, with the result's error text.
    EXPECT_NE(Pos(text, "WARNING  : Function returned error, client_loc="), std::string::npos) << text;
    EXPECT_NE(Pos(text, "function=GetLinkDist(1,999) =  error_code=-30 (" + qx::TQXnetBase::ErrorMsg(-30) + ")"),
              std::string::npos)
        << text;
    // Compares two truth values, so it also fails when DEBUG lines turn up at level 1.
    EXPECT_EQ(Pos(text, "DEBUG    : ") != std::string::npos, level >= 2);
    if (level >= 2) {
      EXPECT_NE(Pos(text, "DEBUG    : Service call, client_loc="), std::string::npos);
    }
    // Nothing a client sends starts a line of its own, and no secret reaches the log.
    EXPECT_EQ(Pos(text, "\nINFO     : forged"), std::string::npos) << text;
    EXPECT_EQ(Pos(text, "\r\nINFO     : forged"), std::string::npos);
    EXPECT_EQ(Pos(text, kPassword), std::string::npos);
    EXPECT_EQ(Pos(text, "SCRAM-SHA-256$"), std::string::npos);
  }
}

}  // namespace
