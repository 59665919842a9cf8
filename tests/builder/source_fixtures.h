// Source files made by hand for the reader tests: shapefiles, MapInfo .MAP/.ID pairs laid out
// block by block, CGF files, dBASE tables; and read-backs of a built network through the engine.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/qxmain2.h"
#include "builder/qxnwcreate.h"
#include "qxtest.h"

namespace fx {

// ---------------------------------------------------------------- bytes

inline void PutBig32(std::vector<uint8_t>& b, size_t at, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  b[at] = static_cast<uint8_t>(u >> 24);
  b[at + 1] = static_cast<uint8_t>(u >> 16);
  b[at + 2] = static_cast<uint8_t>(u >> 8);
  b[at + 3] = static_cast<uint8_t>(u);
}

template <typename T>
void Put(std::vector<uint8_t>& b, size_t at, T v) {
  if (b.size() < at + sizeof(T)) b.resize(at + sizeof(T), 0);
  std::memcpy(b.data() + at, &v, sizeof(T));
}

// ---------------------------------------------------------------- shapefiles

struct ShpRecord {
  int32_t type = 3;
  std::vector<std::vector<double>> parts;  // x, y, x, y, ... per part
  int32_t declaredPoints = -1;             // a vertex count other than the real one
};

// .shp and .shx of `records` with the master type and box given.
inline void WriteShapefile(const std::string& stem, const std::vector<ShpRecord>& records, int32_t masterType = 3,
                           const double box[4] = nullptr) {
  std::vector<uint8_t> shp(100, 0), shx(100, 0);
  std::vector<std::pair<int32_t, int32_t>> index;  // offset, content length in words
  for (size_t r = 0; r < records.size(); ++r) {
    const ShpRecord& rec = records[r];
    std::vector<uint8_t> c;
    Put<int32_t>(c, 0, rec.type);
    if (rec.type == 3 || rec.type == 13 || rec.type == 23) {
      int32_t n = 0;
      for (const auto& p : rec.parts) n += static_cast<int32_t>(p.size() / 2);
      Put<int32_t>(c, 36, static_cast<int32_t>(rec.parts.size()));
      Put<int32_t>(c, 40, rec.declaredPoints >= 0 ? rec.declaredPoints : n);
      int32_t first = 0;
      size_t at = 44;
      for (const auto& p : rec.parts) {
        Put<int32_t>(c, at, first);
        at += 4;
        first += static_cast<int32_t>(p.size() / 2);
      }
      for (const auto& p : rec.parts)
        for (double v : p) {
          Put<double>(c, at, v);
          at += 8;
        }
      if (rec.type != 3) {  // Z or M range and values: written, never read
        Put<double>(c, at, 0);
        Put<double>(c, at + 8, 99);
        at += 16;
        for (int32_t i = 0; i < n; ++i, at += 8) Put<double>(c, at, 7.0 + i);
      }
    }
    const int32_t offset = static_cast<int32_t>(shp.size() / 2);
    std::vector<uint8_t> head(8, 0);
    PutBig32(head, 0, static_cast<int32_t>(r + 1));
    PutBig32(head, 4, static_cast<int32_t>(c.size() / 2));
    shp.insert(shp.end(), head.begin(), head.end());
    shp.insert(shp.end(), c.begin(), c.end());
    index.emplace_back(offset, static_cast<int32_t>(c.size() / 2));
  }
  for (auto* f : {&shp, &shx}) {
    PutBig32(*f, 0, 9994);
    Put<int32_t>(*f, 28, 1000);
    Put<int32_t>(*f, 32, masterType);
    const double b[4] = {0, 0, 100, 100};
    for (int i = 0; i < 4; ++i) Put<double>(*f, 36 + 8 * static_cast<size_t>(i), box ? box[i] : b[i]);
  }
  for (const auto& [offset, length] : index) {
    std::vector<uint8_t> e(8, 0);
    PutBig32(e, 0, offset);
    PutBig32(e, 4, length);
    shx.insert(shx.end(), e.begin(), e.end());
  }
  PutBig32(shp, 24, static_cast<int32_t>(shp.size() / 2));
  PutBig32(shx, 24, static_cast<int32_t>(shx.size() / 2));
  qxtest::WriteBytes(stem + ".shp", shp);
  qxtest::WriteBytes(stem + ".shx", shx);
}

// ---------------------------------------------------------------- MapInfo .MAP / .ID

// A .MAP file assembled block by block: block 0 is a header of a non-earth layer in metres with
// the scale and displacement given; the caller places objects and coordinates at addresses.
struct MapFile {
  std::vector<uint8_t> bytes;
  std::vector<int32_t> ids;

  explicit MapFile(double scale = 1000, double displacement = 0) {
    bytes.assign(512, 0);
    Put<uint32_t>(bytes, 256, 42424242);
    Put<int16_t>(bytes, 260, 300);
    Put<int16_t>(bytes, 262, 512);
    bytes[353] = 1;  // quadrant
    bytes[365] = 0;  // non-earth
    bytes[367] = 7;  // metres
    Put<double>(bytes, 368, scale);
    Put<double>(bytes, 376, scale);
    Put<double>(bytes, 384, displacement);
    Put<double>(bytes, 392, displacement);
  }
  // Appends a block of `type` (2 objects, 3 coordinates); returns its address.
  int32_t Block(uint8_t type) {
    const int32_t at = static_cast<int32_t>(bytes.size());
    bytes.resize(bytes.size() + 512, 0);
    bytes[static_cast<size_t>(at)] = type;
    return at;
  }
  void Centre(int32_t block, int32_t x, int32_t y) {
    Put<int32_t>(bytes, static_cast<size_t>(block) + 4, x);
    Put<int32_t>(bytes, static_cast<size_t>(block) + 8, y);
  }
  void Next(int32_t block, int32_t next) { Put<int32_t>(bytes, static_cast<size_t>(block) + 4, next); }
  // An object of `type` at `at`, listed in the .id; its geometry fields are the caller's.
  void Object(int32_t at, uint8_t type) {
    bytes[static_cast<size_t>(at)] = type;
    Put<int32_t>(bytes, static_cast<size_t>(at) + 1, static_cast<int32_t>(ids.size() + 1));
    ids.push_back(at);
  }
  void Deleted() { ids.push_back(0); }
  void Line(int32_t at, bool compressed, std::initializer_list<int32_t> c) {
    Object(at, compressed ? 4 : 5);
    size_t p = static_cast<size_t>(at) + 5;
    for (int32_t v : c) {
      if (compressed) {
        Put<int16_t>(bytes, p, static_cast<int16_t>(v));
        p += 2;
      } else {
        Put<int32_t>(bytes, p, v);
        p += 4;
      }
    }
  }
  void Polyline(int32_t at, bool compressed, int32_t coordAddress, int32_t dataSize, int32_t cx = 0, int32_t cy = 0) {
    Object(at, compressed ? 7 : 8);
    Put<int32_t>(bytes, static_cast<size_t>(at) + 5, coordAddress);
    Put<uint32_t>(bytes, static_cast<size_t>(at) + 9, static_cast<uint32_t>(dataSize) | 0x80000000u);
    if (compressed) {
      Put<int32_t>(bytes, static_cast<size_t>(at) + 17, cx);
      Put<int32_t>(bytes, static_cast<size_t>(at) + 21, cy);
    }
  }
  void Write(const std::string& stem) const {
    qxtest::WriteBytes(stem + ".map", bytes);
    std::vector<uint8_t> id;
    for (int32_t v : ids) qxtest::Append<int32_t>(id, v);
    qxtest::WriteBytes(stem + ".id", id);
  }
};

// ---------------------------------------------------------------- CGF

struct CgfFile {
  std::vector<uint8_t> bytes;
  explicit CgfFile(int32_t count, double x1 = 0, double y1 = 0, double x2 = 100, double y2 = 100) {
    bytes.assign(603, 0);
    Put<int32_t>(bytes, 39, count);
    for (size_t i = 51; i < 62; ++i) bytes[i] = 0xFF;
    Put<double>(bytes, 62, x1);
    Put<double>(bytes, 70, y2);
    Put<double>(bytes, 78, x2);
    Put<double>(bytes, 86, y1);
  }
  void First(int32_t at) { Put<int32_t>(bytes, 110, at); }
  // A 52-byte record at the end of the file; returns its offset.
  int32_t Record(uint8_t type, int32_t next, bool deleted, int32_t geometry) {
    const int32_t at = static_cast<int32_t>(bytes.size());
    bytes.resize(bytes.size() + 52, 0);
    bytes[static_cast<size_t>(at) + 4] = type;
    Put<int32_t>(bytes, static_cast<size_t>(at) + 7, next);
    bytes[static_cast<size_t>(at) + 43] = deleted ? 1 : 0;
    Put<int32_t>(bytes, static_cast<size_t>(at) + 48, geometry);
    return at;
  }
  void SetNext(int32_t record, int32_t next) { Put<int32_t>(bytes, static_cast<size_t>(record) + 7, next); }
  void SetGeometry(int32_t record, int32_t geometry) { Put<int32_t>(bytes, static_cast<size_t>(record) + 48, geometry); }
  // Geometry at the end of the file; returns its offset.
  int32_t Geometry(int32_t parts, const std::vector<double>& xy, int32_t declared = -1) {
    const int32_t at = static_cast<int32_t>(bytes.size());
    Put<int32_t>(bytes, static_cast<size_t>(at), parts);
    Put<int32_t>(bytes, static_cast<size_t>(at) + 4, declared >= 0 ? declared : static_cast<int32_t>(xy.size() / 2));
    for (size_t i = 0; i < xy.size(); ++i) Put<double>(bytes, static_cast<size_t>(at) + 8 + 8 * i, xy[i]);
    if (xy.empty()) bytes.resize(static_cast<size_t>(at) + 8, 0);
    return at;
  }
};

// ---------------------------------------------------------------- dBASE

struct DbfField {
  std::string name;
  char type;
  uint8_t width, decimals;
};

// How the values of a table made by hand are laid out: MapInfo's .dat pads with NUL bytes, dBASE
// writers right-align numbers and may close the file with an end mark.
struct DbfLayout {
  char pad = ' ';
  bool numbersRight = false;
  bool endMark = false;
};

inline std::vector<uint8_t> MakeDbf(const std::vector<DbfField>& fields, const std::vector<std::vector<std::string>>& rows,
                                    const DbfLayout& layout = {}) {
  std::vector<uint8_t> b(32, 0);
  b[0] = 3;
  uint16_t recordLength = 1;
  for (const auto& f : fields) recordLength = static_cast<uint16_t>(recordLength + f.width);
  Put<int32_t>(b, 4, static_cast<int32_t>(rows.size()));
  Put<uint16_t>(b, 8, static_cast<uint16_t>(32 * (fields.size() + 1) + 1));
  Put<uint16_t>(b, 10, recordLength);
  for (const auto& f : fields) {
    std::vector<uint8_t> d(32, 0);
    std::memcpy(d.data(), f.name.data(), std::min<size_t>(f.name.size(), 11));
    d[11] = static_cast<uint8_t>(f.type);
    d[16] = f.width;
    d[17] = f.decimals;
    b.insert(b.end(), d.begin(), d.end());
  }
  b.push_back(0x0D);
  for (const auto& row : rows) {
    b.push_back(' ');
    for (size_t i = 0; i < fields.size(); ++i) {
      std::string v = row[i];
      if (layout.numbersRight && (fields[i].type == 'N' || fields[i].type == 'F'))
        v = std::string(fields[i].width > v.size() ? fields[i].width - v.size() : 0, ' ') + v;
      v.resize(fields[i].width, layout.pad);
      b.insert(b.end(), v.begin(), v.end());
    }
  }
  if (layout.endMark) b.push_back(0x1A);
  return b;
}

// ---------------------------------------------------------------- results

inline std::vector<std::string> ReportLines(const std::string& dir) {
  const auto b = qxtest::ReadBytes(dir + "network_report.txt");
  const std::string text(b.begin(), b.end());
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t e = text.find("\r\n", at);
    if (e == std::string::npos) e = text.size();
    lines.push_back(text.substr(at, e - at));
    at = e + 2;
  }
  return lines;
}

inline bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The problem lines of a report (those of the readers, "(n) Object ...").
inline std::vector<std::string> ProblemLines(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& l : ReportLines(dir))
    if (l.size() > 3 && l[0] == '(' && l.find(") Object ") != std::string::npos) out.push_back(l);
  return out;
}

// A built network as the engine loads it: every link's full polyline (empty for a skipped object).
struct Loaded {
  int32_t result = 0;
  int32_t links = 0, nodes = 0;
  std::vector<std::vector<double>> polylines;  // index k - 1
};

inline Loaded Load(const std::string& dir, qx::TCoordinate coord = qx::XYm, int32_t key = 0) {
  Loaded out;
  qx::TQXnetBase net;
  net.SetDirectory(dir);
  net.SetCoord(coord);
  net.SetEncryptionKey(key);
  net.SetCoord3(true);
  out.result = net.NWload();
  if (out.result != 0) return out;
  out.links = net.LinkMax();
  out.nodes = net.NodeMax();
  for (int32_t k = 1; k <= out.links; ++k) {
    std::vector<double> xy;
    if (net.Link2FromNode(k) > 0) {
      qx::TSegments s;
      if (net.LinkPoints(k, s) == 0)
        for (int32_t i = 0; i <= s.Count; ++i) {
          xy.push_back(s.Points[static_cast<size_t>(i)].x);
          xy.push_back(s.Points[static_cast<size_t>(i)].y);
        }
    }
    out.polylines.push_back(xy);
  }
  return out;
}

// A builder for `dir` in metres (or `coord`).
inline void Setup(qx::builder::TQXnetBuilder& net, const std::string& dir, qx::TCoordinate coord = qx::XYm) {
  net.SetDirectory(dir);
  net.SetCoord(coord);
}

}  // namespace fx
