// The shapefile reader on arbitrary .shx and .shp files (input: the .shx length as two bytes,
// the .shx, the .shp).
#include "fuzz_sources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qxtest::TempDir dir;
  std::vector<uint8_t> shx, shp;
  fuzzsrc::Split(data, size, shx, shp);
  qxtest::WriteBytes(dir.File("src.shx"), shx);
  qxtest::WriteBytes(dir.File("src.shp"), shp);
  fuzzsrc::BuildAndCheck(dir.Dir(), qx::builder::nwformat::SHP);
  return 0;
}
