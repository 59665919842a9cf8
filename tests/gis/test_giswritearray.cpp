// Feature array writer: fields, parts, bounds, value conversion and the growth of the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "gis_layers.h"
#include "gis/qxgiswritearray.h"

namespace {

using namespace qx;
using gistest::Part;

// Checks the writer that fills a TGISArray in memory, by reading the table directly after the
// calls. Each test owns its table and passes it by pointer, so the table is declared before the
// writer and outlives it. The order of calls is Open, then AddField for each declared field, then
// the objects. Several tests refuse a row on purpose and check that count and bounds stay as they
// were.
std::unique_ptr<TGISWrite> ArrayWriter(TGISArray& a) { return CreateGISWrite(gf_Array, &a); }

// The order is both X limits and then both Y limits, not corner by corner. Exact comparison is
// right here because the limits are coordinates passed in, not computed values.
void ExpectBounds(const TGISArray& a, double minX, double maxX, double minY, double maxY) {
  EXPECT_EQ(a.MinX, minX);
  EXPECT_EQ(a.MaxX, maxX);
  EXPECT_EQ(a.MinY, minY);
  EXPECT_EQ(a.MaxY, maxY);
}

TEST(GISWriteArray, OpenDeclaresFieldsAndResets) {
  TGISArray a;
  // Stale values, so that the checks after Open prove a reset and not just the defaults of a new
  // table.
  a.Count = 5;
  a.MinX = 0;
  auto w = ArrayWriter(a);
  w->Open(3, gisshape::Region);
  // Open already makes room for the declared number of fields; AddField then fills these slots in
  // order, which is why three entries and not six are expected below.
  EXPECT_EQ(a.Fields.size(), 3u);
  EXPECT_EQ(a.Count, 0);
  EXPECT_EQ(a.ShapeType, gisshape::Region);
  // An empty layer has inverted limits, so the first point replaces both the minimum and the
  // maximum.
  ExpectBounds(a, 1e38, -1e38, 1e38, -1e38);
  w->AddField("Name", gisfield::Char, 30, 0);
  w->AddField("Cost", gisfield::Decimal, 11, 3);
  w->AddField("When", gisfield::Date, 0, 0);
  EXPECT_EQ(a.Fields, (std::vector<TFieldInfo>{{gisfield::Char, 30, 0, "Name"},
                                               {gisfield::Decimal, 11, 3, "Cost"},
                                               {gisfield::Date, 0, 0, "When"}}));
  w->Close();
  EXPECT_EQ(a.Fields.size(), 3u);  // the table stays filled
}

TEST(GISWriteArray, PartsAndBounds) {
  TGISArray a;
  auto w = ArrayWriter(a);
  w->Open(1, gisshape::Polyline);
  w->AddField("ID", gisfield::Integer, 0, 0);
  w->BeginObject(2, "1");
  TSegments p1 = Part({{1, 2}, {3, -4}});
  p1.Points.push_back({100, 100});  // beyond the last index: not copied, not in the bounds
  w->WritePart(0, p1);
  // The part number 5 is not used as an index: the part is stored next, as Parts[1].
  w->WritePart(5, Part({{-7, 0.5}, {2, 9}, {0, 0}}));
  w->WritePoint("2", 4, -5);
  w->WriteLine("3", 10, 11, 12, 13);
  // An object with no parts still counts as a feature and keeps its row.
  w->BeginObject(0, "4");
  ASSERT_EQ(a.Count, 4);
  const TRec& r = a.Records[0];
  ASSERT_EQ(r.Parts.size(), 2u);
  EXPECT_EQ(r.Parts[0].size(), 2u);
  EXPECT_EQ(r.Parts[1].size(), 3u);
  EXPECT_EQ(r.Parts[1][0].x, -7);
  EXPECT_EQ(r.Values, (std::vector<TGISValue>{int32_t{1}}));
  ASSERT_EQ(a.Records[1].Parts.size(), 1u);
  ASSERT_EQ(a.Records[1].Parts[0].size(), 1u);
  EXPECT_EQ(a.Records[1].Parts[0][0].y, -5);
  ASSERT_EQ(a.Records[2].Parts.size(), 1u);
  EXPECT_EQ(a.Records[2].Parts[0].size(), 2u);
  EXPECT_TRUE(a.Records[3].Parts.empty());
  // The limits come from different objects: -7 from the second part, -5 from the point, 12 and 13
  // from the end of the line.
  ExpectBounds(a, -7, 12, -5, 13);
}

TEST(GISWriteArray, SectionedObjectsArriveJoined) {
  TGISArray a;
  auto w = ArrayWriter(a);
  w->SetOptimizePLinesSections(true);
  w->Open(0, gisshape::Polyline);
  // Three segments are announced, and the feature reaches the table only with the third.
  w->BeginObjectAuto(3, "");
  w->WriteSegment(0, 0, 0, 1, 0);
  EXPECT_EQ(a.Count, 0);
  w->WriteSegment(0, 1, 0, 1, 1);
  w->WriteSegment(0, 5, 5, 6, 6);
  ASSERT_EQ(a.Count, 1);
  // The first two segments share the point 1,0 and become one part of three points; the third
  // touches neither and becomes a part of its own.
  ASSERT_EQ(a.Records[0].Parts.size(), 2u);
  EXPECT_EQ(a.Records[0].Parts[0].size(), 3u);
  EXPECT_EQ(a.Records[0].Parts[1].size(), 2u);
}

// A joined object whose row is refused leaves nothing behind for the next joined object.
TEST(GISWriteArray, RefusedSectionedRow) {
  TGISArray a;
  auto w = ArrayWriter(a);
  w->SetOptimizePLinesSections(true);
  w->Open(1, gisshape::Polyline);
  w->AddField("n", gisfield::Integer, 0, 0);
  // The row is not converted yet: "bad" is refused when the second of the two announced segments
  // completes the object, so the first WriteSegment passes.
  w->BeginObjectAuto(2, "bad");
  w->WriteSegment(0, 0, 0, 1, 1);
  EXPECT_THROW(w->WriteSegment(0, 1, 1, 2, 2), EGISError);
  EXPECT_EQ(a.Count, 0);
  w->BeginObjectAuto(2, "1");
  w->WriteSegment(0, 2, 2, 3, 3);  // starts where the refused object ended: no join with it
  w->WriteSegment(0, 3, 3, 4, 4);
  ASSERT_EQ(a.Count, 1);
  ASSERT_EQ(a.Records[0].Parts.size(), 1u);
  EXPECT_EQ(a.Records[0].Parts[0].size(), 3u);
  EXPECT_EQ(a.Records[0].Parts[0][0].x, 2);
  // The refused object covered 0 to 2, so a minimum of 2 shows that it never reached the bounds.
  ExpectBounds(a, 2, 4, 2, 4);
}

TEST(GISWriteArray, ValueConversion) {
  // The cases sit at the edges of each type: 2147483648 is one above the largest int32, 29
  // February exists in 2000 but not in 1900, and a date longer than eight digits keeps its first
  // eight. The unknown type 9 accepts the text but stores an empty value.
  struct Case {
    uint8_t type;
    std::string text;
    bool ok;
    // Not looked at when ok is false.
    TGISValue value;
  } cases[] = {
      {gisfield::Char, GISQuotedStr("a, \"b\""), true, std::string("a, \"b\"")},
      {gisfield::Char, "\"\"", true, std::string()},
      {gisfield::Integer, "42", true, int32_t{42}},
      {gisfield::Integer, "-2147483648", true, int32_t{INT32_MIN}},
      {gisfield::Integer, "+7", true, int32_t{7}},
      {gisfield::SmallInt, "-3", true, int32_t{-3}},
      {gisfield::Integer, "2147483648", false, {}},
      {gisfield::Integer, "1.5", false, {}},
      {gisfield::Integer, "12a", false, {}},
      {gisfield::Integer, "\"\"", false, {}},
      {gisfield::Decimal, "12.125", true, 12.125},
      {gisfield::Float, "-1.5E-6", true, -1.5e-6},
      {gisfield::Float, GISQuotedStr("1,5"), false, {}},
      {gisfield::Float, "x", false, {}},
      {gisfield::Date, "20181204", true, TGISDate{2018, 12, 4}},
      {gisfield::Date, "20000229", true, TGISDate{2000, 2, 29}},
      {gisfield::Date, "201812041200", true, TGISDate{2018, 12, 4}},
      {gisfield::Date, "19000229", false, {}},
      {gisfield::Date, "20181304", false, {}},
      {gisfield::Date, "20181200", false, {}},
      {gisfield::Date, "2018124", false, {}},
      {gisfield::Date, "2018-12-4", false, {}},
      {gisfield::Logical, "y", true, true},
      {gisfield::Logical, "Yes", true, true},
      {gisfield::Logical, "1", true, true},
      {gisfield::Logical, "t", true, true},
      {gisfield::Logical, "T", true, true},
      {gisfield::Logical, "N", true, false},
      {gisfield::Logical, "0", true, false},
      {gisfield::Logical, "\"\"", true, false},
      {9, "anything", true, std::monostate{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.text);
    TGISArray a;
    auto w = ArrayWriter(a);
    w->Open(2, gisshape::Point);
    // Width 10 and 2 decimals are declared for every type, yet 12.125 is expected back unrounded:
    // the declared decimals do not change the stored value.
    w->AddField("v", c.type, 10, 2);
    // A second column shows that the first value ends at the right comma, even when it is quoted
    // and contains one itself.
    w->AddField("after", gisfield::Integer, 0, 0);
    const std::string row = c.text + ",5";
    if (c.ok) {
      w->WritePoint(row, 1, 1);
      // The same row goes in through both entry points, since each has to convert it alike.
      w->BeginObject(0, row);
      ASSERT_EQ(a.Count, 2);
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(a.Records[i].Values, (std::vector<TGISValue>{c.value, int32_t{5}}));
      }
    } else {
      EXPECT_THROW(w->WritePoint(row, 1, 1), EGISError);
      // The row is refused when the object begins, before any part is written.
      EXPECT_THROW(w->BeginObject(1, row), EGISError);
      EXPECT_EQ(a.Count, 0);  // a row that does not convert adds no feature
      // The refused point 1,1 must not have widened the bounds either.
      ExpectBounds(a, 1e38, -1e38, 1e38, -1e38);
    }
  }
}

TEST(GISWriteArray, RowWithTooFewValues) {
  TGISArray a;
  auto w = ArrayWriter(a);
  w->Open(3, gisshape::Point);
  w->AddField("a", gisfield::Integer, 0, 0);
  w->AddField("b", gisfield::Integer, 0, 0);
  w->AddField("c", gisfield::Integer, 0, 0);
  EXPECT_THROW(w->WritePoint("1,2", 0, 0), EGISError);
  // An empty row is too short once fields are declared; layers opened with 0 fields take the same
  // "" without error.
  EXPECT_THROW(w->BeginObject(0, ""), EGISError);
  EXPECT_EQ(a.Count, 0);
  // The writer goes on after a refused row; values beyond the fields are ignored.
  w->WritePoint("1,2,3,4", 0, 0);
  ASSERT_EQ(a.Count, 1);
  EXPECT_EQ(a.Records[0].Values, (std::vector<TGISValue>{int32_t{1}, int32_t{2}, int32_t{3}}));
}

// The table grows by 30 % of its highest index (rounded half to even), at least 50 entries, once
// the count reaches that index: 49 entries first, 98 at the 48th feature.
TEST(GISWriteArray, GrowthOfTheFeatureTable) {
  TGISArray a;
  auto w = ArrayWriter(a);
  w->Open(0, gisshape::Point);
  size_t size = 0;
  // 400 features are enough to reach the 30 % rule, which overtakes the minimum of 50 only at
  // higher indexes.
  for (int n = 1; n <= 400; ++n) {
    int64_t high = int64_t(size) - 1;
    // The expected size is worked out before the write that triggers the growth. At n = 1 high is
    // -1, giving -1 + 50 = 49; at n = 48 it is 48 + 50 = 98. At n = 195 30 % is 58.5, which rounds
    // to the even 58 and gives 253.
    if (n >= high) size = size_t(high + std::max<int64_t>(50, int64_t(std::nearbyint(0.3 * double(high)))));
    w->WritePoint("", n, n);
    ASSERT_EQ(a.Records.size(), size) << n;
    // Records.size() is the room in the table and Count the number of features; at least one spare
    // record is kept after each write.
    ASSERT_GT(a.Records.size(), size_t(a.Count));
    if (n == 1 || n == 47) {
      EXPECT_EQ(size, 49u);
    }
    if (n == 48) {
      EXPECT_EQ(size, 98u);
    }
  }
  EXPECT_EQ(a.Count, 400);
  EXPECT_EQ(a.Records[399].Parts[0][0].x, 400);
}

// A second layer on the same table starts afresh; old records are overwritten whole.
TEST(GISWriteArray, SecondLayerOverwrites) {
  TGISArray a;
  {
    auto w = ArrayWriter(a);
    w->Open(1, gisshape::Polyline);
    w->AddField("a", gisfield::Char, 5, 0);
    w->BeginObject(2, "x");
    w->WritePart(0, Part({{0, 0}, {1, 1}}));
    // A second part, so that the single part expected later proves the old parts were replaced and
    // not added to.
    w->WritePart(0, Part({{2, 2}, {3, 3}}));
    w->Close();
  }
  auto w = ArrayWriter(a);
  w->Open(1, gisshape::Point);
  w->AddField("n", gisfield::Integer, 0, 0);
  w->WritePoint("7", 5, 6);
  ASSERT_EQ(a.Count, 1);
  EXPECT_EQ(a.ShapeType, gisshape::Point);
  EXPECT_EQ(a.Records[0].Parts.size(), 1u);
  EXPECT_EQ(a.Records[0].Values, (std::vector<TGISValue>{int32_t{7}}));
  // Nothing of the first layer's 0 to 3 remains in the bounds.
  ExpectBounds(a, 5, 5, 6, 6);
}

TEST(GISWriteArray, DeleteFilesEmptiesTheTable) {
  TGISArray a;
  auto w = ArrayWriter(a);
  w->Open(2, gisshape::Point);
  w->AddField("a", gisfield::Integer, 0, 0);
  w->AddField("b", gisfield::Integer, 0, 0);
  w->WritePoint("1,2", 1, 1);
  // There are no files here, so the table itself is emptied, fields included, whereas Close leaves
  // it filled. No Close is needed first.
  w->DeleteFiles();
  EXPECT_TRUE(a.Fields.empty());
  EXPECT_TRUE(a.Records.empty());
  EXPECT_EQ(a.Count, 0);
}

}  // namespace
