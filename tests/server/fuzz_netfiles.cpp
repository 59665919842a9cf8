// Fuzzes the text files of a network folder that the pool reads: the persisted link changes,
// special times, ignored links and a POI list. Byte 0 picks the file; the rest is its content.
// Whatever the content, a reader either applies it or raises; nothing else may happen.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/qxmain2.h"
#include "engine/qxnetwriter.h"
#include "qxtest.h"
#include "server/qxnets.h"

namespace {

// A 4 x 4 grid 1 km apart with attributes, a spatial index and external identifiers "L<k>".
struct Base {
  qxtest::TempDir dir;
  Base() {
    std::vector<std::vector<double>> lines;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        if (x + 1 < 4) lines.push_back({double(x), double(y), double(x + 1), double(y)});
        if (y + 1 < 4) lines.push_back({double(x), double(y), double(x), double(y + 1)});
      }
    const qx::netwriter::Network net =
        qx::netwriter::NumberFromPolylines(lines, qx::netwriter::AirLength(qx::XYKm));
    std::vector<uint16_t> words(net.LinkCount(), 1);
    std::vector<std::string> ids;
    for (size_t k = 0; k < net.LinkCount(); ++k) ids.push_back("L" + std::to_string(k + 1));
    if (qx::netwriter::WriteCoreFiles(dir.Dir(), net, {}) != 0 || qx::netwriter::WriteSpatialIndex(dir.Dir(), net, 8) != 0 ||
        qx::netwriter::WriteAttributes(dir.Dir(), words) != 0 || qx::netwriter::WriteExternIdsText(dir.Dir(), ids, 6) != 0)
      __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Base base;
  if (size < 1) return 0;
  qx::TQXnetBase n;
  n.SetDirectory(base.dir.Dir());
  n.SetCoord(qx::XYKm);
  if (n.NWload() != 0 || n.AttributeLoad(true) != 0 || n.externIDopen(true) != 0) __builtin_trap();
  const uint8_t kind = data[0] % 7;
  const char* names[] = {"linkspeed.txt", "linktime.txt", "linkclose.txt", "specialtime.txt",
                         "ignorelinks.txt", "ignorelinks.txt", "pois.txt"};
  const std::string file = base.dir.File(names[kind]);
  qxtest::WriteBytes(file, std::vector<uint8_t>(data + 1, data + size));
  try {
    switch (kind) {
      case 0: qx::TQXNets::ReadLinkSpeeds(file, n); break;
      case 1: qx::TQXNets::ReadLinkTimes(file, n); break;
      case 2: qx::TQXNets::ReadLinkCloses(file, n); break;
      case 3: qx::TQXNets::ReadSpecialTimes(n); break;
      case 4: qx::TQXNets::ReadIgnoreLinks(n, false, 3); break;
      case 5: qx::TQXNets::ReadIgnoreLinks(n, true, 1); break;
      default: {
        qx::TQXPOIList list;
        qx::TQXNets::ReadPOIList(file, n, 0, list);
        for (const qx::TQXPOI& p : list.points) {
          if (p.link != 0 && !(p.percent > 0 && p.percent < 1)) __builtin_trap();
          if (p.direction < -1 || p.direction > 1) __builtin_trap();
        }
      }
    }
  } catch (const std::exception&) {
    // refused input
  }
  return 0;
}
