/*
 * Writes small networks to temporary folders, loads them through TQXnetBase and checks its
 * answers, argument checks and result codes. GridLines supplies the shared street grid, WriteGrid
 * numbers and writes it with or without a key, and Describe turns a loaded network into text so
 * that two loads can be compared. Other tests cover property rules, attached calculators, progress
 * values and the message table, or damage a fresh folder per case to see that a refused load
 * leaves nothing loaded. The directory and key are set before NWload, and the key cannot change
 * while a network is loaded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/qxcalc.h"
#include "engine/qxmain2.h"
#include "engine/qxnetformat.h"
#include "engine/qxnetwriter.h"
#include "qxtest.h"

using namespace qx;
namespace nw = qx::netwriter;

namespace {

// A 5 x 4 grid of streets with a few missing, a few shapes and one skipped object.
std::vector<std::vector<double>> GridLines() {
  // The two conditions leave 12 horizontal and 12 vertical streets, so with the last two lines
  // there are 26 links. Links are numbered in this order: 25 is the skipped object and 26 the
  // loop. Other tests find them as L - 1 and L, so new lines belong before them.
  std::vector<std::vector<double>> lines;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      if ((i + j) % 5 != 3) lines.push_back({i * 1.0, j * 1.0, i + 0.5, j + 0.1, i + 1.0, j * 1.0});
  // These run from the higher y to the lower, so the fixture also holds links drawn against the
  // axis.
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 3; ++j)
      if ((i * j) % 4 != 2) lines.push_back({i * 1.0, j + 1.0, i * 1.0, j * 1.0});
  lines.push_back({7, 7});                // skipped object
  lines.push_back({0, 0, -1, -1, 0, 0});  // loop
  return lines;
}

// Returns void because ASSERT_EQ needs that. A failed assertion leaves only this helper, and the
// calling test goes on.
void WriteGrid(const std::string& dir, int32_t key) {
  auto net = nw::NumberFromPolylines(GridLines(), nw::PlanarLength(XYKm), "CoordSys NonEarth Units \"km\"");
  ASSERT_EQ(nw::WriteCoreFiles(dir, net, {.key = key}), 0);
}

// Everything a client can ask of a loaded network, as one comparable text.
std::string Describe(const TQXnetBase& n) {
  std::string s = std::to_string(n.NodeMax()) + " " + std::to_string(n.LinkMax()) + " " + n.GetCoordsys() + "\n";
  for (int32_t i = 1; i <= n.NodeMax(); ++i) {
    s += std::to_string(n.NodeCoordX(i)) + "," + std::to_string(n.NodeCoordY(i)) + ":";
    for (int32_t k = 1; k <= n.Valency(i); ++k) s += " " + std::to_string(n.Node2Link(i, k));
    s += "\n";
  }
  // A skipped link is not left out: its queries answer -30, and that value becomes part of the
  // text.
  for (int32_t l = 1; l <= n.LinkMax(); ++l)
    s += std::to_string(l) + " " + std::to_string(n.Link2FromNode(l)) + " " + std::to_string(n.Link2ToNode(l)) + " " +
         std::to_string(n.GetLinkDist(l)) + "\n";
  return s;
}

}  // namespace

TEST(NWload, PlainAndKeyedFoldersLoadToTheSameState) {
  qxtest::TempDir plain, keyed;
  WriteGrid(plain.Dir(), 0);
  WriteGrid(keyed.Dir(), 2147483647);
  TQXnetBase a, b;
  a.SetDirectory(plain.Dir());
  b.SetDirectory(keyed.Dir());
  // The key has to be in place before NWload, since a loaded network ignores a new one.
  b.SetEncryptionKey(2147483647);
  ASSERT_EQ(a.NWload(), 0);
  ASSERT_EQ(b.NWload(), 0);
  EXPECT_EQ(Describe(a), Describe(b));
  EXPECT_EQ(a.NodeMax(), 20);
  EXPECT_EQ(a.LinkMax(), static_cast<int32_t>(GridLines().size()));
  // The box spans the nodes only. The loop's inner vertex at (-1, -1), the bends at y = 3.1 and
  // the skipped point (7, 7) do not widen it.
  EXPECT_DOUBLE_EQ(a.BoxMinX(), 0);
  EXPECT_DOUBLE_EQ(a.BoxMaxX(), 4);
  EXPECT_DOUBLE_EQ(a.BoxMaxY(), 3);
  // Valid window: 20 % of the box on every side.
  EXPECT_DOUBLE_EQ(a.Window()[0], -0.8);
  // The order is min x, min y, max x, max y. The box is 4 x 3, so 20 % moves the left edge to 0 -
  // 0.8 and the top edge to 3 + 0.6.
  EXPECT_DOUBLE_EQ(a.Window()[3], 3.6);
  // Changing the percentage takes effect on the loaded network without another load: half of 4
  // added to 4 gives 6.
  a.SetCoordinateWindow(50);
  EXPECT_DOUBLE_EQ(a.Window()[2], 6);

  // Every link appears once at each end; the valency is the number of slots.
  for (int32_t l = 1; l <= a.LinkMax(); ++l) {
    // The skipped object has no end nodes, so its -30 answers must not be used as node numbers
    // below.
    if (!a.CheckLink(l)) continue;
    for (int32_t end : {a.Link2FromNode(l), a.Link2ToNode(l)}) {
      int hits = 0;
      for (int32_t k = 1; k <= a.Valency(end); ++k) hits += a.Node2Link(end, k) == l;
      // At least one rather than exactly one, because a loop is found twice at its single node.
      EXPECT_GE(hits, 1);
    }
  }
  double sum = 0;
  // RawLength is asked for the skipped link too. Its length is 0, so it leaves the sum unchanged.
  for (int32_t l = 1; l <= a.LinkMax(); ++l) sum += a.RawLength(l);
  EXPECT_DOUBLE_EQ(a.NetworkLength(), sum);
}

TEST(NWload, QueriesCheckTheirArguments) {
  qxtest::TempDir tmp;
  WriteGrid(tmp.Dir(), 0);
  TQXnetBase n;
  // Before a load the queries answer -10 in their own return type, integer, float or double. A
  // caller has to test for negative values before using a result.
  EXPECT_EQ(n.NodeMax(), -10);
  EXPECT_EQ(n.LinkMax(), -10);
  EXPECT_EQ(n.Valency(1), -10);
  EXPECT_EQ(n.NodeCoordX(1), -10.0);
  EXPECT_EQ(n.GetLinkDist(1), -10.0f);
  EXPECT_EQ(n.NetworkLength(), -10.0);
  n.SetDirectory(tmp.Dir());
  ASSERT_EQ(n.NWload(), 0);
  const int32_t N = n.NodeMax(), L = n.LinkMax();
  // Nodes, links and slots are numbered from 1, so 0 is as much out of range as one past the end.
  // Both give -30, which differs from the -10 of an unloaded network.
  EXPECT_EQ(n.Valency(0), -30);
  EXPECT_EQ(n.Valency(N + 1), -30);
  EXPECT_EQ(n.Node2Link(1, 0), -30);
  EXPECT_EQ(n.Node2Link(1, n.Valency(1) + 1), -30);
  EXPECT_EQ(n.Link2FromNode(0), -30);
  EXPECT_EQ(n.Link2ToNode(L + 1), -30);
  EXPECT_EQ(n.NodeCoordY(N + 1), -30.0);
  // The skipped object has length 0: every link query refuses it.
  const int32_t skipped = L - 1;
  EXPECT_FALSE(n.CheckLink(skipped));
  EXPECT_EQ(n.Link2FromNode(skipped), -30);
  EXPECT_EQ(n.GetLinkDist(skipped), -30.0f);
  EXPECT_TRUE(n.CheckLink(L));  // the loop
  // A loop is an ordinary link to the queries: it passes CheckLink and reports the same node for
  // both ends.
  EXPECT_EQ(n.Link2FromNode(L), n.Link2ToNode(L));
  // The code arrives as the float -30.0f. Small whole numbers are exact in a float, so the cast
  // gives back the integer code.
  EXPECT_EQ(TQXnetBase::ErrorMsg(static_cast<int32_t>(n.GetLinkDist(skipped))), "Number out of bounds");
}

TEST(NWload, ValencyFromCounts) {
  // cnt = [_, 10, 7, 2]: nodes 1-2 have three links, 3-7 two, 8-10 one.
  netformat::ValencyCounts c;
  c.V = 3;
  // The counts are cumulative: 10 nodes have at least one link end, 7 at least two and 2 at least
  // three. This works only because nodes are numbered by falling valency.
  c.counts = {0, 10, 7, 2, 0};
  EXPECT_EQ(c.ValencyOf(8), 1);
  // Node 5 is within the first 7 but not within the first 2, so its valency is 2.
  EXPECT_EQ(c.ValencyOf(5), 2);
  EXPECT_EQ(c.ValencyOf(2), 3);
  // Past the last node the bare counts give 0, whereas a loaded network answers -30 for such a
  // number.
  EXPECT_EQ(c.ValencyOf(11), 0);

  // A loaded network answers the same through its adjacency: a loop counts two ends.
  qxtest::TempDir tmp;
  nw::Network net;
  // Built by hand rather than from polylines, so the test itself must keep the order by falling
  // valency: nodes 1 to 3 have three link ends and nodes 4 to 6 have one.
  for (int i = 1; i <= 6; ++i) net.x.push_back(i), net.y.push_back(0);
  for (auto [a, b] : {std::pair{1, 2}, {1, 3}, {1, 4}, {2, 5}, {2, 6}, {3, 3}}) {
    net.from.push_back(a);
    net.to.push_back(b);
    net.length.push_back(1.0f);
  }
  ASSERT_EQ(nw::WriteCoreFiles(tmp.Dir(), net, {}), 0);
  TQXnetBase n;
  n.SetDirectory(tmp.Dir());
  ASSERT_EQ(n.NWload(), 0);
  // No node has exactly two link ends, so the entries for two and three are both 3.
  EXPECT_EQ(n.ValencyCounts(), (std::vector<int32_t>{0, 6, 3, 3, 0}));
  EXPECT_EQ(n.Valency(2), 3);
  EXPECT_EQ(n.Valency(3), 3);
  EXPECT_EQ(n.Valency(4), 1);
  EXPECT_EQ(n.Valency(7), -30);
  // Node 3 holds link 2 in its first slot. The loop, link 6, then fills slots 2 and 3.
  EXPECT_EQ(n.Node2Link(3, 2), 6);
  EXPECT_EQ(n.Node2Link(3, 3), 6);
}

TEST(NWload, InboundLinkRespectsTheSignAtTheOtherEnd) {
  qxtest::TempDir tmp;
  auto net = nw::NumberFromPolylines({{0, 0, 1, 0}, {1, 0, 2, 0}, {1, 0, 1, 1}}, nw::PlanarLength(XYKm));
  ASSERT_EQ(nw::WriteCoreFiles(tmp.Dir(), net, {}), 0);
  // Make link 1 unusable from node 2 (its from end): one-way against its direction (bit 0x400).
  // The files themselves never hold a negative slot; the attributes make them.
  ASSERT_EQ(qxtest::Get<int32_t>(qxtest::ReadBytes(tmp.File("node.bin")), 4 * 68), 1);  // node 2's only slot
  // One 16-bit value per link, low byte first: 00 04 reads as 0x0400 for link 1, and links 2 and 3
  // get 0.
  qxtest::WriteBytes(tmp.File("attribute.bin"), std::vector<uint8_t>{0x00, 0x04, 0, 0, 0, 0});
  TQXnetBase n;
  n.SetDirectory(tmp.Dir());
  ASSERT_EQ(n.NWload(), 0);
  ASSERT_EQ(n.AttributeLoad(true), 0);
  EXPECT_EQ(n.Node2Link(2, 1), 1);  // unsigned
  // Adjacency keeps the sign that Node2Link hides: a negative slot means that the link may not be
  // left from this node.
  EXPECT_EQ(n.Adjacency()[n.FirstSlot()[2]], -1);
  // The slot comes first and the node second, the reverse of Node2Link. The result is 0 when the
  // link cannot be used to arrive at the node.
  EXPECT_EQ(n.InboundLink(1, 1), 0);  // link 1 reaches node 1 from node 2, where it may not be left
  EXPECT_EQ(n.InboundLink(2, 1), 2);
  EXPECT_EQ(n.InboundLink(3, 1), 3);
  // Node 1 has three slots, so a fourth gives 0 here and not an error code.
  EXPECT_EQ(n.InboundLink(4, 1), 0);
  // In the other direction link 1 stays usable: it can be left at node 1, so it arrives at node 2.
  EXPECT_EQ(n.InboundLink(1, 2), 1);
}

TEST(NWload, PropertiesAndTheirRules) {
  TQXnetBase n;
  const std::string d(1, platform::PathDelimiter());
  n.SetDirectory("  some/folder \t");
  // The setter trims blanks and tabs and adds the path delimiter, so file names can be appended
  // directly. A blank text stays empty instead of becoming a lone delimiter, and an existing
  // delimiter is not doubled.
  EXPECT_EQ(n.Directory(), "some/folder" + d);
  n.SetDirectory("   ");
  EXPECT_EQ(n.Directory(), "");
  n.SetDirectory("x" + d);
  EXPECT_EQ(n.Directory(), "x" + d);

  EXPECT_EQ(n.Coord(), LatLong);
  // Setters ignore a value outside their range and keep the current one. They report nothing, so
  // the getter is the way to find out.
  n.SetCoord(16);
  EXPECT_EQ(n.Coord(), LatLong);
  n.SetCoord(XYm);
  EXPECT_FLOAT_EQ(n.UnitFactor(), 0.001f);
  n.SetUnits(5);
  EXPECT_EQ(n.Units(), Km);
  n.SetUnits(Miles);
  EXPECT_FLOAT_EQ(n.UnitDivisor(), 1.609344f);
  // A result is multiplied by the kilometres per coordinate unit and divided by the kilometres per
  // result unit, here 0.001 / 1.609344 for metres to miles.
  EXPECT_FLOAT_EQ(n.ResultFactor(), 0.001f / 1.609344f);
  n.SetMode(0);
  // Neither 0 nor 5 is taken, so the mode stays 1, while 4 is accepted below.
  n.SetMode(5);
  EXPECT_EQ(n.Mode(), 1);
  n.SetMode(4);
  EXPECT_EQ(n.Mode(), 4);
  n.SetGISFormat(gf_None);
  EXPECT_EQ(n.GISFormat(), gf_MIF);
  n.SetGISFormat(gf_KML2);
  EXPECT_EQ(n.GISFormat(), gf_KML2);
  n.SetSpatialIndexLinksPerCell(0);
  EXPECT_EQ(n.SpatialIndexLinksPerCell(), 50);
  EXPECT_EQ(n.Epsg(), 4326);
  EXPECT_DOUBLE_EQ(n.CoordinateWindow(), 20.0);

  const std::pair<TCoordinate, float> factors[] = {
      {XYMiles, 1.609344f},        {XYKm, 1.0f},         {XYInch, 0.0000254f}, {XYft, 0.0003048f},
      {XYyd, 0.0009144f},          {XYmm, 0.000001f},    {XYcm, 0.00001f},     {XYm, 0.001f},
      {XYsurveyft, 0.0003048006f}, {XYnmi, 1.853184f},   {LatLong, 1.0f},      {XYlink, 0.0002011684f},
      {XYchain, 0.002011684f},     {XYrod, 0.00502921f}, {XYdm, 0.0001f},      {XYpoint, 0.0000003527778f}};
  // Compared exactly, not within a tolerance: a factor has to be the same float as its literal, as
  // a slight change would alter the results.
  for (auto [c, f] : factors) EXPECT_EQ(TQXnetBase::UnitFactorOf(c), f) << int(c);
}

TEST(NWload, KeyAndTurnmodeAreFrozenWhileLoadedAndMilesDivide) {
  qxtest::TempDir tmp;
  auto net = nw::NumberFromPolylines({{0, 0, 1.609344, 0}}, nw::PlanarLength(XYKm));
  ASSERT_EQ(nw::WriteCoreFiles(tmp.Dir(), net, {}), 0);
  TQXnetBase n;
  n.SetDirectory(tmp.Dir());
  n.SetCoord(XYKm);
  ASSERT_EQ(n.NWload(), 0);
  // Both calls are ignored without an error while the network is loaded. They work again after
  // NWunload.
  n.SetEncryptionKey(5);
  n.SetTurnmode(true);
  EXPECT_EQ(n.EncryptionKey(), 0);
  EXPECT_FALSE(n.Turnmode());
  n.SetUnits(Miles);
  // The stored length stays 1.609344 km and is divided when asked for, so the units may change on
  // a loaded network.
  EXPECT_FLOAT_EQ(n.GetLinkDist(1), 1.0f);
  // The tolerance is needed because the length was stored as a float before it was widened to
  // double.
  EXPECT_NEAR(n.NetworkLength(), 1.0, 1e-6);
  n.NWunload();
  EXPECT_FALSE(n.NWLoaded());
  EXPECT_EQ(n.NodeMax(), -10);
  n.SetEncryptionKey(5);
  n.SetTurnmode(true);
  EXPECT_EQ(n.EncryptionKey(), 5);
  EXPECT_TRUE(n.Turnmode());
}

TEST(NWload, CalculatorsAreSizedFreedAndUnbound) {
  qxtest::TempDir small, large;
  ASSERT_EQ(nw::WriteCoreFiles(small.Dir(), nw::NumberFromPolylines({{0, 0, 1, 1}}, nw::PlanarLength(XYKm)), {}), 0);
  WriteGrid(large.Dir(), 0);
  // Held by pointer so that the network can be destroyed while the calculators still exist.
  auto n = std::make_unique<TQXnetBase>();
  TQXcalc c1, c2;
  c1.SetNet(n.get());
  c2.SetNet(n.get());
  c2.SetNet(n.get());  // no second entry
  EXPECT_EQ(n->AttachedCalcCount(), 2u);
  // Attaching to an unloaded network sizes nothing. The arrays follow with NWload.
  EXPECT_EQ(c1.SizedNodeCount(), 0);
  n->SetDirectory(small.Dir());
  ASSERT_EQ(n->NWload(), 0);
  EXPECT_EQ(c1.SizedNodeCount(), 2);
  EXPECT_EQ(c2.SizedLinkCount(), 1);
  // A second load unloads first and sizes again.
  n->SetDirectory(large.Dir());
  ASSERT_EQ(n->NWload(), 0);
  EXPECT_EQ(c1.SizedNodeCount(), 20);
  n->NWunload();
  EXPECT_EQ(c1.SizedNodeCount(), 0);
  EXPECT_EQ(n->AttachedCalcCount(), 2u);  // calculators stay attached
  {
    TQXcalc c3;
    c3.SetNet(n.get());
    EXPECT_EQ(n->AttachedCalcCount(), 3u);
  }
  EXPECT_EQ(n->AttachedCalcCount(), 2u);  // a destroyed calculator leaves the list
  n.reset();
  // The dying network clears the calculators' pointers, so their own later destruction does not
  // reach back into it.
  EXPECT_EQ(c1.GetNet(), nullptr);
  EXPECT_EQ(c2.GetNet(), nullptr);
}

TEST(NWload, ProgressFiresEachRoundedValueOnce) {
  qxtest::TempDir tmp;
  WriteGrid(tmp.Dir(), 0);
  TQXnetBase n;
  n.SetDirectory(tmp.Dir());
  std::vector<int> seen;
  n.OnNWLoadProgress = [&](TObject* sender, uint8_t p) {
    // The sender is the network itself, so one handler can serve several networks.
    EXPECT_EQ(sender, &n);
    seen.push_back(p);
  };
  ASSERT_EQ(n.NWload(), 0);
  // The same sequence from the per-value rule.
  const double L = n.LinkMax(), N = n.NodeMax();
  std::vector<int> expect;
  int last = -1;
  auto fire = [&](double v) {
    int r = static_cast<int>(std::nearbyint(v));
    // Repeats are dropped only against the value just before. That is why the closing 0 fires
    // again although the sequence began with 0.
    if (r != last) expect.push_back(last = r);
  };
  fire(0);
  // The entry after the last node is the total number of slots, here 50 for the 25 links that are
  // not skipped.
  const int64_t S = n.FirstSlot()[n.NodeMax() + 1];
  // A link has two slots, so e approaches 2L and this stage ends near 11: the last value is 49 *
  // 5.5 / 26 = 10.4, which fires as 10. The next stages run up to 21, 37 and 47.
  for (int64_t e = 0; e < S; ++e) fire(e * 5.5 / L);
  for (int j = 1; j <= L; ++j) fire(j * 10 / L + 11);
  for (int j = 1; j <= N; ++j) fire(j * 16 / N + 21);
  for (int j = 1; j <= L; ++j) fire(j * 10 / L + 37);
  fire(0);
  EXPECT_EQ(seen, expect);
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), 0);
}

// Corrupted, truncated and wrongly keyed folders: each gives its code and leaves nothing loaded.
TEST(NWload, DamagedFoldersLoadNothing) {
  using Bytes = std::vector<uint8_t>;
  // The folder is written with writeKey and loaded with loadKey, so a key mismatch needs no damage
  // function.
  struct Case {
    const char* name;
    int32_t expected;
    int32_t writeKey;
    int32_t loadKey;
    std::function<void(const qxtest::TempDir&)> damage;
  };
  auto edit = [](const char* file, std::function<void(Bytes&)> f) {
    // File name and function are captured by value, because this lambda runs long after edit has
    // returned.
    return [file, f](const qxtest::TempDir& d) {
      auto b = qxtest::ReadBytes(d.File(file));
      f(b);
      qxtest::WriteBytes(d.File(file), b);
    };
  };
  auto remove = [](const char* file) {
    return [file](const qxtest::TempDir& d) { std::filesystem::remove(d.File(file)); };
  };
  auto none = [](const qxtest::TempDir&) {};
  const size_t slots = 248 + 4 * 3;  // first slot of the grid fixture (V = 3)
  // The code depends on where the load stops: -15 when the version cannot be accepted, -30 for a
  // negative key and -31 for the other cases.
  const Case cases[] = {
      {"node.bin missing", -31, 0, 0, remove("node.bin")},
      {"link.bin missing", -31, 0, 0, remove("link.bin")},
      {"dist.bin missing", -31, 0, 0, remove("dist.bin")},
      {"coord.bin missing", -31, 0, 0, remove("coord.bin")},
      {"wrong version", -15, 0, 0, edit("node.bin", [](Bytes& b) { b[0] ^= 1; })},
      {"empty node.bin", -15, 0, 0, edit("node.bin", [](Bytes& b) { b.clear(); })},
      {"node.bin header only", -31, 0, 0, edit("node.bin", [](Bytes& b) { b.resize(244); })},
      {"node.bin cut by a word", -31, 0, 0, edit("node.bin", [](Bytes& b) { b.resize(b.size() - 4); })},
      {"node.bin one word long", -31, 0, 0, edit("node.bin", [](Bytes& b) { qxtest::Append<int32_t>(b, 1); })},
      {"V zero", -31, 0, 0, edit("node.bin", [](Bytes& b) { qxtest::Put<int32_t>(b, 244, 0); })},
      {"V 1901", -31, 0, 0, edit("node.bin", [](Bytes& b) { qxtest::Put<int32_t>(b, 244, 1901); })},
      {"V huge", -31, 0, 0, edit("node.bin", [](Bytes& b) { qxtest::Put<int32_t>(b, 244, 0x7FFFFFFF); })},
      {"counts rising", -31, 0, 0, edit("node.bin", [](Bytes& b) { qxtest::Put<int32_t>(b, 248, 1000); })},
      {"count negative", -31, 0, 0, edit("node.bin", [](Bytes& b) { qxtest::Put<int32_t>(b, 256, -3); })},
      {"node count huge", -31, 0, 0, edit("node.bin", [](Bytes& b) { qxtest::Put<int32_t>(b, 256, 0x7FFFFFFF); })},
      {"slot zero", -31, 0, 0, edit("node.bin", [=](Bytes& b) { qxtest::Put<int32_t>(b, slots, 0); })},
      {"slot past L", -31, 0, 0, edit("node.bin", [=](Bytes& b) { qxtest::Put<int32_t>(b, slots, 10000); })},
      {"slot INT_MIN", -31, 0, 0, edit("node.bin", [=](Bytes& b) { qxtest::Put<int32_t>(b, slots, INT32_MIN); })},
      {"slot names a link elsewhere", -31, 0, 0,
       edit("node.bin", [=](Bytes& b) { std::swap(b[b.size() - 4], b[slots]); })},
      {"link.bin odd size", -31, 0, 0, edit("link.bin", [](Bytes& b) { b.push_back(0); })},
      {"link.bin one link short", -31, 0, 0, edit("link.bin", [](Bytes& b) { b.resize(b.size() - 8); })},
      {"link end past N", -31, 0, 0, edit("link.bin", [](Bytes& b) { qxtest::Put<int32_t>(b, 4, 21); })},
      {"link end negative", -31, 0, 0, edit("link.bin", [](Bytes& b) { qxtest::Put<int32_t>(b, 0, -1); })},
      {"one end zero", -31, 0, 0, edit("link.bin", [](Bytes& b) { qxtest::Put<int32_t>(b, 0, 0); })},
      {"link ends swapped with another", -31, 0, 0,
       edit("link.bin", [](Bytes& b) { std::swap_ranges(b.begin(), b.begin() + 8, b.begin() + 8); })},
      {"dist.bin short", -31, 0, 0, edit("dist.bin", [](Bytes& b) { b.resize(b.size() - 4); })},
      {"dist NaN", -31, 0, 0, edit("dist.bin", [](Bytes& b) { qxtest::Put<float>(b, 0, std::nanf("")); })},
      {"dist negative", -31, 0, 0, edit("dist.bin", [](Bytes& b) { qxtest::Put<float>(b, 4, -1.0f); })},
      {"dist infinite", -31, 0, 0, edit("dist.bin", [](Bytes& b) { qxtest::Put<float>(b, 4, INFINITY); })},
      {"coord.bin short", -31, 0, 0, edit("coord.bin", [](Bytes& b) { b.resize(b.size() - 16); })},
      {"coord.bin long", -31, 0, 0, edit("coord.bin", [](Bytes& b) { b.resize(b.size() + 16); })},
      {"coord NaN", -31, 0, 0, edit("coord.bin", [](Bytes& b) { qxtest::Put<double>(b, 8, std::nan("")); })},
      {"keyed folder without key", -31, 12345, 0, none},
      {"keyed folder, wrong key", -31, 12345, 12346, none},
      {"plain folder with a key", -31, 0, 99, none},
      {"negative key", -30, 0, -7, none},
      {"a folder, not a file", -31, 0, 0,
       [](const qxtest::TempDir& d) {
         // The file has to go first, because a directory cannot be created under a name that a
         // file still holds.
         std::filesystem::remove(d.File("dist.bin"));
         std::filesystem::create_directory(d.File("dist.bin"));
       }},
  };
  for (const auto& c : cases) {
    qxtest::TempDir tmp;
    WriteGrid(tmp.Dir(), c.writeKey);
    c.damage(tmp);
    TQXnetBase n;
    TQXcalc calc;
    // Attached before the failing load, to show that calculators are not left sized for a network
    // that was refused.
    calc.SetNet(&n);
    n.SetDirectory(tmp.Dir());
    n.SetEncryptionKey(c.loadKey);
    EXPECT_EQ(n.NWload(), c.expected) << c.name;
    EXPECT_FALSE(n.NWLoaded()) << c.name;
    EXPECT_EQ(n.NodeMax(), -10) << c.name;
    EXPECT_EQ(n.Valency(1), -10) << c.name;
    EXPECT_EQ(calc.SizedNodeCount(), 0) << c.name;
  }
}

// A failed load after a good one leaves the object unloaded, and a later good load works.
TEST(NWload, FailedReloadUnloadsAndRecovers) {
  qxtest::TempDir good, bad;
  WriteGrid(good.Dir(), 0);
  TQXnetBase n;
  n.SetDirectory(good.Dir());
  ASSERT_EQ(n.NWload(), 0);
  n.SetDirectory(bad.Dir());
  // This folder is empty, so node.bin is missing. The network loaded before is not kept as a
  // fallback.
  EXPECT_EQ(n.NWload(), -31);
  EXPECT_FALSE(n.NWLoaded());
  n.SetDirectory(good.Dir());
  EXPECT_EQ(n.NWload(), 0);
  EXPECT_EQ(n.NodeMax(), 20);
}

TEST(ErrorMsg, Table) {
  EXPECT_EQ(TQXnetBase::ErrorMsg(0), "No error");
  EXPECT_EQ(TQXnetBase::ErrorMsg(5), "Not defined");
  // This code and the next two lie in or just beyond the gaps between the defined ranges.
  EXPECT_EQ(TQXnetBase::ErrorMsg(-25), "Not defined");
  EXPECT_EQ(TQXnetBase::ErrorMsg(-43), "Not defined");
  EXPECT_EQ(TQXnetBase::ErrorMsg(-65), "Not defined");
  EXPECT_EQ(TQXnetBase::ErrorMsg(static_cast<int32_t>(-33.0f)), "Node2 / link2 not found");
  EXPECT_EQ(TQXnetBase::ErrorMsg(-14), "Too many links at one node (no more than 1900)");
  EXPECT_EQ(TQXnetBase::ErrorMsg(-61), "Invalid 'lambda' parameter");
  EXPECT_EQ(TQXnetBase::ErrorMsg(-64), "Call SetLinkResult first");
  int defined = 0;
  // Counting the defined codes catches an entry added or lost anywhere from -70 to 5: 1 + 1 + 11 +
  // 13 + 21 = 47.
  for (int c = -70; c <= 5; ++c) defined += TQXnetBase::ErrorMsg(c) != "Not defined";
  EXPECT_EQ(TQXnetBase::ErrorMsg(-12), "The source holds no objects");
  EXPECT_EQ(defined, 47);  // 0; -10; -12..-22; -30..-42; -44..-64
}
