// The shared balancing against a sorted set: the order, the balance factors and the height after
// every insertion, with keys arriving ascending, descending, zig-zag and at random.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "common/qxavl.h"
#include "common/qxmix.h"

namespace {

// Records by number (0 = none), as the builder keeps them.
struct Tree {
  struct Node {
    int64_t key;
    int32_t left = 0, right = 0;
    int8_t balance = 0;
    int32_t repeats = 0;
  };
  // Slot 0 is filled in advance, so the first created node gets number 1 and a link of 0 never
  // leads to a real key.
  std::vector<Node> nodes{Node{0}};
  int32_t root = 0;
  // These return references so that the balancing can relink nodes in place. One must not be kept
  // across Create, since push_back may move the vector.
  int32_t& Left(int32_t r) { return nodes[r].left; }
  int32_t& Right(int32_t r) { return nodes[r].right; }
  int8_t& Balance(int32_t r) { return nodes[r].balance; }

  void Insert(int64_t key) {
    struct Place {
      Tree& t;
      int64_t key;
      // A negative result means the key belongs to the left, a positive one to the right. Equality
      // is also counted, which lets the test see that each repeat met its node exactly once.
      int Compare(int32_t r) {
        if (key == t.nodes[r].key) {
          ++t.nodes[r].repeats;
          return 0;
        }
        return key < t.nodes[r].key ? -1 : 1;
      }
      int32_t Create() {
        t.nodes.push_back(Node{key});
        return static_cast<int32_t>(t.nodes.size()) - 1;
      }
    } place{*this, key};
    bool grew = false;
    // A rotation can put another node on top, so the root is stored back: after 1, 2, 3 it is the
    // node of 2, not of 1.
    root = qx::avl::Insert(*this, root, place, grew);
  }

  // Height of the subtree; checks order and balance factors on the way.
  int Check(int32_t r, std::vector<int64_t>& inorder) const {
    if (r == 0) return 0;
    const int l = Check(nodes[r].left, inorder);
    inorder.push_back(nodes[r].key);
    const int h = Check(nodes[r].right, inorder);
    EXPECT_EQ(nodes[r].balance, h - l) << "key " << nodes[r].key;
    EXPECT_LE(std::abs(h - l), 1) << "key " << nodes[r].key;
    return 1 + std::max(l, h);
  }
};

TEST(Avl, StaysOrderedAndBalancedAfterEveryInsertion) {
  const int n = 600;
  std::vector<std::vector<int64_t>> sequences(4);
  for (int i = 0; i < n; ++i) {
    sequences[0].push_back(i);
    sequences[1].push_back(n - i);
    // Odd steps climb from below and even ones fall from above: 1200, 1, 1198, 3 and so on,
    // without a repeat.
    sequences[2].push_back(i % 2 ? i : n * 2 - i);
  }
  qx::TSplitMix64 mix{7};
  for (int i = 0; i < n; ++i) sequences[3].push_back(static_cast<int64_t>(mix.Next() % 200));  // many repeats
  for (size_t s = 0; s < sequences.size(); ++s) {
    SCOPED_TRACE(s);
    Tree t;
    std::set<int64_t> reference;
    int repeats = 0;
    for (int64_t key : sequences[s]) {
      repeats += !reference.insert(key).second;
      t.Insert(key);
      std::vector<int64_t> inorder;
      const int height = t.Check(t.root, inorder);
      ASSERT_EQ(inorder, std::vector<int64_t>(reference.begin(), reference.end()));
      // The known height bound of AVL trees: 600 distinct keys give about 13.3, so at most 13
      // levels.
      ASSERT_LE(height, 1.4405 * std::log2(static_cast<double>(reference.size()) + 2));
    }
    int counted = 0;
    for (const Tree::Node& node : t.nodes) counted += node.repeats;
    EXPECT_EQ(counted, repeats) << "a repeated key reaches its node and makes none";
    EXPECT_EQ(t.nodes.size(), reference.size() + 1);
  }
}

TEST(Avl, SevenAscendingKeysMakeThePerfectTree) {
  Tree t;
  for (int k = 1; k <= 7; ++k) t.Insert(k);
  EXPECT_EQ(t.nodes[t.root].key, 4);
  EXPECT_EQ(t.nodes[t.nodes[t.root].left].key, 2);
  EXPECT_EQ(t.nodes[t.nodes[t.root].right].key, 6);
  // Starts at 1 to pass over the placeholder.
  for (size_t r = 1; r < t.nodes.size(); ++r) EXPECT_EQ(t.nodes[r].balance, 0);
}

}  // namespace
