// The ini reader: syntax and the reading of integers, flags, switches and reals.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "common/qxinifile.h"
#include "qxtest.h"

namespace {

// Feeds ini text to the reader and compares what each typed read returns, with defaults chosen so
// that a fallback can be told from a parsed value. The syntax test loads one text full of special
// cases and queries it by table; the number test loads a fresh one-key text per row and reads it
// in four ways. The last test goes through real files and reuses one object, since its state has
// to be replaced by each load.
TEST(IniFile, Syntax) {
  qx::TIniFile ini;
  // The two spellings of First form one section: later is found there, and of the three dup lines
  // the first wins. The unclosed [broken header ends that section without opening another, so lost
  // belongs to none. The text ends without a line break, and k must still be read.
  ini.LoadFromText(
      "\xEF\xBB\xBF"
      "orphan=ignored\r\n"
      "; comment\r\n"
      "# comment=too\r\n"
      "[ First ]\r\n"
      "  Key One  =  value with blanks  \r\n"
      "quoted=\"  kept  \"\r\n"
      "single='x'\r\n"
      "half=\"open\r\n"
      "empty=\r\n"
      "noequals\r\n"
      "dup=first\r\n"
      "dup=second\r\n"
      "eq=a=b\r\n"
      "[first]\r\n"
      "dup=third\r\n"
      "later=yes\r\n"
      "[broken\r\n"
      "lost=1\r\n"
      "[Second]\n"
      "k=v");
  struct Case {
    const char* section;
    const char* key;
    const char* value;  // nullptr: missing
  } cases[] = {
      {"", "orphan", nullptr},         {"FIRST", "key one", "value with blanks"}, {"first", "QUOTED", "  kept  "},
      {"first", "single", "x"},        {"first", "half", "\"open"},              {"first", "empty", ""},
      {"first", "noequals", nullptr},  {"first", "dup", "first"},                {"first", "eq", "a=b"},
      {"first", "later", "yes"},       {"first", "; comment", nullptr},          {"first", "lost", nullptr},
      {"broken", "lost", nullptr},     {"second", "k", "v"},                     {"third", "k", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(ini.ValueExists(c.section, c.key), c.value != nullptr);
    // The default separates a missing key from an empty one: empty= exists and reads as an empty
    // string, not as <def>.
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<def>"), c.value ? c.value : "<def>");
  }
  EXPECT_TRUE(ini.SectionExists("SECOND"));
  EXPECT_FALSE(ini.SectionExists("third"));
}

TEST(IniFile, Numbers) {
  struct Case {
    const char* text;
    // The whole text must be an integer that fits 32 bits: 2147483648 is one too large and 1.5 has
    // a fraction, so both give -7.
    int32_t integer;  // read with default -7
    // Only the integer 1 is true, and other integers are false: 2 gives false. Text that is no
    // valid integer gives the default.
    bool flag;        // read with default true
    // Any integer except 0 is true, so 2 and -1 differ here from the flag. The default is the
    // opposite of the flag's, so a fallback shows in both columns.
    bool sw;          // read with default false
    // Takes a decimal point but no comma, and needs digits after an exponent sign: 1e falls back
    // to 99. So do inf, nan and the overflowing 1e999.
    double real;      // read with default 99
  } cases[] = {
      {"0", 0, false, false, 0},
      {"1", 1, true, true, 1},
      {"2", 2, false, true, 2},
      {"-1", -1, false, true, -1},
      {"+5", 5, false, true, 5},
      {" 12 ", 12, false, true, 12},
      {"2147483647", 2147483647, false, true, 2147483647.0},
      {"2147483648", -7, true, false, 2147483648.0},
      {"-2147483648", INT32_MIN, false, true, -2147483648.0},
      {"1.5", -7, true, false, 1.5},
      {"1,5", -7, true, false, 99},
      {".5", -7, true, false, 0.5},
      {"5.", -7, true, false, 5},
      {"-2.5e-3", -7, true, false, -0.0025},
      {"1e38", -7, true, false, 1e38},
      {"1E+2", -7, true, false, 100},
      {"1e", -7, true, false, 99},
      {"e5", -7, true, false, 99},
      {"0x10", -7, true, false, 99},
      {"$10", -7, true, false, 99},
      {"inf", -7, true, false, 99},
      {"nan", -7, true, false, 99},
      {"1e999", -7, true, false, 99},
      {"+-1", -7, true, false, 99},
      {"abc", -7, true, false, 99},
      {"", -7, true, false, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    qx::TIniFile ini;
    ini.LoadFromText(std::string("[s]\nk=") + c.text + "\n");
    EXPECT_EQ(ini.ReadInteger("s", "k", -7), c.integer);
    EXPECT_EQ(ini.ReadFlag("s", "k", true), c.flag);
    EXPECT_EQ(ini.ReadSwitch("s", "k", false), c.sw);
    EXPECT_DOUBLE_EQ(ini.ReadReal("s", "k", 99), c.real);
  }
  // An object that never loaded anything answers with the defaults.
  qx::TIniFile empty;
  EXPECT_EQ(empty.ReadInteger("s", "k", 3), 3);
  EXPECT_TRUE(empty.ReadFlag("s", "k", true));
  EXPECT_TRUE(empty.ReadSwitch("s", "k", true));
  EXPECT_DOUBLE_EQ(empty.ReadReal("s", "k", 1e38), 1e38);
}

TEST(IniFile, LoadResults) {
  qxtest::TempDir dir;
  qx::TIniFile ini;
  EXPECT_EQ(ini.Load(dir.File("missing.ini")), qx::TIniFile::TLoadResult::Missing);
  // A folder of that name exists but cannot be read as a file, which must be reported differently
  // from a missing one.
  std::filesystem::create_directory(dir.Path() / "folder.ini");
  EXPECT_EQ(ini.Load(dir.File("folder.ini")), qx::TIniFile::TLoadResult::Unreadable);
  qxtest::WriteText(dir.File("ok.ini"), "[A]\nb=c\n");
  EXPECT_EQ(ini.Load(dir.File("ok.ini")), qx::TIniFile::TLoadResult::Loaded);
  EXPECT_EQ(ini.ReadString("a", "B", ""), "c");
  EXPECT_EQ(ini.Load(dir.File("missing.ini")), qx::TIniFile::TLoadResult::Missing);
  EXPECT_FALSE(ini.SectionExists("a"));  // a new load forgets the old file
}

}  // namespace
