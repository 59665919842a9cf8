// Result codes: the table holds exactly the texts the clients have always been shown, and every
// name reaches its own row.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "common/qxresult.h"

namespace {

using namespace qx;

// The texts as the clients know them, written out independently of the table.
const std::map<int32_t, std::string> kKnownTexts = {
    {0, "No error"},
    {-10, "Network not loaded"},
    {-12, "The source holds no objects"},
    {-13, "Invalid shapefile"},
    {-14, "Too many links at one node (no more than 1900)"},
    {-15, "Wrong version code in network file"},
    {-16, "Function not available in turnmode"},
    {-17, "CGF file is password protected"},
    {-18, "Function only available in turnmode"},
    {-19, "External ID not open - see externIDopen"},
    {-20, "Field name not found in file"},
    {-21, "Field is not of type number/decimal 11.3"},
    {-22, "Field is not numerical"},
    {-30, "Number out of bounds"},
    {-31, "Could not load network: wrong path, file not found etc."},
    {-32, "File could not be found, opened, created etc"},
    {-33, "Node2 / link2 not found"},
    {-34, "No node index created"},
    {-35, "Route not ready"},
    {-36, "Route index out of bounds"},
    {-37, "No results calculated"},
    {-38, "Nodes in subnet or node=0"},
    {-39, "Function ExtraVarCreate has not been called"},
    {-40, "General error"},
    {-41, "Out of memory"},
    {-42, "Internal error"},
    {-44, "No spatial index found (spatialindex.bin)"},
    {-45, "No link found"},
    {-46, "No coordinate file found (coord3.bin)"},
    {-47, "Not possible with encrypted files"},
    {-48, "Road file is already open"},
    {-49, "Road file is not open"},
    {-50, "Cancelled by user"},
    {-51, "Number of records in file do not match network"},
    {-52, "The network contains subnets"},
    {-53, "(Not implemented yet)"},
    {-54, "No solution found, increase factor in function CPP"},
    {-55, "One or more nodes or locations are not defined in list"},
    {-56, "Only shortest or fastest route can be processed with this function"},
    {-57, "Function VRPcreate has not been called"},
    {-58, "VRP solution not possible - limits too tight"},
    {-59, "Isochrone steps too big - no output"},
    {-60, "Limit files has wrong size"},
    {-61, "Invalid 'lambda' parameter"},
    {-62, "Coordinate not within valid window"},
    {-63, "Call hierarchyload first"},
    {-64, "Call SetLinkResult first"},
};

// Comparing whole maps catches a missing row, an additional row and a changed text alike. A number
// entered twice would collapse into one entry here, but then the name test below fails, because
// ResultName can return just one of two different names.
TEST(ResultCodes, TableHoldsTheKnownTextsAndNoOthers) {
  std::map<int32_t, std::string> table;
  for (const TResultCode& c : kResultCodes) table[c.code] = std::string(c.text);
  EXPECT_EQ(table, kKnownTexts);
}

// The range covers the known codes from 0 down to -64, the gaps between them such as -11 and -43,
// and positive numbers, which have no text.
TEST(ResultCodes, TextOfEveryNumber) {
  for (int32_t code = -200; code <= 200; ++code) {
    const auto known = kKnownTexts.find(code);
    EXPECT_EQ(ResultText(code), known == kKnownTexts.end() ? "Not defined" : known->second) << code;
  }
  // The ends of the type matter for a lookup that computes with the code: INT32_MIN, for one, has
  // no positive counterpart in 32 bits.
  EXPECT_EQ(ResultText(INT32_MIN), "Not defined");
  EXPECT_EQ(ResultText(INT32_MAX), "Not defined");
}

// The hand-written pairs tie constants to the spelling of their names; the loop over the table
// then checks every row, including those without a pair here.
TEST(ResultCodes, NamesAreUniqueAndLeadBackToTheirNumbers) {
  const struct {
    int32_t constant;
    const char* name;
  } cases[] = {
      {err::NoError, "NoError"},           {err::NotLoaded, "NotLoaded"}, {err::NoObjects, "NoObjects"},
      {err::LoadFailed, "LoadFailed"},     {err::FileError, "FileError"}, {err::Cancelled, "Cancelled"},
      {err::NoLinkResult, "NoLinkResult"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResultName(c.constant), c.name);
  std::set<std::string> names;
  for (const TResultCode& c : kResultCodes) {
    // insert reports false for a name already present, so a second row of the same name fails at
    // that row.
    EXPECT_TRUE(names.insert(std::string(c.name)).second) << c.name;
    // Goes from the number back to the name, so a row hidden behind another of the same number is
    // noticed.
    EXPECT_EQ(ResultName(c.code), c.name);
  }
  // An unknown number has an empty name, unlike its text, which is "Not defined". -11 lies in the
  // gap between -10 and -12, and 1 lies above the table's highest code, 0.
  EXPECT_EQ(ResultName(-11), "");
  EXPECT_EQ(ResultName(1), "");
}

// Usable where only constant expressions are allowed (switch labels, static checks).
static_assert(ResultText(err::Cancelled) == "Cancelled by user");
// Fixes three constants to literal numbers, so renumbering one stops the build. The name pairs
// above would not notice if a constant and its row moved together.
static_assert(err::NoObjects == -12 && err::LoadFailed == -31 && err::NoLinkResult == -64);

}  // namespace
