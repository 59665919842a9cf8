// MapInfo MIF/MID writer: golden files of every object kind and style, and the file handling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "gis_layers.h"
#include "gis/qxgiswritemif.h"
#include "qxtest.h"

namespace {

using namespace qx;
using gistest::Part;

using qxtest::ReadText;

std::vector<std::string> FilesIn(const qxtest::TempDir& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Set QX_UPDATE_GOLDEN=1 to rewrite the golden files from the current writer (then review the
// diff and the read-back test).
TEST(GISWriteMIF, GoldenFiles) {
  const bool update = std::getenv("QX_UPDATE_GOLDEN") != nullptr;
  for (const auto& layer : gistest::GoldenLayers()) {
    SCOPED_TRACE(layer.Name);
    qxtest::TempDir dir;
    auto w = CreateGISWrite(gf_MIF);
    w->BaseFileName = dir.File(layer.Name);
    layer.Write(*w);
    EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{layer.Name + ".mid", layer.Name + ".mif"}));
    for (const char* ext : {".mif", ".mid"}) {
      std::string golden = qxtest::SourcePath("tests/gis/golden/" + layer.Name + ext);
      std::string written = ReadText(dir.File(layer.Name + ext));
      if (update) {
        qxtest::WriteText(golden, written);
        continue;
      }
      EXPECT_EQ(written, ReadText(golden)) << ext;
    }
  }
}

// The header and object forms the MapInfo interchange format requires, checked on the text.
TEST(GISWriteMIF, HeaderAndObjectLines) {
  qxtest::TempDir dir;
  TGISWriteMIF w;
  w.BaseFileName = dir.File("h");
  w.CoordSys = gistest::kEarth;
  w.Open(1, gisshape::Region);
  w.AddField("N", gisfield::Decimal, 11, 3);
  w.Brush = MakeBrush(255);
  w.BeginObject(2, "1");
  w.WritePart(0, Part({{0, 0}, {4, 0}, {4, 4}, {0, 0}}));
  w.WritePart(1, Part({{1, 1}, {2, 1}, {2, 2}, {1, 1}}));
  w.Close();
  EXPECT_EQ(ReadText(dir.File("h.mif")),
            "Version 300\r\nDelimiter \",\"\r\nCoordSys Earth Projection 1, 104\r\nColumns 1\r\n  N Decimal(11,3)\r\n"
            "Data\r\nRegion 2\r\n4\r\n0 0\r\n4 0\r\n4 4\r\n0 0\r\n4\r\n1 1\r\n2 1\r\n2 2\r\n1 1\r\n"
            "    Brush(2,255,16777215)\r\n");
  EXPECT_EQ(ReadText(dir.File("h.mid")), "1\r\n");
}

TEST(GISWriteMIF, PenLineRules) {
  struct Case {
    TGISPen pen;
    bool compact;
    std::string penLine;
  } cases[] = {
      {DefaultPen, false, ""},
      {TGISPen{2, 2, 255}, false, "    Pen(2,2,255)\r\n"},
      {TGISPen{1, 2, 1}, false, "    Pen(1,2,1)\r\n"},
      {TGISPen{1, 5, 0}, false, "    Pen(1,5,0)\r\n"},
      {TGISPen{8, 2, 255}, false, ""},
      {TGISPen{9, 2, 255}, false, ""},
      {TGISPen{10, 2, 255}, false, ""},
      {TGISPen{11, 2, 255}, false, "    Pen(11,2,255)\r\n"},
      {TGISPen{2, 2, 255}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.penLine + std::to_string(c.pen.Width));
    qxtest::TempDir dir;
    TGISWriteMIF w;
    w.BaseFileName = dir.File("p");
    w.CompactMIF = c.compact;
    w.Open(0, gisshape::Polyline);
    w.Pen = c.pen;
    w.WriteLine("", 0, 0, 1, 1);
    w.Close();
    EXPECT_EQ(ReadText(dir.File("p.mif")),
              "Version 300\r\nDelimiter \",\"\r\nColumns 0\r\nData\r\nLine 0 0 1 1\r\n" + c.penLine);
  }
}

TEST(GISWriteMIF, OpenRaisesWhenFilesCannotBeCreated) {
  qxtest::TempDir dir;
  TGISWriteMIF w;
  w.BaseFileName = dir.File("missing_folder/layer");
  EXPECT_THROW(w.Open(1, gisshape::Point), EGISError);
  EXPECT_FALSE(w.Opened());
  EXPECT_NO_THROW(w.Close());
  EXPECT_TRUE(FilesIn(dir).empty());
}

// Output appears only when the layer is complete: a writer freed before Close leaves nothing
// and an older layer of the same name intact.
TEST(GISWriteMIF, UnfinishedLayerLeavesOlderFilesIntact) {
  qxtest::TempDir dir;
  qxtest::WriteText(dir.File("l.mif"), "old mif");
  qxtest::WriteText(dir.File("l.mid"), "old mid");
  {
    TGISWriteMIF w;
    w.BaseFileName = dir.File("l");
    w.Open(1, gisshape::Point);
    w.AddField("A", gisfield::Integer, 0, 0);
    w.WritePoint("1", 1, 1);
  }
  EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"l.mid", "l.mif"}));
  EXPECT_EQ(ReadText(dir.File("l.mif")), "old mif");
  {
    TGISWriteMIF w;
    w.BaseFileName = dir.File("l");
    w.Open(1, gisshape::Point);
    w.AddField("A", gisfield::Integer, 0, 0);
    w.WritePoint("1", 1, 1);
    w.Close();
    w.Close();  // a second Close changes nothing
  }
  EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"l.mid", "l.mif"}));
  EXPECT_EQ(ReadText(dir.File("l.mid")), "1\r\n");
}

// File names are UTF-8 on every platform.
TEST(GISWriteMIF, NonAsciiFileName) {
  qxtest::TempDir dir;
  TGISWriteMIF w;
  w.BaseFileName = dir.Dir() + "r\xC3\xA9seau";  // not File(): it would re-encode the name on Windows
  w.Open(0, gisshape::Point);
  w.WritePoint("", 1, 1);
  w.Close();
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) {
    std::u8string n = e.path().filename().u8string();
    names.emplace_back(n.begin(), n.end());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"r\xC3\xA9seau.mid", "r\xC3\xA9seau.mif"}));
}

TEST(GISWriteMIF, DeleteFilesRemovesTheLayer) {
  for (bool closeFirst : {false, true}) {
    qxtest::TempDir dir;
    TGISWriteMIF w;
    w.BaseFileName = dir.File("d");
    w.Open(0, gisshape::Point);
    w.WritePoint("", 1, 1);
    if (closeFirst) w.Close();
    w.DeleteFiles();
    EXPECT_TRUE(FilesIn(dir).empty()) << closeFirst;
  }
}

// A row is copied as it is, except that a line break inside it never splits the MID line.
TEST(GISWriteMIF, RowsStayOneLine) {
  struct Case {
    std::string row, mid;
  } cases[] = {
      {"1,\"a \"\"b\"\"\",  x", "1,\"a \"\"b\"\"\",  x"},
      {"\"one\r\ntwo\",1", "\"one two\",1"},
      {"\"one\ntwo\rthree\",1", "\"one two three\",1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    qxtest::TempDir dir;
    TGISWriteMIF w;
    w.BaseFileName = dir.File("r");
    w.Open(0, gisshape::None);
    w.BeginObject(0, c.row);
    w.Close();
    EXPECT_EQ(ReadText(dir.File("r.mid")), c.mid + "\r\n");
  }
}

// Misuse that would corrupt the file raises instead.
TEST(GISWriteMIF, CallingOrderErrors) {
  qxtest::TempDir dir;
  TGISWriteMIF w;
  w.BaseFileName = dir.File("e");
  w.Open(1, gisshape::Polyline);
  w.AddField("A", gisfield::Integer, 0, 0);
  EXPECT_THROW(w.AddField("B", gisfield::Integer, 0, 0), EGISError);
  w.BeginObject(1, "1");
  TSegments p = Part({{0, 0}, {1, 1}, {2, 2}});
  EXPECT_THROW(w.BeginObject(1, "2"), EGISError);   // the first object still lacks its part
  EXPECT_THROW(w.WritePoint("3", 1, 1), EGISError);
  w.WritePart(0, p);
  EXPECT_THROW(w.WritePart(0, p), EGISError);  // more parts than declared
  TSegments bad = p;
  bad.Count = 5;
  w.BeginObject(1, "4");
  EXPECT_THROW(w.WritePart(0, bad), EGISError);  // last index beyond the points
  w.WritePart(0, p);
  w.Close();
  EXPECT_EQ(ReadText(dir.File("e.mid")), "1\r\n4\r\n");
}

}  // namespace
