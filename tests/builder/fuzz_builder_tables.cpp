// Attribute tables, .tab field lists, .MAP headers and unit texts from arbitrary bytes: reading
// never crashes, never reads outside a record and reports every damage as an exception or a
// closed table.
#include <cstdint>
#include <cstring>
#include <string>

#include "builder/qxcoordsys.h"
#include "builder/qxdatfile.h"
#include "engine/qxinout.h"
#include "qxtest.h"

using namespace qx::builder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qxtest::TempDir dir;
  if (size < 2) return 0;
  // First byte: which kind of table; the bytes up to the first 0xFF after it: a .tab file.
  const bool mapinfo = data[0] & 1;
  const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data + 1, 0xFF, size - 1));
  const size_t tabSize = end ? static_cast<size_t>(end - (data + 1)) : 0;
  const std::string tab(reinterpret_cast<const char*>(data + 1), tabSize);
  const uint8_t* table = end ? end + 1 : data + 1;
  const size_t tableSize = size - static_cast<size_t>(table - data);
  const std::string base = dir.File(mapinfo ? "t.dat" : "t.dbf");
  qxtest::WriteBytes(base, std::vector<uint8_t>(table, table + tableSize));
  if (mapinfo && (data[0] & 2))
    qxtest::WriteText(dir.File("t.tab"), tab);
  else
    qx::platform::RemoveFile(dir.File("t.tab"));

  TDatFile t;
  t.OpenForRead(base);
  if (t.Opened()) {
    const int32_t records = std::min(t.RecordCount(), 64);
    for (uint16_t q = 1; q <= t.FieldCount(); ++q) {
      const TDatField& f = t.Field(q);
      if (f.Offset + f.Length > t.RecordLength() + 0u && f.Length > 0) __builtin_trap();
      (void)t.FieldIndex(f.Name);
      for (int32_t r = 1; r <= records; ++r) {
        try {
          (void)t.GetText(q, r);
        } catch (const qx::EStreamError&) {
        }
        try {
          (void)t.GetInteger(q, r);
        } catch (const qx::EStreamError&) {
        } catch (const EConvertError&) {
        }
      }
    }
  }

  // The same bytes as a .MAP header, a MIF header and a projection text.
  qxtest::WriteBytes(dir.File("m.map"), std::vector<uint8_t>(table, table + tableSize));
  qx::platform::ReadFile map;
  if (map.Open(dir.File("m.map"))) {
    try {
      const TMapCoordSys cs = ReadMapCoordSys(map);
      if (cs.Clause.rfind("CoordSys ", 0) != 0) __builtin_trap();
    } catch (const qx::EStreamError&) {
    }
  }
  (void)UnitFromMAP(dir.File("m.map"));
  qxtest::WriteText(dir.File("m.mif"), tab);
  const int16_t mif = UnitFromMIF(dir.File("m.mif"));
  if (mif < -1 || mif > 127) __builtin_trap();
  qxtest::WriteText(dir.File("m.prj"), tab);
  const int16_t prj = UnitFromPrj(dir.File("m.prj"));
  if (prj < -1 || prj > 15) __builtin_trap();
  return 0;
}
