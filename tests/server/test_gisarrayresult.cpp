// The nested array that carries a feature table to the client.
#include <gtest/gtest.h>

#include "gis/qxgiswriter.h"
#include "server/qxsvcframe.h"

namespace {

using namespace qx;

// Narrows to one unsigned byte, since the expected field descriptors hold byte variants; a number
// above 255 would wrap, and the calls here stay at 20 or below.
TVariant U8(int v) { return TVariant(static_cast<uint8_t>(v)); }

TEST(GISArrayResult, FieldsRecordsPartsAndVertices) {
  TGISArray a;
  a.Fields = {{gisfield::Char, 20, 0, "NAME"}, {gisfield::Float, 10, 2, "COST"}, {gisfield::Date, 8, 0, "DAY"},
              {gisfield::Logical, 1, 0, "OPEN"}};
  TRec line;
  // Values are matched to Fields by position. The leap day goes in as a TGISDate and is expected
  // back as a date-time variant.
  line.Values = {std::string("Main St"), 12.5, TGISDate{2024, 2, 29}, true};
  // Two parts of unequal length, three vertices and two, so that mixed-up nesting levels would
  // show.
  line.Parts = {{{1, 2}, {3, 4}, {5, 6}}, {{7, 8}, {9, 10}}};
  TRec point;
  // The int32_t sits in the Float column on purpose: it must come out as an int32_t, so the stored
  // value's own type decides, not the field's. The monostate must come out as an empty variant.
  point.Values = {std::string("stop"), int32_t{3}, std::monostate{}, false};
  point.Parts = {{{0.5, -0.5}}};
  TRec spare;  // storage beyond Count: not a feature
  spare.Values = {std::string("stale"), 0.0, std::monostate{}, false};
  a.Records = {line, point, spare};
  // Count, not Records.size(), limits the output: three records are stored and two features are
  // expected.
  a.Count = 2;

  const TVariant r = GISArrayResult(a);
  ASSERT_EQ(r.Count(), 3u);
  EXPECT_EQ(r[0], TVariant("v03.00"));
  // A descriptor is [name, type code, width, decimals]; Char, Float, Date and Logical appear as 1,
  // 5, 6 and 7.
  EXPECT_EQ(r[1], TVariant::MakeArray({TVariant::MakeArray({TVariant("NAME"), U8(1), U8(20), U8(0)}),
                                       TVariant::MakeArray({TVariant("COST"), U8(5), U8(10), U8(2)}),
                                       TVariant::MakeArray({TVariant("DAY"), U8(6), U8(8), U8(0)}),
                                       TVariant::MakeArray({TVariant("OPEN"), U8(7), U8(1), U8(0)})}));
  ASSERT_EQ(r[2].Count(), 2u);
  // A feature is the pair [attribute values, parts].
  const TVariant& first = r[2][0];
  EXPECT_EQ(first[0], TVariant::MakeArray({TVariant("Main St"), TVariant(12.5),
                                           TVariant::DateTime(EncodeDateTime(2024, 2, 29)), TVariant(true)}));
  auto xy = [](double x, double y) { return TVariant::MakeArray({TVariant(x), TVariant(y)}); };
  EXPECT_EQ(first[1], TVariant::MakeArray({TVariant::MakeArray({xy(1, 2), xy(3, 4), xy(5, 6)}),
                                           TVariant::MakeArray({xy(7, 8), xy(9, 10)})}));
  // A point is one part of one vertex, and the vertex is still an [x, y] pair of doubles.
  EXPECT_EQ(r[2][1][1], TVariant::MakeArray({TVariant::MakeArray({xy(0.5, -0.5)})}));
  EXPECT_EQ(r[2][1][0][1], TVariant(int32_t{3}));
  EXPECT_TRUE(r[2][1][0][2].IsEmpty());
}

TEST(GISArrayResult, EmptyTables) {
  TGISArray fieldsOnly;
  fieldsOnly.Fields = {{gisfield::Integer, 10, 0, "ID"}};
  // Count keeps its default here, so the four records must not appear as blank features.
  fieldsOnly.Records.resize(4);  // capacity without features
  const TVariant a = GISArrayResult(fieldsOnly);
  EXPECT_EQ(a[1].Count(), 1u);
  EXPECT_EQ(a[2], TVariant(TVariantArray{}));

  TGISArray bare;
  TRec r;
  r.Parts = {{{1, 1}}};
  // With no columns the attribute array must still be present, because the parts are found by
  // their position after it.
  bare.Records = {r};
  bare.Count = 1;
  const TVariant b = GISArrayResult(bare);
  EXPECT_EQ(b[1], TVariant(TVariantArray{}));
  EXPECT_EQ(b[2][0][0], TVariant(TVariantArray{})) << "no columns: an empty attribute array";

  TGISArray negative;
  // A negative count must act like zero instead of turning into a huge size.
  negative.Count = -1;
  EXPECT_EQ(GISArrayResult(negative)[2], TVariant(TVariantArray{}));
}

}  // namespace
