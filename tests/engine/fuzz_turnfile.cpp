// Fuzzes the turn.txt reader and turn-mode routes over whatever it stored: every line type, with
// and without external identifiers, then routes between all nodes with and without U-turns.
#include "fuzz_support.h"
#include "engine/qxcalc.h"

namespace {

// Written once and never edited; turn.txt is the one file that changes between inputs.
struct Base {
  qxtest::TempDir dir;
  qx::netwriter::Network net = fuzz::BaseNetwork();
  Base() {
    qx::netwriter::WriteCoreFiles(dir.Dir(), net, {});
    qx::netwriter::WriteSpatialIndex(dir.Dir(), net, 4);
    std::vector<std::string> ids;
    for (size_t k = 0; k < net.LinkCount(); ++k) ids.push_back("L" + std::to_string(k + 1));
    qx::netwriter::WriteExternIdsText(dir.Dir(), ids, 6);
    std::vector<uint16_t> words(net.LinkCount());
    // The product is taken before the mask, then 1 is added: index 1 gives 0x2201 and index 2
    // gives 0x4601, so the links get varied attribute words.
    for (size_t k = 0; k < words.size(); ++k) words[k] = static_cast<uint16_t>(1 + (k * 0x2B05 & 0x6600));
    qx::netwriter::WriteAttributes(dir.Dir(), words);
  }
};

using fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Base base;
  if (size < 1) return 0;
  qx::TQXnetBase n;
  n.SetDirectory(base.dir.Dir());
  n.SetCoord(qx::XYKm);
  n.SetTurnmode(true);
  // These files are always valid, so a failure here is a defect and not a result of the input.
  if (n.NWload() != 0 || n.AttributeLoad(true) != 0) __builtin_trap();
  if (data[0] & 1) Check(n.externIDopen(data[0] & 2) == 0);
  const std::string file = base.dir.File("turn.txt");
  qxtest::WriteBytes(file, std::vector<uint8_t>(data + 1, data + size));
  // Rejecting the text by exception is an accepted outcome. The routes below still run, over
  // whatever restrictions the reader had stored by then.
  try {
    const int32_t rc = n.TurnRestrictionsLoad(file);
    Check(rc == 0 || rc == -19);
  } catch (const qx::ETurnFileError&) {
  }
  qx::TQXcalc c;
  c.SetNet(&n);
  c.SetUTurnAllowed(data[0] & 4);
  if (data[0] & 8) c.SetShortest();
  c.SetAlpha((data[0] & 16) ? c.OptimumAlpha() : 0.0f);
  const int32_t N = n.NodeMax();
  for (int32_t a = 1; a <= N; a += 3)
    for (int32_t b = 1; b <= N; ++b) {
      const float cost = c.Route(a, b);
      // A cost of -33 is the answer for no route; any other negative value, or a NaN, stops the
      // fuzzer.
      Check(cost >= 0 || cost == -33.0f);
      if (cost < 0 || a == b) continue;
      const int32_t count = c.RouteFind(b);
      Check(count >= 2);
      for (int32_t i = 1; i < count; ++i) {
        const int32_t l = c.RouteGetLink(i);
        // The route is listed from the target back, so link i + 1 is travelled before link i and
        // is the one turned from. Link numbers carry the direction as their sign, which the turn
        // lookup does not take, and a negative turn cost means a banned turn.
        Check(l != 0 && n.TurnRestrictions()->GetTurnCost(std::abs(c.RouteGetLink(i + 1)), std::abs(l)) >= 0);
      }
      Check(c.GetNodeCost(b) <= cost);
    }
  return 0;
}
