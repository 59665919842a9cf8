// Types shared by the engine, the GIS writers, the builders and the server.
#pragma once

#include <cstdint>
#include <functional>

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
// Progress with a stop flag; a receiver that sets `stopProcess` cancels the operation (-50).
using TProgressEvent2 = std::function<void(TObject* sender, uint8_t progress, bool& stopProcess)>;
// A step of a search, with the node reached.
using TStepEvent = std::function<void(TObject* sender, int32_t node)>;

// Result codes used across the engine and the builders (texts in TQXnetBase::ErrorMsg).
namespace err {
constexpr int32_t NoError = 0;
constexpr int32_t NotLoaded = -10;
constexpr int32_t InvalidShapefile = -13;
constexpr int32_t TooManyLinks = -14;
constexpr int32_t WrongVersion = -15;
constexpr int32_t NotInTurnmode = -16;
constexpr int32_t CgfProtected = -17;
constexpr int32_t OnlyTurnmode = -18;
constexpr int32_t ExternIdNotOpen = -19;
constexpr int32_t FieldNotFound = -20;
constexpr int32_t FieldNotDecimal = -21;
constexpr int32_t FieldNotNumeric = -22;
constexpr int32_t OutOfBounds = -30;
constexpr int32_t LoadFailed = -31;
constexpr int32_t FileError = -32;
constexpr int32_t NotFound = -33;
constexpr int32_t NoNodeIndex = -34;
constexpr int32_t RouteNotReady = -35;
constexpr int32_t RouteIndex = -36;
constexpr int32_t NoResults = -37;
constexpr int32_t NotConnected = -38;
constexpr int32_t NoExtraVar = -39;
constexpr int32_t General = -40;
constexpr int32_t OutOfMemory = -41;
constexpr int32_t Internal = -42;
constexpr int32_t NoSpatialIndex = -44;
constexpr int32_t NoLink = -45;
constexpr int32_t NoCoord3 = -46;
constexpr int32_t Encrypted = -47;
constexpr int32_t RoadFileOpen = -48;
constexpr int32_t RoadFileNotOpen = -49;
constexpr int32_t Cancelled = -50;
constexpr int32_t RecordCount = -51;
constexpr int32_t Subnets = -52;
constexpr int32_t NotImplemented = -53;
constexpr int32_t NoSolution = -54;
constexpr int32_t NotInList = -55;
constexpr int32_t OnlyShortestFastest = -56;
constexpr int32_t NoVrp = -57;
constexpr int32_t VrpLimits = -58;
constexpr int32_t IsoStepsTooBig = -59;
constexpr int32_t LimitFileSize = -60;
constexpr int32_t Lambda = -61;
constexpr int32_t OutsideWindow = -62;
constexpr int32_t NoHierarchy = -63;
constexpr int32_t NoLinkResult = -64;
}  // namespace err

}  // namespace qx
