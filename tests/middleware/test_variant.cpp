/*
 * Pins down how TVariant converts, prints and compares, mostly through tables that pair an input
 * with its exact result. A conversion that cannot succeed must raise EVariantError instead of
 * returning a default. The later tests turn to the free functions underneath, which format floats
 * and encode or decode date-times, and then to type names, log text and equality. Doubles are
 * compared with EXPECT_EQ, so a change in rounding or in the number of digits shows up here. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "middleware/qxvariant.h"

using namespace qx;

namespace {

// nullopt = the conversion must raise.
struct TIntCase {
  TVariant value;
  std::optional<int32_t> expected;
};

TEST(Variant, IntegerConversion) {
  // Empty converts to 0 while Null raises, and True is -1. Text takes the same rounding as
  // numbers, so "2.5" gives 2. A fraction above the Int32 maximum is not yet an overflow:
  // 2147483647.4 rounds to 2147483647, but 2147483648.0 raises.
  const TIntCase cases[] = {
      {TVariant(), 0},
      {TVariant::Null(), std::nullopt},
      {TVariant(true), -1},
      {TVariant(false), 0},
      {TVariant(static_cast<int8_t>(-128)), -128},
      {TVariant(static_cast<uint8_t>(255)), 255},
      {TVariant(static_cast<int32_t>(-2147483647 - 1)), -2147483647 - 1},
      {TVariant(2.5), 2},  // halves go to the even neighbour
      {TVariant(3.5), 4},
      {TVariant(-2.5), -2},
      {TVariant(2.4999), 2},
      {TVariant(1.5f), 2},
      {TVariant(2147483647.4), 2147483647},
      {TVariant(2147483648.0), std::nullopt},
      {TVariant(std::nan("")), std::nullopt},
      {TVariant("42"), 42},
      {TVariant(" -17 "), -17},
      {TVariant("+8"), 8},
      {TVariant("2.5"), 2},
      {TVariant("1e3"), 1000},
      {TVariant("true"), -1},
      {TVariant("FALSE"), 0},
      {TVariant("2147483648"), std::nullopt},
      {TVariant("12abc"), std::nullopt},
      {TVariant(""), std::nullopt},
      {TVariant("inf"), std::nullopt},
      {TVariant::DateTime(45000.75), 45001},
      {TVariant(TBytes{1}), std::nullopt},
      {TVariant::MakeArray({TVariant(1)}), std::nullopt},
  };
  for (const TIntCase& c : cases) {
    // All rows share the same EXPECT lines, so the trace adds the value to a failure message to
    // show which row broke.
    SCOPED_TRACE(c.value.Describe());
    if (c.expected) {
      EXPECT_EQ(c.value.AsInteger(), *c.expected);
    } else {
      EXPECT_THROW(c.value.AsInteger(), EVariantError);
    }
  }
}

TEST(Variant, FloatBooleanAndStringConversion) {
  EXPECT_EQ(TVariant("2.5").AsDouble(), 2.5);
  EXPECT_EQ(TVariant(" -1.25e2 ").AsDouble(), -125.0);
  EXPECT_EQ(TVariant(static_cast<uint8_t>(200)).AsDouble(), 200.0);
  EXPECT_EQ(TVariant(true).AsDouble(), -1.0);
  EXPECT_THROW(TVariant("1,5").AsDouble(), EVariantError);  // "." is the only decimal separator
  // 1e999 lies above the largest double, about 1.8e308, and must raise rather than become
  // infinity.
  EXPECT_THROW(TVariant("1e999").AsDouble(), EVariantError);
  EXPECT_THROW(TVariant::Null().AsDouble(), EVariantError);
  // The double 0.1 has no exact Single, so AsSingle has to return the nearest one, which is 0.1f.
  // Only a value beyond the Single range, such as 1e300, raises.
  EXPECT_EQ(TVariant(0.1).AsSingle(), 0.1f);
  EXPECT_THROW(TVariant(1e300).AsSingle(), EVariantError);

  EXPECT_TRUE(TVariant(static_cast<int8_t>(-1)).AsBoolean());
  EXPECT_FALSE(TVariant(0.0).AsBoolean());
  EXPECT_TRUE(TVariant("True").AsBoolean());
  // Text that holds a number follows the numeric rule, nonzero being true. "yes" is neither a
  // number nor True or False, so it raises.
  EXPECT_TRUE(TVariant("2").AsBoolean());
  EXPECT_FALSE(TVariant("0").AsBoolean());
  EXPECT_FALSE(TVariant().AsBoolean());
  EXPECT_THROW(TVariant("yes").AsBoolean(), EVariantError);

  EXPECT_EQ(TVariant(true).AsString(), "True");
  EXPECT_EQ(TVariant(false).AsString(), "False");
  EXPECT_EQ(TVariant(static_cast<int8_t>(-5)).AsString(), "-5");
  EXPECT_EQ(TVariant(-10.0).AsString(), "-10");
  EXPECT_EQ(TVariant().AsString(), "");
  EXPECT_THROW(TVariant::Null().AsString(), EVariantError);
  EXPECT_THROW(TVariant(TBytes{1, 2}).AsString(), EVariantError);

  // EXPECT_THROW does not expose the exception, so the message needs a try block. FAIL() covers
  // the case where nothing is raised.
  try {
    TVariant("abc").AsInteger();
    FAIL();
  } catch (const EVariantError& e) {
    EXPECT_STREQ(e.what(), "Could not convert variant of type (String) into type (Integer)");
  }
}

TEST(Variant, BytesConversion) {
  EXPECT_EQ(TVariant("ab").AsBytes(), (TBytes{'a', 'b'}));
  EXPECT_EQ(TVariant(TBytes{9, 8}).AsBytes(), (TBytes{9, 8}));
  // Elements may have different integer types as long as each value fits 0 to 255. 256 is out of
  // range, and the text "1" is refused even though AsInteger would accept such text.
  EXPECT_EQ(TVariant::MakeArray({TVariant(static_cast<uint8_t>(1)), TVariant(255)}).AsBytes(), (TBytes{1, 255}));
  EXPECT_THROW(TVariant::MakeArray({TVariant(256)}).AsBytes(), EVariantError);
  EXPECT_THROW(TVariant::MakeArray({TVariant("1")}).AsBytes(), EVariantError);
  EXPECT_THROW(TVariant(5).AsBytes(), EVariantError);
}

TEST(Variant, FloatTexts) {
  // A Double prints with up to 15 significant digits, so -2/3 ends in a rounded 7. Fixed notation
  // reaches from 0.00001 up to 1e14; 0.000001 and 1e15 switch to an exponent.
  const std::pair<double, const char*> doubles[] = {
      {0.0, "0"},          {-10.0, "-10"},          {2.5, "2.5"},        {0.1, "0.1"},
      {1e38, "1E38"},      {1.5e-7, "1.5E-7"},      {0.00001, "0.00001"}, {0.000001, "1E-6"},
      {1e14, "100000000000000"}, {1e15, "1E15"},    {123456789.125, "123456789.125"},
      {1.0 / 3.0, "0.333333333333333"}, {-2.0 / 3.0, "-0.666666666666667"},
      {std::numeric_limits<double>::infinity(), "INF"}, {std::nan(""), "NAN"},
  };
  for (const auto& [v, text] : doubles) EXPECT_EQ(FloatToText(v), text) << v;
  EXPECT_EQ(SingleToText(0.1f), "0.1");
  EXPECT_EQ(SingleToText(1e38f), "1E38");
  // A Single prints with 7 significant digits: 16777216 has 8, so it is rounded to 1.677722 and
  // takes the exponent E7.
  EXPECT_EQ(SingleToText(16777216.0f), "1.677722E7");
}

TEST(Variant, DateTimeAgainstCalendar) {
  using namespace std::chrono;
  // The epoch is 1899-12-30; every day is one unit.
  const sys_days epoch = sys_days(year(1899) / December / 30);
  // The dates surround the leap-year rules and the epoch: 1900 has no 29 February, 2000 has one,
  // and 1899-12-29 must come out as -1.
  const year_month_day dates[] = {year(1899) / December / 30, year(1900) / March / 1, year(1970) / January / 1,
                                  year(2000) / February / 29, year(2024) / December / 31, year(1600) / March / 1,
                                  year(1899) / December / 29, year(1) / January / 1};
  for (const year_month_day& d : dates) {
    // The std::chrono calendar supplies the expected day count independently of EncodeDateTime.
    // For 1900-03-01 it is 61.
    const double expected = static_cast<double>((sys_days(d) - epoch).count());
    const double got = EncodeDateTime(static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
                                      static_cast<int>(static_cast<unsigned>(d.day())));
    EXPECT_EQ(got, expected) << static_cast<int>(d.year());
    TDateTimeParts p = DecodeDateTime(got);
    EXPECT_EQ(p.year, static_cast<int>(d.year()));
    EXPECT_EQ(p.month, static_cast<int>(static_cast<unsigned>(d.month())));
    EXPECT_EQ(p.day, static_cast<int>(static_cast<unsigned>(d.day())));
  }
  // Before the epoch the time of day still counts forward: -1.25 is 29 Dec 1899, 06:00.
  EXPECT_EQ(DateTimeToText(-1.25), "1899-12-29 06:00:00");
  // The time is taken away from a negative day: 06:00 is 0.25, so day -1 gives -1 - 0.25 = -1.25.
  // Adding it would give -0.75, a time on another day.
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6), -1.25);
  EXPECT_EQ(DateTimeToText(EncodeDateTime(2024, 2, 29, 13, 5, 7, 250)), "2024-02-29 13:05:07.250");
  // The last millisecond of a year must not round up into the next day.
  EXPECT_EQ(DateTimeToText(EncodeDateTime(2023, 12, 31, 23, 59, 59, 999)), "2023-12-31 23:59:59.999");
  EXPECT_EQ(TVariant("2024-02-29 13:05:07").AsDateTime(), EncodeDateTime(2024, 2, 29, 13, 5, 7));
  EXPECT_EQ(TVariant("2024-02-29").AsDateTime(), EncodeDateTime(2024, 2, 29));
  // 2023 is not a leap year, so the text is refused instead of rolling over to 1 March.
  EXPECT_THROW(TVariant("2023-02-29").AsDateTime(), EVariantError);
  // No calendar date fits this value, so the text falls back to the plain number format.
  EXPECT_EQ(TVariant::DateTime(1e300).AsString(), "1E300");
}

TEST(Variant, TypeNamesAndLogText) {
  const std::pair<TVariant, const char*> names[] = {
      {TVariant(), "Empty"},          {TVariant::Null(), "Null"},
      {TVariant(true), "Boolean"},    {TVariant(static_cast<int8_t>(1)), "ShortInt"},
      {TVariant(static_cast<uint8_t>(1)), "Byte"}, {TVariant(1), "Integer"},
      {TVariant(1.0f), "Single"},     {TVariant(1.0), "Double"},
      {TVariant::DateTime(0), "Date"}, {TVariant("x"), "String"},
      {TVariant(TBytes{}), "Array Byte"}, {TVariant(TVariantArray{}), "Array Variant"},
  };
  for (const auto& [v, name] : names) EXPECT_EQ(v.TypeName(), name);
  EXPECT_EQ(TVariant().ToText(), "");
  // ToText gives an empty text for Null, where AsString raises.
  EXPECT_EQ(TVariant::Null().ToText(), "");
  EXPECT_EQ(TVariant::MakeArray({TVariant(1)}).ToText(), "Array Variant");
  EXPECT_EQ(TVariant(false).ToText(), "False");
  EXPECT_EQ(TVariant(-17).ToText(), "-17");
}

TEST(Variant, EqualityKeepsTypeAndWidth) {
  EXPECT_NE(TVariant(static_cast<int8_t>(5)), TVariant(static_cast<uint8_t>(5)));
  EXPECT_NE(TVariant(5), TVariant(static_cast<uint8_t>(5)));
  // 1.5 is exact in both widths, so only the type can make these two differ.
  EXPECT_NE(TVariant(1.5), TVariant(1.5f));
  EXPECT_NE(TVariant(1.5), TVariant::DateTime(1.5));
  EXPECT_NE(TVariant(), TVariant::Null());
  // IEEE comparison makes NaN unequal to itself; variant equality has to treat two NaN values as
  // the same.
  EXPECT_EQ(TVariant(std::nan("")), TVariant(std::nan("")));
  EXPECT_EQ(TVariant::MakeArray({TVariant(1), TVariant("a")}), TVariant::MakeArray({TVariant(1), TVariant("a")}));
  EXPECT_NE(TVariant::MakeArray({TVariant(1)}), TVariant::MakeArray({TVariant(1), TVariant(2)}));
}

}  // namespace
