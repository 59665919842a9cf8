// MapInfo TAB writer against a recording stand-in of the library: the exact call sequence,
// part numbers, pens, brushes and symbols; failures of the library raise and leave an older
// layer intact; and the binding takes all entry points of the right version or none.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/qxdynlib.h"
#include "common/platform/qxplatform.h"
#include "gis/qxgiswritemitab.h"
#include "gis_layers.h"
#include "qxtest.h"

namespace {

using namespace qx;
using gistest::Part;

std::string FakePath(const char* fileName) { return platform::ProgramFolder() + fileName; }

// The recording library, bound once for all tests of this program.
struct Fake {
  TMITABApi api{};
  int status = mitabstatus::NotTried;
  platform::DynamicLibrary lib;  // a second handle, for the recording's own entry points
  const char* (*log)() = nullptr;
  void (*reset)(const char*) = nullptr;

  Fake() {
    status = BindMITABFile(FakePath(QX_FAKE_MITAB_REC), api);
    if (lib.OpenFile(FakePath(QX_FAKE_MITAB_REC))) {
      log = reinterpret_cast<const char* (*)()>(lib.Symbol("fake_mitab_log"));
      reset = reinterpret_cast<void (*)(const char*)>(lib.Symbol("fake_mitab_reset"));
    }
  }
};

Fake& TheFake() {
  static Fake fake;
  return fake;
}

class GISWriteMITAB : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TheFake().status, mitabstatus::Bound);
    ASSERT_NE(TheFake().log, nullptr);
    TheFake().reset(nullptr);
  }
  // The recorded calls, with the writer's temporary base name shown as "<tmp>".
  std::string Calls(const std::string& base) {
    std::string log = TheFake().log();
    const std::string prefix = "create " + base + ".~";
    size_t at = log.find(prefix);
    if (at != std::string::npos) {
      const size_t from = at + prefix.size() - 1;
      log.replace(from, log.find(".tab", from) - from, "<tmp>");
    }
    return log;
  }
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  qxtest::TempDir dir;
};

TEST_F(GISWriteMITAB, RegionCallSequence) {
  TGISWriteMITAB w(TheFake().api);
  const std::string base = dir.File("r");
  w.BaseFileName = base;
  w.CoordSys = "CoordSys Earth Projection 1, 104 Bounds (-180, -90) (180, 90)";
  w.Open(2, gisshape::Region);
  w.AddField("Name", gisfield::Char, 16, 0);
  w.AddField("Cost", gisfield::Decimal, 8, 2);
  w.Pen = TGISPen{2, 2, 0xFF0000};
  w.Brush = MakeBrush(0x00FF00);
  w.BeginObject(3, GISQuotedStr("two, polygons") + ",1.5");
  w.WritePart(0, Part({{0, 0}, {0, 1}, {1, 1}, {0, 0}}));
  w.WritePart(-1, Part({{5, 5}, {5, 9}, {9, 9}, {5, 5}}));
  w.WritePart(1, Part({{6, 6}, {7, 6}, {7, 7}, {6, 6}}));
  w.Pen = TGISPen{9, 2, 255};  // widths 8 to 10 leave the library's default pen
  w.BeginObject(0, "\"none\"");
  w.Close();
  EXPECT_EQ(Calls(base),
            "create " + base + ".<tmp>.tab tab [CoordSys Earth Projection 1, 104 ] 90 -90 180 -180\n"
            "add_field Name 1 16 0 0 0\n"
            "add_field Cost 4 8 2 0 0\n"
            "create_feature 7\n"
            "set_field 0 [two, polygons]\n"
            "set_field 1 [1.5]\n"
            "set_pen 2 2 16711680\n"
            "set_brush 65280 16777215 2 1\n"
            "set_points 0 4 0,0 0,1 1,1 0,0\n"
            "set_points -1 4 5,5 5,9 9,9 5,5\n"
            "set_points 2 4 6,6 7,6 7,7 6,6\n"
            "write_feature 1\n"
            "destroy_feature 1\n"
            "create_feature 0\n"
            "set_field 0 [none]\n"
            "set_field 1 [ ]\n"
            "set_brush 65280 16777215 2 1\n"
            "write_feature 2\n"
            "destroy_feature 2\n"
            "close\n");
  EXPECT_EQ(Files(), (std::vector<std::string>{"r.dat", "r.id", "r.map", "r.tab"}));
}

TEST_F(GISWriteMITAB, PolylinePointAndTableSequences) {
  {
    TGISWriteMITAB w(TheFake().api);
    w.BaseFileName = dir.File("l");
    w.Open(1, gisshape::Polyline);
    w.AddField("ID", gisfield::Integer, 0, 0);
    w.BeginObject(2, "7");
    w.WritePart(0, Part({{0, 0}, {1, 1}}));
    w.WritePart(-1, Part({{2, 2}, {3, 3}}));  // the ring sign means nothing for polylines
    w.Close();
    std::string calls = Calls(dir.File("l"));
    EXPECT_EQ(calls.substr(calls.find("create_feature")),
              "create_feature 5\nset_field 0 [7]\nset_pen 1 2 0\nset_points 0 2 0,0 1,1\nset_points 1 2 2,2 3,3\n"
              "write_feature 1\ndestroy_feature 1\nclose\n");
    EXPECT_NE(calls.find("create " + dir.File("l") + ".<tmp>.tab tab [] 0 0 0 0\n"), std::string::npos) << calls;
  }
  TheFake().reset(nullptr);
  {
    TGISWriteMITAB w(TheFake().api);
    w.BaseFileName = dir.File("p");
    w.Open(0, gisshape::Point);
    w.Symbol = TGISSymbol{35, 0xFF0000, 8};
    w.WritePoint("", 1.5, -2.25);
    w.WritePoint("", 3, 4);
    w.Close();
    std::string calls = Calls(dir.File("p"));
    EXPECT_EQ(calls.substr(calls.find("create_feature")),
              "create_feature 1\nset_pen 1 2 0\nset_points 0 1 1.5,-2.25\nset_symbol 35 8 16711680\n"
              "write_feature 1\ndestroy_feature 1\n"
              "create_feature 1\nset_pen 1 2 0\nset_points 0 1 3,4\nset_symbol 35 8 16711680\n"
              "write_feature 2\ndestroy_feature 2\nclose\n");
  }
  TheFake().reset(nullptr);
  {
    // A table without geometry keeps only its ".tab" and ".dat"; lines are ignored on it.
    TGISWriteMITAB w(TheFake().api);
    w.BaseFileName = dir.File("t");
    w.Open(1, gisshape::None);
    w.AddField("N", gisfield::SmallInt, 0, 0);
    w.BeginObject(2, "1");
    w.WriteLine("2", 0, 0, 1, 1);
    w.Close();
    std::string calls = Calls(dir.File("t"));
    EXPECT_EQ(calls.substr(calls.find("create_feature")),
              "create_feature 0\nset_field 0 [1]\nset_pen 1 2 0\nwrite_feature 1\ndestroy_feature 1\nclose\n");
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"l.dat", "l.id", "l.map", "l.tab", "p.dat", "p.id", "p.map", "p.tab",
                                                "t.dat", "t.tab"}));
}

TEST(GISWriteMITABCoordSys, BoundsClause) {
  struct Case {
    std::string coordSys, text;
    double north, south, east, west;
  } cases[] = {
      {"CoordSys Earth Projection 1, 104 Bounds (-180, -90) (180, 90)", "CoordSys Earth Projection 1, 104 ", 90, -90,
       180, -180},
      {"CoordSys Earth Projection 8, 104, \"m\", 9, 0, 0.9996, 500000, 0 bounds (100000.5, 0)(900000, 9.5E6)",
       "CoordSys Earth Projection 8, 104, \"m\", 9, 0, 0.9996, 500000, 0 ", 9.5e6, 0, 900000, 100000.5},
      {"CoordSys Earth Projection 1, 104", "CoordSys Earth Projection 1, 104", 0, 0, 0, 0},
      {"", "", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coordSys);
    auto p = TGISWriteMITAB::SplitCoordSys(c.coordSys);
    EXPECT_EQ(p.Text, c.text);
    EXPECT_EQ(p.North, c.north);
    EXPECT_EQ(p.South, c.south);
    EXPECT_EQ(p.East, c.east);
    EXPECT_EQ(p.West, c.west);
  }
  for (const char* bad : {"CoordSys Earth Projection 1, 104 Bounds", "CoordSys Earth Projection 1, 104 Bounds (a, 1) (2, 3)",
                          "Bounds (1, 2) (3"})
    EXPECT_THROW(TGISWriteMITAB::SplitCoordSys(bad), EGISError) << bad;
}

// Every failure the library reports raises, and the older layer of the same name stays as it was.
TEST_F(GISWriteMITAB, LibraryFailuresRaiseAndKeepTheOlderLayer) {
  for (const char* ext : {".tab", ".dat", ".map", ".id"}) qxtest::WriteText(dir.File(std::string("old") + ext), "older");
  for (const char* fail : {"create", "add_field", "create_feature", "write_feature"}) {
    SCOPED_TRACE(fail);
    TheFake().reset(fail);
    TGISWriteMITAB w(TheFake().api);
    w.BaseFileName = dir.File("old");
    EXPECT_THROW(
        {
          w.Open(1, gisshape::Polyline);
          w.AddField("ID", gisfield::Integer, 0, 0);
          w.WriteLine("1", 0, 0, 1, 1);
          w.Close();
        },
        EGISError);
    w.Close();  // after a failure there is nothing more to write
    for (const char* ext : {".tab", ".dat", ".map", ".id"})
      EXPECT_EQ(qxtest::ReadText(dir.File(std::string("old") + ext)), "older") << ext;
    EXPECT_EQ(Files(), (std::vector<std::string>{"old.dat", "old.id", "old.map", "old.tab"}));
  }
}

// A writer dropped before Close leaves neither its temporaries nor a changed older layer.
TEST_F(GISWriteMITAB, UnfinishedLayerLeavesNothing) {
  {
    TGISWriteMITAB w(TheFake().api);
    w.BaseFileName = dir.File("u");
    w.Open(1, gisshape::Point);
    w.AddField("ID", gisfield::Integer, 0, 0);
    w.WritePoint("1", 0, 0);
  }
  EXPECT_TRUE(Files().empty());
  EXPECT_NE(std::string(TheFake().log()).find("close\n"), std::string::npos);
  TGISWriteMITAB w(TheFake().api);
  w.BaseFileName = dir.File("d");
  w.Open(0, gisshape::Point);
  w.WritePoint("", 0, 0);
  w.DeleteFiles();
  EXPECT_TRUE(Files().empty());
}

TEST(MITABBinding, AllEntryPointsOfTheRightVersionOrNone) {
  struct Case {
    std::string file;
    int status;
  } cases[] = {
      {QX_FAKE_MITAB_REC, mitabstatus::Bound},
      {QX_FAKE_MITAB_V2, mitabstatus::WrongVersion},
      {QX_FAKE_MITAB_NOVER, mitabstatus::NoVersion},
      {QX_FAKE_MITAB_NOCLOSE, mitabstatus::MissingEntry},
      {"no-such-library.so", mitabstatus::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TMITABApi api{};
    EXPECT_EQ(BindMITABFile(FakePath(c.file.c_str()), api), c.status);
    if (c.status == mitabstatus::Bound) {
      EXPECT_EQ(api.getlibversion(), kMITABVersion);
      EXPECT_NE(api.close, nullptr);
    } else {
      // Nothing half-bound is handed out.
      EXPECT_EQ(api.create, nullptr);
      EXPECT_EQ(api.close, nullptr);
    }
  }
}

// Without a library in the program's folder or on the system's path the TAB code writes MIF/MID.
TEST(MITABBinding, FallsBackToMIFWithoutTheLibrary) {
  EXPECT_EQ(MITABStatus(), mitabstatus::NotFound);
  qxtest::TempDir dir;
  auto w = CreateGISWrite(gf_MITAB);
  w->BaseFileName = dir.File("f");
  w->Open(1, gisshape::Point);
  w->AddField("A", gisfield::Integer, 0, 0);
  w->WritePoint("1", 1, 2);
  w->Close();
  EXPECT_TRUE(std::filesystem::exists(dir.File("f.mif")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("f.tab")));
}

// The binding by name finds a library in the program's folder and takes it only in the right
// version; one in the working folder is never found.
TEST(MITABBinding, ByNameFromTheProgramFolder) {
  struct Case {
    std::string fake;
    int status;
  } cases[] = {{QX_FAKE_MITAB_REC, mitabstatus::Bound}, {QX_FAKE_MITAB_V2, mitabstatus::WrongVersion}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fake);
    const std::string name = "qxprobe_bind_" + c.fake;
    const std::string beside = FakePath(name.c_str());
    std::error_code ec;
    std::filesystem::remove(qxtest::PathOf(beside), ec);  // left by an earlier run
    std::filesystem::copy_file(qxtest::PathOf(FakePath(c.fake.c_str())), qxtest::PathOf(beside));
    TMITABApi api{};
    EXPECT_EQ(BindMITABLibrary(name, api), c.status);
    EXPECT_EQ(api.create != nullptr, c.status == mitabstatus::Bound);
    // On Windows a bound library stays loaded, and its file cannot be removed while it is.
    std::filesystem::remove(qxtest::PathOf(beside), ec);
  }
  qxtest::TempDir dir;
  const std::string name = std::string("qxprobe_cwd_") + QX_FAKE_MITAB_REC;
  std::filesystem::copy_file(qxtest::PathOf(FakePath(QX_FAKE_MITAB_REC)), dir.Path() / name);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  TMITABApi api{};
  const int status = BindMITABLibrary(name, api);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(status, mitabstatus::NotFound);
}

// The library is looked up in the program's folder and on the system's path, never in the
// working folder.
TEST(MITABBinding, NeverLoadsFromTheWorkingFolder) {
  qxtest::TempDir dir;
  const std::string name = std::string("qxprobe_") + QX_FAKE_MITAB_REC;
  std::filesystem::copy_file(qxtest::PathOf(FakePath(QX_FAKE_MITAB_REC)), dir.Path() / name);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  platform::DynamicLibrary lib;
  const bool loadedFromWorkingFolder = lib.OpenFromSearchPath(name);
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(loadedFromWorkingFolder);
  lib.Close();

  // The same file in the program's folder is found.
  const std::string beside = FakePath(name.c_str());
  std::error_code ec;
  std::filesystem::remove(qxtest::PathOf(beside), ec);  // left by an earlier run
  std::filesystem::copy_file(dir.Path() / name, qxtest::PathOf(beside));
  const bool loadedFromProgramFolder = lib.OpenFromSearchPath(name);
  EXPECT_TRUE(loadedFromProgramFolder) << lib.Error();
  EXPECT_NE(lib.Symbol("mitab_c_getlibversion"), nullptr);
  lib.Close();
  std::filesystem::remove(qxtest::PathOf(beside), ec);
  EXPECT_FALSE(lib.OpenFromSearchPath("../" + name));
}

}  // namespace
