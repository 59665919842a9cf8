// The MIF reader on arbitrary text, and the same bytes as a .MID table for the column
// extraction.
#include "fuzz_sources.h"
#include "builder/qxextract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qxtest::TempDir dir;
  qxtest::WriteBytes(dir.File("src.mif"), fuzzsrc::Bytes(data, size));
  fuzzsrc::BuildAndCheck(dir.Dir(), qx::builder::nwformat::MIF, size > 0 && (data[0] & 1) ? qx::LatLong : qx::XYm);

  qxtest::WriteBytes(dir.File("src.mid"), fuzzsrc::Bytes(data, size));
  std::string why;
  const int32_t r = qx::builder::ExtractColumns(1 + (size > 1 ? data[1] % 4 : 0), size > 2 && (data[2] & 1) ? 2 : -1,
                                                dir.File("src.mid"), dir.File("out.txt"), &why);
  if (r > 0) __builtin_trap();
  if (r == 0 && !qx::platform::FileExists(dir.File("out.txt"))) __builtin_trap();
  qx::platform::RemoveFile(dir.File("out.txt"));
  return 0;
}
