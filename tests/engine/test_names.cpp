// Road names and external link identifiers.
#include <gtest/gtest.h>

#include <map>

#include "optional_fixture.h"
#include "engine/qxmain2.h"
#include "engine/qxnetformat.h"

using namespace qx;
namespace nw = qx::netwriter;

namespace {

// Small networks are written to a temporary folder, then road name pairs and external identifier
// indexes are added, opened and read back. The tests cover the byte layout, lookups in both
// directions, the error codes and the refusal of damaged files, mostly with cached and uncached
// opening in turn. A name or identifier file has to be opened after the network is loaded, and
// unloading the network closes it. The last test compares a cached and an uncached reader link by
// link over a larger folder with a key.
qxfix::Lines Chain(int links) {
  qxfix::Lines lines;
  for (int i = 0; i < links; ++i) lines.push_back({double(i), 0, i + 1.0, double(i % 3)});
  return lines;
}

// The folder is declared before the network, so on destruction the network goes first and its
// files are still there while it shuts down.
struct Net {
  qxfix::Folder f;
  TQXnetBase n;
  explicit Net(int links = 3, int32_t key = 0) {
    qxfix::Write(f, Chain(links), XYKm, key, 0);
    qxfix::Load(n, f.dir.Dir(), XYKm, key);
  }
  std::string Dir() const { return f.dir.Dir(); }
};

}  // namespace

TEST(RoadNames, WriterLayoutAndReading) {
  Net t;
  // B, Main and an empty name: R = 4, the names sorted with the blank first.
  ASSERT_EQ(nw::WriteRoadNames(t.Dir(), 7, {"B", "Main", ""}), 0);
  const auto names = qxtest::ReadBytes(t.f.dir.File("roadname07.bin"));
  EXPECT_EQ(names, (std::vector<uint8_t>{' ', 0, 0, 0, 'B', 0, 0, 0, 'M', 'a', 'i', 'n'}));
  const auto numbers = qxtest::ReadBytes(t.f.dir.File("roadnumber07.bin"));
  // There is one number per link, in link order, giving the 1-based place of its name in the
  // sorted name file: link 1 has "B", the second record, hence 2.
  EXPECT_EQ(qxtest::Get<int32_t>(numbers, 0), 2);
  EXPECT_EQ(qxtest::Get<int32_t>(numbers, 4), 3);
  EXPECT_EQ(qxtest::Get<int32_t>(numbers, 8), 1);

  std::string name = "x";
  // Failure also empties the output string, so a caller does not keep a name from an earlier call.
  EXPECT_EQ(t.n.RoadName1_Get(7, 1, name), -49);
  EXPECT_EQ(name, "");
  // The second pass opens the pair again without closing it, so this covers a change from cached
  // to uncached as well.
  for (bool cached : {true, false}) {
    ASSERT_EQ(t.n.RoadFileOpen(7, cached), 0);
    ASSERT_EQ(t.n.RoadName1_Get(7, 1, name), 0);
    EXPECT_EQ(name, "B");
    ASSERT_EQ(t.n.RoadName1_Get(7, 2, name), 0);
    EXPECT_EQ(name, "Main");  // the full width, no terminator
    ASSERT_EQ(t.n.RoadName1_Get(7, 3, name), 0);
    // The empty name was stored as a single blank and comes back as that blank, unlike a number
    // outside 1 to 3, which gives an empty string.
    EXPECT_EQ(name, " ");
    EXPECT_EQ(t.n.RoadFile(7).RecordSize(), 4);
    EXPECT_EQ(t.n.RoadFile(7).NameCount(), 3);
    EXPECT_EQ(t.n.RoadFile(7).GetNumber(2), 3);
    t.n.RoadFile(7).GetNameByNumber(4, name);
    EXPECT_EQ(name, "");
    t.n.RoadFile(7).GetNameByNumber(0, name);
    EXPECT_EQ(name, "");
  }
  // Name file numbers 0 and 100 and link 4 of 3 are out of range and give -30, whereas 8 is a
  // valid number that has not been opened and gives -49.
  EXPECT_EQ(t.n.RoadName1_Get(0, 1, name), -30);
  EXPECT_EQ(t.n.RoadName1_Get(100, 1, name), -30);
  EXPECT_EQ(t.n.RoadName1_Get(7, 4, name), -30);
  EXPECT_EQ(t.n.RoadName1_Get(8, 1, name), -49);
  EXPECT_EQ(t.n.RoadFileOpen(100, true), -30);
  t.n.NWunload();
  EXPECT_EQ(t.n.RoadName1_Get(7, 1, name), -10);
  EXPECT_EQ(t.n.RoadFileOpen(7, true), -10);
  ASSERT_EQ(t.n.NWload(), 0);
  EXPECT_EQ(t.n.RoadName1_Get(7, 1, name), -49);  // unloading closed it
}

TEST(RoadNames, BrokenPairsAreRefused) {
  Net t;
  ASSERT_EQ(nw::WriteRoadNames(t.Dir(), 7, {"B", "Main", ""}), 0);
  const auto numbers = qxtest::ReadBytes(t.f.dir.File("roadnumber07.bin"));
  const auto names = qxtest::ReadBytes(t.f.dir.File("roadname07.bin"));
  struct Case {
    const char* what;
    std::vector<uint8_t> numbers, names;
    int32_t rc;
  };
  // Both helpers take the bytes by value, so each case edits its own copy and the good pair stays
  // intact.
  auto with = [](std::vector<uint8_t> b, size_t at, int32_t v) {
    qxtest::Put<int32_t>(b, at, v);
    return b;
  };
  auto grown = [](std::vector<uint8_t> b, size_t n) {
    b.resize(b.size() + n, 0);
    return b;
  };
  // Three links need exactly 12 bytes of numbers. The name width is not stored but follows from
  // the name bytes divided by the highest number: 12 / 3 = 4 for the good pair, 3003 / 3 = 1001
  // for the one that is too wide, and 2 / 3 = 0 where there are too few bytes.
  const std::vector<Case> cases = {
      {"a record more than links", grown(numbers, 4), names, -51},
      {"a record less", std::vector<uint8_t>(numbers.begin(), numbers.end() - 4), names, -51},
      {"a partial record", grown(numbers, 2), names, -51},
      {"names wider than 1000", with(numbers, 0, 1), std::vector<uint8_t>(3003, 'a'), -31},
      {"fewer name bytes than names", numbers, std::vector<uint8_t>(2, 'a'), -31},
      {"no names at all", numbers, {}, -31},
  };
  for (const auto& c : cases) {
    qxtest::WriteBytes(t.f.dir.File("roadnumber07.bin"), c.numbers);
    qxtest::WriteBytes(t.f.dir.File("roadname07.bin"), c.names);
    for (bool cached : {true, false}) {
      EXPECT_EQ(t.n.RoadFileOpen(7, cached), c.rc) << c.what;
      EXPECT_FALSE(t.n.RoadFile(7).IsOpen()) << c.what;
    }
  }
  // Every number 0: the pair opens, every name is empty.
  qxtest::WriteBytes(t.f.dir.File("roadnumber07.bin"), std::vector<uint8_t>(12, 0));
  // An empty name file is accepted here because no link refers to a name; the same empty file was
  // refused above, where the numbers went up to 3.
  qxtest::WriteBytes(t.f.dir.File("roadname07.bin"), {});
  ASSERT_EQ(t.n.RoadFileOpen(7, true), 0);
  std::string name = "x";
  ASSERT_EQ(t.n.RoadName1_Get(7, 2, name), 0);
  EXPECT_EQ(name, "");
  // A missing half.
  ASSERT_TRUE(platform::RemoveFile(t.f.dir.File("roadname07.bin")));
  // The pair was open until now. A failed reopening leaves it closed instead of keeping the
  // earlier contents, so the read below gives -49.
  EXPECT_EQ(t.n.RoadFileOpen(7, true), -31);
  EXPECT_FALSE(t.n.RoadFile(7).IsOpen());
  EXPECT_EQ(t.n.RoadName1_Get(7, 2, name), -49);
}

TEST(RoadNames, NamesEndAtTheirFirstZeroByte) {
  Net t;
  // The highest number is 2, so these 8 bytes are two records of 4. Link 2 points to the first and
  // gets "ab", without the "z" behind the zero byte; link 1 gets the full "xyzw".
  qxtest::WriteBytes(t.f.dir.File("roadname03.bin"), {'a', 'b', 0, 'z', 'x', 'y', 'z', 'w'});
  std::vector<uint8_t> numbers;
  for (int32_t v : {2, 1, 2}) qxtest::Append(numbers, v);
  qxtest::WriteBytes(t.f.dir.File("roadnumber03.bin"), numbers);
  ASSERT_EQ(t.n.RoadFileOpen(3, false), 0);
  std::string name;
  ASSERT_EQ(t.n.RoadName1_Get(3, 2, name), 0);
  EXPECT_EQ(name, "ab");
  ASSERT_EQ(t.n.RoadName1_Get(3, 1, name), 0);
  EXPECT_EQ(name, "xyzw");
}

TEST(ExternIDs, IntegerKeys) {
  Net t(5);
  EXPECT_EQ(t.n.ExternIDfindIndex("7"), -19);
  ASSERT_EQ(nw::WriteExternIdsInteger(t.Dir(), {7, 3, 12, -40, 0}), 0);
  // Records hold the order column 3, 4, 1, 0, 2 (-40, 0, 3, 7, 12) and the keys in link order.
  const auto bytes = qxtest::ReadBytes(t.f.dir.File("index.bin"));
  // A 4-byte header, 0 for integer keys, is followed by five records of 8 bytes: an order entry
  // and a key.
  ASSERT_EQ(bytes.size(), 4u + 8 * 5);
  EXPECT_EQ(qxtest::Get<int32_t>(bytes, 0), 0);
  for (int32_t r = 0; r < 5; ++r) EXPECT_EQ(qxtest::Get<int32_t>(bytes, 4 + 8 * r), (std::vector<int32_t>{3, 4, 1, 0, 2}[r]));
  // The two columns of a record are independent. The first record has order entry 3, the
  // zero-based index of link 4 with the smallest key, next to 7, the key of link 1.
  EXPECT_EQ(qxtest::Get<int32_t>(bytes, 8), 7);
  for (bool cached : {true, false}) {
    ASSERT_EQ(t.n.externIDopen(cached), 0);
    EXPECT_EQ(t.n.ExternIDfindIndex("7"), 1);
    // Leading blanks are skipped and parsing ends at the first character that is not a digit, so
    // "12abc" below finds the same link.
    EXPECT_EQ(t.n.ExternIDfindIndex("  12"), 3);
    EXPECT_EQ(t.n.ExternIDfindIndex("12abc"), 3);
    EXPECT_EQ(t.n.ExternIDfindIndex("-40"), 4);
    EXPECT_EQ(t.n.ExternIDfindIndex("abc"), 5);  // letters search for the key 0
    // 0 means that the index is open but has no such key; -19 means that no index is open.
    EXPECT_EQ(t.n.ExternIDfindIndex("8"), 0);
    EXPECT_EQ(t.n.ExternIDfindIndex("99999999999"), 0);  // stops at 999999999
    std::string id;
    t.n.ExternIDfindID(4, id);
    EXPECT_EQ(id, "-40");
    t.n.ExternIDfindID(6, id);
    EXPECT_EQ(id, "");
    t.n.ExternIDfindID(0, id);
    EXPECT_EQ(id, "");
  }
  EXPECT_EQ(TExternID::ParseIntegerKey("2147483647"), 2147483647);
  // The last digit would take the value one past the 32-bit maximum, so parsing stops before it
  // and keeps 214748364. The negative range reaches one further, so the same digits with a minus
  // sign are read in full.
  EXPECT_EQ(TExternID::ParseIntegerKey("2147483648"), 214748364);
  EXPECT_EQ(TExternID::ParseIntegerKey("-2147483648"), -2147483647 - 1);
  EXPECT_EQ(TExternID::ParseIntegerKey("+15x"), 15);
  EXPECT_EQ(TExternID::ParseIntegerKey(""), 0);
  EXPECT_EQ(TExternID::ParseIntegerKey("  -"), 0);
}

TEST(ExternIDs, TextKeys) {
  Net t(4);
  ASSERT_EQ(nw::WriteExternIdsText(t.Dir(), {"B2", "A10", "A9", "  Q "}, 10), 0);
  // Records are 4 + 10 = 14 bytes, so order entries stand at 4, 18, 32 and 46. A10 sorts before A9
  // because texts are compared character by character and '1' precedes '9'.
  const auto bytes = qxtest::ReadBytes(t.f.dir.File("index.bin"));
  // Sort texts padded with blanks: "  Q ", A10, A9, B2.
  EXPECT_EQ(qxtest::Get<int32_t>(bytes, 4), 3);
  EXPECT_EQ(qxtest::Get<int32_t>(bytes, 4 + 14), 1);
  EXPECT_EQ(qxtest::Get<int32_t>(bytes, 4 + 28), 2);
  EXPECT_EQ(qxtest::Get<int32_t>(bytes, 4 + 42), 0);
  for (bool cached : {false, true}) {
    ASSERT_EQ(t.n.externIDopen(cached), 0);
    EXPECT_EQ(t.n.ExternIDs().Width(), 10);
    EXPECT_EQ(t.n.ExternIDfindIndex("A9"), 3);
    EXPECT_EQ(t.n.ExternIDfindIndex("B2"), 1);
    EXPECT_EQ(t.n.ExternIDfindIndex("a9"), 0);  // case-sensitive
    EXPECT_EQ(t.n.ExternIDfindIndex("A"), 0);
    EXPECT_EQ(t.n.ExternIDfindIndex("  Q "), 4);
    // The text has 11 characters against a width of 10; it is not cut to fit before the search.
    EXPECT_EQ(t.n.ExternIDfindIndex("A10xxxxxxxx"), 0);  // longer than the width: never found
    std::string id;
    t.n.ExternIDfindID(4, id);
    EXPECT_EQ(id, "Q");  // trimmed
    t.n.ExternIDfindID(2, id);
    EXPECT_EQ(id, "A10");
  }
  // Reopening uncached while open uncached keeps the open file.
  ASSERT_EQ(t.n.externIDopen(false), 0);
  // The loop above ended with the index open cached, so the previous call changed the mode and
  // this one is the repeat.
  ASSERT_EQ(t.n.externIDopen(false), 0);
  EXPECT_EQ(t.n.ExternIDfindIndex("A9"), 3);
  t.n.NWunload();
  EXPECT_EQ(t.n.ExternIDfindIndex("A9"), -19);
}

TEST(ExternIDs, BrokenIndexFilesAreRefused) {
  Net t(3);
  EXPECT_EQ(t.n.externIDopen(true), -32);  // no file
  // With width 5 a record takes 9 bytes and the whole file 4 + 3 * 9 = 31. The edits below rely on
  // this: offset 4 is the first order entry and 13 the second, and valid entries are 0 to 2.
  ASSERT_EQ(nw::WriteExternIdsText(t.Dir(), {"a", "b", "c"}, 5), 0);
  const auto good = qxtest::ReadBytes(t.f.dir.File("index.bin"));
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
  };
  const std::vector<Case> cases = {
      {"width over 100", [](auto& b) { qxtest::Put<int32_t>(b, 0, 101); }},
      {"negative width", [](auto& b) { qxtest::Put<int32_t>(b, 0, -1); }},
      {"a partial record", [](auto& b) { b.pop_back(); }},
      {"a record more than links", [](auto& b) { b.resize(b.size() + 9, 0); }},
      {"an order entry past the records", [](auto& b) { qxtest::Put<int32_t>(b, 4, 3); }},
      {"a negative order entry", [](auto& b) { qxtest::Put<int32_t>(b, 13, -1); }},
      {"shorter than the width", [](auto& b) { b.resize(2); }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so a refusal can be put down to its single edit.
    auto bytes = good;
    c.edit(bytes);
    qxtest::WriteBytes(t.f.dir.File("index.bin"), bytes);
    for (bool cached : {true, false}) {
      EXPECT_EQ(t.n.externIDopen(cached), -31) << c.what;
      EXPECT_FALSE(t.n.ExternIDs().IsOpen()) << c.what;
      // After a refusal, lookups answer as if no index had been opened.
      EXPECT_EQ(t.n.ExternIDfindIndex("a"), -19) << c.what;
    }
  }
}

TEST(LinkData, CachedAndUncachedReadersAgreeOnAKeyedFolder) {
  const int links = 1200;
  const int32_t key = 1234567;
  qxfix::Folder f;
  qxfix::Write(f, Chain(links), XYKm, key, 0);
  qxfix::Rng rng{5};
  std::vector<std::string> names(links), textKeys(links);
  std::vector<int32_t> intKeys(links);
  for (int i = 0; i < links; ++i) {
    // 1200 links draw from 700 possible names, so some names must repeat and links share records
    // in the name file.
    names[static_cast<size_t>(i)] = "Road " + std::to_string(rng.Next() % 700);
    // The cast comes before the subtraction so that it is done in signed arithmetic; the keys run
    // from -2500 to 2499.
    intKeys[static_cast<size_t>(i)] = static_cast<int32_t>(rng.Next() % 5000) - 2500;  // with repeats
    // The longest key, such as "K99999", has 6 characters and just fits the width used below, so
    // no key is shortened.
    textKeys[static_cast<size_t>(i)] = "K" + std::to_string(rng.Next() % 100000);
  }
  // The names are written with the key the folder is loaded with; the index writers below take no
  // key.
  ASSERT_EQ(nw::WriteRoadNames(f.dir.Dir(), 1, names, key), 0);
  for (int32_t kind = 0; kind < 2; ++kind) {
    if (kind == 0)
      ASSERT_EQ(nw::WriteExternIdsInteger(f.dir.Dir(), intKeys), 0);
    else
      ASSERT_EQ(nw::WriteExternIdsText(f.dir.Dir(), textKeys, 6), 0);
    // Both readers go out of scope at the end of the round, before the next one writes a text
    // index over the integer index in the same folder.
    TQXnetBase c, u;  // cached and uncached readers
    qxfix::Load(c, f.dir.Dir(), XYKm, key);
    qxfix::Load(u, f.dir.Dir(), XYKm, key);
    ASSERT_EQ(c.RoadFileOpen(1, true), 0);
    ASSERT_EQ(u.RoadFileOpen(1, false), 0);
    ASSERT_EQ(c.externIDopen(true), 0);
    ASSERT_EQ(u.externIDopen(false), 0);
    for (int32_t l = 1; l <= links; ++l) {
      std::string a, b;
      ASSERT_EQ(c.RoadName1_Get(1, l, a), 0);
      ASSERT_EQ(u.RoadName1_Get(1, l, b), 0);
      ASSERT_EQ(a, names[static_cast<size_t>(l) - 1]);
      ASSERT_EQ(b, a);
      c.ExternIDfindID(l, a);
      u.ExternIDfindID(l, b);
      ASSERT_EQ(a, b);
      const std::string expect = kind == 0 ? std::to_string(intKeys[static_cast<size_t>(l) - 1])
                                           : textKeys[static_cast<size_t>(l) - 1].substr(0, 6);
      ASSERT_EQ(a, expect);
      // The lookup finds a link with that key (one of several when keys repeat).
      const int32_t found = c.ExternIDfindIndex(a);
      // Where keys repeat, both readers must also settle on the same one of the matching links.
      ASSERT_EQ(found, u.ExternIDfindIndex(a));
      ASSERT_GE(found, 1);
      std::string back;
      c.ExternIDfindID(found, back);
      // The key is compared rather than the link number, since the link found may be another one
      // with an equal key.
      ASSERT_EQ(back, a);
    }
  }
}
