// Attribute rows and number texts from arbitrary bytes: the splitter, the quoting, the feature
// array's conversions and the number reader must never crash, and quoting must round-trip.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gis/qxgiswritearray.h"
#include "gis/qxgiswriter.h"

using namespace qx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> items, again;
  SplitCommaText(input, items);
  std::string row;
  for (size_t i = 0; i < items.size(); ++i) row += (i ? "," : "") + GISQuotedStr(items[i]);
  SplitCommaText(row, again);
  if (again != items) std::abort();

  TGISArray array;
  TGISWriteArray w(array);
  w.Open(7, gisshape::Point);
  for (uint8_t t = 1; t <= 7; ++t) w.AddField("f" + std::to_string(t), t, 10, 2);
  for (int shift = 0; shift < 2; ++shift) {
    const int32_t before = array.Count;
    try {
      w.WritePoint(shift ? row : input, 1, 2);
      if (array.Count != before + 1 || array.Records[before].Values.size() != 7) std::abort();
    } catch (const EGISError&) {
      if (array.Count != before) std::abort();
    }
  }

  double v = 0;
  if (GISTryStrToFloat(input, v)) {
    char ref[64];
    std::snprintf(ref, sizeof ref, "%.14e", v);
    if (GISStrToFloat(GISFloatToStr(v)) != std::strtod(ref, nullptr)) std::abort();
  }
  return 0;
}
