// Coordinate units and CoordSys clauses: names, the documented cases on synthetic headers, and MIF,
// TAB and .prj files made by GDAL's ogr2ogr (tests/builder/data/coordsys/make.sh).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "builder/qxcoordsys.h"
#include "builder/qxdatfile.h"
#include "engine/qxinout.h"
#include "qxtest.h"

using namespace qx;
using namespace qx::builder;

namespace {

std::string Fixture(const std::string& name) { return qxtest::SourcePath("tests/builder/data/coordsys/" + name); }

// Returns the whole first line that contains "CoordSys", matched with exact case. Without such a
// line the result is empty, which gives no tokens and fails the size check in the fixture test.
std::string MifCoordSys(const std::string& path) {
  TStringsFileStream lines(path);
  while (!lines.Eof()) {
    const std::string l = lines.ReadLine();
    if (l.find("CoordSys") != std::string::npos) return l;
  }
  return {};
}

// Tokens of a clause: words and numbers, separated by blanks, commas and brackets.
std::vector<std::string> Tokens(const std::string& clause) {
  std::vector<std::string> t;
  std::string cur;
  for (char c : clause) {
    if (c == ' ' || c == ',' || c == '(' || c == ')') {
      // Empty pieces are dropped, so ", " or ") (" counts as one separator. A quoted name with a
      // blank is split too: "survey ft" becomes two tokens, which is harmless when both sides pass
      // through here.
      if (!cur.empty()) t.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) t.push_back(cur);
  return t;
}

// Numbers are compared by value, so 500000 and 500000.0 match; anything that does not parse to its
// end, such as a quoted unit, is compared as text.
bool SameToken(const std::string& a, const std::string& b) {
  char* ea;
  char* eb;
  const double va = std::strtod(a.c_str(), &ea), vb = std::strtod(b.c_str(), &eb);
  // The empty checks are needed because strtod stops at the terminator of an empty string, which
  // would pass as a number. The tolerance is relative above 1 and absolute below it: 5e-7 for a
  // value of 500000, 1e-12 for 0.9996.
  if (*ea == 0 && *eb == 0 && !a.empty() && !b.empty()) return std::fabs(va - vb) <= 1e-12 * std::max(1.0, std::fabs(va));
  return a == b;
}

// A .MAP header of 512 bytes with the fields the clause is made of.
struct Header {
  // The defaults describe projection 1 on datum 104, so a test sets only the fields it is about.
  uint8_t precision = 3, quadrant = 1, projection = 1, ellipsoid = 28, unit = 7;
  uint16_t datum = 104;
  double scale[2] = {1e6, 1e6}, displacement[2] = {0, 0};
  double params[6] = {0, 0, 0, 0, 0, 0};
  double shifts[3] = {0, 0, 0};
  double datumParams[5] = {0, 0, 0, 0, 0};

  // Each call overwrites the same h.map in `dir`, so a header must be read before the next one is
  // written.
  std::string Write(const qxtest::TempDir& dir) const {
    std::vector<uint8_t> b(1024, 0);
    b[352] = precision;
    b[353] = quadrant;
    qxtest::Put<uint16_t>(b, 362, datum);
    b[365] = projection;
    b[366] = ellipsoid;
    b[367] = unit;
    qxtest::Put(b, 368, scale[0]);
    qxtest::Put(b, 376, scale[1]);
    qxtest::Put(b, 384, displacement[0]);
    qxtest::Put(b, 392, displacement[1]);
    // The arrays lie back to back: six parameters from 400, three shifts from 448, five datum
    // values from 472 up to 512. The first shift therefore sits where a seventh projection
    // parameter would be.
    for (int i = 0; i < 6; ++i) qxtest::Put(b, 400 + 8 * static_cast<size_t>(i), params[i]);
    for (int i = 0; i < 3; ++i) qxtest::Put(b, 448 + 8 * static_cast<size_t>(i), shifts[i]);
    for (int i = 0; i < 5; ++i) qxtest::Put(b, 472 + 8 * static_cast<size_t>(i), datumParams[i]);
    const std::string path = dir.File("h.map");
    qxtest::WriteBytes(path, b);
    return path;
  }
};

std::string Clause(const std::string& path) {
  platform::ReadFile f;
  // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns a string.
  EXPECT_TRUE(f.Open(path));
  std::string c;
  CoordSysFromMAP(f, c);
  return c;
}

}  // namespace

TEST(CoordinateUnits, Names) {
  struct Case {
    int32_t code;
    const char* longName;
    const char* mapInfo;
  } cases[] = {{0, "Miles", "\"mi\""},         {1, "Km", "\"km\""},           {2, "Inch", "\"in\""},
               {3, "Feet", "\"ft\""},          {4, "Yard", "\"yd\""},         {5, "mm", "\"mm\""},
               {6, "cm", "\"cm\""},            {7, "Meter", "\"m\""},         {8, "Survey Feet", "\"ft\""},
               {9, "Nautical miles", "\"nmi\""}, {10, "Latitude/Longitude", "keep"}, {11, "Link", "\"link\""},
               {12, "Chain", "\"chain\""},     {13, "Rod", "\"rod\""},        {14, "dm", "\"dm\""},
               {15, "Point", "\"point\""},     {128 + 7, "Meter", "\"m\""}};
  for (const Case& c : cases) {
    // "keep" shows whether the function wrote to its argument. Code 10 has a long name but no
    // MapInfo name, so the second string must come back untouched; 128 + 7 must give the same
    // names as 7.
    std::string a = "keep", b = "keep";
    UnitLongName(c.code, a);
    MapInfoUnitName(c.code, b);
    EXPECT_EQ(a, c.longName) << c.code;
    EXPECT_EQ(b, c.mapInfo) << c.code;
  }
  std::string n = "keep";
  UnitLongName(16, n);
  EXPECT_EQ(n, "keep");
  // These codes are numbered differently from the ones above: link is 30 here and 11 there, and 8
  // gives "survey ft" instead of "ft".
  struct MapUnit {
    int32_t unit;
    const char* name;
  } mapUnits[] = {{0, "\"mi\""}, {7, "\"m\""}, {8, "\"survey ft\""}, {9, "\"nmi\""},
                  {30, "\"link\""}, {31, "\"chain\""}, {32, "\"rod\""}, {13, "keep"}, {10, "keep"}};
  for (const MapUnit& m : mapUnits) {
    std::string s = "keep";
    MapUnitName(m.unit, s);
    EXPECT_EQ(s, m.name) << m.unit;
  }
  struct Name {
    const char* name;
    int16_t code;
  } names[] = {{"km", 1},   {"MI", 0},    {"in", 2},        {"ft", 3},   {"yd", 4},   {"mm", 5},  {"cm", 6},
               {"m", 7},    {"Survey ft", 8}, {"nmi", 9},   {"link", 11}, {"chain", 12}, {"rod", 13}, {"usft", 0}, {"", 0}};
  // A name that is not known, and an empty one, give 0, which is also the code of miles, so the
  // caller cannot tell these cases apart.
  for (const Name& c : names) EXPECT_EQ(UnitCodeFromName(c.name), c.code) << c.name;
  EXPECT_EQ(BoundsText(-1.5, 2, 3e20, -0.25), "Bounds (-1.5, 2) (3E20, -0.25)");
}

TEST(CoordinateUnits, FromMifHeaders) {
  qxtest::TempDir tmp;
  // Projection 1 gives 10 although the clause names no unit. The keyword may be in lower case, the
  // first of two clauses decides, and a file without a clause before Data gives -1 even if the
  // word turns up later.
  struct Case {
    const char* text;
    int16_t unit;
  } cases[] = {
      {"Version 300\nCoordSys Earth Projection 1, 104\nColumns 1\n  a Integer\nData\n", 10},
      {"Version 300\ncoordsys NonEarth Units \"m\" Bounds (0, 0) (1, 1)\nData\n", 7},
      {"CoordSys NonEarth Units \"usft\" Bounds (0, 0) (1, 1)\nData\n", 0},
      {"CoordSys Earth Projection 3, 74, \"survey ft\", -74, 40\r\nData\r\n", 8},
      {"Version 300\nColumns 1\n  a Integer\nData\nText \"CoordSys\"\n", -1},
      {"CoordSys Earth Projection 8, 79, \"m\", -2\nCoordSys Earth Projection 1, 104\nData\n", 7},
  };
  for (const Case& c : cases) {
    qxtest::WriteText(tmp.File("a.mif"), c.text);
    EXPECT_EQ(UnitFromMIF(tmp.File("a.mif")), c.unit) << c.text;
  }
  EXPECT_EQ(UnitFromMIF(tmp.File("missing.mif")), -1);
}

TEST(CoordinateUnits, FromPrjTexts) {
  qxtest::TempDir tmp;
  // In a projected system the unit of the nested GEOGCS must not win: the second row holds both
  // Degree and Meter and gives 7. Names must be among the known ones, so Foot_US gives 3 while
  // plain Foot gives -1.
  struct Case {
    const char* text;
    int16_t unit;
  } cases[] = {
      {"GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\"],UNIT[\"Degree\",0.017453]]", 10},
      {"PROJCS[\"x\",GEOGCS[\"g\",UNIT[\"Degree\",0.0174]],PROJECTION[\"Transverse_Mercator\"],UNIT[\"Meter\",1.0]]", 7},
      {"PROJCS[\"x\",UNIT[\"Foot_US\",0.3048006096012192]]", 3},
      {"PROJCS[\"x\",UNIT[\"Foot_Gold_Coast\",0.3047997]]", 3},
      {"PROJCS[\"x\",UNIT[\"Link_Clarke\",0.201166195164]]", 11},
      {"PROJCS[\"x\",UNIT[\"Yard_Sears\",0.914398]]", 4},
      {"PROJCS[\"x\",UNIT[\"Yard_Indian\",0.914398]]", 4},
      {"PROJCS[\"x\",UNIT[\"Foot\",0.3048]]", -1},
      {"PROJCS[\"x\"]", -1},
      {"GEOGCS[\"g\",UNIT[\"Degree\",0.0174]]\nUNIT[\"Meter\",1]", 10},  // only the first line counts
  };
  for (const Case& c : cases) {
    qxtest::WriteText(tmp.File("a.prj"), c.text);
    EXPECT_EQ(UnitFromPrj(tmp.File("a.prj")), c.unit) << c.text;
  }
  EXPECT_EQ(UnitFromPrj(tmp.File("missing.prj")), -1);
}

TEST(CoordinateUnits, FromMapHeaders) {
  qxtest::TempDir tmp;
  // Projection 1 gives 10 whatever the unit byte says, here 13. Otherwise the unit byte is
  // translated, for example 30 to 11 and 32 to 13, and bytes without a counterpart, 10 and 33,
  // give -1.
  struct Case {
    uint8_t projection, unit;
    int16_t expected;
  } cases[] = {{1, 13, 10}, {8, 7, 7}, {8, 0, 0}, {3, 8, 8}, {8, 9, 9}, {0, 30, 11}, {8, 32, 13}, {8, 10, -1}, {8, 33, -1}};
  for (const Case& c : cases) {
    Header h;
    h.projection = c.projection;
    h.unit = c.unit;
    EXPECT_EQ(UnitFromMAP(h.Write(tmp)), c.expected) << int(c.projection) << " " << int(c.unit);
  }
  // The projection and unit bytes, at 365 and 367, lie beyond these 100 bytes. A short file has
  // its own result, -10, whereas a missing one throws instead of returning -1 as the MIF and .prj
  // readers do.
  qxtest::WriteBytes(tmp.File("short.map"), std::vector<uint8_t>(100, 0));
  EXPECT_EQ(UnitFromMAP(tmp.File("short.map")), -10);
  EXPECT_THROW(UnitFromMAP(tmp.File("missing.map")), EStreamError);
}

TEST(CoordSysFromMap, ClausesOfSyntheticHeaders) {
  qxtest::TempDir tmp;
  {
    // Datum 0 with all shifts 0 on ellipsoid 28: the first row, datum 104.
    Header h;
    h.projection = 8;
    h.datum = 0;
    h.params[0] = 9;
    h.params[1] = 0;
    h.params[2] = 0.9996;
    h.params[3] = 500000;
    h.params[4] = 0;
    h.scale[0] = h.scale[1] = 100;
    h.displacement[0] = 5e7;
    h.displacement[1] = -1e8;
    // Bounds are the limits of plus and minus 1e9 file units turned into coordinates by (limit -
    // displacement) / scale. In x, (-1e9 - 5e7) / 100 is -10500000 and (1e9 - 5e7) / 100 is
    // 9500000; in y, the displacement of -1e8 gives -9000000 and 11000000.
    EXPECT_EQ(Clause(h.Write(tmp)),
              "CoordSys Earth Projection 8, 104, \"m\", 9, 0, 0.9996, 500000, 0 Bounds (-10500000, -9000000) (9500000, 11000000)");
  }
  {
    // Latitude/longitude: Bounds only with precision 8.
    Header h;
    // The default precision is 3, so no Bounds follow. With 8 and a scale of 1e7 below, 1e9 / 1e7
    // gives the limits of 100.
    EXPECT_EQ(Clause(h.Write(tmp)), "CoordSys Earth Projection 1, 104");
    h.precision = 8;
    h.scale[0] = h.scale[1] = 1e7;
    EXPECT_EQ(Clause(h.Write(tmp)), "CoordSys Earth Projection 1, 104 Bounds (-100, -100) (100, 100)");
  }
  {
    // A datum that the table does not hold: 999 with the shifts, 9999 with the five parameters.
    Header h;
    h.datum = 0;
    h.ellipsoid = 4;
    h.shifts[0] = 1.5;
    h.shifts[1] = -2;
    h.shifts[2] = 3;
    EXPECT_EQ(Clause(h.Write(tmp)), "CoordSys Earth Projection 1, 999, 4, 1.5, -2, 3");
    // The same header carries on through this block. One nonzero datum value is enough to switch
    // from 999 to 9999, and then all five are written, zeros included.
    h.datumParams[4] = 2.5;
    EXPECT_EQ(Clause(h.Write(tmp)), "CoordSys Earth Projection 1, 9999, 4, 1.5, -2, 3, 0, 0, 0, 0, 2.5");
    // OSGB 36 by its shifts on the Airy ellipsoid.
    h.ellipsoid = 9;
    h.shifts[0] = 375;
    h.shifts[1] = -111;
    h.shifts[2] = 431;
    // Clears the 2.5 left by the 9999 case, so that only the ellipsoid and the three shifts
    // identify the datum.
    h.datumParams[4] = 0;
    EXPECT_EQ(Clause(h.Write(tmp)), "CoordSys Earth Projection 1, 79");
    // The first of the two rows of datum 62.
    h.ellipsoid = 7;
    h.shifts[0] = -8;
    h.shifts[1] = 160;
    h.shifts[2] = 176;
    EXPECT_EQ(Clause(h.Write(tmp)), "CoordSys Earth Projection 1, 62");
  }
  {
    // Non-earth with quadrant 3: both axes turn round.
    Header h;
    h.projection = 0;
    h.unit = 31;
    h.quadrant = 3;
    h.scale[0] = h.scale[1] = 10;
    // The limits are 1e9 / 10 = 100000000 with their signs swapped, so the first corner holds the
    // larger values.
    EXPECT_EQ(Clause(h.Write(tmp)), "CoordSys NonEarth Units \"chain\" Bounds (100000000, 100000000) (-100000000, -100000000)");
  }
  {
    // The count of projection parameters follows the projection (35 takes a seventh).
    struct Count {
      uint8_t projection;
      int params;
    } counts[] = {{10, 1}, {2, 2}, {4, 3}, {18, 4}, {20, 5}, {3, 6}, {35, 7}, {40, 0}};
    for (const Count& c : counts) {
      Header h;
      h.projection = c.projection;
      for (int i = 0; i < 6; ++i) h.params[i] = i + 1;
      h.shifts[0] = 7;  // the seventh value of projection 35
      // With the datum given by number, the nonzero shift adds no datum values to the clause and
      // the token count depends on the projection alone.
      h.datum = 104;
      const auto t = Tokens(Clause(h.Write(tmp)));
      // CoordSys Earth Projection P D "m" params... Bounds 4 numbers
      EXPECT_EQ(static_cast<int>(t.size()) - 6 - 5, c.params) << int(c.projection);
    }
  }
}

TEST(CoordSysFromMap, DatumTableRows) {
  const auto& t = DatumTable();
  // An ASSERT, since the fixed indexes below, and those counted from the end, need the rows to
  // exist.
  ASSERT_GE(t.size(), 179u);
  EXPECT_EQ(t[0].Datum, 104);
  EXPECT_EQ(t[0].Ellipsoid, 28);
  EXPECT_EQ(t[1].Datum, 74);
  EXPECT_EQ(t[2].Datum, 0);
  EXPECT_EQ(t[2].Ellipsoid, 29);
  EXPECT_EQ(t[3].Datum, 1);
  EXPECT_EQ(t[3].Values[0], -162);
  EXPECT_EQ(t[4].Datum, 2);
  EXPECT_EQ(t[4].Values[1], -163);
  const TDatumRow& last = t.back();
  EXPECT_EQ(last.Datum, 1022);
  EXPECT_EQ(last.Ellipsoid, 6);
  EXPECT_EQ(last.Values[6], 3.9904);
  const TDatumRow& r1020 = t[t.size() - 3];
  EXPECT_EQ(r1020.Datum, 1020);
  EXPECT_EQ(r1020.Values[7], -17.666666666667);
  // Rows 4 on ascend by datum number.
  for (size_t i = 4; i < t.size(); ++i) EXPECT_LE(t[i - 1].Datum, t[i].Datum) << i;
}

TEST(CoordSysFromMap, FilesMadeByOgr2ogr) {
  struct Case {
    const char* name;
    int16_t mifUnit, prjUnit, mapUnit;
    double bounds[4];  // as given to ogr2ogr; all zero: no Bounds expected
  } cases[] = {
      {"epsg4326", 10, 10, 10, {0, 0, 0, 0}},
      {"epsg27700", 7, 7, 7, {-1000000, -2000000, 3000000, 4000000}},
      {"epsg32632", 7, 7, 7, {-500000, -1000000, 1500000, 10000000}},
      // GDAL names the unit of this .prj "US survey foot", which is none of the names the
      // detection knows ("Foot_US" is): not determined.
      {"epsg2263", 8, -1, 8, {-1000000, -2000000, 4000000, 3000000}},
      {"nonearth", 7, 7, 7, {0, -50, 1000, 950}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = c.name;
    EXPECT_EQ(UnitFromMIF(Fixture(base + ".mif")), c.mifUnit);
    EXPECT_EQ(UnitFromPrj(Fixture(base + ".prj")), c.prjUnit);
    EXPECT_EQ(UnitFromMAP(Fixture(base + ".map")), c.mapUnit);
    const std::string clause = Clause(Fixture(base + ".map"));
    const std::string mif = MifCoordSys(Fixture(base + ".mif"));
    const size_t bounds = clause.find(" Bounds");
    // Without Bounds the position is npos and substr keeps the whole clause. The MIF line is not
    // cut, so it has to hold the same tokens as the clause up to its Bounds.
    const auto ours = Tokens(clause.substr(0, bounds)), theirs = Tokens(mif);
    ASSERT_EQ(ours.size(), theirs.size()) << clause << " | " << mif;
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_TRUE(SameToken(ours[i], theirs[i])) << clause << " | " << mif;
    // The third value is the upper x limit, which is nonzero in each row that expects Bounds, so
    // it alone can mark the row without them.
    if (c.bounds[2] == 0) {
      EXPECT_EQ(bounds, std::string::npos) << clause;
      continue;
    }
    // Stops here because substr would throw if the position were npos.
    ASSERT_NE(bounds, std::string::npos) << clause;
    const auto b = Tokens(clause.substr(bounds));
    ASSERT_EQ(b.size(), 5u);
    // File units are rounded, so the tolerance grows with the larger side of the box: 0.001 for
    // the non-earth layer with its side of 1000, and 6 for epsg27700 with its side of 6000000.
    const double span = std::max(c.bounds[2] - c.bounds[0], c.bounds[3] - c.bounds[1]);
    // Token 0 is the word Bounds itself, hence the + 1.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(std::stod(b[static_cast<size_t>(i) + 1]), c.bounds[i], span * 1e-6) << clause;
  }
}
