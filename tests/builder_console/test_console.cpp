// The console builder driven in-process: its standard output for the cases of its ini file, the
// failures it names on the error stream with their exit code, the temporary columns file (one
// place, never left behind), and z-levels that do not leak into the next section.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "builder_console/qxconsole.h"
#include "builder/qxbuildfile.h"
#include "builder/qxdatfile.h"
#include "engine/qxinout.h"
#include "engine/qxmain2.h"
#include "qxtest.h"
#include "source_fixtures.h"

using namespace qx;
namespace fs = std::filesystem;

namespace {

// What one run leaves behind. The code starts at -1 and is replaced by the builder's return value.
struct ConsoleRun {
  int code = -1;
  std::string out, err;
};

// Calls the builder inside the test process with string streams in place of the standard ones, so
// that output and errors can be compared separately. The first argument is the program name, as on
// a command line.
ConsoleRun Console(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  ConsoleRun r;
  r.code = console::RunConsoleBuilder(args, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Writes the ini first, overwriting nothing but that file, and passes its path as the only
// argument after the program name.
ConsoleRun ConsoleIni(const std::string& ini, const std::string& text) {
  qxtest::WriteText(ini, text);
  return Console({"Loomer_Console", ini});
}

// Ends each line with a newline, the last one too, so that a test can compare the whole output and
// notice extra or missing lines.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string t;
  for (const char* l : lines) t += std::string(l) + "\n";
  return t;
}

// A small layer as MIF/MID and as shapefile: three links of a triangle, columns id, level, name,
// ref, speed, zfrom, zto.
void MakeLayer(const std::string& dir) {
  // The second link has a vertex between its ends, which must not become a node; the third leads
  // back to the start of the first. Without z-levels the layer therefore has three nodes.
  qxtest::WriteText(dir + "roads.mif",
                    "Version 300\nCharset \"WindowsLatin1\"\nDelimiter \",\"\nCoordSys Earth Projection 1, 104\n"
                    "Columns 7\n  id Integer\n  attr Integer\n  name Char(20)\n  ref Char(5)\n  speed Integer\n"
                    "  zfrom Integer\n  zto Integer\nData\n\n"
                    "Pline 2\n7.40 43.70\n7.41 43.70\nPline 3\n7.41 43.70\n7.415 43.705\n7.41 43.71\nLine 7.41 43.71 7.40 43.70\n");
  // The values are chosen for their edges: 517 needs two bytes, 300 is above and -4 below what one
  // byte holds, the second ref is empty, and the z-levels at the corner between links 2 and 3
  // differ (1 and 2).
  qxtest::WriteText(dir + "roads.mid",
                    "101,5,\"Main Street\",\"A1\",50,0,0\n102,517,\"High Street\",\"\",300,0,1\n"
                    "103,12,\"Main Street\",\"B2\",-4,2,0\n");
  std::vector<fx::ShpRecord> r(3);
  r[0].parts = {{7.40, 43.70, 7.41, 43.70}};
  r[1].parts = {{7.41, 43.70, 7.415, 43.705, 7.41, 43.71}};
  r[2].parts = {{7.41, 43.71, 7.40, 43.70}};
  const double box[4] = {7.40, 43.70, 7.415, 43.71};
  fx::WriteShapefile(dir + "roads", r, 3, box);
  // Same columns in the same order as in the MIF header, so a column number in an ini means the
  // same for both formats.
  qxtest::WriteBytes(dir + "roads.dbf",
                     fx::MakeDbf({{"ID", 'N', 5, 0}, {"ATTR", 'N', 5, 0}, {"NAME", 'C', 20, 0}, {"REF", 'C', 5, 0},
                                  {"SPEED", 'N', 5, 0}, {"ZFROM", 'N', 2, 0}, {"ZTO", 'N', 2, 0}},
                                 {{"101", "5", "Main Street", "A1", "50", "0", "0"},
                                  {"102", "517", "High Street", "", "300", "0", "1"},
                                  {"103", "12", "Main Street", "B2", "-4", "2", "0"}}));
}

// Looks for "~" anywhere in a name, so a temporary file counts whatever its extension. Only the
// folder itself is listed, not its subfolders.
bool NoTempFile(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(qxtest::PathOf(dir)))
    if (e.path().filename().u8string().find(u8"~") != std::u8string::npos) return false;
  return true;
}

std::vector<std::string> Report(const std::string& dir) { return fx::ReportLines(dir); }

// Loads the network afresh from the folder, so the name comes from the files and not from state of
// the build. The network must be loaded before a road name file is opened; if either fails, the
// returned text matches no expected name. Links count from 1.
std::string Name(const std::string& dir, int32_t pair, int32_t link) {
  TQXnetBase net;
  net.SetDirectory(dir);
  if (net.NWload() != 0 || net.RoadFileOpen(pair, true) != 0) return "(not loaded)";
  std::string name;
  net.RoadName1_Get(pair, link, name);
  return name;
}

// Comes first on standard output in every run here, even when no ini is found or nothing is built.
const std::string kBanner = "Loomer 3.23 - Console version\n";

}  // namespace

// A missing argument and a path that does not exist end alike on standard output and in the exit
// code; the error stream has to say something in both cases.
TEST(Console, NoIniFile) {
  qxtest::TempDir tmp;
  for (const auto& args : {std::vector<std::string>{"Loomer_Console"}, std::vector<std::string>{"Loomer_Console", tmp.File("none.ini")}}) {
    const ConsoleRun r = Console(args);
    EXPECT_EQ(r.out, kBanner + "No ini file found\n");
    EXPECT_EQ(r.code, console::kNoIniFile);
    EXPECT_FALSE(r.err.empty());
  }
}

// Which [netN] sections run depends on netmax, and the output shows it: each section that runs
// writes its number, a skipped one writes nothing.
TEST(Console, SectionsThatAreProcessed) {
  qxtest::TempDir tmp;
  MakeLayer(tmp.Dir());
  const std::string file = "file=" + tmp.File("roads.shp") + "\n";
  // Without a section "network" only net1 is tried.
  ConsoleRun r = ConsoleIni(tmp.File("a.ini"), "[net1]\n" + file + "[net2]\n" + file);
  EXPECT_EQ(r.out, kBanner + Lines({"Processing 1", "Processing main file", "Done"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // netmax 3 with the sections 1 and 3: section 2 writes nothing. Names in any case.
  r = ConsoleIni(tmp.File("b.ini"), "[NETWORK]\nNetMax=3\n[Net1]\n" + file + "[net3]\nFILE=" + tmp.File("roads.shp") + "\nattribute=2\n");
  // Section 3 alone has an attribute key, so the attribute step appears once, after the second
  // main file. Its keys are written in other cases than those of section 1.
  EXPECT_EQ(r.out, kBanner + Lines({"Processing 1", "Processing main file", "Processing 3", "Processing main file",
                                    "Processing attributes", "Done"}));
  EXPECT_EQ(r.code, 0) << r.err;
  // The largest netmax takes no time: only the sections that exist count. (A larger one is a
  // fault of the ini: see IniFaultsAreNamedWithTheirLine.)
  r = ConsoleIni(tmp.File("c.ini"), "[network]\nnetmax=10000\n[net2]\n" + file);
  EXPECT_EQ(r.out, kBanner + Lines({"Processing 2", "Processing main file", "Done"}));
  EXPECT_TRUE(NoTempFile(tmp.Dir()));
}

// Values such as Attribute=2 are column numbers counted from 1. Each key given adds one step to
// the output, and the files are then checked byte by byte.
TEST(Console, ShapefileLayerWithItsTable) {
  qxtest::TempDir tmp;
  MakeLayer(tmp.Dir());
  const ConsoleRun r = ConsoleIni(tmp.File("b.ini"), "[net1]\nfile=" + tmp.File("roads.shp") +
                                                 "\ncoordinateunit=10\nnodelayer=1\nAttribute=2\nExternalID=1\n"
                                                 "Roadname1=3\nRoadname3=4\nLimit2=5\nLimit6=5\n");
  EXPECT_EQ(r.out, kBanner + Lines({"Processing 1", "Processing main file", "Processing attributes", "Processing external ID",
                                    "Processing roadname 1", "Processing roadname 3", "Processing limit 2",
                                    "Processing limit 6", "Done"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fx::Has(Report(tmp.Dir()), "Links in database: 3"));
  EXPECT_TRUE(fx::Has(Report(tmp.Dir()), "Coordinate unit: Latitude/Longitude"));
  // Two bytes per link, low byte first: 517 = 2 * 256 + 5 is stored as 5, 2.
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("attribute.bin")), (std::vector<uint8_t>{5, 0, 5, 2, 12, 0}));
  // One byte per link, held within 0 to 255: 50 stays, 300 becomes 255 and -4 becomes 0.
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("limit2.bin")), (std::vector<uint8_t>{50, 255, 0}));
  // Both limits read column 5, so the files must be identical.
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("limit6.bin")), qxtest::ReadBytes(tmp.File("limit2.bin")));
  // The second argument is the number of the Roadname key and the third the link: Roadname3 came
  // from the ref column, whose first entry is "A1".
  EXPECT_EQ(Name(tmp.Dir(), 1, 2), "High Street");
  EXPECT_EQ(Name(tmp.Dir(), 3, 1), "A1");
  // No Roadname2 key, so no file for it, although a higher number was built.
  EXPECT_FALSE(platform::FileExists(tmp.File("roadname02.bin")));
  EXPECT_TRUE(platform::FileExists(tmp.File("index.bin")));
  // The node layer in the source's format.
  for (const char* ext : {".shp", ".shx", ".dbf"})
    EXPECT_TRUE(platform::FileExists(tmp.File(std::string("node") + ext))) << "the node layer " << ext;
  EXPECT_TRUE(NoTempFile(tmp.Dir()));
}

// The same table as text. The ini writes the extension in capitals while the file on disk has
// small letters, and the build must still find it.
TEST(Console, MifLayerThroughTheTemporaryFile) {
  qxtest::TempDir tmp;
  MakeLayer(tmp.Dir());
  const ConsoleRun r = ConsoleIni(tmp.File("m.ini"), "[net1]\nfile=" + tmp.File("roads.MIF") +
                                                 "\nRoadname2=4\nAttribute=2\nLimit1=5\nExternalID=1\nZLevelFrom=6\n");
  // The steps keep a fixed order whatever the order of the keys: the ini names Roadname2 first and
  // ExternalID after Limit1. No z-level line appears, as ZLevelFrom stands without ZLevelTo.
  EXPECT_EQ(r.out, kBanner + Lines({"Processing 1", "Processing main file", "Processing attributes", "Processing external ID",
                                    "Processing roadname 2", "Processing limit 1", "Done"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fx::Has(Report(tmp.Dir()), "No Z-level modification")) << "one z-level column is none";
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("attribute.bin")), (std::vector<uint8_t>{5, 0, 5, 2, 12, 0}));
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("limit1.bin")), (std::vector<uint8_t>{50, 255, 0}));
  EXPECT_EQ(Name(tmp.Dir(), 2, 1), "A1");
  // An empty name reads back as a single blank, not as an empty string.
  EXPECT_EQ(Name(tmp.Dir(), 2, 2), " ");
  EXPECT_FALSE(platform::FileExists(tmp.File("roadname01.bin")));
  TQXnetBase net;
  net.SetDirectory(tmp.Dir());
  ASSERT_EQ(net.NWload(), 0);
  // The index is opened after the network is loaded. IDs are looked up as text, and the result is
  // the link number, here the third link.
  ASSERT_EQ(net.externIDopen(true), 0);
  EXPECT_EQ(net.ExternIDfindIndex("103"), 3);
  EXPECT_TRUE(NoTempFile(tmp.Dir()));
}

// Two folders hold the same layer, but only the first section names z-level columns. Any
// difference between the two reports therefore comes from those keys, and section 2 must start
// without them.
TEST(Console, ZLevelsOfOneSectionOnly) {
  qxtest::TempDir a, b;
  MakeLayer(a.Dir());
  MakeLayer(b.Dir());
  const ConsoleRun r = ConsoleIni(a.File("z.ini"), "[network]\nnetmax=2\n[net1]\nfile=" + a.File("roads.mif") +
                                                "\nZLevelFrom=6\nZLevelTo=7\n[net2]\nfile=" + b.File("roads.mif") + "\n");
  // The extraction comes before the main file because the levels decide which link ends share a
  // node.
  EXPECT_EQ(r.out, kBanner + Lines({"Processing 1", "Extracting Z-levels to tmp file", "Processing main file", "Processing 2",
                                    "Processing main file", "Done"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fx::Has(Report(a.Dir()), "Using Z-level modification:"));
  // The report names the temporary file by its expanded path, next to the source, although the
  // file itself is gone after the run.
  EXPECT_TRUE(fx::Has(Report(a.Dir()), builder::ExpandFileName(a.File("~tmp.txt"))));
  EXPECT_TRUE(fx::Has(Report(b.Dir()), "No Z-level modification"));
  // The third corner moved by level 1 (end of link 2) and by level 2 (start of link 3): the
  // two ends no longer meet.
  EXPECT_TRUE(fx::Has(Report(a.Dir()), "Nodes created: 4"));
  EXPECT_TRUE(fx::Has(Report(b.Dir()), "Nodes created: 3"));
  EXPECT_TRUE(NoTempFile(a.Dir()));
  EXPECT_TRUE(NoTempFile(b.Dir()));
}

// Four sections fail at different steps. A failed step must not stop the later steps or sections,
// and the exit code tells of the failures only at the end.
TEST(Console, FailedStepsAreNamedAndTheRestGoesOn) {
  // Section 2 in a folder of its own: its new core would make section 1's limits stale.
  qxtest::TempDir tmp, tmp2;
  MakeLayer(tmp.Dir());
  MakeLayer(tmp2.Dir());
  qxtest::WriteText(tmp.File("roads.xyz"), "");
  const ConsoleRun r = ConsoleIni(tmp.File("f.ini"), "[network]\nnetmax=4\n"
                                              "[net1]\nfile=" + tmp.File("roads.mif") + "\nAttribute=3\nRoadname1=9\nLimit1=5\n"
                                              "[net2]\nfile=" + tmp2.File("roads.shp") + "\nAttribute=40\nExternalID=id\n"
                                              "[net3]\nfile=" + tmp.File("roads.xyz") + "\ncoordinateunit=16\n"
                                              "[net4]\nfile=" + tmp.File("missing.mif") + "\nZLevelFrom=6\nZLevelTo=7\n");
  // Standard output lists the steps that were started, not their outcome. ExternalID=id fails
  // while the key is read, so no "Processing external ID" line appears. Section 4 still prints its
  // main file line after the failed extraction, yet only the extraction is reported as an error.
  EXPECT_EQ(r.out, kBanner + Lines({"Processing 1", "Processing main file", "Processing attributes", "Processing roadname 1",
                                    "Processing limit 1", "Processing 2", "Processing main file", "Processing attributes",
                                    "Processing 3", "Processing main file", "Processing 4",
                                    "Extracting Z-levels to tmp file", "Processing main file", "Done"}));
  EXPECT_EQ(r.code, console::kStepFailed);
  // Only the beginnings of the lines, in the order of the failures; where the cause is worded
  // elsewhere the text stops at the colon.
  const char* expected[] = {
      "Section net1: Processing attributes failed: ",   // a name is no attribute value
      "Section net1: Processing roadname 1 failed: extracting column 9: line 1",
      "Section net2: Processing attributes failed: ",   // no column 40
      "Section net2: Reading ExternalID failed: 'id' is not a column number",
      "Section net3: Processing main file failed: coordinateunit 16",
      "Section net4: Extracting Z-levels to tmp file failed: ",
  };
  std::istringstream err(r.err);
  std::vector<std::string> lines;
  for (std::string l; std::getline(err, l);) lines.push_back(l);
  // Has to stop the test on a mismatch, since the loop below uses the line's index for the
  // expected array as well.
  ASSERT_EQ(lines.size(), std::size(expected)) << r.err;
  // Searching backwards from position 0 can only match at the very start, so this is a "starts
  // with" check.
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
  // The local stream named err does not get in the way of err::OutOfBounds: a name before "::" is
  // looked up among namespaces and types only.
  EXPECT_NE(r.err.find(TQXnetBase::ErrorMsg(err::OutOfBounds)), std::string::npos);
  // The limits of section 1 were built all the same; nothing temporary is left.
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("limit1.bin")), (std::vector<uint8_t>{50, 255, 0}));
  EXPECT_TRUE(NoTempFile(tmp.Dir()));
  EXPECT_TRUE(NoTempFile(tmp2.Dir()));
}

#ifndef _WIN32
// A link planted under the temporary file's name is replaced, never written through.
TEST(Console, PlantedLinkIsNotFollowed) {
  // The link sits in the layer's folder and points to a file in another one, so writing through it
  // would change "keep me". The z-level keys make sure that the temporary file is really needed.
  qxtest::TempDir tmp, other;
  MakeLayer(tmp.Dir());
  qxtest::WriteText(other.File("victim.txt"), "keep me");
  fs::create_symlink(qxtest::PathOf(other.File("victim.txt")), qxtest::PathOf(tmp.File("~tmp.txt")));
  const ConsoleRun r = ConsoleIni(tmp.File("l.ini"), "[net1]\nfile=" + tmp.File("roads.mif") + "\nAttribute=2\nZLevelFrom=6\nZLevelTo=7\n");
  EXPECT_EQ(r.code, 0) << r.err;
  const auto victim = qxtest::ReadBytes(other.File("victim.txt"));
  EXPECT_EQ(std::string(victim.begin(), victim.end()), "keep me");
  // The folder listing shows a link under its own name, so this also proves that the link is gone
  // and not just its target untouched.
  EXPECT_TRUE(NoTempFile(tmp.Dir()));
}
#endif

// Faults of the ini itself are named with their line before anything is built, and nothing is.
TEST(Console, IniFaultsAreNamedWithTheirLine) {
  // All faulty cases share this folder. That node.bin is missing after each one holds only because
  // none of them builds anything; the valid ini further down uses a layer in a folder of its own.
  qxtest::TempDir tmp;
  MakeLayer(tmp.Dir());
  const std::string file = "file=" + tmp.File("roads.shp") + "\n";
  struct Case {
    std::string text;
    const char* fault;  // after "<ini>"
  };
  const Case cases[] = {
      {"[network]\nnetmax=2147483647\n[net1]\n" + file, ", line 2: netmax=2147483647 is outside 1 to 10000"},
      {"[network]\nnetmax=10001\n[net1]\n" + file, ", line 2: netmax=10001 is outside 1 to 10000"},
      {"[network]\nnetmax=0\n[net1]\n" + file, ", line 2: netmax=0 is outside 1 to 10000"},
      {"[network]\n netmax = -3 ; none\n[net1]\n" + file, ", line 2: netmax=-3 is outside 1 to 10000"},
      {"[network]\nnetmax=abc\n[net1]\n" + file, ", line 2: netmax=abc is not a number of sections (1 to 10000)"},
      {"", ": no section; the builder needs [net1] (and [network] with netmax for more)"},
      {"; only a comment\n\n", ": no section; the builder needs [net1] (and [network] with netmax for more)"},
      {"[network]\nnetmax=2\n[net3]\n" + file, ", line 2: no section [net1] to [net2]: nothing to build"},
      {"[network]\n", ": no section [net1]: nothing to build"},
      {"[net1]\n" + file + "Atribute=16\n", ", line 3: unknown key \"Atribute\" in section [net1]"},
      {"[network]\nnetmax=1\nfile=x.shp\n[net1]\n" + file, ", line 3: unknown key \"file\" in section [network]"},
      {"netmax=1\n[net1]\n" + file, ", line 1: unknown key \"netmax\" before any section"},
      {"[net1]\n" + file + "Limit1\n", ", line 3: \"Limit1\" is neither a section nor a key=value line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ConsoleRun r = ConsoleIni(tmp.File("x.ini"), c.text);
    EXPECT_EQ(r.code, console::kStepFailed);
    EXPECT_EQ(r.out, kBanner);
    // Compared as a whole: exactly one fault is named, followed by the closing line.
    EXPECT_EQ(r.err, tmp.File("x.ini") + c.fault + "\nNothing was built\n");
    EXPECT_FALSE(platform::FileExists(tmp.File("node.bin")));
  }
  // Comments after a value go; a ";" inside a value stays.
  qxtest::TempDir semi;
  MakeLayer(semi.Dir());
  // The folder name contains a ";" with no blank before it, while the comments in the ini below
  // follow blanks or a tab.
  fs::create_directory(qxtest::PathOf(semi.File("a;b")));
  for (const char* ext : {".shp", ".shx", ".dbf"})
    fs::copy_file(qxtest::PathOf(semi.File(std::string("roads") + ext)), qxtest::PathOf(semi.File(std::string("a;b/roads") + ext)));
  const ConsoleRun ok = ConsoleIni(tmp.File("ok.ini"), "[network]\nnetmax=1      ; one layer\n[net1]\nfile=" +
                                                           semi.File("a;b/roads.shp") + "   ; the layer\nAttribute=2\t; its level\n");
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, kBanner + Lines({"Processing 1", "Processing main file", "Processing attributes", "Done"}));
  // The result lies inside "a;b", so the path was not cut at its semicolon.
  EXPECT_TRUE(platform::FileExists(semi.File("a;b/attribute.bin")));
  // An ini that is a folder is no ini.
  fs::create_directory(qxtest::PathOf(tmp.File("folder.ini")));
  // Same exit code and standard output as for a missing ini; only the error stream tells the two
  // apart.
  const ConsoleRun folder = Console({"Loomer_Console", tmp.File("folder.ini")});
  EXPECT_EQ(folder.code, console::kNoIniFile);
  EXPECT_EQ(folder.out, kBanner + "No ini file found\n");
  EXPECT_EQ(folder.err, "The ini file " + tmp.File("folder.ini") + " is a folder, not a file\n");
}

// What a user reads for each fault of a build: the file, the record or line where there is one,
// and the cause, on standard error and as an "Error: " line of the folder's build report.
TEST(Console, BuildMessagesNameTheFileAndTheCause) {
  // One fault per case: damage spoils the layer after a good build, section completes the ini, and
  // says is the text looked for. As section follows directly after "roads", it starts with the
  // extension.
  struct Case {
    const char* fault;
    std::function<void(const std::string& dir)> damage;
    std::string section;  // after "file=<dir>roads"
    std::string says;     // in the error line and in the report ("<dir>" stands for the folder)
  };
  const Case cases[] = {
      {"an empty table", [](const std::string& dir) { qxtest::WriteText(dir + "roads.dbf", ""); },
       ".shp\nAttribute=2\n", "<dir>attribute.bin: <dir>roads.dbf: the file is empty"},
      {"a number that is none in a table",
       [](const std::string& dir) {
         qxtest::WriteBytes(dir + "roads.dbf", fx::MakeDbf({{"ID", 'N', 5, 0}, {"ATTR", 'N', 5, 0}},
                                                          {{"101", "5"}, {"102", "abc"}, {"103", "5"}}));
       },
       ".shp\nLimit1=2\n", "<dir>limit1.bin: <dir>roads.dbf, record 2, column 2: 'abc' is not a valid number"},
      {"a table with one record more than the network has links",
       [](const std::string& dir) {
         qxtest::WriteBytes(dir + "roads.dbf", fx::MakeDbf({{"ID", 'N', 5, 0}}, {{"1"}, {"2"}, {"3"}, {"4"}}));
       },
       ".shp\nExternalID=1\n", "<dir>index.bin: <dir>roads.dbf holds 4 records for the 3 links of the network"},
      {"'nan' in a limit column of a MID file",
       [](const std::string& dir) {
         qxtest::WriteText(dir + "roads.mid", "101,5,\"Main Street\",\"A1\",nan,0,0\n102,517,\"High Street\",\"\",300,0,1\n"
                                              "103,12,\"Main Street\",\"B2\",-4,2,0\n");
       },
       ".mif\nLimit1=5\n", "<dir>limit1.bin: <dir>~tmp.txt, line 1: 'nan' does not start with an integer"},
      {"a source file that does not exist",
       [](const std::string& dir) { fs::remove(qxtest::PathOf(dir + "roads.shp")); }, ".shp\n", "Cannot open <dir>roads.shp: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    qxtest::TempDir tmp;
    MakeLayer(tmp.Dir());
    // A network first, so that the per-link steps have one to fit.
    ASSERT_EQ(ConsoleIni(tmp.File("a.ini"), "[net1]\nfile=" + tmp.File("roads.shp") + "\n").code, 0);
    // The order matters: the first build needs the intact layer, and the second one must meet the
    // damaged file.
    c.damage(tmp.Dir());
    const ConsoleRun r = ConsoleIni(tmp.File("b.ini"), "[net1]\nfile=" + tmp.File("roads") + c.section);
    EXPECT_EQ(r.code, console::kStepFailed);
    std::string says = c.says;
    // Replaces each placeholder until none is left, since some texts hold it twice. This ends
    // because the folder's path does not contain "<dir>" itself.
    for (size_t at; (at = says.find("<dir>")) != std::string::npos;) says.replace(at, 5, tmp.Dir());
    EXPECT_NE(r.err.find(says), std::string::npos) << "missing: " << says << "\nin: " << r.err;
    const std::string report = qxtest::ReadText(tmp.File("network_report.txt"));
    const size_t line = report.find(says);
    // Stops here if the cause is missing, because the search below starts from its position.
    ASSERT_NE(line, std::string::npos) << report;
    // Searches backwards from the cause, so an "Error: " that stands only after it does not count.
    EXPECT_NE(report.rfind("Error: ", line), std::string::npos) << report;
  }
}
