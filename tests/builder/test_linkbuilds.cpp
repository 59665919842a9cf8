// The per-link builds: values from text files and table columns (the format's worked examples),
// the checks before anything is written, the link-count check that keeps the old file, keyed
// files read back through the engine, progress, and the column extraction of text tables.
#include <gtest/gtest.h>

#include <functional>

#include "builder_support.h"
#include "builder/qxbuildwriters.h"
#include "builder/qxextract.h"
#include "engine/qxinout.h"
#include "engine/qxmain2.h"
#include "builder/qxnwcreate.h"
#include "qxtest.h"
#include "source_fixtures.h"

using namespace qx;
using namespace qx::builder;

namespace {

// A network folder of `links` links (a chain along x) built with `key`.
void MakeNetwork(const std::string& dir, int32_t links, int32_t key = 0) {
  // The ends alternate between y = 0 and y = 1, because the spatial index needs an extent in both
  // x and y and a flat chain would fail with -40. Two links give (0,0)-(1,1) and (1,1)-(2,0), so
  // neighbours share an exactly equal end and join in one node.
  bt::Lines lines;
  for (int32_t k = 0; k < links; ++k) lines.push_back({double(k), double(k % 2), double(k + 1), double((k + 1) % 2)});
  bt::BuildOptions o;
  o.key = key;
  // A fatal assertion in a helper leaves only the helper, so a test goes on after a failed build
  // and its later checks fail as well.
  ASSERT_EQ(bt::Build(dir, lines, o), 0);
}

// Runs one coder over the buffer from its first element to its last. A tail shorter than the width
// is dropped, and a width other than 1, 2 or 4 gives an empty result. The tests pass key 0 for
// files of a builder that was given no key.
std::vector<int32_t> Decode(const std::vector<uint8_t>& bytes, int width, int32_t key) {
  T32EnCoder c(key);
  std::vector<int32_t> out;
  for (size_t i = 0; i + static_cast<size_t>(width) <= bytes.size(); i += static_cast<size_t>(width)) {
    if (width == 1) out.push_back(c.Code8(bytes[i]));
    if (width == 2) out.push_back(c.Code16(qxtest::Get<uint16_t>(bytes, i)));
    if (width == 4) out.push_back(c.Code32(qxtest::Get<int32_t>(bytes, i)));
  }
  return out;
}

// Every value ends with CR LF, the last one too, so the number of lines equals the number of
// values and an empty string becomes an empty line.
std::string Column(std::initializer_list<const char*> values) {
  std::string t;
  for (const char* v : values) t += std::string(v) + "\r\n";
  return t;
}

// A table with a numeric, a character and an integer column.
std::string MakeTable(const std::string& dir, const std::vector<std::string>& numbers) {
  // Each call rewrites the same roads.dbf, so a test can change the rows and keep using the path
  // it already holds. NAME alternates between "Street 0" and "Street 1", and ONE is 1 in each row.
  // VALUE is 11 wide, just enough for the 99999999999 used below.
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < numbers.size(); ++i) rows.push_back({numbers[i], "Street " + std::to_string(i % 2), "1"});
  const std::string path = dir + "roads.dbf";
  qxtest::WriteBytes(path, fx::MakeDbf({{"VALUE", 'N', 11, 0}, {"NAME", 'C', 12, 0}, {"ONE", 'N', 2, 0}}, rows));
  return path;
}

// Looks at names only: a tilde or ".tmp" anywhere in a file name counts as a leftover of an
// unfinished write.
bool NoTemporaries(const std::string& dir) {
  for (const auto& n : bt::FileNames(dir))
    if (n.find('~') != std::string::npos || n.find(".tmp") != std::string::npos) return false;
  return true;
}

}  // namespace

TEST(LinkBuilds, WorkedExamplesOfTheValues) {
  qxtest::TempDir tmp;
  TQXnetBuilder net;
  net.SetDirectory(tmp.Dir());
  // Without link.bin nothing is counted against: any number of values goes.
  qxtest::WriteText(tmp.File("a.txt"), Column({"1", "70000", "-1"}));
  // The attribute and limit builds take a text file by its name inside the network folder, while
  // the road-name and identifier builds are given a full path.
  ASSERT_EQ(net.AttributeCreate("a.txt"), 0);
  // Text values keep their low 16 bits instead of being limited: 70000 - 65536 = 4464, and -1
  // becomes 65535.
  EXPECT_EQ(Decode(qxtest::ReadBytes(tmp.File("attribute.bin")), 2, 0), (std::vector<int32_t>{1, 4464, 65535}));

  const std::string table = MakeTable(tmp.Dir(), {"1", "70000", "-5", "65535", "12.5", "13.5"});
  // A column is chosen by name, in either case, or by an index counted from 1 when the name is
  // empty. The table route treats range differently from the text route: 70000 and -5 become 0.
  // Halves go to the even neighbour, so 12.5 gives 12 and 13.5 gives 14.
  ASSERT_EQ(net.AttributeCreateFromTable(table, "value", 0), 0);
  EXPECT_EQ(Decode(qxtest::ReadBytes(tmp.File("attribute.bin")), 2, 0), (std::vector<int32_t>{1, 0, 0, 65535, 12, 14}));

  qxtest::WriteText(tmp.File("l.txt"), Column({"-5", "0", "255", "300", "  42 km/h", "+7"}));
  ASSERT_EQ(net.LimitCreate(3, "l.txt"), 0);
  // Limits are held to 0..255, so -5 gives 0 and 300 gives 255. Leading blanks, a plus sign and
  // text behind the number are accepted: "  42 km/h" gives 42.
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("limit3.bin")), (std::vector<uint8_t>{0, 0, 255, 255, 42, 7}));
  MakeTable(tmp.Dir(), {"-5", "0", "255", "300", "99999999999", "254.5"});
  ASSERT_EQ(net.LimitCreateFromTable(9, table, "", 1), 0);
  // 300 is cut to 255, but 99999999999, which does not fit 32 bits, gives 0. 254.5 goes to the
  // even 254.
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("limit9.bin")), (std::vector<uint8_t>{0, 0, 255, 255, 0, 254}));

  MakeTable(tmp.Dir(), {"0", "1", "3", "4", "6", "7"});
  ASSERT_EQ(net.HierarchyCreate(table, "VALUE", 0, true), 0);
  // With the last argument true the classes are shifted: 3, 4, 6 and 7 become 1, 2, 4 and 5, two
  // lower each. 1 stays at the lowest level 1, and 0 becomes 5.
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("hierarchy.bin")), (std::vector<uint8_t>{5, 1, 1, 2, 4, 5}));
  MakeTable(tmp.Dir(), {"0", "1", "5", "6"});
  ASSERT_EQ(net.HierarchyCreate(table, "", 1, false), 0);
  // Without the shift the values 1 to 5 stay as they are, while 0 and 6 both end at level 5.
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("hierarchy.bin")), (std::vector<uint8_t>{5, 1, 5, 5}));
  MakeTable(tmp.Dir(), {"1", "5", "2"});
  ASSERT_EQ(net.HierarchyCreate(table, "", 1, false), 0);
  // The new file has three bytes, not the four of the build before: its length follows the records
  // of the table.
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("hierarchy.bin")), (std::vector<uint8_t>{1, 5, 2}));
  EXPECT_TRUE(NoTemporaries(tmp.Dir()));
}

TEST(LinkBuilds, ChecksBeforeWriting) {
  qxtest::TempDir tmp;
  TQXnetBuilder net;
  net.SetDirectory(tmp.Dir());
  const std::string table = MakeTable(tmp.Dir(), {"1", "2"});
  qxtest::WriteText(tmp.File("l.txt"), Column({"1", "2"}));
  // The snapshot comes after the inputs are written, so a difference later can only come from the
  // build under test. The report is not taken out here, so these early refusals must not write
  // even that.
  const auto before = bt::Snapshot(tmp.Dir());
  struct Case {
    const char* name;
    std::function<int32_t()> run;
    int32_t result;
  };
  // The cases sit just outside the accepted ranges: limits 1 to 9, road-name indexes 1 to 99, and
  // columns 1 to 3 of this table. LimitTableNumberFirst has two errors at once, a bad number and a
  // missing table, and fixes that the number is checked first.
  const Case cases[] = {
      {"LimitNumber0", [&] { return net.LimitCreate(0, "l.txt"); }, err::OutOfBounds},
      {"LimitNumber10", [&] { return net.LimitCreate(10, "l.txt"); }, err::OutOfBounds},
      {"LimitTableNumberFirst", [&] { return net.LimitCreateFromTable(10, "missing.dbf", "", 1); }, err::OutOfBounds},
      {"LimitTextMissing", [&] { return net.LimitCreate(1, "missing.txt"); }, err::LoadFailed},
      {"RoadNameIndex0", [&] { return net.RoadNameCreate(0, tmp.File("l.txt")); }, err::OutOfBounds},
      {"RoadNameIndex100", [&] { return net.RoadNameCreate(100, tmp.File("l.txt")); }, err::OutOfBounds},
      {"RoadNameTableIndex100", [&] { return net.RoadNameCreateFromTable(100, table, "", "", 2, 0); }, err::OutOfBounds},
      {"TableMissing", [&] { return net.AttributeCreateFromTable(tmp.File("missing.dbf"), "", 1); }, err::FileError},
      {"TableNotATable", [&] { return net.HierarchyCreate(tmp.File("l.txt"), "", 1, false); }, err::OutOfBounds},
      {"FieldNameUnknown", [&] { return net.AttributeCreateFromTable(table, "SPEED", 0); }, err::FieldNotFound},
      {"FieldIndexAbove", [&] { return net.LimitCreateFromTable(1, table, "", 4); }, err::OutOfBounds},
      {"FieldIndexNegative", [&] { return net.HierarchyCreate(table, "", -1, false); }, err::OutOfBounds},
      {"CharacterColumn", [&] { return net.AttributeCreateFromTable(table, "NAME", 0); }, err::FieldNotNumeric},
  };
  // The lambdas capture by reference and run only here, one after the other, so the comparison
  // after each call shows which case wrote something.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.result);
    EXPECT_TRUE(bt::Snapshot(tmp.Dir()) == before) << "nothing written";
  }
}

TEST(LinkBuilds, BadInputKeepsTheOldFile) {
  qxtest::TempDir tmp;
  // Three links give the folder a link.bin, and that file is what the number of values is checked
  // against.
  MakeNetwork(tmp.Dir(), 3);
  TQXnetBuilder net;
  net.SetDirectory(tmp.Dir());
  const std::string table3 = MakeTable(tmp.Dir(), {"1", "2", "3"});
  qxtest::WriteText(tmp.File("v3.txt"), Column({"1", "2", "3"}));
  qxtest::WriteText(tmp.File("n3.txt"), Column({"A", "B", "A"}));
  // Each kind of file is built once from good input, so that every failing case below has an older
  // file that it could damage.
  ASSERT_EQ(net.AttributeCreate("v3.txt"), 0);
  ASSERT_EQ(net.LimitCreate(1, "v3.txt"), 0);
  ASSERT_EQ(net.HierarchyCreate(table3, "", 1, false), 0);
  ASSERT_EQ(net.RoadNameCreate(1, tmp.File("n3.txt")), 0);
  ASSERT_EQ(net.ExternIDcreate(tmp.File("v3.txt")), 0);
  // The report gains a line for each failure (see BuildMessages); the network's files stay.
  auto before = bt::Snapshot(tmp.Dir());
  before.erase("network_report.txt");

  // Two values, four values, or a line that is no number: every file stays as it was.
  qxtest::WriteText(tmp.File("v2.txt"), Column({"1", "2"}));
  qxtest::WriteText(tmp.File("v4.txt"), Column({"1", "2", "3", "4"}));
  qxtest::WriteText(tmp.File("bad.txt"), Column({"1", "x", "3"}));
  const std::string dir = tmp.Dir();
  const std::string table4 = dir + "four.dbf";
  // This table has its own name because MakeTable would overwrite roads.dbf, which is part of the
  // snapshot.
  qxtest::WriteBytes(table4, fx::MakeDbf({{"V", 'N', 4, 0}, {"NAME", 'C', 4, 0}}, {{"1", "A"}, {"2", "B"}, {"3", "C"}, {"4", "D"}}));
  struct Case {
    const char* name;
    std::function<int32_t()> run;
    int32_t result;
  };
  // The same fault has different codes by writer: a line that is no number is General for
  // attributes but LoadFailed for limits. A wrong count is RecordCount for all of them, whether
  // there are too few values or too many, from text or from a table.
  const Case cases[] = {
      {"AttributeTwoLines", [&] { return net.AttributeCreate("v2.txt"); }, err::RecordCount},
      {"AttributeFourRecords", [&] { return net.AttributeCreateFromTable(table4, "", 1); }, err::RecordCount},
      {"AttributeNoNumber", [&] { return net.AttributeCreate("bad.txt"); }, err::General},
      {"LimitFourLines", [&] { return net.LimitCreate(1, "v4.txt"); }, err::RecordCount},
      {"LimitNoNumber", [&] { return net.LimitCreate(1, "bad.txt"); }, err::LoadFailed},
      {"LimitFourRecords", [&] { return net.LimitCreateFromTable(1, table4, "V", 0); }, err::RecordCount},
      {"HierarchyFourRecords", [&] { return net.HierarchyCreate(table4, "", 1, true); }, err::RecordCount},
      {"RoadNamesTwoLines", [&] { return net.RoadNameCreate(1, dir + "v2.txt"); }, err::RecordCount},
      {"RoadNamesFourRecords", [&] { return net.RoadNameCreateFromTable(1, table4, "NAME", "", 0, 0); }, err::RecordCount},
      {"IdentifiersFourLines", [&] { return net.ExternIDcreate(dir + "v4.txt"); }, err::RecordCount},
      {"IdentifiersFourRecords", [&] { return net.ExternIDcreateFromTable(table4, "V", 0); }, err::RecordCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.result);
    auto now = bt::Snapshot(tmp.Dir());
    // These inputs were written after the snapshot was taken, and the report grows with the
    // failures, so they must go before the folders can be compared.
    for (const char* input : {"v2.txt", "v4.txt", "bad.txt", "four.dbf", "network_report.txt"}) now.erase(input);
    EXPECT_TRUE(now == before);
  }
}

TEST(LinkBuilds, FilesThatCannotBeCreatedRaise) {
  qxtest::TempDir tmp;
  const std::string table = MakeTable(tmp.Dir(), {"1", "2"});
  TQXnetBuilder net;
  // The folder does not exist, so no output can be created in it. It has no link.bin either, so no
  // count check comes before the failure to write.
  net.SetDirectory(tmp.File("nowhere/"));
  // The table is passed with its full path and can be read; what fails in these three calls is
  // creating the output.
  EXPECT_THROW(net.AttributeCreateFromTable(table, "", 1), EBuildFileError);
  EXPECT_THROW(net.HierarchyCreate(table, "", 1, false), EBuildFileError);
  EXPECT_THROW(net.LimitCreateFromTable(2, table, "", 1), EBuildFileError);
  EXPECT_THROW(net.AttributeCreate("a.txt"), EBuildFileError) << "its text file cannot be opened";
  // The road-name and identifier writers report it as a code.
  qxtest::WriteText(tmp.File("n.txt"), Column({"A", "B"}));
  EXPECT_EQ(net.RoadNameCreate(1, tmp.File("n.txt")), err::FileError);
  EXPECT_EQ(net.ExternIDcreate(tmp.File("n.txt")), err::FileError);
}

TEST(LinkBuilds, KeyedFilesReadBackThroughTheEngine) {
  const int32_t key = 1234567;
  qxtest::TempDir tmp;
  MakeNetwork(tmp.Dir(), 4, key);
  TQXnetBuilder net;
  net.SetDirectory(tmp.Dir());
  // The builder needs the key the network was built with, as the engine below reads all the files
  // with one key.
  net.SetEncryptionKey(key);
  const std::string table = MakeTable(tmp.Dir(), {"2", "5", "9", "1"});
  qxtest::WriteText(tmp.File("names.txt"), Column({"Main", "High", "", "Main"}));
  qxtest::WriteText(tmp.File("ids.txt"), Column({"w17", "w4", "x", "w9"}));
  qxtest::WriteText(tmp.File("limits.txt"), Column({"3", "300", "0", "7"}));
  ASSERT_EQ(net.AttributeCreateFromTable(table, "", 1), 0);
  ASSERT_EQ(net.HierarchyCreate(table, "", 1, false), 0);
  ASSERT_EQ(net.LimitCreate(2, "limits.txt"), 0);
  ASSERT_EQ(net.RoadNameCreate(5, tmp.File("names.txt")), 0);
  ASSERT_EQ(net.ExternIDcreate(tmp.File("ids.txt")), 0);
  EXPECT_EQ(Decode(qxtest::ReadBytes(tmp.File("attribute.bin")), 2, key), (std::vector<int32_t>{2, 5, 9, 1}));
  // The plain levels would be 2, 5, 5, 1, as 9 is limited to 5. The bytes on disk must differ from
  // them, which shows that the key was applied.
  EXPECT_NE(qxtest::ReadBytes(tmp.File("hierarchy.bin")), (std::vector<uint8_t>{2, 5, 5, 1}));

  TQXnetBase engine;
  // Folder, key and coordinate unit are set before NWload, since loading reads and decodes the
  // files with them.
  engine.SetDirectory(tmp.Dir());
  engine.SetEncryptionKey(key);
  engine.SetCoord(XYm);
  ASSERT_EQ(engine.NWload(), 0);
  // Each class gets its own speed, 10 + class, so a link's speed reveals the class that was read:
  // link 3 has class 9 and must give 19.
  for (int16_t cls = 0; cls < 32; ++cls) engine.SetSpeed(cls, 10.0f + cls);
  ASSERT_EQ(engine.AttributeLoad(false), 0);
  const int classes[] = {2, 5, 9, 1};
  for (int32_t k = 1; k <= 4; ++k) EXPECT_NEAR(engine.GetLinkSpeed(k), 10.0 + classes[k - 1], 1e-3) << k;
  ASSERT_EQ(engine.hierarchyload(), 0);
  // Links count from 1, so the values of links 1 to 4 stand at positions 1 to 4 and position 0 is
  // left out.
  EXPECT_EQ(std::vector<uint8_t>(engine.HierarchyLevels() + 1, engine.HierarchyLevels() + 5), (std::vector<uint8_t>{2, 5, 5, 1}));
  // File number and slot are separate: limit2.bin is loaded into slot 1 and read back from there.
  ASSERT_EQ(engine.LimitLoad(2, 1), 0);
  EXPECT_EQ(std::vector<uint8_t>(engine.LimitValues(1) + 1, engine.LimitValues(1) + 5), (std::vector<uint8_t>{3, 255, 0, 7}));
  ASSERT_EQ(engine.RoadFileOpen(5, false), 0);
  std::string name;
  // Links 1 and 4 have the same name, so this also checks a repeated name. The empty name of link
  // 3 comes back as a single blank.
  ASSERT_EQ(engine.RoadName1_Get(5, 4, name), 0);
  EXPECT_EQ(name, "Main");
  ASSERT_EQ(engine.RoadName1_Get(5, 3, name), 0);
  EXPECT_EQ(name, " ");
  ASSERT_EQ(engine.externIDopen(false), 0);
  // The result is the line number of the identifier in ids.txt, which is the link number, although
  // the identifiers are not in sorted order there.
  EXPECT_EQ(engine.ExternIDfindIndex("w9"), 4);
  EXPECT_EQ(engine.ExternIDfindIndex("w4"), 2);
}

TEST(LinkBuilds, OpenRoadNamePairAndIndexOfTheNetworkItself) {
  qxtest::TempDir tmp;
  MakeNetwork(tmp.Dir(), 2);
  TQXnetBuilder net;
  net.SetDirectory(tmp.Dir());
  qxtest::WriteText(tmp.File("names.txt"), Column({"A", "B"}));
  qxtest::WriteText(tmp.File("ids.txt"), Column({"5", "6"}));
  ASSERT_EQ(net.RoadNameCreate(3, tmp.File("names.txt")), 0);
  ASSERT_EQ(net.ExternIDcreate(tmp.File("ids.txt")), 0);
  // The builder loads the network as an engine would, so one object holds open files and is then
  // asked to replace them.
  ASSERT_EQ(net.NWload(), 0);
  ASSERT_EQ(net.RoadFileOpen(3, false), 0);
  ASSERT_EQ(net.externIDopen(false), 0);
  // An open road-name pair blocks a rebuild of the same index from text and from a table, while
  // index 4, which is not open, can still be built.
  EXPECT_EQ(net.RoadNameCreate(3, tmp.File("names.txt")), err::RoadFileOpen);
  EXPECT_EQ(net.RoadNameCreateFromTable(3, MakeTable(tmp.Dir(), {"1", "2"}), "NAME", "", 0, 0), err::RoadFileOpen);
  EXPECT_EQ(net.RoadNameCreate(4, tmp.File("names.txt")), 0);
  // The network's own index is closed before the new one replaces it.
  qxtest::WriteText(tmp.File("ids.txt"), Column({"6", "5"}));
  ASSERT_EQ(net.ExternIDcreate(tmp.File("ids.txt")), 0);
  EXPECT_FALSE(net.ExternIDs().IsOpen());
  ASSERT_EQ(net.externIDopen(false), 0);
  EXPECT_EQ(net.ExternIDfindIndex("5"), 2);
}

TEST(LinkBuilds, Progress) {
  qxtest::TempDir tmp;
  std::vector<std::string> values;
  for (int i = 0; i < 3000; ++i) values.push_back(std::to_string(i % 40));
  const std::string table = MakeTable(tmp.Dir(), values);
  TQXnetBuilder net;
  net.SetDirectory(tmp.Dir());
  std::vector<int> calls;
  net.OnAttributeCreateProgress = [&](TObject* sender, uint8_t p) {
    EXPECT_EQ(sender, &net);
    calls.push_back(p);
  };
  ASSERT_EQ(net.AttributeCreateFromTable(table, "", 1), 0);
  // The checks below read the first and the last two entries, so the size must be asserted first.
  ASSERT_GE(calls.size(), 100u);
  EXPECT_EQ(calls.front(), 0);
  EXPECT_EQ(calls.back(), 0);
  // The run ends with 100 and then a closing 0, which is why the order check below leaves out the
  // last call. It also starts at the third call, so the first step is not compared.
  EXPECT_EQ(calls[calls.size() - 2], 100);
  for (size_t i = 2; i + 1 < calls.size(); ++i) EXPECT_GE(calls[i], calls[i - 1]);

  std::vector<int> names;
  net.OnRoadNameCreateProgress = [&](TObject* sender, uint8_t p) {
    EXPECT_EQ(sender, &net);
    names.push_back(p);
  };
  ASSERT_EQ(net.RoadNameCreateFromTable(1, table, "NAME", "", 0, 0), 0);
  ASSERT_GE(names.size(), 10u);
  EXPECT_EQ(names.back(), 0);
}

// ---------------------------------------------------------------- column extraction

TEST(ExtractColumns, CommaText) {
  // Blanks and tabs separate fields just as commas do, so unquoted "b  c" is two fields. Inside
  // quotes a doubled quote stands for one, an unclosed quote takes the rest of the line, and text
  // right behind a closing quote starts a new field. A final comma adds an empty field, but not
  // when a blank follows it.
  struct Case {
    std::string line;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"1,\"Main Street\",,3", {"1", "Main Street", "", "3"}},
      {"  a , b  c,\"x \"\"y\"\" z\"", {"a", "b", "c", "x \"y\" z"}},
      {"1,2,", {"1", "2", ""}},
      {"1,2, ", {"1", "2"}},
      {"\"unclosed, text", {"unclosed, text"}},
      {"\"a\"b,c", {"a", "b", "c"}},
      {"", {}},
      {"\t7\t8", {"7", "8"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommaText(c.line), c.fields) << c.line;
}

TEST(ExtractColumns, MidAndDbfTables) {
  qxtest::TempDir tmp;
  qxtest::WriteText(tmp.File("t.mid"), "4097656,\"primary\",\"Avenue Princesse Alice\",517\n7,\"x, y\",\"\",-2\n");
  // Columns count from 1, and -1 means that no second column is wanted. The input has bare LF line
  // ends, while the output is written with CR LF, and the empty third field of the second row
  // still gives a line.
  ASSERT_EQ(ExtractColumns(3, -1, tmp.File("t.mid"), tmp.File("out.txt")), 0);
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("out.txt")), qxtest::ReadBytes([&] {
              qxtest::WriteText(tmp.File("want.txt"), "Avenue Princesse Alice\r\n\r\n");
              return tmp.File("want.txt");
            }()));
  ASSERT_EQ(ExtractColumns(4, 1, tmp.File("t.mid"), tmp.File("out.txt")), 0);
  const auto out = qxtest::ReadBytes(tmp.File("out.txt"));
  // The columns come out in the order asked for, not in file order, with one blank between them:
  // column 4 and then column 1.
  EXPECT_EQ(std::string(out.begin(), out.end()), "517 4097656\r\n-2 7\r\n");
  std::string why;
  // The rows have four fields, so column 5 fails, and the message names the line where it
  // happened.
  EXPECT_EQ(ExtractColumns(5, -1, tmp.File("t.mid"), tmp.File("out.txt"), &why), err::OutOfBounds);
  EXPECT_NE(why.find("line 1"), std::string::npos) << why;
  EXPECT_EQ(ExtractColumns(0, -1, tmp.File("t.mid"), tmp.File("out.txt")), err::OutOfBounds);
  EXPECT_EQ(ExtractColumns(1, -1, tmp.File("none.mid"), tmp.File("out.txt")), err::FileError);

  const std::string table = MakeTable(tmp.Dir(), {"12.5", "-3", ""});
  ASSERT_EQ(ExtractColumns(1, 3, table, tmp.File("out.txt")), 0);
  const auto t = qxtest::ReadBytes(tmp.File("out.txt"));
  // Numbers from a table are written as integers: 12.5 goes to the even 12 and an empty cell gives
  // 0.
  EXPECT_EQ(std::string(t.begin(), t.end()), "12 1\r\n-3 1\r\n0 1\r\n");
  EXPECT_EQ(ExtractColumns(4, -1, table, tmp.File("out.txt")), err::OutOfBounds);
  // A character column of a table is refused, although the quoted text of the .mid file above was
  // copied as it stood.
  EXPECT_EQ(ExtractColumns(2, -1, table, tmp.File("out.txt"), &why), err::General) << "names are no integers";
  EXPECT_EQ(std::string(t.begin(), t.end()), "12 1\r\n-3 1\r\n0 1\r\n");
  EXPECT_TRUE(NoTemporaries(tmp.Dir()));
}
