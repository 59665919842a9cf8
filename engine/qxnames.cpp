// Road names and external identifiers of a loaded network.
#include "engine/qxmain2.h"

namespace qx {

namespace {
// The static is built on the first call and lives until the program ends, so the reference
// RoadFile returns for a bad number stays valid.
const TRoadFile& ClosedRoadFile() {
  static const TRoadFile closed;
  return closed;
}
}  // namespace

int32_t TQXnetBase::RoadFileOpen(int32_t number, bool cached) {
  if (!loaded_) return err::NotLoaded;
  if (number < 1 || number > netformat::kRoadFilePairs) return err::OutOfBounds;
  // Pairs count from 1 and slots from 0: pair 1 opens slot 0, while Open still gets the unshifted
  // number.
  return roadFiles_[static_cast<size_t>(number) - 1].Open(directory_, cached, linkMax_, number, encryptionKey_);
}

int32_t TQXnetBase::RoadName1_Get(int32_t number, int32_t link, std::string& name) const {
  // Cleared ahead of the checks, so every error return leaves an empty name, not the previous
  // link's.
  name.clear();
  if (!loaded_) return err::NotLoaded;
  // CheckLink also rejects a number within range whose link length is not above 0.
  if (number < 1 || number > netformat::kRoadFilePairs || !CheckLink(link)) return err::OutOfBounds;
  const TRoadFile& r = roadFiles_[static_cast<size_t>(number) - 1];
  if (!r.IsOpen()) return err::RoadFileNotOpen;
  r.GetName(link, name);
  return err::NoError;
}

const TRoadFile& TQXnetBase::RoadFile(int32_t number) const {
  if (number < 1 || number > netformat::kRoadFilePairs) return ClosedRoadFile();
  return roadFiles_[static_cast<size_t>(number) - 1];
}

int32_t TQXnetBase::externIDopen(bool cached) {
  if (!loaded_) return err::NotLoaded;
  return externId_.Open(cached, directory_, linkMax_);
}

// The reader's result goes back unchanged, with no test of loaded_ first.
int32_t TQXnetBase::ExternIDfindIndex(const std::string& id) const { return externId_.ExternToIntern(id); }

void TQXnetBase::ExternIDfindID(int32_t link, std::string& id) const { externId_.InternToExtern(link, id); }

}  // namespace qx
