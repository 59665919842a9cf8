/*
 * Streams a layer into an XML document and builds the matching schema text beside it. Open writes
 * the header with a zero-filled bounding box, and AddField extends the schema until the declared
 * number of fields is reached. Objects then come through BeginObject and WritePart or through
 * WritePoint; both ways refuse to run before the schema is finished. Text collects in out_ until
 * Flush, while the coordinate limits grow with the points. Close ends the document, overwrites the
 * box in place and commits the schema before the data.
 */
#include "gis/qxgiswritegml.h"

#include <algorithm>

#include "common/platform/qxplatform.h"
#include "gis/qxgisxml.h"

namespace qx {

namespace {

constexpr const char* kGmlNs = "http://www.opengis.net/gml";
constexpr const char* kXsdNs = "http://www.w3.org/2001/XMLSchema";
constexpr const char* kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";
// BoxText returns exactly this many characters, so Close can overwrite a placeholder without
// moving the text behind it.
constexpr const char* kPlaceholder = "0.00000000000000";  // 16 characters

// Both separators count on any platform: "maps/a\roads" gives "roads". A path that ends in a
// separator gives an empty name.
std::string FileNamePart(const std::string& path) {
  size_t p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

// The first character alone decides: "Yes" and "true" are true, while an empty value or one with a
// leading blank is false.
bool IsTrueLetter(const std::string& v) {
  return !v.empty() && (v[0] == '1' || v[0] == 'T' || v[0] == 'Y' || v[0] == 't' || v[0] == 'y');
}

}  // namespace

TGISWriteGML2::~TGISWriteGML2() = default;

void TGISWriteGML2::Open(int32_t fieldCount, uint8_t shapeType) {
  TGISWrite::Open(fieldCount, shapeType);
  layer_ = XmlName(FileNamePart(BaseFileName));
  // The text includes the ">" of the start tag, so it is appended directly after an element name
  // such as "<gml:Point" and no bracket follows.
  srsName_ = " srsName = 'epsg:" + std::to_string(EPSGCode) + "'>";
  const std::string ns = XmlText(FeatureNamespace + layer_);
  // The limits start reversed, so the first point sets both ends and a layer without coordinates
  // can be recognised in Close.
  minX_ = minY_ = 1e38;
  maxX_ = maxY_ = -1e38;
  schemaDone_ = false;
  polygonOpen_ = false;
  out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
  out_ += "<Features xmlns=\"" + ns + "\" xmlns:gml=\"" + kGmlNs + "\" xmlns:xsi=\"" + kXsiNs +
          "\" xsi:schemaLocation=\"" + ns + " " + XmlText(layer_) + ".xsd\">";
  out_ += "<gml:boundedBy><gml:Box>";
  for (int i = 0; i < 2; ++i) {
    out_ += "<gml:coord><gml:X>";
    // An offset in out_ is also the offset in the file, because out_ starts afresh above and is
    // not flushed until the whole header is built. Slots 0 and 1 take X and Y of the lower corner,
    // slots 2 and 3 those of the upper one.
    boxAt_[2 * i] = static_cast<int64_t>(out_.size());
    out_ += kPlaceholder;
    out_ += "</gml:X><gml:Y>";
    boxAt_[2 * i + 1] = static_cast<int64_t>(out_.size());
    out_ += kPlaceholder;
    out_ += "</gml:Y></gml:coord>";
  }
  out_ += "</gml:Box></gml:boundedBy>";
  schema_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  schema_ += "<schema targetNamespace=\"" + ns + "\" xmlns:wfs=\"" + ns + "\" xmlns:gml=\"" + kGmlNs + "\" xmlns=\"" +
             kXsdNs + "\" elementFormDefault=\"qualified\">";
  schema_ += std::string("<import namespace=\"") + kGmlNs + "\" schemaLocation=\"" + kGmlSchemaLocation + "\"/>";
  schema_ += "<element name=\"Features\" type=\"wfs:featuresType\" substitutionGroup=\"gml:_FeatureCollection\"/>";
  schema_ += "<complexType name=\"featuresType\"><complexContent>"
             "<extension base=\"gml:AbstractFeatureCollectionType\"/></complexContent></complexType>";
  schema_ += "<element name=\"" + layer_ + "\" type=\"wfs:" + layer_ + "Type\" substitutionGroup=\"gml:_Feature\"/>";
  schema_ += "<complexType name=\"" + layer_ + "Type\"><complexContent>"
             "<extension base=\"gml:AbstractFeatureType\"><sequence>";
  try {
    xml_.Create(BaseFileName + ".xml");
    xsd_.Create(BaseFileName + ".xsd");
    Flush();
    // Without fields the schema is complete at once.
    if (fieldCount == 0) FinishSchema();
  } catch (...) {
    xml_.Discard();
    xsd_.Discard();
    opened_ = false;
    throw;
  }
}

// Runs after the last field, from Open when there are no fields, or from Close when fields are
// still missing. The geometry element comes last because a schema sequence fixes the order and
// objects write their attribute values ahead of _SHAPE_.
void TGISWriteGML2::FinishSchema() {
  switch (ShapeType()) {
    case gisshape::Polyline:
      schema_ += "<element name=\"_SHAPE_\" type=\"gml:MultiLineStringPropertyType\"/>";
      break;
    case gisshape::Region:
      schema_ += "<element name=\"_SHAPE_\" type=\"gml:MultiPolygonPropertyType\"/>";
      break;
    case gisshape::Point:
      schema_ += "<element name=\"_SHAPE_\" type=\"gml:PointPropertyType\"/>";
      break;
    default:
      break;
  }
  schema_ += "</sequence></extension></complexContent></complexType></schema>";
  xsd_.Write(schema_);
  schema_.clear();
  schemaDone_ = true;
}

void TGISWriteGML2::AddField(const std::string& name, uint8_t fieldType, uint8_t width, uint8_t decimals) {
  TGISWrite::AddField(name, fieldType, width, decimals);
  const char* type = "string";
  switch (fieldType) {
    case gisfield::Integer:
    case gisfield::SmallInt:
      type = "integer";
      break;
    case gisfield::Decimal:
    case gisfield::Float:
      type = "double";
      break;
    case gisfield::Date:
      type = "date";
      break;
    case gisfield::Logical:
      type = "boolean";
      break;
    default:
      break;
  }
  schema_ += "<element name=\"" + XmlName(name) + "\" type=\"" + type + "\"/>";
  if (FieldsAdded() == FieldCount()) FinishSchema();
}

void TGISWriteGML2::Flush() {
  xml_.Write(out_);
  out_.clear();
}

void TGISWriteGML2::AppendAttributes(const std::string& attributes) {
  const std::vector<std::string>& values = SplitRow(attributes);
  static const std::string kMissing = " ";
  for (int32_t i = 1; i <= FieldCount() && i <= FieldsAdded(); ++i) {
    const TFieldInfo& f = FieldDefs()[static_cast<size_t>(i)];
    // Definitions count from 1 and values from 0, so field 1 takes values[0]. A row that is too
    // short yields a blank for the rest, which a logical field turns into 0.
    const std::string& v = static_cast<size_t>(i) <= values.size() ? values[static_cast<size_t>(i) - 1] : kMissing;
    const std::string name = XmlName(f.Name);
    out_ += '<';
    out_ += name;
    out_ += '>';
    switch (f.FieldType) {
      case gisfield::Date:
        AppendXmlDate(out_, v);
        break;
      case gisfield::Logical:
        out_ += IsTrueLetter(v) ? '1' : '0';
        break;
      default:
        // Numbers are copied, but escaped all the same: a value that is no number must not
        // break the document.
        AppendXmlText(out_, v);
        break;
    }
    out_ += "</";
    out_ += name;
    out_ += '>';
  }
}

void TGISWriteGML2::BeginObject(int32_t partCount, const std::string& attributes) {
  TGISWrite::BeginObject(partCount, attributes);
  // AppendAttributes stops at the fields added so far, so an object written now would lack the
  // elements of the later ones.
  if (!schemaDone_) throw EGISError("Objects written before all " + std::to_string(FieldCount()) + " fields were declared");
  const bool table = ShapeType() == gisshape::None;
  out_ += "<gml:featureMember><" + layer_ + ">";
  AppendAttributes(attributes);
  if (!table) out_ += "<_SHAPE_>";
  polygonOpen_ = false;
  // No later call closes such an object, so it is completed here. Otherwise the feature and its
  // _SHAPE_ stay open until the last part arrives.
  if (PartCount() < 1 || table) {
    if (!table) out_ += "</_SHAPE_>";
    out_ += "</" + layer_ + "></gml:featureMember>";
    Flush();
    return;
  }
  if (ShapeType() == gisshape::Region)
    out_ += "<gml:MultiPolygon" + srsName_;
  else if (ShapeType() == gisshape::Polyline)
    out_ += "<gml:MultiLineString" + srsName_;
  // A point object through the part path is written with its first part.
}

void TGISWriteGML2::AppendCoordinates(const TSegments& part) {
  out_ += "<gml:coordinates>";
  // Count is the number of segments, one less than the number of points: Count 3 gives four
  // coordinate pairs, indexes 0 to 3.
  for (int32_t i = 0; i <= part.Count; ++i) {
    const TFloatPoint& p = part.Points[static_cast<size_t>(i)];
    AppendGISFloat(out_, p.x);
    out_ += ',';
    AppendGISFloat(out_, p.y);
    out_ += ' ';
    minX_ = std::min(minX_, p.x);
    minY_ = std::min(minY_, p.y);
    maxX_ = std::max(maxX_, p.x);
    maxY_ = std::max(maxY_, p.y);
  }
  out_ += "</gml:coordinates>";
}

void TGISWriteGML2::WritePart(int32_t ring, const TSegments& part) {
  TGISWrite::WritePart(ring, part);
  if (ShapeType() == gisshape::None) return;
  if (ShapeType() == gisshape::Point) {
    // A point has one position: the first point of the first part.
    if (PartsReceived() == 1) {
      const TFloatPoint& p = part.Points[0];
      out_ += "<gml:Point" + srsName_ + "<gml:coordinates>";
      AppendGISFloat(out_, p.x);
      out_ += ',';
      AppendGISFloat(out_, p.y);
      out_ += "</gml:coordinates></gml:Point>";
      minX_ = std::min(minX_, p.x);
      minY_ = std::min(minY_, p.y);
      maxX_ = std::max(maxX_, p.x);
      maxY_ = std::max(maxY_, p.y);
    }
    // Later parts of a point object write no position but still count. With three parts the
    // position is written at the first and the closing tags at the third.
    if (PartsReceived() == PartCount()) {
      out_ += "</_SHAPE_></" + layer_ + "></gml:featureMember>";
      Flush();
    }
    return;
  }
  if (ShapeType() == gisshape::Region) {
    if (ring > 0) {
      out_ += "<gml:innerBoundaryIs>";
    } else {
      // A polygon is kept open because holes may follow, and is closed by the next outer ring or
      // the end of the object. Rings 0, 1, 0 give one polygon with a hole and a second without.
      if (polygonOpen_) out_ += "</gml:Polygon></gml:polygonMember>";
      out_ += "<gml:polygonMember><gml:Polygon>";
      polygonOpen_ = true;
      out_ += "<gml:outerBoundaryIs>";
    }
    out_ += "<gml:LinearRing>";
    AppendCoordinates(part);
    out_ += "</gml:LinearRing>";
    out_ += ring < 1 ? "</gml:outerBoundaryIs>" : "</gml:innerBoundaryIs>";
  } else {
    out_ += "<gml:lineStringMember><gml:LineString>";
    AppendCoordinates(part);
    out_ += "</gml:LineString></gml:lineStringMember>";
  }
  if (PartsReceived() == PartCount()) {
    if (ShapeType() == gisshape::Region)
      out_ += polygonOpen_ ? "</gml:Polygon></gml:polygonMember></gml:MultiPolygon>" : "</gml:MultiPolygon>";
    else
      out_ += "</gml:MultiLineString>";
    out_ += "</_SHAPE_></" + layer_ + "></gml:featureMember>";
  }
  // A long object goes out in pieces once 65536 characters have collected, so the buffer does not
  // have to hold all of it.
  if (out_.size() >= (1 << 16) || PartsReceived() == PartCount()) Flush();
}

void TGISWriteGML2::WritePoint(const std::string& attributes, double x, double y) {
  // Comes before anything is appended, since a point written inside an unfinished object would
  // nest one feature in another.
  CheckNoObjectPending();
  if (!schemaDone_) throw EGISError("Objects written before all " + std::to_string(FieldCount()) + " fields were declared");
  out_ += "<gml:featureMember><" + layer_ + ">";
  AppendAttributes(attributes);
  out_ += "<_SHAPE_><gml:Point" + srsName_ + "<gml:coordinates>";
  AppendGISFloat(out_, x);
  out_ += ',';
  AppendGISFloat(out_, y);
  out_ += "</gml:coordinates></gml:Point></_SHAPE_></" + layer_ + "></gml:featureMember>";
  minX_ = std::min(minX_, x);
  minY_ = std::min(minY_, y);
  maxX_ = std::max(maxX_, x);
  maxY_ = std::max(maxY_, y);
  Flush();
}

// A text of 16 or more characters is cut, not rounded. A shorter one is filled with zeros, which
// keeps its value only behind a decimal point, so a missing point is added first: "7" becomes "7."
// and fourteen zeros.
std::string TGISWriteGML2::BoxText(double value) const {
  std::string t = GISFloatToStr(value);
  if (t.size() >= 16) return t.substr(0, 16);
  if (t.find('.') == std::string::npos) t += '.';
  t.append(16 - t.size(), '0');
  return t;
}

void TGISWriteGML2::Close() {
  TGISWrite::Close();
  if (!opened_) return;
  // Cleared before any output, so a second Close, even after a failure, does not write the end of
  // the document again.
  opened_ = false;
  try {
    // An object cut short is closed as far as it came, so the document stays well-formed.
    if (PartsReceived() != PartCount() && ShapeType() != gisshape::None) {
      if (ShapeType() == gisshape::Region)
        out_ += polygonOpen_ ? "</gml:Polygon></gml:polygonMember></gml:MultiPolygon>" : "</gml:MultiPolygon>";
      else if (ShapeType() == gisshape::Polyline)
        out_ += "</gml:MultiLineString>";
      out_ += "</_SHAPE_></" + layer_ + "></gml:featureMember>";
    }
    if (!schemaDone_) FinishSchema();
    out_ += "</Features>";
    Flush();
    // False when no coordinate came; the zeros then stay in the box. The patch must follow the
    // last Flush, because Seek moves the write position back into the header.
    if (minX_ <= maxX_) {
      const double values[4] = {minX_, minY_, maxX_, maxY_};
      for (int i = 0; i < 4; ++i) {
        xml_.Seek(boxAt_[i]);
        xml_.Write(BoxText(values[i]));
      }
    }
    xsd_.Commit();
  } catch (...) {
    xml_.Discard();
    xsd_.Discard();
    throw;
  }
  try {
    xml_.Commit();
  } catch (...) {
    // The schema already stands under its final name and would be left without its document.
    platform::RemoveFile(BaseFileName + ".xsd");
    throw;
  }
}

void TGISWriteGML2::DeleteFiles() {
  // The pending outputs go first and opened_ is cleared, so a later Close cannot bring the deleted
  // layer back.
  xml_.Discard();
  xsd_.Discard();
  opened_ = false;
  TGISWrite::DeleteFiles();
  platform::RemoveFile(BaseFileName + ".xml");
  platform::RemoveFile(BaseFileName + ".xsd");
}

}  // namespace qx
