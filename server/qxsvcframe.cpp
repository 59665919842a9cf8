/*
 * Turns engine results into values that clients can read, and gives the services their shared text
 * and log helpers. GISArrayResult walks the feature table, sends attribute values through ValueOf
 * and nests them with the geometry under a version tag. QuotedList feeds the services' info texts,
 * and LogRequestException is called from their catch blocks before the error is passed on.
 */
#include "server/qxsvcframe.h"

#include <algorithm>
#include <variant>

#include "gis/qxgiswriter.h"
#include "server/qxlog.h"

namespace qx {

std::string QuotedList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    // Testing the output works as a first-item test because even an empty name adds its two
    // quotes: A and B give "A","B".
    if (!out.empty()) out += ',';
    out += '"';
    out += n;
    out += '"';
  }
  return out;
}

namespace {
// An unset value becomes an empty variant, and a date travels as its serial number marked as a
// date-time.
TVariant ValueOf(const TGISValue& v) {
  struct {
    TVariant operator()(std::monostate) const { return TVariant(); }
    TVariant operator()(const std::string& s) const { return TVariant(s); }
    TVariant operator()(int32_t i) const { return TVariant(i); }
    TVariant operator()(double d) const { return TVariant(d); }
    TVariant operator()(const TGISDate& d) const { return TVariant::DateTime(d.Serial()); }
    TVariant operator()(bool b) const { return TVariant(b); }
  } visit;
  return std::visit(visit, v);
}
}  // namespace

TVariant GISArrayResult(const TGISArray& array) {
  const size_t fieldCount = array.Fields.size();
  TVariantArray columns;
  columns.reserve(fieldCount);
  for (const TFieldInfo& f : array.Fields)
    columns.push_back(TVariant::MakeArray({TVariant(f.Name), TVariant(f.FieldType), TVariant(f.Width), TVariant(f.Decimals)}));

  // Records beyond Count are spare storage of the writer, not features.
  const size_t count = std::min(static_cast<size_t>(std::max<int32_t>(array.Count, 0)), array.Records.size());
  TVariantArray objects;
  objects.reserve(count);
  for (size_t r = 0; r < count; ++r) {
    const TRec& rec = array.Records[r];
    TVariantArray values;
    values.reserve(fieldCount);
    // A record with fewer values than columns is padded with empty variants, so value i still
    // belongs to column i; surplus values are dropped.
    for (size_t i = 0; i < fieldCount; ++i) values.push_back(i < rec.Values.size() ? ValueOf(rec.Values[i]) : TVariant());
    TVariantArray parts;
    parts.reserve(rec.Parts.size());
    for (const TFloatPointArray& part : rec.Parts) {
      TVariantArray vertices;
      vertices.reserve(part.size());
      for (const TFloatPoint& p : part) vertices.push_back(TVariant::MakeArray({TVariant(p.x), TVariant(p.y)}));
      parts.emplace_back(std::move(vertices));
    }
    objects.push_back(TVariant::MakeArray({TVariant(std::move(values)), TVariant(std::move(parts))}));
  }
  return TVariant::MakeArray({TVariant("v03.00"), TVariant(std::move(columns)), TVariant(std::move(objects))});
}

void LogRequestException(const std::string& service, const std::string& function, const std::string& message) {
  LogError(GlobalLog(), "Exception while processing request {Service = " + service + ", Func = " + function +
                            "} :" + message);
}

}  // namespace qx
