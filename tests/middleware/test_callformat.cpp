/*
 * Checks the text forms of call values in both directions. Typed arguments such as "i:5" and whole
 * script lines are parsed from text, while variants are printed as one JSON line or as an indented
 * listing with type names. The cases are mostly tables of input and expected result, so a new rule
 * usually needs just one more row.
 */
#include <gtest/gtest.h>

#include "tools/qxcallformat.h"
#include "qxtest.h"
#include "toyservices.h"

using namespace qx;
using namespace qx::call;

namespace {

TEST(CallFormat, TypedArguments) {
  // The smallest int32 is written as -2147483647 - 1 because 2147483648 does not fit an int, so
  // negating that literal would give a wider type.
  const std::pair<const char*, TVariant> good[] = {
      {"i:5", TVariant(5)},
      {"i:-2147483648", TVariant(static_cast<int32_t>(-2147483647 - 1))},
      {"i:+7", TVariant(7)},
      {"d:2.5", TVariant(2.5)},
      {"d:-1e-3", TVariant(-0.001)},
      {"f:1.5", TVariant(1.5f)},
      {"b:true", TVariant(true)},
      {"b:0", TVariant(false)},
      {"s:text with: colon", TVariant("text with: colon")},
      {"s:", TVariant("")},
  };
  for (const auto& [text, value] : good) EXPECT_EQ(ParseArgument(text), value) << text;
  // 2147483648 is one above the int32 maximum, and 1e39 fits a double but exceeds the float
  // maximum of about 3.4e38.
  for (const char* bad : {"5", "x:1", "i:", "i:5.5", "i:2147483648", "i:abc", "d:", "d:nan", "d:1e999", "f:1e39",
                          "b:yes", "", "@/no/such/file/anywhere"})
    EXPECT_THROW(ParseArgument(bad), EArgumentError) << bad;
  qxtest::TempDir dir;
  // The zero byte in the middle shows that the content is not cut off as a C string would be.
  qxtest::WriteBytes(dir.File("blob"), {0, 1, 2, 255});
  EXPECT_EQ(ParseArgument("@" + dir.File("blob")), TVariant(TBytes{0, 1, 2, 255}));
}

TEST(CallFormat, ScriptLines) {
  using W = std::vector<std::string>;
  // Quotes may open inside a word and keep spaces and # literal; an empty pair still yields a
  // word.
  const std::pair<const char*, W> cases[] = {
      {"", W{}},
      {"   # comment", W{}},
      {"SUM Add i:2", W{"SUM", "Add", "i:2"}},
      {"  ECHO\tFirst  \"s:two words\"  ", W{"ECHO", "First", "s:two words"}},
      {"ECHO First s:\"a # b\"", W{"ECHO", "First", "s:a # b"}},
      {"ECHO First s:say\\ \\\"hi\\\"", W{"ECHO", "First", "s:say \"hi\""}},
      {"ECHO First \"\"", W{"ECHO", "First", ""}},
      {"ECHO First\r", W{"ECHO", "First"}},
  };
  for (const auto& [line, words] : cases) EXPECT_EQ(SplitScriptLine(line), words) << line;
  EXPECT_THROW(SplitScriptLine("ECHO First \"s:open"), EArgumentError);
}

TEST(CallFormat, JsonLine) {
  EXPECT_EQ(ToJson(qxtoy::AllTypes()),
            "[null,null,true,false,-100,5,200,1,-123456789,7,1.5,-2.25,3,-4,\"2024-02-29 13:05:07.250\","
            "\"h\xC3\xA9llo, \\\"world\\\"\",\"\",\"AAF/gP8=\",\"\",[],[-1,[7]]]");
  EXPECT_EQ(ToJson(TVariant(0.1)), "0.1");
  // Widened to double, 0.1f would print as 0.10000000149011612, so floats need their own shortest
  // form.
  EXPECT_EQ(ToJson(TVariant(0.1f)), "0.1");
  EXPECT_EQ(ToJson(TVariant(1e300)), "1e+300");
  EXPECT_EQ(ToJson(TVariant(std::nan(""))), "null");
  EXPECT_EQ(ToJson(TVariant(std::string("a\nb\x01"))), "\"a\\nb\\u0001\"");
  // 0xFF cannot occur in UTF-8, so U+FFFD replaces it and the JSON stays valid.
  EXPECT_EQ(ToJson(TVariant(std::string("bad \xff byte"))), "\"bad \\ufffd byte\"");
}

TEST(CallFormat, AnnotatedText) {
  EXPECT_EQ(ToAnnotatedText(TVariant()), "null (Empty)\n");
  EXPECT_EQ(ToAnnotatedText(TVariant::Null()), "null (Null)\n");
  EXPECT_EQ(ToAnnotatedText(TVariant(static_cast<uint8_t>(1))), "1 (Byte)\n");
  EXPECT_EQ(ToAnnotatedText(TVariant(-10.0)), "-10 (Double)\n");
  EXPECT_EQ(ToAnnotatedText(TVariant::MakeArray({TVariant(5), TVariant("a\"b"),
                                                 TVariant::MakeArray({TVariant(TBytes{1, 2})})})),
            "Array Variant[3]\n"
            "  [0] 5 (Integer)\n"
            "  [1] \"a\\\"b\" (String)\n"
            "  [2] Array Variant[1]\n"
            "    [0] AQI= (Array Byte, 2 bytes)\n");
}

}  // namespace
