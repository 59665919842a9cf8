// Server configuration: every section's keys and defaults, the load messages, missing list files,
// the output-folder checks and skipped network sections.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/qxkeyline.h"
#include "common/platform/qxplatform.h"
#include "server/qxconfig.h"
#include "server/qxlog.h"
#include "qxtest.h"

namespace {

namespace fs = std::filesystem;

using qxtest::ReadText;

// Each test gets a program folder, an output folder and a log (plain lines) to read back.
class ConfigTest : public ::testing::Test {
 protected:
  // Builds a fresh setting for a test: the two folders, then a global log that writes to test.log
  // in the scratch folder. The log that was global before is kept in saved_ so that TearDown can
  // put it back.
  void SetUp() override {
    d_ = std::string(1, qx::platform::PathDelimiter());
    fs::create_directories(dir_.Path() / "prog");
    fs::create_directories(dir_.Path() / "out");
    // Both paths end with the delimiter, so tests can append a file name directly and can compare
    // them with GISFileDirectory, which the configuration also holds with a delimiter at its end.
    prog_ = dir_.File("prog") + d_;
    out_ = dir_.File("out") + d_;
    saved_ = qx::ReplaceGlobalLog(std::make_unique<qx::TLog>(dir_.File("test.log"), 1, true, -1));
  }
  // Runs before the members are destroyed. The test's own log comes back as the return value and
  // is destroyed at the end of this statement, while dir_ and the file in it still exist.
  void TearDown() override { qx::ReplaceGlobalLog(std::move(saved_)); }

  // Writes the ini (with the output folder unless the text sets one) and loads it.
  int32_t Load(qx::TQXConfigurations& c, const std::string& text, bool withOutput = true) {
    std::string ini = text;
    // The added lines open a section Network of their own, so a text that brings another section
    // Network yields two of that name. Tests that pass Netmax this way rely on the keys of both
    // being read.
    if (withOutput) ini = "[Network]\nGISFileDirectory=" + out_ + "\n" + ini;
    qxtest::WriteText(prog_ + "qxcorvane.ini", ini);
    return c.Load(prog_ + "qxcorvane.ini");
  }
  // Returns the whole file, line ends included, so tests can compare it exactly: "" means that
  // nothing was logged, and a logged line ends with \r\n.
  std::string Log() const { return ReadText(dir_.File("test.log")); }

  qxtest::TempDir dir_;
  std::string d_, prog_, out_;
  std::unique_ptr<qx::TLog> saved_;
};

// Checks a network whose section is absent or empty. The delimiter d is needed for the default
// path, "." plus d. The expected MIF format holds as long as section Network names no other usable
// format, because networks take their default from there.
void ExpectDefaultNet(const qx::TQXConfiguration& n, const std::string& d) {
  EXPECT_EQ(n.Coord, 10);
  EXPECT_FALSE(n.Coord3);
  EXPECT_DOUBLE_EQ(n.CoordinateWindow, 20);
  EXPECT_EQ(n.EPSG, 4326);
  EXPECT_EQ(n.GISFormat, qx::gf_MIF);
  EXPECT_EQ(n.IgnoreLinks, 0);
  EXPECT_FALSE(n.IgnoreLinksExternalID);
  EXPECT_EQ(n.Key, 0);
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(n.Limit(k), 0);
  EXPECT_EQ(n.ExternIDOpen, 0);
  EXPECT_FALSE(n.SwapOneWay);
  EXPECT_FALSE(n.HierarchyEnable);
  for (int k = 2; k <= 5; ++k) EXPECT_DOUBLE_EQ(n.HierarchyLevel(k), 1e38);
  EXPECT_EQ(n.Mode, 1);
  EXPECT_EQ(n.Path, "." + d);
  for (int k = 1; k <= 99; ++k) {
    EXPECT_FALSE(n.RoadFileID(k));
    EXPECT_FALSE(n.RoadFileCached(k));
  }
  // Speeds are indexed from 0 to 31, unlike limits and road files, which start at 1.
  for (int k = 0; k < 32; ++k) EXPECT_DOUBLE_EQ(n.Speed(k), 1);
  EXPECT_EQ(n.SharpTurnDrivingDirections, 0);
  EXPECT_FALSE(n.Time);
  EXPECT_TRUE(n.PersistedTimes);
  EXPECT_TRUE(n.PersistedSpeeds);
  EXPECT_TRUE(n.PersistedClose);
  EXPECT_FALSE(n.Turn);
  EXPECT_EQ(n.Unit, 0);
  EXPECT_TRUE(n.UseOneWay);
  EXPECT_FALSE(n.UTurnAllowed);
}

// Looks at the object before any Load. These values are not all the same as the defaults of a
// loaded file: GatherStatistics is true here, but false in EveryDefault, where an ini without that
// key has been read.
TEST_F(ConfigTest, ValuesAfterCreation) {
  qx::TQXConfigurations c(prog_);
  EXPECT_TRUE(c.Transport1.Enabled);
  EXPECT_EQ(c.Transport1.BindIP, "0.0.0.0");
  EXPECT_EQ(c.Transport1.BindPort, 3000);
  EXPECT_FALSE(c.Transport2.Enabled);
  EXPECT_TRUE(c.GatherStatistics);
  EXPECT_EQ(c.CPUAffinityMask, 0);
  EXPECT_EQ(c.NetCalcService.MaxInstances, 10);
  EXPECT_EQ(c.NetCount(), 0);
  // With nothing loaded, asking for an element gives a null pointer instead of raising.
  EXPECT_EQ(c.Net(0), nullptr);
  EXPECT_EQ(c.POIList(0), nullptr);
}

// Loads an ini that sets nothing but Netmax. The helper is told not to add the output folder,
// since the fallback to the program folder is one of the defaults under test.
TEST_F(ConfigTest, EveryDefault) {
  qx::TQXConfigurations c(prog_);
  ASSERT_EQ(Load(c, "[Network]\nNetmax=1\n", false), 1);
  EXPECT_EQ(c.UniqueIdentifier, "");
  EXPECT_FALSE(c.GatherStatistics);
  EXPECT_EQ(c.CPUAffinityMask, 0);
  EXPECT_EQ(c.KeyMask, qx::kDefaultKeyMask);
  EXPECT_TRUE(c.Transport1.Enabled);
  EXPECT_EQ(c.Transport1.BindIP, "0.0.0.0");
  EXPECT_EQ(c.Transport1.BindPort, 3000);
  EXPECT_TRUE(c.Transport1.VerifyTransfer);
  EXPECT_EQ(c.Transport1.StreamFormat, "STANDARD");
  EXPECT_FALSE(c.Transport2.Enabled);
  EXPECT_EQ(c.Transport2.BindIP, "");
  // Without its section the second transport has no address and port -1, and either of these is
  // enough to keep it off, as the Transport2 cases of FixtureTable show.
  EXPECT_EQ(c.Transport2.BindPort, -1);
  EXPECT_TRUE(c.Transport2.VerifyTransfer);
  EXPECT_EQ(c.Transport2.StreamFormat, "");
  struct Svc {
    // Refers to the settings inside c, so the table shows the loaded values without copying them.
    // Only the instance limit and the request timeout differ between the four services; the other
    // defaults are shared and checked in the loop.
    const qx::TQXServiceSettings& s;
    int maxInstances, timeout;
  } services[] = {{c.InventoryService, 1, 0}, {c.NetCalcService, 10, 300}, {c.NetBaseService, 10, 300}, {c.NetMgmtService, 1, 0}};
  for (const Svc& s : services) {
    EXPECT_TRUE(s.s.Enabled);
    EXPECT_EQ(s.s.MaxInstances, s.maxInstances);
    EXPECT_FALSE(s.s.GatherStatistics);
    EXPECT_EQ(s.s.MaxIdleTime, 3600);
    EXPECT_EQ(s.s.RequestTimeout, s.timeout);
  }
  EXPECT_EQ(c.Netmax, 1);
  EXPECT_EQ(c.GISOutput, "MIF");
  EXPECT_EQ(c.GISFileDirectory, prog_);  // the program folder
  EXPECT_EQ(c.GISFileExpiration, 1800);
  EXPECT_FALSE(c.ShortFilenames);
  EXPECT_EQ(c.ListMax, 0);
  EXPECT_EQ(c.POIListCount(), 0);
  ASSERT_NE(c.Net(0), nullptr);
  ExpectDefaultNet(*c.Net(0), d_);
  // Networks are indexed from 0 while their sections are numbered from 1: Net(0) is section Net1.
  // With one network, 1 and -1 both lie outside and give null.
  EXPECT_EQ(c.Net(1), nullptr);
  EXPECT_EQ(c.Net(-1), nullptr);
  EXPECT_EQ(Log(), "");

  // The service identity comes from a separate function that takes the path of the ini, so it
  // needs no loaded configuration object.
  const qx::TQXServiceIdentity id = qx::ReadServiceIdentity(prog_ + "qxcorvane.ini");
  EXPECT_EQ(id.ServiceName, "qxcorvane");
  EXPECT_EQ(id.DisplayName, "QX Corvane 3");
  EXPECT_EQ(id.Description, "<no description>");
}

// Sets keys to values that mostly differ from their defaults, so that a key which is not read
// shows up as a default. Section and key names are spelled in changing case on purpose, for
// example [SERVER], [transport2] and uniqueidentifier, because lookup must ignore case.
TEST_F(ConfigTest, EveryKeySet) {
  const std::string key = qx::EncodeKeyString(987654);
  // The list file has to exist before the load, because a missing one makes Load raise.
  qxtest::WriteText(dir_.File("list1.txt"), "1 2\n");
  // The output folder is written without its last character, the delimiter, so that the later
  // comparison with out_ proves that loading adds it. The identity keys also cover blanks around
  // the equals sign and a value in quotes.
  std::string ini =
      "[SERVER]\nuniqueidentifier=QXTest\nGatherStatistics=1\nCPUAffinityMask=6\n"
      "servicename=qxtest\nservicedisplayname = QX Test\nservicedescription=\"A test server\"\n"
      "[Transport1]\nBindIP=127.0.0.1\nBindPort=3100\nVerifyTransfer=0\nStreamFormat=ALT\n"
      "[transport2]\nbindip=10.0.0.1\nbindport=3200\nverifytransfer=2\nstreamformat=STANDARD\n"
      "[Inventory service]\nEnabled=0\nMaxInstances=2\nGatherStatistics=1\nMaxIdleTime=60\nRequestTimeout=5\n"
      "[QX_NETCALC SERVICE]\nEnabled=2\nMaxInstances=20\nGatherStatistics=1\nMaxIdleTime=61\nRequestTimeout=6\n"
      "[qx_netbase service]\nEnabled=0\nMaxInstances=30\nGatherStatistics=1\nMaxIdleTime=62\nRequestTimeout=7\n"
      "[QX_NETMGMT service]\nEnabled=0\nMaxInstances=4\nGatherStatistics=1\nMaxIdleTime=63\nRequestTimeout=8\n"
      "[Network]\nNetmax=1\nGISoutput=SHP\nGISFileDirectory=" + out_.substr(0, out_.size() - 1) +
      "\nGISFileExpiration=0\nShortFilenames=1\n"
      "[net1]\nCoord=7\nCoord3=1\nCoordinateWindow=12.5\nEPSG=25832\nGISoutput=GML2\nIgnoreLinks=3\n"
      "IgnoreLinksExternalID=1\nKey=" + key + "\nLimit1=1\nLimit2=2\nLimit6=1\nExternIDOpen=2\nSwapOneWay=1\n"
      "HierarchyEnable=1\nHierarchyLevel2=1000\nHierarchyLevel5=2.5e4\nMode=3\nPath=/data/net1/\n"
      "RoadFileID1=1\nRoadFileID99=-1\nRoadFileCached1=5\nRoadFileID50=0\n"
      "Speed0=50\nSpeed31=120.5\nSpeed7=0.25\nSharpTurnDrivingDirections=45\nTime=1\nPersistedTimes=0\n"
      "PersistedSpeeds=0\nPersistedClose=0\nTurn=1\nUnit=1\nUseOneWay=0\nUTurnAllowed=1\n"
      "[Lists]\nListMax=1\n[List1]\nFile=" + dir_.File("list1.txt") + "\nNet=1\n";
  qx::TQXConfigurations c(prog_);
  ASSERT_EQ(Load(c, ini, false), 1);
  EXPECT_EQ(c.UniqueIdentifier, "QXTest");
  EXPECT_TRUE(c.GatherStatistics);
  EXPECT_EQ(c.CPUAffinityMask, 6);
  EXPECT_EQ(c.Transport1.BindIP, "127.0.0.1");
  EXPECT_EQ(c.Transport1.BindPort, 3100);
  EXPECT_FALSE(c.Transport1.VerifyTransfer);
  EXPECT_EQ(c.Transport1.StreamFormat, "ALT");
  EXPECT_TRUE(c.Transport2.Enabled);
  EXPECT_EQ(c.Transport2.BindIP, "10.0.0.1");
  EXPECT_EQ(c.Transport2.BindPort, 3200);
  EXPECT_FALSE(c.Transport2.VerifyTransfer);  // a flag is on only at exactly 1
  EXPECT_FALSE(c.InventoryService.Enabled);
  EXPECT_EQ(c.InventoryService.MaxInstances, 2);
  EXPECT_TRUE(c.InventoryService.GatherStatistics);
  EXPECT_EQ(c.InventoryService.MaxIdleTime, 60);
  EXPECT_EQ(c.InventoryService.RequestTimeout, 5);
  // The ini gives Enabled=2 here, which counts as off because a flag needs exactly 1.
  EXPECT_FALSE(c.NetCalcService.Enabled);
  EXPECT_EQ(c.NetCalcService.MaxInstances, 20);
  EXPECT_EQ(c.NetCalcService.RequestTimeout, 6);
  EXPECT_EQ(c.NetBaseService.MaxInstances, 30);
  EXPECT_EQ(c.NetBaseService.MaxIdleTime, 62);
  EXPECT_EQ(c.NetMgmtService.MaxInstances, 4);
  EXPECT_EQ(c.NetMgmtService.RequestTimeout, 8);
  EXPECT_EQ(c.GISOutput, "SHP");
  EXPECT_EQ(c.GISFileDirectory, out_);  // the delimiter added
  EXPECT_EQ(c.GISFileExpiration, 0);
  EXPECT_TRUE(c.ShortFilenames);
  ASSERT_EQ(c.POIListCount(), 1);
  EXPECT_EQ(c.POIList(0)->File, dir_.File("list1.txt"));
  EXPECT_EQ(c.POIList(0)->Net, 1);

  const qx::TQXConfiguration& n = *c.Net(0);
  EXPECT_EQ(n.Coord, 7);
  EXPECT_TRUE(n.Coord3);
  EXPECT_DOUBLE_EQ(n.CoordinateWindow, 12.5);
  EXPECT_EQ(n.EPSG, 25832);
  // The network's own GISoutput=GML2 takes precedence over the SHP of section Network, which stays
  // unchanged in c.GISOutput.
  EXPECT_EQ(n.GISFormat, qx::gf_GML2);
  EXPECT_EQ(n.IgnoreLinks, 3);
  EXPECT_TRUE(n.IgnoreLinksExternalID);
  // The ini holds the encoded text; the loaded field holds the decoded number that went into
  // EncodeKeyString.
  EXPECT_EQ(n.Key, 987654);
  EXPECT_EQ(n.Limit(1), 1);
  EXPECT_EQ(n.Limit(2), 2);
  EXPECT_EQ(n.Limit(3), 0);
  EXPECT_EQ(n.Limit(6), 1);
  // Limits run from 1 to 6. An index beyond them gives 0 instead of raising, just as
  // RoadFileID(100) below gives false.
  EXPECT_EQ(n.Limit(7), 0);
  EXPECT_EQ(n.ExternIDOpen, 2);
  EXPECT_TRUE(n.SwapOneWay);
  EXPECT_TRUE(n.HierarchyEnable);
  EXPECT_DOUBLE_EQ(n.HierarchyLevel(2), 1000);
  EXPECT_DOUBLE_EQ(n.HierarchyLevel(3), 1e38);
  // Written as 2.5e4 in the ini: numbers with an exponent are accepted.
  EXPECT_DOUBLE_EQ(n.HierarchyLevel(5), 25000);
  EXPECT_EQ(n.Mode, 3);
  EXPECT_EQ(n.Path, "/data/net1/");
  EXPECT_TRUE(n.RoadFileID(1));
  EXPECT_TRUE(n.RoadFileID(99));   // a switch is on for any integer but 0
  EXPECT_FALSE(n.RoadFileID(50));
  EXPECT_FALSE(n.RoadFileID(2));
  EXPECT_FALSE(n.RoadFileID(100));
  EXPECT_TRUE(n.RoadFileCached(1));
  // Road file 99 is switched on by RoadFileID99, but its cached switch was not set. The two
  // switches are independent of each other.
  EXPECT_FALSE(n.RoadFileCached(99));
  EXPECT_DOUBLE_EQ(n.Speed(0), 50);
  EXPECT_DOUBLE_EQ(n.Speed(31), 120.5);
  EXPECT_DOUBLE_EQ(n.Speed(7), 0.25);
  EXPECT_DOUBLE_EQ(n.Speed(1), 1);
  EXPECT_EQ(n.SharpTurnDrivingDirections, 45);
  EXPECT_TRUE(n.Time);
  EXPECT_FALSE(n.PersistedTimes);
  EXPECT_FALSE(n.PersistedSpeeds);
  EXPECT_FALSE(n.PersistedClose);
  EXPECT_TRUE(n.Turn);
  EXPECT_EQ(n.Unit, 1);
  EXPECT_FALSE(n.UseOneWay);
  EXPECT_TRUE(n.UTurnAllowed);

  const qx::TQXServiceIdentity id = qx::ReadServiceIdentity(prog_ + "qxcorvane.ini");
  EXPECT_EQ(id.ServiceName, "qxtest");
  EXPECT_EQ(id.DisplayName, "QX Test");
  // The quotes around the value in the ini are not part of the description.
  EXPECT_EQ(id.Description, "A test server");
  // The key's text must not reach the log, even when the load succeeds.
  EXPECT_EQ(Log().find(key), std::string::npos);
}

// Smaller fixtures, each with a check of the loaded object and the log.
TEST_F(ConfigTest, FixtureTable) {
  // A valid 40-character line for key 4242 under the default mask. The cases below shorten,
  // lengthen or alter it.
  const std::string good = qx::EncodeKeyString(4242);
  std::string badSum = good;
  // Swaps the first character for another hexadecimal digit: '0' becomes '1', and anything else
  // becomes '0'. Length and digit form stay right, so the line can fail on its checksum alone.
  badSum[0] = badSum[0] == '0' ? '1' : '0';
  // One row of the table: the ini text, the number of networks Load must return, and a check that
  // receives the loaded object together with the complete log text.
  struct Case {
    const char* name;
    std::string ini;
    int32_t result;
    std::function<void(const qx::TQXConfigurations&, const std::string& log)> check;
  } cases[] = {
      {"Netmax missing", "[Net1]\nMode=2\n", 0,
       [](auto& c, auto&) { EXPECT_EQ(c.Netmax, 0); }},
      {"Netmax negative", "[Network]\nNetmax=-3\n", 0, [](auto& c, auto&) { EXPECT_EQ(c.Netmax, -3); }},
      {"Netmax not a number", "[Network]\nNetmax=two\n", 0, [](auto& c, auto&) { EXPECT_EQ(c.Netmax, 0); }},
      {"a missing section reads defaults", "[Network]\nNetmax=2\n[Net1]\nMode=2\n[Net3]\nMode=3\n", 2,
       [this](auto& c, auto&) {
         // Netmax=2 decides which sections are read: Net1 is present, Net2 is absent and becomes a
         // network with defaults, and Net3 is left out although it exists.
         EXPECT_EQ(c.Net(0)->Mode, 2);
         ExpectDefaultNet(*c.Net(1), d_);
       }},
      {"GISoutput lower case", "[Network]\nNetmax=1\nGISoutput=mif\n", 1,
       [](auto& c, auto&) {
         // This is the result an unknown format gives as well. That lower case is not recognised
         // shows in the table's "network formats" case, where gml2 does not become GML2.
         EXPECT_EQ(c.GISOutput, "MIF");
         EXPECT_EQ(c.Net(0)->GISFormat, qx::gf_MIF);
       }},
      {"GISoutput unknown", "[Network]\nNetmax=1\nGISoutput=KML\n", 1,
       [](auto& c, auto&) { EXPECT_EQ(c.GISOutput, "MIF"); }},
      {"GISoutput ARRAY", "[Network]\nNetmax=1\nGISoutput=ARRAY\n", 1,
       [](auto& c, auto&) {
         // ARRAY is valid as the general output setting, but it is no file format, so the network
         // falls back to MIF.
         EXPECT_EQ(c.GISOutput, "ARRAY");
         EXPECT_EQ(c.Net(0)->GISFormat, qx::gf_MIF);
       }},
      {"network formats", "[Network]\nNetmax=6\nGISoutput=MITAB\n[Net2]\nGISoutput=SHP\n[Net3]\nGISoutput=GML2\n"
                          "[Net4]\nGISoutput=MIF\n[Net5]\nGISoutput=ARRAY\n[Net6]\nGISoutput=gml2\n",
       6,
       [](auto& c, auto&) {
         EXPECT_EQ(c.Net(0)->GISFormat, qx::gf_MITAB);  // the section "Network" default
         EXPECT_EQ(c.Net(1)->GISFormat, qx::gf_SHP);
         EXPECT_EQ(c.Net(2)->GISFormat, qx::gf_GML2);
         EXPECT_EQ(c.Net(3)->GISFormat, qx::gf_MIF);
         // A value that cannot be used for a network gives MIF and not the MITAB of section
         // Network. The general setting is inherited only when the network has no GISoutput key,
         // as with Net1.
         EXPECT_EQ(c.Net(4)->GISFormat, qx::gf_MIF);
         EXPECT_EQ(c.Net(5)->GISFormat, qx::gf_MIF);
       }},
      {"Transport2 without port", "[Transport2]\nBindIP=10.1.1.1\n", 0,
       [](auto& c, auto&) { EXPECT_FALSE(c.Transport2.Enabled); }},
      {"Transport2 without address", "[Transport2]\nBindPort=3001\n", 0,
       [](auto& c, auto&) { EXPECT_FALSE(c.Transport2.Enabled); }},
      {"Transport2 port -1", "[Transport2]\nBindIP=10.1.1.1\nBindPort=-1\n", 0,
       [](auto& c, auto&) { EXPECT_FALSE(c.Transport2.Enabled); }},
      {"Transport1 always on", "[Transport1]\nBindIP=\nBindPort=-1\n", 0,
       [](auto& c, auto&) { EXPECT_TRUE(c.Transport1.Enabled); }},
      {"wrong forms never raise",
       "[Network]\nNetmax=1\nGISFileExpiration=soon\n[Net1]\nCoordinateWindow=wide\nEPSG=x\nSpeed3=fast\n"
       "HierarchyLevel2=1,5\nMode=\nCoord=300\nUnit=-1\n",
       1,
       [](auto& c, auto&) {
         EXPECT_EQ(c.GISFileExpiration, 1800);
         const auto& n = *c.Net(0);
         EXPECT_DOUBLE_EQ(n.CoordinateWindow, 20);
         EXPECT_EQ(n.EPSG, 4326);
         EXPECT_DOUBLE_EQ(n.Speed(3), 1);
         // The decimal comma in 1,5 makes the text no number, so the default stays; it is not read
         // as 1.
         EXPECT_DOUBLE_EQ(n.HierarchyLevel(2), 1e38);
         // A key that is present but empty counts as not set.
         EXPECT_EQ(n.Mode, 1);
         // Simply narrowing 300 to a byte would give 44, so the 255 here proves that the range is
         // checked. For Unit=-1 narrowing would give 255 as well.
         EXPECT_EQ(n.Coord, 255);  // out of the byte range: leaves the network's default
         EXPECT_EQ(n.Unit, 255);
       }},
      {"key of 39 characters", "[Network]\nNetmax=1\n[Net1]\nKey=" + good.substr(1) + "\n", 1,
       [good](auto& c, auto& log) {
         EXPECT_EQ(c.Net(0)->Key, 0);
         // Compares the whole log, so a second message would fail the case too. A wrong length is
         // a WARNING, and the network stays in use with key 0.
         EXPECT_EQ(log, "WARNING  : Network section Net1: its Key is not 40 characters long; the network is read "
                        "without a key.\r\n");
         // The message names the section but must not repeat the key's text.
         EXPECT_EQ(log.find(good.substr(1)), std::string::npos);
       }},
      {"key of 41 characters", "[Network]\nNetmax=1\n[Net1]\nKey=" + good + "0\n", 1,
       [](auto& c, auto&) { EXPECT_EQ(c.Net(0)->Key, 0); }},
      {"empty key", "[Network]\nNetmax=1\n[Net1]\nKey=\n", 1,
       [](auto& c, auto& log) {
         EXPECT_EQ(c.Net(0)->Key, 0);
         // An empty key means no key at all, so there is no warning about its length.
         EXPECT_EQ(log, "");
       }},
      {"valid key", "[Network]\nNetmax=1\n[Net1]\nKey=" + good + "\n", 1,
       [](auto& c, auto& log) {
         EXPECT_EQ(c.Net(0)->Key, 4242);
         EXPECT_EQ(log, "");
       }},
      {"key with a failing checksum", "[Network]\nNetmax=2\n[Net1]\nKey=" + badSum + "\nMode=4\n", 2,
       [badSum](auto& c, auto& log) {
         EXPECT_EQ(c.Net(0)->Key, 0);
         EXPECT_EQ(c.Net(0)->Mode, 4);  // the section is kept, read without a key
         EXPECT_EQ(log, "ERROR    : Network section Net1: its Key fails its checksum; the network is read "
                        "without a key.\r\n");
         EXPECT_EQ(log.find(badSum), std::string::npos);
       }},
      {"key that is not hexadecimal",
       "[Network]\nNetmax=3\n[Net1]\nMode=1\n[Net2]\nKey=" + std::string(40, 'Z') + "\nMode=2\n[Net3]\nMode=3\n", 2,
       [](auto& c, auto& log) {
         // Net2 is skipped; Net3 moves to the second place.
         EXPECT_EQ(c.NetCount(), 2);
         // Load returns 2 although Netmax is 3. After a skipped section, Net(i) is therefore no
         // longer section i + 1, and code that maps positions to section numbers must not assume
         // it.
         EXPECT_EQ(c.Net(0)->Mode, 1);
         EXPECT_EQ(c.Net(1)->Mode, 3);
         // Bad digits cost the whole network, whereas a wrong length or a failing checksum merely
         // drops the key.
         EXPECT_EQ(log, "ERROR    : Network section Net2 skipped: its Key holds key or checksum digits that are not "
                        "upper-case hexadecimal digits.\r\n");
       }},
      {"key mask setting", "[Server]\nKeyMask=0BADF00D\n[Network]\nNetmax=1\n[Net1]\nKey=" +
                               qx::EncodeKeyString(777, 0x0BADF00Du) + "\n",
       1,
       [](auto& c, auto& log) {
         // The mask is read as hexadecimal without any prefix, and it takes effect for the keys of
         // the network sections: the line encoded with the same mask decodes to 777.
         EXPECT_EQ(c.KeyMask, 0x0BADF00Du);
         EXPECT_EQ(c.Net(0)->Key, 777);
         EXPECT_EQ(log, "");
       }},
      {"line of the default mask under another mask",
       "[Server]\nKeyMask=1\n[Network]\nNetmax=1\n[Net1]\nKey=" + good + "\n", 1,
       [](auto& c, auto& log) {
         EXPECT_EQ(c.Net(0)->Key, 0);
         // Checks just the start of the message, so the test does not fix which of the key errors
         // a foreign mask leads to.
         EXPECT_NE(log.find("ERROR    : Network section Net1"), std::string::npos);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case needs a log that starts empty: "empty key" expects "" although the 39-character
    // case has written a warning to the same file. The returned log of the preceding case is
    // dropped here; the original one stays in saved_.
    qx::ReplaceGlobalLog(std::make_unique<qx::TLog>(dir_.File("test.log"), 1, true, -1));
    qx::TQXConfigurations c(prog_);
    // Stops the table at a wrong count, since the checks dereference Net(0) and further networks
    // without testing for null.
    ASSERT_EQ(Load(c, tc.ini), tc.result);
    tc.check(c, Log());
  }
}

// An ini that cannot be read is reported by the return value -1, not by an exception. A folder
// with the name of the ini counts as unreadable too.
TEST_F(ConfigTest, MissingFileGivesMinusOne) {
  qx::TQXConfigurations c(prog_);
  EXPECT_EQ(c.Load(prog_ + "nothere.ini"), -1);
  fs::create_directory(fs::u8path(prog_ + "folder.ini"));
  EXPECT_EQ(c.Load(prog_ + "folder.ini"), -1);
}

// Goes through the states an output folder can have: missing, present but not writable, already
// holding a file, and left blank. The first two must raise, each with its own message.
TEST_F(ConfigTest, OutputFolderChecks) {
  qx::TQXConfigurations c(prog_);
  try {
    Load(c, "[Network]\nNetmax=1\nGISFileDirectory=" + dir_.File("nothere") + "\n", false);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Output directory does not exist.");
  }
  // A folder in which nothing can be created, even by an administrator.
#ifdef _WIN32
  const std::string readOnly = "Z:\\proc";
#else
  const std::string readOnly = "/proc";
#endif
  // Makes sure the folder exists, because otherwise Load would stop at the earlier check and
  // report a missing directory instead.
  ASSERT_TRUE(fs::is_directory(readOnly));
  try {
    Load(c, "[Network]\nNetmax=1\nGISFileDirectory=" + readOnly + "\n", false);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Output directory is not writeable.");
  }
  // The probe never replaces or removes a file of the folder.
  qxtest::WriteText(out_ + "test.tmp", "user data");
  // The file put there beforehand must not keep the check from succeeding.
  EXPECT_EQ(Load(c, "[Network]\nNetmax=1\n"), 1);
  EXPECT_EQ(ReadText(out_ + "test.tmp"), "user data");
  // Counts the entries of the output folder. Exactly one, the user's file, shows that the write
  // check has cleaned up after itself.
  size_t count = static_cast<size_t>(std::distance(fs::directory_iterator(fs::u8path(out_)), fs::directory_iterator()));
  EXPECT_EQ(count, 1u);
  // A blank folder means the program's folder, not the root.
  EXPECT_EQ(Load(c, "[Network]\nNetmax=1\nGISFileDirectory=  \n", false), 1);
  // The value consists of two blanks and is treated like a missing key.
  EXPECT_EQ(c.GISFileDirectory, prog_);
}

// Two of three list files are missing. Load must still read every section and log each missing
// file before it raises.
TEST_F(ConfigTest, MissingListFiles) {
  qxtest::WriteText(dir_.File("a.txt"), "1 2\n");
  const std::string ini = "[Lists]\nListMax=3\n[List1]\nFile=" + dir_.File("missing1.txt") + "\n[List2]\nFile=" +
                          dir_.File("a.txt") + "\nNet=2\n[List3]\nFile=" + dir_.File("missing3.txt") + "\n";
  qx::TQXConfigurations c(prog_);
  try {
    Load(c, ini);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The exception's text names no file; the paths are found in the log alone.
    EXPECT_STREQ(e.what(), "List file was not found");
  }
  // Both missing files appear, in the order of their sections, which shows that reading did not
  // stop at the first.
  EXPECT_EQ(Log(), "ERROR    : List file was not found: " + dir_.File("missing1.txt") +
                       "\r\nERROR    : List file was not found: " + dir_.File("missing3.txt") + "\r\n");
  // All sections were read: the present one is kept.
  ASSERT_EQ(c.POIListCount(), 1);
  // The object stays usable after the exception. Missing files take no place in the list, so
  // section List2 is found at index 0.
  EXPECT_EQ(c.POIList(0)->Net, 2);
}

TEST_F(ConfigTest, ListsKeptInOrder) {
  qxtest::WriteText(dir_.File("a.txt"), "1 2\n");
  qxtest::WriteText(dir_.File("b.txt"), "3 4\n");
  qx::TQXConfigurations c(prog_);
  // Load returns the number of networks, not of lists, hence 0 although two lists are kept.
  EXPECT_EQ(Load(c, "[Lists]\nListMax=2\n[List1]\nFile=" + dir_.File("a.txt") + "\n[List2]\nFile=" +
                        dir_.File("b.txt") + "\nNet=x\n"),
            0);
  ASSERT_EQ(c.POIListCount(), 2);
  EXPECT_EQ(c.POIList(0)->File, dir_.File("a.txt"));
  EXPECT_EQ(c.POIList(1)->File, dir_.File("b.txt"));
  EXPECT_EQ(c.POIList(1)->Net, 1);  // not an integer: the default
  EXPECT_EQ(c.POIList(2), nullptr);
}

// These settings raise, unlike the malformed values in FixtureTable that quietly fall back to
// defaults. Nine digits exceed the eight allowed for the mask, and both counts have an upper limit
// of 10000.
TEST_F(ConfigTest, SettingsOutOfReason) {
  struct Case {
    std::string ini;
    const char* message;
  } cases[] = {
      {"[Server]\nKeyMask=xyz\n", "KeyMask in section Server is not a hexadecimal number of one to eight digits."},
      {"[Server]\nKeyMask=123456789\n", "KeyMask in section Server is not a hexadecimal number of one to eight digits."},
      {"[Network]\nNetmax=2000000000\n", "Netmax in section Network is larger than 10000."},
      {"[Lists]\nListMax=2000000000\n", "ListMax in section Lists is larger than 10000."},
  };
  for (const Case& tc : cases) {
    qx::TQXConfigurations c(prog_);
    try {
      Load(c, tc.ini);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "no exception for " << tc.ini;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), tc.message);
    }
  }
}

}  // namespace
