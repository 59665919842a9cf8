// The node tree against std::map, its edge cases, and the hash index against the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "builder_support.h"
#include "builder/qxbuildwriters.h"
#include "gis/qxgiswriter.h"
#include "builder/qxnodeindex.h"
#include "builder/qxxytree.h"

using namespace qx;
using namespace qx::builder;

namespace {

using Key = std::pair<double, double>;

// Node numbers by the rule: falling valency, then x, then y.
std::map<Key, int32_t> ExpectedNumbers(const std::map<Key, int32_t>& valency) {
  // The map hands its keys over in rising x, then y, so sorting by valency alone is enough as long
  // as the sort is stable: equal valencies keep that order. Valencies 1, 3, 3 at (0, 0), (1, 0),
  // (5, 0) become (1, 0), (5, 0), (0, 0) and get the numbers 1, 2, 3.
  std::vector<std::pair<Key, int32_t>> v(valency.begin(), valency.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::map<Key, int32_t> numbers;
  int32_t n = 0;
  for (const auto& [k, val] : v) numbers[k] = ++n;
  return numbers;
}

}  // namespace

// Feeds the same 980120 ends (800000 + 180000 + 120) to the tree, the hash index and a std::map,
// then checks both containers against numbers, classes and coordinates computed from the map
// alone.
TEST(NodeTree, AMillionPointsWithDuplicatesAgainstAMap) {
  bt::Rng r{42};
  std::vector<Key> pool;
  const size_t distinct = 800000;
  pool.reserve(distinct);
  for (size_t i = 0; i < distinct; ++i) {
    double x = std::round(r.Unit() * 1e6) / 100, y = std::round(r.Unit() * 1e6) / 100;
    // The i > 0 guard is needed because 0 % 97 is 0 too and the first point has no predecessor.
    // These pairs share y and have neighbouring doubles as x, so a comparison with a tolerance
    // would merge them and the count would fall below the map's.
    if (i % 97 == 0 && i > 0) x = std::nextafter(pool[i - 1].first, 1e9), y = pool[i - 1].second;  // one bit apart
    pool.emplace_back(x, y);
  }
  std::vector<Key> inserts = pool;
  // Duplicates: many points get one or two more ends, a few dozen several.
  for (size_t i = 0; i < 180000; ++i) inserts.push_back(pool[static_cast<size_t>(r.Below(static_cast<int64_t>(pool.size())))]);
  // Only the first 40 points are drawn from here, three more ends each on average, which fills the
  // higher valency classes.
  for (size_t i = 0; i < 120; ++i) inserts.push_back(pool[static_cast<size_t>(r.Below(40))]);
  // Shuffles in place from the back, swapping each place with one at or before it, so that
  // duplicates do not arrive in one run after all the distinct points.
  for (size_t i = inserts.size() - 1; i > 0; --i) std::swap(inserts[i], inserts[static_cast<size_t>(r.Below(static_cast<int64_t>(i + 1)))]);

  TXYTree tree(0);
  THashNodeIndex hash;
  std::map<Key, int32_t> valency;
  for (const Key& k : inserts) {
    ASSERT_EQ(tree.Insert({k.first, k.second}, 1, 0), 0);
    ASSERT_EQ(hash.Insert(k.first, k.second, 1, 0), 0);
    ++valency[k];
  }
  ASSERT_EQ(static_cast<size_t>(tree.Count()), valency.size());
  // The height of a balanced tree stays within 1.44 log2(n + 2).
  EXPECT_LE(tree.Height(), static_cast<int32_t>(1.4405 * std::log2(static_cast<double>(valency.size()) + 2)));
  int32_t V = 0;
  for (const auto& [k, v] : valency) V = std::max(V, v);
  EXPECT_EQ(tree.MaxValency(), V);

  // Numbering comes after the last insert and before the first Find: until then Find returns 0
  // even for a stored point.
  ASSERT_EQ(tree.Number(), 0);
  ASSERT_EQ(hash.Number(), 0);
  const auto expected = ExpectedNumbers(valency);
  for (const auto& [k, n] : expected) {
    ASSERT_EQ(tree.Find({k.first, k.second}), n);
    ASSERT_EQ(hash.Find(k.first, k.second), n);
  }
  EXPECT_EQ(tree.NextNodeNumber(), static_cast<int32_t>(expected.size()) + 1);
  // One double below a stored x is a different point. 0 can mean "not found" because node numbers
  // start at 1.
  EXPECT_EQ(tree.Find({std::nextafter(pool[5].first, -1e9), pool[5].second}), 0);
  EXPECT_EQ(hash.Find(1e12, 1e12), 0);

  // Classes: count, nodes of this valency or more, slots above.
  std::vector<int64_t> count(static_cast<size_t>(V) + 2, 0);
  // Indexed by valency, hence the size V + 2: index V must exist, and the size equals that of the
  // tree's own class table.
  for (const auto& [k, v] : valency) ++count[static_cast<size_t>(v)];
  const auto& classes = tree.Classes();
  ASSERT_EQ(classes.size(), static_cast<size_t>(V) + 2);
  int64_t C = 0, B = 0;
  // Runs downwards because C and B add up from the highest class. With valencies 3, 3, 1: class 3
  // has count 2, C 2, B 0; class 2 has 0, 2, 6; class 1 has 1, 3, 6. B grows after the checks, as
  // it covers only the classes above.
  for (int32_t i = V; i >= 1; --i) {
    C += count[static_cast<size_t>(i)];
    EXPECT_EQ(classes[static_cast<size_t>(i)].count, count[static_cast<size_t>(i)]);
    EXPECT_EQ(classes[static_cast<size_t>(i)].C, C);
    EXPECT_EQ(classes[static_cast<size_t>(i)].B, B);
    B += count[static_cast<size_t>(i)] * i;
  }
  const auto counts = hash.Counts();
  EXPECT_EQ(counts.V, V);
  // The hash index reports the running total per valency, so it is compared with C and not with
  // count.
  for (int32_t i = 1; i <= V; ++i) EXPECT_EQ(counts.counts[static_cast<size_t>(i)], classes[static_cast<size_t>(i)].C);

  // coord.bin from the classes V..1 is node order; the hash index visits the same order.
  std::vector<double> fromTree, fromHash;
  for (int32_t i = V; i >= 1; --i)
    tree.WriteCoords(
        [&](const void* data, size_t bytes) {
          // Appends at the current end, so it does not matter in how many pieces a class arrives,
          // as long as each piece holds whole doubles.
          const size_t at = fromTree.size();
          fromTree.resize(at + bytes / 8);
          std::memcpy(fromTree.data() + at, data, bytes);
        },
        i);
  hash.ForEachNode([&](double x, double y) {
    fromHash.push_back(x);
    fromHash.push_back(y);
  });
  ASSERT_EQ(fromTree.size(), 2 * expected.size());
  EXPECT_TRUE(fromTree == fromHash);
  std::vector<double> byNumber(2 * expected.size());
  // Node n takes the doubles 2(n - 1) and 2(n - 1) + 1, so node 3 sits at 4 and 5. This ties the
  // written order to the numbers and not just the two containers to each other.
  for (const auto& [k, n] : expected) {
    byNumber[2 * static_cast<size_t>(n - 1)] = k.first;
    byNumber[2 * static_cast<size_t>(n - 1) + 1] = k.second;
  }
  EXPECT_TRUE(fromTree == byNumber);
}

// Inserts 1048581 points with rising x, five more than 2^20, so that a second chunk is needed. All
// have valency 1, so the number of point i is simply i + 1.
TEST(NodeTree, RecordsBeyondTheFirstChunkStayFindable) {
  const int32_t n = (int32_t(1) << 20) + 5;
  TXYTree t(0);
  for (int32_t i = 0; i < n; ++i) ASSERT_EQ(t.Insert({static_cast<double>(i), 0.5}, 1, 0), 0);
  EXPECT_EQ(t.Count(), n);
  EXPECT_EQ(t.ChunkCount(), 2);
  ASSERT_EQ(t.Number(), 0);
  for (int32_t i = 0; i < n; ++i) ASSERT_EQ(t.Find({static_cast<double>(i), 0.5}), i + 1);
}

TEST(NodeTree, EdgeCases) {
  {
    TXYTree t(0);
    ASSERT_EQ(t.Insert({1, 2}, 1, 0), 0);
    ASSERT_EQ(t.Insert({1, 2}, 1, 0), 0);
    ASSERT_EQ(t.Insert({std::nextafter(1.0, 2.0), 2}, 1, 0), 0);
    EXPECT_EQ(t.Count(), 2);
    EXPECT_EQ(t.MaxValency(), 2);
    EXPECT_EQ(t.Find({1, 2}), 0);  // not numbered yet
  }
  {
    TXYTree t(0);
    // A point takes 1900 ends; the next one is refused with -14, by the tree and the hash index
    // alike.
    for (int i = 0; i < 1900; ++i) ASSERT_EQ(t.Insert({3, 3}, 1, 0), 0) << i;
    EXPECT_EQ(t.Insert({3, 3}, 1, 0), -14);
    THashNodeIndex h;
    for (int i = 0; i < 1900; ++i) ASSERT_EQ(h.Insert(3, 3, 1, 0), 0) << i;
    EXPECT_EQ(h.Insert(3, 3, 1, 0), -14);
  }
  // With 1 as the last argument of Insert a node keeps its value only while all inserted values
  // agree; otherwise it holds 0. In 17, 18, 17 the final 17 must not bring the value back.
  struct ModeOne {
    std::vector<int32_t> values;
    int32_t kept;
  } modeOne[] = {{{17, 17}, 17}, {{17, 18, 17}, 0}, {{5}, 5}, {{17, 18}, 0}};
  for (const auto& c : modeOne) {
    TXYTree t(0);
    THashNodeIndex h;
    for (int32_t v : c.values) {
      ASSERT_EQ(t.Insert({7, 7}, v, 1), 0);
      ASSERT_EQ(h.Insert(7, 7, v, 1), 0);
    }
    std::vector<Key> tree, hash;
    // Visiting by the kept value must yield the point exactly once, however many inserts it had.
    t.Visit(c.kept, [&](const TXYTree::TRecord& rec) { tree.emplace_back(rec.x, rec.y); });
    h.ForEachWithValue(c.kept, [&](double x, double y) { hash.emplace_back(x, y); });
    EXPECT_EQ(tree, (std::vector<Key>{{7, 7}}));
    EXPECT_EQ(hash, tree);
  }
  {
    // Valencies 3, 1, 3 at (5, 0), (0, 0), (1, 0) get node numbers 2, 3, 1.
    TXYTree t(0);
    THashNodeIndex h;
    for (const auto& [p, n] : std::vector<std::pair<Key, int>>{{{5, 0}, 3}, {{0, 0}, 1}, {{1, 0}, 3}})
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(t.Insert({p.first, p.second}, 1, 0), 0);
        ASSERT_EQ(h.Insert(p.first, p.second, 1, 0), 0);
      }
    ASSERT_EQ(t.Number(), 0);
    ASSERT_EQ(h.Number(), 0);
    EXPECT_EQ(t.Find({5, 0}), 2);
    EXPECT_EQ(t.Find({0, 0}), 3);
    EXPECT_EQ(t.Find({1, 0}), 1);
    EXPECT_EQ(h.Find(5, 0), 2);
    EXPECT_EQ(h.Find(0, 0), 3);
    EXPECT_EQ(h.Find(1, 0), 1);
    EXPECT_EQ(t.Find({2, 0}), 0);
  }
}

// The valencies 300 and 299 lie next to each other, so a selection that is off by one, or takes
// neighbouring classes along, changes the number of records.
TEST(NodeTree, WritePointsWritesExactlyOneClass) {
  TXYTree t(0);
  // 300 ends at (0, 0), 299 at (1, 1) and single ends elsewhere.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(t.Insert({0, 0}, 1, 0), 0);
  for (int i = 0; i < 299; ++i) ASSERT_EQ(t.Insert({1, 1}, 1, 0), 0);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(t.Insert({10.0 + i, 5}, 1, 0), 0);
  ASSERT_EQ(t.Number(), 0);
  TGISArray array;
  auto writer = CreateGISWrite(gf_Array, &array);
  writer->Open(1, gisshape::Point);
  writer->AddField("Result", gisfield::Decimal, 11, 3);
  t.WritePoints(*writer, 300);
  writer->Close();
  ASSERT_EQ(array.Count, 1);
  EXPECT_EQ(array.Records[0].Parts[0][0].x, 0.0);
  TGISArray ones;
  auto w1 = CreateGISWrite(gf_Array, &ones);
  w1->Open(1, gisshape::Point);
  w1->AddField("Result", gisfield::Decimal, 11, 3);
  t.WritePoints(*w1, 1);
  w1->Close();
  ASSERT_EQ(ones.Count, 50);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ones.Records[static_cast<size_t>(i)].Parts[0][0].x, 10.0 + i);
}

TEST(NodeTree, KeyedCoordinatesDecodeToThePlainOnes) {
  TXYTree plain(0), keyed(123456);
  for (int i = 0; i < 100; ++i) {
    const double x = i * 1.25, y = -i * 0.5;
    ASSERT_EQ(plain.Insert({x, y}, 1, 0), 0);
    ASSERT_EQ(keyed.Insert({x, y}, 1, 0), 0);
  }
  ASSERT_EQ(plain.Number(), 0);
  ASSERT_EQ(keyed.Number(), 0);
  std::vector<uint8_t> a, b;
  // Makes a sink that appends raw bytes. It holds a reference, so the vector has to outlive the
  // sink.
  auto into = [](std::vector<uint8_t>& out) {
    return [&out](const void* d, size_t n) {
      const auto* p = static_cast<const uint8_t*>(d);
      out.insert(out.end(), p, p + n);
    };
  };
  plain.WriteCoords(into(a), 1);
  keyed.WriteCoords(into(b), 1);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
  // The decoder gets the same key as the tree and reads the values in the order written. 100 nodes
  // with x and y make 1600 bytes, and each value must come back exactly.
  T32EnCoder decoder(123456);
  for (size_t i = 0; i < b.size(); i += 8) {
    double v;
    std::memcpy(&v, &b[i], 8);
    EXPECT_EQ(decoder.DecodeDouble(v), qxtest::Get<double>(a, i));
  }
}
