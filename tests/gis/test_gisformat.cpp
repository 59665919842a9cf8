// Shared routines of the GIS writers: number text, attribute rows, colours and palettes.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <random>
#include <sstream>

#include "gis/qxgiswriter.h"

namespace {

using namespace qx;

struct FloatCase {
  double value;
  const char* text;
};

// The cases mark the borders of the format. Values are rounded to 15 significant digits without
// trailing zeros, so 0.1 + 0.2 gives 0.3. Plain notation holds from 0.00001 up to 999999999999999;
// 0.0000099 and 1e15 already take an exponent, written with a capital E and no plus sign. Negative
// zero loses its sign.
const FloatCase kFloatCases[] = {
    {12.5, "12.5"},
    {7, "7"},
    {-0.25, "-0.25"},
    {3, "3"},
    {0, "0"},
    {-0.0, "0"},
    {1234567.5, "1234567.5"},
    {0.00001, "0.00001"},
    {0.0000123, "0.0000123"},
    {0.0000099, "9.9E-6"},
    {0.000001, "1E-6"},
    {1.5e-6, "1.5E-6"},
    {-1.5e-6, "-1.5E-6"},
    {2e20, "2E20"},
    {1e15, "1E15"},
    {999999999999999, "999999999999999"},
    {123456789012345.6, "123456789012346"},
    {0.1 + 0.2, "0.3"},
    {1.0 / 3, "0.333333333333333"},
    {-2.0 / 3, "-0.666666666666667"},
    {100, "100"},
    {1e14, "100000000000000"},
    {9.9999999999999999, "10"},
    {6378.13, "6378.13"},
    {1e-300, "1E-300"},
    {1.7976931348623157e308, "1.79769313486232E308"},
    {-73.985, "-73.985"},
};

// Kept apart from the test so that the same table can run again under a comma locale.
void ExpectFloatTable() {
  for (const auto& c : kFloatCases) EXPECT_EQ(GISFloatToStr(c.value), c.text) << c.value;
}

TEST(GISFloatToStr, Table) { ExpectFloatTable(); }

// The text never depends on the locale. Debian images often carry no German locale, so the
// C++ global locale also gets a comma decimal point of its own.
TEST(GISFloatToStr, SameUnderCommaDecimalLocale) {
  struct CommaPoint : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // One character of value 3, not the digit: groups of three, which turns 1234.5 into 1.234,5.
    std::string do_grouping() const override { return "\3"; }
  };
  // Copied into a string because later setlocale calls may overwrite the buffer behind the
  // returned pointer.
  std::string cBefore = std::setlocale(LC_ALL, nullptr);
  // The new locale owns the facet and deletes it, so there is no delete here. The call returns the
  // previous global locale, kept for the restore below.
  std::locale cppBefore = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
  const char* cLocale = nullptr;
  // The names differ between platforms. An unknown name makes setlocale return null and change
  // nothing, so the loop goes on to the next and stops at the first that works.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "German_Germany.1252", "German", "de-DE"})
    if (std::setlocale(LC_ALL, name)) {
      cLocale = name;
      break;
    }
  // A stream takes the global locale when it is constructed, so this one has to be created after
  // the change.
  std::ostringstream os;
  os << 1234.5;
  char cText[32];
  // snprintf follows the C locale, not the C++ one. Its text is captured now and compared after
  // the restore.
  std::snprintf(cText, sizeof cText, "%.1f", 1.5);
  ExpectFloatTable();
  EXPECT_DOUBLE_EQ(GISStrToFloat("1234.5"), 1234.5);
  EXPECT_THROW(GISStrToFloat("1234,5"), EGISError);
  // Both locales belong to the whole process, so later tests would inherit them. The checks above
  // are EXPECT and not ASSERT, because a failed ASSERT would leave the function before this point.
  std::setlocale(LC_ALL, cBefore.c_str());
  std::locale::global(cppBefore);
  // The test is only worth something if the locale really was in force.
  EXPECT_EQ(os.str(), "1.234,5");
  if (cLocale) {
    EXPECT_STREQ(cText, "1,5") << cLocale;
  } else {
    GTEST_LOG_(INFO) << "no comma-decimal C locale installed; checked with the C++ global locale only";
  }
}

// Every text reads back as the value rounded to 15 significant digits; the reference rounding
// is the C library's own "%.14e".
TEST(GISFloatToStr, RoundTripsAt15Digits) {
  // A fixed seed repeats the same values on every run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> mantissa(-10, 10);
  // The range reaches well past both ends of plain notation, so both forms of the text are
  // exercised.
  std::uniform_int_distribution<int> exponent(-12, 22);
  for (int i = 0; i < 20000; ++i) {
    double v = mantissa(rng) * std::pow(10.0, exponent(rng));
    char ref[64];
    std::snprintf(ref, sizeof ref, "%.14e", v);
    std::string text = GISFloatToStr(v);
    // Exact equality is right here: both sides are the double parsed from the same 15-digit
    // decimal, however it is spelled.
    ASSERT_EQ(GISStrToFloat(text), std::strtod(ref, nullptr)) << v << " " << text;
    ASSERT_EQ(text.find(','), std::string::npos);
    ASSERT_EQ(text.find('e'), std::string::npos);
  }
}

TEST(GISStrToFloat, Table) {
  // Blanks and tabs around the number are accepted, and so is one sign. Forms that strtod would
  // take, such as inf, nan and 0x10, are refused, as are an overflow like 1e400 and any text left
  // after the number.
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"12.5", true, 12.5},   {"-0.25", true, -0.25}, {"+3", true, 3},     {" 7 ", true, 7},
      {"\t8\t", true, 8},     {"1.5E-6", true, 1.5e-6}, {"2e20", true, 2e20}, {"2E+20", true, 2e20},
      {".5", true, 0.5},      {"5.", true, 5},        {"-0", true, -0.0},  {"0.00001", true, 0.00001},
      {"", false, 0},         {" ", false, 0},        {"abc", false, 0},   {"1,5", false, 0},
      {"1.5x", false, 0},     {"inf", false, 0},      {"nan", false, 0},   {"0x10", false, 0},
      {"1e", false, 0},       {"--1", false, 0},      {"+-1", false, 0},   {"1.2.3", false, 0},
      {".", false, 0},        {"e5", false, 0},       {"1e400", false, 0}, {"1 2", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    // A marker value: a failed parse must leave the caller's variable as it was.
    double v = 42;
    EXPECT_EQ(GISTryStrToFloat(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
      EXPECT_EQ(GISStrToFloat(c.text), c.value);
    } else {
      EXPECT_EQ(v, 42);
      EXPECT_THROW(GISStrToFloat(c.text), EGISError);
    }
  }
}

TEST(SplitCommaText, Table) {
  // A comma always separates, so a lone comma gives two empty items, yet a comma followed only by
  // blanks adds none. A closing quote ends its item even without a comma, an unclosed one runs to
  // the end of the row, and a NUL ends the row. The NUL case passes its length, 5, because the
  // literal would otherwise stop at the NUL.
  struct Case {
    std::string row;
    std::vector<std::string> items;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"a", {"a"}},
      {"1,2,3", {"1", "2", "3"}},
      {"a,,b", {"a", "", "b"}},
      {",", {"", ""}},
      {"a,", {"a", ""}},
      {"a, ", {"a"}},
      {"  a , b  ", {"a", "b"}},
      {"a b", {"a", "b"}},  // a blank ends an unquoted item
      {"a\tb", {"a", "b"}},
      {"\"a b\",c", {"a b", "c"}},
      {"\"a, b\",c", {"a, b", "c"}},
      {"\"say \"\"hi\"\"\",2", {"say \"hi\"", "2"}},
      {"\"\"\"\"", {"\""}},
      {"\"\",x", {"", "x"}},
      {"\"ab\"cd,e", {"ab", "cd", "e"}},
      {"\"open", {"open"}},
      {"\"a\" , \"b\"", {"a", "b"}},
      {std::string("a,b\0c", 5), {"a", "b"}},
  };
  for (const auto& c : cases) {
    // Starts with an old entry to show that the list is replaced, not appended to.
    std::vector<std::string> items{"stale"};
    SplitCommaText(c.row, items);
    EXPECT_EQ(items, c.items) << "row: " << c.row;
  }
}

// Quoted texts come back unchanged, whatever quotes, commas and blanks they hold, so a value
// never shifts the fields after it.
TEST(SplitCommaText, QuotedTextsRoundTrip) {
  const std::vector<std::string> texts = {"", "plain", "two words", "a,b", "\"", "\"\"", "say \"hi\", then go",
                                          " lead", "trail ", ",", "x\"", "\"x"};
  for (const auto& a : texts)
    for (const auto& b : texts) {
      std::vector<std::string> items;
      // The trailing 7 shows a shift: if either text were split or swallowed its neighbour, it
      // would no longer be the third item.
      SplitCommaText(GISQuotedStr(a) + "," + GISQuotedStr(b) + ",7", items);
      EXPECT_EQ(items, (std::vector<std::string>{a, b, "7"})) << a << " | " << b;
    }
  // The round trip would also pass with some other escaping that both routines agreed on, so the
  // doubled quote is checked directly.
  EXPECT_EQ(GISQuotedStr("a\"b"), "\"a\"\"b\"");
}

TEST(GISColours, PalettesAndSwaps) {
  const uint32_t palette15[] = {0x0000FF, 0x00FF00, 0x00FFFF, 0xFFFF80, 0x0080FF, 0x4D4D99, 0x808040, 0xFF0000,
                                0x808080, 0xC0C0C0, 0x8000FF, 0x008080, 0xC080FF, 0x808000, 0xFF8080};
  const uint32_t palette4[] = {0xFF00FF, 0xFF0000, 0xFFA850, 0xFFFF00};
  // Forty indexes go round the longer palette more than twice, so the wrap is covered as well as
  // the entries.
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(IndexColor(i), palette15[i % 15]) << i;
    EXPECT_EQ(IndexColor4(i), palette4[i % 4]) << i;
  }
  EXPECT_EQ(IndexColor(15), 0x0000FFu);
  EXPECT_EQ(IndexColor4(5), 0xFF0000u);

  // The first and third bytes change places and the middle one stays.
  EXPECT_EQ(RGBToBGR(0x123456), 0x563412u);
  EXPECT_EQ(RGBToBGR(0xAB123456), 0x563412u);  // the top byte is dropped
  uint32_t u = 0x11223344;
  SwapBytes32(u);
  EXPECT_EQ(u, 0x44332211u);
  // 9994 is 0x0000270A, so reversing its four bytes gives 0x0A270000.
  int32_t i = 9994;
  SwapBytes32(i);
  EXPECT_EQ(static_cast<uint32_t>(i), 0x0A270000u);

  EXPECT_EQ(MakeBrush(0xFF0000), (TGISBrush{2, 0xFF0000, 0xFFFFFF}));
  EXPECT_EQ(DefaultPen, (TGISPen{1, 2, 0}));
  EXPECT_EQ(DefaultBrush, (TGISBrush{2, 0xFFFFFF, 0}));
  EXPECT_EQ(DefaultSymbol, (TGISSymbol{33, 0, 12}));
}

TEST(GISDate, SerialCountsDaysFrom1899) {
  // Day 0 is 30 December 1899 and earlier dates are negative. 1900 has no leap day: 1 January is
  // 2, and 31 + 28 days later 1 March is 61.
  struct Case {
    TGISDate date;
    int32_t serial;
  } cases[] = {{{1899, 12, 30}, 0}, {{1899, 12, 31}, 1}, {{1900, 1, 1}, 2}, {{1900, 3, 1}, 61},
               {{2000, 2, 29}, 36585}, {{2018, 12, 4}, 43438}, {{1800, 1, 1}, -36522}};
  for (const auto& c : cases) EXPECT_EQ(c.date.Serial(), c.serial) << c.date.Year << "-" << c.date.Month;
}

}  // namespace
