// Publishing a build into a network folder: a build stopped at any file operation of its publish
// leaves the old network or the new one, never a mix; what stopped builds leave behind and the
// per-link files of an old core go; a publish record that cannot be finished stops the loader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/platform/qxatomicfile.h"
#include "builder/qxnwcreate.h"
#include "builder_support.h"
#include "source_fixtures.h"
#include "engine/qxmain2.h"
#include "engine/qxpublish.h"
#include "qxtest.h"

namespace fs = std::filesystem;
using namespace qx;

namespace {

using Files = std::map<std::string, std::vector<uint8_t>>;

// A process number that no process has: beyond Linux's largest, and not a multiple of 4, which
// every Windows process number is.
constexpr uint64_t kDeadOwner = 2147483646;

bool IsTemporary(const std::string& name) { return name.find('~') != std::string::npos; }

// The network's files: everything but the report (its times differ) and temporaries.
Files NetworkFiles(const std::string& dir) {
  Files files;
  for (auto& [name, bytes] : bt::Snapshot(dir))
    if (name != "network_report.txt" && !IsTemporary(name)) files[name] = std::move(bytes);
  return files;
}

std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(qxtest::PathOf(dir))) {
    const auto u = e.path().filename().u8string();
    const std::string n(u.begin(), u.end());
    if (IsTemporary(n)) names.push_back(n);
  }
  return names;
}

// The old network: a 3 x 3 grid with coord2.bin and per-link files.
const bt::Lines& OldLines() {
  static const bt::Lines lines = [] {
    bt::Lines l;
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) {
        l.push_back({100.0 * i, 100.0 * j, 100.0 * i + 100, 100.0 * j});
        l.push_back({100.0 * i, 100.0 * j, 100.0 * i, 100.0 * j + 100});
      }
    return l;
  }();
  return lines;
}

// The new one: other links, a bend, a skipped object, and a node layer.
const bt::Lines& NewLines() {
  static const bt::Lines lines = {{0, 0, 50, 20, 100, 0}, {100, 0, 100, 100}, {}, {100, 100, 0, 0}, {0, 0, 0, 100}};
  return lines;
}

void MakeOldFolder(const std::string& dir) {
  bt::BuildOptions o;
  o.coord2 = true;
  ASSERT_EQ(bt::Build(dir, OldLines(), o), 0);
  builder::TQXnetBuilder net;
  bt::Configure(net, dir, o);
  std::string values;
  for (size_t k = 0; k < OldLines().size(); ++k) values += std::to_string(k % 3) + "\n";
  qxtest::WriteText(dir + "v.txt", values);
  ASSERT_EQ(net.AttributeCreate("v.txt"), 0);
  ASSERT_EQ(net.LimitCreate(1, "v.txt"), 0);
  fs::remove(qxtest::PathOf(dir + "v.txt"));
}

int32_t BuildNew(const std::string& dir) {
  bt::BuildOptions o;
  o.nodeLayer = true;
  return bt::Build(dir, NewLines(), o);
}

// The network loads, with its optional files, as the files it should be.
void ExpectLoads(const std::string& dir, const Files& files) {
  TQXnetBase n;
  n.SetDirectory(dir);
  ASSERT_EQ(n.NWload(), 0) << n.LastLoadError();
  const bool isOld = files.count("attribute.bin") > 0;
  EXPECT_EQ(n.LinkMax(), static_cast<int32_t>(isOld ? OldLines().size() : NewLines().size()));
  EXPECT_TRUE(n.SpatialIndexLoaded());
  EXPECT_EQ(n.AttributeLoad(false), isOld ? 0 : err::LoadFailed);
}

// Runs `build` in a process of its own that ends just before file operation `k` of the publish,
// as a kill would end it; the folder is left as that process left it.
void BuildKilledAt(size_t k, const std::string& dir, const std::function<int32_t()>& build) {
#ifndef _WIN32
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    size_t seen = 0;
    publish::SetOperationHook([&](const std::string&) {
      if (seen++ == k) _exit(77);
    });
    build();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 77) << "operation " << k;
#else
  // No fork: the folder is copied as it stands at operation k, and the copy's temporaries are
  // given to a process that no longer runs, as those of a killed build are.
  qxtest::TempDir work;
  size_t seen = 0;
  bool taken = false;
  const std::string self = std::to_string(platform::TemporaryOwner()) + "_";
  const std::string dead = std::to_string(kDeadOwner) + "_";
  auto retag = [&](std::string s) {
    for (size_t at; (at = s.find("~" + self)) != std::string::npos;) s.replace(at + 1, self.size(), dead);
    for (size_t at; (at = s.find("~layer" + self)) != std::string::npos;) s.replace(at + 6, self.size(), dead);
    return s;
  };
  publish::SetOperationHook([&](const std::string&) {
    if (seen++ != k) return;
    taken = true;
    fs::remove_all(qxtest::PathOf(dir));
    fs::create_directory(qxtest::PathOf(dir));
    for (const auto& e : fs::recursive_directory_iterator(qxtest::PathOf(work.Dir()))) {
      const auto rel = e.path().lexically_relative(work.Path()).u8string();
      const std::string to = retag(std::string(rel.begin(), rel.end()));
      if (e.is_directory())
        fs::create_directories(qxtest::PathOf(dir + to));
      else if (e.path().filename() == publish::kRecordFile)
        qxtest::WriteText(dir + to, retag(qxtest::ReadText(work.Dir() + publish::kRecordFile)));
      else
        fs::copy_file(e.path(), qxtest::PathOf(dir + to));
    }
  });
  // The build runs in a copy; the folder receives the copy's state at operation k.
  for (const auto& e : fs::directory_iterator(qxtest::PathOf(dir))) fs::copy(e.path(), work.Path() / e.path().filename(), fs::copy_options::recursive);
  (void)build;
  builder::TQXnetBuilder net;
  bt::BuildOptions o;
  o.nodeLayer = true;
  bt::Configure(net, work.Dir(), o);
  builder::TNWMemorySource source(NewLines(), o.coordsys);
  net.NWcreate(source, true);
  publish::SetOperationHook(nullptr);
  ASSERT_TRUE(taken) << "operation " << k;
#endif
}

}  // namespace

TEST(Publish, KillAtEveryFileOperationLeavesTheOldOrTheNewNetwork) {
  qxtest::TempDir oldDir, newDir, probe;
  MakeOldFolder(oldDir.Dir());
  const Files oldFiles = NetworkFiles(oldDir.Dir());
  ASSERT_TRUE(oldFiles.count("coord2.bin") && oldFiles.count("limit1.bin"));
  ASSERT_EQ(BuildNew(newDir.Dir()), 0);
  const Files newFiles = NetworkFiles(newDir.Dir());
  ASSERT_TRUE(newFiles.count("node.mif") && !newFiles.count("attribute.bin") && !newFiles.count("coord2.bin"));

  // The operations of one publish over the old folder.
  MakeOldFolder(probe.Dir());
  std::vector<std::string> operations;
  publish::SetOperationHook([&](const std::string& op) { operations.push_back(op); });
  ASSERT_EQ(BuildNew(probe.Dir()), 0);
  publish::SetOperationHook(nullptr);
  ASSERT_EQ(NetworkFiles(probe.Dir()), newFiles);
  // Every file synced, the record written and placed, every file moved, the stale ones removed.
  const std::set<std::string> ops(operations.begin(), operations.end());
  for (const char* op : {"sync node.bin", "write record", "place record", "move node.bin", "move node.mif",
                         "remove coord2.bin", "remove attribute.bin", "remove limit1.bin", "remove record"})
    EXPECT_TRUE(ops.count(op)) << op;

  int oldSeen = 0, newSeen = 0;
  for (size_t k = 0; k < operations.size(); ++k) {
    SCOPED_TRACE("killed before " + operations[k]);
    qxtest::TempDir dir;
    MakeOldFolder(dir.Dir());
    BuildKilledAt(k, dir.Dir(), [&] { return BuildNew(dir.Dir()); });
    if (HasFatalFailure()) return;
    // The loader finishes a publish whose record is in place; before that the old files stand.
    {
      TQXnetBase n;
      n.SetDirectory(dir.Dir());
      ASSERT_EQ(n.NWload(), 0) << n.LastLoadError();
    }
    const Files now = NetworkFiles(dir.Dir());
    const bool isOld = now == oldFiles, isNew = now == newFiles;
    EXPECT_TRUE(isOld || isNew);
    oldSeen += isOld;
    newSeen += isNew;
    ExpectLoads(dir.Dir(), now);
    // The next build removes what the killed one left.
    ASSERT_EQ(BuildNew(dir.Dir()), 0);
    EXPECT_EQ(Temporaries(dir.Dir()), std::vector<std::string>{});
    EXPECT_EQ(NetworkFiles(dir.Dir()), newFiles);
  }
  // Kills before the record is placed keep the old network; those after it give the new one.
  EXPECT_EQ(oldSeen, static_cast<int>(std::find(operations.begin(), operations.end(), "place record") -
                                      operations.begin()) + 1);
  EXPECT_GT(newSeen, 0);
}

TEST(Publish, TheNextBuildFinishesAnInterruptedPublishBeforeItStarts) {
  qxtest::TempDir dir, newDir;
  ASSERT_EQ(BuildNew(newDir.Dir()), 0);
  MakeOldFolder(dir.Dir());
  // Killed right after the record was placed: the next build's first step finishes it, so its
  // own per-link check sees the new core.
  qxtest::TempDir probe;
  MakeOldFolder(probe.Dir());
  std::vector<std::string> ops;
  publish::SetOperationHook([&](const std::string& op) { ops.push_back(op); });
  ASSERT_EQ(BuildNew(probe.Dir()), 0);
  publish::SetOperationHook(nullptr);
  const size_t placed = static_cast<size_t>(std::find(ops.begin(), ops.end(), "place record") - ops.begin());
  BuildKilledAt(placed + 1, dir.Dir(), [&] { return BuildNew(dir.Dir()); });
  ASSERT_TRUE(publish::Pending(dir.Dir()));
  builder::TQXnetBuilder net;
  bt::Configure(net, dir.Dir(), {});
  EXPECT_EQ(net.FolderLinkCount(), static_cast<int64_t>(NewLines().size()));
  EXPECT_FALSE(publish::Pending(dir.Dir()));
  EXPECT_EQ(NetworkFiles(dir.Dir()), NetworkFiles(newDir.Dir()));
}

TEST(Publish, AFailureBeforeTheRecordIsPlacedKeepsTheOldNetworkAndNoTemporary) {
  // A folder under the record's name: the record cannot be placed.
  qxtest::TempDir dir;
  MakeOldFolder(dir.Dir());
  const Files before = NetworkFiles(dir.Dir());
  fs::create_directory(qxtest::PathOf(dir.File(publish::kRecordFile)));
  EXPECT_EQ(BuildNew(dir.Dir()), err::FileError);
  EXPECT_EQ(NetworkFiles(dir.Dir()), before);
  EXPECT_EQ(Temporaries(dir.Dir()), std::vector<std::string>{});
  fs::remove(qxtest::PathOf(dir.File(publish::kRecordFile)));
  // An exception at the same moment (the hook throws) ends the same way.
  publish::SetOperationHook([](const std::string& op) {
    if (op == "place record") throw std::runtime_error("stopped");
  });
  EXPECT_EQ(BuildNew(dir.Dir()), err::FileError);
  publish::SetOperationHook(nullptr);
  EXPECT_EQ(NetworkFiles(dir.Dir()), before);
  EXPECT_EQ(Temporaries(dir.Dir()), std::vector<std::string>{});
}

TEST(Publish, ANewCoreRemovesThePerLinkFilesOfTheOldOne) {
  qxtest::TempDir dir;
  MakeOldFolder(dir.Dir());
  for (const char* name : {"hierarchy.bin", "index.bin", "roadnumber07.bin", "roadname07.bin", "limit9.bin"})
    qxtest::WriteText(dir.File(name), "old");
  qxtest::WriteText(dir.File("turn.txt"), "kept: a text of the user's");
  ASSERT_EQ(BuildNew(dir.Dir()), 0);
  for (const char* name : {"attribute.bin", "limit1.bin", "coord2.bin", "hierarchy.bin", "index.bin",
                           "roadnumber07.bin", "roadname07.bin", "limit9.bin"})
    EXPECT_FALSE(fs::exists(qxtest::PathOf(dir.File(name)))) << name;
  EXPECT_TRUE(fs::exists(qxtest::PathOf(dir.File("turn.txt"))));
  // A build with coord2.bin keeps the one it wrote.
  bt::BuildOptions o;
  o.coord2 = true;
  ASSERT_EQ(bt::Build(dir.Dir(), NewLines(), o), 0);
  EXPECT_EQ(fs::file_size(qxtest::PathOf(dir.File("coord2.bin"))), 32 * NewLines().size());
}

TEST(Publish, TemporariesOfBuildsThatNoLongerRunAreRemoved) {
  qxtest::TempDir dir;
  const std::string dead = std::to_string(kDeadOwner), self = std::to_string(platform::TemporaryOwner());
  const std::vector<std::string> gone = {"node.bin.~" + dead + "_3", "attribute.bin.~" + dead + "_0",
                                         "coord.bin.~old12"};
  const std::vector<std::string> kept = {"node.bin.~" + self + "_999", "notes.~txt", "a.~12", "b.~12_x",
                                         "~tmp.txt"};
  for (const auto& n : gone) qxtest::WriteText(dir.File(n), "x");
  for (const auto& n : kept) qxtest::WriteText(dir.File(n), "x");
  fs::create_directory(qxtest::PathOf(dir.File("~layer" + dead + "_4")));
  qxtest::WriteText(dir.File("~layer" + dead + "_4/node.mif"), "x");
  ASSERT_EQ(BuildNew(dir.Dir()), 0);
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> left = Temporaries(dir.Dir());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, expected);
}

TEST(Publish, RecordTextAndTheNamesItMayHold) {
  publish::TRecord r;
  r.moves = {{"node.bin.~7_1", "node.bin"}, {"~layer7_0/node.mif", "node.mif"}};
  r.removals = {"attribute.bin"};
  const std::string text = publish::Format(r);
  publish::TRecord back;
  std::string why;
  ASSERT_TRUE(publish::Parse(text, back, why)) << why;
  EXPECT_EQ(back.moves, r.moves);
  EXPECT_EQ(back.removals, r.removals);
  const std::string head = "QX network publish 1\n";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {head + "end\n", true},
      {head + "move\ta\tb\n", false},                 // cut before its end: never finished
      {"QX network publish 2\nend\n", false},         // another version
      {head + "move\t../a\tb\nend\n", false},         // out of the folder
      {head + "move\ta\t/etc/passwd\nend\n", false},  // an absolute path
      {head + "remove\tC:x\nend\n", false},           // a drive
      {head + "remove\ta\\b\nend\n", false},          // a backslash means a folder on Windows only
      {head + "remove\t\nend\n", false},              // no name
      {head + "remove\ta//b\nend\n", false},          // an empty part
      {head + "copy\ta\tb\nend\n", false},            // no such step
      {head + "end\nremove\ta\n", false},             // a line after the end
      {head + "remove\tpublish.lst\nend\n", false},      // the record itself
      {head + "move\ta\tpublish.lst\nend\n", false},
      {head + "remove\tsub/a.bin\nend\n", true},
      // The system reads a name up to a zero byte, so this one would move the record itself.
      {head + std::string("move\tpublish.lst\0x\tnode.bin\nend\n", 32), false},
      {head + std::string("remove\tnode.bin\0.~7_1\nend\n", 26), false},
      {head + "remove\tnode\x01.bin\nend\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(publish::Parse(c.text, back, why), c.ok) << c.text;
}

TEST(Publish, TheLoaderRefusesARecordItCannotFinishAndSaysHowToMendIt) {
  qxtest::TempDir dir;
  MakeOldFolder(dir.Dir());
  struct Case {
    const char* what;
    std::string record;
  } cases[] = {
      {"damaged", "QX network publish 1\nmove\tnode.bin.~5_1\tnode.bin\n"},
      {"a move whose file is gone", "QX network publish 1\nmove\tlink.bin.~5_1\tlink.bin\nend\n"},
  };
  fs::remove(qxtest::PathOf(dir.File("link.bin")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qxtest::WriteText(dir.File(publish::kRecordFile), c.record);
    TQXnetBase n;
    n.SetDirectory(dir.Dir());
    EXPECT_EQ(n.NWload(), err::LoadFailed);
    EXPECT_FALSE(n.NWLoaded());
    EXPECT_NE(n.LastLoadError().find("interrupted build"), std::string::npos) << n.LastLoadError();
    EXPECT_NE(n.LastLoadError().find("build the network anew"), std::string::npos) << n.LastLoadError();
    EXPECT_TRUE(publish::Pending(dir.Dir()));
  }
}

// A loaded network keeps some of its files open (shapes read on demand); a new build publishes
// over them all the same, and the loaded network goes on reading what it had.
TEST(Publish, ABuildPublishesOverFilesALoadedNetworkHoldsOpen) {
  qxtest::TempDir dir;
  MakeOldFolder(dir.Dir());
  TQXnetBase loaded;
  loaded.SetDirectory(dir.Dir());
  ASSERT_EQ(loaded.NWload(), 0) << loaded.LastLoadError();
  ASSERT_TRUE(loaded.Coord3Reader().IsOpen() && !loaded.Coord3Reader().Cached());
  TSegments before;
  ASSERT_EQ(loaded.LinkPoints(1, before), 0);
  ASSERT_EQ(BuildNew(dir.Dir()), 0) << qxtest::ReadText(dir.File("network_report.txt"));
  EXPECT_FALSE(publish::Pending(dir.Dir()));
  TSegments after;
  ASSERT_EQ(loaded.LinkPoints(1, after), 0);
  EXPECT_EQ(after.Count, before.Count);
  TQXnetBase fresh;
  fresh.SetDirectory(dir.Dir());
  ASSERT_EQ(fresh.NWload(), 0) << fresh.LastLoadError();
  EXPECT_EQ(fresh.LinkMax(), static_cast<int32_t>(NewLines().size()));
}

// A file that cannot be written is named with the operating system's reason.
TEST(Publish, AFileThatCannotBeWrittenIsNamedWithTheSystemsReason) {
  qxtest::TempDir tmp;
  const std::string dir = tmp.File("no such folder/");
  builder::TQXnetBuilder net;
  bt::Configure(net, dir, {});
  builder::TNWMemorySource source(NewLines(), bt::BuildOptions{}.coordsys);
  EXPECT_EQ(net.NWcreate(source, false), err::FileError);
  const std::string start = "Cannot write " + net.Directory() + "coord.bin: ";
  ASSERT_EQ(net.LastError().rfind(start, 0), 0u) << net.LastError();
  EXPECT_GT(net.LastError().size(), start.size() + 3) << "the reason itself";
  // The per-link builds say the same of their files.
  qxtest::WriteBytes(tmp.File("v.dbf"), fx::MakeDbf({{"V", 'N', 4, 0}}, {{"1"}, {"2"}}));
  EXPECT_THROW(
      {
        try {
          net.AttributeCreateFromTable(tmp.File("v.dbf"), "", 1);
        } catch (const builder::EBuildFileError& e) {
          EXPECT_EQ(std::string(e.what()).rfind("Cannot create file " + net.Directory() + "attribute.bin: ", 0), 0u) << e.what();
          throw;
        }
      },
      builder::EBuildFileError);
}
