// dBASE and shapefile writers: the bytes of headers, records and index entries, the fitting of
// values to dBASE fields, and the file handling (temporary names, older layers kept).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/qxplatform.h"
#include "gis/qxgiswriteshp.h"
#include "gis_layers.h"
#include "qxtest.h"

namespace {

using namespace qx;
using gistest::Part;
using qxtest::Get;
using qxtest::ReadBytes;

// Shapefiles mix byte orders: file code, lengths, record numbers and index entries are big-endian,
// while the fields read with Get are little-endian. The bytes are widened to uint32_t first, so
// the shift by 24 cannot overflow a signed int.
uint32_t BE32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Lists whatever is in the folder, so a temporary file left behind would show up in the
// comparison. Sorted because directory order is unspecified.
std::vector<std::string> FilesIn(const qxtest::TempDir& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The text of record `index` (0-based) of a ".dbf".
std::string Record(const std::vector<uint8_t>& dbf, int index) {
  // Both sizes come from the file's own header. The returned text starts with the deletion flag, a
  // blank for a live record, which is why the expected texts begin with one.
  const size_t header = Get<uint16_t>(dbf, 8), length = Get<uint16_t>(dbf, 10);
  const size_t at = header + static_cast<size_t>(index) * length;
  return std::string(dbf.begin() + static_cast<long>(at), dbf.begin() + static_cast<long>(at + length));
}

TEST(GISWriteDBF, HeaderDescriptorsAndRecords) {
  qxtest::TempDir dir;
  TGISWriteDBF w;
  w.BaseFileName = dir.File("t");
  w.Open(7, gisshape::None);
  // Several widths and decimals here are deliberately unusable. Only Char and Decimal keep the
  // width asked for, and only Decimal its decimals; the descriptors below show what the other
  // types get, such as 11 for Integer instead of 4.
  w.AddField("Name", gisfield::Char, 6, 3);
  w.AddField("Count", gisfield::Integer, 4, 2);
  w.AddField("Small", gisfield::SmallInt, 0, 0);
  w.AddField("Share", gisfield::Decimal, 8, 2);
  w.AddField("LongFieldName", gisfield::Float, 0, 0);
  w.AddField("Day", gisfield::Date, 3, 0);
  w.AddField("Flag", gisfield::Logical, 9, 0);
  // The quotes keep the comma inside the first value from being read as a separator between
  // fields.
  w.BeginObject(0, GISQuotedStr("a, b") + ",12,-3,1.25,-0.5,20181204,T");
  w.BeginObject(0, "x");  // values missing from the row count as blanks
  w.Close();
  EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"t.dbf"}));
  const std::vector<uint8_t> b = ReadBytes(dir.File("t.dbf"));
  const platform::LocalDate today = platform::Today();
  EXPECT_EQ(b[0], 3);
  // The header stores the year as a single byte counted from 1900, so 2018 is written as 118.
  EXPECT_EQ(b[1], today.Year - 1900);
  EXPECT_EQ(b[2], today.Month);
  EXPECT_EQ(b[3], today.Day);
  EXPECT_EQ(Get<uint32_t>(b, 4), 2u);
  // A 32-byte file header, seven descriptors of 32 bytes and the end mark make 257, so the first
  // record starts at byte 257.
  EXPECT_EQ(Get<uint16_t>(b, 8), 32 * 7 + 33);
  // One byte for the deletion flag plus the seven field widths: 61 bytes.
  const int recordLength = 1 + 6 + 11 + 6 + 8 + 20 + 8 + 1;
  EXPECT_EQ(Get<uint16_t>(b, 10), recordLength);
  EXPECT_EQ(b[32 * 8], 0x0D);
  struct Descriptor {
    std::string name;
    char letter;
    int width, decimals;
  } want[] = {{"Name", 'C', 6, 0},        {"Count", 'N', 11, 0}, {"Small", 'N', 6, 0}, {"Share", 'N', 8, 2},
              {"LongFieldN", 'N', 20, 8}, {"Day", 'D', 8, 0},    {"Flag", 'L', 1, 0}};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(want[i].name);
    const size_t d = 32 * static_cast<size_t>(i + 1);
    // The name takes 11 bytes including at least one zero, so ten characters remain and
    // LongFieldName becomes LongFieldN. Comparing all 11 bytes also catches stray data after the
    // name.
    std::string name(reinterpret_cast<const char*>(&b[d]), 11);
    EXPECT_EQ(name, want[i].name + std::string(11 - want[i].name.size(), '\0'));
    EXPECT_EQ(b[d + 11], want[i].letter);
    EXPECT_EQ(b[d + 16], want[i].width);
    EXPECT_EQ(b[d + 17], want[i].decimals);
  }
  EXPECT_EQ(Record(b, 0), std::string(" ") + "a, b  " + "         12" + "    -3" + "    1.25" + "         -0.50000000" +
                             "20181204" + "T");
  // A missing value leaves blanks, except in the logical field, where it is written as F.
  EXPECT_EQ(Record(b, 1), " x" + std::string(5 + 11 + 6 + 8 + 20 + 8, ' ') + "F");
  EXPECT_EQ(b.size(), 257u + 2 * recordLength + 1);
  // The end-of-file byte follows the last record and is the + 1 in the size above.
  EXPECT_EQ(b.back(), 0x1A);
}

// Numbers that do not fit are the field filled with '*' (a cut number would read as another
// value); text that is no number leaves the field empty.
TEST(GISWriteDBF, FittingValuesToFields) {
  // A width of 0 takes the type's own width. 2147483648 would fit into 11 characters but lies
  // outside the 32-bit range, so it becomes stars. 123.456 with two decimals needs six characters
  // in a field of five. -0.125 is an exact tie and goes to the even digit, -0.12. 2E20 with eight
  // decimals needs 30 characters where 20 are available. The Char row that asks for a width of 150
  // gets 100.
  struct Case {
    uint8_t type, width, decimals;
    std::string value, field;
  } cases[] = {
      {gisfield::Integer, 0, 0, "12", "         12"},
      {gisfield::Integer, 0, 0, "+7", "          7"},
      {gisfield::Integer, 0, 0, " -2147483648 ", "-2147483648"},
      {gisfield::Integer, 0, 0, "2147483648", "***********"},
      {gisfield::Integer, 0, 0, "1.5", "           "},
      {gisfield::Integer, 0, 0, "abc", "           "},
      {gisfield::Integer, 0, 0, "", "           "},
      {gisfield::SmallInt, 0, 0, "-123456", "******"},
      {gisfield::SmallInt, 0, 0, "-12345", "-12345"},
      {gisfield::Decimal, 8, 2, "1.25", "    1.25"},
      {gisfield::Decimal, 8, 2, "-0.125", "   -0.12"},
      {gisfield::Decimal, 5, 2, "123.456", "*****"},
      {gisfield::Decimal, 5, 0, "99999.4", "99999"},
      {gisfield::Float, 0, 0, "2E20", "********************"},
      {gisfield::Float, 0, 0, "1E-9", "          0.00000000"},
      {gisfield::Float, 0, 0, "NaN", "                    "},
      {gisfield::Float, 12, 3, "7", "       7.000"},
      {gisfield::Char, 5, 0, "abcdefg", "abcde"},
      {gisfield::Char, 5, 0, "abcd\xC3\xA9", "abcd "},      // not half of a UTF-8 letter
      {gisfield::Char, 5, 0, "abcd\xE9xyz", "abcd\xE9"},    // Windows-1252 text is cut at the byte
      {gisfield::Char, 150, 0, std::string(120, 'x'), std::string(100, 'x')},
      {gisfield::Date, 0, 0, "20000229", "20000229"},
      {gisfield::Logical, 0, 0, "1", "T"},
      {gisfield::Logical, 0, 0, "Y", "T"},
      {gisfield::Logical, 0, 0, "t", "T"},
      {gisfield::Logical, 0, 0, "yes", "T"},
      {gisfield::Logical, 0, 0, "N", "F"},
      {gisfield::Logical, 0, 0, "0", "F"},
      {gisfield::Logical, 0, 0, "", "F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " [" + c.value + "]");
    // A fresh folder for each case, so a file from the previous value can never be read by
    // mistake.
    qxtest::TempDir dir;
    TGISWriteDBF w;
    w.BaseFileName = dir.File("v");
    w.Open(1, gisshape::None);
    w.AddField("F", c.type, c.width, c.decimals);
    // Quoting carries the value through the splitting of the row unchanged, including the blanks
    // around a number and the empty text.
    w.BeginObject(0, GISQuotedStr(c.value));
    w.Close();
    EXPECT_EQ(Record(ReadBytes(dir.File("v.dbf")), 0), " " + c.field);
  }
}

TEST(GISWriteSHP, RegionOfOneRing) {
  qxtest::TempDir dir;
  TGISWriteSHP w;
  w.BaseFileName = dir.File("r");
  w.Open(1, gisshape::Region);
  w.AddField("ID", gisfield::Integer, 0, 0);
  w.BeginObject(1, "1");
  // Four corners need five points, as the ring ends on its first one.
  w.WritePart(0, Part({{1, 2}, {1, 5}, {4, 5}, {4, 2}, {1, 2}}));
  w.Close();
  EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"r.dbf", "r.shp", "r.shx"}));
  const std::vector<uint8_t> shp = ReadBytes(dir.File("r.shp")), shx = ReadBytes(dir.File("r.shx"));
  // 100 bytes of header, 8 of record header and 128 of content. The index has the same 100-byte
  // header and 8 bytes per record.
  ASSERT_EQ(shp.size(), 236u);
  ASSERT_EQ(shx.size(), 108u);
  // Both files start with the same header apart from the length at byte 24, so they are checked
  // together: file code, version, shape type 5 for polygons, then the box as min x, min y, max x,
  // max y.
  for (const auto* f : {&shp, &shx}) {
    EXPECT_EQ(BE32(*f, 0), 9994u);
    EXPECT_EQ(Get<int32_t>(*f, 28), 1000);
    EXPECT_EQ(Get<int32_t>(*f, 32), 5);
    EXPECT_EQ(Get<double>(*f, 36), 1);
    EXPECT_EQ(Get<double>(*f, 44), 2);
    EXPECT_EQ(Get<double>(*f, 52), 4);
    EXPECT_EQ(Get<double>(*f, 60), 5);
  }
  EXPECT_EQ(BE32(shp, 24), 118u);  // (100 + 8 + 44 + 4 + 80) / 2
  EXPECT_EQ(BE32(shx, 24), 54u);
  // Offsets and lengths count 16-bit words: 50 is byte 100, just after the header. The 64 words of
  // content are 44 + 4 + 80 bytes and leave out the 8-byte record header.
  EXPECT_EQ(BE32(shx, 100), 50u);
  EXPECT_EQ(BE32(shx, 104), 64u);
  // Record numbers start at 1, unlike the 0-based index taken by Record.
  EXPECT_EQ(BE32(shp, 100), 1u);
  EXPECT_EQ(BE32(shp, 104), 64u);
  EXPECT_EQ(Get<int32_t>(shp, 108), 5);
  EXPECT_EQ(Get<double>(shp, 112), 1);  // object box
  EXPECT_EQ(Get<double>(shp, 136), 5);
  EXPECT_EQ(Get<int32_t>(shp, 144), 1);  // parts
  EXPECT_EQ(Get<int32_t>(shp, 148), 5);  // points
  EXPECT_EQ(Get<int32_t>(shp, 152), 0);  // first point of part 0
  EXPECT_EQ(Get<double>(shp, 156), 1);
  EXPECT_EQ(Get<double>(shp, 164), 2);
  // The fifth point lies 4 * 16 bytes after the first one at 156 and repeats it, so the ring is
  // closed in the file.
  EXPECT_EQ(Get<double>(shp, 220), 1);
  EXPECT_EQ(Get<double>(shp, 228), 2);
}

TEST(GISWriteSHP, PointsNullShapesAndParts) {
  qxtest::TempDir dir;
  {
    TGISWriteSHP w;
    w.BaseFileName = dir.File("p");
    w.Open(0, gisshape::Point);
    w.WritePoint("", -1.5, 2.5);
    w.BeginObject(0, "");
    w.Close();
    const std::vector<uint8_t> shp = ReadBytes(dir.File("p.shp")), shx = ReadBytes(dir.File("p.shx"));
    // The point record takes 8 + 20 bytes and the null shape 8 + 4. A point carries no box or part
    // list; its coordinates directly follow the shape type.
    ASSERT_EQ(shp.size(), 100u + 28 + 12);
    EXPECT_EQ(Get<int32_t>(shp, 32), 1);
    EXPECT_EQ(BE32(shp, 104), 10u);
    EXPECT_EQ(Get<int32_t>(shp, 108), 1);
    EXPECT_EQ(Get<double>(shp, 112), -1.5);
    EXPECT_EQ(Get<double>(shp, 120), 2.5);
    // The object announced with no parts is a null shape of 2 words, numbered as its row.
    EXPECT_EQ(BE32(shp, 128), 2u);
    EXPECT_EQ(BE32(shp, 132), 2u);
    EXPECT_EQ(Get<int32_t>(shp, 136), 0);
    // The second index entry points to word 64, which is byte 128, where the null shape's record
    // begins.
    EXPECT_EQ(BE32(shx, 108), 64u);
    EXPECT_EQ(BE32(shx, 112), 2u);
    // Rows are counted even though the layer declares no fields, so the table still matches the
    // two shapes.
    EXPECT_EQ(Get<uint32_t>(ReadBytes(dir.File("p.dbf")), 4), 2u);
  }
  {
    TGISWriteSHP w;
    w.BaseFileName = dir.File("l");
    w.Open(0, gisshape::Polyline);
    w.BeginObject(3, "");
    w.WritePart(0, Part({{0, 0}, {1, 1}}));
    w.WritePart(0, Part({{2, 2}, {3, 3}, {4, 2}}));
    w.WritePart(0, Part({{5, 5}, {6, 6}}));
    w.Close();
    const std::vector<uint8_t> shp = ReadBytes(dir.File("l.shp"));
    EXPECT_EQ(Get<int32_t>(shp, 108), 3);
    EXPECT_EQ(Get<int32_t>(shp, 144), 3);
    EXPECT_EQ(Get<int32_t>(shp, 148), 7);
    // The part list holds the index of each part's first point: parts of 2, 3 and 2 points start
    // at 0, 2 and 5.
    EXPECT_EQ(Get<int32_t>(shp, 152), 0);
    EXPECT_EQ(Get<int32_t>(shp, 156), 2);
    EXPECT_EQ(Get<int32_t>(shp, 160), 5);
    // 44 fixed bytes, three part indexes of 4 bytes and seven points of 16 make 168 bytes, or 84
    // words.
    EXPECT_EQ(BE32(shp, 104), (44u + 12 + 7 * 16) / 2);
  }
  {
    // A layer without any point keeps the empty box.
    TGISWriteSHP w;
    w.BaseFileName = dir.File("e");
    w.Open(1, gisshape::Polyline);
    w.AddField("ID", gisfield::Integer, 0, 0);
    w.Close();
    const std::vector<uint8_t> shp = ReadBytes(dir.File("e.shp"));
    ASSERT_EQ(shp.size(), 100u);
    EXPECT_EQ(BE32(shp, 24), 50u);
    // The minimum starts above the maximum, so the first point of a layer would replace both.
    // Without points the inverted box is written as it stands.
    EXPECT_EQ(Get<double>(shp, 36), 1e38);
    EXPECT_EQ(Get<double>(shp, 52), -1e38);
  }
}

// An object cut short by Close still gets its record, so ".shp" and ".dbf" stay in step.
TEST(GISWriteSHP, ObjectCutShortKeepsFilesInStep) {
  qxtest::TempDir dir;
  TGISWriteSHP w;
  w.BaseFileName = dir.File("c");
  w.Open(1, gisshape::Polyline);
  w.AddField("ID", gisfield::Integer, 0, 0);
  // Two parts are announced but only one follows, so the record is still open when Close is
  // called.
  w.BeginObject(2, "1");
  w.WritePart(0, Part({{0, 0}, {1, 1}}));
  w.Close();
  const std::vector<uint8_t> shp = ReadBytes(dir.File("c.shp")), shx = ReadBytes(dir.File("c.shx"));
  // The record states the one part that was written, not the two announced. One index entry (100 +
  // 8 bytes, 54 words) and one table row go with it.
  EXPECT_EQ(Get<int32_t>(shp, 144), 1);
  EXPECT_EQ(BE32(shx, 24), 54u);
  EXPECT_EQ(Get<uint32_t>(ReadBytes(dir.File("c.dbf")), 4), 1u);
}

// Until Close the layer lives under temporary names: a layer that fails or is dropped leaves
// the older layer of the same name as it was, and no stray files.
TEST(GISWriteSHP, OlderLayerStaysUntilClose) {
  qxtest::TempDir dir;
  // Plain text stands in for the older layer, so any change to one of the three files is noticed.
  for (const char* ext : {".shp", ".shx", ".dbf"}) qxtest::WriteText(dir.File(std::string("o") + ext), "older");
  {
    TGISWriteSHP w;
    w.BaseFileName = dir.File("o");
    w.Open(1, gisshape::Point);
    w.AddField("ID", gisfield::Integer, 0, 0);
    w.WritePoint("1", 0, 0);
    for (const char* ext : {".shp", ".shx", ".dbf"}) EXPECT_EQ(qxtest::ReadText(dir.File(std::string("o") + ext)), "older");
    // WritePoint has already completed its object. The writer then leaves the scope without Close,
    // which must discard the temporary files.
    EXPECT_THROW(w.WritePart(0, Part({{0, 0}})), EGISError);  // no part was announced
  }
  // Exactly the three older names: the dropped layer left nothing behind.
  EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"o.dbf", "o.shp", "o.shx"}));
  for (const char* ext : {".shp", ".shx", ".dbf"}) EXPECT_EQ(qxtest::ReadText(dir.File(std::string("o") + ext)), "older");
  TGISWriteSHP w;
  w.BaseFileName = dir.File("o");
  w.Open(0, gisshape::Point);
  w.WritePoint("", 0, 0);
  // Unlike dropping the writer, DeleteFiles clears the layer's final names as well as the
  // temporary ones, so the older files go too and the folder ends up empty.
  w.DeleteFiles();
  EXPECT_TRUE(FilesIn(dir).empty());
}

TEST(GISWriteSHP, MissingFolderRaisesAtOpen) {
  qxtest::TempDir dir;
  TGISWriteSHP w;
  // The parent folders do not exist and are not created by the writer, so the files cannot be
  // opened.
  w.BaseFileName = dir.File("no/such/folder/x");
  EXPECT_THROW(w.Open(0, gisshape::Point), EGISError);
  EXPECT_FALSE(w.Opened());
  // Close after a failed Open must do nothing and not throw, so callers can clean up without
  // asking whether Open succeeded.
  w.Close();
}

}  // namespace
