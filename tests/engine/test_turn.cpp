// Turn costs and bans: the store, the network operations, turn.txt and routes in turn mode.
#include <gtest/gtest.h>

#include <map>

#include "route_fixture.h"

using namespace qx;
using namespace qxroute;

TEST(TurnStore, Table) {
  TTurnRestrictions t(100);
  EXPECT_EQ(t.GetTurnCost(1, 2), 0.0f);
  t.AddTurn(1, 2, 2.5f);
  EXPECT_EQ(t.GetTurnCost(1, 2), 2.5f);
  EXPECT_EQ(t.GetTurnCost(2, 1), 0.0f);
  EXPECT_TRUE(t.Ending(2));
  t.AddTurn(1, 2, 0.0f);
  EXPECT_EQ(t.GetTurnCost(1, 2), 0.0f);
  EXPECT_FALSE(t.Ending(2));
  // Another sequence ending in the same link keeps its bit.
  t.AddTurn(3, 2, 1.0f);
  t.AddTurn(4, 2, 1.0f);
  t.AddTurn(3, 2, 0.0f);
  EXPECT_TRUE(t.Ending(2));
  EXPECT_EQ(t.GetTurnCost(4, 2), 1.0f);
  // Links sharing a bucket do not keep each other's bits.
  t.AddTurn(5, 2 + TTurnRestrictions::kBuckets, 1.0f);  // beyond the maximum link: the set grows
  EXPECT_TRUE(t.Ending(2 + TTurnRestrictions::kBuckets));
  t.AddTurn(4, 2, 0.0f);
  EXPECT_FALSE(t.Ending(2));
  EXPECT_EQ(t.GetTurnCost(5, 2 + TTurnRestrictions::kBuckets), 1.0f);
  // Replaced, not added.
  const int32_t before = t.Count();
  t.AddTurn(7, 8, 5.0f);
  t.AddTurn(7, 8, -1.0f);
  EXPECT_EQ(t.Count(), before + 1);
  EXPECT_EQ(t.GetTurnCost(7, 8), -1.0f);
  // Ignored: the same link twice, links that are not positive, costs that are no numbers.
  t.AddTurn(9, 9, -1.0f);
  t.AddTurn(0, 9, -1.0f);
  t.AddTurn(-3, 9, -1.0f);
  t.AddTurn(3, 9, NAN);
  t.AddTurn(3, 9, INFINITY);
  EXPECT_FALSE(t.Ending(9));
  // Longer sequences are stored (and can be removed) but are no turn.
  TIntegerList seq;
  for (int32_t l : {10, 11, 12}) seq.Add(l);
  t.Set(-1.0f, seq);
  EXPECT_TRUE(t.Ending(12));
  EXPECT_EQ(t.GetTurnCost(11, 12), 0.0f);
  t.Set(0.0f, seq);
  EXPECT_FALSE(t.Ending(12));
}

// Random sets and removals against a map of sequences.
TEST(TurnStore, RandomAgainstMap) {
  qxfix::Rng rng{42};
  TTurnRestrictions t(50);
  std::map<std::pair<int32_t, int32_t>, float> ref;
  for (int i = 0; i < 20000; ++i) {
    const int32_t a = static_cast<int32_t>(rng.Next() % 60) + 1;
    // Many links in few buckets.
    const int32_t b = static_cast<int32_t>(rng.Next() % 6) * TTurnRestrictions::kBuckets + 1 + static_cast<int32_t>(rng.Next() % 3);
    const uint64_t r = rng.Next() % 10;
    const float cost = r < 4 ? 0.0f : r < 6 ? -1.0f : static_cast<float>(r);
    t.AddTurn(a, b, cost);
    if (a == b) continue;
    if (cost == 0)
      ref.erase({a, b});
    else
      ref[{a, b}] = cost;
    if (i % 97 == 0) {
      for (int32_t x = 1; x <= 60; ++x)
        for (int32_t k = 0; k < 6; ++k)
          for (int32_t j = 1; j <= 3; ++j) {
            const int32_t y = k * TTurnRestrictions::kBuckets + j;
            const auto it = ref.find({x, y});
            ASSERT_EQ(t.GetTurnCost(x, y), it == ref.end() ? 0.0f : it->second);
          }
    }
  }
}

namespace {
// A crossing: node M at (10, 10) with four legs to W, N, E, S, and a three-way node E.
NetSpec Crossing(bool turn = true) {
  NetSpec s;
  s.turn = turn;
  s.lines = {
      {0, 10, 10, 10},   // 1: W - M
      {10, 10, 10, 20},  // 2: M - N (with a bend, to test the shape point)
      {20, 10, 10, 10},  // 3: E - M
      {10, 10, 10, 0},   // 4: M - S
      {20, 10, 30, 10},  // 5: E - far east
      {20, 10, 20, 0},   // 6: E - south east
  };
  s.lines[1] = {10, 10, 11, 15, 10, 20};
  return s;
}
}  // namespace

TEST(TurnNetwork, Operations) {
  TestNet t;
  Build(t, Crossing());
  TQXnetBase& n = t.n;
  const int32_t M = qxfix::NodeAt(n, 10, 10), E = qxfix::NodeAt(n, 20, 10);
  const TTurnRestrictions& tr = *n.TurnRestrictions();
  EXPECT_EQ(n.AddTurnCost(1, 2, 3.0f), 0);
  EXPECT_EQ(tr.GetTurnCost(1, 2), 3.0f);
  EXPECT_EQ(n.AddTurnCost(0, 2, 1.0f), -30);
  EXPECT_EQ(n.AddTurnCost(1, 99, 1.0f), -30);
  EXPECT_EQ(n.AddTurnCost(1, 2, NAN), -30);

  // Mandatory turn 1 -> 4 at M: 1 -> 2 and 1 -> 3 banned, a cost on 1 -> 4 removed.
  EXPECT_EQ(n.AddTurnCost(1, 4, 2.0f), 0);
  EXPECT_EQ(n.MandatoryTurn(1, 4), 0);
  EXPECT_EQ(tr.GetTurnCost(1, 2), -1.0f);
  EXPECT_EQ(tr.GetTurnCost(1, 3), -1.0f);
  EXPECT_EQ(tr.GetTurnCost(1, 4), 0.0f);
  EXPECT_EQ(tr.GetTurnCost(1, 1), 0.0f);
  // Links that do not meet: nothing.
  EXPECT_EQ(n.MandatoryTurn(1, 6), 0);
  EXPECT_EQ(tr.GetTurnCost(1, 5), 0.0f);
  EXPECT_EQ(n.MandatoryTurn(1, 1), -30);  // the same two nodes
  EXPECT_EQ(n.MandatoryTurn(1, 0), -30);
  EXPECT_EQ(n.AddTurnCost(1, 2, 0.0f), 0);
  EXPECT_EQ(n.AddTurnCost(1, 3, 0.0f), 0);

  // Straight on only at M: each leg keeps its opposite (W-E, N-S); 8 of 12 turns banned.
  EXPECT_EQ(n.StraightOnCrossing(E), -30);  // valency 3
  EXPECT_EQ(n.StraightOnCrossing(0), -30);
  ASSERT_EQ(n.StraightOnCrossing(M), 0);
  int banned = 0;
  for (int32_t a = 1; a <= 4; ++a)
    for (int32_t b = 1; b <= 4; ++b)
      if (a != b) banned += tr.GetTurnCost(a, b) < 0;
  EXPECT_EQ(banned, 8);
  EXPECT_EQ(tr.GetTurnCost(3, 1), 0.0f);  // E -> W
  EXPECT_EQ(tr.GetTurnCost(4, 2), 0.0f);  // S -> N
  EXPECT_EQ(tr.GetTurnCost(2, 4), 0.0f);
  EXPECT_EQ(tr.GetTurnCost(1, 2), -1.0f);

  // Node mode networks and unloaded ones refuse.
  TestNet plain;
  Build(plain, Crossing(false));
  EXPECT_EQ(plain.n.AddTurnCost(1, 2, 1.0f), -18);
  EXPECT_EQ(plain.n.MandatoryTurn(1, 2), -18);
  EXPECT_EQ(plain.n.StraightOnCrossing(1), -18);
  EXPECT_EQ(plain.n.TurnRestrictionsLoad(plain.dir.File("turn.txt")), -18);
  EXPECT_EQ(plain.n.TurnRestrictions(), nullptr);
  TQXnetBase none;
  EXPECT_EQ(none.AddTurnCost(1, 2, 1.0f), -10);
  EXPECT_EQ(none.TurnRestrictionsLoad("turn.txt"), -10);
  // Without shapes there are no directions to order by.
  NetSpec noShapes = Crossing();
  noShapes.shapes = false;
  TestNet bare;
  Build(bare, noShapes);
  EXPECT_EQ(bare.n.StraightOnCrossing(qxfix::NodeAt(bare.n, 10, 10)), -46);
}

TEST(TurnFile, Table) {
  NetSpec spec = Crossing();
  TestNet t;
  Build(t, spec);
  ASSERT_EQ(netwriter::WriteSpatialIndex(t.dir.Dir(), t.net), 0);
  ASSERT_EQ(t.n.NWload(), 0);  // with the spatial index, for the crossing by coordinates
  TQXnetBase& n = t.n;
  const TTurnRestrictions& tr = *n.TurnRestrictions();
  const std::string file = t.dir.File("turn.txt");
  qxtest::WriteText(file,
                    "// turn restrictions\r\n"
                    "//comment,1,2,3\n"
                    "1,1,2,-1\n"
                    "6 1 3 2.5\n"
                    "1, 5 ,6 , 1e1\n"
                    "1,1,99,-1\n"          // link out of range: skipped
                    "1,7\n"                // no link: skipped
                    "1,10,11,12,-1\n"      // link out of range (3 links): skipped
                    "1,1,4,2,-1\n"         // three links: stored, but no turn
                    "7,5,6,-1\n"           // type above 6: skipped
                    "-1,5,6,-1\n"          // negative type: skipped
                    "0,abc,def,-1\n"       // external identifiers are closed: -19, skipped
                    "3,a,b\n"              // likewise
                    "\"1\",\"3\",\"5\",\"4\"\n"  // quoted fields
                    "4,6,5\n"              // mandatory turn at E: 6 -> 3 banned
                    "2,10.0,10.0\n");      // straight on at M
  EXPECT_EQ(n.TurnRestrictionsLoad(file), -19);
  EXPECT_EQ(tr.GetTurnCost(1, 2), -1.0f);
  EXPECT_EQ(tr.GetTurnCost(1, 3), 2.5f);
  EXPECT_EQ(tr.GetTurnCost(5, 6), 10.0f);
  EXPECT_EQ(tr.GetTurnCost(3, 5), 4.0f);
  EXPECT_EQ(tr.GetTurnCost(2, 3), -1.0f);  // straight on at M bans it
  EXPECT_EQ(tr.GetTurnCost(6, 3), -1.0f);
  EXPECT_EQ(tr.GetTurnCost(6, 5), 0.0f);
  EXPECT_EQ(tr.GetTurnCost(4, 2), 0.0f);  // straight on stays open
  EXPECT_EQ(tr.GetTurnCost(4, 1), -1.0f);

  // Failures: the lines before the bad one stay.
  struct Bad {
    const char* text;
    int32_t a, b;  // a turn the first line sets
  };
  const Bad bad[] = {
      {"1,2,4,7\n\n1,2,1,7\n", 2, 4},     // an empty line
      {"1,3,4,7\nx,1,2,-1\n", 3, 4},      // a type that is no integer
      {"1,4,1,7\n1,1.5,2,-1\n", 4, 1},    // a link that is no integer
      {"1,5,3,7\n1,1,2,abc\n", 5, 3},     // a cost that is no number
      {"1,6,1,7\n   \n", 6, 1},           // blanks only
  };
  for (const Bad& b : bad) {
    qxtest::WriteText(file, b.text);
    EXPECT_THROW(n.TurnRestrictionsLoad(file), ETurnFileError) << b.text;
    EXPECT_EQ(tr.GetTurnCost(b.a, b.b), 7.0f) << b.text;
  }
  EXPECT_THROW(n.TurnRestrictionsLoad(t.dir.File("missing.txt")), ETurnFileError);
  // A final line end adds no empty line; a byte order mark is no part of the type.
  qxtest::WriteText(file, "\xEF\xBB\xBF" "1,3,5,1.5\n");
  EXPECT_EQ(n.TurnRestrictionsLoad(file), 0);
  EXPECT_EQ(tr.GetTurnCost(3, 5), 1.5f);
}

TEST(TurnFile, ExternalIdentifiers) {
  TestNet t;
  Build(t, Crossing());
  ASSERT_EQ(netwriter::WriteExternIdsText(t.dir.Dir(), {"w", "n", "e", "s", "ee", "se"}, 4), 0);
  ASSERT_EQ(t.n.externIDopen(true), 0);
  const std::string file = t.dir.File("turn.txt");
  qxtest::WriteText(file,
                    "0,w,n,3\n"
                    "5,\"s\",\"e\",-1\n"
                    "0,w,nope,-1\n"  // not in the index: skipped
                    "3,se,e\n");
  EXPECT_EQ(t.n.TurnRestrictionsLoad(file), 0);
  const TTurnRestrictions& tr = *t.n.TurnRestrictions();
  EXPECT_EQ(tr.GetTurnCost(1, 2), 3.0f);
  EXPECT_EQ(tr.GetTurnCost(4, 3), -1.0f);
  EXPECT_EQ(tr.GetTurnCost(6, 5), -1.0f);
}

// Turn bans and the U-turn rule in routes: A - B, then at B either C (banned from A's link) or a
// dead end D, from which only a U-turn leads back.
TEST(TurnRoute, BansAndUTurns) {
  struct Case {
    bool uTurnAllowed;
    uint16_t deadEndWord;  // attribute word of B - D (drawn from B to D)
    bool ban;
    bool reachable;
    int uTurnsInRoute;
  };
  const Case cases[] = {
      {false, 1, false, true, 0},        // straight through B
      {false, 1, true, false, 0},        // banned, and no U-turn allowed
      {true, 1, true, true, 1},          // U-turn at D
      {true, 1 | 0x4000, true, false, 0},  // D forbids it (the to-node end of B - D)
      {true, 1 | 0x2000, true, true, 1},   // the ban at the other end does not matter
  };
  for (const Case& k : cases) {
    NetSpec spec;
    spec.turn = true;
    spec.lines = {{0, 0, 10, 0}, {10, 0, 20, 0}, {10, 0, 10, 10}};
    spec.words = {1, 1, k.deadEndWord};
    spec.speeds = {{1, 60.0f}};
    TestNet t;
    Build(t, spec);
    if (k.ban) {
      ASSERT_EQ(t.n.AddTurnCost(1, 2, -1.0f), 0);
    }
    TQXcalc c;
    c.SetNet(&t.n);
    c.SetShortest();
    c.SetUTurnAllowed(k.uTurnAllowed);
    const int32_t A = qxfix::NodeAt(t.n, 0, 0), C = qxfix::NodeAt(t.n, 20, 0);
    const float cost = c.Route(A, C);
    if (!k.reachable) {
      EXPECT_EQ(cost, -33.0f) << k.uTurnAllowed << " " << k.deadEndWord;
      continue;
    }
    ASSERT_GT(cost, 0.0f);
    const int32_t count = c.RouteFind(C);
    int uTurns = 0;
    for (int32_t i = 1; i + 1 <= count - 1; ++i) uTurns += std::abs(c.RouteGetLink(i)) == std::abs(c.RouteGetLink(i + 1));
    EXPECT_EQ(uTurns, k.uTurnsInRoute);
    EXPECT_EQ(count, k.uTurnsInRoute ? 5 : 3);
    // Node costs read the cheapest arrival; the start node (turn mode after a route) likewise.
    EXPECT_EQ(c.GetNodeCost(C), cost);
    EXPECT_EQ(c.GetLinkCost(2), cost);
  }
}

// Line ends CR LF, LF or CR, a last line without one, and lines and CR LF pairs across the
// reader's 64 KiB blocks.
TEST(TurnFile, LineEnds) {
  TestNet t;
  Build(t, Crossing());
  const TTurnRestrictions& tr = *t.n.TurnRestrictions();
  const std::string file = t.dir.File("turn.txt");
  struct Case {
    std::string text;
    int32_t a, b;
    float cost;
  };
  const std::string pad(65533, 'x');  // "//" + pad + CR fills the first block; its LF starts the next
  const Case cases[] = {
      {"1,1,2,1\r\n1,2,3,2\r\n", 2, 3, 2},
      {"1,1,2,1\r1,2,4,3", 2, 4, 3},
      {"//a\n1,3,1,4", 3, 1, 4},
      {"//" + pad + "\r\n1,4,2,5\n", 4, 2, 5},
      {"//" + std::string(70000, 'y') + "\n1,4,3,6\n", 4, 3, 6},
  };
  for (const Case& k : cases) {
    qxtest::WriteText(file, k.text);
    EXPECT_EQ(t.n.TurnRestrictionsLoad(file), 0) << k.text.substr(0, 20);
    EXPECT_EQ(tr.GetTurnCost(k.a, k.b), k.cost) << k.text.substr(0, 20);
  }
  // A CR and a LF in a row with a blank in between: the blank line is empty.
  qxtest::WriteText(file, "1,1,2,1\r \n");
  EXPECT_THROW(t.n.TurnRestrictionsLoad(file), ETurnFileError);
}
