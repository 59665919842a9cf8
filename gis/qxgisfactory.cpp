// The writer of each format code. A format whose writer is not part of this build (or whose
// library is not available at run time) gets the MapInfo MIF/MID writer, as does any unknown
// code: asking for output never fails for want of a format.
#include <array>

#include "gis/qxgiswritearray.h"
#include "gis/qxgiswritemif.h"
#include "gis/qxgiswriter.h"

namespace qx {

namespace {

// Makes the writer of one format, or nullptr when it cannot be made here.
using TGISWriterMaker = std::unique_ptr<TGISWrite> (*)();

std::unique_ptr<TGISWrite> MakeMIF() { return std::make_unique<TGISWriteMIF>(); }

// Indexed by format code; nullptr entries fall back to MIF/MID.
constexpr std::array<TGISWriterMaker, 8> kMakers = {
    MakeMIF,  // gf_MIF
    nullptr,  // gf_SHP: no shapefile writer yet
    nullptr,  // gf_MITAB: no TAB writer yet
    nullptr,  // gf_GML2: no GML writer yet
    MakeMIF,  // gf_None: callers replace it by the network's format first
    nullptr,  // gf_Array: made below, on the caller's table
    nullptr,  // gf_KML2: no KML writer yet
    MakeMIF,  // gf_MFAL
};

}  // namespace

std::unique_ptr<TGISWrite> CreateGISWrite(TGISFormat format, TGISArray* array) {
  if (format == gf_Array) {
    if (array == nullptr) throw EGISError("Array output without a feature array");
    return std::make_unique<TGISWriteArray>(*array);
  }
  const size_t code = static_cast<size_t>(format);
  if (code < kMakers.size() && kMakers[code] != nullptr)
    if (std::unique_ptr<TGISWrite> writer = kMakers[code]()) return writer;
  return std::make_unique<TGISWriteMIF>();
}

}  // namespace qx
