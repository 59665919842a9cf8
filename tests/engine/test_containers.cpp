// Search queues and the small containers of the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "optional_fixture.h"
#include "engine/qxcontainers.h"
#include "engine/qxqueue.h"

using namespace qx;

namespace {

// Checks the engine's search queues, lists, POI tree, random generator and fill helpers, mostly by
// running them beside a simple model: a small heap, a multiset, a map or the standard sort. The
// queue tests fix not just that a smallest key leaves first but which of several equal keys does,
// which the model heap reproduces by using the same comparisons. Other tests pin exact capacities,
// results on empty or out-of-range access, and what survives a clear or resize. Random input comes
// from fixed seeds, so a failure repeats.
TPQEntry NodeEntry(int32_t id, float key) { return TPQEntry{id, id, id, key, 0.0f, key}; }

// A plain heap in a 1-based array with the queues' sift rules, as an independent model of the
// order in which equal keys leave.
struct ModelHeap {
  // Slot 0 is a dummy, so the root is 1, the parent of i is i / 2 and its children are 2i and 2i +
  // 1.
  std::vector<std::pair<float, int>> a{{0.0f, 0}};
  void Push(float key, int id) {
    a.push_back({key, id});
    size_t i = a.size() - 1;
    // The strict comparison leaves a new entry below a parent with the same key.
    while (i > 1 && a[i / 2].first > key) {
      a[i] = a[i / 2];
      i /= 2;
    }
    a[i] = {key, id};
  }
  int Pop() {
    const int id = a[1].second;
    // Copied before pop_back, since this entry is sifted down from the root to fill the gap.
    const auto last = a.back();
    a.pop_back();
    const size_t n = a.size() - 1;
    size_t b = 1, c = 2;
    while (c <= n) {
      // On a tie the right child is chosen; this decides the order in which equal keys leave.
      if (c < n && a[c].first >= a[c + 1].first) ++c;
      if (!(last.first > a[c].first)) break;
      a[b] = a[c];
      b = c;
      c *= 2;
    }
    // Skipped when the popped entry was the last one, as only the dummy slot is left then.
    if (n >= 1) a[b] = last;
    return id;
  }
};

}  // namespace

TEST(Queue, EqualKeysLeaveInHeapOrder) {
  TPQ q;
  for (int id : {1, 2, 3}) q.Push(NodeEntry(id, 5.0f));
  TPQEntry e;
  std::vector<int> order;
  while (q.Pop(e)) order.push_back(e.node);
  // After 1 leaves, the last entry, 3, takes the root and does not sink below the equal 2, hence
  // 1, 3, 2.
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2}));

  TPQturn t;
  for (int id : {1, 2, 3}) t.Push(TPQturnEntry{0, id, id, id, 1.0f, 0.0f, 1.0f, kEntryAtFrom});
  TPQturnEntry te;
  order.clear();
  while (t.Pop(te)) order.push_back(te.link);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2}));
}

TEST(Queue, EmptyPopMarksTheEntry) {
  TPQ q;
  TPQEntry e{7, 8, 9, 1.0f, 2.0f, 3.0f};
  EXPECT_FALSE(q.Pop(e));
  // A failed pop zeroes one field: fromNode here, link in the turn queue below.
  EXPECT_EQ(e.fromNode, 0);
  EXPECT_EQ(e.node, 8);  // the rest stays
  EXPECT_EQ(e.key, 3.0f);
  TPQturn t;
  TPQturnEntry te{4, 5, 6, 7, 1.0f, 2.0f, 3.0f, kEntryAtTo};
  EXPECT_FALSE(t.Pop(te));
  EXPECT_EQ(te.link, 0);
  EXPECT_EQ(te.prevLink, 4);
  EXPECT_EQ(te.farNode, 7);
}

TEST(Queue, GrowsByOneFifth) {
  TPQ q;
  EXPECT_EQ(q.Capacity(), 12000);
  // Exactly fills the first allocation; the next push adds a fifth, 12000 + 2400 = 14400.
  for (int i = 1; i <= 12000; ++i) q.Push(NodeEntry(i, static_cast<float>(i % 97)));
  EXPECT_EQ(q.Capacity(), 12000);
  q.Push(NodeEntry(12001, 3.0f));
  EXPECT_EQ(q.Capacity(), 14400);
  q.Clear();
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(q.Capacity(), 14400);  // storage kept
}

// Random pushes and pops with many equal keys: every pop takes a smallest key (checked against a
// multiset) and the very entry the model heap gives.
TEST(Queue, RandomizedAgainstModels) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    qxfix::Rng rng{seed};
    TPQ q;
    ModelHeap model;
    std::multiset<float> keys;
    int next = 1;
    const int ops = 20000;
    for (int op = 0; op < ops; ++op) {
      // With 55 pushes in 100 the queue gains about one entry per ten operations, so it reaches
      // roughly 2000 entries.
      const bool push = keys.empty() || rng.Next() % 100 < 55;
      if (push) {
        // Every third seed draws from three keys instead of 50, so nearly every sift meets ties.
        const float key = static_cast<float>(rng.Next() % (seed % 3 == 0 ? 3 : 50));
        q.Push(NodeEntry(next, key));
        model.Push(key, next);
        keys.insert(key);
        ++next;
      } else {
        TPQEntry e;
        ASSERT_TRUE(q.Pop(e));
        ASSERT_EQ(e.key, *keys.begin()) << seed << " " << op;
        keys.erase(keys.begin());
        // Ids are unique, so this fails on a wrong choice among equal keys, which the key check
        // above cannot notice.
        ASSERT_EQ(e.node, model.Pop()) << seed << " " << op;
        ASSERT_EQ(e.fromNode, e.node);  // the whole entry travels
      }
      ASSERT_EQ(q.Count(), static_cast<int32_t>(keys.size()));
    }
  }
}

TEST(StepList, AscendingDistinct) {
  TStepList s;
  for (double v : {10.0, 5.0, 10.0, 7.5}) s.Add(v);
  EXPECT_EQ(s.Count(), 3);
  EXPECT_EQ(s.Get(0), 5.0);
  EXPECT_EQ(s.Get(1), 7.5);
  EXPECT_EQ(s.Get(2), 10.0);
  // An index outside the list gives 0.0, the same as a stored zero would.
  EXPECT_EQ(s.Get(3), 0.0);
  EXPECT_EQ(s.Get(-1), 0.0);
  s.Clear();
  EXPECT_EQ(s.Count(), 0);
  // Descending input makes each value the new smallest, so every insertion lands at the front.
  for (int i = 300; i >= 1; --i) s.Add(i);
  EXPECT_EQ(s.Count(), 300);
  EXPECT_EQ(s.Get(299), 300.0);
  EXPECT_EQ(s.Get(0), 1.0);
  EXPECT_EQ(s.Capacity(), 300);  // grown by 10 at a time
}

TEST(IntegerList, GrowthSortSearchAndDelete) {
  TIntegerList l;
  std::vector<int32_t> capacities;
  for (int i = 0; i < 80; ++i) {
    l.Add(i);
    if (capacities.empty() || capacities.back() != l.Capacity()) capacities.push_back(l.Capacity());
  }
  // The steps are 4 up to a capacity of 8, then 16, and a quarter once past 64: 76 + 19 = 95.
  EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95}));

  TIntegerList s;
  for (int v : {3, 1, 2}) s.Add(v);
  EXPECT_EQ(s.IndexOf(2), 2);  // linear scan
  s.Sort();
  EXPECT_TRUE(s.Sorted());
  EXPECT_EQ(s.IndexOf(3), 2);  // binary search
  EXPECT_EQ(s.IndexOf(4), -1);
  s.Add(0);
  EXPECT_FALSE(s.Sorted());
  // The list is now 1, 2, 3, 0; a binary search would miss the 0, so Add has to drop the sorted
  // flag.
  EXPECT_EQ(s.IndexOf(0), 3);  // linear again: 0 is last, out of order
  s.Delete(0);
  EXPECT_EQ(s.Count(), 3);
  EXPECT_EQ(s.Get(0), 2);
  EXPECT_EQ(s.Get(2), 0);
  // Shrinking below the count cuts the tail, leaving 2 and 3; a negative capacity is ignored.
  s.SetCapacity(2);
  EXPECT_EQ(s.Count(), 2);
  s.SetCapacity(-1);
  EXPECT_EQ(s.Capacity(), 2);
  s.Clear();
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.Capacity(), 0);

  // Sorting random lists (with duplicates and adversarial runs) equals the standard sort.
  qxfix::Rng rng{5};
  for (int round = 0; round < 50; ++round) {
    TIntegerList r;
    std::vector<int32_t> ref;
    const int n = static_cast<int>(rng.Next() % 2000);
    for (int i = 0; i < n; ++i) {
      // Two rounds in five are ascending or descending runs; the others draw from -150 to 149, so
      // long lists repeat values.
      const int32_t v = round % 5 == 0 ? i : round % 5 == 1 ? n - i : static_cast<int32_t>(rng.Next() % 300) - 150;
      r.Add(v);
      ref.push_back(v);
    }
    r.Sort();
    std::sort(ref.begin(), ref.end());
    for (int i = 0; i < n; ++i) ASSERT_EQ(r.Get(i), ref[static_cast<size_t>(i)]);
    for (int32_t probe = -160; probe <= 160; probe += 7) {
      int32_t index;
      const bool found = r.BinarySearch(probe, index);
      EXPECT_EQ(found, std::binary_search(ref.begin(), ref.end(), probe));
      if (found) {
        // With duplicates any matching position will do, so the value is compared and not the
        // index.
        EXPECT_EQ(r.Get(index), probe);
      } else {
        EXPECT_EQ(index, -1);
      }
    }
  }
}

TEST(DList, BothEndsAndSlotReuse) {
  TDList d;
  EXPECT_TRUE(d.IsEmpty());
  EXPECT_EQ(d.PopFront(), 0);
  d.PushBack(1);
  d.PushBack(2);
  d.PushFront(0);
  EXPECT_EQ(d.PeekFront(), 0);
  EXPECT_EQ(d.PeekSecond(), 1);
  EXPECT_EQ(d.PeekBack(), 2);
  EXPECT_EQ(d.PeekSecondLast(), 1);
  EXPECT_EQ(d.PopFront(), 0);
  EXPECT_EQ(d.PopFront(), 1);
  EXPECT_EQ(d.PopFront(), 2);
  // Zero is also the result for an empty list, unlike the stored 0 popped first; IsEmpty tells
  // them apart.
  EXPECT_EQ(d.PopFront(), 0);
  EXPECT_TRUE(d.IsEmpty());
  EXPECT_EQ(d.PeekSecond(), 0);

  // Freed slots are reused before the list grows past its 100 slots.
  for (int round = 0; round < 10; ++round) {
    for (int i = 1; i <= 99; ++i) d.PushBack(i);
    for (int i = 1; i <= 99; ++i) d.PopBack();
  }
  // 990 values went through in total, but no more than 99 were held at once.
  EXPECT_EQ(d.SlotCount(), 100);
  for (int i = 1; i <= 150; ++i) d.PushFront(i);
  EXPECT_EQ(d.SlotCount(), 200);
  // Each push goes in front, so the values run from 150 down to 1 and the oldest sits at the back.
  EXPECT_EQ(d.PeekFront(), 150);
  EXPECT_EQ(d.PeekBack(), 1);
  d.PopBack();
  EXPECT_EQ(d.PeekBack(), 2);
  EXPECT_EQ(d.PeekSecondLast(), 3);
}

namespace {
// Height of a subtree, checking order, balance bytes and the height rule on the way.
int CheckAvl(const TPOIBinTreeNode* n, int32_t lo, int32_t hi, int& nodes) {
  if (!n) return 0;
  ++nodes;
  EXPECT_GT(n->Key(), lo);
  EXPECT_LT(n->Key(), hi);
  for (int32_t i = 0; i < n->Count(); ++i) EXPECT_EQ(n->Item(i).link, n->Key());
  // Both bounds are exclusive and narrow at each level, so a key is checked against all its
  // ancestors, not just its parent.
  const int l = CheckAvl(n->Left(), lo, n->Key(), nodes), r = CheckAvl(n->Right(), n->Key(), hi, nodes);
  EXPECT_EQ(n->Balance(), r - l);
  EXPECT_LE(std::abs(r - l), 1);
  return 1 + std::max(l, r);
}
}  // namespace

TEST(POITree, BalancedAndComplete) {
  for (int order = 0; order < 3; ++order) {
    TPOIBinTree t;
    t.SetMaxLink(5000);
    std::map<int32_t, std::vector<std::string>> ref;
    qxfix::Rng rng{static_cast<uint64_t>(order) + 11};
    for (int i = 0; i < 3000; ++i) {
      // Ascending and descending links force rotations on one side; the random order puts 3000
      // POIs on at most 1200 links, so many share a node.
      const int32_t link = order == 0   ? i + 1
                           : order == 1 ? 3000 - i
                                        : static_cast<int32_t>(rng.Next() % 1200) + 1;
      const std::string text = "poi" + std::to_string(i);
      const bool had = t.Insert(TPOI{link, 0.5, text, i});
      // Insert reports whether the link already had a node, so the reference is read before it is
      // updated.
      EXPECT_EQ(had, ref.count(link) == 1);
      ref[link].push_back(text);
    }
    int nodes = 0;
    const int height = CheckAvl(t.Root(), 0, 1 << 30, nodes);
    EXPECT_EQ(nodes, static_cast<int>(ref.size()));
    // An AVL tree's height stays below about 1.44 log2(n + 2); for 3000 nodes this allows 16
    // levels, where an unbalanced tree fed in order would have 3000.
    EXPECT_LE(height, 1.45 * std::log2(static_cast<double>(nodes) + 2));
    // Runs one past each end of the valid links 1 to 5000; 0 and 5001 must simply not be found.
    for (int32_t link = 0; link <= 5001; ++link) {
      const TPOIBinTreeNode* n;
      const bool found = t.Find(link, n);
      ASSERT_EQ(found, ref.count(link) == 1) << link;
      if (!found) continue;
      ASSERT_EQ(n->Count(), static_cast<int32_t>(ref[link].size()));
      for (int32_t i = 0; i < n->Count(); ++i) EXPECT_EQ(n->Item(i).text, ref[link][static_cast<size_t>(i)]);
    }
    // The longest texts are those from "poi1000" on, seven characters each.
    EXPECT_EQ(t.LongestText(), 7);
  }
  // Resizing the set of links keeps the POIs that still fit.
  TPOIBinTree t;
  const TPOIBinTreeNode* n;
  EXPECT_FALSE(t.Find(1, n));  // no set yet
  t.SetMaxLink(10);
  t.Insert(TPOI{3, 0.1, "a", 0});
  EXPECT_TRUE(t.Insert(TPOI{3, 0.2, "bb", 0}));
  t.SetMaxLink(20);
  ASSERT_TRUE(t.Find(3, n));
  EXPECT_EQ(n->Count(), 2);
  EXPECT_FALSE(t.Find(4, n));
}

TEST(POICostList, SortsByCost) {
  TPOIcostList l;
  qxfix::Rng rng{3};
  std::vector<double> ref;
  for (int i = 0; i < 500; ++i) {
    const double c = static_cast<double>(rng.Next() % 100);
    // The second number mirrors the cost, so a sort that moved costs without their records would
    // show up below.
    l.Add(TPOIcost{i, c, -c, ""});
    ref.push_back(c);
  }
  l.Sort();
  std::sort(ref.begin(), ref.end());
  for (int i = 0; i < 500; ++i) {
    TPOIcost r;
    l.Get(i, r);
    ASSERT_EQ(r.cost, ref[static_cast<size_t>(i)]);
    ASSERT_EQ(r.extra, -r.cost);  // records move whole
  }
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
}

TEST(Random, ClassicSequence) {
  TRandom r, s;
  // The state starts at 0, so the first step gives 0 * 134775813 + 1 = 1; the reference below
  // therefore continues from 1.
  EXPECT_EQ(r.Random(), 1.0 / 4294967296.0);
  uint64_t state = 1;
  for (int i = 0; i < 1000; ++i) {
    // The product stays below 2^60, so the 64-bit arithmetic cannot overflow before the reduction
    // modulo 2^32.
    state = (state * 134775813u + 1u) % 4294967296u;
    EXPECT_EQ(r.Random(), static_cast<double>(state) / 4294967296.0);
  }
  int seen[10] = {};
  for (int i = 0; i < 100000; ++i) {
    const int32_t v = s.RandomInt(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    ++seen[v];
  }
  // An even spread gives 10000 hits per value; the start state is fixed, so this bound cannot fail
  // by chance.
  for (int v : seen) EXPECT_GT(v, 9000);
  TRandom a, b;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a.Random(), b.Random());  // each object starts alike
}

TEST(Utility, FillAndProgramName) {
  float f[5] = {};
  int32_t i[5] = {};
  int16_t h[5] = {};
  // Fills f[1] to f[3]; the untouched neighbours f[0] and f[4] reveal a write outside the range.
  FillSingles(f + 1, 3, 1e38f);
  FillInts(i, 5, 2147483647);
  FillSmallInts(h + 4, 1, -3);
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_EQ(f[3], 1e38f);
  EXPECT_EQ(f[4], 0.0f);
  EXPECT_EQ(i[4], 2147483647);
  EXPECT_EQ(h[4], -3);
  EXPECT_EQ(h[3], 0);
  std::string name, folder;
  GetExeFileName(name);
  GetExeFolder(folder);
  EXPECT_FALSE(name.empty());
  // The program name is a full path, so it must begin with the folder.
  EXPECT_EQ(name.compare(0, folder.size(), folder), 0);
}
