/*
 * Writes a layer as one folder of placemarks, with a shared style for the layer's shape type at
 * the top. Open writes the header, then each object is a BeginObject call followed by its
 * WritePart calls, or a single WritePoint call. Line and the append helpers collect text in out_,
 * and Flush passes it to the file when an object ends or the buffer grows large. polygonOpen_
 * carries the state between the rings of a region, and FinishObject closes whatever an object
 * still has open. Close ends the folder and commits the file.
 */
#include "gis/qxgiswritekml.h"

#include "common/platform/qxplatform.h"
#include "gis/qxgisxml.h"

namespace qx {

namespace {

std::string FileNamePart(const std::string& path) {
  size_t p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

// Looks at the first character alone, so "Yes" and "1" are true, while "0", an empty value and the
// blank used for a missing one are false.
bool IsTrueLetter(const std::string& v) {
  return !v.empty() && (v[0] == '1' || v[0] == 'T' || v[0] == 'Y' || v[0] == 't' || v[0] == 'y');
}

// Six upper-case hexadecimal digits of a 0xRRGGBB colour in KML's blue-green-red order.
std::string KmlColour(uint32_t rgb) {
  static const char kHex[] = "0123456789ABCDEF";
  // For 0xFF8000 the swapped value is 0x0080FF. The loop shifts by 20, 16 and so on down to 0,
  // taking the highest digit first, and returns "0080FF". Callers put the two opacity digits in
  // front.
  uint32_t bgr = RGBToBGR(rgb);
  std::string s(6, '0');
  for (int i = 0; i < 6; ++i) s[static_cast<size_t>(i)] = kHex[(bgr >> (20 - 4 * i)) & 0xF];
  return s;
}

}  // namespace

TGISWriteKML2::~TGISWriteKML2() = default;

// Ends the text with the platform's line end. Pieces added to out_ directly stay on the same line
// until the next call of this method.
void TGISWriteKML2::Line(std::string_view text) {
  out_ += text;
  out_ += eol_;
}

void TGISWriteKML2::Flush() {
  kml_.Write(out_);
  out_.clear();
}

void TGISWriteKML2::Open(int32_t fieldCount, uint8_t shapeType) {
  TGISWrite::Open(fieldCount, shapeType);
  eol_ = platform::TextLineEnd();
  // Kept unescaped, unlike an element name; it is escaped where it is written as text.
  layer_ = FileNamePart(BaseFileName);
  polygonOpen_ = false;
  out_.clear();
  Line("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>");
  Line(std::string("<kml xmlns=\"") + kKmlNamespace + "\">");
  Line("<Folder>");
  Line("<name>" + XmlText(layer_) + "</name>");
  // The style ids must match the styleUrl references in BeginObject and WritePoint. Colours are
  // opacity, blue, green, red, so ff0000ff is opaque red and 7fffffff is half-transparent white.
  switch (shapeType) {
    case gisshape::Region:
      for (const char* l : {"<Style id=\"region\">", "<LineStyle>", "<color>ff000000</color>", "<width>0</width>",
                            "</LineStyle>", "<PolyStyle>", "<color>7fffffff</color>", "<outline>0</outline>",
                            "</PolyStyle>", "</Style>"})
        Line(l);
      break;
    case gisshape::Polyline:
      for (const char* l : {"<Style id=\"pline\">", "<LineStyle>", "<color>ff0000ff</color>", "<width>2</width>",
                            "</LineStyle>", "</Style>"})
        Line(l);
      break;
    case gisshape::Point:
      for (const char* l : {"<Style id=\"point\">", "<IconStyle>", "<scale>0.3</scale>", "<Icon>",
                            "<href>root://icons/palette-4.png</href>", "<x>32</x>", "<y>160</y>", "<w>32</w>",
                            "<h>32</h>", "</Icon>", "</IconStyle>", "</Style>"})
        Line(l);
      break;
    default:
      break;
  }
  try {
    kml_.Create(BaseFileName + ".kml");
    Flush();
  } catch (...) {
    kml_.Discard();
    // Without this, a later Close would try to finish and commit a file that was never started
    // properly.
    opened_ = false;
    throw;
  }
}

void TGISWriteKML2::AppendDescription(const std::string& attributes) {
  // A layer without fields gets no description element at all, rather than an empty one.
  if (FieldCount() == 0) return;
  const std::vector<std::string>& values = SplitRow(attributes);
  static const std::string kMissing = " ";
  // Lower case: the element KML defines; viewers and GDAL ignore any other spelling.
  Line("<description>");
  out_ += "<![CDATA[";
  for (int32_t i = 1; i <= FieldCount() && i <= FieldsAdded(); ++i) {
    const TFieldInfo& f = FieldDefs()[static_cast<size_t>(i)];
    // Field 1 takes values[0]. Fields beyond the end of a short row are still listed, with a blank
    // as their value or "False" for a logical field.
    const std::string& v = static_cast<size_t>(i) <= values.size() ? values[static_cast<size_t>(i) - 1] : kMissing;
    // Escaped also inside the character data section: a value holding "]]>" cannot end it.
    AppendXmlText(out_, f.Name);
    out_ += " : ";
    switch (f.FieldType) {
      case gisfield::Date:
        AppendXmlDate(out_, v);
        break;
      case gisfield::Logical:
        out_ += IsTrueLetter(v) ? "True" : "False";
        break;
      default:
        AppendXmlText(out_, v);
        break;
    }
    out_ += "<br>";
  }
  Line("]]>");
  Line("</description>");
}

void TGISWriteKML2::BeginObject(int32_t partCount, const std::string& attributes) {
  TGISWrite::BeginObject(partCount, attributes);
  Line("<Placemark>");
  if (ShapeType() == gisshape::Polyline) {
    // Only the colour is compared. A pen that differs in width or pattern alone keeps the shared
    // style, and the width written is 2 in either case.
    if (Pen.Color == DefaultPen.Color) {
      Line("<styleUrl>#pline</styleUrl>");
    } else {
      Line("<Style>");
      Line("<LineStyle>");
      Line("<color>FF" + KmlColour(Pen.Color) + "</color>");
      Line("<width>2</width>");
      Line("</LineStyle>");
      Line("</Style>");
    }
  } else if (ShapeType() == gisshape::Point) {
    Line("<styleUrl>#point</styleUrl>");
  } else if (ShapeType() == gisshape::Region) {
    // As with lines, the foreground colour alone decides whether the region needs a style of its
    // own.
    if (Brush.ForeColor == DefaultBrush.ForeColor) {
      Line("<styleUrl>#region</styleUrl>");
    } else {
      for (const char* l : {"<Style>", "<LineStyle>", "<color>ff000000</color>", "<width>0</width>", "</LineStyle>",
                            "<PolyStyle>"})
        Line(l);
      Line("<color>7F" + KmlColour(Brush.ForeColor) + "</color>");
      Line("<outline>0</outline>");
      Line("</PolyStyle>");
      Line("</Style>");
    }
  }
  AppendDescription(attributes);
  polygonOpen_ = false;
  // No geometry will follow, so the placemark ends here and FinishObject is not used for it.
  if (PartCount() <= 0 || ShapeType() == gisshape::None) {
    Line("</Placemark>");
    Flush();
    return;
  }
  // A point object through the part path is written with its first part.
  if (ShapeType() != gisshape::Point) Line("<MultiGeometry>");
}

// Closes the last polygon, which WritePart leaves open because it cannot know whether more holes
// will come. A point has no MultiGeometry around it, so none is closed. Close also calls this for
// an object that did not get all its parts.
void TGISWriteKML2::FinishObject() {
  if (ShapeType() == gisshape::Region && polygonOpen_) Line("</Polygon>");
  polygonOpen_ = false;
  if (ShapeType() != gisshape::Point) Line("</MultiGeometry>");
  Line("</Placemark>");
}

void TGISWriteKML2::WritePart(int32_t ring, const TSegments& part) {
  TGISWrite::WritePart(ring, part);
  if (ShapeType() == gisshape::None) return;
  if (ShapeType() == gisshape::Point) {
    // A point has one position: the first point of the first part.
    if (PartsReceived() == 1) {
      Line("<Point>");
      out_ += "<coordinates>";
      AppendGISFloat(out_, part.Points[0].x);
      out_ += ',';
      AppendGISFloat(out_, part.Points[0].y);
      Line(",0</coordinates>");
      Line("</Point>");
    }
    if (PartsReceived() == PartCount()) {
      FinishObject();
      Flush();
    }
    return;
  }
  if (ShapeType() == gisshape::Region) {
    // A ring above 0 is a hole in the open polygon; any other value ends that polygon and starts
    // the next. Rings 0, 1, 0 therefore make two polygons, the first with a hole.
    if (ring > 0) {
      Line("<innerBoundaryIs>");
    } else {
      if (polygonOpen_) Line("</Polygon>");
      Line("<Polygon>");
      polygonOpen_ = true;
      Line("<outerBoundaryIs>");
    }
    Line("<LinearRing>");
  } else {
    Line("<LineString>");
  }
  out_ += "<coordinates>";
  // The bound is inclusive because Count counts segments: a part with Count 1 has two points.
  for (int32_t i = 0; i <= part.Count; ++i) {
    const TFloatPoint& p = part.Points[static_cast<size_t>(i)];
    AppendGISFloat(out_, p.x);
    out_ += ',';
    AppendGISFloat(out_, p.y);
    // The third number is the altitude. The blank separates this position from the next, so there
    // must be none around the commas.
    out_ += ",0.00000 ";
  }
  Line("</coordinates>");
  if (ShapeType() == gisshape::Region) {
    Line("</LinearRing>");
    Line(ring < 1 ? "</outerBoundaryIs>" : "</innerBoundaryIs>");
  } else {
    Line("</LineString>");
  }
  // Must run before the flush below, which would otherwise leave the closing tags in the buffer.
  if (PartsReceived() == PartCount()) FinishObject();
  if (out_.size() >= (1 << 16) || PartsReceived() == PartCount()) Flush();
}

void TGISWriteKML2::WritePoint(const std::string& attributes, double x, double y) {
  // Checked before any output, so that a point cannot land inside an unfinished placemark.
  CheckNoObjectPending();
  Line("<Folder>");
  Line("<Placemark>");
  // Inside the placemark: a description of the folder around it belongs to no point, and
  // viewers and GDAL would show the point without its attributes.
  AppendDescription(attributes);
  Line("<styleUrl>#point</styleUrl>");
  Line("<Point>");
  out_ += "<coordinates>";
  AppendGISFloat(out_, x);
  out_ += ',';
  AppendGISFloat(out_, y);
  Line(",0</coordinates>");
  Line("</Point>");
  Line("</Placemark>");
  Line("</Folder>");
  Flush();
}

void TGISWriteKML2::Close() {
  TGISWrite::Close();
  if (!opened_) return;
  // Cleared first, so that the closing tags are written at most once even when Close is called
  // again.
  opened_ = false;
  try {
    // An object cut short is closed as far as it came, so the document stays well-formed.
    if (PartsReceived() != PartCount() && ShapeType() != gisshape::None) FinishObject();
    Line("</Folder>");
    Line("</kml>");
    Flush();
    kml_.Commit();
  } catch (...) {
    kml_.Discard();
    throw;
  }
}

void TGISWriteKML2::DeleteFiles() {
  // Discarding the pending output and clearing opened_ keeps a later Close from recreating the
  // file removed below.
  kml_.Discard();
  opened_ = false;
  TGISWrite::DeleteFiles();
  platform::RemoveFile(BaseFileName + ".kml");
}

}  // namespace qx
