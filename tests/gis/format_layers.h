// One table of layers that every file format must carry: points, polylines of several parts,
// regions with holes and of several polygons, table-only layers, an empty layer, every field
// type, and text with quotes, commas, non-ASCII letters and XML special characters. Each layer
// lists what a reader must find in it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gis/qxgiswriter.h"
#include "gis_layers.h"

namespace gistest {

// Describes test layers as pairs of a writing routine and the features a reader should get back.
// FormatLayers builds the table, and WriteFormatLayer plays one entry through any TGISWrite: it
// sets the file name and coordinate system, opens the layer, declares the fields, runs the entry's
// Write and closes. A test can then read the output and compare it with Expected. Attribute rows
// are comma-separated text whose values follow the order of Fields, so the two must be changed
// together.
struct FormatFeature {
  std::string Geometry;  // WKT keyword as GDAL names it, "" for none
  // Rings or line parts, each a list of x, y pairs, in the order written.
  std::vector<std::vector<double>> Parts;
  std::vector<std::pair<std::string, std::string>> Fields;  // name, value as written
  // The counts add up to the size of Parts: {1, 2} makes the first ring one polygon and the next
  // two another. Other geometries leave it empty.
  std::vector<int> RingsPerPolygon = {};  // regions: how the rings group into polygons
};

struct FormatLayer {
  std::string Name;
  uint8_t ShapeType;
  std::vector<TFieldInfo> Fields;
  std::function<void(TGISWrite&)> Write;  // between AddField and Close
  // In the order Write produces them.
  std::vector<FormatFeature> Expected;
};

inline const char* kWgs84 = "CoordSys Earth Projection 1, 104";

// Every field type, with its declared widths.
inline std::vector<TFieldInfo> AllFieldTypes() {
  // The rows of the "points" layer give their values in exactly this order. Only Char and Decimal
  // carry a width here, and Decimal has two places.
  return {{gisfield::Char, 40, 0, "Name"},   {gisfield::Integer, 0, 0, "Count"}, {gisfield::SmallInt, 0, 0, "Small"},
          {gisfield::Decimal, 10, 2, "Share"}, {gisfield::Float, 0, 0, "Value"},  {gisfield::Date, 0, 0, "Day"},
          {gisfield::Logical, 0, 0, "Flag"}};
}

inline std::vector<FormatLayer> FormatLayers() {
  std::vector<FormatLayer> layers;
  // "Müller & Söhne <GmbH>, \"Nord\"" in UTF-8.
  const std::string tricky = "M\xC3\xBCller & S\xC3\xB6hne <GmbH>, \"Nord\"";
  // The lambda copies `tricky` because it is called after this function has returned.
  layers.push_back(
      {"points",
       gisshape::Point,
       AllFieldTypes(),
       [tricky](TGISWrite& w) {
         // The name contains a comma and quotes, so without quoting it would break up into several
         // values. Dates go in as 20181204 and are expected back as 2018-12-04.
         w.WritePoint(GISQuotedStr(tricky) + ",12,-3,1.25,-0.5,20181204,T", -73.985, 40.758);
         w.Symbol = TGISSymbol{35, 0xFF0000, 8};
         // Limits of the types: the largest signed 32-bit and 16-bit integers, and the leap day of
         // 2000.
         w.WritePoint(GISQuotedStr("it's 'quoted'") + ",2147483647,32767,-99.99,1234.125,20000229,F", 8.5, -45.5);
         // A lower-case y is a true value too, expected back as T.
         w.WritePoint(GISQuotedStr("a;b") + ",-7,0,0,0.001,19991231,y", 0, 0);
       },
       {{"POINT",
         {{-73.985, 40.758}},
         {{"Name", tricky},
          {"Count", "12"},
          {"Small", "-3"},
          {"Share", "1.25"},
          {"Value", "-0.5"},
          {"Day", "2018-12-04"},
          {"Flag", "T"}}},
        {"POINT",
         {{8.5, -45.5}},
         {{"Name", "it's 'quoted'"},
          {"Count", "2147483647"},
          {"Small", "32767"},
          {"Share", "-99.99"},
          {"Value", "1234.125"},
          {"Day", "2000-02-29"},
          {"Flag", "F"}}},
        {"POINT",
         {{0, 0}},
         {{"Name", "a;b"},
          {"Count", "-7"},
          {"Small", "0"},
          {"Share", "0"},
          {"Value", "0.001"},
          {"Day", "1999-12-31"},
          {"Flag", "T"}}}}});

  // One part is expected as LINESTRING, several as MULTILINESTRING.
  layers.push_back({"lines",
                    gisshape::Polyline,
                    {{gisfield::Integer, 0, 0, "ID"}, {gisfield::Char, 12, 0, "Kind"}},
                    [](TGISWrite& w) {
                      // The shortest form, a single segment given by its two ends without
                      // BeginObject.
                      w.WriteLine("1,line", 0, 0, 1, 1);
                      w.Pen = TGISPen{2, 2, 255};
                      w.BeginObject(1, "2,pline");
                      w.WritePart(0, Part({{-1, -1}, {-2, -1.5}, {-3, -1}}));
                      w.Pen = TGISPen{3, 2, 0x00FF00};
                      // The first argument announces the number of parts, and as many WritePart
                      // calls must follow.
                      w.BeginObject(3, "3,multiple");
                      w.WritePart(0, Part({{10, 10}, {11, 11}, {12, 10}}));
                      w.WritePart(0, Part({{20, 20}, {21, 21}}));
                      // Four corners of a square without a return to the first point: the line has
                      // to stay open, as Expected shows.
                      w.WritePart(0, Part({{30, 30}, {31, 30}, {31, 31}, {30, 31}}));
                    },
                    {{"LINESTRING", {{0, 0, 1, 1}}, {{"ID", "1"}, {"Kind", "line"}}},
                     {"LINESTRING", {{-1, -1, -2, -1.5, -3, -1}}, {{"ID", "2"}, {"Kind", "pline"}}},
                     {"MULTILINESTRING",
                      {{10, 10, 11, 11, 12, 10}, {20, 20, 21, 21}, {30, 30, 31, 30, 31, 31, 30, 31}},
                      {{"ID", "3"}, {"Kind", "multiple"}}}}});

  // Outer rings clockwise and holes counter-clockwise, as shapefile readers expect.
  layers.push_back({"regions",
                    gisshape::Region,
                    {{gisfield::Char, 16, 0, "Name"}, {gisfield::Float, 0, 0, "Cost"}},
                    [](TGISWrite& w) {
                      w.Brush = MakeBrush(0x0000FF);
                      w.Pen = TGISPen{2, 2, 0xFF0000};
                      w.BeginObject(2, GISQuotedStr("holed") + ",1.5");
                      // Up, right, down and back left is clockwise. The first point is repeated at
                      // the end, and Expected keeps all five points.
                      w.WritePart(0, Part({{0, 0}, {0, 10}, {10, 10}, {10, 0}, {0, 0}}));
                      // Passed with 1 as a hole of the ring before it, and running the other way
                      // round.
                      w.WritePart(1, Part({{2, 2}, {4, 2}, {4, 4}, {2, 4}, {2, 2}}));
                      // Puts the style back to the defaults, so the second region is written
                      // without the first one's brush and pen.
                      w.Brush = DefaultBrush;
                      w.Pen = DefaultPen;
                      w.BeginObject(3, GISQuotedStr("twin") + ",-2.25");
                      w.WritePart(0, Part({{-30, -20}, {-30, -15}, {-25, -15}, {-25, -20}, {-30, -20}}));
                      // Passed with -1, this outer ring starts a second polygon. The hole that
                      // follows lies inside it, which gives the grouping {1, 2}.
                      w.WritePart(-1, Part({{-20, -10}, {-20, -4}, {-14, -4}, {-14, -10}, {-20, -10}}));
                      w.WritePart(1, Part({{-18, -8}, {-16, -8}, {-16, -6}, {-18, -6}, {-18, -8}}));
                    },
                    {{"POLYGON",
                      {{0, 0, 0, 10, 10, 10, 10, 0, 0, 0}, {2, 2, 4, 2, 4, 4, 2, 4, 2, 2}},
                      {{"Name", "holed"}, {"Cost", "1.5"}},
                      {2}},
                     {"MULTIPOLYGON",
                      {{-30, -20, -30, -15, -25, -15, -25, -20, -30, -20},
                       {-20, -10, -20, -4, -14, -4, -14, -10, -20, -10},
                       {-18, -8, -16, -8, -16, -6, -18, -6, -18, -8}},
                      {{"Name", "twin"}, {"Cost", "-2.25"}},
                      {1, 2}}}});

  // Records without geometry: each BeginObject announces no parts and is a complete row by itself.
  // The second name holds XML markup characters that must come back unchanged.
  layers.push_back({"table",
                    gisshape::None,
                    {{gisfield::Char, 20, 0, "Name"}, {gisfield::Integer, 0, 0, "N"}},
                    [](TGISWrite& w) {
                      w.BeginObject(0, GISQuotedStr("a, b") + ",1");
                      w.BeginObject(0, GISQuotedStr("x<y>&z") + ",2");
                    },
                    {{"", {}, {{"Name", "a, b"}, {"N", "1"}}}, {"", {}, {{"Name", "x<y>&z"}, {"N", "2"}}}}});

  // Opened and closed without a single object, so a reader must find a layer with its field and no
  // features.
  layers.push_back({"empty", gisshape::Polyline, {{gisfield::Integer, 0, 0, "ID"}}, [](TGISWrite&) {}, {}});

  // The opposite case: geometry without attributes, so Open gets a field count of 0 and AddField
  // is never called.
  layers.push_back({"nofields",
                    gisshape::Point,
                    {},
                    [](TGISWrite& w) {
                      w.WritePoint("", 1.5, 2.5);
                      w.WritePoint("", -1, -2);
                    },
                    {{"POINT", {{1.5, 2.5}}, {}}, {"POINT", {{-1, -2}}, {}}}});
  return layers;
}

// Writes one layer of the table through `w` into `baseFileName`.
inline void WriteFormatLayer(const FormatLayer& layer, TGISWrite& w, const std::string& baseFileName) {
  // The name and coordinate system are set before Open, so they are in place when the writer
  // starts its output.
  w.BaseFileName = baseFileName;
  w.CoordSys = kWgs84;
  w.EPSGCode = 4326;
  // Open is told the number of fields in advance, and the loop below must add exactly that many.
  w.Open(static_cast<int32_t>(layer.Fields.size()), layer.ShapeType);
  for (const TFieldInfo& f : layer.Fields) w.AddField(f.Name, f.FieldType, f.Width, f.Decimals);
  // Runs after the last AddField, because the rows it writes rely on the declared fields.
  layer.Write(w);
  w.Close();
}

}  // namespace gistest
