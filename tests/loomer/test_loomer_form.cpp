// The desktop builder's forms without a window: the source choice and its unit detection, the
// field lists, the check-box rules, "Create Network" on the Monaco sample against the console
// builder's files for the same choices, its messages, and the key forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "builder/qxnwcreate.h"
#include "builder_console/qxconsole.h"
#include "common/platform/qxplatform.h"
#include "common/qxascii.h"
#include "common/qxinifile.h"
#include "common/qxkeyline.h"
#include "common/qxresult.h"
#include "layer_checks.h"
#include "loomer/qxloomer.h"
#include "loomer_ui.h"
#include "qxtest.h"
#include "source_fixtures.h"

using namespace qx;
using namespace qx::loomer;
namespace fs = std::filesystem;

namespace {

// Drives TMainForm as a user would and checks the form's state, the messages and the files on
// disk. ChooseSource fills labels, unit and field lists; the test then sets combos and boxes;
// PrepareBuild turns those choices into a TBuildPlan or refuses with a message; RunBuild carries
// the plan out. That order matters, because the plan is made from the choices as they stand when
// PrepareBuild is called. A RecordingUI collects the messages, and tests on the Monaco layer work
// on copies in a temporary folder, since builds write beside their source.
constexpr int32_t kMonacoColumns = 23;
// Columns of the Monaco layer's table, from 1.
constexpr int32_t kOsmId = 1, kName = 3, kAttr = 16, kHier = 17, kMaxSpeed = 18, kCarOk = 19, kFNode = 21, kTNode = 22;

// The returned path keeps its trailing slash, and callers append file names to it directly.
std::string CopyMonaco(const qxtest::TempDir& tmp, const std::string& sub) {
  const std::string dir = tmp.File(sub + "/");
  fs::create_directories(qxtest::PathOf(dir));
  layers::CopyLayer(qxtest::SourcePath("data/monaco/"), "roads_split", dir);
  return dir;
}

// Files are keyed by bare name, so two folders can be compared entry by entry. Subfolders are not
// entered.
std::map<std::string, std::vector<uint8_t>> FolderFiles(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : fs::directory_iterator(qxtest::PathOf(dir)))
    if (e.is_regular_file()) files[e.path().filename().string()] = qxtest::ReadBytes(e.path().string());
  return files;
}

// The search resumes behind the inserted text, so a replacement containing the searched text is
// not replaced again: "a" to "aa" turns "aba" into "aabaa". An empty from would match at every
// position and the loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// A build report without its clock lines (the two builds do not run in the same second).
std::string Undated(const std::vector<uint8_t>& report) {
  // Only lines that begin with Start: or End: are dropped. Each kept line is given a newline, so a
  // missing one at the end of a report makes no difference.
  std::istringstream in(std::string(report.begin(), report.end()));
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("Start:", 0) != 0 && line.rfind("End:", 0) != 0) out += line + "\n";
  return out;
}

TEST(LoomerSourceChoice, LabelsUnitAndFieldsForEachFormat) {
  qxtest::TempDir tmp;
  const std::string dir = CopyMonaco(tmp, "m");
  // The plain copies get no .prj beside them, which is what leaves their unit undetermined
  // although the data is the same.
  fs::copy_file(qxtest::PathOf(dir + "roads_split.dbf"), qxtest::PathOf(dir + "plain.dbf"));
  fs::copy_file(qxtest::PathOf(dir + "roads_split.shp"), qxtest::PathOf(dir + "plain.shp"));
  qxtest::WriteBytes(dir + "roads.cgf", fx::CgfFile(0).bytes);
  fs::copy_file(qxtest::PathOf(dir + "roads_split.dbf"), qxtest::PathOf(dir + "roads.dbf"));
  qxtest::WriteBytes(dir + "utm.cgf", fx::CgfFile(0).bytes);
  // Two units occur in this text: degrees inside the GEOGCS part and, after it, metres for the
  // projection. The expected XYm holds only if the projection's own unit decides.
  qxtest::WriteText(
      dir + "utm.prj",
      "PROJCS[\"WGS_1984_UTM_Zone_32N\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\","
      "6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],"
      "PROJECTION[\"Transverse_Mercator\"],UNIT[\"Meter\",1.0]]");
  // A unit of -1 means that nothing is selected. The count in items includes the prompt, so
  // Monaco's 23 columns make 24.
  struct Case {
    std::string file, attributeFile, attributeExt;
    int32_t unit;
    size_t items;  // of every combo; 0 when the lists stay empty
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"roads_split.tab", "roads_split.dat", ".DAT", LatLong, kMonacoColumns + 1, {}},
      {"roads_split.mif", "roads_split.mid", ".MID", LatLong, kMonacoColumns + 1, {}},
      {"roads_split.shp", "roads_split.dbf", ".DBF", LatLong, kMonacoColumns + 1, {}},
      {"plain.shp", "plain.dbf", ".DBF", -1, kMonacoColumns + 1, {"Coordinate system could not be determined"}},
      {"roads.cgf", "roads.dbf", ".DBF", -1, kMonacoColumns + 1, {"Coordinate system could not be determined"}},
      {"utm.cgf", "utm.dbf", "", XYm, 0, {}},  // no table beside it: nothing to list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TMainForm form;
    RecordingUI ui;
    form.ChooseSource(dir + c.file, ui);
    EXPECT_EQ(form.Label1, dir + c.file);
    // The table's name is derived from the source's even when no such file exists, as for utm.cgf;
    // there only the extension stays empty.
    EXPECT_EQ(form.Label2, dir + c.attributeFile);
    EXPECT_EQ(form.SourceFileExt, ascii::Upper(c.file.substr(c.file.rfind('.'))));
    EXPECT_EQ(form.AttributeFileExt, c.attributeExt);
    EXPECT_EQ(form.UnitIndex, c.unit);
    EXPECT_EQ(ui.messages, c.messages);
    for (const auto& combo : form.Combos) {
      EXPECT_EQ(combo.Items.size(), c.items);
      // An empty list has no item to look up, so the checks by index below would read out of
      // range.
      if (c.items == 0) continue;
      EXPECT_EQ(combo.ItemIndex, 0);
      EXPECT_EQ(ascii::Upper(combo.Items[kOsmId]), "OSM_ID");  // a .MID header keeps its case
      EXPECT_EQ(ascii::Upper(combo.Items[kAttr]), "ATTR");
    }
  }
}

TEST(LoomerSourceChoice, TabWithoutMapFileNamesTheFile) {
  qxtest::TempDir tmp;
  const std::string dir = CopyMonaco(tmp, "m");
  // The .tab itself is still there, so the choice starts normally and fails only on the companion
  // file.
  fs::remove(qxtest::PathOf(dir + "roads_split.map"));
  TMainForm form;
  RecordingUI ui;
  form.ChooseSource(dir + "roads_split.tab", ui);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_NE(ui.messages[0].find("Cannot open file"), std::string::npos) << ui.messages[0];
  EXPECT_NE(ui.messages[0].find("roads_split.map"), std::string::npos) << ui.messages[0];
  EXPECT_EQ(form.UnitIndex, -1);
  // The failure ends the choice before the lists are filled: not even the prompt is there.
  EXPECT_TRUE(form.Combos[AttributeCombo].Items.empty());
}

TEST(LoomerFieldLists, MifColumnsHeaderFillsEveryCombo) {
  struct Case {
    const char* name;
    std::string header;
    std::vector<std::string> names;
  };
  // Names come from the .mif header, so an empty .mid is enough. The Columns count is an upper
  // bound: with "Columns 99" the Data line ends the list after A. Without columns, only the prompt
  // remains.
  const Case cases[] = {
      {"three",
       "Version 300\r\nCharset \"WindowsLatin1\"\r\nColumns 3\r\n  id Integer\r\n  name Char(20)\r\n\tspeed Decimal(5, "
       "1)\r\nData\r\n",
       {"id", "name", "speed"}},
      {"lower case word, Unix lines", "version 300\ncolumns 2\nA Integer\nB Char(3)\ndata\n", {"A", "B"}},
      {"no columns", "Version 300\nColumns 0\nData\n", {}},
      {"no Columns line", "Version 300\nData\nPline 2\n0 0\n1 1\n", {}},
      {"count beyond the header", "Version 300\nColumns 99\nA Integer\nData\nPline 2\n0 0\n1 1\n", {"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir tmp;
    qxtest::WriteText(tmp.File("x.mif"), c.header);
    qxtest::WriteText(tmp.File("x.mid"), "");
    TMainForm form;
    RecordingUI ui;
    form.ChooseSource(tmp.File("x.mif"), ui);
    EXPECT_EQ(form.AttributeFileExt, ".MID");
    for (int32_t k = 0; k < kComboCount; ++k) {
      // The attribute combo has its own prompt, without the offer to skip; the other combos share
      // the second text.
      std::vector<std::string> want = {k == AttributeCombo ? "<pick a field>" : "<pick a field or skip>"};
      want.insert(want.end(), c.names.begin(), c.names.end());
      EXPECT_EQ(form.Combos[k].Items, want) << kCombos[k].Name;
      EXPECT_EQ(form.Combos[k].ItemIndex, 0);
    }
  }
}

TEST(LoomerFieldLists, UnreadableTableIsAMessageNotACrash) {
  qxtest::TempDir tmp;
  qxtest::WriteText(tmp.File("x.shp"), "");
  // Eight bytes are less than the 32-byte header of a dBASE file, so the table cannot be opened.
  // ChooseSource has to turn that into a message, as an exception leaving it would fail the test.
  qxtest::WriteText(tmp.File("x.dbf"), "no table");
  TMainForm form;
  RecordingUI ui;
  form.ChooseSource(tmp.File("x.shp"), ui);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_FALSE(ui.messages[0].empty());
}

TEST(LoomerCheckBoxes, NodeLayerFollowsNetworkAndNodeCombosFollowLocate3D) {
  TMainForm form;
  EXPECT_TRUE(form.NetworkChecked);
  EXPECT_TRUE(form.NodeEnabled);
  EXPECT_FALSE(form.Combos[FromNodeCombo].Enabled);
  EXPECT_FALSE(form.Combos[ToNodeCombo].Enabled);
  // NodeChecked is a plain field, whereas the network and 3D boxes go through setters, because
  // other controls depend on them.
  form.NodeChecked = true;
  form.SetNetworkChecked(false);
  EXPECT_FALSE(form.NodeChecked);
  EXPECT_FALSE(form.NodeEnabled);
  form.SetNetworkChecked(true);
  EXPECT_TRUE(form.NodeEnabled);
  EXPECT_FALSE(form.NodeChecked);  // unchecking is not undone
  form.SetLocate3DChecked(true);
  EXPECT_TRUE(form.Combos[FromNodeCombo].Enabled && form.Combos[ToNodeCombo].Enabled);
  for (int32_t k = 0; k < kComboCount; ++k) {
    if (k == FromNodeCombo || k == ToNodeCombo) continue;
    EXPECT_TRUE(form.Combos[k].Enabled) << kCombos[k].Name;
  }
  form.SetLocate3DChecked(false);
  EXPECT_FALSE(form.Combos[FromNodeCombo].Enabled || form.Combos[ToNodeCombo].Enabled);
}

TEST(LoomerCreate, CoordinateUnitIsNeededOnlyForTheNetworkBuilds) {
  struct Case {
    bool network, locate3D;
    bool ready;
  };
  // The form has no source and so no unit. Either the network or the 3D step alone is enough to
  // demand one; with both off, PrepareBuild accepts the form as it is.
  for (const Case c : {Case{true, false, false}, Case{false, true, false}, Case{false, false, true}}) {
    TMainForm form;
    form.SetNetworkChecked(c.network);
    form.SetLocate3DChecked(c.locate3D);
    RecordingUI ui;
    TBuildPlan plan;
    EXPECT_EQ(form.PrepareBuild(ui, plan), c.ready);
    EXPECT_EQ(ui.messages,
              c.ready ? std::vector<std::string>{} : std::vector<std::string>{"Please pick a coordinate unit"});
  }
}

// The choices of data/monaco/build.ini, made in the form for each source format, give the same
// files as the console builder (the report differs only in the folder it names and its clock).
TEST(LoomerCreate, MonacoMatchesTheConsoleBuilderForEachFormat) {
  for (const std::string ext : {"shp", "mif", "tab"}) {
    SCOPED_TRACE(ext);
    qxtest::TempDir tmp;
    // The two folders differ only in the words form and console, which the comparison of the
    // reports below relies on.
    const std::string viaForm = CopyMonaco(tmp, "form"), viaConsole = CopyMonaco(tmp, "console");

    // The ini file counts columns from 1 just as the combos do: 16 is kAttr, 1 is kOsmId, 3 is
    // kName and 18 is kMaxSpeed. A change on one side has to be made on the other too.
    qxtest::WriteText(tmp.File("build.ini"),
                      "[network]\nnetmax=1\n[net1]\nfile=" + viaConsole + "roads_split." + ext +
                          "\ncoordinateunit=10\nAttribute=16\nExternalID=1\nRoadname1=3\nLimit1=18\n");
    std::ostringstream out, err;
    ASSERT_EQ(console::RunConsoleBuilder({"Loomer_Console", tmp.File("build.ini")}, out, err), console::kAllBuilt)
        << err.str();

    TMainForm form;
    RecordingUI ui;
    form.ChooseSource(viaForm + "roads_split." + ext, ui);
    ASSERT_EQ(ui.messages, std::vector<std::string>{});
    form.Combos[AttributeCombo].ItemIndex = kAttr;
    form.Combos[ExternalCombo].ItemIndex = kOsmId;
    form.Combos[RoadNameCombo1].ItemIndex = kName;
    form.Combos[LimitCombo1].ItemIndex = kMaxSpeed;
    TBuildPlan plan;
    ASSERT_TRUE(form.PrepareBuild(ui, plan));
    const TBuildOutcome outcome = RunBuild(plan, ui);
    EXPECT_EQ(ui.messages, std::vector<std::string>{});
    EXPECT_TRUE(outcome.KeyLines.empty());
    ASSERT_FALSE(ui.progress.empty());
    for (int32_t p : ui.progress) EXPECT_TRUE(p >= 0 && p <= 100) << p;

    auto a = FolderFiles(viaForm), b = FolderFiles(viaConsole);
    // Comparing the folders alone would also pass if both builders left out the same file, so the
    // expected ones are named here.
    for (const char* name : {"link.bin", "node.bin", "coord.bin", "attribute.bin", "index.bin", "limit1.bin"})
      EXPECT_EQ(a.count(name), 1u) << name;
    EXPECT_EQ(a.count("~tmp.txt"), 0u);
    // The reports are taken out of the maps first, because they differ in folder and clock and
    // would fail the byte comparison.
    auto reportA = a["network_report.txt"], reportB = b["network_report.txt"];
    a.erase("network_report.txt");
    b.erase("network_report.txt");
    ASSERT_EQ(a.size(), b.size());
    // For a name that b lacks, b[name] gives an empty vector, so a file with content that only the
    // form wrote is reported as different.
    for (const auto& [name, bytes] : a) EXPECT_TRUE(bytes == b[name]) << name << " differs";
    // Each "form" in the first report is replaced, not just the folder's name, so the report's
    // fixed wording must not contain that word.
    EXPECT_EQ(Replace(Undated(reportA), "form", "console"), Undated(reportB));

    // Equal files could still be equally unusable, so the network is also loaded and its links
    // counted.
    const fx::Loaded net = fx::Load(viaForm, LatLong);
    EXPECT_EQ(net.result, 0);
    EXPECT_EQ(net.links, 2831);
  }
}

// Z-levels go through the temporary columns file as in the console builder: same files.
TEST(LoomerCreate, ZLevelsMatchTheConsoleBuilder) {
  for (const std::string ext : {"shp", "mif"}) {
    SCOPED_TRACE(ext);
    qxtest::TempDir tmp;
    const std::string viaForm = CopyMonaco(tmp, "form"), viaConsole = CopyMonaco(tmp, "console");
    // Columns 19 and 21 are kCarOk and kFNode, the ones picked in the form below. The comparison
    // needs only that both builders read the same two columns as z-levels.
    qxtest::WriteText(tmp.File("build.ini"), "[net1]\nfile=" + viaConsole + "roads_split." + ext +
                                                 "\ncoordinateunit=10\nZLevelFrom=19\nZLevelTo=21\n");
    std::ostringstream out, err;
    ASSERT_EQ(console::RunConsoleBuilder({"Loomer_Console", tmp.File("build.ini")}, out, err), console::kAllBuilt)
        << err.str();
    TMainForm form;
    RecordingUI ui;
    form.ChooseSource(viaForm + "roads_split." + ext, ui);
    form.Combos[ZFromCombo].ItemIndex = kCarOk;
    form.Combos[ZToCombo].ItemIndex = kFNode;
    TBuildPlan plan;
    ASSERT_TRUE(form.PrepareBuild(ui, plan));
    RunBuild(plan, ui);
    EXPECT_EQ(ui.messages, std::vector<std::string>{});
    for (const char* name : {"link.bin", "node.bin", "coord.bin", "coord2.bin"})
      EXPECT_TRUE(qxtest::ReadBytes(viaForm + name) == qxtest::ReadBytes(viaConsole + name)) << name;
    // The temporary columns file has to be gone once the build is over.
    EXPECT_FALSE(fs::exists(qxtest::PathOf(viaForm + "~tmp.txt")));
  }
}

// Z-levels that cannot be read would join roads that only cross: the network is not built, the
// message says why, and the per-link steps still run.
TEST(LoomerCreate, UnreadableZLevelsStopTheNetworkBuildOnly) {
  qxtest::TempDir tmp;
  const std::string dir = CopyMonaco(tmp, "m");
  TMainForm form;
  RecordingUI ui;
  form.ChooseSource(dir + "roads_split.mif", ui);
  // The .MID line has 23 columns; the combos only offer those, so a damaged table is the way in.
  qxtest::WriteText(dir + "roads_split.mid", "1,2\n");
  // The damaged row "1,2" has a column 1 but no column 5, so reading the z-levels fails at the
  // "to" end. The speed limit uses column 1, which is still there, and so can be built.
  form.Combos[ZFromCombo].ItemIndex = 1;
  form.Combos[ZToCombo].ItemIndex = 5;
  form.Combos[LimitCombo1].ItemIndex = 1;
  TBuildPlan plan;
  ASSERT_TRUE(form.PrepareBuild(ui, plan));
  RunBuild(plan, ui);
  ASSERT_EQ(ui.messages.size(), 1u);
  // rfind with position 0 tests only the start of the text; the reason that follows the prefix is
  // left open.
  EXPECT_EQ(ui.messages[0].rfind("Network creation failed: the z-levels could not be read: ", 0), 0u) << ui.messages[0];
  EXPECT_FALSE(fs::exists(qxtest::PathOf(dir + "link.bin")));
  EXPECT_TRUE(fs::exists(qxtest::PathOf(dir + "limit1.bin"))) << "the later steps run";
  EXPECT_FALSE(fs::exists(qxtest::PathOf(dir + "~tmp.txt")));
}

// Locate 3D nodes alone writes the layer of points where ends with different node numbers meet
// (Monaco's are split at junctions, so every junction shares its number: no such point), and
// builds no network.
TEST(LoomerCreate, Locate3DWritesItsLayerWithoutTheNetwork) {
  qxtest::TempDir tmp;
  const std::string dir = CopyMonaco(tmp, "m");
  TMainForm form;
  RecordingUI ui;
  form.ChooseSource(dir + "roads_split.mif", ui);
  form.SetNetworkChecked(false);
  // The setter also enables the two node combos chosen from next.
  form.SetLocate3DChecked(true);
  form.Combos[FromNodeCombo].ItemIndex = kFNode;
  form.Combos[ToNodeCombo].ItemIndex = kTNode;
  TBuildPlan plan;
  ASSERT_TRUE(form.PrepareBuild(ui, plan));
  RunBuild(plan, ui);
  EXPECT_EQ(ui.messages, std::vector<std::string>{});
  // The layer file is expected even though it holds no points, so its existence shows that the
  // step ran.
  EXPECT_TRUE(fs::exists(qxtest::PathOf(dir + "Node_3D.mif")));
  EXPECT_FALSE(fs::exists(qxtest::PathOf(dir + "link.bin")));
  EXPECT_FALSE(fs::exists(qxtest::PathOf(dir + "~tmp2.txt")));
}

// The TomTom box decides how the hierarchy column is read.
TEST(LoomerCreate, TomTomBoxReachesTheHierarchyBuild) {
  // Indexed by the bool: files[0] is built with the box clear, files[1] with it ticked.
  std::vector<uint8_t> files[2];
  for (const bool tomTom : {false, true}) {
    qxtest::TempDir tmp;
    const std::string dir = CopyMonaco(tmp, "m");
    TMainForm form;
    RecordingUI ui;
    form.ChooseSource(dir + "roads_split.shp", ui);
    form.Combos[HierarchyCombo].ItemIndex = kHier;
    form.TomTomChecked = tomTom;
    TBuildPlan plan;
    ASSERT_TRUE(form.PrepareBuild(ui, plan));
    RunBuild(plan, ui);
    EXPECT_EQ(ui.messages, std::vector<std::string>{});
    files[tomTom] = qxtest::ReadBytes(dir + "hierarchy.bin");

    builder::TQXnetBuilder direct;
    direct.SetDirectory(tmp.File("m/"));
    // The form's file is moved aside so that the direct call has to write its own; otherwise the
    // comparison below could read the form's output twice.
    fs::rename(qxtest::PathOf(dir + "hierarchy.bin"), qxtest::PathOf(dir + "form.bin"));
    ASSERT_EQ(direct.HierarchyCreate(dir + "roads_split.dbf", "HIER", 0, tomTom), 0);
    EXPECT_TRUE(qxtest::ReadBytes(dir + "hierarchy.bin") == files[tomTom]);
  }
  // If the two were equal, the checks above would pass even with the box ignored.
  EXPECT_FALSE(files[0] == files[1]);
}

TEST(LoomerCreate, CgfSourceBuildsItsNetworkAndPerLinkFiles) {
  qxtest::TempDir tmp;
  fx::CgfFile f(2);
  const int32_t A = f.Record(1, 0, false, 0), B = f.Record(1, 0, false, 0);
  f.First(A);
  // First and SetNext chain the records as A, then B. Their lines run from (0, 0) to (10, 0) and
  // on to (10, 10), so they share one end and the network must load with two links.
  f.SetNext(A, B);
  f.SetGeometry(A, f.Geometry(1, {0, 0, 10, 0}));
  f.SetGeometry(B, f.Geometry(1, {10, 0, 10, 10}));
  qxtest::WriteBytes(tmp.File("roads.cgf"), f.bytes);
  qxtest::WriteBytes(tmp.File("roads.dbf"),
                     fx::MakeDbf({{"ID", 'N', 6, 0}, {"ATTR", 'N', 6, 0}}, {{"7", "1"}, {"9", "2"}}));
  TMainForm form;
  RecordingUI ui;
  form.ChooseSource(tmp.File("roads.cgf"), ui);
  EXPECT_EQ(ui.messages, std::vector<std::string>{"Coordinate system could not be determined"});
  // With no .prj beside the source the unit stays unselected, and PrepareBuild would refuse the
  // network build, so it is set by hand.
  form.UnitIndex = XYm;
  form.NodeChecked = true;
  form.Combos[AttributeCombo].ItemIndex = 2;
  form.Combos[ExternalCombo].ItemIndex = 1;
  // The message from choosing the source is dropped, so that the later check sees only what the
  // build reports.
  ui.messages.clear();
  TBuildPlan plan;
  ASSERT_TRUE(form.PrepareBuild(ui, plan));
  RunBuild(plan, ui);
  EXPECT_EQ(ui.messages, std::vector<std::string>{});
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("attribute.bin")).size(), 4u);
  EXPECT_TRUE(fs::exists(qxtest::PathOf(tmp.File("index.bin"))));
  EXPECT_TRUE(fs::exists(qxtest::PathOf(tmp.File("node.mif"))));  // node layers of CGF sources are MIF
  const fx::Loaded net = fx::Load(tmp.Dir(), XYm);
  EXPECT_EQ(net.result, 0);
  EXPECT_EQ(net.links, 2);
}

TEST(LoomerCreate, ShapefileNodeLayerGetsTheSourceProjection) {
  qxtest::TempDir tmp;
  const std::string dir = CopyMonaco(tmp, "m");
  // A node.prj is already there with other content, so the final comparison holds only if the
  // build replaces it.
  qxtest::WriteText(dir + "node.prj", "old");
  TMainForm form;
  RecordingUI ui;
  form.ChooseSource(dir + "roads_split.shp", ui);
  form.NodeChecked = true;
  TBuildPlan plan;
  ASSERT_TRUE(form.PrepareBuild(ui, plan));
  RunBuild(plan, ui);
  EXPECT_EQ(ui.messages, std::vector<std::string>{});
  // The layer itself is written by whichever writer the format has (MIF/MID for now).
  EXPECT_TRUE(fs::exists(qxtest::PathOf(dir + "node.mif")) || fs::exists(qxtest::PathOf(dir + "node.shp")));
  EXPECT_EQ(qxtest::ReadBytes(dir + "node.prj"), qxtest::ReadBytes(dir + "roads_split.prj"));
}

// A hierarchy column of a MIF/MID layer cannot be built; the message says so and the other
// files are built all the same. From a table it is built.
TEST(LoomerCreate, HierarchyFromMidIsRefusedWithItsMessage) {
  for (const std::string ext : {"mif", "shp"}) {
    SCOPED_TRACE(ext);
    qxtest::TempDir tmp;
    const std::string dir = CopyMonaco(tmp, "m");
    TMainForm form;
    RecordingUI ui;
    form.ChooseSource(dir + "roads_split." + ext, ui);
    // With the network off only the per-link steps are left, and link.bin must be absent for both
    // formats.
    form.SetNetworkChecked(false);
    form.Combos[HierarchyCombo].ItemIndex = kHier;
    form.Combos[AttributeCombo].ItemIndex = kAttr;
    form.Combos[LimitCombo2].ItemIndex = kMaxSpeed;
    TBuildPlan plan;
    ASSERT_TRUE(form.PrepareBuild(ui, plan));
    RunBuild(plan, ui);
    const bool mid = ext == "mif";
    EXPECT_EQ(ui.messages, mid ? std::vector<std::string>{"Hierarchy files can not be created from MIF files"}
                               : std::vector<std::string>{});
    EXPECT_EQ(fs::exists(qxtest::PathOf(dir + "hierarchy.bin")), !mid);
    EXPECT_TRUE(fs::exists(qxtest::PathOf(dir + "attribute.bin")));
    EXPECT_TRUE(fs::exists(qxtest::PathOf(dir + "limit2.bin")));
    EXPECT_FALSE(fs::exists(qxtest::PathOf(dir + "link.bin")));
  }
}

// Each failing step has its own message with the operation's error text; the steps after it run.
TEST(LoomerCreate, FailuresAreNamedOneByOneAndLaterStepsRun) {
  qxtest::TempDir tmp;
  const std::string dir = CopyMonaco(tmp, "m");
  TMainForm form;
  RecordingUI ui;
  form.ChooseSource(dir + "roads_split.shp", ui);
  form.Combos[AttributeCombo].ItemIndex = kName;  // text, not a number
  form.Combos[LimitCombo3].ItemIndex = kName;     // likewise
  form.Combos[RoadNameCombo2].ItemIndex = kName;  // fine
  TBuildPlan plan;
  ASSERT_TRUE(form.PrepareBuild(ui, plan));
  RunBuild(plan, ui);
  // Comparing whole vectors checks the order as well: the attribute step reports before the
  // limits, and the road name step, for which text is fine, adds nothing.
  EXPECT_EQ(ui.messages, (std::vector<std::string>{
                             "Attribute creation failed: " + TQXnetBase::ErrorMsg(err::FieldNotNumeric),
                             "Error, when creating link limit 3: " + TQXnetBase::ErrorMsg(err::FieldNotNumeric)}));
  EXPECT_TRUE(fs::exists(qxtest::PathOf(dir + "link.bin")));
  EXPECT_FALSE(fs::exists(qxtest::PathOf(dir + "attribute.bin")));
  EXPECT_FALSE(fs::exists(qxtest::PathOf(dir + "limit3.bin")));
}

TEST(LoomerCreate, MissingSourceFailsTheNetworkStepWithItsText) {
  qxtest::TempDir tmp;
  TMainForm form;
  RecordingUI ui;
  form.ChooseSource(tmp.File("gone.shp"), ui);
  // Without a unit PrepareBuild would refuse, and the missing source would not be met in the build
  // step this test is about.
  form.UnitIndex = XYm;
  TBuildPlan plan;
  ASSERT_TRUE(form.PrepareBuild(ui, plan));
  // Whatever choosing the absent file reported is cleared, so the single message expected below
  // comes from the build.
  ui.messages.clear();
  RunBuild(plan, ui);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].rfind("Network creation failed: ", 0), 0u) << ui.messages[0];
  EXPECT_FALSE(fs::exists(qxtest::PathOf(tmp.File("link.bin"))));
}

TEST(LoomerKeys, KeyZeroShowsNothingAndAKeyShowsItsLine) {
  // Key 0 stands for no encryption: caption Off, no key lines, and files that load without a key.
  // The other value takes the path after the continue.
  for (const int32_t key : {0, 123456789}) {
    SCOPED_TRACE(key);
    qxtest::TempDir tmp;
    const std::string dir = CopyMonaco(tmp, "m");
    TMainForm form;
    RecordingUI ui;
    form.ChooseSource(dir + "roads_split.shp", ui);
    form.KeyForm.KeyText = std::to_string(key);
    EXPECT_EQ(form.EncryptionCaption(), key ? "Encryption Settings (On)" : "Encryption Settings (Off)");
    TBuildPlan plan;
    ASSERT_TRUE(form.PrepareBuild(ui, plan));
    const TBuildOutcome outcome = RunBuild(plan, ui);
    EXPECT_EQ(ui.messages, std::vector<std::string>{});
    if (key == 0) {
      EXPECT_TRUE(outcome.KeyLines.empty());
      EXPECT_EQ(fx::Load(dir, LatLong).result, 0);
      continue;
    }
    ASSERT_EQ(outcome.KeyLines.size(), 2u);
    EXPECT_EQ(outcome.KeyLines[0], "[Net1]");
    // The length is asserted before the line is cut at 4, the length of "Key=", and the rest
    // decoded.
    ASSERT_EQ(outcome.KeyLines[1].size(), 4 + kKeyLineLength);
    EXPECT_EQ(outcome.KeyLines[1].substr(0, 4), "Key=");
    EXPECT_EQ(DecodeKeyString(outcome.KeyLines[1].substr(4)), key);
    // The files are encrypted with that key: the network loads with it, and not without it.
    EXPECT_EQ(fx::Load(dir, LatLong, key).result, 0);
    // Loading with key 0 must fail; otherwise the test would also pass for files written without
    // encryption.
    EXPECT_NE(fx::Load(dir, LatLong, 0).result, 0);
  }
}

TEST(LoomerKeys, KeyLinesFollowTheMaskSetting) {
  qxtest::TempDir tmp;
  qxtest::WriteText(tmp.File("Loomer.ini"), "[Loomer]\nUpdateSite=https://example.org\nKeyMask=0BADF00D\n");
  const TLoomerSettings s = LoadSettings(tmp.File("Loomer.ini"));
  EXPECT_EQ(s.UpdateSite, "https://example.org");
  EXPECT_EQ(s.KeyMask, 0x0BADF00Du);
  EXPECT_EQ(s.Error, "");
  // A key line can be decoded only with the mask it was made with, so the mask from the settings
  // is handed to both calls.
  const auto lines = KeyLines(77, s.KeyMask);
  EXPECT_EQ(DecodeKeyString(lines[1].substr(4), 0x0BADF00Du), 77);

  // A settings file that does not exist gives an empty site and the default mask, while a mask
  // that is not hexadecimal sets Error.
  const TLoomerSettings none = LoadSettings(tmp.File("missing.ini"));
  EXPECT_EQ(none.UpdateSite, "");
  EXPECT_EQ(none.KeyMask, kDefaultKeyMask);
  qxtest::WriteText(tmp.File("bad.ini"), "[Loomer]\nKeyMask=xyz\n");
  EXPECT_NE(LoadSettings(tmp.File("bad.ini")).Error, "");
}

// The help file and the settings are found beside the program, whatever the working folder.
TEST(LoomerSettings, FilesAreFoundFromTheProgramsFolder) {
  // For a path ending in a separator parent_path() drops just the separator. The further
  // parent_path() below does go up a level: the help file lies in the folder above the program's.
  const fs::path program = qxtest::PathOf(platform::ProgramFolder()).parent_path();
  EXPECT_EQ(qxtest::PathOf(SettingsPath()), program / "Loomer.ini");
  EXPECT_EQ(qxtest::PathOf(HelpFilePath()), program.parent_path() / "qxcorvane.chm");
  const fs::path before = fs::current_path();
  qxtest::TempDir tmp;
  fs::current_path(qxtest::PathOf(tmp.Dir()));
  EXPECT_EQ(qxtest::PathOf(HelpFilePath()), program.parent_path() / "qxcorvane.chm");
  // The working folder belongs to the whole process. It is put back before tmp goes out of scope,
  // because later tests may use relative paths and Windows does not delete a folder that is
  // current.
  fs::current_path(before);
}

TEST(LoomerKeys, KeyTextThatIsNotAnIntegerIsRefusedBeforeAnyBuild) {
  // 2147483648 is one more than the largest 32-bit signed integer; the other texts are empty, not
  // digits, or broken by a space.
  for (const std::string text : {"", "abc", "2147483648", "12 34"}) {
    SCOPED_TRACE(text);
    qxtest::TempDir tmp;
    TMainForm form;
    // The unit is set so that the only reason left to refuse is the key text.
    form.UnitIndex = XYm;
    form.KeyForm.KeyText = text;
    RecordingUI ui;
    TBuildPlan plan;
    EXPECT_FALSE(form.PrepareBuild(ui, plan));
    EXPECT_EQ(ui.messages, std::vector<std::string>{"'" + text + "' is not a valid integer value"});
    EXPECT_EQ(form.EncryptionCaption(), "Encryption Settings (Off)");
  }
}

TEST(LoomerKeys, KeyFieldTakesDigitsAndBackspaceOnly) {
  for (char32_t c : {U'0', U'5', U'9', char32_t(8)}) EXPECT_TRUE(TKeyForm::KeyAccepted(c)) << int(c);
  // Only the ASCII digits count, so a digit of another script is refused, and so is a minus sign.
  for (char32_t c : {U'a', U'-', U'+', U' ', U'.', U'\r', char32_t(0x0663) /* Arabic-Indic three */})
    EXPECT_FALSE(TKeyForm::KeyAccepted(c)) << int(c);
  TKeyForm k;
  EXPECT_EQ(k.KeyText, "0");
  for (int i = 0; i < 20; ++i) {
    k.RandomKey();
    int32_t v = -1;
    ASSERT_TRUE(TextToInt32(k.KeyText, v)) << k.KeyText;
    // The upper bound is one below the largest int32_t, so a random key can be read back by
    // TextToInt32.
    EXPECT_TRUE(v >= 0 && v <= 2147483646) << v;
  }
  k.Clear();
  EXPECT_EQ(k.KeyText, "0");
}

TEST(LoomerVersion, OnlyHttpsSitesAreUsed) {
  struct Case {
    const char* site;
    bool https;
  };
  for (const Case c : {Case{"https://example.org", true}, Case{"HTTPS://example.org/", true}, Case{"https://", false},
                       Case{"http://example.org", false}, Case{"file:///c:/windows/system32/calc.exe", false},
                       Case{"c:\\tools\\setup.exe", false}, Case{"", false}})
    EXPECT_EQ(IsHttpsSite(c.site), c.https) << c.site;
}

TEST(LoomerVersion, WithoutAnHttpsSiteTheAnswerIsUnknown) {
  for (const std::string site : {"", "http://127.0.0.1:9", "ftp://example.org", "file:///etc"}) {
    SCOPED_TRACE(site);
    TVersionSite s;
    s.UpdateSite = site;
    s.TimeoutMs = 2000;
    EXPECT_EQ(GetVersionText(s, kProgramName), "");
    // The result 2 means that no comparison was possible. CheckVersion turns it into the one
    // message below, without asking a question or opening a page.
    EXPECT_EQ(CompareVersion(s, kProgramName, kProgramVersion), 2);
    RecordingUI ui;
    CheckVersion(s, kProgramName, kProgramVersion, ui);
    EXPECT_EQ(ui.messages, std::vector<std::string>{"Could not determine availability of updates"});
    EXPECT_TRUE(ui.questions.empty() && ui.urls.empty());
  }
}

}  // namespace
