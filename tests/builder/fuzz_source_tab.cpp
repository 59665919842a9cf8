// The TAB reader on arbitrary .id and .map files (input: the .id length as two bytes, the .id,
// the .map).
#include "fuzz_sources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qxtest::TempDir dir;
  std::vector<uint8_t> id, map;
  fuzzsrc::Split(data, size, id, map);
  qxtest::WriteBytes(dir.File("src.id"), id);
  qxtest::WriteBytes(dir.File("src.map"), map);
  fuzzsrc::BuildAndCheck(dir.Dir(), qx::builder::nwformat::TAB);
  return 0;
}
