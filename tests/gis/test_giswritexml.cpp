// GML 2 and KML 2 writers: the documents' text for each object kind, the bounding-box patch,
// styles, descriptions, and the XML text rules they share (UTF-8, escapes, element names).
#include <gtest/gtest.h>

#include <string>

#include "common/platform/qxplatform.h"
#include "gis/qxgiswritegml.h"
#include "gis/qxgiswritekml.h"
#include "gis/qxgisxml.h"
#include "gis_layers.h"
#include "qxtest.h"

namespace {

using namespace qx;
using gistest::Part;
using qxtest::ReadText;

// ---------------------------------------------------------------- XML text

TEST(XmlText, EscapesAndTranscoding) {
  // Each pair is raw input and the XML text expected for it. Input that fails the UTF-8 test is
  // read as Windows-1252, so the bytes C0 AF come out as two characters, C3 80 and C2 AF. The
  // literal is split after \x01 because a hex escape takes as many hex digits as follow, and the
  // "b" would be swallowed.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"A&B<C>", "A&amp;B&lt;C&gt;"},
      {"say \"hi\" it's", "say &quot;hi&quot; it&apos;s"},
      {"M\xC3\xBCller \xE2\x82\xAC", "M\xC3\xBCller \xE2\x82\xAC"},          // UTF-8 stays
      {"M\xFCller \x80", "M\xC3\xBCller \xE2\x82\xAC"},                      // Windows-1252 converted
      {"\x81\x8D\x9F", "\xC2\x81\xC2\x8D\xC5\xB8"},                          // its unassigned bytes too
      {"a\x01" "b\tc\r\nd", "a b\tc\r\nd"},                                  // controls XML forbids
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                                      // overlong: not UTF-8
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},                      // surrogate: not UTF-8
      {"\xEF\xBF\xBF", "\xC3\xAF\xC2\xBF\xC2\xBF"},                          // U+FFFF is no XML character
      {"]]>", "]]&gt;"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(XmlText(c.in), c.out) << c.in;
  // The three calls are a four-byte sequence for U+1F697, the same sequence cut short by one byte,
  // and F4 90 80 80, which would decode to U+110000, one past the last Unicode code point 10FFFF.
  EXPECT_TRUE(IsValidUtf8("\xF0\x9F\x9A\x97 ok"));
  EXPECT_FALSE(IsValidUtf8("\xF0\x9F\x9A"));
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));
}

TEST(XmlText, ElementNames) {
  // A character that may not stand in a name becomes an underscore, while one that is merely not
  // allowed at the start gets an underscore put before it: "-a" gives "_-a". A valid UTF-8 letter
  // stays, but the lone byte DF is replaced, not converted as XmlText would do. The split literals
  // keep the final "e" out of the hex escape.
  struct Case {
    std::string in, out;
  } cases[] = {{"Name", "Name"},       {"my route", "my_route"}, {"1st", "_1st"}, {"", "_"},
               {"a<b>&c", "a_b__c"},   {"x.y-z_1", "x.y-z_1"},   {"-a", "_-a"},   {"Stra\xC3\x9F" "e", "Stra\xC3\x9F" "e"},
               {"Stra\xDF" "e", "Stra_e"}};
  for (const auto& c : cases) EXPECT_EQ(XmlName(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------- GML

std::string WriteGML(const std::function<void(TGISWriteGML2&)>& body, const std::string& name = "g",
                     std::string* schema = nullptr) {
  // The directory object is declared before the writer, so the writer is destroyed first, while
  // the directory object still exists.
  qxtest::TempDir dir;
  TGISWriteGML2 w;
  w.BaseFileName = dir.File(name);
  // This is a default that body may override, as the point test does with 25832. It is set before
  // body runs because body calls Open.
  w.EPSGCode = 4326;
  body(w);
  // The files are read after Close, since the expected texts include the closing tags and a box
  // that covers the objects written in between.
  w.Close();
  // One base name gives two files, the document as .xml and its schema as .xsd. Callers that pass
  // no schema pointer check the document alone.
  if (schema) *schema = ReadText(dir.File(name + ".xsd"));
  return ReadText(dir.File(name + ".xml"));
}

TEST(GISWriteGML2, DocumentSchemaAndBox) {
  std::string xsd;
  std::string xml = WriteGML(
      [](TGISWriteGML2& w) {
        // The first argument of Open matches the number of AddField calls that follow it, here
        // three.
        w.Open(3, gisshape::Polyline);
        w.AddField("Name", gisfield::Char, 10, 0);
        w.AddField("Flag", gisfield::Logical, 0, 0);
        w.AddField("Day", gisfield::Date, 0, 0);
        // The first argument is the number of parts that follow, the second the field values as
        // one comma-separated row. The row carries raw values: N becomes 0 for the logical field,
        // 20181204 becomes 2018-12-04, and the text is escaped on its way out.
        w.BeginObject(1, GISQuotedStr("A&B<C>") + ",N,20181204");
        // The extremes are spread over both points, so the box has to track x and y separately:
        // minimum x comes from the second point, minimum y from the first. The long x also shows
        // the rounding to 15 significant digits, -73.98512345678901 to -73.985123456789.
        w.WritePart(0, Part({{12.5, -1}, {-73.98512345678901, 3}}));
      },
      "route", &xsd);
  const std::string ns = "http://www.qxcorvane.com/gml/route";
  // Every number in the box is 16 characters wide, sign and point included, just like the
  // placeholder 0.00000000000000. The real extent can therefore replace the placeholder without
  // moving the text behind it. The coordinates of the shape itself have no such padding, and each
  // pair there ends in a space.
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><Features xmlns=\"" + ns +
                "\" xmlns:gml=\"http://www.opengis.net/gml\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                "xsi:schemaLocation=\"" + ns + " route.xsd\"><gml:boundedBy><gml:Box>"
                "<gml:coord><gml:X>-73.985123456789</gml:X><gml:Y>-1.0000000000000</gml:Y></gml:coord>"
                "<gml:coord><gml:X>12.5000000000000</gml:X><gml:Y>3.00000000000000</gml:Y></gml:coord>"
                "</gml:Box></gml:boundedBy>"
                "<gml:featureMember><route><Name>A&amp;B&lt;C&gt;</Name><Flag>0</Flag><Day>2018-12-04</Day><_SHAPE_>"
                "<gml:MultiLineString srsName = 'epsg:4326'><gml:lineStringMember><gml:LineString>"
                "<gml:coordinates>12.5,-1 -73.985123456789,3 </gml:coordinates></gml:LineString>"
                "</gml:lineStringMember></gml:MultiLineString></_SHAPE_></route></gml:featureMember></Features>");
  // The schema must agree with the document: same namespace, same feature element, and the fields
  // in the order of the AddField calls with _SHAPE_ last. A change to the element names or the
  // namespace in one file has to be made in the other too.
  EXPECT_EQ(xsd,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><schema targetNamespace=\"" + ns + "\" xmlns:wfs=\"" + ns +
                "\" xmlns:gml=\"http://www.opengis.net/gml\" xmlns=\"http://www.w3.org/2001/XMLSchema\" "
                "elementFormDefault=\"qualified\"><import namespace=\"http://www.opengis.net/gml\" "
                "schemaLocation=\"http://schemas.opengis.net/gml/2.1.2/feature.xsd\"/>"
                "<element name=\"Features\" type=\"wfs:featuresType\" substitutionGroup=\"gml:_FeatureCollection\"/>"
                "<complexType name=\"featuresType\"><complexContent><extension "
                "base=\"gml:AbstractFeatureCollectionType\"/></complexContent></complexType>"
                "<element name=\"route\" type=\"wfs:routeType\" substitutionGroup=\"gml:_Feature\"/>"
                "<complexType name=\"routeType\"><complexContent><extension base=\"gml:AbstractFeatureType\">"
                "<sequence><element name=\"Name\" type=\"string\"/><element name=\"Flag\" type=\"boolean\"/>"
                "<element name=\"Day\" type=\"date\"/><element name=\"_SHAPE_\" "
                "type=\"gml:MultiLineStringPropertyType\"/></sequence></extension></complexContent></complexType>"
                "</schema>");
}

TEST(GISWriteGML2, RegionsEmptyObjectsAndTables) {
  std::string xml = WriteGML([](TGISWriteGML2& w) {
    w.Open(0, gisshape::Region);
    w.BeginObject(3, "");
    // The first argument tells how a part joins the object: 0 is the first part, -1 starts a
    // further polygon, and 1 is a hole in the polygon begun last. The expected text therefore has
    // two polygons, the second with an inner boundary.
    w.WritePart(0, Part({{0, 0}, {0, 1}, {1, 1}, {0, 0}}));
    w.WritePart(-1, Part({{5, 5}, {5, 9}, {9, 9}, {5, 5}}));
    w.WritePart(1, Part({{6, 6}, {7, 6}, {7, 7}, {6, 6}}));
    // Starting the next object has to close what the region left open. This object has no parts,
    // yet it keeps an empty _SHAPE_ element, and its lack of coordinates must not disturb the
    // document.
    w.BeginObject(0, "");
  });
  const std::string ring = "<gml:LinearRing><gml:coordinates>";
  EXPECT_NE(xml.find("<gml:MultiPolygon srsName = 'epsg:4326'><gml:polygonMember><gml:Polygon><gml:outerBoundaryIs>" +
                     ring + "0,0 0,1 1,1 0,0 </gml:coordinates></gml:LinearRing></gml:outerBoundaryIs>"
                     "</gml:Polygon></gml:polygonMember><gml:polygonMember><gml:Polygon><gml:outerBoundaryIs>" +
                     ring + "5,5 5,9 9,9 5,5 </gml:coordinates></gml:LinearRing></gml:outerBoundaryIs>"
                     "<gml:innerBoundaryIs>" + ring + "6,6 7,6 7,7 6,6 </gml:coordinates></gml:LinearRing>"
                     "</gml:innerBoundaryIs></gml:Polygon></gml:polygonMember></gml:MultiPolygon></_SHAPE_>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<gml:featureMember><g><_SHAPE_></_SHAPE_></g></gml:featureMember></Features>"), std::string::npos)
      << xml;

  std::string table = WriteGML([](TGISWriteGML2& w) {
    // A layer without shapes has no _SHAPE_ element at all, unlike the object without parts above.
    w.Open(1, gisshape::None);
    w.AddField("N", gisfield::Integer, 0, 0);
    w.BeginObject(0, "5");
  });
  EXPECT_NE(table.find("</gml:boundedBy><gml:featureMember><g><N>5</N></g></gml:featureMember></Features>"),
            std::string::npos)
      << table;
  // No coordinate at all: the placeholders stay.
  EXPECT_NE(table.find("<gml:X>0.00000000000000</gml:X><gml:Y>0.00000000000000</gml:Y>"), std::string::npos);
}

TEST(GISWriteGML2, PointsAndNamesThatAreNoXmlNames) {
  std::string xsd;
  std::string xml = WriteGML(
      [](TGISWriteGML2& w) {
        // The code is changed before Open and must show up in the srsName of the point.
        w.EPSGCode = 25832;
        w.Open(1, gisshape::Point);
        w.AddField("2nd name", gisfield::Float, 0, 0);
        // A point is written by this one call, row and position together, with no BeginObject and
        // no Multi element around it.
        w.WritePoint("1.5", 500000.25, 5400000);
      },
      "my route", &xsd);
  EXPECT_NE(xml.find("<gml:featureMember><my_route><_2nd_name>1.5</_2nd_name><_SHAPE_><gml:Point srsName = "
                     "'epsg:25832'><gml:coordinates>500000.25,5400000</gml:coordinates></gml:Point></_SHAPE_>"
                     "</my_route></gml:featureMember>"),
            std::string::npos)
      << xml;
  // The schema must use the same altered name as the document, _2nd_name. The file itself keeps
  // the space, since the helper reads "my route.xsd".
  EXPECT_NE(xsd.find("<element name=\"_2nd_name\" type=\"double\"/><element name=\"_SHAPE_\" "
                     "type=\"gml:PointPropertyType\"/>"),
            std::string::npos);
}

// ---------------------------------------------------------------- KML

std::string WriteKML(const std::function<void(TGISWriteKML2&)>& body) {
  qxtest::TempDir dir;
  TGISWriteKML2 w;
  w.BaseFileName = dir.File("k");
  body(w);
  w.Close();
  std::string text = ReadText(dir.File("k.kml"));
  // Compare with "\n" line ends whatever the platform writes.
  const std::string eol = platform::TextLineEnd();
  // The step past each replacement is needed: where the platform's line end is already "\n", the
  // search would otherwise find the same character again and never finish.
  for (size_t at = 0; (at = text.find(eol, at)) != std::string::npos; ++at) text.replace(at, eol.size(), "\n");
  return text;
}

TEST(GISWriteKML2, PolylinesWithTheirPens) {
  std::string kml = WriteKML([](TGISWriteKML2& w) {
    w.Open(2, gisshape::Polyline);
    w.AddField("Name", gisfield::Char, 10, 0);
    w.AddField("OK", gisfield::Logical, 0, 0);
    // The text is escaped although it stands in a CDATA section, because the description is HTML
    // and a bare "<" would start a tag there. The logical field accepts Y as well as 0 and is
    // written as True or False.
    w.BeginObject(1, GISQuotedStr("a<b") + ",Y");
    w.WritePart(0, Part({{1, 2}, {3, 4}}));
    // The first object kept the pen it started with and refers to the shared style #pline. After
    // this change the second one carries a style of its own. KML orders colours alpha, blue,
    // green, red, so blue 0x0000FF is written as FFFF0000.
    w.Pen = TGISPen{1, 2, 0x0000FF};
    w.BeginObject(1, GISQuotedStr("c") + ",0");
    w.WritePart(0, Part({{5, 6}, {7, 8}}));
  });
  EXPECT_EQ(kml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<kml xmlns=\"http://earth.google.com/kml/2.0\">\n<Folder>\n"
            "<name>k</name>\n<Style id=\"pline\">\n<LineStyle>\n<color>ff0000ff</color>\n<width>2</width>\n"
            "</LineStyle>\n</Style>\n"
            "<Placemark>\n<styleUrl>#pline</styleUrl>\n<description>\n<![CDATA[Name : a&lt;b<br>OK : True<br>]]>\n"
            "</description>\n<MultiGeometry>\n<LineString>\n<coordinates>1,2,0.00000 3,4,0.00000 </coordinates>\n"
            "</LineString>\n</MultiGeometry>\n</Placemark>\n"
            "<Placemark>\n<Style>\n<LineStyle>\n<color>FFFF0000</color>\n<width>2</width>\n</LineStyle>\n</Style>\n"
            "<description>\n<![CDATA[Name : c<br>OK : False<br>]]>\n</description>\n<MultiGeometry>\n<LineString>\n"
            "<coordinates>5,6,0.00000 7,8,0.00000 </coordinates>\n</LineString>\n</MultiGeometry>\n</Placemark>\n"
            "</Folder>\n</kml>\n");
}

TEST(GISWriteKML2, RegionsPointsAndLayersWithoutFields) {
  std::string kml = WriteKML([](TGISWriteKML2& w) {
    w.Open(0, gisshape::Region);
    // The fill colour is turned round in the same way: red 0xFF0000 becomes 7F0000FF, where 7F is
    // an alpha of about one half.
    w.Brush = MakeBrush(0xFF0000);
    w.BeginObject(3, "");
    w.WritePart(0, Part({{0, 0}, {0, 1}, {1, 1}, {0, 0}}));
    w.WritePart(-1, Part({{5, 5}, {5, 9}, {9, 9}, {5, 5}}));
    w.WritePart(1, Part({{6, 6}, {7, 6}, {7, 7}, {6, 6}}));
  });
  EXPECT_NE(kml.find("<Placemark>\n<Style>\n<LineStyle>\n<color>ff000000</color>\n<width>0</width>\n</LineStyle>\n"
                     "<PolyStyle>\n<color>7F0000FF</color>\n<outline>0</outline>\n</PolyStyle>\n</Style>\n"
                     "<MultiGeometry>\n<Polygon>\n<outerBoundaryIs>\n<LinearRing>\n"
                     "<coordinates>0,0,0.00000 0,1,0.00000 1,1,0.00000 0,0,0.00000 </coordinates>\n</LinearRing>\n"
                     "</outerBoundaryIs>\n</Polygon>\n<Polygon>\n<outerBoundaryIs>\n<LinearRing>\n"
                     "<coordinates>5,5,0.00000 5,9,0.00000 9,9,0.00000 5,5,0.00000 </coordinates>\n</LinearRing>\n"
                     "</outerBoundaryIs>\n<innerBoundaryIs>\n<LinearRing>\n"
                     "<coordinates>6,6,0.00000 7,6,0.00000 7,7,0.00000 6,6,0.00000 </coordinates>\n</LinearRing>\n"
                     "</innerBoundaryIs>\n</Polygon>\n</MultiGeometry>\n</Placemark>\n"),
            std::string::npos)
      << kml;
  // With no fields there is nothing to describe, so the element must be left out and not written
  // empty.
  EXPECT_EQ(kml.find("description"), std::string::npos);

  std::string points = WriteKML([](TGISWriteKML2& w) {
    w.Open(1, gisshape::Point);
    w.AddField("Day", gisfield::Date, 0, 0);
    // The two closing folders in the expected text are the point's own and then the document's.
    // The altitude of a point is a plain 0, while vertices of lines and regions carry 0.00000.
    w.WritePoint("20000229", -73.985, 40.758);
  });
  // Each point in a folder of its own, its description inside the placemark where viewers and
  // GDAL find it.
  EXPECT_NE(points.find("<Folder>\n<Placemark>\n<description>\n<![CDATA[Day : 2000-02-29<br>]]>\n</description>\n"
                        "<styleUrl>#point</styleUrl>\n<Point>\n<coordinates>-73.985,40.758,0</coordinates>\n"
                        "</Point>\n</Placemark>\n</Folder>\n</Folder>\n</kml>\n"),
            std::string::npos)
      << points;
}

}  // namespace
