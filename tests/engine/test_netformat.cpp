// The network folder's worked examples, byte for byte.
#include <gtest/gtest.h>

#include "engine/qxmain2.h"
#include "engine/qxnetformat.h"
#include "engine/qxnetwriter.h"
#include "qxtest.h"

using namespace qx;
namespace nw = qx::netwriter;
namespace nf = qx::netformat;

namespace {

// Builds the 244 bytes that open node.bin: a 4-byte version number, then the 240-byte coordinate
// system field. What a test expects behind the header therefore starts at byte 244.
std::vector<uint8_t> NodeHeader(const std::string& coordsys = std::string()) {
  std::vector<uint8_t> b;
  qxtest::Append<int32_t>(b, 20202020);
  std::string f = nf::CoordsysField(coordsys);
  b.insert(b.end(), f.begin(), f.end());
  return b;
}

// Takes the prefix by value, so the caller's bytes stay unchanged and the result can extend a
// header or an empty list alike.
std::vector<uint8_t> Ints(std::vector<uint8_t> prefix, std::initializer_list<int32_t> values) {
  for (int32_t v : values) qxtest::Append<int32_t>(prefix, v);
  return prefix;
}

nw::Network Number(const std::vector<std::vector<double>>& lines, const std::string& coordsys = std::string()) {
  return nw::NumberFromPolylines(lines, nw::PlanarLength(XYKm), coordsys);
}

}  // namespace

TEST(NetworkFormat, OneStraightLink) {
  qxtest::TempDir tmp;
  auto net = Number({{0, 0, 1, 1}});
  ASSERT_EQ(nw::WriteCoreFiles(tmp.Dir(), net, {}), 0);

  const auto node = qxtest::ReadBytes(tmp.File("node.bin"));
  EXPECT_EQ(node.size(), 260u);
  // After the header come the highest valency 1, the count of 2 nodes and one slot per node naming
  // link 1: four words, hence 244 + 16 = 260 bytes.
  EXPECT_EQ(node, Ints(NodeHeader(), {1, 2, 1, 1}));
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("link.bin")), Ints({}, {1, 2}));
  std::vector<uint8_t> coord;
  for (double v : {0.0, 0.0, 1.0, 1.0}) qxtest::Append(coord, v);
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("coord.bin")), coord);
  // The table holds one start offset per link. Without inner vertices it just points past its own
  // 4 bytes.
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("coord3.bin")), Ints({}, {4}));
  const auto dist = qxtest::ReadBytes(tmp.File("dist.bin"));
  ASSERT_EQ(dist.size(), 4u);
  EXPECT_FLOAT_EQ(qxtest::Get<float>(dist, 0), static_cast<float>(std::sqrt(2.0)));

  // One link in a 1 x 1 box: the minimum of 4 cells, as 2 x 2.
  auto grid = nf::SizeSpatialIndex(0, 0, 1, 1, 1, 50);
  ASSERT_TRUE(grid.has_value());
  EXPECT_EQ(grid->cells, 4);
  EXPECT_EQ(grid->nx, 2);
  EXPECT_EQ(grid->ny, 2);
  EXPECT_DOUBLE_EQ(grid->minX, -0.001);
  EXPECT_DOUBLE_EQ(grid->maxY, 1.001);
}

TEST(NetworkFormat, ThreeLinksOf284Bytes) {
  qxtest::TempDir tmp;
  auto net = Number({{0, 0, 1, 0}, {1, 0, 2, 0}, {1, 0, 1, 1}});
  // Node 1 is (1, 0), where the three links meet. The dead ends follow in rising x, not in the
  // order in which the lines mention them.
  ASSERT_EQ(net.x, (std::vector<double>{1, 0, 1, 2}));
  ASSERT_EQ(net.y, (std::vector<double>{0, 0, 1, 0}));
  ASSERT_EQ(nw::WriteCoreFiles(tmp.Dir(), net, {}), 0);
  const auto node = qxtest::ReadBytes(tmp.File("node.bin"));
  EXPECT_EQ(node.size(), 284u);
  // Highest valency 3, then the cumulative counts from valency 3 down to 1 (1, 1 and 4 nodes),
  // then the slots: links 1, 2, 3 at node 1 and a single link at nodes 2, 3 and 4.
  EXPECT_EQ(node, Ints(NodeHeader(), {3, 1, 1, 4, 1, 2, 3, 1, 3, 2}));
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("link.bin")), Ints({}, {2, 1, 1, 4, 1, 3}));

  // The slot base formula points at each node's first slot.
  nf::ValencyCounts c;
  c.V = 3;
  // counts[v] is the number of nodes with at least v link ends, so the sum 4 + 1 + 1 is also the
  // number of slots.
  c.counts = {0, 4, 1, 1, 0};
  EXPECT_EQ(c.SlotCount(), 6);
  // SlotBase counts 4-byte words from the start of the file. The header takes 61, the highest
  // valency 1 and the counts 3, so node 1 starts at word 65 and node 3 at 65 + 3 + 1 = 69.
  EXPECT_EQ(qxtest::Get<int32_t>(node, 4 * c.SlotBase(1, 3)), 1);
  EXPECT_EQ(qxtest::Get<int32_t>(node, 4 * c.SlotBase(3, 1)), 3);
  EXPECT_EQ(qxtest::Get<int32_t>(node, 4 * c.SlotBase(4, 1)), 2);
}

TEST(NetworkFormat, LoopLinkAndSkippedObject) {
  qxtest::TempDir tmp;
  // Link 1 is a loop through one inner vertex, link 2 a skipped object (one point only).
  auto net = Number({{5, 5, 6, 7, 5, 5}, {9, 9}});
  ASSERT_EQ(net.NodeCount(), 1u);
  ASSERT_EQ(nw::WriteCoreFiles(tmp.Dir(), net, {}), 0);
  // The loop fills two slots of its only node, which gives that node valency 2.
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("node.bin")), Ints(NodeHeader(), {2, 1, 1, 1, 1}));
  // A skipped object keeps its link number, with 0 for both ends, so that the links after it are
  // not renumbered.
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("link.bin")), Ints({}, {1, 1, 0, 0}));
  // The two offsets take 8 bytes, so link 1's points start at 8. Its one vertex takes 16 bytes,
  // which puts the start of link 2 at 24.
  auto coord3 = Ints({}, {8, 24});
  qxtest::Append(coord3, 6.0);
  qxtest::Append(coord3, 7.0);
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("coord3.bin")), coord3);

  TQXnetBase n;
  n.SetDirectory(tmp.Dir());
  ASSERT_EQ(n.NWload(), 0);
  EXPECT_EQ(n.Valency(1), 2);
  EXPECT_EQ(n.Node2Link(1, 1), 1);
  EXPECT_EQ(n.Node2Link(1, 2), 1);
  EXPECT_EQ(n.Link2FromNode(2), -30);  // skipped: length 0
}

TEST(NetworkFormat, SpatialIndexSizing) {
  // L = 1000, 50 links per cell, widened box 10 x 5: 20 cells as 6 x 3.
  const double x0 = 1.0 / 1.002 * 0.001, w = 10.0 / 1.002, h = 5.0 / 1.002;
  auto g = nf::SizeSpatialIndex(x0, 0, x0 + w, h, 1000, 50);
  ASSERT_TRUE(g.has_value());
  EXPECT_NEAR(g->maxX - g->minX, 10.0, 1e-9);
  EXPECT_NEAR(g->maxY - g->minY, 5.0, 1e-9);
  EXPECT_EQ(g->nx, 6);
  EXPECT_EQ(g->ny, 3);
  // The request was 1000 / 50 = 20 cells, but rounding to whole columns and rows leaves 6 x 3, and
  // the count follows that product.
  EXPECT_EQ(g->cells, 18);
  EXPECT_NEAR(g->w, 10.0 / 6, 1e-9);
  EXPECT_NEAR(g->h, 5.0 / 3, 1e-9);
  // No extent in one direction cannot be sized.
  EXPECT_FALSE(nf::SizeSpatialIndex(0, 0, 1, 0, 10, 50).has_value());
  EXPECT_FALSE(nf::SizeSpatialIndex(0, 0, 1, 1, 10, 0).has_value());
}

TEST(NetworkFormat, LongCoordinateSystemTextIsCutTo239) {
  qxtest::TempDir tmp;
  std::string text(250, 'c');
  // A running alphabet makes a shifted or misplaced cut visible, which one repeated letter would
  // hide.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  auto net = Number({{0, 0, 1, 1}}, text);
  ASSERT_EQ(nw::WriteCoreFiles(tmp.Dir(), net, {}), 0);
  const auto node = qxtest::ReadBytes(tmp.File("node.bin"));
  EXPECT_EQ(node[4], 239);
  EXPECT_EQ(std::string(node.begin() + 5, node.begin() + 244), text.substr(0, 239));
  TQXnetBase n;
  n.SetDirectory(tmp.Dir());
  ASSERT_EQ(n.NWload(), 0);
  EXPECT_EQ(n.GetCoordsys(), text.substr(0, 239));
  n.SetCoordsys(text);
  EXPECT_EQ(n.GetCoordsys().size(), 239u);
}

TEST(NetworkFormat, KeyedFilesShareThePlainHeaderOnly) {
  qxtest::TempDir plain, keyed;
  auto net =
      Number({{0, 0, 1, 0}, {1, 0, 2, 0}, {1, 0, 1, 1}, {2, 0, 2.5, 0.5, 1, 1}}, "CoordSys Earth Projection 1, 104");
  ASSERT_EQ(nw::WriteCoreFiles(plain.Dir(), net, {}), 0);
  ASSERT_EQ(nw::WriteCoreFiles(keyed.Dir(), net, {.key = 271828}), 0);
  for (const char* f : {"node.bin", "link.bin", "dist.bin", "coord.bin", "coord3.bin"}) {
    const auto a = qxtest::ReadBytes(plain.File(f)), b = qxtest::ReadBytes(keyed.File(f));
    // Equal sizes must hold first, because the comparisons below index both files with the same
    // positions.
    ASSERT_EQ(a.size(), b.size()) << f;
    const size_t headerEnd = std::string(f) == "node.bin" ? 244 : 0;
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + static_cast<long>(headerEnd), b.begin())) << f;
    size_t differing = 0;
    for (size_t i = headerEnd; i < a.size(); i += 4) differing += std::memcmp(&a[i], &b[i], 4) != 0;
    EXPECT_EQ(differing, (a.size() - headerEnd) / 4) << f;  // every coded word changes
  }
}

TEST(NetworkFormat, WriterRefusesWhatTheFormatCannotHold) {
  qxtest::TempDir tmp;
  std::string error;
  // 1901 link ends at one point.
  std::vector<std::vector<double>> star;
  for (int i = 0; i < 1901; ++i) star.push_back({0, 0, static_cast<double>(i + 1), 1});
  EXPECT_EQ(nw::WriteCoreFiles(tmp.Dir(), Number(star), {}, &error), -14);
  // Nodes not numbered by falling valency.
  auto net = Number({{0, 0, 1, 0}, {1, 0, 2, 0}});
  std::swap(net.x[0], net.x[1]);
  std::swap(net.y[0], net.y[1]);
  // Both renamings happen in one expression. Two separate passes would turn 1 into 2 and then back
  // again, merging the nodes.
  for (auto& f : net.from) f = f == 1 ? 2 : (f == 2 ? 1 : f);
  for (auto& t : net.to) t = t == 1 ? 2 : (t == 2 ? 1 : t);
  EXPECT_EQ(nw::WriteCoreFiles(tmp.Dir(), net, {}, &error), -40);
  EXPECT_NE(error.find("falling valency"), std::string::npos);
  EXPECT_EQ(nw::WriteCoreFiles(tmp.Dir(), Number({{0, 0, 1, 1}}), {.key = -5}), -30);
  // Nothing was left behind by the failures.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path()));
}
