// Coordinate units of source layers (from a MIF header, an ESRI .prj text or a MapInfo .MAP
// header), their names, and the MapInfo CoordSys clause of a .MAP header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/qxplatform.h"

namespace qx::builder {

// TCoordinate code of a MapInfo unit name ("km", "survey ft", ...); 0 for a name it does not know.
int16_t UnitCodeFromName(const std::string& name);
// Unit of a MIF file from the first CoordSys line of its header: the quoted unit name, or
// LatLong for a clause without one; -1 when the header has no CoordSys line or the file does not
// exist. Raises EStreamError on a read error.
int16_t UnitFromMIF(const std::string& mifFile);
// Unit of an ESRI projection file from the last UNIT of its first line; -1 when the file does not
// exist or the unit is not one the builder knows.
int16_t UnitFromPrj(const std::string& prjFile);
// Unit of a MapInfo .MAP file from its header; -1 for a unit without a TCoordinate code, -10 when
// the header cannot be read. Raises EStreamError when the file cannot be opened.
int16_t UnitFromMAP(const std::string& mapFile);

// Names of a TCoordinate code (taken modulo 128) for the build report and for CoordSys clauses
// (with its double quotes); a code without a name leaves `name` unchanged.
void UnitLongName(int32_t code, std::string& name);
void MapInfoUnitName(int32_t code, std::string& name);
// Name of a unit number of a .MAP header (with its double quotes); unchanged for others.
void MapUnitName(int32_t mapUnit, std::string& name);

// "Bounds (minX, minY) (maxX, maxY)".
std::string BoundsText(double minX, double minY, double maxX, double maxY);

// One MapInfo datum definition: shifts X, Y, Z, rotations X, Y, Z, scale, prime meridian.
struct TDatumRow {
  int16_t Datum;
  int16_t Ellipsoid;
  double Values[8];
};
const std::vector<TDatumRow>& DatumTable();

// What the builder takes from a .MAP header: the CoordSys clause and the transform from the
// stored integer coordinates (x = (c - XDisplacement) / XScale, likewise y).
struct TMapCoordSys {
  std::string Clause;
  double XScale = 1, YScale = 1, XDisplacement = 0, YDisplacement = 0;
};
// Reads the header of the open .MAP file; raises EStreamError when it is too short.
TMapCoordSys ReadMapCoordSys(const platform::ReadFile& map);
inline void CoordSysFromMAP(const platform::ReadFile& map, std::string& clause) { clause = ReadMapCoordSys(map).Clause; }

}  // namespace qx::builder
