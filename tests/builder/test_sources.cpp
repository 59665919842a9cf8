// The source readers on files made by hand: tables of object kinds per format (links, skipped
// objects and their report lines, read back through the engine), the format's quirks, and damaged
// files, which fail the build with -32 (-40 for text that is no number) and leave no core file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "engine/qxnetformat.h"
#include "builder/qxnwcreate.h"
#include "builder/qxsources.h"
#include "qxtest.h"
#include "source_fixtures.h"

using namespace qx;
using namespace qx::builder;

namespace {

using Lines = std::vector<std::vector<double>>;

// The names are joined to a folder by plain concatenation, so the folder text has to end in a
// separator. A core file missing from this list would go unnoticed by the checks for failed
// builds.
const char* kCore[] = {"node.bin", "link.bin", "dist.bin", "coord.bin", "coord3.bin", "spatialindex.bin"};

// Used after a build that has to fail. The source file and the report may stay in the folder, so
// the helper looks for the core files by name and then for a "~" in the name of whatever else is
// there, the mark of a temporary that was not removed.
void ExpectNoCoreFiles(const std::string& dir) {
  for (const char* f : kCore) EXPECT_FALSE(platform::FileExists(dir + f)) << f;
  // The "~" is searched for in UTF-8, so the comparison works whatever character type the platform
  // uses for its paths.
  for (const auto& e : std::filesystem::directory_iterator(qxtest::PathOf(dir)))
    EXPECT_EQ(e.path().filename().u8string().find(u8"~"), std::u8string::npos) << "temporary left behind";
}

// A report line that starts with `prefix` and contains `part`.
bool HasLine(const std::string& dir, const std::string& prefix, const std::string& part) {
  // rfind with position 0 can match at the very start and nowhere else, which makes it a "starts
  // with" test that does not search the rest of the line.
  for (const auto& l : fx::ReportLines(dir))
    if (l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos) return true;
  return false;
}

// Each polyline is a flat list x1, y1, x2, y2 and so on, one per object of the source. A skipped
// object keeps its link number and has an empty list, so {{}, {0, 0, 5, 5}} means that object 1
// was skipped and object 2 is still link 2. With the default tolerance of 0 the values have to be
// exactly equal.
void ExpectPolylines(const fx::Loaded& got, const Lines& want, double tolerance = 0) {
  ASSERT_EQ(got.result, 0);
  // The counts are asserted before the loops index both sides, since a shorter result would
  // otherwise be read past its end. A failed ASSERT leaves this helper only; the calling test goes
  // on.
  ASSERT_EQ(got.polylines.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    ASSERT_EQ(got.polylines[k].size(), want[k].size()) << "link " << k + 1;
    for (size_t i = 0; i < want[k].size(); ++i)
      if (tolerance == 0)
        EXPECT_EQ(got.polylines[k][i], want[k][i]) << "link " << k + 1 << " value " << i;
      else
        EXPECT_NEAR(got.polylines[k][i], want[k][i], tolerance) << "link " << k + 1 << " value " << i;
  }
}

// A complete header up to the DATA line and one blank line, so that a test can append its objects
// directly. The declared column has no bearing on the geometry read from what follows.
const std::string kHeader = "Version 300\nCharset \"WindowsLatin1\"\nDelimiter \",\"\nColumns 1\n  a Char(5)\nData\n\n";

// Writes the text as src.mif, replacing that of an earlier call in the same folder, and returns
// the build's result code. The builder is destroyed on return, before the caller opens the files
// it wrote.
int32_t BuildMif(const std::string& dir, const std::string& text, TCoordinate coord = XYm) {
  qxtest::WriteText(dir + "src.mif", text);
  TQXnetBuilder net;
  fx::Setup(net, dir, coord);
  return net.NWcreateMIF("src", false);
}

}  // namespace

// ---------------------------------------------------------------- MIF

struct MifCase {
  // Also becomes part of the gtest name, so it has to be unique in the table and may hold letters,
  // digits and underscores but no spaces.
  const char* name;
  std::string data;  // after the header
  // The expected report lines in full, in object order. The number in parentheses tells the kind
  // of problem: 2 for an object that is no polyline, 3 for a wrong number of parts, 9 for too few
  // vertices, 10 for a coordinate that cannot be used.
  std::vector<std::string> problems;
  Lines links;  // every object, empty for a skipped one
};
// Keeps CTest's listing readable: the case's name, not a dump of its bytes.
void PrintTo(const MifCase& c, std::ostream* os) { *os << c.name; }

// The fixture holds no state. The test body makes its own temporary folder, so the cases do not
// depend on each other or on their order.
class MifObjects : public ::testing::TestWithParam<MifCase> {};

TEST_P(MifObjects, ReadAsTheFormatSays) {
  const MifCase& c = GetParam();
  qxtest::TempDir tmp;
  // Skipped objects do not fail a build as long as one link is left, so 0 is expected even for
  // cases that list problems. The assertion stops here on failure because the files read below
  // would not exist.
  ASSERT_EQ(BuildMif(tmp.Dir(), kHeader + c.data), 0);
  EXPECT_EQ(fx::ProblemLines(tmp.Dir()), c.problems);
  // Loading through the engine checks the written files as a whole: a vertex that was read
  // correctly but stored wrongly would show up here too.
  ExpectPolylines(fx::Load(tmp.Dir()), c.links);
}

// Most cases end with a good polyline or line after the odd object, which shows that the reader
// found its place again and kept counting. In the last case NONE is object 1 and MULTIPOINT object
// 7, so the final LINE has to come out as link 8. In the collection case the inner REGION and
// PLINE get no numbers of their own, so the PLINE after them is object 2 and not 4.
INSTANTIATE_TEST_SUITE_P(
    Mif, MifObjects,
    ::testing::Values(
        MifCase{"PlineAndLine", "PLINE 3\n0 0\n1 1\n2 0\n    Pen (1,2,0)\nLINE 2 0 9 9\n", {}, {{0, 0, 1, 1, 2, 0}, {2, 0, 9, 9}}},
        MifCase{"LastLineIsALineWithoutLineEnd", "PLINE 2\n5 5\n0 0\nLINE 0 0 1 1", {}, {{5, 5, 0, 0}, {0, 0, 1, 1}}},
        MifCase{"MultiplePassesItsSections",
                "PLINE MULTIPLE 2\n  2\n0 0\n1 1\n  2\n2 2\n3 3\nPLINE 2\n0 0\n5 5\n",
                {"(3) Object 1 has 2 parts - skipped"},
                {{}, {0, 0, 5, 5}}},
        MifCase{"OneVertexIsReadThenTheNextObjectFound",
                "PLINE 1\n4 4\nPLINE 2\n0 0\n5 5\n",
                {"(9) Object 1 has only 1 vertices"},
                {{}, {0, 0, 5, 5}}},
        MifCase{"PlineZeroReadsNoVertexLine", "PLINE 0\nPLINE 2\n0 0\n5 5\n", {"(9) Object 1 has only 0 vertices"}, {{}, {0, 0, 5, 5}}},
        MifCase{"KeywordsInTextsAndLabelsStartNoObject",
                "PLINE 2\n0 0\n5 5\nTEXT\n  \"PLINE 3\"\n  1 1 2 2\n  Label Line Arrow 1 1\nTEXT \"LINE 1 2 3 4\"\n  1 1 2 2\n"
                "POINT 3 3\n    Symbol (35,0,12)\nLINE 1 1 4 4\n",
                {"(2) Object 2 is not a polyline - skipped", "(2) Object 3 is not a polyline - skipped",
                 "(2) Object 4 is not a polyline - skipped"},
                {{0, 0, 5, 5}, {}, {}, {}, {1, 1, 4, 4}}},
        MifCase{"CollectionPartsBelongToTheCollection",
                "COLLECTION 2\n  REGION 1\n  4\n0 0\n1 0\n0 1\n0 0\n  PLINE 2\n0 0\n9 9\nPLINE 2\n0 0\n5 5\n",
                {"(2) Object 1 is not a polyline - skipped"},
                {{}, {0, 0, 5, 5}}},
        MifCase{"CoordinateTooLargeForALength",
                "PLINE 2\n0 0\n1e20 5\nPLINE 2\n0 0\n5 5\n",
                {"(10) Object 1 has a coordinate that is not valid - skipped"},
                {{}, {0, 0, 5, 5}}},
        MifCase{"CountOnTheNextLine", "Pline\n  3\n0 0\n1 1\n2 0\n", {}, {{0, 0, 1, 1, 2, 0}}},
        MifCase{"AnyCaseTabsAndCrLf", "pline 2\r\n0\t0\r\n  5.5   5e0 \r\nline\t1 1 2 0\r\n", {}, {{0, 0, 5.5, 5}, {1, 1, 2, 0}}},
        MifCase{"OtherObjectsAreSkipped",
                "NONE\nREGION 1\n  3\n0 0\n1 0\n0 1\nARC 0 0 1 1\n0 90\nRECT 0 0 1 1\nROUNDRECT 0 0 1 1\n0.1\n"
                "ELLIPSE 0 0 1 1\nMULTIPOINT 2\n0 0\n1 1\nLINE 0 0 3 3\n",
                {"(2) Object 1 is not a polyline - skipped", "(2) Object 2 is not a polyline - skipped",
                 "(2) Object 3 is not a polyline - skipped", "(2) Object 4 is not a polyline - skipped",
                 "(2) Object 5 is not a polyline - skipped", "(2) Object 6 is not a polyline - skipped",
                 "(2) Object 7 is not a polyline - skipped"},
                {{}, {}, {}, {}, {}, {}, {}, {0, 0, 3, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a CoordSys clause the builder falls back on a default for its coordinate type. Of two
// clauses the later one counts, and the blanks around it are cut off: the third case gives
// Projection 1, 33 and not 104.
TEST(MifReader, CoordinateSystemOfTheHeader) {
  struct Case {
    std::string header;
    std::string coordsys;
  };
  // The keywords appear in different letter case (coordsys, DATA) because the reader has to accept
  // either form.
  const Case cases[] = {
      {"Version 300\nData\n", "CoordSys Earth Projection 1, 0"},
      {"Version 300\nCoordSys NonEarth Units \"m\" Bounds (0, 0) (10, 10)\nData\n",
       "CoordSys NonEarth Units \"m\" Bounds (0, 0) (10, 10)"},
      {"Version 300\ncoordsys Earth Projection 1, 104\n  CoordSys Earth Projection 1, 33  \nColumns 0\nDATA\n",
       "CoordSys Earth Projection 1, 33"},
  };
  for (const Case& c : cases) {
    qxtest::TempDir tmp;
    qxtest::WriteText(tmp.File("src.mif"), c.header + "PLINE 2\n1 1\n2 2\n");
    TQXnetBuilder net;
    fx::Setup(net, tmp.Dir(), LatLong);
    ASSERT_EQ(net.NWcreateMIF("src", false), 0) << c.header;
    EXPECT_EQ(net.GetCoordsys(), c.coordsys);
    // node.bin carries the same text for the engine: byte 4 is its length and the characters start
    // at byte 5. The builder's own GetCoordsys is not proof enough, since the file is what later
    // readers see.
    const auto node = qxtest::ReadBytes(tmp.File("node.bin"));
    EXPECT_EQ(std::string(node.begin() + 5, node.begin() + 5 + node[4]), c.coordsys);
  }
}

// The link spans 0 0 to 5 5, while the skipped object has its single vertex at 50 40. An upper
// corner near 50 40 is therefore possible only if that vertex was counted in the box.
TEST(MifReader, TheOneVertexOfAShortPolylineGrowsTheBox) {
  qxtest::TempDir tmp;
  ASSERT_EQ(BuildMif(tmp.Dir(), kHeader + "PLINE 1\n50 40\nPLINE 2\n0 0\n5 5\n"), 0);
  const auto si = qxtest::ReadBytes(tmp.File("spatialindex.bin"));
  // Bytes 16 and 24 hold the upper x and y of the box, widened by a thousandth: 50 + 0.05 = 50.05
  // and 40 + 0.04 = 40.04. Without the short polyline they would lie near 5.
  EXPECT_DOUBLE_EQ(qxtest::Get<double>(si, 16), 50 + 50 * 0.001);
  EXPECT_DOUBLE_EQ(qxtest::Get<double>(si, 24), 40 + 40 * 0.001);
}

// The result code separates two kinds of damage: a text that stops in the middle of an object is a
// file error, while a token or a count that cannot be used is a general error. In both the report
// names the object, counted from 1.
TEST(MifReader, DamagedFilesFail) {
  struct Case {
    const char* name;
    std::string data;
    int32_t result;
    std::string where;  // part of the report's error line
  };
  // Several cases put a good polyline first, so that the expected "object 2" proves the number is
  // counted and not fixed. It also means that a link had already been read when the build failed,
  // and still no core file may stay.
  const Case cases[] = {
      {"EndsInsideAPolyline", "PLINE 2\n0 0\n1 1\nPLINE 5\n0 0\n1 1\n", err::FileError, "ends inside object 2"},
      {"VertexThatIsNoNumber", "PLINE 2\n0 zero\n1 1\n", err::General, "Object 1"},
      {"VertexWithOneValue", "PLINE 2\n0 0\n1\n", err::General, "Object 1"},
      {"LineWithThreeValues", "PLINE 2\n0 0\n1 1\nLINE 0 0 1\n", err::General, "Object 2"},
      {"CountThatIsNoNumber", "PLINE x\n0 0\n1 1\n", err::General, "Object 1"},
      {"NegativeCount", "PLINE -3\n0 0\n1 1\n", err::General, "Object 1"},
      {"CountMissingAtTheEnd", "PLINE 2\n0 0\n1 1\nPLINE", err::FileError, "ends inside object 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir tmp;
    // EXPECT and not ASSERT, so that a wrong code still lets the report and the folder be checked
    // for the same case.
    EXPECT_EQ(BuildMif(tmp.Dir(), kHeader + c.data), c.result);
    EXPECT_TRUE(HasLine(tmp.Dir(), "Error: ", c.where));
    EXPECT_TRUE(fx::Has(fx::ReportLines(tmp.Dir()), "Return code: " + std::to_string(c.result)));
    ExpectNoCoreFiles(tmp.Dir());
  }
}

// kNoObjects is reached in three ways here: no object after DATA, no DATA line at all, and objects
// of which none becomes a link.
TEST(MifReader, NoObjectsAndNoFile) {
  qxtest::TempDir tmp;
  // The column is named LINE on purpose: it stands before the DATA line and must not be taken for
  // an object. The Pen clause after DATA belongs to no object and must not count as one either.
  EXPECT_EQ(BuildMif(tmp.Dir(), "Version 300\nColumns 1\n  LINE Char(5)\nData\n\n   Pen (1,2,0)\n"), kNoObjects);
  ExpectNoCoreFiles(tmp.Dir());
  EXPECT_EQ(BuildMif(tmp.Dir(), "PLINE 2\n0 0\n1 1\n"), kNoObjects) << "without a DATA line all is header";
  // Objects, but not one link (the short polylines give the box an extent).
  EXPECT_EQ(BuildMif(tmp.Dir(), kHeader + "PLINE 1\n0 0\nPOINT 1 1\nPLINE 1\n5 5\n"), kNoObjects);
  EXPECT_TRUE(fx::Has(fx::ReportLines(tmp.Dir()), "Error: No object of the source is a link"));
  ExpectNoCoreFiles(tmp.Dir());
  TQXnetBuilder net;
  fx::Setup(net, tmp.Dir());
  // The caller passes the name without extension, yet the report has to show the file name that
  // was looked for.
  EXPECT_EQ(net.NWcreateMIF("missing", false), err::FileError);
  EXPECT_TRUE(HasLine(tmp.Dir(), "Error: ", "missing.mif"));
}

// On a file system that tells upper from lower case, SRC.mif and SRC.MIF are different files, so
// the reader has to try the second spelling as well. The base name is given in the case it has on
// disk.
TEST(MifReader, UpperCaseExtensionIsFound) {
  qxtest::TempDir tmp;
  qxtest::WriteText(tmp.File("SRC.MIF"), kHeader + "PLINE 2\n0 0\n1 1\n");
  TQXnetBuilder net;
  fx::Setup(net, tmp.Dir());
  EXPECT_EQ(net.NWcreateMIF("SRC", false), 0);
}

// Z-levels and node identifiers are read one line per object, skipped objects included.
TEST(MifReader, ZLevelLinesFollowTheObjects) {
  qxtest::TempDir tmp;
  // Object 2 ends at 100 0 and object 4 starts there. The fourth line of z.txt, "1 0", puts that
  // start on level 1, while object 2 ends on level 0. If the skipped objects 1 and 3 used no line,
  // object 4 would get the second line, "0 0", and the two ends would stay joined.
  const std::string data = "POINT 1 1\nPLINE 2\n0 0\n100 0\nPLINE MULTIPLE 2\n2\n0 0\n1 1\n2\n1 1\n2 2\nLINE 100 0 100 100\n";
  qxtest::WriteText(tmp.File("src.mif"), kHeader + data);
  qxtest::WriteText(tmp.File("z.txt"), "0 0\r\n0 0\r\n0 0\r\n1 0\r\n");
  TQXnetBuilder net;
  fx::Setup(net, tmp.Dir());
  net.SetZLevelFile("z.txt");
  ASSERT_EQ(net.NWcreateMIF("src", false), 0);
  const fx::Loaded got = fx::Load(tmp.Dir());
  ASSERT_EQ(got.result, 0);
  // Skipped objects count as links. The four nodes are 0 0, 100 0, the moved point beside it and
  // 100 100; without the Z-levels there would be three.
  ASSERT_EQ(got.links, 4);
  EXPECT_EQ(got.nodes, 4) << "the from end of link 4 moved off the end of link 2";
  // d is the length of the shift in map units. The moved end lies 20 degrees from the y axis
  // towards x, which makes the offsets about 0.342 d in x and 0.940 d in y.
  const double d = 0.1 / (static_cast<double>(TQXnetBase::UnitFactorOf(XYm)) * 1000.0);
  EXPECT_NEAR(got.polylines[3][0], 100 + std::sin(20 * kPi / 180) * d, 1e-12);
  EXPECT_NEAR(got.polylines[3][1], std::cos(20 * kPi / 180) * d, 1e-12);
  // The end on level 0 stays exactly where the source has it; the shift is applied to the other
  // link.
  EXPECT_EQ(got.polylines[1], (std::vector<double>{0, 0, 100, 0}));
}

TEST(MifReader, Locate3DNodes) {
  qxtest::TempDir tmp;
  qxtest::WriteText(tmp.File("src.mif"), kHeader + "PLINE 2\n0 0\n5 5\nNONE\nPLINE 2\n5 5\n9 0\nPLINE 2\n9 0\n0 0\n");
  // One line per object with its from and to node, "0 0" standing in for the NONE object. At 5 5
  // the first link ends in node 17 and the third starts in node 18: one place, two nodes, so a
  // point is due. At 9 0 both ends say 2 and at 0 0 both say 1, so nothing is written there.
  qxtest::WriteText(tmp.File("ids.txt"), "1 17\n0 0\n18 2\n2 1\n");
  TQXnetBuilder net;
  fx::Setup(net, tmp.Dir());
  ASSERT_EQ(net.Node3DLocateMIF("src", "ids.txt"), 0);
  const auto mif = qxtest::ReadBytes(tmp.File("Node_3D.mif"));
  const std::string text(mif.begin(), mif.end());
  EXPECT_NE(text.find("Point 5 5"), std::string::npos) << text;
  size_t points = 0;
  // Counts the occurrences of "Point" in the whole file, so that a second, unwanted point is
  // noticed and not just the absence of the right one.
  for (size_t at = text.find("Point"); at != std::string::npos; at = text.find("Point", at + 1)) ++points;
  EXPECT_EQ(points, 1u);
  // Locating nodes reads the same source but builds no network.
  EXPECT_FALSE(platform::FileExists(tmp.File("link.bin")));
}

// ---------------------------------------------------------------- shapefile

TEST(ShpReader, RecordKinds) {
  qxtest::TempDir tmp;
  // Eight records, one for each way a record can turn out. Those whose type is left alone are
  // polylines; 13 and 23 are the variants with Z and M values, and they have to be read by their x
  // and y alone.
  std::vector<fx::ShpRecord> r(8);
  r[0].parts = {{0, 0, 10, 0}};
  r[1].type = 13;  // PolyLineZ: the Z values do not matter
  r[1].parts = {{10, 0, 15, 5, 10, 10}};
  r[2].parts = {{0, 0, 1, 1}, {2, 2, 3, 3}};
  // The shape type decides before the parts are looked at: records 4 and 5 are reported as no
  // polyline, while record 7, a polyline with an empty parts list, is reported for its 0 parts.
  r[3].type = 0;  // null shape
  r[4].type = 1;
  r[5].parts = {{4, 4}};
  r[6].parts = {};
  r[7].type = 23;
  r[7].parts = {{10, 10, 0, 0}};
  fx::WriteShapefile(tmp.File("src"), r);
  TQXnetBuilder net;
  fx::Setup(net, tmp.Dir());
  ASSERT_EQ(net.NWcreateSHP("src", false, ""), 0);
  // The vertices reach no further than 15 10, so these bounds are not computed from them.
  EXPECT_EQ(net.GetCoordsys(), "CoordSys NonEarth Units \"m\" Bounds (0, 0) (100, 100)");
  EXPECT_EQ(fx::ProblemLines(tmp.Dir()),
            (std::vector<std::string>{"(3) Object 3 has 2 parts - skipped", "(2) Object 4 is not a polyline - skipped",
                                      "(2) Object 5 is not a polyline - skipped", "(9) Object 6 has only 1 vertices",
                                      "(3) Object 7 has 0 parts - skipped"}));
  // Links 3 to 7 are empty, and record 8 still comes out as link 8.
  ExpectPolylines(fx::Load(tmp.Dir()), {{0, 0, 10, 0}, {10, 0, 15, 5, 10, 10}, {}, {}, {}, {}, {}, {10, 10, 0, 0}});
  // One inner point in coord3.bin: link 2's.
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("coord3.bin")).size(), 4u * 8 + 16);
}

// One builder runs three sources in one folder, so the test also shows that a failed call leaves
// it fit for the next one.
TEST(ShpReader, MasterTypeAndEmptyIndex) {
  qxtest::TempDir tmp;
  std::vector<fx::ShpRecord> r(1);
  r[0].parts = {{0, 0, 1, 1}};
  // The last argument sets the shape type in the file header. The record itself is a good
  // polyline, so the refusal can come from the header alone.
  fx::WriteShapefile(tmp.File("poly"), r, 5);
  TQXnetBuilder net;
  fx::Setup(net, tmp.Dir());
  EXPECT_EQ(net.NWcreateSHP("poly", false, ""), err::InvalidShapefile);
  EXPECT_TRUE(fx::Has(fx::ReportLines(tmp.Dir()), "The master shapetype is 5 - error"));
  ExpectNoCoreFiles(tmp.Dir());
  fx::WriteShapefile(tmp.File("empty"), {}, 3);
  // A shapefile without records is well formed. It gives kNoObjects and not the file error that
  // the damaged files below get.
  EXPECT_EQ(net.NWcreateSHP("empty", false, ""), kNoObjects);
  // The coordinate-system text of the call wins over the default.
  fx::WriteShapefile(tmp.File("one"), r, 3);
  ASSERT_EQ(net.NWcreateSHP("one", false, "CoordSys Earth Projection 1, 104"), 0);
  EXPECT_EQ(net.GetCoordsys(), "CoordSys Earth Projection 1, 104");
}

TEST(ShpReader, DamagedFilesFail) {
  std::vector<fx::ShpRecord> good(3);
  good[0].parts = {{0, 0, 10, 0}};
  good[1].parts = {{10, 0, 10, 10, 20, 20}};
  good[2].parts = {{20, 20, 0, 0}};
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>& shp, std::vector<uint8_t>& shx)> damage;
    std::string where;
  };
  // Record 2 (three vertices, 96 bytes of content) has its header at 188, its content at 196.
  const size_t header2 = 100 + 8 + 80, content2 = header2 + 8;
  // Within the content the number of parts is at 36 and the number of vertices at 40. A count of 4
  // needs 44 + 4 + 64 = 112 bytes, more than the 96 the record has. Byte 108 of the .shx is the
  // offset of record 2, after a header of 100 and one entry of 8. Offsets and lengths are
  // big-endian, the counts little-endian, hence the two Put functions.
  const Case cases[] = {
      {"VertexCountBeyondTheRecord", [&](auto& shp, auto&) { fx::Put<int32_t>(shp, content2 + 40, 4); }, "Object 2"},
      {"HugeVertexCount", [&](auto& shp, auto&) { fx::Put<int32_t>(shp, content2 + 40, 0x7FFFFFFF); }, "Object 2"},
      {"NegativePartCount", [&](auto& shp, auto&) { fx::Put<int32_t>(shp, content2 + 36, -1); }, "Object 2"},
      {"OffsetOutsideTheFile", [](auto&, auto& shx) { fx::PutBig32(shx, 108, 1 << 28); }, "Object 2"},
      {"NegativeOffset", [](auto&, auto& shx) { fx::PutBig32(shx, 108, -8); }, "Object 2"},
      {"ContentLengthBeyondTheFile", [&](auto& shp, auto&) { fx::PutBig32(shp, header2 + 4, 1 << 20); }, "Object 2"},
      {"TruncatedShp", [](auto& shp, auto&) { shp.resize(shp.size() - 10); }, "Object 3"},
      {"ShortIndex", [](auto&, auto& shx) { shx.resize(60); }, ".shx is too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir tmp;
    fx::WriteShapefile(tmp.File("src"), good);
    auto shp = qxtest::ReadBytes(tmp.File("src.shp")), shx = qxtest::ReadBytes(tmp.File("src.shx"));
    // The cases patch fixed positions, so the layout is checked first: a header of 100, then 8 +
    // 80, 8 + 96 and 8 + 80 bytes. If the fixture wrote anything else, the damage would land in
    // the wrong field.
    ASSERT_EQ(shp.size(), 100u + 88 + 104 + 88);
    c.damage(shp, shx);
    qxtest::WriteBytes(tmp.File("src.shp"), shp);
    qxtest::WriteBytes(tmp.File("src.shx"), shx);
    TQXnetBuilder net;
    fx::Setup(net, tmp.Dir());
    EXPECT_EQ(net.NWcreateSHP("src", false, ""), err::FileError);
    EXPECT_TRUE(HasLine(tmp.Dir(), "Error: ", c.where));
    ExpectNoCoreFiles(tmp.Dir());
  }
  qxtest::TempDir tmp;
  fx::WriteShapefile(tmp.File("src"), good);
  // The .shp is intact here. The reader finds its records through the index and does not fall back
  // on reading the .shp from front to back.
  platform::RemoveFile(tmp.File("src.shx"));
  TQXnetBuilder net;
  fx::Setup(net, tmp.Dir());
  EXPECT_EQ(net.NWcreateSHP("src", false, ""), err::FileError);
}

// ---------------------------------------------------------------- TAB

TEST(TabReader, ObjectKinds) {
  qxtest::TempDir tmp;
  fx::MapFile m(1000, 0);  // coordinate = stored integer / 1000
  // Block appends a block and returns its offset in the file. Kind 2 takes objects and kind 3
  // coordinates, whose data start 8 bytes into the block.
  const int32_t objects = m.Block(2);
  // The centre is the base for compressed coordinates of lines in this block. Object 3 stores 0 0
  // and -500 3000: added to 1000 2000 and divided by 1000 this gives 1 2 and 0.5 5.
  m.Centre(objects, 1000, 2000);
  const int32_t coords = m.Block(3);
  const int32_t far = m.Block(3);
  m.Block(3);  // a block between: the chain does not run in file order
  const int32_t last = m.Block(3);

  m.Line(objects + 20, false, {1000, 2000, 11000, 2000});  // 1: line
  // A deleted object still uses up a number, so the compressed line after it is object 3.
  m.Deleted();                                                // 2: deleted
  m.Line(objects + 45, true, {0, 0, -500, 3000});           // 3: compressed line, from the block centre
  // 4: polyline of three vertices
  m.Polyline(objects + 60, false, coords + 8, 24);
  for (int32_t i = 0; i < 6; ++i) fx::Put<int32_t>(m.bytes, static_cast<size_t>(coords) + 8 + 4 * i, std::vector<int32_t>{11000, 2000, 12000, 2500, 13000, 2000}[i]);
  // 5: compressed polyline, vertices from its own centre (not the block's)
  m.Polyline(objects + 100, true, coords + 32, 12, 20000, 30000);
  for (int32_t i = 0; i < 6; ++i) fx::Put<int16_t>(m.bytes, static_cast<size_t>(coords) + 32 + 2 * i, std::vector<int16_t>{0, 0, 100, -100, 32000, 5}[i]);
  // 6: polyline of 70 vertices from 448 bytes into a coordinate block: 8 vertices fit, the
  // rest continue 8 bytes into the next block of the chain.
  m.Polyline(objects + 140, false, far + 448, 70 * 8);
  m.Next(far, last);
  std::vector<double> six;
  for (int32_t i = 0; i < 70; ++i) {
    const int32_t x = 50000 + 1000 * i, y = 40000 + (i % 3) * 700;
    // Vertex 7 is the last in the first block, at 448 + 56 = 504. Vertex 8 starts at byte 8 of the
    // block the chain names, which is not the next one in the file.
    const size_t at = i < 8 ? static_cast<size_t>(far) + 448 + 8 * static_cast<size_t>(i)
                            : static_cast<size_t>(last) + 8 + 8 * static_cast<size_t>(i - 8);
    fx::Put<int32_t>(m.bytes, at, x);
    fx::Put<int32_t>(m.bytes, at + 4, y);
    six.push_back(x / 1000.0);
    six.push_back(y / 1000.0);
  }
  m.Object(objects + 180, 1);                    // 7: a point
  m.Polyline(objects + 200, false, coords + 8, 8);  // 8: one vertex
  m.Write(tmp.File("src"));

  TQXnetBuilder net;
  fx::Setup(net, tmp.Dir());
  ASSERT_EQ(net.NWcreateTAB("src", false), 0);
  // Tested as a prefix, so the reader may add something after the bounds.
  EXPECT_EQ(net.GetCoordsys().rfind("CoordSys NonEarth Units \"m\" Bounds (-1000000, -1000000) (1000000, 1000000)", 0), 0u)
      << net.GetCoordsys();
  EXPECT_EQ(fx::ProblemLines(tmp.Dir()),
            (std::vector<std::string>{"(1) Object 2 is deleted - skipped", "(2) Object 7 is not a polyline - skipped",
                                      "(9) Object 8 has only 1 vertices"}));
  ExpectPolylines(fx::Load(tmp.Dir()), {{1, 2, 11, 2},
                                        {},
                                        {1, 2, 0.5, 5},
                                        {11, 2, 12, 2.5, 13, 2},
                                        {20, 30, 20.1, 29.9, 52, 30.005},
                                        six,
                                        {},
                                        {}});
}

TEST(TabReader, DisplacementAndAVertexAcrossABlockEnd) {
  // Compressed vertices are 4 bytes: from 510 bytes into a block, the second vertex's first
  // two bytes are the block's last, its other two the first data bytes of the next block.
  qxtest::TempDir tmp;
  fx::MapFile m(10, 500);  // coordinate = (stored - 500) / 10
  const int32_t objects = m.Block(2);
  const int32_t a = m.Block(3), b = m.Block(3);
  m.Next(a, b);
  // The 12 bytes start at 506: 4 for the first vertex, 2 for the x of the second, and then the
  // block ends at 512. With the centre 1000 1000 the second vertex is 1040 1060, which gives 54
  // 56; the third is 980 1100, which gives 48 60.
  m.Polyline(objects + 8, true, a + 506, 12, 1000, 1000);
  const int16_t v[6] = {0, 0, 40, 60, -20, 100};
  std::vector<uint8_t> raw(12);
  std::memcpy(raw.data(), v, 12);
  // Six bytes go to the end of block a and six to the data start of block b. The split falls
  // inside a vertex, so a reader that fetches whole vertices from one block would take its y from
  // the wrong place.
  for (size_t i = 0; i < 12; ++i) m.bytes[i < 6 ? static_cast<size_t>(a) + 506 + i : static_cast<size_t>(b) + 8 + i - 6] = raw[i];
  m.Write(tmp.File("src"));
  TQXnetBuilder net;
  fx::Setup(net, tmp.Dir());
  ASSERT_EQ(net.NWcreateTAB("src", false), 0);
  ExpectPolylines(fx::Load(tmp.Dir()), {{50, 50, 54, 56, 48, 60}});
}

TEST(TabReader, DamagedFilesFail) {
  struct Case {
    const char* name;
    // Gets a file with one empty object block and one empty coordinate block, and the offsets of
    // both. The case adds its object and the damage.
    std::function<void(fx::MapFile&, int32_t objects, int32_t coords)> make;
    int32_t result;
    std::string where;
  };
  // The chain cases ask for 800 bytes of coordinates where one block offers 504, so the reader has
  // to go on to a next block and meets the damage there. A chain that names its own block would
  // keep it going round without a check.
  const Case cases[] = {
      {"ChainRunsInALoop",
       [](fx::MapFile& m, int32_t o, int32_t c) {
         m.Polyline(o + 8, false, c + 8, 100 * 8);
         m.Next(c, c);
       },
       err::FileError, "loop"},
      {"ChainEnds",
       [](fx::MapFile& m, int32_t o, int32_t c) { m.Polyline(o + 8, false, c + 8, 100 * 8); },
       err::FileError, "no valid next block"},
      {"ChainLeavesTheFile",
       [](fx::MapFile& m, int32_t o, int32_t c) {
         m.Polyline(o + 8, false, c + 8, 100 * 8);
         // 512 * 1000 is a proper block boundary but lies far behind the end of the small file, so
         // a test of the alignment alone would let it pass.
         m.Next(c, 512 * 1000);
       },
       err::FileError, "no valid next block"},
      {"AddressOutsideTheFile", [](fx::MapFile& m, int32_t, int32_t) { m.ids.push_back(1 << 24); }, err::FileError, "Object 1"},
      {"AddressInTheHeader", [](fx::MapFile& m, int32_t, int32_t) { m.ids.push_back(100); }, err::FileError, "Object 1"},
      {"DataSizeBeyondTheFile",
       [](fx::MapFile& m, int32_t o, int32_t c) { m.Polyline(o + 8, false, c + 8, 0x7FFFFFF8); },
       err::FileError, "Object 1"},
      {"CoordinatesOutsideTheFile",
       [](fx::MapFile& m, int32_t o, int32_t) { m.Polyline(o + 8, false, 1 << 26, 16); },
       err::FileError, "Object 1"},
      {"ObjectCutByTheFileEnd",
       [](fx::MapFile& m, int32_t, int32_t) { m.Line(static_cast<int32_t>(m.bytes.size()) - 6, false, {}); },
       err::FileError, "Object 1"},
      {"NotAMapFile", [](fx::MapFile& m, int32_t o, int32_t) {
         m.Line(o + 8, false, {0, 0, 10, 10});
         // The object is good and the header is not, so the build has to stop at the header before
         // it reads an object.
         m.bytes[256] = 0;
       },
       err::FileError, "not a MapInfo"},
      {"ZeroScale", [](fx::MapFile& m, int32_t o, int32_t) {
         m.Line(o + 8, false, {0, 0, 10, 10});
         // The scale divides each stored coordinate, so a zero has to be refused before the first
         // conversion.
         fx::Put<double>(m.bytes, 368, 0.0);
       },
       err::FileError, "coordinate transform"},
      {"NoObjects", [](fx::MapFile&, int32_t, int32_t) {}, kNoObjects, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir tmp;
    fx::MapFile m;
    const int32_t o = m.Block(2), coords = m.Block(3);
    c.make(m, o, coords);
    m.Write(tmp.File("src"));
    TQXnetBuilder net;
    fx::Setup(net, tmp.Dir());
    EXPECT_EQ(net.NWcreateTAB("src", false), c.result);
    // The case without objects gives no text to look for. HasLine would find an empty part in the
    // first error line it met, which would prove nothing about the cause.
    if (!c.where.empty()) {
      EXPECT_TRUE(HasLine(tmp.Dir(), "Error: ", c.where));
    }
    ExpectNoCoreFiles(tmp.Dir());
  }
}

// ---------------------------------------------------------------- CGF

TEST(CgfReader, ObjectsAlongTheChain) {
  qxtest::TempDir tmp;
  // The arguments are the object count and the bounds, which come back in the coordinate system
  // text below.
  fx::CgfFile f(6, 1, 2, 30, 40);
  // Records in file order A .. F; the chain runs C, A, F, B, D, E.
  const int32_t A = f.Record(1, 0, false, 0), B = f.Record(1, 0, false, 0), C = f.Record(1, 0, false, 0);
  const int32_t D = f.Record(2, 0, true, 0), E = f.Record(2, 0, false, 0), F = f.Record(1, 0, false, 0);
  // Objects are numbered along the chain and not by their place in the file: C is 1, A is 2, F is
  // 3, B is 4, D is 5 and E is 6. Read in file order, A would come out as link 1 and the first two
  // polylines would be swapped.
  f.First(C);
  f.SetNext(C, A);
  f.SetNext(A, F);
  f.SetNext(F, B);
  f.SetNext(B, D);
  f.SetNext(D, E);
  f.SetGeometry(C, f.Geometry(1, {1, 2, 30, 40}));
  f.SetGeometry(A, f.Geometry(1, {30, 40, 10, 10, 20, 5}));
  // Eight values in 2 parts make object 3, refused for its parts, while B gets a single vertex and
  // is refused as object 4. D has the kind of a skipped object and the deleted mark at once; it is
  // reported as deleted, so that mark is looked at first.
  f.SetGeometry(F, f.Geometry(2, {0, 0, 1, 1, 2, 2, 3, 3}));
  f.SetGeometry(B, f.Geometry(1, {7, 7}));
  qxtest::WriteBytes(tmp.File("src.cgf"), f.bytes);
  TQXnetBuilder net;
  fx::Setup(net, tmp.Dir());
  ASSERT_EQ(net.NWcreateCGF("src", false, ""), 0);
  EXPECT_EQ(net.GetCoordsys(), "CoordSys NonEarth Units \"m\" Bounds (1, 2) (30, 40)");
  EXPECT_EQ(fx::ProblemLines(tmp.Dir()),
            (std::vector<std::string>{"(3) Object 3 has 2 parts - skipped", "(9) Object 4 has only 1 vertices",
                                      "(1) Object 5 is deleted - skipped", "(2) Object 6 is not a polyline - skipped"}));
  ExpectPolylines(fx::Load(tmp.Dir()), {{1, 2, 30, 40}, {30, 40, 10, 10, 20, 5}, {}, {}, {}, {}});
}

// The object count in the header and the chain of next offsets can disagree, and none of the three
// disagreements fails the build. The reader stops at whichever limit comes first and keeps the
// links it has.
TEST(CgfReader, ChainsStopAtTheCountAndAtALoop) {
  struct Case {
    const char* name;
    int32_t count;
    bool loop;
    int32_t links;
  };
  for (const Case& c : {Case{"CountBelowTheChain", 2, false, 2}, Case{"Loop", 9, true, 3}, Case{"ChainBelowTheCount", 9, false, 3}}) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir tmp;
    fx::CgfFile f(c.count);
    const int32_t A = f.Record(1, 0, false, 0), B = f.Record(1, 0, false, 0), C = f.Record(1, 0, false, 0);
    f.First(A);
    f.SetNext(A, B);
    f.SetNext(B, C);
    // An offset of 0 ends the chain. With the loop, C leads back to B, so after A, B and C the
    // reader meets a record it has already read; the count of 9 alone would let it go on and
    // number B again.
    f.SetNext(C, c.loop ? B : 0);
    f.SetGeometry(A, f.Geometry(1, {0, 0, 10, 0}));
    f.SetGeometry(B, f.Geometry(1, {10, 0, 10, 10}));
    f.SetGeometry(C, f.Geometry(1, {10, 10, 0, 0}));
    qxtest::WriteBytes(tmp.File("src.cgf"), f.bytes);
    TQXnetBuilder net;
    fx::Setup(net, tmp.Dir());
    ASSERT_EQ(net.NWcreateCGF("src", false, ""), 0);
    EXPECT_EQ(fx::Load(tmp.Dir()).links, c.links);
    // Compared with c.loop and not just expected to be true, so the two cases without a loop also
    // show that the message is absent.
    EXPECT_EQ(HasLine(tmp.Dir(), "The object chain returns", "after object 3"), c.loop);
  }
}

TEST(CgfReader, ProtectedAndDamagedFilesFail) {
  struct Case {
    const char* name;
    std::function<void(fx::CgfFile&, int32_t record)> damage;
    int32_t result;
    std::string where;
  };
  const Case cases[] = {
      // The first record names a geometry outside the file: it is never read.
      {"OneProtectionByte", [](fx::CgfFile& f, int32_t r) {
         f.bytes[55] = 0xFE;
         f.SetGeometry(r, 1 << 30);
       },
       err::CgfProtected, "password protected"},
      {"NextOutsideTheFile", [](fx::CgfFile& f, int32_t r) { f.SetNext(r, 1 << 30); }, err::FileError, "Object 2"},
      {"NegativeNext", [](fx::CgfFile& f, int32_t r) { f.SetNext(r, -52); }, err::FileError, "Object 2"},
      {"GeometryOutsideTheFile", [](fx::CgfFile& f, int32_t r) { f.SetGeometry(r, 1 << 30); }, err::FileError, "Object 1"},
      {"VertexCountBeyondTheFile", [](fx::CgfFile& f, int32_t r) { f.SetGeometry(r, f.Geometry(1, {0, 0, 1, 1}, 1 << 26)); },
       err::FileError, "Object 1"},
      {"ShortHeader", [](fx::CgfFile& f, int32_t) { f.bytes.resize(600); }, err::FileError, "ends before"},
      {"NoObjects", [](fx::CgfFile& f, int32_t) { fx::Put<int32_t>(f.bytes, 39, 0); }, kNoObjects, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir tmp;
    // The count is 2 although there is one record. With a count of 1 the reader could stop there,
    // and a damaged next offset would not be followed at all.
    fx::CgfFile f(2);
    const int32_t r = f.Record(1, 0, false, 0);
    f.First(r);
    f.SetGeometry(r, f.Geometry(1, {0, 0, 10, 10}));
    c.damage(f, r);
    qxtest::WriteBytes(tmp.File("src.cgf"), f.bytes);
    TQXnetBuilder net;
    fx::Setup(net, tmp.Dir());
    EXPECT_EQ(net.NWcreateCGF("src", false, ""), c.result);
    if (!c.where.empty()) {
      EXPECT_TRUE(HasLine(tmp.Dir(), "Error: ", c.where));
    }
    // Damage ends the build with an error; it must not be reported as one more skipped object.
    EXPECT_TRUE(fx::ProblemLines(tmp.Dir()).empty());
    ExpectNoCoreFiles(tmp.Dir());
  }
}
