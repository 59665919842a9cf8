/*
 * Collects features in the caller's table instead of writing a file. Open resets the table's
 * header and AddField fills its columns; after that each feature is either one WritePoint call or
 * a BeginObject followed by its WritePart calls. The attribute row is converted to typed values
 * before a record is taken, so a row that fails to convert leaves the feature count unchanged.
 * Records is usually longer than Count, and only its first Count entries are features.
 */
#include "gis/qxgiswritearray.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qx {

namespace {

// The whole text must be a number once blanks at both ends are gone: "12a", an empty text and a
// value beyond 32 bits all raise.
int32_t ToInteger(const std::string& text) {
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  // from_chars does not accept a leading plus sign.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int32_t v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size())
    throw EGISError("'" + text + "' is not a valid integer value");
  return v;
}

bool IsLeapYear(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads eight digits as year, month and day: "20240229" passes, while "20230229" raises because
// that February has 28 days. Characters after the eighth are not looked at.
TGISDate ToDate(const std::string& text) {
  auto part = [&](size_t pos, size_t len, int32_t& out) {
    if (text.size() < pos + len) return false;
    for (size_t i = pos; i < pos + len; ++i)
      if (text[i] < '0' || text[i] > '9') return false;
    std::from_chars(text.data() + pos, text.data() + pos + len, out, 10);
    return true;
  };
  TGISDate d;
  // The order matters: the month is known to be 1..12 before it indexes the table of days.
  if (part(0, 4, d.Year) && part(4, 2, d.Month) && part(6, 2, d.Day) && d.Year >= 1 && d.Month >= 1 &&
      d.Month <= 12 && d.Day >= 1) {
    static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int32_t days = kDays[d.Month - 1] + (d.Month == 2 && IsLeapYear(d.Year) ? 1 : 0);
    if (d.Day <= days) return d;
  }
  throw EGISError("'" + text + "' is not a valid date");
}

// Only the first character decides, so "True" and "yes" are true, while an empty text or a leading
// blank gives false.
bool ToLogical(const std::string& text) {
  if (text.empty()) return false;
  char c = text[0];
  return c == '1' || c == 'T' || c == 'Y' || c == 't' || c == 'y';
}

// Round half to even.
int64_t RoundEven(double v) {
  double r = std::round(v);
  // std::round takes halves away from zero, so an exact half is rounded at half its size and
  // doubled: 2.5 gives round(1.25) * 2 = 2, and 3.5 gives round(1.75) * 2 = 4.
  if (std::fabs(v - std::trunc(v)) == 0.5) r = 2.0 * std::round(v / 2.0);
  return static_cast<int64_t>(r);
}

}  // namespace

void TGISWriteArray::Open(int32_t fieldCount, uint8_t shapeType) {
  TGISWrite::Open(fieldCount, shapeType);
  target_.Fields.assign(static_cast<size_t>(fieldCount), TFieldInfo{});
  target_.ShapeType = shapeType;
  // The bounds start inside out, so the first point sets all four. A table without features keeps
  // them that way.
  target_.MinX = 1e38;
  target_.MaxX = -1e38;
  target_.MinY = 1e38;
  target_.MaxY = -1e38;
  target_.Count = 0;
  currentPart_ = -1;
}

void TGISWriteArray::AddField(const std::string& name, uint8_t fieldType, uint8_t width, uint8_t decimals) {
  TGISWrite::AddField(name, fieldType, width, decimals);
  // The base class has already counted this field, so the first one goes to index 0.
  target_.Fields[static_cast<size_t>(FieldsAdded() - 1)] = TFieldInfo{fieldType, width, decimals, name};
}

std::vector<TGISValue> TGISWriteArray::ReadRow(const std::string& attributes) {
  const std::vector<std::string>& items = SplitRow(attributes);
  const size_t fields = static_cast<size_t>(FieldCount());
  // Too few values raise an error; surplus values are ignored.
  if (items.size() < fields)
    throw EGISError("Attribute row has " + std::to_string(items.size()) + " values for " + std::to_string(fields) +
                    " fields: " + attributes);
  std::vector<TGISValue> values(fields);
  const std::vector<TFieldInfo>& defs = FieldDefs();
  for (size_t i = 0; i < fields; ++i) {
    const std::string& v = items[i];
    // Definitions are read one place further on than the values: value 0 uses entry 1.
    uint8_t type = i + 1 < defs.size() ? defs[i + 1].FieldType : 0;
    switch (type) {
      case gisfield::Char:
        values[i] = v;
        break;
      case gisfield::Integer:
      case gisfield::SmallInt:
        values[i] = ToInteger(v);
        break;
      case gisfield::Decimal:
      case gisfield::Float:
        values[i] = GISStrToFloat(v);
        break;
      case gisfield::Date:
        values[i] = ToDate(v);
        break;
      case gisfield::Logical:
        values[i] = ToLogical(v);
        break;
      default:
        break;  // unknown type: left empty
    }
  }
  return values;
}

// Takes the next record and grows the store ahead of need, by 30 percent but at least 50. An empty
// store has high = -1 and gets 49 records; when Count reaches 48 it grows to 48 + 50 = 98. Growing
// may move the records, so a reference from an earlier call must not be kept.
TRec& TGISWriteArray::AddFeature() {
  ++target_.Count;
  const int64_t high = static_cast<int64_t>(target_.Records.size()) - 1;
  if (target_.Count >= high)
    target_.Records.resize(static_cast<size_t>(high + std::max<int64_t>(50, RoundEven(0.3 * static_cast<double>(high)))));
  return target_.Records[static_cast<size_t>(target_.Count - 1)];
}

void TGISWriteArray::Extend(double x, double y) {
  target_.MinX = std::min(target_.MinX, x);
  target_.MaxX = std::max(target_.MaxX, x);
  target_.MinY = std::min(target_.MinY, y);
  target_.MaxY = std::max(target_.MaxY, y);
}

void TGISWriteArray::BeginObject(int32_t partCount, const std::string& attributes) {
  CheckNoObjectPending();
  // Conversion can raise, so it comes before the base class starts the object and before a record
  // is counted.
  std::vector<TGISValue> values = ReadRow(attributes);
  TGISWrite::BeginObject(partCount, attributes);
  TRec& rec = AddFeature();
  rec.Values = std::move(values);
  // Open keeps the old records, so a reused one may still hold parts. Clearing before the resize
  // makes every part start empty.
  rec.Parts.clear();
  rec.Parts.resize(static_cast<size_t>(PartCount()));
  // WritePart increments before use, so the first part lands at index 0.
  currentPart_ = -1;
}

void TGISWriteArray::WritePart(int32_t ring, const TSegments& part) {
  TGISWrite::WritePart(ring, part);
  ++currentPart_;
  TFloatPointArray& points = target_.Records[static_cast<size_t>(target_.Count - 1)].Parts[static_cast<size_t>(currentPart_)];
  // Count is the last index, so Count + 1 points are copied; the array may be longer than that.
  points.assign(part.Points.begin(), part.Points.begin() + part.Count + 1);
  for (const TFloatPoint& p : points) Extend(p.x, p.y);
}

void TGISWriteArray::WritePoint(const std::string& attributes, double x, double y) {
  CheckNoObjectPending();
  std::vector<TGISValue> values = ReadRow(attributes);
  TRec& rec = AddFeature();
  rec.Values = std::move(values);
  // A point is stored as one part with a single point, so readers find coordinates in the same
  // place for every shape.
  rec.Parts.assign(1, TFloatPointArray{TFloatPoint{x, y}});
  Extend(x, y);
}

void TGISWriteArray::DeleteFiles() {
  TGISWrite::DeleteFiles();
  // The features exist only in the table, so deleting the output means emptying it.
  ClearGISArray(target_);
}

}  // namespace qx
