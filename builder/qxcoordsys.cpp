/*
 * Finds the coordinate unit of a source layer and builds the MapInfo CoordSys clause of a .MAP
 * header. The three unit readers scan a MIF header, a .prj line or two header bytes and end in the
 * same small unit codes, which the name functions turn into text. The clause builder reads header
 * fields at fixed offsets, looks the datum up in a constant table, appends unit and projection
 * parameters, and derives the bounds from the coordinate transform it also returns. Nothing is
 * kept between calls.
 */
#include "common/qxascii.h"
#include "builder/qxcoordsys.h"

#include <cmath>

#include "builder/qxdatfile.h"
#include "gis/qxgiswriter.h"
#include "engine/qxinout.h"

namespace qx::builder {

namespace {

using ascii::Upper;

using ascii::Lower;

using ascii::Trim;

// Numbers of clauses and reports: 15 significant digits, '.' whatever the locale.
std::string Num(double v) { return GISFloatToStr(v); }

// MapInfo's datum definitions. Rows 1 to 3 come first (WGS 84, NAD 83 and MapInfo's datum 0);
// the rest follow in ascending datum number. The values were taken from the MapInfo datum list
// of GDAL's MITAB driver (ogr/ogrsf_frmts/mitab/mitab_spatialref.cpp, MIT licence, copyright
// Frank Warmerdam and Daniel Morissette) without its names; datums 1021 and 1022 are MapInfo's
// later definitions.
const std::vector<TDatumRow> kDatums = {
    {104, 28, {0, 0, 0, 0, 0, 0, 0, 0}},
    {74, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {0, 29, {0, 0, 0, 0, 0, 0, 0, 0}},
    {1, 6, {-162, -12, 206, 0, 0, 0, 0, 0}},
    {2, 3, {-43, -163, 45, 0, 0, 0, 0, 0}},
    {3, 4, {-150, -251, -2, 0, 0, 0, 0, 0}},
    {4, 2, {-491, -22, 435, 0, 0, 0, 0, 0}},
    {5, 15, {-143, -90, -294, 0, 0, 0, 0, 0}},
    {6, 6, {-160, -8, -300, 0, 0, 0, 0, 0}},
    {7, 4, {-207, 107, 52, 0, 0, 0, 0, 0}},
    {8, 4, {145, 75, -272, 0, 0, 0, 0, 0}},
    {9, 4, {114, -116, -333, 0, 0, 0, 0, 0}},
    {10, 4, {-320, 550, -494, 0, 0, 0, 0, 0}},
    {11, 4, {124, -234, -25, 0, 0, 0, 0, 0}},
    {12, 2, {-133, -48, 148, 0, 0, 0, 0, 0}},
    {13, 2, {-134, -48, 149, 0, 0, 0, 0, 0}},
    {14, 4, {-127, -769, 472, 0, 0, 0, 0, 0}},
    {15, 7, {-73, 213, 296, 0, 0, 0, 0, 0}},
    {16, 4, {307, 304, -318, 0, 0, 0, 0, 0}},
    {17, 4, {-148, 136, 90, 0, 0, 0, 0, 0}},
    {18, 4, {298, -304, -375, 0, 0, 0, 0, 0}},
    {19, 6, {-136, -108, -292, 0, 0, 0, 0, 0}},
    {20, 7, {-2, 150, 181, 0, 0, 0, 0, 0}},
    {21, 6, {-263, 6, 431, 0, 0, 0, 0, 0}},
    {22, 4, {175, -38, 113, 0, 0, 0, 0, 0}},
    {23, 4, {-134, 229, -29, 0, 0, 0, 0, 0}},
    {24, 4, {-206, 172, -6, 0, 0, 0, 0, 0}},
    {25, 10, {-377, 681, -50, 0, 0, 0, 0, 0}},
    {26, 4, {230, -199, -752, 0, 0, 0, 0, 0}},
    {27, 4, {211, 147, 111, 0, 0, 0, 0, 0}},
    {28, 4, {-87, -98, -121, 0, 0, 0, 0, 0}},
    {29, 4, {-86, -98, -119, 0, 0, 0, 0, 0}},
    {30, 4, {-133, -321, 50, 0, 0, 0, 0, 0}},
    {31, 4, {84, -22, 209, 0, 0, 0, 0, 0}},
    {32, 21, {0, 0, 0, 0, 0, 0, 0, 0}},
    {33, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {34, 7, {-100, -248, 259, 0, 0, 0, 0, 0}},
    {35, 4, {252, -209, -751, 0, 0, 0, 0, 0}},
    {36, 4, {16, 196, 93, 0, 0, 0, 0, 0}},
    {37, 4, {-73, 46, -86, 0, 0, 0, 0, 0}},
    {38, 4, {-156, -271, -189, 0, 0, 0, 0, 0}},
    {39, 4, {-634, -549, -201, 0, 0, 0, 0, 0}},
    {40, 11, {214, 836, 303, 0, 0, 0, 0, 0}},
    {41, 11, {289, 734, 257, 0, 0, 0, 0, 0}},
    {42, 13, {506, -122, 611, 0, 0, 0, 0, 0}},
    {43, 4, {208, -435, -229, 0, 0, 0, 0, 0}},
    {44, 4, {191, -77, -204, 0, 0, 0, 0, 0}},
    {45, 11, {-97, 787, 86, 0, 0, 0, 0, 0}},
    {46, 4, {145, -187, 103, 0, 0, 0, 0, 0}},
    {47, 17, {-11, 851, 5, 0, 0, 0, 0, 0}},
    {48, 7, {42, 124, 147, 0, 0, 0, 0, 0}},
    {49, 6, {-90, 40, 88, 0, 0, 0, 0, 0}},
    {50, 7, {-133, -77, -51, 0, 0, 0, 0, 0}},
    {51, 7, {-133, -79, -72, 0, 0, 0, 0, 0}},
    {52, 6, {41, -220, -134, 0, 0, 0, 0, 0}},
    {53, 4, {-289, -124, 60, 0, 0, 0, 0, 0}},
    {54, 10, {639, 405, 60, 0, 0, 0, 0, 0}},
    {55, 16, {31, 146, 47, 0, 0, 0, 0, 0}},
    {56, 4, {912, -58, 1227, 0, 0, 0, 0, 0}},
    {57, 6, {-92, -93, 122, 0, 0, 0, 0, 0}},
    {58, 6, {-247, -148, 369, 0, 0, 0, 0, 0}},
    {59, 6, {-249, -156, 381, 0, 0, 0, 0, 0}},
    {60, 6, {-231, -196, 482, 0, 0, 0, 0, 0}},
    {61, 4, {-2, 374, 172, 0, 0, 0, 0, 0}},
    {62, 7, {-8, 160, 176, 0, 0, 0, 0, 0}},
    {62, 7, {-8, 160, 176, 0, 0, 0, 0, 0}},
    {63, 7, {-5, 135, 172, 0, 0, 0, 0, 0}},
    {64, 7, {-4, 154, 178, 0, 0, 0, 0, 0}},
    {65, 7, {1, 140, 165, 0, 0, 0, 0, 0}},
    {66, 7, {-10, 158, 187, 0, 0, 0, 0, 0}},
    {67, 7, {0, 125, 201, 0, 0, 0, 0, 0}},
    {68, 7, {-7, 152, 178, 0, 0, 0, 0, 0}},
    {69, 7, {0, 125, 194, 0, 0, 0, 0, 0}},
    {70, 7, {-9, 152, 178, 0, 0, 0, 0, 0}},
    {71, 7, {11, 114, 195, 0, 0, 0, 0, 0}},
    {72, 7, {-12, 130, 190, 0, 0, 0, 0, 0}},
    {73, 8, {-8, 160, 176, 0, 0, 0, 0, 0}},
    {75, 4, {-425, -169, 81, 0, 0, 0, 0, 0}},
    {76, 22, {-130, 110, -13, 0, 0, 0, 0, 0}},
    {77, 7, {61, -285, -181, 0, 0, 0, 0, 0}},
    {78, 6, {-346, -1, 224, 0, 0, 0, 0, 0}},
    {79, 9, {375, -111, 431, 0, 0, 0, 0, 0}},
    {80, 4, {-307, -92, 127, 0, 0, 0, 0, 0}},
    {81, 4, {185, 165, 42, 0, 0, 0, 0, 0}},
    {82, 4, {-288, 175, -376, 0, 0, 0, 0, 0}},
    {83, 7, {11, 72, -101, 0, 0, 0, 0, 0}},
    {84, 4, {-128, -283, 22, 0, 0, 0, 0, 0}},
    {85, 4, {164, 138, -189, 0, 0, 0, 0, 0}},
    {86, 4, {94, -948, -1262, 0, 0, 0, 0, 0}},
    {87, 4, {-225, -65, 9, 0, 0, 0, 0, 0}},
    {88, 4, {170, 42, 84, 0, 0, 0, 0, 0}},
    {89, 4, {-203, 141, 53, 0, 0, 0, 0, 0}},
    {90, 4, {-355, 16, 74, 0, 0, 0, 0, 0}},
    {91, 14, {616, 97, -251, 0, 0, 0, 0, 0}},
    {92, 24, {-57, 1, -41, 0, 0, 0, 0, 0}},
    {93, 19, {7, -10, -26, 0, 0, 0, 0, 0}},
    {94, 4, {-499, -249, 314, 0, 0, 0, 0, 0}},
    {95, 4, {-104, 167, -38, 0, 0, 0, 0, 0}},
    {96, 11, {-689, 691, -46, 0, 0, 0, 0, 0}},
    {97, 10, {-128, 481, 664, 0, 0, 0, 0, 0}},
    {98, 4, {-632, 438, -609, 0, 0, 0, 0, 0}},
    {99, 6, {51, 391, -36, 0, 0, 0, 0, 0}},
    {100, 23, {101, 52, -39, 0, 0, 0, 0, 0}},
    {101, 26, {0, 0, 0, 0, 0, 0, 0, 0}},
    {102, 27, {0, 0, 0, 0, 0, 0, 0, 0}},
    {103, 1, {0, 8, 10, 0, 0, 0, 0, 0}},
    {104, 28, {0, 0, 0, 0, 0, 0, 0, 0}},
    {105, 4, {-155, 171, 37, 0, 0, 0, 0, 0}},
    {106, 4, {-265, 120, -358, 0, 0, 0, 0, 0}},
    {107, 30, {-168, -60, 320, 0, 0, 0, 0, 0}},
    {108, 4, {-83, -96, -113, 0, 0, 0, 0, 0}},
    {109, 10, {593, 26, 478, 0, 0, 0, 0, 0}},
    {110, 4, {81, 120, 129, 0, 0, 0, 0, 0}},
    {111, 1, {-1, 15, 1, 0, 0, 0, 0, 0}},
    {112, 10, {498, -36, 568, 0, 0, 0, 0, 0}},
    {113, 4, {-303, -62, 105, 0, 0, 0, 0, 0}},
    {114, 4, {-223, 110, 37, 0, 0, 0, 0, 0}},
    {115, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {116, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {117, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {118, 7, {-115, 118, 426, 0, 0, 0, 0, 0}},
    {119, 6, {-270, 13, 62, 0, 0, 0, 0, 0}},
    {120, 6, {-79, -129, 145, 0, 0, 0, 0, 0}},
    {121, 10, {-384, 664, -48, 0, 0, 0, 0, 0}},
    {122, 10, {374, 150, 588, 0, 0, 0, 0, 0}},
    {123, 6, {-83, 37, 124, 0, 0, 0, 0, 0}},
    {124, 6, {260, 12, -147, 0, 0, 0, 0, 0}},
    {125, 6, {-7, 215, 225, 0, 0, 0, 0, 0}},
    {126, 4, {-104, 167, -38, 0, 0, 0, 0, 0}},
    {127, 4, {-333, -222, 114, 0, 0, 0, 0, 0}},
    {128, 10, {682, -203, 480, 0, 0, 0, 0, 0}},
    {129, 50, {283, 682, 231, 0, 0, 0, 0, 0}},
    {130, 11, {217, 823, 299, 0, 0, 0, 0, 0}},
    {131, 11, {198, 881, 317, 0, 0, 0, 0, 0}},
    {132, 11, {210, 814, 289, 0, 0, 0, 0, 0}},
    {133, 4, {-24, -15, 5, 0, 0, 0, 0, 0}},
    {134, 4, {-794, 119, -298, 0, 0, 0, 0, 0}},
    {135, 4, {647, 1777, -1124, 0, 0, 0, 0, 0}},
    {136, 6, {-130, 29, 364, 0, 0, 0, 0, 0}},
    {137, 6, {174, 359, 365, 0, 0, 0, 0, 0}},
    {138, 6, {-74, -130, 42, 0, 0, 0, 0, 0}},
    {139, 6, {-186, -93, 310, 0, 0, 0, 0, 0}},
    {140, 4, {-425, -169, 81, 0, 0, 0, 0, 0}},
    {141, 6, {-106, -129, 165, 0, 0, 0, 0, 0}},
    {142, 6, {-148, 51, -291, 0, 0, 0, 0, 0}},
    {143, 4, {-499, -249, 314, 0, 0, 0, 0, 0}},
    {144, 4, {-289, -124, 60, 0, 0, 0, 0, 0}},
    {145, 6, {-88, 4, 101, 0, 0, 0, 0, 0}},
    {146, 10, {589, 76, 480, 0, 0, 0, 0, 0}},
    {147, 4, {-189, -242, -91, 0, 0, 0, 0, 0}},
    {148, 6, {-73, -247, 227, 0, 0, 0, 0, 0}},
    {149, 6, {-123, -206, 219, 0, 0, 0, 0, 0}},
    {150, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {151, 51, {0, 0, 0, 0, 0, 0, 0, 0}},
    {152, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {157, 54, {0, 0, 0, 0, 0, 0, 0, 0}},
    {1000, 10, {582, 105, 414, -1.04, -0.35, 3.08, 8.3, 0}},
    {1001, 3, {24, -123, -94, -0.02, 0.25, 0.13, 1.1, 0}},
    {1002, 30, {-168, -60, 320, 0, 0, 0, 0, 2.337229166667}},
    {1003, 10, {660.077, 13.551, 369.344, 0.804816, 0.577692, 0.952236, 5.66, 0}},
    {1004, 21, {-56, 75.77, 15.31, -0.37, -0.2, -0.21, -1.01, 0}},
    {1005, 28, {-134.73, -110.92, -292.66, 0, 0, 0, 1, 0}},
    {1006, 2, {-117.763, -51.51, 139.061, -0.292, -0.443, -0.277, -0.191, 0}},
    {1007, 2, {-129.193, -41.212, 130.73, -0.246, -0.374, -0.329, -2.955, 0}},
    {1008, 2, {-120.271, -64.543, 161.632, -0.2175, 0.0672, 0.1291, 2.4985, 0}},
    {1009, 2, {-119.353, -48.301, 139.484, -0.415, -0.26, -0.437, -0.613, 0}},
    {1010, 4, {59.47, -5.04, 187.44, -0.47, 0.1, -1.024, -4.5993, 0}},
    {1011, 10, {419.3836, 99.3335, 591.3451, -0.850389, -1.817277, 7.862238, -0.99496, 0}},
    {1012, 52, {-1.08, -0.27, -0.9, 0, 0, -0.16, -0.12, 0}},
    {1013, 52, {23.92, -141.27, -80.9, 0, -0.35, -0.82, -0.12, 0}},
    {1014, 52, {24.82, -131.21, -82.66, 0, 0, -0.16, -0.12, 0}},
    {1015, 10, {-146.414, 507.337, 680.507, 0, 0, 0, 0, 0}},
    {1016, 4, {-96.062, -82.428, -121.754, -4.801, -0.345, 1.376, 1.496, 0}},
    {1017, 53, {24, -123, -94, -0.02, -0.25, 0.13, 1.1, 0}},
    {1018, 4, {-40.59527, -18.54979, -69.33956, -2.508, -1.8319, 2.6114, -4.2991, 0}},
    {1019, 4, {-99.059, 53.322, -112.486, -0.419, 0.83, -1.885, 0.999999, 0}},
    {1020, 10, {589, 76, 480, 0, 0, 0, 0, -17.666666666667}},
    {1021, 10, {574.027, 170.175, 401.545, 4.88786, -0.66524, -13.24673, 6.88933, 0}},
    {1022, 6, {-38.7086, -128.8054, 118.8837, 0.83822, 7.38459, -1.57989, 3.9904, 0}},
};

}  // namespace

// Compares the whole name without regard to case, so "KM" gives 1 while "kms" finds nothing. Miles
// share the value 0 with unknown names, so the result alone cannot tell a layer in miles from a
// misspelt unit.
int16_t UnitCodeFromName(const std::string& name) {
  const std::string n = Lower(name);
  static const struct {
    // Code 10 has no row here: it stands for latitude/longitude, which a clause expresses by
    // leaving the unit name out.
    const char* name;
    int16_t code;
  } kNames[] = {{"km", 1},   {"mi", 0},        {"in", 2},  {"ft", 3},    {"yd", 4},     {"mm", 5},   {"cm", 6},
                {"m", 7},    {"survey ft", 8}, {"nmi", 9}, {"link", 11}, {"chain", 12}, {"rod", 13}};
  for (const auto& u : kNames)
    if (n == u.name) return u.code;
  return 0;
}

// Stops at the first line that holds COORDSYS, wherever the word stands in it. For `CoordSys Earth
// Projection 8, 79, "m", -2, 49` the text between the first two quotes is m, which gives 7. A
// quoted name that is not in the unit table gives 0, not -1.
int16_t UnitFromMIF(const std::string& mifFile) {
  if (!platform::FileExists(mifFile)) return -1;
  TStringsFileStream lines(mifFile);
  while (!lines.Eof()) {
    const std::string line = lines.ReadLine();
    const std::string u = Upper(line);
    if (u.find("COORDSYS") != std::string::npos) {
      const size_t q1 = line.find('"');
      // No quote means a latitude/longitude clause, the form ReadMapCoordSys also writes for
      // projection 1, such as `CoordSys Earth Projection 1, 104`.
      if (q1 == std::string::npos) return 10;
      const size_t q2 = line.find('"', q1 + 1);
      // Without a closing quote the rest of the line becomes the name, so it matches a unit only
      // when nothing follows it.
      const std::string name = line.substr(q1 + 1, q2 == std::string::npos ? std::string::npos : q2 - q1 - 1);
      return static_cast<int16_t>(UnitCodeFromName(name) % 128);
    }
    // The clause belongs to the header; the objects follow the Data line.
    if (Trim(u) == "DATA") break;
  }
  return -1;
}

// Compares names in upper case because the whole line is converted first, so "Meter" and "METER"
// both give 7. An empty file yields an empty line and therefore -1. Unlike UnitCodeFromName, an
// unknown name gives -1 and stays distinct from miles.
int16_t UnitFromPrj(const std::string& prjFile) {
  if (!platform::FileExists(prjFile)) return -1;
  TStringsFileStream lines(prjFile);
  const std::string line = Upper(lines.ReadLine());
  // The last UNIT counts because a projected system nests a geographic one with its own angular
  // unit. In `PROJCS[...GEOGCS[...UNIT["Degree",...]],...,UNIT["Meter",1.0]]` the first would give
  // 10, but the coordinates are in metres and the last gives 7.
  const size_t unit = line.rfind("UNIT");
  if (unit == std::string::npos) return -1;
  // The search starts at the keyword, so quoted names earlier in the line, such as that of the
  // datum, are passed over.
  const size_t q1 = line.find('"', unit);
  if (q1 == std::string::npos) return -1;
  const size_t q2 = line.find('"', q1 + 1);
  if (q2 == std::string::npos) return -1;
  const std::string name = line.substr(q1 + 1, q2 - q1 - 1);
  if (name == "DEGREE") return 10;
  if (name == "METER") return 7;
  if (name == "FOOT_US" || name == "FOOT_GOLD_COAST") return 3;
  if (name == "LINK_CLARKE") return 11;
  if (name == "YARD_INDIAN" || name == "YARD_SEARS") return 4;
  return -1;
}

// Needs just two header bytes, the projection at 365 and the unit at 367, the same ones
// ReadMapCoordSys uses. A file that cannot be opened raises outside the try block, while one that
// ends before these bytes returns -10, so callers can tell the two cases apart.
int16_t UnitFromMAP(const std::string& mapFile) {
  platform::ReadFile f;
  if (!f.Open(mapFile)) throw EStreamError("Cannot open file \"" + mapFile + "\": " + f.Error());
  try {
    // Projection 1 is latitude/longitude; the unit byte is not consulted for it.
    if (ReadByteAt(f, 365) == 1) return 10;
    const uint8_t u = ReadByteAt(f, 367);
    if (u < 10) return u;
    // Header units 0 to 9 equal the builder's codes, but link, chain and rod are numbered 30 to 32
    // there and 11 to 13 here, hence the shift by 19: 31 becomes 12.
    if (u >= 30 && u <= 32) return static_cast<int16_t>(u - 19);
    return -1;
  } catch (const EStreamError&) {
    return -10;
  }
}

void UnitLongName(int32_t code, std::string& name) {
  static const char* kNames[16] = {"Miles", "Km",   "Inch",
                                   "Feet",  "Yard", "mm",
                                   "cm",    "Meter", "Survey Feet",
                                   "Nautical miles", "Latitude/Longitude", "Link",
                                   "Chain", "Rod",  "dm",
                                   "Point"};
  // The remainder of a negative number is negative in C++, so 128 is added before the second
  // modulo to keep the index from going below zero. Code 135 becomes 7 (Meter); -1 becomes 127,
  // which is past the table and leaves the name alone.
  const int32_t c = ((code % 128) + 128) % 128;
  if (c < 16) name = kNames[c];
}

// Uses the same reduction modulo 128 as UnitLongName, but returns names with their quotes so that
// they can be placed in a clause directly.
void MapInfoUnitName(int32_t code, std::string& name) {
  static const char* kNames[16] = {"\"mi\"", "\"km\"",  "\"in\"", "\"ft\"",    "\"yd\"",   "\"mm\"",
                                   "\"cm\"", "\"m\"",   "\"ft\"", "\"nmi\"",   nullptr,    "\"link\"",
                                   "\"chain\"", "\"rod\"", "\"dm\"", "\"point\""};
  const int32_t c = ((code % 128) + 128) % 128;
  // The null entry at 10 is latitude/longitude, which has no quoted unit; the test keeps it from
  // being assigned to the string.
  if (c < 16 && kNames[c]) name = kNames[c];
}

// Takes the numbering of the .MAP header, not the builder's codes: link is 30 here and 11 in
// MapInfoUnitName. Passing a code of one kind to the function for the other gives a wrong name or
// none from 10 upwards.
void MapUnitName(int32_t mapUnit, std::string& name) {
  static const char* kNames[10] = {"\"mi\"", "\"km\"", "\"in\"", "\"ft\"",        "\"yd\"",
                                   "\"mm\"", "\"cm\"", "\"m\"",  "\"survey ft\"", "\"nmi\""};
  if (mapUnit >= 0 && mapUnit < 10)
    name = kNames[mapUnit];
  else if (mapUnit == 30)
    name = "\"link\"";
  else if (mapUnit == 31)
    name = "\"chain\"";
  else if (mapUnit == 32)
    name = "\"rod\"";
}

// The numbers go through Num, so a decimal comma of the locale cannot be confused with the commas
// that separate the coordinates.
std::string BoundsText(double minX, double minY, double maxX, double maxY) {
  return "Bounds (" + Num(minX) + ", " + Num(minY) + ") (" + Num(maxX) + ", " + Num(maxY) + ")";
}

// The order of the rows carries meaning: ReadMapCoordSys takes the first one that fits, so sorting
// the table would change which datum number a clause gets.
const std::vector<TDatumRow>& DatumTable() { return kDatums; }

// Assembles the clause from left to right: projection and datum, unit, projection parameters,
// bounds. That order is the syntax of the clause, so a new part has to go in at its proper place.
// Each read raises EStreamError past the end of the file, so a short header never yields a partial
// result.
TMapCoordSys ReadMapCoordSys(const platform::ReadFile& map) {
  const int32_t P = ReadByteAt(map, 365);
  const int32_t E = ReadByteAt(map, 366);
  int32_t D = ReadWordAt(map, 362);
  const int32_t unit = ReadByteAt(map, 367);
  const int32_t precision = ReadByteAt(map, 352);
  const int32_t quadrant = ReadByteAt(map, 353);
  double datum[8];  // shifts X, Y, Z, then rotations X, Y, Z, scale, prime meridian
  // The eight datum values are not contiguous in the header: three shifts start at 448 and the
  // other five at 472. They are joined here in the order of TDatumRow::Values so that the two can
  // be compared index by index.
  for (int i = 0; i < 3; ++i) datum[i] = ReadDoubleAt(map, 448 + 8 * i);
  for (int i = 0; i < 5; ++i) datum[3 + i] = ReadDoubleAt(map, 472 + 8 * i);

  // A stored number of 0 means that the datum has to be recognised from its ellipsoid and
  // parameters. -1 can mark "not found" because the stored number is an unsigned 16-bit value and
  // is never negative.
  if (D == 0) {
    D = -1;
    for (const TDatumRow& row : kDatums) {
      if (row.Ellipsoid != E) continue;
      bool same = true;
      // A tolerance is used since the values are floating-point numbers. Several rows can share
      // the same values: ellipsoid 0 with eight zeros fits 74, 33, 115 and others, and 74 wins
      // because it stands first.
      for (int i = 0; i < 8 && same; ++i) same = std::fabs(row.Values[i] - datum[i]) < 1e-10;
      if (same) {
        D = row.Datum;
        break;
      }
    }
  }

  TMapCoordSys r;
  std::string& c = r.Clause;
  // A non-earth system has a unit but neither datum nor projection parameters.
  if (P == 0) {
    std::string name;
    MapUnitName(unit, name);
    c = "CoordSys NonEarth Units " + name;
  } else if (D != -1) {
    c = "CoordSys Earth Projection " + std::to_string(P) + ", " + std::to_string(D);
  } else {
    // An unrecognised datum is written out in full. 999 is followed by the ellipsoid and three
    // shifts; 9999 adds rotations, scale and prime meridian. One nonzero value among the last five
    // is enough for the long form, so a datum that differs by its prime meridian alone keeps it.
    const bool sevenParameters = datum[3] != 0 || datum[4] != 0 || datum[5] != 0 || datum[6] != 0 || datum[7] != 0;
    c = "CoordSys Earth Projection " + std::to_string(P) + (sevenParameters ? ", 9999, " : ", 999, ") +
        std::to_string(E) + ", " + Num(datum[0]) + ", " + Num(datum[1]) + ", " + Num(datum[2]);
    if (sevenParameters)
      for (int i = 3; i < 8; ++i) c += ", " + Num(datum[i]);
  }
  // Projection 0 already has its unit and projection 1 takes none, so a unit follows the datum
  // from 2 upwards.
  if (P > 1) {
    std::string name;
    MapUnitName(unit, name);
    c += ", " + name;
  }
  // The number of parameters depends on the projection, and the clause must hold exactly that many
  // since they are told apart by position. Projection 8, for instance, takes five, and projection
  // 1 falls to the default of none.
  int k = 0;
  switch (P) {
    case 10: case 11: case 12: case 13: case 14: case 15: case 16: case 17:
      k = 1;
      break;
    case 2: case 26:
      k = 2;
      break;
    case 4: case 5: case 28: case 29:
      k = 3;
      break;
    case 18: case 25: case 27: case 30: case 31: case 33:
      k = 4;
      break;
    case 8: case 20: case 21: case 22: case 23: case 24: case 34:
      k = 5;
      break;
    case 3: case 6: case 7: case 9: case 19: case 32:
      k = 6;
      break;
    case 35:
      k = 7;
      break;
    default:
      k = 0;
  }
  for (int i = 0; i < k; ++i) c += ", " + Num(ReadDoubleAt(map, 400 + 8 * i));

  r.XScale = ReadDoubleAt(map, 368);
  r.YScale = ReadDoubleAt(map, 376);
  r.XDisplacement = ReadDoubleAt(map, 384);
  r.YDisplacement = ReadDoubleAt(map, 392);
  // Quadrants 2 and 3 mirror x, and 3 and 4 mirror y. Negating scale and displacement together has
  // the effect of negating the stored coordinate: (c + D) / -S equals (-c - D) / S. Changing just
  // one of them would also move the layer.
  if (quadrant == 2 || quadrant == 3) {
    r.XScale = -r.XScale;
    r.XDisplacement = -r.XDisplacement;
  }
  if (quadrant == 3 || quadrant == 4) {
    r.YScale = -r.YScale;
    r.YDisplacement = -r.YDisplacement;
  }
  // Latitude/longitude clauses get bounds only when the byte at 352 is 8; all other projections
  // get them regardless. The limits are the stored range of -1e9 to 1e9 passed through the
  // transform: with a scale of 1000 and no displacement they are -1000000 and 1000000. This must
  // follow the quadrant step, which changes the transform.
  if (!(P == 1 && precision != 8))
    c += " " + BoundsText((-1e9 - r.XDisplacement) / r.XScale, (-1e9 - r.YDisplacement) / r.YScale,
                          (1e9 - r.XDisplacement) / r.XScale, (1e9 - r.YDisplacement) / r.YScale);
  return r;
}

}  // namespace qx::builder
