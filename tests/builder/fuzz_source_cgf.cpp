// The CGF reader on arbitrary files.
#include "fuzz_sources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qxtest::TempDir dir;
  qxtest::WriteBytes(dir.File("src.cgf"), fuzzsrc::Bytes(data, size));
  fuzzsrc::BuildAndCheck(dir.Dir(), qx::builder::nwformat::CGF);
  return 0;
}
