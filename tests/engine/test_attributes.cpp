// Link attributes, vehicle limits, hierarchy and the run-time link changes.
#include <gtest/gtest.h>

#include <cmath>

#include "optional_fixture.h"
#include "engine/qxmain2.h"
#include "engine/qxnetformat.h"

using namespace qx;
namespace nw = qx::netwriter;

namespace {

// 1: (0,0)-(10,0), 10 km; 2: (10,0)-(20,0); 3: a loop at (20,0); 4: (10,0)-(10,5); 5: skipped.
qxfix::Lines Lines() { return {{0, 0, 10, 0}, {10, 0, 20, 0}, {20, 0, 21, 1, 20, 0}, {10, 0, 10, 5}, {}}; }

// A folder of network files together with the engine object that reads them. The constructor
// writes the files and sets the key but does not load, so a test can first check the -10 codes and
// put attribute.bin in place.
struct Net {
  qxfix::Folder f;
  TQXnetBase n;
  explicit Net(int32_t key = 0, qxfix::Lines lines = Lines()) {
    qxfix::Write(f, lines, XYKm, key);
    n.SetEncryptionKey(key);
  }
  // Loads with the key the constructor gave the engine, so files and reader agree in the tests
  // that use a key.
  void Load() { qxfix::Load(n, f.dir.Dir(), XYKm, n.EncryptionKey()); }
  // Words go by link number, the first for link 1; a short list is filled up with 0 to the link
  // count. A failed ASSERT here leaves only this helper, and the calling test runs on.
  void Attributes(std::vector<uint16_t> words) {
    words.resize(f.net.LinkCount(), 0);
    ASSERT_EQ(nw::WriteAttributes(f.dir.Dir(), words, n.EncryptionKey()), 0);
  }
};

}  // namespace

// A travel time is worked out in minutes when the attributes are loaded, from the length and the
// speed of the road class in the current mode: 10 km at 50 km/h gives 10 / 50 * 60 = 12.
TEST(Attributes, TravelTimesFromSpeedClasses) {
  Net t;
  t.Attributes({5, 5, 0, 31});
  t.Load();
  t.n.SetMode(1);
  t.n.SetSpeed(5, 50);
  t.n.SetSpeed(31, 0.5f);  // below 1: ignored
  t.n.SetSpeed(31, NAN);
  t.n.SetSpeed(31, INFINITY);
  // Class 31 is the highest that fits below 0x20, which is already the closure bit of mode 1, so
  // 32 must not disturb the speeds checked below.
  t.n.SetSpeed(32, 80);
  t.n.SetMode(2);
  t.n.SetSpeed(5, 100);  // another mode
  t.n.SetMode(1);
  EXPECT_EQ(t.n.Speed(1, 31), 1.0f);
  EXPECT_EQ(t.n.Speed(2, 5), 100.0f);
  EXPECT_EQ(t.n.GetLinkTime(1), 10.0f);  // the length until attributes are loaded
  ASSERT_EQ(t.n.AttributeLoad(false), 0);
  EXPECT_FLOAT_EQ(t.n.GetLinkTime(1), 12);
  EXPECT_FLOAT_EQ(t.n.GetLinkSpeed(1), 50);
  EXPECT_FLOAT_EQ(t.n.GetLinkTime(4), 5.0f * 60);  // class 31 at the default 1 km/h
  t.n.SetUnits(Miles);                                 // speeds in miles per hour
  // Times are fixed by the load, so a change of units or mode needs another one. Here 10 km are
  // 6.21 miles, and at 50 miles per hour that takes 7.46 minutes, which is 12 / 1.609344.
  ASSERT_EQ(t.n.AttributeLoad(false), 0);
  EXPECT_FLOAT_EQ(t.n.GetLinkTime(1), 12 / 1.609344f);
  EXPECT_FLOAT_EQ(t.n.GetLinkSpeed(1), 50);
  t.n.SetMode(2);
  t.n.SetUnits(Km);
  ASSERT_EQ(t.n.AttributeLoad(false), 0);
  // Mode 2 has 100 km/h for class 5, so the same 10 km take 10 / 100 * 60 = 6 minutes.
  EXPECT_FLOAT_EQ(t.n.GetLinkTime(1), 6);
}

// Each of modes 1 to 4 has its own closure bit, from 0x20 for mode 1 to 0x100 for mode 4, and a
// set bit closes the link both ways (1536). The one-way bits 0x200 and 0x400 become 512 and 1024
// only if the load is asked for one-ways.
TEST(Attributes, ClosuresAndOneWaySigns) {
  struct Case {
    int mode;
    uint16_t word;
    bool oneWay;
    int32_t link, status;
  };
  // Link 3 is the loop: a closure bit applies to it (1536), while a one-way bit leaves it open at
  // 0, as both of its ends are the same node.
  const std::vector<Case> cases = {
      {2, 0x40, false, 1, 1536}, {1, 0x40, true, 1, 0},    {4, 0x100, false, 1, 1536}, {3, 0x80, false, 1, 1536},
      {1, 0x20, false, 3, 1536}, {1, 0x200, false, 1, 0},  {1, 0x200, true, 1, 512},   {1, 0x400, true, 1, 1024},
      {1, 0x600, true, 1, 1536}, {1, 0x200, true, 3, 0},   {1, 0x400, true, 3, 0},
  };
  for (int32_t key : {0, 77}) {
    Net t(key);
    t.Load();
    // The network stays loaded while the attribute file is rewritten for each case, so every load
    // must also clear the status left by the case before.
    for (const auto& c : cases) {
      std::vector<uint16_t> words(5, 0);
      words[static_cast<size_t>(c.link) - 1] = c.word;
      words[4] = 0xFFFF;  // the skipped object takes no part
      t.Attributes(words);
      t.n.SetMode(c.mode);
      ASSERT_EQ(t.n.AttributeLoad(c.oneWay), 0);
      EXPECT_EQ(t.n.GetOpenStatus(c.link), c.status) << c.mode << " " << c.word << " " << c.oneWay << " " << c.link;
      // Catches a status that was shifted to a neighbouring link or left over from an earlier
      // case. The range ends at 4 because object 5 is not a link.
      for (int32_t other = 1; other <= 4; ++other) {
        if (other != c.link) {
          EXPECT_EQ(t.n.GetOpenStatus(other), 0);
        }
      }
    }
  }
}

// Loading attributes starts from the file alone: closures and times set at run time are lost. A
// load that fails must leave the present state untouched.
TEST(Attributes, LoadingDiscardsEarlierChangesAndRefusesBadFiles) {
  Net t;
  EXPECT_EQ(t.n.AttributeLoad(true), -10);
  t.Load();
  EXPECT_EQ(t.n.AttributeLoad(true), -31);  // no file
  t.Attributes({0x200});
  ASSERT_EQ(t.n.CloseLink(2, 1536), 0);
  ASSERT_EQ(t.n.SetLinkTime(2, 99), 0);
  ASSERT_EQ(t.n.AttributeLoad(true), 0);
  EXPECT_EQ(t.n.GetOpenStatus(1), 512);
  EXPECT_EQ(t.n.GetOpenStatus(2), 0);
  // The word of link 2 is 0, so its class is 0, whose speed was not set: 10 km at 1 km/h are 600
  // minutes, and the 99 set above is gone.
  EXPECT_EQ(t.n.GetLinkTime(2), 10 * 60.0f);

  // A file one word short changes nothing.
  ASSERT_EQ(t.n.CloseLink(2, 1024), 0);
  // Two bytes are one 16-bit word. The size has to be checked before any status is changed, which
  // the closure 1024 set just above would reveal.
  auto bytes = qxtest::ReadBytes(t.f.dir.File("attribute.bin"));
  bytes.resize(bytes.size() - 2);
  qxtest::WriteBytes(t.f.dir.File("attribute.bin"), bytes);
  EXPECT_EQ(t.n.AttributeLoad(true), -31);
  EXPECT_EQ(t.n.GetOpenStatus(2), 1024);
  EXPECT_EQ(t.n.GetOpenStatus(1), 512);
}

// The progress callback gets 0 first, then rising values up to 100, and 0 once more at the end,
// which lets a display reset itself.
TEST(Attributes, ProgressRunsFromZeroToAHundredAndBack) {
  qxfix::Lines lines;
  for (int i = 0; i < 3000; ++i) lines.push_back({double(i), 0, i + 1.0, 0});
  lines.push_back({0, 0, 0, 1});
  Net t(0, lines);
  t.Attributes({});
  t.Load();
  std::vector<int> seen;
  t.n.OnAttributeLoadProgress = [&](TObject*, uint8_t p) { seen.push_back(p); };
  ASSERT_EQ(t.n.AttributeLoad(false), 0);
  ASSERT_GE(seen.size(), 100u);
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), 0);
  EXPECT_EQ(seen[seen.size() - 2], 100);
  // The bounds leave out the closing 0, which would break the rising order; the last pair compared
  // ends at the 100 before it.
  for (size_t i = 2; i + 1 < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
}

// Bit 0x800 marks a roundabout, 0x1000 a link without distance, and 0x8000 a link left out when
// coordinates are snapped. Link 4 has all three, and the skipped object must join no set although
// its word has every bit.
TEST(Attributes, SetsOfRoundaboutsNoDistanceLinksAndSnapping) {
  Net t;
  t.Attributes({0x800, 0x1000, 0x8000, 0x800 | 0x1000 | 0x8000, 0xFFFF});
  t.Load();
  ASSERT_EQ(t.n.AttributeLoad(true), 0);
  EXPECT_TRUE(t.n.Roundabout(1));
  EXPECT_FALSE(t.n.Roundabout(2));
  EXPECT_TRUE(t.n.NoDistanceLink(2));
  EXPECT_FALSE(t.n.NoDistanceLink(1));
  EXPECT_TRUE(t.n.Coordinate2LocationIgnoreGet(3));
  EXPECT_TRUE(t.n.Coordinate2LocationIgnoreGet(4));
  EXPECT_FALSE(t.n.Coordinate2LocationIgnoreGet(1));
  EXPECT_FALSE(t.n.Roundabout(5));  // skipped
  EXPECT_FALSE(t.n.Roundabout(0));
}

// A roundabout node joins roundabout links with at least one other link; it is an exit node if
// such a link may be driven away from it. Nodes are looked up by coordinate because their numbers
// come from the network writer.
TEST(Attributes, RoundaboutNodes) {
  // Node (0,0): roundabout links 1 and 2 and a side road 3 from (0,-1) that runs towards it.
  Net t(0, {{0, 0, 1, 1}, {-1, 1, 0, 0}, {0, -1, 0, 0}, {1, 1, -1, 1}});
  // With 0x200 the side road is closed against its direction. It runs from (0,-1) to (0,0), so it
  // leads into the roundabout but not out, until the load without one-ways opens it.
  t.Attributes({0x800, 0x800, 0x200, 0x800});
  t.Load();
  const int32_t r = qxfix::NodeAt(t.n, 0, 0), side = qxfix::NodeAt(t.n, 0, -1);
  ASSERT_EQ(t.n.AttributeLoad(true), 0);
  EXPECT_TRUE(t.n.RoundAboutNode(r));
  EXPECT_FALSE(t.n.RoundAboutExitnode(r));  // the side road may not be left from the roundabout
  ASSERT_EQ(t.n.AttributeLoad(false), 0);
  EXPECT_TRUE(t.n.RoundAboutExitnode(r));
  EXPECT_FALSE(t.n.RoundAboutNode(side));  // one link only
  EXPECT_FALSE(t.n.RoundAboutNode(qxfix::NodeAt(t.n, 1, 1)));  // two links, both roundabout
  EXPECT_FALSE(t.n.RoundAboutNode(0));
}

// A limit file holds one byte per link and is loaded into one of nine slots; the first argument of
// the load is the file number, the second the slot.
TEST(Attributes, LimitSlots) {
  Net t(4242);
  EXPECT_EQ(t.n.LimitLoad(1, 1), -10);
  t.Load();
  const size_t L = t.f.net.LinkCount();
  for (int32_t k = 1; k <= 9; ++k) {
    std::vector<uint8_t> v(L);
    // The value tells both file and link: file 4 holds 40 for link 1 and 42 for link 3. The arrays
    // read back below are indexed by link number, so their first link is at 1.
    for (size_t i = 0; i < L; ++i) v[i] = static_cast<uint8_t>(k * 10 + i);
    ASSERT_EQ(nw::WriteLimit(t.f.dir.Dir(), k, v, 4242), 0);
  }
  EXPECT_EQ(t.n.LimitLoad(0, 1), -30);
  EXPECT_EQ(t.n.LimitLoad(1, 10), -30);
  // A file of the wrong size gives -60, unlike a missing one, which gives -31; in neither case may
  // the slot be filled.
  qxtest::WriteBytes(t.f.dir.File("limit3.bin"), std::vector<uint8_t>(L + 1, 1));
  EXPECT_EQ(t.n.LimitLoad(3, 3), -60);
  EXPECT_EQ(t.n.LimitValues(3), nullptr);
  ASSERT_EQ(t.n.LimitLoad(1, 1), 0);
  ASSERT_EQ(t.n.LimitBitPatternLoad(2, 2), 0);
  ASSERT_EQ(t.n.LimitLoad(4, 4), 0);
  // Slots 1, 2 and 4 are filled, yet the count is 2, because the gap at slot 3 ends the run that
  // starts at slot 1. Once slot 3 and slots 5 to 9 are filled, it is 9.
  EXPECT_EQ(t.n.LimitLoadedCount(), 2);
  EXPECT_FALSE(t.n.LimitIsBitPattern(1));
  EXPECT_TRUE(t.n.LimitIsBitPattern(2));
  ASSERT_NE(t.n.LimitValues(2), nullptr);
  EXPECT_EQ(t.n.LimitValues(2)[1], 20);
  EXPECT_EQ(t.n.LimitValues(4)[3], 42);
  ASSERT_TRUE(platform::RemoveFile(t.f.dir.File("limit3.bin")));
  EXPECT_EQ(t.n.LimitLoad(3, 3), -31);
  ASSERT_EQ(t.n.LimitLoad(9, 3), 0);  // file 9 into slot 3
  EXPECT_EQ(t.n.LimitValues(3)[1], 90);
  for (int32_t k = 5; k <= 9; ++k) ASSERT_EQ(t.n.LimitLoad(k, k), 0);
  EXPECT_EQ(t.n.LimitLoadedCount(), 9);
  // Limits belong to the loaded network: unloading drops them, and loading the network again does
  // not bring them back.
  t.n.NWunload();
  ASSERT_EQ(t.n.NWload(), 0);
  EXPECT_EQ(t.n.LimitLoadedCount(), 0);
  EXPECT_EQ(t.n.LimitValues(1), nullptr);
}

// One level byte per link, read back by link number from 1. The skipped object 5 also has its
// byte, so a file of four bytes is too short and is refused.
TEST(Attributes, Hierarchy) {
  Net t(31337);
  EXPECT_EQ(t.n.hierarchyload(), -10);
  t.Load();
  EXPECT_EQ(t.n.hierarchyload(), -31);
  EXPECT_EQ(t.n.HierarchyLevels(), nullptr);
  ASSERT_EQ(nw::WriteHierarchy(t.f.dir.Dir(), {1, 2, 3, 4, 5}, 31337), 0);
  ASSERT_EQ(t.n.hierarchyload(), 0);
  ASSERT_NE(t.n.HierarchyLevels(), nullptr);
  for (int32_t l = 1; l <= 5; ++l) EXPECT_EQ(t.n.HierarchyLevels()[l], l);
  ASSERT_EQ(nw::WriteHierarchy(t.f.dir.Dir(), {1, 2, 3, 4}, 31337), 0);  // one short
  EXPECT_EQ(t.n.hierarchyload(), -31);
  EXPECT_EQ(t.n.HierarchyLevels()[5], 5);  // the loaded levels stay
}

// Run-time changes need a loaded network (-10) and an existing link (-30). Closing accepts just
// the codes 0, 512, 1024 and 1536, and 0 opens the link again.
TEST(Attributes, LinkChanges) {
  Net t;
  EXPECT_EQ(t.n.CloseLink(1, 512), -10);
  EXPECT_EQ(t.n.GetOpenStatus(1), -10);
  EXPECT_EQ(t.n.SetLinkSpeed(1, 50), -10);
  EXPECT_EQ(t.n.GetLinkSpeed(1), -10.0f);
  t.Load();
  EXPECT_EQ(t.n.CloseLink(1, 300), -30);
  EXPECT_EQ(t.n.CloseLink(5, 512), -30);  // skipped
  EXPECT_EQ(t.n.CloseLink(0, 512), -30);
  for (int16_t code : {512, 1024, 1536, 0}) {
    ASSERT_EQ(t.n.CloseLink(1, code), 0);
    EXPECT_EQ(t.n.GetOpenStatus(1), code);
    // A loop has both entries at one node, which is its to-node and its from-node: the from-node
    // rule is applied last.
    ASSERT_EQ(t.n.CloseLink(3, code), 0);
    // So 512 leaves the loop open (0), while 1024 and 1536 both close it entirely (1536).
    EXPECT_EQ(t.n.GetOpenStatus(3), (code & 1024) ? 1536 : 0);
  }
  ASSERT_EQ(t.n.CloseLink(3, 0), 0);
  EXPECT_EQ(t.n.GetOpenStatus(3), 0);

  ASSERT_EQ(t.n.SetLinkSpeed(1, 60), 0);
  EXPECT_FLOAT_EQ(t.n.GetLinkTime(1), 10);
  EXPECT_FLOAT_EQ(t.n.GetLinkSpeed(1), 60);
  for (float bad : {0.0f, -5.0f, NAN, INFINITY}) EXPECT_EQ(t.n.SetLinkSpeed(1, bad), -30);
  // Zero and negative times are passed over with the success code 0, whereas NaN and infinity are
  // refused with -30; in both cases the 10 minutes stay.
  EXPECT_EQ(t.n.SetLinkTime(1, 0), 0);  // ignored
  EXPECT_FLOAT_EQ(t.n.GetLinkTime(1), 10);
  EXPECT_EQ(t.n.SetLinkTime(1, -3), 0);
  EXPECT_EQ(t.n.SetLinkTime(1, NAN), -30);
  EXPECT_EQ(t.n.SetLinkTime(1, INFINITY), -30);
  EXPECT_EQ(t.n.SetLinkTime(5, 3), -30);
  ASSERT_EQ(t.n.SetLinkTime(1, 20), 0);
  EXPECT_FLOAT_EQ(t.n.GetLinkSpeed(1), 30);
  t.n.SetUnits(Miles);
  // The speed is worked out from length and time on each read, so new units show at once: 10 km in
  // 20 minutes are 30 km/h or 18.64 miles per hour. The stored time does not change.
  EXPECT_FLOAT_EQ(t.n.GetLinkSpeed(1), 30 / 1.609344f);
  ASSERT_EQ(t.n.SetLinkSpeed(1, 30), 0);  // miles per hour
  EXPECT_FLOAT_EQ(t.n.GetLinkTime(1), 10 / 30.0f * 60 / 1.609344f);
}

// Swapping exchanges 512 and 1024, so doing it twice restores the first state. It works on the
// loaded status, not on the attribute words, and hence finds nothing to swap after a load without
// one-ways.
TEST(Attributes, SwapOneWay) {
  Net t;
  EXPECT_EQ(t.n.SwapOneWay(), -10);
  t.Attributes({0x200, 0, 0, 0x600, 0xFFFF});
  t.Load();
  ASSERT_EQ(t.n.AttributeLoad(false), 0);
  ASSERT_EQ(t.n.SwapOneWay(), 0);  // no one-way link: nothing changes
  for (int32_t l = 1; l <= 4; ++l) EXPECT_EQ(t.n.GetOpenStatus(l), 0);
  ASSERT_EQ(t.n.AttributeLoad(true), 0);
  ASSERT_EQ(t.n.SwapOneWay(), 0);
  EXPECT_EQ(t.n.GetOpenStatus(1), 1024);
  EXPECT_EQ(t.n.GetOpenStatus(4), 1536);  // closed both ways stays closed
  ASSERT_EQ(t.n.SwapOneWay(), 0);
  EXPECT_EQ(t.n.GetOpenStatus(1), 512);
}

// A cache value of 0 means that the highest speed is not known yet; MaxSpeed() computes and stores
// it, and a change of a link's time or speed sets it back to 0.
TEST(Attributes, MaxSpeedIsCachedUntilTimesChange) {
  Net t;
  t.Attributes({1, 2, 3, 4});
  t.Load();
  EXPECT_EQ(t.n.MaxSpeedCache(), 0);
  for (int16_t c = 1; c <= 4; ++c) t.n.SetSpeed(c, 10.0f * c);
  ASSERT_EQ(t.n.AttributeLoad(false), 0);
  // Air speed per link: air distance between the ends over the time; the loop has none.
  double expect = 0;
  for (int32_t l : {1, 2, 4})
    expect = std::max(expect, t.n.AirDistNodeKm(t.n.Link2FromNode(l), t.n.Link2ToNode(l)) / t.n.GetLinkTime(l) * 60);
  EXPECT_NEAR(t.n.MaxSpeed(), expect, 1e-9);
  EXPECT_NEAR(t.n.MaxSpeed(), 40, 1e-4);  // link 4, 5 km at 40 km/h
  EXPECT_EQ(t.n.MaxSpeedCache(), t.n.MaxSpeed());
  // Raising the top speed must be noticed: 10 km in one minute are 600 km/h, far above the 40
  // stored before.
  ASSERT_EQ(t.n.SetLinkTime(1, 1), 0);  // 10 km in a minute
  EXPECT_EQ(t.n.MaxSpeedCache(), 0);
  EXPECT_NEAR(t.n.MaxSpeed(), 600, 1e-3);
  // The maximum must also be able to fall. Link 1 is now at 20 km/h, so link 4 with its 40 leads
  // again.
  ASSERT_EQ(t.n.SetLinkSpeed(1, 20), 0);
  EXPECT_EQ(t.n.MaxSpeedCache(), 0);
  EXPECT_NEAR(t.n.MaxSpeed(), 40, 1e-4);
}
