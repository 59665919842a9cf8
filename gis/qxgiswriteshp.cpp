/*
 * Writes a layer's attribute rows as a dBASE table and, if the layer has a shape type, its
 * geometry as a shapefile with an index. Open prepares the headers, and AddField adds one
 * descriptor per field until the table header is complete. Each object then appends its row first
 * and gathers its parts in memory until FinishRecord writes geometry and index entry together. The
 * row counter also numbers the geometry records, so both must advance in step. Row count, file
 * lengths and overall box are known only at Close, which seeks back to fill them in before
 * committing.
 */
#include "gis/qxgiswriteshp.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/platform/qxplatform.h"

namespace qx {

namespace {

constexpr uint8_t kMaxDbfWidth = 100;
// The header length is a 16-bit field: 32 bytes per field plus 33.
constexpr int32_t kMaxDbfFields = (65535 - 33) / 32;

// Judges by the first byte alone, without trimming: "Yes" and "10" are true, while " T", "0" and
// an empty value are false.
bool IsTrueLetter(const std::string& v) {
  return !v.empty() && (v[0] == '1' || v[0] == 'T' || v[0] == 'Y' || v[0] == 't' || v[0] == 'y');
}

// The casts to unsigned keep bytes from 0x80 up; as signed chars they would be negative and be
// stripped like blanks.
std::string_view Trimmed(std::string_view v) {
  while (!v.empty() && static_cast<unsigned char>(v.front()) <= ' ') v.remove_prefix(1);
  while (!v.empty() && static_cast<unsigned char>(v.back()) <= ' ') v.remove_suffix(1);
  return v;
}

// Length of the longest prefix of `v` of at most `limit` bytes that does not end inside a UTF-8
// sequence (text that is no UTF-8 is cut at the byte).
size_t CutLength(std::string_view v, size_t limit) {
  if (v.size() <= limit) return v.size();
  // Here v is longer than limit, so v[n] exists and is the first byte to be cut off. If it
  // continues a sequence, the cut moves back to the lead byte: for 61 C3 A9 with limit 2, v[2] is
  // A9, v[1] is C3, and the result is 1.
  size_t n = limit;
  // Step back over continuation bytes only when they belong to a sequence that starts within
  // the last three bytes; anything else is single-byte text.
  size_t k = n;
  while (k > 0 && k + 3 >= n && (static_cast<unsigned char>(v[k]) & 0xC0) == 0x80) --k;
  if (k < n && (static_cast<unsigned char>(v[k]) & 0xC0) == 0xC0) return k;
  return n;
}

void PutLE16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// High byte first, so 9994 becomes 00 00 27 0A. Shapefiles mix both byte orders, so each value
// needs the matching function.
void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void PutDouble(uint8_t* p, double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Right-aligns `text` in a field of `width`; a number that does not fit is the field filled with
// '*', as dBASE itself shows it: a cut number would read as another, wrong value.
void PutNumber(std::string& record, std::string_view text, size_t width) {
  if (text.size() > width)
    record.append(width, '*');
  else
    record.append(width - text.size(), ' ').append(text);
}

}  // namespace

// ---------------------------------------------------------------- TGISWriteDBF

TGISWriteDBF::~TGISWriteDBF() = default;

void TGISWriteDBF::Open(int32_t fieldCount, uint8_t shapeType) {
  // Tested before the base class is opened. The limit works out at 2046 fields, whose header takes
  // 65505 bytes.
  if (fieldCount > kMaxDbfFields)
    throw EGISError("A dBASE table holds at most " + std::to_string(kMaxDbfFields) + " fields, not " +
                    std::to_string(fieldCount));
  TGISWrite::Open(fieldCount, shapeType);
  records_ = 0;
  // Each record begins with one flag byte ahead of its fields.
  recordLength_ = 1;
  const size_t headerLength = 32 * static_cast<size_t>(fieldCount) + 33;
  header_.assign(headerLength, 0);
  header_[0] = 3;
  platform::LocalDate today = platform::Today();
  // One byte holds the years since 1900, so 2024 is stored as 124.
  header_[1] = static_cast<uint8_t>(today.Year - 1900);
  header_[2] = static_cast<uint8_t>(today.Month);
  header_[3] = static_cast<uint8_t>(today.Day);
  PutLE16(header_, 8, static_cast<uint16_t>(headerLength));
  header_[headerLength - 1] = 0x0D;
  try {
    dbf_.Create(BaseFileName + ".dbf");
    // Without fields AddField never gets to write the header, so it has to go out here.
    if (fieldCount == 0) {
      PutLE16(header_, 10, recordLength_);
      dbf_.Write(header_.data(), header_.size());
    }
  } catch (...) {
    dbf_.Discard();
    // With opened_ cleared, a later Close commits nothing.
    opened_ = false;
    throw;
  }
}

void TGISWriteDBF::AddField(const std::string& name, uint8_t fieldType, uint8_t width, uint8_t decimals) {
  TGISWrite::AddField(name, fieldType, width, decimals);
  char letter = 'C';
  switch (fieldType) {
    case gisfield::Char:
      width = std::min(width, kMaxDbfWidth);
      decimals = 0;
      break;
    case gisfield::Integer:
      // Eleven characters hold the longest 32-bit value, -2147483648; the six of a SmallInt hold
      // -32768.
      letter = 'N', width = 11, decimals = 0;
      break;
    case gisfield::SmallInt:
      letter = 'N', width = 6, decimals = 0;
      break;
    case gisfield::Decimal:
      letter = 'N', width = std::min(width, kMaxDbfWidth);
      break;
    case gisfield::Float:
      letter = 'N', width = std::min(width, kMaxDbfWidth);
      if (width == 0) width = 20;
      if (decimals == 0) decimals = 8;
      break;
    case gisfield::Date:
      letter = 'D', width = 8, decimals = 0;
      break;
    case gisfield::Logical:
      letter = 'L', width = 1, decimals = 0;
      break;
    default:
      throw EGISError("Field " + name + " has the unknown type " + std::to_string(fieldType));
  }
  // The sum is computed as int, so it cannot wrap around at 16 bits before the comparison.
  if (recordLength_ + width > 65535) throw EGISError("The fields of the dBASE table are longer than 65535 characters");
  // Fields are numbered from 1, as in AppendRecord's loop, so the descriptor of field 1 lies at
  // byte 32, right behind the fixed part of the header. The fitted width is stored back because
  // AppendRecord pads its values to it.
  TFieldInfo& def = FieldDefs()[static_cast<size_t>(FieldsAdded())];
  def.Width = width;
  def.Decimals = decimals;
  uint8_t* d = header_.data() + 32 * static_cast<size_t>(FieldsAdded());
  // At most 10 bytes are copied, so the byte before the type letter keeps its zero and ends the
  // name.
  std::memcpy(d, name.data(), std::min<size_t>(name.size(), 10));
  d[11] = static_cast<uint8_t>(letter);
  d[16] = width;
  d[17] = decimals;
  recordLength_ = static_cast<uint16_t>(recordLength_ + width);
  // Only the last field settles the record length; the rows can then follow the header directly.
  if (FieldsAdded() == FieldCount()) {
    PutLE16(header_, 10, recordLength_);
    dbf_.Write(header_.data(), header_.size());
  }
}

void TGISWriteDBF::AppendRecord(const std::string& attributes) {
  if (FieldsAdded() != FieldCount())
    throw EGISError("Objects written before all " + std::to_string(FieldCount()) + " fields were declared");
  const std::vector<std::string>& values = SplitRow(attributes);
  // Stands in for values that a short row lacks: text and integer fields stay blank, a logical
  // field becomes F.
  static const std::string kMissing = " ";
  record_.assign(1, ' ');
  char text[400];
  for (int32_t i = 1; i <= FieldCount(); ++i) {
    const TFieldInfo& f = FieldDefs()[static_cast<size_t>(i)];
    const std::string& v = static_cast<size_t>(i) <= values.size() ? values[static_cast<size_t>(i) - 1] : kMissing;
    const size_t width = f.Width;
    switch (f.FieldType) {
      case gisfield::Char:
      case gisfield::Date: {
        size_t n = f.FieldType == gisfield::Char ? CutLength(v, width) : std::min(v.size(), width);
        record_.append(v, 0, n).append(width - n, ' ');
        break;
      }
      case gisfield::Integer:
      case gisfield::SmallInt: {
        std::string_view t = Trimmed(v);
        // std::from_chars accepts a minus sign but no plus sign.
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        int64_t n = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), n);
        // The whole text must be a number, so "12a" leaves the field blank. A number too long for
        // 64 bits passes this test, since from_chars still moves its pointer past all the digits,
        // and is caught by the next branch.
        if (t.empty() || r.ec == std::errc::invalid_argument || r.ptr != t.data() + t.size()) {
          record_.append(width, ' ');  // no number: an empty (null) field
        } else if (r.ec == std::errc::result_out_of_range || n < INT32_MIN || n > INT32_MAX) {
          // 3000000000 fits 64 bits but not 32, so it becomes stars. A SmallInt has no narrower
          // range test, only its width: 1000000 has seven digits and becomes six stars.
          record_.append(width, '*');
        } else {
          PutNumber(record_, std::string_view(text, std::to_chars(text, text + sizeof text, n).ptr - text), width);
        }
        break;
      }
      case gisfield::Decimal:
      case gisfield::Float: {
        double d = 0;
        if (!GISTryStrToFloat(v, d) || !std::isfinite(d)) {
          record_.append(width, ' ');
          break;
        }
        // std::to_chars writes a point in any locale: 3.14159 with two decimals in a width of 6
        // becomes two blanks and 3.14. The largest doubles have 309 digits before the point, so
        // with many decimals even 400 characters can run out, and the field gets stars.
        auto r = std::to_chars(text, text + sizeof text, d, std::chars_format::fixed, static_cast<int>(f.Decimals));
        if (r.ec != std::errc())
          record_.append(width, '*');
        else
          PutNumber(record_, std::string_view(text, static_cast<size_t>(r.ptr - text)), width);
        break;
      }
      case gisfield::Logical:
        record_ += IsTrueLetter(v) ? 'T' : 'F';
        break;
      default:
        record_.append(width, ' ');
        break;
    }
  }
  dbf_.Write(record_);
  ++records_;
}

void TGISWriteDBF::BeginObject(int32_t partCount, const std::string& attributes) {
  TGISWrite::BeginObject(partCount, attributes);
  AppendRecord(attributes);
}

void TGISWriteDBF::WritePoint(const std::string& attributes, double x, double y) {
  throw EGISError("A dBASE table has no points");
}

void TGISWriteDBF::CommitTable() {
  if (FieldsAdded() != FieldCount()) {
    // A table whose fields were never all declared has no header yet; write what there is.
    PutLE16(header_, 10, recordLength_);
    dbf_.Write(header_.data(), header_.size());
  }
  // The end mark must be appended before the Seek, which moves the write position back to the row
  // count in the header.
  const uint8_t eof = 0x1A;
  dbf_.Write(&eof, 1);
  uint8_t count[4];
  PutLE32(count, static_cast<uint32_t>(records_));
  dbf_.Seek(4);
  dbf_.Write(count, 4);
  dbf_.Commit();
}

void TGISWriteDBF::DiscardTable() noexcept { dbf_.Discard(); }

void TGISWriteDBF::Close() {
  TGISWrite::Close();
  if (!opened_) return;
  // Cleared before the commit, so a second Close after a failed one does not commit again.
  opened_ = false;
  CommitTable();
}

void TGISWriteDBF::DeleteFiles() {
  dbf_.Discard();
  opened_ = false;
  TGISWrite::DeleteFiles();
  platform::RemoveFile(BaseFileName + ".dbf");
}

// ---------------------------------------------------------------- TGISWriteSHP

TGISWriteSHP::~TGISWriteSHP() = default;

void TGISWriteSHP::Open(int32_t fieldCount, uint8_t shapeType) {
  TGISWriteDBF::Open(fieldCount, shapeType);
  geometryOpen_ = false;
  recordPending_ = false;
  // geometryOpen_ stays false for a table-only layer, which makes Close skip the geometry files.
  if (shapeType == gisshape::None) return;
  shapeCode_ = shapeType == gisshape::Point ? 1 : shapeType == gisshape::Region ? 5 : 3;
  // The limits start reversed, so that the first point sets both ends through min and max.
  minX_ = minY_ = 1e38;
  maxX_ = maxY_ = -1e38;
  offset_ = 100;
  // Both files start with the same 100 bytes; the length at byte 24 and the box at byte 36 stay
  // zero until Close.
  uint8_t header[100] = {};
  PutBE32(header, 9994);
  PutLE32(header + 28, 1000);
  PutLE32(header + 32, static_cast<uint32_t>(shapeCode_));
  try {
    shp_.Create(BaseFileName + ".shp");
    shx_.Create(BaseFileName + ".shx");
    shp_.Write(header, sizeof header);
    shx_.Write(header, sizeof header);
  } catch (...) {
    // One failure gives up all three outputs, the table included.
    shp_.Discard();
    shx_.Discard();
    DiscardTable();
    opened_ = false;
    throw;
  }
  geometryOpen_ = true;
}

void TGISWriteSHP::BeginObject(int32_t partCount, const std::string& attributes) {
  // The row goes first: it raises RecordCount, which FinishRecord uses as the number of this
  // record.
  TGISWriteDBF::BeginObject(partCount, attributes);
  if (ShapeType() == gisshape::None) return;
  partStarts_.clear();
  coords_.clear();
  objMinX_ = objMinY_ = 1e38;
  objMaxX_ = objMaxY_ = -1e38;
  recordPending_ = true;
  // No part will arrive to complete this object, so its empty record is written at once.
  if (PartCount() == 0) FinishRecord();
}

void TGISWriteSHP::WritePart(int32_t ring, const TSegments& part) {
  TGISWriteDBF::WritePart(ring, part);
  if (ShapeType() == gisshape::None) return;
  // This is the index of the last point to copy. part.Count is such an index too, so a Count of 4
  // means five points. Point shapes take only point 0 of the first part.
  const int32_t first = shapeCode_ == 1 ? 0 : part.Count;
  if (shapeCode_ != 1 || coords_.empty()) {
    // Starts count points, not doubles: after a part of five points coords_ holds 10 doubles and
    // the next part starts at 5.
    partStarts_.push_back(static_cast<int32_t>(coords_.size() / 2));
    for (int32_t i = 0; i <= first; ++i) {
      const TFloatPoint& p = part.Points[static_cast<size_t>(i)];
      coords_.push_back(p.x);
      coords_.push_back(p.y);
      objMinX_ = std::min(objMinX_, p.x);
      objMinY_ = std::min(objMinY_, p.y);
      objMaxX_ = std::max(objMaxX_, p.x);
      objMaxY_ = std::max(objMaxY_, p.y);
    }
  }
  if (PartsReceived() == PartCount()) FinishRecord();
}

void TGISWriteSHP::WritePoint(const std::string& attributes, double x, double y) {
  if (ShapeType() == gisshape::None) return;
  BeginObjectAuto(1, attributes);
  pointBuffer_.EnsureCapacity(0);
  pointBuffer_.Points[0] = {x, y};
  // Count is the last index, so 0 means one point.
  pointBuffer_.Count = 0;
  WritePartAuto(0, pointBuffer_);
}

// Lengths and offsets are stored in 16-bit words. A first record with one part of five points has
// 44 + 4 + 80 = 128 bytes of content, stored as 64; its index entry is 50 and 64, and offset_
// moves from 100 to 236.
void TGISWriteSHP::FinishRecord() {
  // Cleared before anything can throw, so Close does not try the same record again.
  recordPending_ = false;
  const size_t points = coords_.size() / 2;
  const size_t parts = partStarts_.size();
  size_t content;
  // An object without points still gets a record, with code 0, so that rows and geometry stay
  // paired by number.
  int32_t code = points == 0 ? 0 : shapeCode_;
  if (code == 0)
    content = 4;
  else if (code == 1)
    content = 20;
  else
    content = 44 + 4 * parts + 16 * points;
  // Counted in words, a signed 32-bit offset reaches 2 * INT32_MAX bytes. The test comes before
  // either file is written.
  if (offset_ + 8 + static_cast<int64_t>(content) > int64_t{2} * INT32_MAX)
    throw EGISError("The shapefile " + BaseFileName + ".shp would exceed its size limit of 4 GB");
  buffer_.assign(8 + content, 0);
  uint8_t* b = buffer_.data();
  PutBE32(b, static_cast<uint32_t>(RecordCount()));
  PutBE32(b + 4, static_cast<uint32_t>(content / 2));
  PutLE32(b + 8, static_cast<uint32_t>(code));
  if (code == 1) {
    PutDouble(b + 12, coords_[0]);
    PutDouble(b + 20, coords_[1]);
  } else if (code != 0) {
    PutDouble(b + 12, objMinX_);
    PutDouble(b + 20, objMinY_);
    PutDouble(b + 28, objMaxX_);
    PutDouble(b + 36, objMaxY_);
    PutLE32(b + 44, static_cast<uint32_t>(parts));
    PutLE32(b + 48, static_cast<uint32_t>(points));
    // The 8 bytes of record header and 44 fixed bytes of content come before the part starts.
    uint8_t* p = b + 52;
    for (int32_t start : partStarts_) PutLE32(p, static_cast<uint32_t>(start)), p += 4;
    for (double c : coords_) PutDouble(p, c), p += 8;
  }
  if (code != 0) {
    minX_ = std::min(minX_, objMinX_);
    minY_ = std::min(minY_, objMinY_);
    maxX_ = std::max(maxX_, objMaxX_);
    maxY_ = std::max(maxY_, objMaxY_);
  }
  shp_.Write(buffer_.data(), buffer_.size());
  uint8_t index[8];
  PutBE32(index, static_cast<uint32_t>(offset_ / 2));
  PutBE32(index + 4, static_cast<uint32_t>(content / 2));
  shx_.Write(index, sizeof index);
  offset_ += static_cast<int64_t>(8 + content);
}

void TGISWriteSHP::Close() {
  // TGISWriteDBF::Close is bypassed because it would commit the table ahead of the geometry.
  TGISWrite::Close();
  if (!opened_) return;
  opened_ = false;
  try {
    if (geometryOpen_) {
      // An object cut short still gets its record, so the ".shp" and the ".dbf" stay in step.
      if (recordPending_) FinishRecord();
      uint8_t box[32];
      PutDouble(box, minX_);
      PutDouble(box + 8, minY_);
      PutDouble(box + 16, maxX_);
      PutDouble(box + 24, maxY_);
      uint8_t length[4];
      PutBE32(length, static_cast<uint32_t>(offset_ / 2));
      shp_.Seek(24);
      shp_.Write(length, 4);
      shp_.Seek(36);
      shp_.Write(box, sizeof box);
      // Each object adds one 8-byte entry, so three objects give (100 + 24) / 2 = 62 words.
      PutBE32(length, static_cast<uint32_t>((100 + 8 * static_cast<int64_t>(RecordCount())) / 2));
      shx_.Seek(24);
      shx_.Write(length, 4);
      shx_.Seek(36);
      shx_.Write(box, sizeof box);
    }
    // Index before geometry: the table comes last, so a reader never finds a fresh table
    // beside older geometry.
    if (geometryOpen_) shx_.Commit();
    bool shpCommitted = false;
    // The index already has its final name here, so a failure must remove it, and the ".shp" as
    // well once that is committed. The outer handler discards the outputs.
    try {
      if (geometryOpen_) {
        shp_.Commit();
        shpCommitted = true;
      }
      CommitTable();
    } catch (...) {
      // Half a layer is no layer.
      if (geometryOpen_) platform::RemoveFile(BaseFileName + ".shx");
      if (shpCommitted) platform::RemoveFile(BaseFileName + ".shp");
      throw;
    }
  } catch (...) {
    geometryOpen_ = false;
    shp_.Discard();
    shx_.Discard();
    DiscardTable();
    throw;
  }
  geometryOpen_ = false;
}

void TGISWriteSHP::DeleteFiles() {
  shp_.Discard();
  shx_.Discard();
  geometryOpen_ = false;
  TGISWriteDBF::DeleteFiles();
  // These removals also run for a table-only layer, so geometry files of the same base name go
  // with the table.
  platform::RemoveFile(BaseFileName + ".shp");
  platform::RemoveFile(BaseFileName + ".shx");
}

}  // namespace qx
