// The writer of each format code. A format whose writer is not part of this build (or whose
// library is not available at run time) gets the MapInfo MIF/MID writer, as does any unknown
// code: asking for output never fails for want of a format.
#include <array>

#include "gis/qxgiswritearray.h"
#include "gis/qxgiswritegml.h"
#include "gis/qxgiswritekml.h"
#include "gis/qxgiswritemif.h"
#include "gis/qxgiswritemitab.h"
#include "gis/qxgiswriter.h"
#include "gis/qxgiswriteshp.h"

namespace qx {

namespace {

// Makes the writer of one format, or nullptr when it cannot be made here.
using TGISWriterMaker = std::unique_ptr<TGISWrite> (*)();

std::unique_ptr<TGISWrite> MakeMIF() { return std::make_unique<TGISWriteMIF>(); }
std::unique_ptr<TGISWrite> MakeSHP() { return std::make_unique<TGISWriteSHP>(); }
std::unique_ptr<TGISWrite> MakeGML2() { return std::make_unique<TGISWriteGML2>(); }
std::unique_ptr<TGISWrite> MakeKML2() { return std::make_unique<TGISWriteKML2>(); }
// Only with the MapInfo TAB library bound; nullptr (MIF/MID) without it.
std::unique_ptr<TGISWrite> MakeMITAB() {
  if (MITABStatus() != mitabstatus::Bound) return nullptr;
  return std::make_unique<TGISWriteMITAB>(MITABApi());
}

// Indexed by format code; nullptr entries fall back to MIF/MID.
constexpr std::array<TGISWriterMaker, 8> kMakers = {
    MakeMIF,  // gf_MIF
    MakeSHP,  // gf_SHP
    MakeMITAB,  // gf_MITAB
    MakeGML2,  // gf_GML2
    MakeMIF,  // gf_None: callers replace it by the network's format first
    nullptr,  // gf_Array: made below, on the caller's table
    MakeKML2,  // gf_KML2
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
