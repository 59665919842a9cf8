// Fuzzes the readers of the road-name pairs and of the external-identifier index.
#include "fuzz_support.h"

namespace {

// The order must match the second index of Base::files, since data[1] % 3 chooses the file to edit
// by its position here.
const char* kFiles[3] = {"roadnumber01.bin", "roadname01.bin", "index.bin"};

// Each pass replaces the files of the one before, so their bytes are kept in memory and the folder
// serves only as the place where the next input's files are put.
struct Base {
  qxtest::TempDir dir;
  qx::netwriter::Network net = fuzz::BaseNetwork();
  std::vector<uint8_t> files[3][3];  // plain with integer keys, keyed with text keys, plain
  Base() {
    qx::netwriter::WriteCoreFiles(dir.Dir(), net, {.key = 0});
    const size_t L = net.LinkCount();
    std::vector<std::string> names(L), texts(L);
    std::vector<int32_t> ints(L);
    for (size_t k = 0; k < L; ++k) {
      // Every fourth link has an empty name and the others share seven names, so both blanks and
      // duplicates are stored.
      names[k] = k % 4 ? "Street " + std::to_string(k % 7) : "";
      texts[k] = "id" + std::to_string(k * 31 % 50);
      // Values run from -5 to 17 and repeat after 23 links: indexes 0 and 23 both give -5. The
      // searches therefore meet negative and duplicate identifiers.
      ints[k] = static_cast<int32_t>(k * 37 % 23) - 5;
    }
    for (int k = 0; k < 3; ++k) {
      qx::netwriter::WriteRoadNames(dir.Dir(), 1, names, k == 1 ? 97531 : 0);
      if (k == 1)
        qx::netwriter::WriteExternIdsText(dir.Dir(), texts, 3 + k);
      else
        qx::netwriter::WriteExternIdsInteger(dir.Dir(), ints);
      for (int f = 0; f < 3; ++f) files[k][f] = qxtest::ReadBytes(dir.File(kFiles[f]));
    }
  }
};

using fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Base base;
  if (size < 2) return 0;
  static qx::TQXnetBase n;
  if (!n.NWLoaded()) {
    n.SetDirectory(base.dir.Dir());
    if (n.NWload() != 0) __builtin_trap();
  }
  // The variant and the cache flag come from the same byte: 4 gives variant 1 cached, 3 gives
  // variant 0 uncached.
  const int variant = data[0] % 3;
  const bool cached = data[0] & 4;
  const int target = data[1] % 3;
  for (int f = 0; f < 3; ++f) {
    std::vector<uint8_t> b = base.files[variant][f];
    if (f == target) fuzz::Edit(b, data + 2, size - 2);
    qxtest::WriteBytes(base.dir.File(kFiles[f]), b);
  }
  // The index is reopened from scratch each time (an uncached index stays open otherwise).
  n.NWunload();
  if (n.NWload() != 0) __builtin_trap();
  const int32_t r = n.RoadFileOpen(1, cached);
  Check(r == 0 || r == -31 || r == -51 || r == -41);
  const int32_t e = n.externIDopen(cached);
  Check(e == 0 || e == -31 || e == -32 || e == -41);
  std::string text;
  for (int32_t l = 0; l <= n.LinkMax() + 1; ++l) {
    const int32_t g = n.RoadName1_Get(1, l, text);
    Check(g == 0 || g == -30 || g == -49);
    Check(text.size() <= 1000);
    n.ExternIDfindID(l, text);
    // The identifier just read is searched for again. The answer need not be l, as integer
    // identifiers repeat and an edit can change them, so only its range or error code is checked.
    const int32_t found = n.ExternIDfindIndex(text);
    Check(found >= 0 ? found <= n.LinkMax() : (found == -19 || found == -32 || found == -40));
  }
  // Built with an explicit length, so zero bytes inside the input stay part of the identifier
  // instead of ending it.
  const std::string id(reinterpret_cast<const char*>(data), std::min<size_t>(size, 120));
  const int32_t found = n.ExternIDfindIndex(id);
  Check(found <= n.LinkMax());
  return 0;
}
