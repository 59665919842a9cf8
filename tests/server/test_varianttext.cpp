// Texts of request values in log lines.
#include <gtest/gtest.h>

#include <string>

#include "server/qxlog.h"
#include "server/qxlogsetup.h"
#include "qxtest.h"
#include "middleware/qxvariant.h"

namespace {

// Unassigned, Null and empty string values all give an empty text, so a failing row is reported by
// Describe(), which looks at the value and not at the text under test.
TEST(VariantToText, Table) {
  struct Case {
    qx::TVariant value;
    std::string text;
  } cases[] = {
      {qx::TVariant(), ""},
      {qx::TVariant::Null(), ""},
      {qx::TVariant(true), "True"},
      {qx::TVariant(false), "False"},
      {qx::TVariant(int32_t{-10}), "-10"},
      {qx::TVariant(uint8_t{200}), "200"},
      {qx::TVariant(2.5), "2.5"},
      {qx::TVariant(1e38f), "1E38"},
      {qx::TVariant("Main St, 5"), "Main St, 5"},
      {qx::TVariant(""), ""},
      {qx::TVariant::MakeArray({qx::TVariant(int32_t{1}), qx::TVariant("x")}), "Array Variant"},
      {qx::TVariant(qx::TVariantArray{}), "Array Variant"},
      {qx::TVariant(qx::TBytes{1, 2, 3}), "Array Byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(qx::VariantToText(c.value), c.text) << c.value.Describe();
}

// A client's text reaches the log as one line, whatever it holds.
TEST(VariantToText, ClientTextCannotForgeLines) {
  qxtest::TempDir dir;
  const std::string file = dir.File("req.log");
  {
    // The log lives only in this block, so it is destroyed before the file is read back.
    qx::TLog log(file, 2, true, -1);
    qx::TVariant arg("x\")\r\nERROR    : forged line\r\n");
    qx::LogDebug(&log, "Service call, function=ROUTE(" + qx::VariantToText(arg) + ")");
  }
  auto bytes = qxtest::ReadBytes(file);
  // The CR and LF inside the value come out as backslash letters, so the only real line end is the
  // final one; quote and bracket pass unchanged.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "DEBUG    : Service call, function=ROUTE(x\")\\r\\nERROR    : forged line\\r\\n)\r\n");
}

}  // namespace
