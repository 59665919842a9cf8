// The MIF/MID layers kept as golden files, each with what GDAL must read back from it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gis/qxgiswriter.h"

namespace gistest {

using namespace qx;

// Count is the number of segments, one less than the number of points: the closed five-point
// square below gives 4, a single point gives 0.
inline TSegments Part(std::vector<TFloatPoint> points) {
  TSegments s;
  // The size is taken before the points are moved out on the next line; read afterwards it would
  // describe a moved-from vector.
  s.Count = static_cast<int32_t>(points.size()) - 1;
  s.Points = std::move(points);
  return s;
}

// What ogrinfo shows for one feature: geometry keyword ("" for none), every coordinate in
// order, and the attribute texts.
struct ExpectedFeature {
  std::string Geometry;
  // x and y alternate, and parts and rings follow each other without a separator. A three-point
  // line and a two-point line make ten numbers, so a MULTI keyword in Geometry is what tells
  // several lines or polygons from one.
  std::vector<double> Coords;
  // The texts are in GDAL's spelling, not the row's: a date written as 20181204 is expected as
  // 2018/12/04, and 2E20 as 2e+20.
  std::vector<std::pair<std::string, std::string>> Fields;
};

// Write gets a writer that the caller has made, and none of the callbacks picks an output name, so
// that is left to the caller. Settings are made on the writer itself; the compact layer sets no
// CoordSys and relies on it still being unset when it starts.
struct GoldenLayer {
  std::string Name;
  std::function<void(TGISWrite&)> Write;  // from the settings before Open to Close
  std::vector<ExpectedFeature> Expected;
};

// Shared by all the layers except compact, which has to work without one.
inline const char* kEarth = "CoordSys Earth Projection 1, 104";

inline std::vector<GoldenLayer> GoldenLayers() {
  std::vector<GoldenLayer> layers;

  // Points with every field type, quoted texts, a line break inside a value and styles.
  layers.push_back(
      {"points",
       [](TGISWrite& w) {
         w.CoordSys = kEarth;
         // The first argument is the number of fields, and it matches the AddField calls that
         // follow in each layer. The values of a row then come in the order of those calls.
         w.Open(7, gisshape::Point);
         w.AddField("Name", gisfield::Char, 24, 0);
         w.AddField("Count", gisfield::Integer, 0, 0);
         w.AddField("Small", gisfield::SmallInt, 0, 0);
         w.AddField("Share", gisfield::Decimal, 8, 2);
         w.AddField("Value", gisfield::Float, 0, 0);
         w.AddField("Day", gisfield::Date, 0, 0);
         w.AddField("Flag", gisfield::Logical, 0, 0);
         // GISQuotedStr doubles the inner quotes and wraps the text, so the comma in the street
         // name does not split the row and the other six values keep their places. No symbol has
         // been set yet, so this point has the writer's initial one.
         w.WritePoint(GISQuotedStr("Main St, \"North\"") + ",12,-3,1.25,-0.5,20181204,T", -73.985, 40.758);
         // Set between the two points, so it can affect the second one only.
         w.Symbol = TGISSymbol{35, 0xFF0000, 8};
         // Edge values: the largest 32-bit and 16-bit integers, a negative decimal, a leap day and
         // a float with an exponent. The CR LF pair inside the name must come back as one blank.
         // The x value is below 0.00001, where GISFloatToStr changes to exponent form.
         w.WritePoint(GISQuotedStr("Line1\r\nLine2") + ",2147483647,32767,-99.99,2E20,20000229,F", -0.000001, -45.5);
         w.Close();
       },
       {{"POINT",
         {-73.985, 40.758},
         {{"Name", "Main St, \"North\""},
          {"Count", "12"},
          {"Small", "-3"},
          {"Share", "1.25"},
          {"Value", "-0.5"},
          {"Day", "2018/12/04"},
          {"Flag", "T"}}},
        {"POINT",
         {-0.000001, -45.5},
         {{"Name", "Line1 Line2"},
          {"Count", "2147483647"},
          {"Small", "32767"},
          {"Share", "-99.99"},
          {"Value", "2e+20"},
          {"Day", "2000/02/29"},
          {"Flag", "F"}}}}});

  // Every polyline form: straight line, two-point part, one-part polyline, several parts,
  // straight segments, and an object without geometry; pens default, set and left out.
  layers.push_back({"lines",
                    [](TGISWrite& w) {
                      w.CoordSys = kEarth;
                      w.Open(2, gisshape::Polyline);
                      w.AddField("ID", gisfield::Integer, 0, 0);
                      w.AddField("Kind", gisfield::Char, 10, 0);
                      // WriteLine is a whole object in one call, with its row and both end points,
                      // so it needs no BeginObject.
                      w.WriteLine("1,line", 0, 0, 1, 1);
                      w.Pen = TGISPen{2, 2, 255};
                      // The first argument announces how many parts follow. One part of two points
                      // must read back as a plain LINESTRING.
                      w.BeginObject(1, "2,twopoint");
                      w.WritePart(0, Part({{2, 2}, {3, 3.5}}));
                      w.Pen = TGISPen{9, 2, 255};
                      w.BeginObject(1, "3,pline");
                      w.WritePart(0, Part({{-1, -1}, {-2, -1.5}, {-3, -1}}));
                      w.Pen = TGISPen{3, 2, 0x00FF00};
                      // Two parts are announced and two are written, of three and two points,
                      // which gives a MULTILINESTRING with ten numbers.
                      w.BeginObjectAuto(2, "4,multiple");
                      TSegments a = Part({{10, 10}, {11, 11}, {12, 10}});
                      TSegments b = Part({{20, 20}, {21, 21}});
                      w.WritePartAuto(0, a);
                      w.WritePartAuto(0, b);
                      // Pen keeps its value from object to object, so the green one would carry
                      // over to the next object without this.
                      w.Pen = DefaultPen;
                      w.BeginObjectAuto(2, "5,segments");
                      // Each segment is a part of its own here, since joining is not switched on:
                      // two segments make two lines of two points. The second one mixes a large
                      // value with 0.00001, both of which GISFloatToStr writes without an
                      // exponent.
                      w.WriteSegment(0, 0.125, 0.25, 0.5, 0.75);
                      w.WriteSegment(0, 1234567.5, 0.00001, 7, -0.25);
                      // Zero parts still make a feature: the row is kept and the expected geometry
                      // keyword is empty.
                      w.BeginObject(0, "6,none");
                      w.Close();
                    },
                    {{"LINESTRING", {0, 0, 1, 1}, {{"ID", "1"}, {"Kind", "line"}}},
                     {"LINESTRING", {2, 2, 3, 3.5}, {{"ID", "2"}, {"Kind", "twopoint"}}},
                     {"LINESTRING", {-1, -1, -2, -1.5, -3, -1}, {{"ID", "3"}, {"Kind", "pline"}}},
                     {"MULTILINESTRING", {10, 10, 11, 11, 12, 10, 20, 20, 21, 21}, {{"ID", "4"}, {"Kind", "multiple"}}},
                     {"MULTILINESTRING",
                      {0.125, 0.25, 0.5, 0.75, 1234567.5, 0.00001, 7, -0.25},
                      {{"ID", "5"}, {"Kind", "segments"}}},
                     {"", {}, {{"ID", "6"}, {"Kind", "none"}}}}});

  // Regions: a ring with a hole and styles, two polygons west and south of 0 whose second
  // ring ends within the closing tolerance, and an object without geometry.
  layers.push_back({"regions",
                    [](TGISWrite& w) {
                      w.CoordSys = kEarth;
                      w.Open(2, gisshape::Region);
                      w.AddField("Name", gisfield::Char, 16, 0);
                      w.AddField("Cost", gisfield::Float, 0, 0);
                      w.Brush = MakeBrush(255);
                      w.Pen = TGISPen{2, 2, 0xFF0000};
                      w.BeginObject(2, GISQuotedStr("square") + ",1.5");
                      TSegments outer = Part({{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}});
                      // The hole lies wholly inside the outer ring and runs the opposite way
                      // round. Both rings must come back in one POLYGON, five points each with the
                      // closing point repeated.
                      TSegments hole = Part({{2, 2}, {2, 4}, {4, 4}, {4, 2}, {2, 2}});
                      w.WritePartAuto(0, outer);
                      w.WritePartAuto(1, hole);
                      // Both styles are put back, because the writer would otherwise use the ones
                      // of the square for the twin polygons.
                      w.Brush = DefaultBrush;
                      w.Pen = DefaultPen;
                      w.BeginObjectAuto(2, GISQuotedStr("twin") + ",-2.25");
                      TSegments first = Part({{-30, -20}, {-25, -20}, {-25, -15}, {-30, -20}});
                      // The last x is 0.0000001 away from the first. The ring counts as closed,
                      // and the expected list has -20 in that place.
                      TSegments second = Part({{-20, -10}, {-15, -10}, {-15, -5}, {-20.0000001, -10}});
                      w.WritePartAuto(0, first);
                      w.WritePartAuto(-1, second);
                      w.BeginObject(0, GISQuotedStr("empty") + ",0");
                      w.Close();
                    },
                    {{"POLYGON",
                      {0, 0, 10, 0, 10, 10, 0, 10, 0, 0, 2, 2, 2, 4, 4, 4, 4, 2, 2, 2},
                      {{"Name", "square"}, {"Cost", "1.5"}}},
                     {"MULTIPOLYGON",
                      {-30, -20, -25, -20, -25, -15, -30, -20, -20, -10, -15, -10, -15, -5, -20, -10},
                      {{"Name", "twin"}, {"Cost", "-2.25"}}},
                     {"", {}, {{"Name", "empty"}, {"Cost", "0"}}}}});

  // Compact MIF: no style clause at all, whatever the styles; no coordinate system.
  layers.push_back({"compact",
                    [](TGISWrite& w) {
                      w.CompactMIF = true;
                      w.Open(1, gisshape::Region);
                      w.AddField("ID", gisfield::Integer, 0, 0);
                      // All three styles differ from the defaults, so a style clause that slipped
                      // through would have something to show.
                      w.Brush = MakeBrush(0xFF00FF);
                      w.Pen = TGISPen{3, 2, 255};
                      w.Symbol = TGISSymbol{34, 255, 20};
                      w.BeginObject(1, "1");
                      w.WritePart(0, Part({{0, 0}, {1, 0}, {1, 1}, {0, 0}}));
                      // A point and a line go into a layer opened for regions. The expected
                      // geometry follows the call that wrote each object, not the type given to
                      // Open.
                      w.WritePoint("2", 5, 5);
                      w.WriteLine("3", 6, 6, 7, 7);
                      w.Close();
                    },
                    {{"POLYGON", {0, 0, 1, 0, 1, 1, 0, 0}, {{"ID", "1"}}},
                     {"POINT", {5, 5}, {{"ID", "2"}}},
                     {"LINESTRING", {6, 6, 7, 7}, {{"ID", "3"}}}}});

  // A table without geometry: no coordinate system line, "None" objects, lines ignored.
  layers.push_back({"table",
                    [](TGISWrite& w) {
                      w.CoordSys = kEarth;
                      w.Open(2, gisshape::None);
                      w.AddField("Name", gisfield::Char, 10, 0);
                      w.AddField("N", gisfield::Integer, 0, 0);
                      w.BeginObject(0, GISQuotedStr("a") + ",1");
                      // The line must vanish together with its row. If only the geometry were
                      // dropped, a third feature would appear between a and b.
                      w.WriteLine("3,x", 0, 0, 1, 1);
                      w.BeginObject(0, GISQuotedStr("b, c") + ",2");
                      w.Close();
                    },
                    {{"", {}, {{"Name", "a"}, {"N", "1"}}}, {"", {}, {{"Name", "b, c"}, {"N", "2"}}}}});

  // Joined sections: end-to-start joins only, exact coordinates.
  layers.push_back({"sections",
                    [](TGISWrite& w) {
                      w.CoordSys = kEarth;
                      // Switched on before Open; the lines layer leaves it alone and so keeps its
                      // touching or separate segments as given.
                      w.SetOptimizePLinesSections(true);
                      w.Open(1, gisshape::Polyline);
                      w.AddField("ID", gisfield::Integer, 0, 0);
                      w.BeginObjectAuto(3, "1");
                      // The first segment ends at (1, 0), where the second starts, so they become
                      // one line of three points. The third starts at (5, 5) and stays apart:
                      // three segments, two parts, five points.
                      w.WriteSegment(0, 0, 0, 1, 0);
                      w.WriteSegment(0, 1, 0, 1, 1);
                      w.WriteSegment(0, 5, 5, 6, 6);
                      w.BeginObjectAuto(2, "2");
                      // Both segments join at (1, 1) into a single part, so the result is a
                      // LINESTRING although two parts were announced.
                      w.WriteSegment(0, 0, 0, 1, 1);
                      w.WriteSegment(0, 1, 1, 2, 0);
                      w.BeginObjectAuto(2, "3");
                      w.WriteSegment(0, 0, 0, 1, 1);
                      // The x of this start matches the previous end but the y does not, 1.5
                      // against 1, so both segments stay separate.
                      w.WriteSegment(0, 1, 1.5, 2, 2);
                      w.Close();
                    },
                    {{"MULTILINESTRING", {0, 0, 1, 0, 1, 1, 5, 5, 6, 6}, {{"ID", "1"}}},
                     {"LINESTRING", {0, 0, 1, 1, 2, 0}, {{"ID", "2"}}},
                     {"MULTILINESTRING", {0, 0, 1, 1, 1, 1.5, 2, 2}, {{"ID", "3"}}}}});

  // A layer without fields still has its data section.
  layers.push_back({"nofields",
                    [](TGISWrite& w) {
                      w.CoordSys = kEarth;
                      w.Open(0, gisshape::Point);
                      // With no fields declared the row is empty, and the feature is expected with
                      // a geometry and no attributes.
                      w.WritePoint("", 1, 2);
                      w.Close();
                    },
                    {{"POINT", {1, 2}, {}}}});
  return layers;
}

}  // namespace gistest
