// The readers of the four source formats of a network build: MapInfo MIF (the .mif of a MIF/MID
// pair), ESRI shapefile (.shp with its .shx), MapInfo TAB (the .map object file with its .id
// index, read directly) and CGF.
//
// Each reader runs twice over the same objects in the same order (see TNWSource). Source files are
// not trusted: counts and offsets are checked against the file sizes, a vertex count that does not
// fit its record is refused, chains of blocks and objects stop at a loop; a damaged file fails the
// build (err::FileError, or err::General for text that is not a number) with a report line that
// says where, and never crashes or hangs it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "builder/qxnwcreate.h"

namespace qx::builder {

// Files are `stem` + ".mif", ".shp" / ".shx", ".map" / ".id" or ".cgf" (stem = the network's
// Directory + the base name); an upper-case extension is found too.
std::unique_ptr<TNWSource> CreateMIFSource(const std::string& stem);
std::unique_ptr<TNWSource> CreateSHPSource(const std::string& stem);
std::unique_ptr<TNWSource> CreateTABSource(const std::string& stem);
std::unique_ptr<TNWSource> CreateCGFSource(const std::string& stem);

// One object as the shapefile, TAB and CGF readers hand it on: a link's vertices (x0, y0, x1, y1,
// ...) when `code` is 0, else the problem code of a skipped object with its count.
struct TSourceObject {
  int32_t code = 0;
  int64_t count = 0;
  std::vector<double> xy;

  // Ready for the next object; the vertices keep their room.
  void Clear() {
    code = 0;
    count = 0;
    xy.clear();
  }
  void Pass1(TNWBuild& b) const {
    if (code == 0)
      b.Pass1Link(xy.data(), xy.size() / 2);
    else
      b.Pass1Skipped(code, count);
  }
  void Pass2(TNWBuild& b) const {
    if (code == 0)
      b.Pass2Link(xy.data(), xy.size() / 2);
    else
      b.Pass2Skipped();
  }
};

// The coordinate system of a MIF file without a CoordSys line in its header.
inline constexpr const char* kMIFDefaultCoordsys = "CoordSys Earth Projection 1, 0";

}  // namespace qx::builder
