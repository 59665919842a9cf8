// Fuzzes the readers of attribute.bin, hierarchy.bin and the limit files and the link queries
// and changes built on them.
#include "fuzz_support.h"

namespace {

// The position in this array is the file's number everywhere below: it indexes the stored copies
// and is what data[1] % 3 picks, so 1 edits hierarchy.bin.
const char* kFiles[3] = {"attribute.bin", "hierarchy.bin", "limit1.bin"};

// Built once, on the first input. Both passes write the same three paths, so each version has to
// be read back into files before the next pass overwrites it: files[0] holds the plain bytes,
// files[1] those written with the key.
struct Base {
  qxtest::TempDir dir;
  qx::netwriter::Network net = fuzz::BaseNetwork();
  std::vector<uint8_t> files[2][3];
  Base() {
    qx::netwriter::WriteCoreFiles(dir.Dir(), net, {.key = 13579});
    qx::netwriter::WriteSpatialIndex(dir.Dir(), net, 4);
    const size_t L = net.LinkCount();
    std::vector<uint16_t> words(L);
    std::vector<uint8_t> levels(L), limits(L);
    for (size_t k = 0; k < L; ++k) {
      words[k] = static_cast<uint16_t>(k * 0x1357 + 3);
      levels[k] = static_cast<uint8_t>(1 + k % 5);
      // The cast wraps at 256: link index 16 gives 272, stored as 16.
      limits[k] = static_cast<uint8_t>(k * 17);
    }
    for (int k = 0; k < 2; ++k) {
      const int32_t key = k ? 13579 : 0;
      qx::netwriter::WriteAttributes(dir.Dir(), words, key);
      qx::netwriter::WriteHierarchy(dir.Dir(), levels, key);
      qx::netwriter::WriteLimit(dir.Dir(), 1, limits, key);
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
    n.SetEncryptionKey(13579);
    n.SetCoord(qx::XYKm);
    if (n.NWload() != 0) __builtin_trap();
  }
  const int keyed = data[0] & 1;
  const int target = data[1] % 3;
  for (int f = 0; f < 3; ++f) {
    // The edit works on a copy, so the stored bytes stay valid for later inputs. All three files
    // are written each time because the previous input may have left a damaged one on disk.
    std::vector<uint8_t> b = base.files[keyed][f];
    if (f == target) fuzz::Edit(b, data + 2, size - 2);
    qxtest::WriteBytes(base.dir.File(kFiles[f]), b);
  }
  n.SetMode(1 + (data[0] >> 1) % 4);
  n.SetSpeed(static_cast<int16_t>(data[0] % 32), static_cast<float>(data[1]));
  const int32_t a = n.AttributeLoad(data[0] & 8);
  Check(a == 0 || a == -31 || a == -40);
  const int32_t h = n.hierarchyload();
  Check(h == 0 || h == -31 || h == -40);
  const int32_t l1 = (data[0] & 16) ? n.LimitLoad(1, 1 + data[1] % 9) : n.LimitBitPatternLoad(1, 1 + data[1] % 9);
  Check(l1 == 0 || l1 == -31 || l1 == -60 || l1 == -40);
  Check(n.LimitLoadedCount() >= 0 && n.LimitLoadedCount() <= 9);
  if (data[0] & 32) Check(n.SwapOneWay() == 0);
  // Runs from 0 to one past LinkMax, so the queries also get numbers just outside the valid range.
  for (int32_t l = 0; l <= n.LinkMax() + 1; ++l) {
    const int32_t st = n.GetOpenStatus(l);
    // 512 and 1024 are separate bits, one for each direction of travel, and 1536 is both together.
    Check(st == -30 || st == 0 || st == 512 || st == 1024 || st == 1536);
    n.Roundabout(l);
    n.GetLinkSpeed(l);
    // The new status is one of 0, 512, 1024 or 1536, set only after this link's own status has
    // been checked.
    if (size > 8 && l == data[2] % 40) n.CloseLink(l, static_cast<int16_t>(512 * (data[3] % 4)));
  }
  for (int32_t node = 0; node <= n.NodeMax() + 1; ++node) {
    n.RoundAboutNode(node);
    n.RoundAboutExitnode(node);
  }
  Check(n.MaxSpeed() >= 0);
  return 0;
}
