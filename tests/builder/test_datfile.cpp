// Attribute tables made by hand (dBASE and MapInfo .dat with and without .tab), typed reads and
// the line readers.
#include <gtest/gtest.h>

#include <cstring>

#include "builder/qxdatfile.h"
#include "engine/qxinout.h"
#include "qxtest.h"
#include "source_fixtures.h"

using namespace qx;
using namespace qx::builder;

namespace {

using Field = fx::DbfField;

// A table: dBASE text values (padded with blanks) or raw bytes per field.
std::vector<uint8_t> MakeTable(const std::vector<Field>& fields, const std::vector<std::vector<std::string>>& rows,
                               bool mapinfo = false) {
  // NUL padding changes how short texts end: "Main" in a 10-byte field is followed by six zero
  // bytes rather than six blanks.
  fx::DbfLayout layout;
  if (mapinfo) layout.pad = '\0';
  return fx::MakeDbf(fields, rows, layout);
}

// Takes the value's bytes in the machine's own order with an explicit length, so zero bytes inside
// a number survive. sizeof(T) has to equal the declared field width: 4 for int32_t, 2 for int16_t,
// 8 for double.
template <typename T>
std::string Raw(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof(T));
}

}  // namespace

TEST(DatFile, DbaseLayoutTextsAndIntegers) {
  qxtest::TempDir tmp;
  const std::string path = tmp.File("t.dbf");
  qxtest::WriteBytes(path, MakeTable({{"NAME", 'C', 12, 0}, {"SPEED", 'N', 12, 2}, {"lanes", 'F', 6, 0}},
                                     {{"Main Street", "  12.5", "2"},
                                      {"  B ", "  13.5", "-3"},
                                      {"", "3000000000", " "},
                                      {"x", "-2147483648", "1e3"},
                                      {"y", "2.5", "-2.5"},
                                      {"z", "0.4999", "abc"}}));
  TDatFile t;
  t.OpenForRead(path);
  ASSERT_TRUE(t.Opened());
  EXPECT_EQ(t.Kind(), 0);
  // A 32-byte fixed header, 32 bytes per field descriptor and a one-byte terminator: 32 + 3 * 32 +
  // 1 = 129.
  EXPECT_EQ(t.HeaderLength(), 129);
  EXPECT_EQ(t.FieldCount(), 3);
  EXPECT_EQ(t.RecordCount(), 6);
  // Byte 0 of a record is the deletion flag, so the first field starts at 1. The others follow
  // from the widths: 1 + 12 = 13 and 13 + 12 = 25.
  EXPECT_EQ(t.Field(1).Offset, 1);
  EXPECT_EQ(t.Field(2).Offset, 13);
  EXPECT_EQ(t.Field(3).Offset, 25);
  EXPECT_EQ(t.Field(3).Name, "LANES");
  EXPECT_EQ(t.Field(3).Type, 'N');  // F is read as N in dBASE tables
  EXPECT_EQ(t.Field(2).Decimals, 2);
  EXPECT_EQ(t.Field(1).IndexFlag, 255);
  // Names are stored in upper case and looked up without regard to case. Field numbers start at 1,
  // which leaves 0 free to mean "not found".
  EXPECT_EQ(t.FieldIndex("speed"), 2);
  EXPECT_EQ(t.FieldIndex("Lanes"), 3);
  EXPECT_EQ(t.FieldIndex("nothing"), 0);
  EXPECT_EQ(t.GetText(1, 1), "Main Street");
  EXPECT_EQ(t.GetText(1, 2), "  B");  // trailing blanks go, leading ones stay
  EXPECT_EQ(t.GetText(1, 3), "");
  EXPECT_EQ(t.GetText(2, 1), "  12.5");
  // Halves round to the even neighbour: 12.5 gives 12, 13.5 gives 14, 2.5 gives 2 and -2.5 gives
  // -2. A blank field reads as 0, and so do 3000000000, which passes the int32 range, and
  // -2147483648. Exponents are accepted, so 1e3 is 1000.
  struct Case {
    uint16_t field;
    int32_t record;
    int32_t value;
  } cases[] = {{2, 1, 12}, {2, 2, 14}, {2, 3, 0}, {2, 4, 0}, {2, 5, 2}, {2, 6, 0},
               {3, 1, 2},  {3, 2, -3}, {3, 3, 0}, {3, 4, 1000}, {3, 5, -2}};
  for (const Case& c : cases) EXPECT_EQ(t.GetInteger(c.field, c.record), c.value) << c.field << " " << c.record;
  // Text that is no number throws, unlike a blank field, which gives 0.
  EXPECT_THROW(t.GetInteger(3, 6), EConvertError);
  EXPECT_THROW(t.GetInteger(1, 1), EConvertError);
  // Fields and records both count from 1: field 4 of 3, record 7 of 6 and field 0 are each just
  // outside the range.
  EXPECT_THROW(t.GetText(4, 1), std::out_of_range);
  EXPECT_THROW(t.GetText(1, 7), std::out_of_range);
  EXPECT_THROW(t.GetText(0, 1), std::out_of_range);
}

TEST(DatFile, MapInfoDataWithAndWithoutTab) {
  qxtest::TempDir tmp;
  const std::string dat = tmp.File("roads.dat");
  // The header declares the integer, the small integer and the date all as 'C'; id and built even
  // share the width 4. Only the .tab can tell these binary columns from text.
  qxtest::WriteBytes(dat, MakeTable({{"name", 'C', 10, 0},
                                     {"id", 'C', 4, 0},
                                     {"level", 'C', 2, 0},
                                     {"len", 'F', 8, 0},
                                     {"built", 'C', 4, 0},
                                     {"code", 'N', 6, 2}},
                                    {{"Main", Raw<int32_t>(-70000), Raw<int16_t>(-3), Raw<double>(12.5),
                                      Raw<uint16_t>(2015) + "\x07\x1f", "  3.25"},
                                     {"Side road", Raw<int32_t>(5), Raw<int16_t>(300), Raw<double>(-7.5),
                                      std::string(4, '\0'), "-1"}},
                                    true));
  {
    // This first open has to come before the .tab is written, because OpenForRead is given only
    // the .dat path and finds the .tab beside it by itself.
    TDatFile t;
    t.OpenForRead(dat);
    ASSERT_TRUE(t.Opened());
    EXPECT_EQ(t.Kind(), 1);
    EXPECT_EQ(t.Field(1).Type, 'X');  // character fields without a .tab
    EXPECT_EQ(t.Field(4).Type, 'N');
    EXPECT_EQ(t.Field(1).Name, "NAME");
  }
  // The six definitions match the .dat columns by position, not by name: "len" in the header
  // becomes Length_in_metres here.
  qxtest::WriteText(tmp.File("roads.tab"),
                    "!table\r\n!version 300\r\n\r\nDefinition Table\r\n  Type NATIVE Charset \"WindowsLatin1\"\r\n"
                    "  Fields 6\r\n    Name Char (10) Index 1 ;\r\n    ID Integer ;\r\n    Level SmallInt ;\r\n"
                    "    Length_in_metres Float ;\r\n    Built Date ;\r\n    Code Decimal (6, 2) ;\r\n");
  TDatFile t;
  t.OpenForRead(dat);
  ASSERT_TRUE(t.Opened());
  const char types[] = {'C', 'I', 'S', 'F', 'D', 'N'};
  for (uint16_t q = 1; q <= 6; ++q) EXPECT_EQ(t.Field(q).Type, types[q - 1]) << q;
  // "Index 1" in the definition yields 1, and a column without an Index clause yields 0.
  EXPECT_EQ(t.Field(1).IndexFlag, 1);
  EXPECT_EQ(t.Field(2).IndexFlag, 0);
  EXPECT_EQ(t.Field(4).Name, "LENGTH_IN_METRES");  // the .tab's full names
  EXPECT_EQ(t.FieldIndex("length_in_metres"), 4);
  EXPECT_EQ(t.GetText(1, 2), "Side road");
  EXPECT_EQ(t.GetInteger(2, 1), -70000);
  EXPECT_EQ(t.GetText(2, 1), "-70000");
  EXPECT_EQ(t.GetInteger(3, 1), -3);
  EXPECT_EQ(t.GetText(3, 2), "300");
  EXPECT_EQ(t.GetInteger(4, 1), 12);
  // Binary floats follow the same rule as dBASE text, with ties going to the even neighbour: 12.5
  // gives 12 and -7.5 gives -8.
  EXPECT_EQ(t.GetInteger(4, 2), -8);
  EXPECT_EQ(t.GetText(4, 1), "12.5");
  // The four bytes are a 16-bit year, a month and a day: 2015, 0x07 and 0x1F (31) become
  // "20150731". Four zero bytes mean no date and read as an empty text.
  EXPECT_EQ(t.GetText(5, 1), "20150731");
  EXPECT_EQ(t.GetText(5, 2), "");
  // A Decimal column holds digits as text even in a MapInfo table, so GetText keeps its leading
  // blanks while GetInteger parses and rounds it.
  EXPECT_EQ(t.GetInteger(6, 1), 3);
  EXPECT_EQ(t.GetText(6, 1), "  3.25");
}

TEST(DatFile, OtherFilesAndDamagedHeaders) {
  qxtest::TempDir tmp;
  qxtest::WriteText(tmp.File("x.csv"), "a,b\n1,2\n");
  TDatFile t;
  t.OpenForRead(tmp.File("x.csv"));
  EXPECT_TRUE(t.Opened());
  // A file of another type still counts as opened, but with no fields and no records.
  EXPECT_EQ(t.Kind(), 2);
  EXPECT_EQ(t.FieldCount(), 0);
  EXPECT_EQ(t.RecordCount(), 0);
  // The same object is opened again; a missing file has to clear the opened state left by the
  // .csv.
  t.OpenForRead(tmp.File("missing.dbf"));
  EXPECT_FALSE(t.Opened());

  // Both the header and the records have known sizes here: 32 + 2 * 32 + 1 = 97 bytes of header,
  // then records of 1 + 4 + 3 = 8 bytes.
  auto good = MakeTable({{"A", 'C', 4, 0}, {"B", 'N', 3, 0}}, {{"ab", "1"}, {"cd", "2"}});
  struct Case {
    const char* name;
    // Header offset to patch: the record count is at 4 (four bytes), the header length at 8 and
    // the record length at 10 (two bytes each), low byte first.
    size_t at;
    std::vector<uint8_t> bytes;
    bool opens;
  } cases[] = {
      {"header length below one field", 8, {20, 0}, false},
      {"negative record count", 4, {0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"fields pass the record", 10, {3, 0}, false},
      {"header claims more fields than it holds", 8, {0xC1, 0}, true},
      {"fine", 0, {3}, true},
  };
  for (const Case& c : cases) {
    // Each case patches a fresh copy, so damage does not add up from one case to the next.
    auto b = good;
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(c.at));
    qxtest::WriteBytes(tmp.File("d.dbf"), b);
    t.OpenForRead(tmp.File("d.dbf"));
    EXPECT_EQ(t.Opened(), c.opens) << c.name;
    // Only the 0xC1 case gets here: 193 = 32 + 5 * 32 + 1 claims five fields where two are
    // described.
    if (t.Opened() && c.at == 8) {
      EXPECT_EQ(t.FieldCount(), 2) << "descriptors end at the terminator";
    }
  }
  // Records beyond the end of the file are a read error.
  auto cut = good;
  // The count says 5 but two records exist. Record 4 would start at 97 + 3 * 8 = 121, while record
  // 2 ends at 113, so the open succeeds and only the read fails.
  qxtest::Put<int32_t>(cut, 4, 5);
  qxtest::WriteBytes(tmp.File("c.dbf"), cut);
  t.OpenForRead(tmp.File("c.dbf"));
  ASSERT_TRUE(t.Opened());
  EXPECT_EQ(t.GetText(1, 2), "cd");
  EXPECT_THROW(t.GetText(1, 4), EStreamError);
}

TEST(DatFile, TypedReadsAndBlocks) {
  qxtest::TempDir tmp;
  // 9000 bytes fill one block of 8192 and part of a second, which gives the block copies a short
  // last block.
  std::vector<uint8_t> b(9000, 0);
  b[3] = 0xAB;
  // The top bit is set in this word and in the cardinal below, so a reader that extended the sign
  // would return a different value.
  qxtest::Put<uint16_t>(b, 10, 0xFEDC);
  qxtest::Put<uint32_t>(b, 20, 0xF0000001u);
  qxtest::Put<int32_t>(b, 30, -5);
  qxtest::Put<double>(b, 8200, 2.75);
  b[8999] = 7;
  qxtest::WriteBytes(tmp.File("b.bin"), b);
  platform::ReadFile f;
  ASSERT_TRUE(f.Open(tmp.File("b.bin")));
  EXPECT_EQ(ReadByteAt(f, 3), 0xAB);
  EXPECT_EQ(ReadWordAt(f, 10), 0xFEDC);
  EXPECT_EQ(ReadCardinalAt(f, 20), 0xF0000001u);
  EXPECT_EQ(ReadIntegerAt(f, 30), -5);
  EXPECT_EQ(ReadDoubleAt(f, 8200), 2.75);
  // Four bytes from 8998 would end at 9002; a read that is only partly inside the file throws
  // instead of returning what is there.
  EXPECT_THROW(ReadIntegerAt(f, 8998), EStreamError);
  std::vector<uint8_t> block;
  // Blocks count from 0, so block 16 starts at 16 * 512 = 8192 and the double at 8200 sits 8 bytes
  // into it.
  EXPECT_EQ(CopyBlock512(f, 16, block), 512u);
  EXPECT_EQ(block.size(), 512u);
  EXPECT_EQ(qxtest::Get<double>(block, 8200 - 16 * 512), 2.75);
  // The result is the number of bytes taken from the file, 808, while the buffer keeps the full
  // block size with zeros behind them. Index 807 is the file's last byte and 808 the first filler.
  EXPECT_EQ(CopyBlock8192(f, 1, block), 9000u - 8192u);
  EXPECT_EQ(block.size(), 8192u);
  EXPECT_EQ(block[9000 - 8192 - 1], 7);
  EXPECT_EQ(block[9000 - 8192], 0);
  // Block 40 would start at 20480, past the end: unlike the typed reads this gives 0 and does not
  // throw.
  EXPECT_EQ(CopyBlock512(f, 40, block), 0u);
}

TEST(LineReaders, LinesBytesAndIntegers) {
  qxtest::TempDir tmp;
  // A last line without a line end still counts, a line end at the close of the file adds no empty
  // line, and an empty file has no lines at all.
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {{"a\r\nbc\r\n", {"a", "bc"}},
               {"a\nbc", {"a", "bc"}},
               {"", {}},
               {"\r\n\r\n", {"", ""}},
               {std::string(100000, 'x') + "\ny", {std::string(100000, 'x'), "y"}}};
  for (const Case& c : cases) {
    qxtest::WriteText(tmp.File("l.txt"), c.text);
    TStringsFileStream s(tmp.File("l.txt"));
    EXPECT_EQ(s.FileSize(), static_cast<int64_t>(c.text.size()));
    std::vector<std::string> got;
    while (!s.Eof()) got.push_back(s.ReadLine());
    EXPECT_EQ(got, c.lines);
    // BytesRead includes the line ends, which is why it reaches the file size although ReadLine
    // strips them.
    EXPECT_EQ(s.BytesRead(), s.FileSize());
  }
  qxtest::WriteText(tmp.File("i.txt"), "70000\r\n-1\r\n 42 \r\n12x\r\n");
  TIntegerFileStream i(tmp.File("i.txt"));
  // ReadWord keeps the low 16 bits: 70000 - 65536 = 4464, and -1 becomes 0xFFFF.
  EXPECT_EQ(i.ReadWord(), 4464);
  EXPECT_EQ(i.ReadWord(), 0xFFFF);
  EXPECT_EQ(i.ReadInteger(), 42);
  EXPECT_THROW(i.ReadInteger(), EConvertError);
  // The line that failed to convert has been consumed, so the stream stands at its end.
  EXPECT_TRUE(i.Eof());
  // A missing file throws from the constructor here, whereas TDatFile reports it through Opened().
  EXPECT_THROW(TStringsFileStream(tmp.File("none.txt")), EStreamError);
  struct Int {
    const char* text;
    bool ok;
    // The minimum is written as -2147483647 - 1 because 2147483648 is no int literal. Surrounding
    // blanks and tabs are allowed, and so is a plus sign, but the rest has to be a whole number
    // within int32.
    int32_t value;
  } ints[] = {{"0", true, 0},         {"-2147483648", true, -2147483647 - 1}, {"2147483647", true, 2147483647},
              {"2147483648", false, 0}, {"+5", true, 5}, {"", false, 0}, {"-", false, 0}, {"1.0", false, 0}, {"\t7 ", true, 7}};
  for (const Int& c : ints) {
    int32_t v = 0;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
    // The output is compared only after success; nothing is expected of it when the parse fails.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}
