// Topology builds of arbitrary small sources: the default and the plain algorithms write the same
// files, a successful build loads, and a failed one leaves no file behind.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "builder_support.h"
#include "engine/qxmain2.h"
#include "builder/qxnwcreate.h"

using namespace qx;
using namespace qx::builder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qxtest::TempDir a, b;
  if (size < 2) return 0;
  // Byte 0: key, unit and options; then per object a vertex count and that many vertices, each
  // one byte: a point of a 16 x 16 grid (ends meet often) or, for 255, a value that is not a
  // number.
  const uint8_t flags = data[0];
  bt::Lines lines;
  size_t at = 1;
  while (at < size && lines.size() < 400) {
    const size_t n = data[at++] % 6;
    std::vector<double> l;
    for (size_t i = 0; i < n && at < size; ++i, ++at) {
      const uint8_t v = data[at];
      const double x = v == 255 ? std::nan("") : (v % 16) * (flags & 8 ? 0.001 : 10.0);
      const double y = v == 255 ? 1.0 : (v / 16) * 10.0;
      l.push_back(x);
      l.push_back(y);
    }
    lines.push_back(l);
  }
  bt::BuildOptions o;
  o.key = flags & 1 ? static_cast<int32_t>(flags) * 1000003 : 0;
  o.coord = flags & 2 ? LatLong : XYm;
  o.coord2 = flags & 4;
  o.nodeLayer = flags & 16;
  o.extendedCheck = flags & 32 ? 15 : 0;
  for (const auto* d : {&a, &b})
    for (const auto& n : bt::FileNames(d->Dir())) qx::platform::RemoveFile(d->File(n));
  const int32_t ra = bt::Build(a.Dir(), lines, o);
  o.reference = true;
  const int32_t rb = bt::Build(b.Dir(), lines, o);
  if (ra != rb) __builtin_trap();
  auto fa = bt::Snapshot(a.Dir()), fb = bt::Snapshot(b.Dir());
  fa.erase("network_report.txt");
  fb.erase("network_report.txt");
  if (fa != fb) __builtin_trap();
  for (const auto* d : {&a, &b})
    for (const auto& e : std::filesystem::directory_iterator(qxtest::PathOf(d->Dir())))
      if (e.path().filename().u8string().find(u8"~") != std::u8string::npos) __builtin_trap();
  if (ra != 0) {
    if (!fa.empty()) __builtin_trap();
    return 0;
  }
  TQXnetBase net;
  net.SetDirectory(a.Dir());
  net.SetEncryptionKey(o.key);
  net.SetCoord(o.coord);
  if (net.NWload() != 0) __builtin_trap();
  if (net.LinkMax() != static_cast<int32_t>(lines.size())) __builtin_trap();
  return 0;
}
