// The writers the builder adds: value encoders, index.bin (against an in-memory sort and read back
// by the engine), road-name pairs and the polyline check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

#include "builder_support.h"
#include "builder/qxbuildfile.h"
#include "builder/qxbuildwriters.h"
#include "builder/qxdatfile.h"
#include "engine/qxinout.h"
#include "engine/qxnetformat.h"
#include "engine/qxutil2.h"
#include "source_fixtures.h"

using namespace qx;
using namespace qx::builder;

namespace {

// Copies the bytes as they are, so the values come out in the machine's byte order. `from` must
// not exceed the size, since the subtraction is unsigned and would wrap round. One to three bytes
// left over at the end are dropped.
std::vector<int32_t> Int32s(const std::vector<uint8_t>& b, size_t from = 0) {
  std::vector<int32_t> v((b.size() - from) / 4);
  if (!v.empty()) std::memcpy(v.data(), b.data() + from, 4 * v.size());
  return v;
}

// The order column and the key fields of index.bin.
struct Index {
  // The key width from the file header: 0 for integer keys of 4 bytes, otherwise the length of the
  // text fields. It stays -1 if the file is too short to have a header.
  int32_t W = -1;
  // Link numbers less one, sorted by key: {1, 0, 2} says that link 2 has the smallest key.
  std::vector<int32_t> order;
  // In link order, not sorted. Record k holds two unrelated things, the k-th entry of the order
  // and the key of link k + 1.
  std::vector<std::string> keys;
};

// After the width, a record is 4 bytes of order and K bytes of key. The loop takes complete
// records only, so a file cut short gives fewer entries, and the size checks in the tests notice
// it.
Index ReadIndex(const std::string& path) {
  const auto b = qxtest::ReadBytes(path);
  Index ix;
  if (b.size() < 4) return ix;
  ix.W = qxtest::Get<int32_t>(b, 0);
  const size_t K = ix.W == 0 ? 4 : static_cast<size_t>(ix.W);
  for (size_t at = 4; at + 4 + K <= b.size(); at += 4 + K) {
    ix.order.push_back(qxtest::Get<int32_t>(b, at));
    ix.keys.emplace_back(reinterpret_cast<const char*>(b.data() + at + 4), K);
  }
  return ix;
}

// The last line gets its end mark too, and no lines at all give an empty text and not one empty
// line.
std::string Lines(const std::vector<std::string>& lines, const char* end = "\r\n") {
  std::string s;
  for (const auto& l : lines) s += l + end;
  return s;
}

// A dBASE table made by hand as dBASE writers lay it out: numbers right-aligned, an end mark.
using fx::DbfField;
std::vector<uint8_t> MakeDbf(const std::vector<DbfField>& fields, const std::vector<std::vector<std::string>>& rows) {
  return fx::MakeDbf(fields, rows, {' ', true, true});
}

}  // namespace

// ---------------------------------------------------------------- encoders

TEST(Encoders, EncodeWhatTheEngineDecodes) {
  for (int64_t key : {int64_t(0), int64_t(1), int64_t(2147483647)}) {
    // Two coders with one key: every value is encoded by the first and decoded by the second, so
    // they agree only while both advance by the same steps. One call out of order would spoil all
    // values after it.
    T32EnCoder enc(key), dec(key);
    bt::Rng r{static_cast<uint64_t>(key) + 3};
    for (int i = 0; i < 1000; ++i) {
      const float f = static_cast<float>(r.Unit() * 1e6 - 5e5);
      const double d = r.Unit() * 1e9 - 5e8;
      const int32_t sf = EncodeSingle(enc, f);
      const int64_t sd = EncodeDouble(enc, d);
      EXPECT_EQ(dec.DecodeSingle(sf), f);
      // EncodeDouble returns the bits as an integer, while the decoder takes a double. memcpy
      // moves the bits unchanged; a cast would convert the number.
      double stored;
      std::memcpy(&stored, &sd, 8);
      EXPECT_EQ(dec.DecodeDouble(stored), d);
      // Key 0 means no encoding, so the stored bits have to be those of the value itself.
      if (key == 0) {
        float raw;
        std::memcpy(&raw, &sf, 4);
        EXPECT_EQ(raw, f);
        EXPECT_EQ(stored, d);
      }
    }
    EXPECT_EQ(enc.State(), dec.State());  // a Double takes two steps, a Single one
    T32EnCoderArray arr(key);
    // The array coder works from the position and not from earlier calls, so one object can encode
    // and decode, and the positions may jump.
    for (int32_t pos : {0, 5, 1029, 123456}) {
      const double d = pos * 0.75 - 3;
      const int64_t s = EncodeDouble(arr, pos, d);
      double stored;
      std::memcpy(&stored, &s, 8);
      EXPECT_EQ(arr.DecodeDouble(pos, stored), d);
      if (key == 0) {
        EXPECT_EQ(stored, d);
      }
    }
  }
}

// ---------------------------------------------------------------- index.bin

class IndexWriter : public ::testing::Test {
 protected:
  // The sorted chunks go to a folder of their own, apart from ids.txt and index.bin, so that
  // TearDown can demand that it is empty.
  void SetUp() override { SetTempFolder(chunks_.Dir()); }
  // The temporary folder and the merge switch are shared by the whole process. Both are set back
  // here, even after a failed assertion, or later tests would run with a deleted folder or the
  // other merge.
  void TearDown() override {
    EXPECT_TRUE(bt::FileNames(chunks_.Dir()).empty()) << "chunk files left behind";
    SetTempFolder(SystemTempFolder());
    TExternIDWriter::SetScanMerge(false);
  }
  qxtest::TempDir dir_, chunks_;
};

// Keys are integers if every line is one; otherwise all are compared as text. So "12", "x", "9"
// sort as 12, 9, x and give {0, 2, 1}, whereas 7, 3, 12 sort by value. Equal keys follow the
// decimal text of the link number, which puts "10" before "2".
TEST_F(IndexWriter, WorkedExamples) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int32_t W;
    std::vector<int32_t> order;
  } cases[] = {
      {"empty", {}, 0, {}},
      {"integers", {"7", "3", "12"}, 0, {1, 0, 2}},
      {"texts", {"B2", "A10", "A9"}, 3, {1, 2, 0}},
      {"duplicates: link 10 before link 9", {"5", "5", "5", "5", "5", "5", "5", "5", "5", "5"}, 0, {0, 9, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"negative integers", {"-1", "4", "-2147483648", "2147483647", "0"}, 0, {2, 0, 4, 1, 3}},
      {"an empty line makes texts", {"3", "", "1"}, 1, {1, 2, 0}},
      {"a text among numbers", {"12", "x", "9"}, 2, {0, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::WriteText(dir_.File("ids.txt"), Lines(c.lines));
    ASSERT_EQ(TExternIDWriter::WriteFromText(dir_.File("ids.txt"), dir_.Dir()), 0);
    const Index ix = ReadIndex(dir_.File("index.bin"));
    EXPECT_EQ(ix.W, c.W);
    EXPECT_EQ(ix.order, c.order);
    ASSERT_EQ(ix.keys.size(), c.lines.size());
    for (size_t k = 0; k < c.lines.size(); ++k) {
      if (c.W == 0) {
        int32_t v;
        std::memcpy(&v, ix.keys[k].data(), 4);
        // Turning the stored integer back into text and comparing it with the line covers the sign
        // and both ends of the 32-bit range.
        EXPECT_EQ(std::to_string(v), c.lines[k]);
      } else {
        // A text key is cut to the width W or filled up with zero bytes, not with blanks.
        std::string expected = c.lines[k].substr(0, static_cast<size_t>(c.W));
        expected.resize(static_cast<size_t>(c.W), '\0');
        EXPECT_EQ(ix.keys[k], expected);
      }
    }
  }
  // Refers to the last case of the table: a width of 2 makes records of 4 + 2 = 6 bytes, three of
  // them after the 4 bytes of the header. A case added at the end would change this number.
  EXPECT_EQ(qxtest::ReadBytes(dir_.File("index.bin")).size(), 4u + 3 * 6);
}

TEST_F(IndexWriter, KeyWidthStopsAtAHundred) {
  // The second text has 151 characters. Its last one, the z, lies beyond the limit and must be
  // missing from the key. The lines end in a bare line feed here, unlike in the other cases.
  std::vector<std::string> lines = {"short", std::string(150, 'a') + "z", "b"};
  qxtest::WriteText(dir_.File("ids.txt"), Lines(lines, "\n"));
  ASSERT_EQ(TExternIDWriter::WriteFromText(dir_.File("ids.txt"), dir_.Dir()), 0);
  const Index ix = ReadIndex(dir_.File("index.bin"));
  EXPECT_EQ(ix.W, 100);
  EXPECT_EQ(ix.keys[1], std::string(100, 'a'));
  EXPECT_EQ(ix.order, (std::vector<int32_t>{1, 2, 0}));
}

TEST_F(IndexWriter, QuarterMillionKeysInThreeChunksMatchAnInMemorySort) {
  bt::Rng r{99};
  const size_t n = 250000;
  for (bool text : {false, true}) {
    std::vector<std::string> lines(n);
    for (size_t k = 0; k < n; ++k) {
      const int64_t v = r.Below(120000) - 20000;  // duplicates and negative values
      // % keeps the sign in C++, so negative values give texts such as "K-12" and the texts vary
      // in length.
      lines[k] = text ? "K" + std::to_string(v * 7919 % 100003) : std::to_string(v);
    }
    qxtest::WriteText(dir_.File("ids.txt"), Lines(lines));
    // Reference: ascending key, equal keys by the decimal text of the link number.
    std::vector<int32_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    size_t W = 0;
    for (const auto& l : lines) W = std::max(W, l.size());
    // Fills up with blanks where the file has zero bytes. Both sort below "-", the digits and "K",
    // the only characters in these texts, so the order is the same.
    auto sortKey = [&](int32_t i) {
      std::string k = lines[static_cast<size_t>(i)];
      if (text) k.resize(W, ' ');
      return k;
    };
    // Integers are compared by value, texts by their bytes. The link number decides between equal
    // keys, as text, so the result is fixed although std::sort is not stable.
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
      if (!text) {
        const long long va = std::stoll(lines[static_cast<size_t>(a)]), vb = std::stoll(lines[static_cast<size_t>(b)]);
        if (va != vb) return va < vb;
      } else if (sortKey(a) != sortKey(b)) {
        return sortKey(a) < sortKey(b);
      }
      return std::to_string(a + 1) < std::to_string(b + 1);
    });
    std::vector<uint8_t> heap, scan;
    for (bool scanMerge : {false, true}) {
      TExternIDWriter::SetScanMerge(scanMerge);
      ASSERT_EQ(TExternIDWriter::WriteFromText(dir_.File("ids.txt"), dir_.Dir()), 0);
      (scanMerge ? scan : heap) = qxtest::ReadBytes(dir_.File("index.bin"));
    }
    // The two ways of merging the chunks have to write the same file, byte for byte. From here on
    // it does not matter which of them wrote the index that is read back.
    EXPECT_EQ(heap, scan);
    const Index ix = ReadIndex(dir_.File("index.bin"));
    EXPECT_EQ(ix.W, text ? static_cast<int32_t>(W) : 0);
    ASSERT_EQ(ix.order, order);
    // The engine finds every key.
    TExternID reader;
    ASSERT_EQ(reader.Open(true, dir_.Dir(), static_cast<int64_t>(n)), 0);
    // Steps of 997 give 251 samples spread over the whole range, which keeps the test short.
    for (size_t k = 0; k < n; k += 997) {
      const int32_t link = reader.ExternToIntern(lines[k]);
      ASSERT_GT(link, 0);
      // Keys occur more than once, so the engine may return another link than k + 1. What has to
      // match is the key of the link it returns.
      EXPECT_EQ(lines[static_cast<size_t>(link) - 1], lines[k]);
      std::string id;
      reader.InternToExtern(static_cast<int32_t>(k + 1), id);
      EXPECT_EQ(id, lines[k]);
    }
  }
}

TEST_F(IndexWriter, FromTables) {
  const std::string dbf = dir_.File("t.dbf");
  qxtest::WriteBytes(dbf, MakeDbf({{"ID", 'N', 9, 0}, {"CODE", 'C', 6, 0}, {"NAME", 'C', 8, 0}, {"DAY", 'D', 8, 0}},
                                  {{"30", "A7", "x", "20240101"}, {"-4", "A10", "y", "20240102"}, {"30", " B ", "z", ""}}));
  struct Case {
    const char* field;
    int32_t index;
    int32_t rc;
    int32_t W;
    std::vector<int32_t> order;
  } cases[] = {
      {"", 1, 0, 0, {1, 0, 2}},          // numeric texts that are integers
      {"code", 0, 0, 3, {1, 0, 2}},      // trimmed texts "A7", "A10", "B": A10 < A7  < B
      {"missing", 0, -20, -1, {}},
      {"", 5, -30, -1, {}},
      {"", -1, -30, -1, {}},
      {"day", 0, -22, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.index));
    // Removes the result of the case before. Otherwise the check that a failed call writes no file
    // would find the old one.
    platform::RemoveFile(dir_.File("index.bin"));
    EXPECT_EQ(TExternIDWriter::WriteFromTable(dbf, dir_.Dir(), c.field, c.index), c.rc);
    if (c.rc != 0) {
      EXPECT_FALSE(platform::FileExists(dir_.File("index.bin")));
      continue;
    }
    const Index ix = ReadIndex(dir_.File("index.bin"));
    EXPECT_EQ(ix.W, c.W);
    EXPECT_EQ(ix.order, c.order);
  }
  EXPECT_EQ(TExternIDWriter::WriteFromTable(dir_.File("none.dbf"), dir_.Dir(), "", 1), -32);
  EXPECT_EQ(TExternIDWriter::WriteFromText(dir_.File("none.txt"), dir_.Dir()), -32);
}

TEST_F(IndexWriter, AFailedWriteKeepsTheOldIndex) {
  qxtest::WriteText(dir_.File("ids.txt"), "1\r\n2\r\n");
  ASSERT_EQ(TExternIDWriter::WriteFromText(dir_.File("ids.txt"), dir_.Dir()), 0);
  const auto before = qxtest::ReadBytes(dir_.File("index.bin"));
  // A folder that does not exist: nothing can be written there.
  EXPECT_EQ(TExternIDWriter::WriteFromText(dir_.File("ids.txt"), dir_.File("nowhere/")), -32);
  EXPECT_EQ(qxtest::ReadBytes(dir_.File("index.bin")), before);
}

// ---------------------------------------------------------------- road names

TEST(RoadNames, WorkedExampleAndReadingBack) {
  qxtest::TempDir tmp;
  qxtest::WriteText(tmp.File("names.txt"), "B\r\nMain\r\n\r\n");
  // The key affects the numbers file alone: the names have to be the same plain bytes in both
  // rounds, while the numbers differ from {2, 3, 1} as soon as the key is not 0.
  for (int32_t key : {0, 4711}) {
    TRoadFileWriter w;
    ASSERT_EQ(w.WriteFromText(tmp.File("names.txt"), tmp.Dir(), key, 7), 0);
    const auto names = qxtest::ReadBytes(tmp.File("roadname07.bin"));
    // An empty name is stored as one blank. Sorted, the names are blank, "B" and "Main", numbered
    // 1 to 3, so the three links get 2, 3 and 1. The records are as wide as "Main" and filled with
    // zero bytes, hence the explicit lengths.
    const std::string expected = std::string(" \0\0\0", 4) + std::string("B\0\0\0", 4) + "Main";
    EXPECT_EQ(std::string(names.begin(), names.end()), expected);
    const auto numbers = qxtest::ReadBytes(tmp.File("roadnumber07.bin"));
    if (key == 0) {
      EXPECT_EQ(Int32s(numbers), (std::vector<int32_t>{2, 3, 1}));
    } else {
      EXPECT_NE(Int32s(numbers), (std::vector<int32_t>{2, 3, 1}));
    }
    TRoadFile r;
    ASSERT_EQ(r.Open(tmp.Dir(), true, 3, 7, key), 0);
    std::string name;
    r.GetName(1, name);
    EXPECT_EQ(name, "B");
    r.GetName(2, name);
    EXPECT_EQ(name, "Main");
    r.GetName(3, name);
    EXPECT_EQ(name, " ");
  }
}

TEST(RoadNames, RangesFailuresAndProgress) {
  qxtest::TempDir tmp;
  qxtest::WriteText(tmp.File("names.txt"), "x\r\n");
  TRoadFileWriter w;
  // File numbers run from 1 to 99, as they take two digits in the file name, and a negative key is
  // refused. None of the failed calls may leave a file behind.
  EXPECT_EQ(w.WriteFromText(tmp.File("names.txt"), tmp.Dir(), 0, 0), -30);
  EXPECT_EQ(w.WriteFromText(tmp.File("names.txt"), tmp.Dir(), 0, 100), -30);
  EXPECT_EQ(w.WriteFromText(tmp.File("names.txt"), tmp.Dir(), -1, 1), -30);
  EXPECT_EQ(w.WriteFromText(tmp.File("missing.txt"), tmp.Dir(), 0, 1), -32);
  EXPECT_TRUE(bt::FileNames(tmp.Dir()) == std::vector<std::string>{"names.txt"});

  // 2000 names: progress climbs through 0..40 and 41..100, then back to 0.
  std::string text;
  // 2000 links share 300 different names, the longest being "Street 299" with 10 characters. That
  // makes 300 * 10 bytes of names and 2000 * 4 bytes of numbers.
  for (int i = 0; i < 2000; ++i) text += "Street " + std::to_string(i % 300) + "\r\n";
  qxtest::WriteText(tmp.File("many.txt"), text);
  std::vector<int> calls;
  w.OnProgress = [&](TObject* sender, uint8_t p) {
    EXPECT_EQ(sender, nullptr);
    calls.push_back(p);
  };
  ASSERT_EQ(w.WriteFromText(tmp.File("many.txt"), tmp.Dir(), 0, 99), 0);
  ASSERT_GE(calls.size(), 50u);
  EXPECT_EQ(calls[calls.size() - 2], 100);
  EXPECT_EQ(calls.back(), 0);
  EXPECT_NE(std::find(calls.begin(), calls.end(), 40), calls.end());
  // Stops before the last call, which is the return to 0. Up to there each value has to be greater
  // than the one before, so no percentage is reported twice.
  for (size_t i = 1; i + 1 < calls.size(); ++i) EXPECT_GT(calls[i], calls[i - 1]);
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("roadnumber99.bin")).size(), 8000u);
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("roadname99.bin")).size(), 300u * 10u);

  // A failure keeps the pair that was there: a names text that cannot be read.
  const auto before = bt::Snapshot(tmp.Dir());
  EXPECT_EQ(w.WriteFromText(tmp.File("missing.txt"), tmp.Dir(), 0, 99), -32);
  EXPECT_TRUE(bt::Snapshot(tmp.Dir()) == before);
  EXPECT_EQ(w.LastProgress(), 0);
}

TEST(RoadNames, FromTables) {
  qxtest::TempDir tmp;
  const std::string dbf = tmp.File("roads.dbf");
  qxtest::WriteBytes(dbf, MakeDbf({{"NAME", 'C', 10, 0}, {"ALT", 'C', 10, 0}, {"NUM", 'N', 5, 0}},
                                  {{"Main", "", "1"}, {"Main", "High St", "2"}, {"", "", "3"}, {"Side", "", "4"}}));
  struct Case {
    const char* main;
    const char* preferred;
    int32_t mainField, preferredField;
    int32_t rc;
    std::vector<int32_t> numbers;
    std::string names;
  } cases[] = {
      {"", "", 1, 0, 0, {2, 2, 1, 3}, std::string(" \0\0\0", 4) + "Main" + "Side"},
      {"", "", 1, 2, 0, {3, 2, 1, 4}, std::string(" \0\0\0\0\0\0", 7) + "High St" + std::string("Main\0\0\0", 7) + std::string("Side\0\0\0", 7)},
      {"name", "alt", 0, 0, 0, {3, 2, 1, 4}, ""},
      {"", "", 0, 0, -20, {}, ""},
      {"name", "nope", 0, 0, -20, {}, ""},
      {"", "", 3, 0, -22, {}, ""},
      {"", "", 4, 0, -30, {}, ""},
      {"", "", 1, -1, -30, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mainField) + " " + std::to_string(c.preferredField) + " " + c.main);
    TRoadFileWriter w;
    ASSERT_EQ(w.WriteFromTable(dbf, tmp.Dir(), 0, 1, c.main, c.preferred, c.mainField, c.preferredField), c.rc);
    // The files of an earlier case are still in the folder, so a failed case is judged by its code
    // alone.
    if (c.rc != 0) continue;
    EXPECT_EQ(Int32s(qxtest::ReadBytes(tmp.File("roadnumber01.bin"))), c.numbers);
    if (!c.names.empty()) {
      const auto names = qxtest::ReadBytes(tmp.File("roadname01.bin"));
      // The preferred case's names are 7 wide ("High St"); the first case's 4 ("Main").
      EXPECT_EQ(std::string(names.begin(), names.end()), c.names);
    }
  }
  TRoadFileWriter w;
  EXPECT_EQ(w.WriteFromTable(tmp.File("none.dbf"), tmp.Dir(), 0, 1, "", "", 1, 0), -32);
}

TEST(RoadNames, LongNamesAreCutToAThousand) {
  TBinTree t;
  EXPECT_FALSE(t.Add("a"));
  // Add tells whether the name was there already, so the first call gives false and the second
  // true.
  EXPECT_TRUE(t.Add("a"));
  EXPECT_FALSE(t.Add(std::string(1500, 'z')));
  // Has to come after the last Add and before the first Find, since a name's number is its place
  // in the sorted order. Find gives 0 for a name that was not added.
  t.Number();
  EXPECT_EQ(t.Find("a"), 1);
  // Found by the full text of 1500 characters although the record keeps 1000.
  EXPECT_EQ(t.Find(std::string(1500, 'z')), 2);
  EXPECT_EQ(t.Find("b"), 0);
  EXPECT_EQ(t.RecordWidth(), 1000);
  qxtest::TempDir tmp;
  ASSERT_EQ(t.WriteNames(tmp.File("n.bin")), 0);
  const auto b = qxtest::ReadBytes(tmp.File("n.bin"));
  ASSERT_EQ(b.size(), 2000u);
  EXPECT_EQ(b[0], 'a');
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(std::string(b.begin() + 1000, b.end()), std::string(1000, 'z'));
}

// ---------------------------------------------------------------- polyline check

namespace {
// Takes x and y in turn. The number of values has to be even, since the iterator moves two at a
// time and compares for equality with the end.
TFloatPointArray Pts(std::initializer_list<double> xy) {
  TFloatPointArray p;
  for (auto it = xy.begin(); it != xy.end(); it += 2) p.push_back({*it, *(it + 1)});
  return p;
}

// Proper crossings by orientation: interiors meet, no end touches.
bool Cross(const TFloatPoint& a, const TFloatPoint& b, const TFloatPoint& c, const TFloatPoint& d) {
  // The sign of the cross product: 1 if r lies left of the line from p to q, -1 if right, 0 if on
  // it. The differences are taken in long double to lose as little as possible near zero.
  auto orient = [](const TFloatPoint& p, const TFloatPoint& q, const TFloatPoint& r) {
    const long double v = (static_cast<long double>(q.x) - p.x) * (static_cast<long double>(r.y) - p.y) -
                          (static_cast<long double>(q.y) - p.y) * (static_cast<long double>(r.x) - p.x);
    return v > 0 ? 1 : v < 0 ? -1 : 0;
  };
  const int o1 = orient(a, b, c), o2 = orient(a, b, d), o3 = orient(c, d, a), o4 = orient(c, d, b);
  // Each segment must have the ends of the other strictly on opposite sides. For 0 0 to 2 2 and 2
  // 0 to 0 2 both products are -1, so they cross. An end lying on the other line gives a 0 and
  // does not count.
  return o1 * o2 < 0 && o3 * o4 < 0;
}
}  // namespace

TEST(CheckPolyline, Cases) {
  struct Case {
    const char* name;
    TFloatPointArray p;
    TCoordinate coord;
    int32_t tolerance;
    // The flags add up: 1 for a loop, 2 for duplicate vertices, 4 for a self-intersection and 8
    // for a sharp turn. "loop and duplicate" is therefore 3, and two sharp vertices still give 8.
    int32_t flags;
  } cases[] = {
      {"straight", Pts({0, 0, 1, 0, 2, 0}), XYm, 10, 0},
      {"one point", Pts({0, 0}), XYm, 10, 0},
      {"loop", Pts({0, 0, 1, 0, 1, 1, 0, 0}), XYm, 10, 1},
      {"duplicate vertices", Pts({0, 0, 1, 0, 1, 0, 2, 0}), XYm, 10, 2},
      {"loop and duplicate", Pts({0, 0, 1, 0, 1, 0, 0, 0}), XYm, 10, 3},
      {"U-turn", Pts({0, 0, 10, 0, 0, 0.5}), XYm, 10, 8},
      {"U-turn outside the tolerance", Pts({0, 0, 10, 0, 0, 5}), XYm, 10, 0},
      {"two sharp vertices", Pts({0, 0, 10, 0, 0, 0.1, 10, 0.2}), XYm, 10, 8},
      {"figure eight", Pts({0, 0, 2, 2, 2, 0, 0, 2}), XYm, 1, 4},
      {"crossing a vertical", Pts({0, 0, 0, 4, 2, 4, 2, 2, -2, 2}), XYm, 1, 4},
      {"two verticals overlapping", Pts({0, 0, 0, 4, 1, 4, 1, 5, 0, 5, 0, 3}), XYm, 1, 4},
      {"loop end touching", Pts({0, 0, 4, 0, 4, 4, 0, 4, 0, 0}), XYm, 1, 1},
      {"spherical U-turn", Pts({10, 50, 10.01, 50, 10, 50.0001}), LatLong, 10, 8},
  };
  // The second argument is the index of the last vertex, not the count, so the single point is
  // passed as 0. The two U-turn cases come back 2.9 and 26.6 degrees off their own line, inside
  // and outside the tolerance of 10.
  for (const Case& c : cases)
    EXPECT_EQ(CheckPolyline(c.p, static_cast<int32_t>(c.p.size()) - 1, c.coord, c.tolerance), c.flags) << c.name;
}

TEST(CheckPolyline, SelfIntersectionAgainstOrientations) {
  bt::Rng r{5};
  int crossings = 0;
  for (int s = 0; s < 3000; ++s) {
    const int n = 3 + static_cast<int>(r.Below(6));
    TFloatPointArray p;
    // Random coordinates practically never touch or overlap, so the strict test in Cross is a fair
    // reference. Touching ends and overlapping verticals are left to the table above.
    for (int i = 0; i < n; ++i) p.push_back({r.Unit() * 100, r.Unit() * 100});
    bool expected = false;
    // j starts at i + 2 because neighbouring segments share a vertex. With 4 points that leaves
    // one pair, segments 0 and 2; with 3 points there is none and no crossing is expected.
    for (int i = 0; i + 2 <= n - 2 && !expected; ++i)
      for (int j = i + 2; j <= n - 2 && !expected; ++j) expected = Cross(p[i], p[i + 1], p[j], p[j + 1]);
    crossings += expected;
    const int32_t flags = CheckPolyline(p, n - 1, XYm, 0);
    // The mask keeps the other flags out of the comparison, as a random polyline may earn them
    // too.
    ASSERT_EQ((flags & kPolylineSelfIntersecting) != 0, expected) << "polyline " << s;
  }
  // Makes sure the sample has enough crossing polylines; with hardly any, a check that found none
  // would pass as well.
  EXPECT_GT(crossings, 500);
}
