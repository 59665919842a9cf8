// The network pool and the queued network changes: the loading steps and their messages, the
// readers of the network folder's text files, the change modes against client states bound to
// a network, the persisted change files through a restart, and reloads.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

#include "server/qxconfig.h"
#include "server/qxlog.h"
#include "engine/qxmain2.h"
#include "server/qxnetchanges.h"
#include "server/qxnets.h"
#include "middleware/qxserver.h"
#include "qxtest.h"
#include "server_fixture.h"

namespace {

using qx::TQXNets;
using qx::TVariant;

// A route-calculation service as far as the pool sees it: "BIND n" binds the state to network n
// (0-based); releasing the state applies the queued changes the way the real service does.
class FakeNetCalc : public qx::mw::TService, public qx::TQXNetCalcBinding {
 public:
  // RegisterService is given the type and no instance, so the states reach the pool through this
  // static. Pool::Load sets it and ~Pool clears it, which means a second Pool alive in the same
  // test takes it over until the first one loads again.
  static inline TQXNets* pool = nullptr;
  static qx::mw::TServiceInfo ServiceInfo() {
    qx::mw::TServiceInfo i;
    i.name = "QX_NETCALC";
    // The stateful flag is what lets a binding outlast its request: the state made by BIND stays
    // until a release request carrying its identifier arrives.
    i.flags = qx::mw::sfDefault | qx::mw::sfAuthenticate | qx::mw::sfStateful;
    return i;
  }
  const qx::TQXnetBase* BoundNetwork() const override { return bound_.load(); }
  TVariant ProcessRequest(const std::string& function, const qx::mw::TClientIdentity&,
                          const qx::TVariantArray& args) override {
    // Held until the function returns, so looking up the network and recording it as bound happen
    // under one hold of the pool lock. An index outside the pool gives a null pointer, which
    // leaves the state bound to nothing.
    auto use = pool->LockShared();
    bound_ = pool->Net(args.at(0).AsInteger());
    return TVariant(int32_t{0});
  }
  void StateReleased() override {
    // The binding is still set at this point, so the state passes its own identifier to be left
    // out of the in-use check. Otherwise the last state on a network would hold back the very
    // changes its release should apply. The binding is cleared afterwards.
    if (pool->AnyPending()) pool->ApplyPendingExcept(StateId());
    bound_ = nullptr;
  }

 private:
  // Atomic because BoundNetwork can be asked from another thread while a request or a release
  // writes the pointer.
  std::atomic<const qx::TQXnetBase*> bound_{nullptr};
};

// One or two grid networks with a server whose fake QX_NETCALC binds states to them.
struct Pool {
  // Members are destroyed in reverse order: the server goes first, then the pool, then the
  // configuration the pool was built from, and last the folder holding their files.
  qxtest::TempDir dir;
  qxsrv::GridNet grid;
  std::unique_ptr<qx::TQXConfigurations> config;
  std::unique_ptr<TQXNets> nets;
  qx::mw::TServer server;

  // The folder number k counts from 1 like the ini sections, while Net, Changes and Bind count
  // from 0. NetDir(2) is therefore the folder of Net(1). The trailing slash lets callers append a
  // file name directly.
  std::string NetDir(int k) const { return dir.Dir() + "net" + std::to_string(k) + "/"; }

  // Writes the folders and the ini; `net1Extra` adds keys to Net1's section.
  void Write(int netCount = 2, const std::string& net1Extra = "", const std::string& extraSections = "") {
    std::string sections;
    for (int k = 1; k <= netCount; ++k) {
      std::filesystem::create_directories(qxtest::PathOf(NetDir(k)));
      qxsrv::WriteGrid(NetDir(k), 4, grid);
      sections += qxsrv::NetSection(k, NetDir(k), k == 1 ? net1Extra : "");
    }
    std::filesystem::create_directories(qxtest::PathOf(dir.Dir() + "gis"));
    qxtest::WriteText(dir.File("qxcorvane.ini"), qxsrv::IniText(netCount, sections, dir.Dir() + "gis", 0, extraSections));
  }
  // Reads the ini and loads the pool; raises what the load raises.
  void Load() {
    // The old pool was built from the old configuration, so it goes before that is replaced. This
    // also makes a second Load behave as a restart over the same folders.
    nets.reset();
    config = std::make_unique<qx::TQXConfigurations>(dir.Dir());
    // A failed ASSERT returns from this function without ending the test, hence the
    // ASSERT_NO_FATAL_FAILURE around the calls in tests that need a loaded pool.
    ASSERT_GE(config->Load(dir.File("qxcorvane.ini")), 1);
    // Stored in the member before LoadAll runs, so when the load throws, a test can still inspect
    // what the failed pool hands out.
    nets = std::make_unique<TQXNets>(*config);
    nets->SetServer(&server);
    FakeNetCalc::pool = nets.get();
    nets->LoadAll();
  }
  void StartServer() {
    // The service carries sfAuthenticate, so the server is given a callback that accepts the test
    // identity.
    server.OnAuthenticate = [](const qx::mw::TClientIdentity&, const qx::mw::TServiceDefinition&) { return true; };
    server.RegisterService<FakeNetCalc>().SetMaxInstances(10);
  }
  // A new client state bound to network `index`; returns its identifier.
  int32_t Bind(int32_t index) {
    qx::mw::TClientIdentity id;
    id.user = "test";
    // The identity goes in without a state, and the server writes the new state's identifier back
    // into it.
    server.ServeRequest(id, "QX_NETCALC", "BIND", {TVariant(index)});
    return id.stateId;
  }
  void Release(int32_t state) {
    qx::mw::TClientIdentity id;
    id.user = "test";
    // Naming the state here is what directs the release to one binding; other states on the same
    // network stay bound.
    id.stateId = state;
    server.ServeRequest(id, "QX_NETCALC", qx::mw::kReleaseStateFunction, {});
  }
  ~Pool() {
    // Shutdown comes before the static is cleared because StateReleased dereferences the pool, and
    // a state let go during shutdown must still find it.
    server.Shutdown();
    FakeNetCalc::pool = nullptr;
  }
};

// The change files end their lines the platform's way.
#ifdef _WIN32
const std::string kEol = "\r\n";
#else
const std::string kEol = "\n";
#endif

// Captures the global log in a file for the test's lifetime.
struct LogCapture {
  qxtest::TempDir dir;
  std::unique_ptr<qx::TLog> previous;
  // The previous log is kept here and put back by the destructor, so later tests do not write into
  // this test's file.
  LogCapture() { previous = qx::ReplaceGlobalLog(std::make_unique<qx::TLog>(dir.File("test.log"), 2, true, -1)); }
  // The returned test log is a temporary that dies at the end of this statement, before `dir`
  // removes the folder the log file lies in.
  ~LogCapture() { qx::ReplaceGlobalLog(std::move(previous)); }
  std::string Text() const { return qxtest::ReadText(dir.File("test.log")); }
};

// Returns the message of the exception the load raised, or an empty string when nothing was
// thrown. An empty result thus fails a comparison with an expected message.
std::string LoadFailure(Pool& p) {
  try {
    p.Load();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// ---------------------------------------------------------------- pool lock

TEST(NetPoolLock, AWaitingWriterGoesBeforeNewReaders) {
  // Route requests arrive without pause; a change must not wait for a gap between them.
  qx::TQXPoolLock lock;
  // This first shared hold keeps the writer out, so there is a time in which a writer waits and a
  // new reader arrives.
  lock.lock_shared();
  std::atomic<int> step{0};
  // Plain integers are enough: each is written by one thread and read here after that thread is
  // joined.
  int writerStep = 0, readerStep = 0;
  std::thread writer([&] {
    lock.lock();
    // The shared counter is raised inside the lock, so the number taken is the order of entry: 1
    // for whoever gets in first, 2 for the other.
    writerStep = ++step;
    lock.unlock();
  });
  // The reader may start only once the writer is queued, otherwise it could get in rightfully and
  // prove nothing. The deadline turns a writer that never shows up into a failed check instead of
  // a hang.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lock.WritersWaiting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(lock.WritersWaiting(), 1);
  std::thread reader([&] {
    lock.lock_shared();
    readerStep = ++step;
    lock.unlock_shared();
  });
  // Gives the reader time to reach its lock call. If it is slower than this, the next check merely
  // proves less; it does not fail by mistake.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(step.load(), 0);  // neither gets in while the first reader holds the lock
  // Both threads are now waiting, and the release must let the writer in first although the reader
  // asks for the same shared mode that was just held.
  lock.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(writerStep, 1);
  EXPECT_EQ(readerStep, 2);
}

// ---------------------------------------------------------------- loading steps

TEST(NetPoolLoad, LoadsEveryNetworkWithItsQueueAndWeight) {
  Pool p;
  p.Write(2);
  ASSERT_NO_FATAL_FAILURE(p.Load());
  ASSERT_EQ(p.nets->Count(), 2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(p.nets->Net(i), nullptr);
    EXPECT_TRUE(p.nets->Net(i)->NWLoaded());
    ASSERT_NE(p.nets->Changes(i), nullptr);
    // Compares addresses: the queue must work on the very object the pool hands out, or queued
    // changes would go to another copy.
    EXPECT_EQ(&p.nets->Changes(i)->Network(), p.nets->Net(i));
    EXPECT_GT(p.nets->Alpha(i), 0.0);
  }
  EXPECT_EQ(p.nets->Net(2), nullptr);
  EXPECT_EQ(p.nets->Net(-1), nullptr);
  EXPECT_EQ(p.nets->Changes(2), nullptr);
  // Reading outside the pool is tolerated: Net and Changes give null and Alpha gives the neutral
  // weight 1.0. Writing with SetAlpha throws instead.
  EXPECT_EQ(p.nets->Alpha(5), 1.0);
  EXPECT_THROW(p.nets->SetAlpha(2, 0.5), std::out_of_range);
  p.nets->SetAlpha(1, 0.25);
  EXPECT_EQ(p.nets->Alpha(1), 0.25);
}

// Each case breaks one thing in network 1 of a fresh two-network pool and checks the start of the
// message. The keys in `net1Extra` switch on the step under test; link 999 stands for a link the
// small grid does not have.
TEST(NetPoolLoad, EachFailingStepNamesItself) {
  struct Case {
    const char* name;
    std::string net1Extra;
    std::string file;     // written into net1's folder
    std::string content;
    // Compared as a prefix, so whatever the loader adds after it may vary.
    std::string expected; // "{dir}" stands for net1's folder
    std::string extraSections = "";
  };
  const std::vector<Case> cases = {
      {"missing folder", "", "", "", "Load of network 1 unsuccessful. Errorcode="},
      {"special times missing", "Time=1", "", "", "specialtime.txt for network 1 not existing or accessible."},
      {"special times unreadable", "Time=1", "specialtime.txt", "3 x\n",
       "specialtime.txt for network 1 not existing or accessible."},
      {"road names missing", "RoadFileID2=1", "", "", "Load of roadname file 2 unsuccessful."},
      {"limit missing", "Limit1=1", "", "", "Loading limits 1 for network 1 unsuccessful."},
      {"bit-pattern limit missing", "Limit3=2", "", "", "Loading bitpattern limits 3 for network 1 unsuccessful."},
      {"persisted speed of a missing link", "", "linkspeed.txt", "1 50\n999 50\n",
       "Errors when loading persisted link speeds from file {dir}linkspeed.txt"},
      {"persisted time of a missing link", "", "linktime.txt", "999 2.5\n",
       "Errors when loading persisted link times from file {dir}linktime.txt"},
      {"persisted close of a missing link", "", "linkclose.txt", "0 1536\n",
       "Errors when loading persisted link closes from file {dir}linkclose.txt"},
      {"persisted speed unreadable", "", "linkspeed.txt", "1 fast\n", "Invalid number in line 1 of {dir}linkspeed.txt"},
      {"external identifiers missing", "ExternIDOpen=2", "", "", "ExternIDopen for network 1 unsuccessful."},
      {"external identifiers missing, not cached", "ExternIDOpen=1", "", "",
       "ExternIDopen (non cached) for network 1 unsuccessful."},
      {"turn file missing", "Turn=1", "", "", "Loading turn.txt for network 1 unsuccessful."},
      {"hierarchy missing", "HierarchyEnable=1", "", "", "HierarchyLoad for network 1 unsuccessful."},
      {"ignore file missing", "IgnoreLinks=1", "", "", "Reading from ignorelinks.txt failed"},
      {"ignore line not a number", "IgnoreLinks=1", "ignorelinks.txt", "3\nthree\n", "Reading from ignorelinks.txt failed"},
      {"ignore line not a link", "IgnoreLinks=2", "ignorelinks.txt", "3\n999\n", "Reading from ignorelinks.txt failed"},
      {"ignore by identifier without the index", "IgnoreLinks=1\nIgnoreLinksExternalID=1", "ignorelinks.txt", "A7\n",
       "Reading from ignorelinks.txt failed"},
      {"POI line with one number", "", "pois.txt", "1 1\n2\n", "Loading POI list 1 unsuccessful.",
       "[Lists]\nListMax=1\n[List1]\nFile={dir}pois.txt\nNet=1\n"},
      {"POI list of a network beyond Netmax", "", "pois.txt", "1 1\n", "Loading POI list 1 unsuccessful.",
       "[Lists]\nListMax=1\n[List1]\nFile={dir}pois.txt\nNet=3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool p;
    auto expand = [&](std::string s) {
      // Replaces every occurrence; 5 is the length of "{dir}". The loop ends because the inserted
      // folder path does not contain the placeholder itself.
      for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, p.NetDir(1));
      return s;
    };
    p.Write(2, c.net1Extra, expand(c.extraSections));
    // Must follow Write, which creates the folder this file goes into.
    if (!c.file.empty()) qxtest::WriteText(p.NetDir(1) + c.file, c.content);
    // Despite the case's name the folder stays and one file the network loader needs is taken out,
    // so the loader's own reason can be checked below.
    if (std::string(c.name) == "missing folder") std::filesystem::remove(qxtest::PathOf(p.NetDir(1) + "node.bin"));
    const std::string message = LoadFailure(p);
    // Cutting the message to the expected length makes a shorter message, including the empty one
    // of a load that succeeded, compare unequal.
    EXPECT_EQ(message.substr(0, expand(c.expected).size()), expand(c.expected)) << message;
    if (std::string(c.name) == "missing folder") {
      EXPECT_NE(message.find("node.bin is missing)"), std::string::npos) << "the loader's reason: " << message;
    }
    // The pool serves nothing of a failed load.
    ASSERT_NE(p.nets, nullptr);
    EXPECT_EQ(p.nets->Net(0), nullptr);
  }
}

TEST(NetPoolLoad, PersistedChangesAndSpecialTimesAreApplied) {
  Pool p;
  p.Write(1, "Time=1");
  qxtest::WriteText(p.NetDir(1) + "specialtime.txt", "2 7.5\r\n999 1\n");  // a bad link is ignored here
  // Covers what the reader must accept: the exponent form with four digits (1.25E+0001 is 12.5),
  // words after the value, an empty line and a plain decimal.
  qxtest::WriteText(p.NetDir(1) + "linktime.txt", "3  1.25000000000000E+0001   trailing words\n\n4 2.5\n");
  qxtest::WriteText(p.NetDir(1) + "linkclose.txt", "5 1536\n6 512\n");
  qxtest::WriteText(p.NetDir(1) + "linkspeed.txt", "7  6.00000000000000E+0001\n");
  ASSERT_NO_FATAL_FAILURE(p.Load());
  qx::TQXnetBase& n = *p.nets->Net(0);
  EXPECT_FLOAT_EQ(n.GetLinkTime(2), 7.5f);
  EXPECT_FLOAT_EQ(n.GetLinkTime(3), 12.5f);
  EXPECT_FLOAT_EQ(n.GetLinkTime(4), 2.5f);
  EXPECT_EQ(n.GetOpenStatus(5), 1536);
  EXPECT_EQ(n.GetOpenStatus(6), 512);
  EXPECT_NEAR(n.GetLinkSpeed(7), 60.0f, 0.01);
}

TEST(NetPoolLoad, PersistedFilesAreReadOnlyWhenTheirFlagIsOn) {
  Pool p;
  p.Write(1, "PersistedTimes=0");
  qxtest::WriteText(p.NetDir(1) + "linktime.txt", "999 2.5\n");  // would fail the load if read
  ASSERT_NO_FATAL_FAILURE(p.Load());
  EXPECT_TRUE(p.nets->Net(0)->NWLoaded());
}

TEST(NetPoolLoad, IgnoredLinksKeepSnappingOffThem) {
  // Mode 3 closes the ignored links as well; mode 1 only keeps the location search off them.
  for (int mode : {1, 3}) {
    SCOPED_TRACE(mode);
    Pool p;
    p.Write(1, "IgnoreLinks=" + std::to_string(mode));
    // The two lines end differently, so both line endings have to be accepted. Link 3 is left out
    // as the control.
    qxtest::WriteText(p.NetDir(1) + "ignorelinks.txt", "1\r\n2\n");
    ASSERT_NO_FATAL_FAILURE(p.Load());
    qx::TQXnetBase& n = *p.nets->Net(0);
    EXPECT_TRUE(n.Coordinate2LocationIgnoreGet(1));
    EXPECT_TRUE(n.Coordinate2LocationIgnoreGet(2));
    EXPECT_FALSE(n.Coordinate2LocationIgnoreGet(3));
    // Mode 1 leaves the link's open status at 0, while mode 3 sets 1536, the same value the
    // closing tests use.
    EXPECT_EQ(n.GetOpenStatus(1), mode == 3 ? 1536 : 0);
  }
}

TEST(NetPoolLoad, POIListsAreSnappedAndTheirFieldsSplit) {
  Pool p;
  p.Write(1, "", "[Lists]\nListMax=1\n[List1]\nFile=" + p.NetDir(1) + "pois.txt\nNet=1\n");
  // Five forms of a line: a quoted text, commas with an unquoted text, coordinates alone, doubled
  // quotes inside a quoted text, and a point far off the grid. All five must survive as points, in
  // this order.
  qxtest::WriteText(p.NetDir(1) + "pois.txt",
                    "0.5 0.2 \"Main gate\" 1\r\n"
                    "0.5,0.2,Main gate 1\n"
                    "2 3\n"
                    "1.4 2.9 \"a \"\"quoted\"\" name\" 2\n"
                    "50 50 far 1\n");
  ASSERT_NO_FATAL_FAILURE(p.Load());
  ASSERT_EQ(p.nets->POIListCount(), 1);
  qx::TQXPOIList list;
  p.nets->POIList(0, list);
  EXPECT_THROW(p.nets->POIList(1, list), std::out_of_range);
  ASSERT_EQ(list.points.size(), 5u);
  // The ini says Net=1, counted from 1; the list holds the index counted from 0.
  EXPECT_EQ(list.network, 0);
  const qx::TQXnetBase& n = *p.nets->Net(0);
  // The nearest node by brute force over the grid's coordinates.
  auto nearest = [&](double x, double y) {
    // Node numbers start at 1 while the coordinate arrays start at 0, hence the + 1 below.
    // Starting from 0 means "none found".
    int32_t best = 0;
    double bd = 1e300;
    for (size_t i = 0; i < p.grid.net.NodeCount(); ++i) {
      const double d = std::hypot(p.grid.net.x[i] - x, p.grid.net.y[i] - y);
      if (d < bd) bd = d, best = static_cast<int32_t>(i) + 1;
    }
    return best;
  };
  const qx::TQXPOI& a = list.points[0];
  EXPECT_EQ(a.text, "Main gate");
  EXPECT_EQ(a.node, nearest(0.5, 0.2));
  int32_t link = 0, side = 0;
  double percent = 0, dist = 0, sx = 0, sy = 0;
  // Asks the engine for the same coordinate, so the link, position and side of the point are
  // compared with a direct search rather than with fixed numbers.
  ASSERT_EQ(n.Coordinate2Location(0.5, 0.2, link, percent, side, dist, sx, sy), 0);
  EXPECT_EQ(a.link, link);
  EXPECT_DOUBLE_EQ(a.percent, percent);
  // The line's last field is 1, which matches side 0: the direction is 1 if the search found side
  // 0 and -1 otherwise. The quoted point further down has a 2, which turns the rule round.
  EXPECT_EQ(a.direction, side == 0 ? 1 : -1);
  // Unquoted, the second word lands in the direction field, which then reads as 0.
  EXPECT_EQ(list.points[1].text, "Main");
  // The line splits into 0.5, 0.2, Main, gate and 1, so "gate" stands where the direction is
  // expected and the trailing 1 is left over.
  EXPECT_EQ(list.points[1].direction, 0);
  // A point on a node: the position is held off the link's ends.
  const qx::TQXPOI& c = list.points[2];
  EXPECT_EQ(c.node, nearest(2, 3));
  // Which of the two values comes out depends on whether the node is the start or the end of the
  // link found.
  EXPECT_TRUE(c.percent == 0.00001 || c.percent == 0.99999) << c.percent;
  EXPECT_EQ(c.text, "");
  // Inside quotes a doubled quote stands for one quote character, and the spaces stay part of the
  // field.
  EXPECT_EQ(list.points[3].text, "a \"quoted\" name");
  ASSERT_EQ(n.Coordinate2Location(1.4, 2.9, link, percent, side, dist, sx, sy), 0);
  EXPECT_EQ(list.points[3].direction, side == 1 ? 1 : -1);
  // Outside the valid window the searches fail: the point is kept without a position.
  const qx::TQXPOI& far = list.points[4];
  EXPECT_EQ(far.node, 0);
  EXPECT_EQ(far.link, 0);
  EXPECT_EQ(far.percent, 0);
  EXPECT_EQ(far.x, 50);
}

// ---------------------------------------------------------------- persisted line form

TEST(NetChangeFiles, RealsHaveTheFixedExponentForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {50, " 5.00000000000000E+0001"},
      {-0.5, "-5.00000000000000E-0001"},
      {0, " 0.00000000000000E+0000"},
      {static_cast<double>(12.3f), " 1.23000001907349E+0001"},  // the Single widened exactly
      {1e-5, " 1.00000000000000E-0005"},
      {3.4e38, " 3.40000000000000E+0038"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(qx::FormatPersistedReal(v), text) << v;
    // The width is constant: one place for the minus or a space, a digit, the point, 14 decimals,
    // E, the exponent's sign and its four digits make 23.
    EXPECT_EQ(qx::FormatPersistedReal(v).size(), 23u);
  }
}

// ---------------------------------------------------------------- change modes

TEST(NetChanges, ModeAgainstInUseTable) {
  // One row per mode and in-use state. Modes 0 and 2 refuse while the network is in use, 1 and 3
  // queue; 2 and 3 also write the file. Other values return 0 and do nothing. That includes 7, so
  // the mode is not a set of bits to be tested one by one.
  struct Case {
    int how;
    bool inUse;
    bool refused;
    bool appliedAtOnce;
    bool appliedOnRelease;
    bool persisted;  // a line in linktime.txt at the end
  };
  const std::vector<Case> cases = {
      {0, false, false, true, false, false}, {0, true, true, false, false, false},
      {1, false, false, true, false, false}, {1, true, false, false, true, false},
      {2, false, false, true, false, true},  {2, true, true, false, false, false},
      {3, false, false, true, false, true},  {3, true, false, false, true, true},
      {4, false, false, false, false, false}, {7, true, false, false, false, false},
      {255, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("how " + std::to_string(c.how) + (c.inUse ? ", in use" : ", not in use"));
    Pool p;
    p.StartServer();
    p.Write(2);
    ASSERT_NO_FATAL_FAILURE(p.Load());
    qx::TQXnetBase& n = *p.nets->Net(1);
    // Taken before the change so that a refused or ignored change can be shown to leave the link
    // untouched.
    const float before = n.GetLinkTime(5);
    const int32_t state = c.inUse ? p.Bind(1) : -1;
    const std::string file = p.NetDir(2) + "linktime.txt";
    // A value the call is not expected to return, so a 0 seen later must come from SubmitChange.
    int32_t result = 99;
    bool refused = false;
    try {
      result = p.nets->SubmitChange(1, std::make_unique<qx::TQXSetLinkTimeNetChange>(c.how, 5, 42.5f));
    } catch (const qx::ENetInUse& e) {
      refused = true;
      EXPECT_STREQ(e.what(), "Net 2 is currently in use. Please try later!");
    }
    EXPECT_EQ(refused, c.refused);
    if (!refused) {
      EXPECT_EQ(result, 0);
    }
    EXPECT_EQ(n.GetLinkTime(5), c.appliedAtOnce ? 42.5f : before);
    // A refused or ignored change must not stay in the queue, or a later release would apply it
    // after all.
    EXPECT_EQ(p.nets->Changes(1)->Count(), c.appliedOnRelease ? 1 : 0);
    EXPECT_EQ(p.nets->AnyPending(), c.appliedOnRelease);
    // A queued change is written only when it is applied.
    if (c.inUse) {
      EXPECT_FALSE(std::filesystem::exists(qxtest::PathOf(file)));
    }
    if (state != -1) p.Release(state);
    EXPECT_EQ(n.GetLinkTime(5), c.appliedAtOnce || c.appliedOnRelease ? 42.5f : before);
    EXPECT_FALSE(p.nets->AnyPending());
    // The two spaces come from the separator and from the place kept for a minus sign in the
    // number. Without persistence the text must be empty, even after the release.
    EXPECT_EQ(qxtest::ReadText(file), c.persisted ? "5  4.25000000000000E+0001" + kEol : std::string());
  }
}

TEST(NetChanges, QueuedChangesWaitForTheLastStateOfTheirNetwork) {
  Pool p;
  p.StartServer();
  p.Write(2);
  ASSERT_NO_FATAL_FAILURE(p.Load());
  qx::TQXnetBase& n1 = *p.nets->Net(0);
  qx::TQXnetBase& n2 = *p.nets->Net(1);
  // Two states on the same network: the first release must change nothing, and the second must
  // apply both queued changes.
  const int32_t a = p.Bind(0);
  const int32_t b = p.Bind(0);
  // A state on network 1 does not hold back a change of network 2.
  EXPECT_EQ(p.nets->SubmitChange(1, std::make_unique<qx::TQXCloseLinkNetChange>(0, 3, 1536)), 0);
  EXPECT_EQ(n2.GetOpenStatus(3), 1536);
  EXPECT_EQ(p.nets->SubmitChange(0, std::make_unique<qx::TQXCloseLinkNetChange>(1, 3, 1536)), 0);
  EXPECT_EQ(p.nets->SubmitChange(0, std::make_unique<qx::TQXSetLinkSpeedNetChange>(1, 4, 30.0f)), 0);
  // State b is still bound when a's release tries to apply the queue, so both changes stay in it.
  p.Release(a);
  EXPECT_EQ(n1.GetOpenStatus(3), 0);
  EXPECT_EQ(p.nets->Changes(0)->Count(), 2);
  // The state being released does not count against itself and no other is bound to network 1, so
  // the queue is emptied here.
  p.Release(b);
  EXPECT_EQ(n1.GetOpenStatus(3), 1536);
  EXPECT_NEAR(n1.GetLinkSpeed(4), 30.0f, 0.01);
  EXPECT_EQ(p.nets->Changes(0)->Count(), 0);
  // With two networks, index 2 is one past the end. Submitting there throws, unlike Net and
  // Changes, which return null.
  EXPECT_THROW(p.nets->SubmitChange(2, std::make_unique<qx::TQXCloseLinkNetChange>(0, 3, 0)), std::runtime_error);
}

TEST(NetChanges, RefusedLinkNeverReachesTheFile) {
  // Declared before the pool and so destroyed after it, which keeps the capture in place while the
  // pool shuts down.
  LogCapture log;
  Pool p;
  p.StartServer();
  p.Write(1);
  ASSERT_NO_FATAL_FAILURE(p.Load());
  const std::string file = p.NetDir(1) + "linkspeed.txt";
  // At once: the engine's code goes back and nothing is written.
  EXPECT_EQ(p.nets->SubmitChange(0, std::make_unique<qx::TQXSetLinkSpeedNetChange>(2, 999, 50.0f)), -30);
  // An existing link with speed 0 is refused with the same code as a missing link, so the value is
  // checked as well as the link.
  EXPECT_EQ(p.nets->SubmitChange(0, std::make_unique<qx::TQXSetLinkSpeedNetChange>(2, 1, 0.0f)), -30);
  EXPECT_FALSE(std::filesystem::exists(qxtest::PathOf(file)));
  // Deferred: the failure is a warning when it is finally applied, and the good change after it
  // still goes through.
  const int32_t s = p.Bind(0);
  // Returns 0 although link 999 does not exist: a queued change reaches the engine when it is
  // applied, so the caller does not learn of the failure.
  EXPECT_EQ(p.nets->SubmitChange(0, std::make_unique<qx::TQXSetLinkSpeedNetChange>(3, 999, 50.0f)), 0);
  EXPECT_EQ(p.nets->SubmitChange(0, std::make_unique<qx::TQXSetLinkSpeedNetChange>(3, 2, 50.0f)), 0);
  EXPECT_NO_THROW(p.Release(s));
  // Only link 2 is in the file. Writing the failed change too would make the next load fail on
  // link 999.
  EXPECT_EQ(qxtest::ReadText(file), "2  5.00000000000000E+0001" + kEol);
  const std::string text = log.Text();
  EXPECT_NE(text.find("WARNING  : Queued change of network 1 failed: SetLinkSpeed(link=999, speed=50) = -30"),
            std::string::npos)
      << text;
  // The file reads back at the next start.
  ASSERT_NO_FATAL_FAILURE(p.Load());
  EXPECT_NEAR(p.nets->Net(0)->GetLinkSpeed(2), 50.0f, 0.01);
}

TEST(NetChanges, PersistedChangesComeBackAfterARestart) {
  Pool p;
  p.StartServer();
  p.Write(1);
  ASSERT_NO_FATAL_FAILURE(p.Load());
  EXPECT_EQ(p.nets->SubmitChange(0, std::make_unique<qx::TQXCloseLinkNetChange>(2, 4, 1024)), 0);
  EXPECT_EQ(p.nets->SubmitChange(0, std::make_unique<qx::TQXSetLinkTimeNetChange>(3, 5, 9.75f)), 0);
  // With no state bound, mode 1 applies at once just as mode 3 does, but leaves no line in a file.
  EXPECT_EQ(p.nets->SubmitChange(0, std::make_unique<qx::TQXSetLinkSpeedNetChange>(1, 6, 11.0f)), 0);  // not kept
  // The untouched speed of link 6 is read from a separate pool over its own folder, since it has
  // already been changed in this one. That pool's end clears FakeNetCalc::pool; the Load below
  // sets it again.
  const float speed6 = [&] {
    Pool fresh;
    fresh.Write(1);
    fresh.Load();
    return fresh.nets->Net(0)->GetLinkSpeed(6);
  }();
  ASSERT_NO_FATAL_FAILURE(p.Load());  // a new pool over the same folders: the next start
  EXPECT_EQ(p.nets->Net(0)->GetOpenStatus(4), 1024);
  EXPECT_FLOAT_EQ(p.nets->Net(0)->GetLinkTime(5), 9.75f);
  EXPECT_FLOAT_EQ(p.nets->Net(0)->GetLinkSpeed(6), speed6);
}

// ---------------------------------------------------------------- reload

TEST(NetPoolReload, RefusedWhileAStateIsBound) {
  Pool p;
  p.StartServer();
  p.Write(2);
  ASSERT_NO_FATAL_FAILURE(p.Load());
  qx::TQXnetBase* before = p.nets->Net(1);
  const int32_t s = p.Bind(1);
  try {
    // One bound state, on network 2 alone, is enough to refuse the reload of the whole pool.
    p.nets->Reload();
    ADD_FAILURE() << "reload went through";
  } catch (const qx::ENetInUse& e) {
    EXPECT_STREQ(e.what(), "Net 2 is currently in use. Please try later!");
  }
  // The same address shows that the refusal came before any network was replaced.
  EXPECT_EQ(p.nets->Net(1), before);
  p.Release(s);
  ASSERT_NO_THROW(p.nets->Reload());
  EXPECT_NE(p.nets->Net(1), nullptr);
  EXPECT_TRUE(p.nets->Net(1)->NWLoaded());
}

TEST(NetPoolReload, FailedReloadKeepsTheRunningNetworks) {
  Pool p;
  p.StartServer();
  p.Write(2);
  ASSERT_NO_FATAL_FAILURE(p.Load());
  // Mode 1 keeps this change in memory only. Its value therefore tells the running network from
  // one built again from the files.
  EXPECT_EQ(p.nets->SubmitChange(0, std::make_unique<qx::TQXSetLinkTimeNetChange>(1, 2, 3.5f)), 0);
  qx::TQXnetBase* n1 = p.nets->Net(0);
  qx::TQXNetChanges* q1 = p.nets->Changes(0);
  // Breaks network 2 alone. The failed reload must still leave network 1 as it was, so a reload
  // takes effect for all networks or for none.
  qxtest::WriteText(p.NetDir(2) + "linkclose.txt", "999 1536\n");
  EXPECT_THROW(p.nets->Reload(), std::runtime_error);
  // Addresses are compared, not just values: callers holding the network or its queue across a
  // failed reload keep valid pointers.
  EXPECT_EQ(p.nets->Net(0), n1);
  EXPECT_EQ(p.nets->Changes(0), q1);
  EXPECT_FLOAT_EQ(n1->GetLinkTime(2), 3.5f);
  // The queue and the in-use rule still work on the kept network.
  const int32_t s = p.Bind(0);
  // The state bound above makes this change wait, so the link keeps 3.5 until the release brings
  // 4.5.
  EXPECT_EQ(p.nets->SubmitChange(0, std::make_unique<qx::TQXSetLinkTimeNetChange>(1, 2, 4.5f)), 0);
  EXPECT_FLOAT_EQ(n1->GetLinkTime(2), 3.5f);
  p.Release(s);
  EXPECT_FLOAT_EQ(n1->GetLinkTime(2), 4.5f);
  // Mended, the reload builds fresh networks: the unpersisted change is gone.
  std::filesystem::remove(qxtest::PathOf(p.NetDir(2) + "linkclose.txt"));
  ASSERT_NO_THROW(p.nets->Reload());
  // The network is fetched from the pool again instead of through n1, because a successful reload
  // puts new objects in place of the old ones.
  EXPECT_NE(p.nets->Net(0)->GetLinkTime(2), 4.5f);
}

}  // namespace
