// Types shared by the engine, the GIS writers, the builders and the server.
#pragma once

#include <cstdint>
#include <functional>

#include "common/qxresult.h"

namespace qx {

// Base of every object that can be the sender of an event.
class TObject {
 public:
  virtual ~TObject() = default;
};

// Coordinate unit of a network, stored as its number.
enum TCoordinate : uint8_t {
  XYMiles = 0,
  XYKm = 1,
  XYInch = 2,
  XYft = 3,
  XYyd = 4,
  XYmm = 5,
  XYcm = 6,
  XYm = 7,
  XYsurveyft = 8,
  XYnmi = 9,
  LatLong = 10,
  XYlink = 11,
  XYchain = 12,
  XYrod = 13,
  XYdm = 14,
  XYpoint = 15,
};

// GIS output format, used by number in requests and file transfer.
enum TGISFormat : uint8_t {
  gf_MIF = 0,
  gf_SHP = 1,
  gf_MITAB = 2,
  gf_GML2 = 3,
  gf_None = 4,
  gf_Array = 5,
  gf_KML2 = 6,
  gf_MFAL = 7,
};

// Length unit of results.
enum TUnit : uint8_t {
  Km = 0,
  Miles = 1,
};

// Progress as a percentage.
using TProgressEvent1 = std::function<void(TObject* sender, uint8_t progress)>;
// Progress with a stop flag; a receiver that sets `stopProcess` cancels the operation (err::Cancelled).
using TProgressEvent2 = std::function<void(TObject* sender, uint8_t progress, bool& stopProcess)>;
// A step of a search, with the node reached.
using TStepEvent = std::function<void(TObject* sender, int32_t node)>;

}  // namespace qx
