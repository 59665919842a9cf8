// The topology build: the format's worked examples byte for byte, agreement with the engine's
// writer of explicit networks and with the build's plain algorithms, loading through NWload,
// exact matching, limits, cancellation, the report and the node layers.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "builder_support.h"
#include "gis/qxgiswriter.h"
#include "engine/qxmain2.h"
#include "engine/qxnetformat.h"
#include "engine/qxnetwriter.h"
#include "builder/qxnwcreate.h"
#include "qxtest.h"

using namespace qx;
using namespace qx::builder;
namespace nf = qx::netformat;
namespace nw = qx::netwriter;

namespace {

// The plain start of node.bin is 244 bytes: a 4-byte integer and a 240-byte field with one length
// byte and up to 239 characters. The offset 244 used throughout this file comes from this.
std::vector<uint8_t> NodeHeader(const std::string& coordsys) {
  std::vector<uint8_t> b;
  qxtest::Append<int32_t>(b, 20202020);
  const std::string f = nf::CoordsysField(coordsys);
  b.insert(b.end(), f.begin(), f.end());
  return b;
}

// The prefix is taken by value, so the integers are appended to a copy and the result can be built
// within one expression.
std::vector<uint8_t> Ints(std::vector<uint8_t> prefix, std::initializer_list<int32_t> values) {
  for (int32_t v : values) qxtest::Append<int32_t>(prefix, v);
  return prefix;
}

// Copies with memcpy, so the start need not be aligned for integers. Up to three bytes at the end
// are dropped. The start must not lie beyond the end of the bytes, because the unsigned
// subtraction would wrap.
std::vector<int32_t> IntsOf(const std::vector<uint8_t>& bytes, size_t from = 0) {
  std::vector<int32_t> v((bytes.size() - from) / 4);
  if (!v.empty()) std::memcpy(v.data(), bytes.data() + from, 4 * v.size());
  return v;
}

using qxtest::ReadText;

// Empty lines are kept, so tests can address report lines by a fixed index. Text without a closing
// CR LF fails the test and ends the loop, as there is no next position to go on from.
std::vector<std::string> ReportLines(const std::string& dir) {
  const std::string text = ReadText(dir + "network_report.txt");
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t e = text.find("\r\n", at);
    EXPECT_NE(e, std::string::npos) << "every line ends with CR LF";
    if (e == std::string::npos) break;
    lines.push_back(text.substr(at, e - at));
    at = e + 2;
  }
  return lines;
}

// Compares whole lines, so a report line with anything added or missing does not count as found.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Must be the text that bt::Build writes when no coordinate system is given, since the byte
// comparisons of node.bin put it in the expected header.
const std::string kCoordsys = "CoordSys NonEarth Units \"m\" Bounds (0, 0) (1, 1)";

// The core files of a build, for comparisons.
const char* kCore[] = {"node.bin", "link.bin", "dist.bin", "coord.bin", "coord3.bin", "spatialindex.bin"};

}  // namespace

// ---------------------------------------------------------------- worked examples

TEST(NWcreate, OneStraightLink) {
  qxtest::TempDir tmp;
  ASSERT_EQ(bt::Build(tmp.Dir(), {{0, 0, 1, 1}}), 0);
  const auto node = qxtest::ReadBytes(tmp.File("node.bin"));
  EXPECT_EQ(node.size(), 260u);
  // Behind the header come the maximum valency, then for each valency from that maximum down to 1
  // the number of nodes having at least that many links, then the links of each node in node
  // order. Here that is maximum 1, two nodes, and link 1 for both, so 244 + 4 * 4 = 260 bytes.
  EXPECT_EQ(node, Ints(NodeHeader(kCoordsys), {1, 2, 1, 1}));
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("link.bin")), Ints({}, {1, 2}));
  std::vector<uint8_t> coord;
  for (double v : {0.0, 0.0, 1.0, 1.0}) qxtest::Append(coord, v);
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("coord.bin")), coord);
  // coord3.bin starts with one byte offset per link, telling where its inner points begin. A
  // single link without inner points points just past this table, at 4.
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("coord3.bin")), Ints({}, {4}));
  const auto dist = qxtest::ReadBytes(tmp.File("dist.bin"));
  ASSERT_EQ(dist.size(), 4u);
  // The length is computed in double and rounded to float once, so the comparison can be exact.
  EXPECT_EQ(qxtest::Get<float>(dist, 0),
            static_cast<float>(std::sqrt(2.0) * static_cast<double>(TQXnetBase::UnitFactorOf(XYm))));
  const auto si = qxtest::ReadBytes(tmp.File("spatialindex.bin"));
  ASSERT_GE(si.size(), 56u);
  EXPECT_EQ(qxtest::Get<int32_t>(si, 48), 2);  // nx
  EXPECT_EQ(qxtest::Get<int32_t>(si, 52), 2);  // ny
  // The box is widened by a thousandth of its extent on each side, here from 0..1 to
  // -0.001..1.001.
  EXPECT_DOUBLE_EQ(qxtest::Get<double>(si, 0), -0.001);
  EXPECT_DOUBLE_EQ(qxtest::Get<double>(si, 24), 1.001);
  // Cells 0 and 3 (the two corners) hold the link and a node; the diagonal passes the centre corner.
  EXPECT_EQ(IntsOf(si, 56), (std::vector<int32_t>{2, 2, 2, 4, 1, 2, 1, 3}));
}

TEST(NWcreate, ThreeLinksOf284Bytes) {
  qxtest::TempDir tmp;
  ASSERT_EQ(bt::Build(tmp.Dir(), {{0, 0, 1, 0}, {1, 0, 2, 0}, {1, 0, 1, 1}}), 0);
  const auto node = qxtest::ReadBytes(tmp.File("node.bin"));
  EXPECT_EQ(node.size(), 284u);
  // Maximum valency 3; one node has at least 3 links, one has at least 2, four have at least 1.
  // Then node 1 lists links 1, 2, 3 and nodes 2 to 4 list links 1, 3 and 2. The counts work only
  // because nodes are numbered by falling valency, so the junction (1, 0) is node 1.
  EXPECT_EQ(node, Ints(NodeHeader(kCoordsys), {3, 1, 1, 4, 1, 2, 3, 1, 3, 2}));
  // Pairs of from-node and to-node: link 1 runs from (0, 0), node 2, to (1, 0), node 1. The
  // direction of the source is kept although the numbering has changed.
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("link.bin")), Ints({}, {2, 1, 1, 4, 1, 3}));
  std::vector<uint8_t> coord;
  for (double v : {1.0, 0.0, 0.0, 0.0, 1.0, 1.0, 2.0, 0.0}) qxtest::Append(coord, v);
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("coord.bin")), coord);
}

TEST(NWcreate, LoopLinkAndSkippedObject) {
  qxtest::TempDir tmp;
  // A loop through two inner vertices, an object of one vertex, a plain link.
  ASSERT_EQ(bt::Build(tmp.Dir(), {{0, 0, 1, 0, 1, 1, 0, 0}, {5, 5}, {0, 0, 2, 2}}), 0);
  const auto node = qxtest::ReadBytes(tmp.File("node.bin"));
  // Node 1 = (0, 0) with valency 3 (both ends of the loop and link 3), node 2 = (2, 2).
  EXPECT_EQ(IntsOf(node, 244), (std::vector<int32_t>{3, 1, 1, 2, 1, 1, 3, 3}));
  // The skipped object keeps its place with two zeros, so link numbers stay equal to object
  // numbers and per-link files can be matched by position.
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("link.bin")), Ints({}, {1, 1, 0, 0, 1, 2}));
  const auto dist = qxtest::ReadBytes(tmp.File("dist.bin"));
  EXPECT_EQ(qxtest::Get<float>(dist, 4), 0.0f);
  // coord3.bin: three offsets, then the loop's two inner points.
  const auto c3 = qxtest::ReadBytes(tmp.File("coord3.bin"));
  // Three offsets of 4 bytes, then two points of 16 bytes. The loop's points fill bytes 12 to 43,
  // so links 2 and 3, which have none, both carry offset 44.
  ASSERT_EQ(c3.size(), 12u + 32u);
  EXPECT_EQ(IntsOf(std::vector<uint8_t>(c3.begin(), c3.begin() + 12)), (std::vector<int32_t>{12, 44, 44}));
  // Byte 12 is x of the first inner point (1, 0), and byte 36 is y of the second one (1, 1).
  EXPECT_EQ(qxtest::Get<double>(c3, 12), 1.0);
  EXPECT_EQ(qxtest::Get<double>(c3, 36), 1.0);
  const auto report = ReportLines(tmp.Dir());
  EXPECT_TRUE(Has(report, "(9) Object 2 has only 1 vertices"));
}

TEST(NWcreate, CoordinateSystemTextIsCutTo239) {
  qxtest::TempDir tmp;
  bt::BuildOptions o;
  o.coordsys = std::string(250, 'c');
  ASSERT_EQ(bt::Build(tmp.Dir(), {{0, 0, 1, 1}}, o), 0);
  const auto node = qxtest::ReadBytes(tmp.File("node.bin"));
  // The length byte must agree with the shortened text, which then fills the field to its last
  // byte at 243.
  EXPECT_EQ(node[4], 239);
  EXPECT_EQ(std::string(node.begin() + 5, node.begin() + 244), std::string(239, 'c'));
}

TEST(NWcreate, KeyedFilesShareOnlyThePlainHeader) {
  qxtest::TempDir plain, keyed;
  const bt::Lines lines = bt::RandomNetwork(300, 5);
  ASSERT_EQ(bt::Build(plain.Dir(), lines), 0);
  bt::BuildOptions o;
  o.key = 987654321;
  ASSERT_EQ(bt::Build(keyed.Dir(), lines, o), 0);
  const auto a = qxtest::ReadBytes(plain.File("node.bin")), b = qxtest::ReadBytes(keyed.File("node.bin"));
  ASSERT_EQ(a.size(), b.size());
  // The header stays readable without the key; coding starts at byte 244.
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 244, b.begin()));
  size_t same = 0;
  for (size_t i = 244; i < a.size(); i += 4) same += std::memcmp(&a[i], &b[i], 4) == 0;
  // Single coded integers may equal their plain values by chance, so up to about one in a hundred
  // is allowed, plus a small margin for short files.
  EXPECT_LT(same, (a.size() - 244) / 4 / 100 + 2);
  for (const char* f : {"link.bin", "dist.bin", "coord.bin", "coord3.bin"})
    EXPECT_NE(qxtest::ReadBytes(plain.File(f)), qxtest::ReadBytes(keyed.File(f))) << f;
  // The spatial index is written without the key, so both folders must hold the same bytes.
  EXPECT_EQ(qxtest::ReadBytes(plain.File("spatialindex.bin")), qxtest::ReadBytes(keyed.File("spatialindex.bin")));
}

TEST(NWcreate, SpatialIndexSizingExample) {
  // 1000 links whose widened box is 10 x 5 units: 20 cells as 6 x 3.
  qxtest::TempDir tmp;
  // Dividing by 1.002 undoes the widening of a thousandth on each side, so the final box measures
  // 10 by 5.
  const double w = 10 / 1.002, h = 5 / 1.002;
  // The first link spans the whole box and the other 999 stay inside it, so they add to the link
  // count without changing the extent. The integer division k / 100 is meant: it puts them in ten
  // rows.
  bt::Lines lines = {{0, 0, w, h}};
  for (int k = 1; k < 1000; ++k) lines.push_back({w * (k % 100) / 100.0, h * (k / 100) / 10.0, w * (k % 100) / 100.0, h * (k / 100) / 10.0 + 0.01});
  ASSERT_EQ(bt::Build(tmp.Dir(), lines), 0);
  const auto si = qxtest::ReadBytes(tmp.File("spatialindex.bin"));
  // At 50 links per cell, 1000 links aim at 20 cells. The box is twice as wide as high, which
  // leads to 6 columns and 3 rows, 18 cells in all.
  EXPECT_EQ(qxtest::Get<int32_t>(si, 48), 6);
  EXPECT_EQ(qxtest::Get<int32_t>(si, 52), 3);
  EXPECT_NEAR(qxtest::Get<double>(si, 32), 10.0 / 6, 1e-9);
  EXPECT_NEAR(qxtest::Get<double>(si, 40), 5.0 / 3, 1e-9);
}

// ---------------------------------------------------------------- independent writers

namespace {

// The engine's writer of explicit networks, numbering the same polylines its own way.
void WriteWithEngineWriter(const std::string& dir, const bt::Lines& lines, const bt::BuildOptions& o) {
  TQXnetBase units;
  units.SetCoord(o.coord);
  // Takes n points as x, y pairs. The sum stays in double and is rounded to float at the end;
  // rounding each segment could change the last bit and break the byte comparison of dist.bin.
  auto length = [&units](const double* p, size_t n) {
    double sum = 0;
    for (size_t i = 1; i < n; ++i) sum += units.AirDistKm(p[2 * i - 2], p[2 * i - 1], p[2 * i], p[2 * i + 1]);
    return static_cast<float>(sum);
  };
  nw::Network net = nw::NumberFromPolylines(lines, length, o.coordsys);
  nw::WriteOptions w;
  w.key = o.key;
  std::string error;
  ASSERT_EQ(nw::WriteCoreFiles(dir, net, w, &error), 0) << error;
  // The 50 is the number of links aimed at per cell and must match what the builder uses, or the
  // two grids would differ.
  ASSERT_EQ(nw::WriteSpatialIndex(dir, net, 50, &error), 0) << error;
  if (o.coord2) {
    ASSERT_EQ(nw::WriteCoord2(dir, net, &error), 0) << error;
  }
}

}  // namespace

TEST(NWcreate, SameBytesAsTheEngineWriter) {
  // The cases cover a single link, small and large networks, coded and plain files, different
  // units and the optional coord2.bin, which is compared only where it was asked for.
  struct Case {
    int64_t links;
    uint64_t seed;
    int32_t key;
    TCoordinate coord;
    bool coord2;
  } cases[] = {{1, 1, 0, XYm, false},      {50, 2, 0, XYKm, true},     {2000, 3, 0, XYm, true},
               {2000, 4, 1234567, XYft, false}, {20000, 5, 77, XYm, true}, {5000, 6, 5, LatLong, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("links " + std::to_string(c.links) + " seed " + std::to_string(c.seed));
    bt::Lines lines = bt::RandomNetwork(c.links, c.seed);
    // Degrees have a valid range, and a point outside it would make the builder skip its link, so
    // the coordinates are scaled down. Equal coordinates stay equal after the same division, so
    // links that met still meet.
    if (c.coord == LatLong)
      for (auto& l : lines)
        for (size_t i = 0; i < l.size(); i += 2) l[i] /= 1000, l[i + 1] /= 1000;
    bt::BuildOptions o;
    o.key = c.key;
    o.coord = c.coord;
    o.coord2 = c.coord2;
    qxtest::TempDir ours, engine;
    ASSERT_EQ(bt::Build(ours.Dir(), lines, o), 0);
    WriteWithEngineWriter(engine.Dir(), lines, o);
    for (const char* f : kCore) EXPECT_EQ(qxtest::ReadBytes(ours.File(f)), qxtest::ReadBytes(engine.File(f))) << f;
    if (c.coord2) {
      EXPECT_EQ(qxtest::ReadBytes(ours.File("coord2.bin")), qxtest::ReadBytes(engine.File("coord2.bin")));
    }
  }
}

TEST(NWcreate, FastAndReferenceAlgorithmsWriteTheSameFiles) {
  struct Case {
    int64_t links;
    uint64_t seed;
    int32_t key;
    bool nodeLayer;
  } cases[] = {{3, 1, 0, true}, {3000, 2, 0, true}, {3000, 3, 31337, false}, {12000, 4, 9, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("links " + std::to_string(c.links));
    bt::Lines lines = bt::RandomNetwork(c.links, c.seed);
    // A hub of 600 links: valencies above 255 and a long first-free-slot search.
    for (int i = 0; i < 600; ++i) lines.push_back({-50.0 - i, -50.0 - (i % 7), -10, -10});
    bt::BuildOptions o;
    o.key = c.key;
    o.coord2 = true;
    o.nodeLayer = c.nodeLayer;
    qxtest::TempDir fast, reference;
    ASSERT_EQ(bt::Build(fast.Dir(), lines, o), 0);
    // Nothing but this switch differs between the two builds, so a difference in the files comes
    // from the algorithms.
    o.reference = true;
    ASSERT_EQ(bt::Build(reference.Dir(), lines, o), 0);
    auto a = bt::Snapshot(fast.Dir()), b = bt::Snapshot(reference.Dir());
    // The report holds the start and end time of its build, so it can differ between two runs with
    // equal results.
    a.erase("network_report.txt");
    b.erase("network_report.txt");
    // Six core files and coord2.bin make seven; the node layer adds node.mif and node.mid.
    EXPECT_EQ(a.size(), c.nodeLayer ? 9u : 7u);
    EXPECT_TRUE(a == b);
    // The comparison above already decides pass or fail; this loop names the files that differ.
    for (const auto& [name, bytes] : a) EXPECT_EQ(bytes, b[name]) << name;
  }
}

TEST(NWcreate, KeyedBuildLoadsToThePlainState) {
  const bt::Lines lines = bt::RandomNetwork(3000, 11);
  qxtest::TempDir plain, keyed;
  ASSERT_EQ(bt::Build(plain.Dir(), lines), 0);
  bt::BuildOptions o;
  o.key = 2147483647;
  ASSERT_EQ(bt::Build(keyed.Dir(), lines, o), 0);
  TQXnetBase a, b;
  // Both networks get folder and unit before loading, and the second one its key as well. From
  // there on they must agree without any regard to how the files were stored.
  a.SetDirectory(plain.Dir());
  a.SetCoord(XYm);
  b.SetDirectory(keyed.Dir());
  b.SetCoord(XYm);
  b.SetEncryptionKey(o.key);
  ASSERT_EQ(a.NWload(), 0);
  ASSERT_EQ(b.NWload(), 0);
  ASSERT_EQ(a.NodeMax(), b.NodeMax());
  ASSERT_EQ(a.LinkMax(), b.LinkMax());
  ASSERT_EQ(a.LinkMax(), 3000);
  EXPECT_EQ(a.MaxValency(), b.MaxValency());
  for (int32_t n = 1; n <= a.NodeMax(); ++n) {
    ASSERT_EQ(a.NodeCoordX(n), b.NodeCoordX(n));
    ASSERT_EQ(a.NodeCoordY(n), b.NodeCoordY(n));
    ASSERT_EQ(a.Valency(n), b.Valency(n));
    // The order of a node's links is compared too, not just the set of them. Positions count from
    // 1 up to the valency.
    for (int32_t i = 1; i <= a.Valency(n); ++i) ASSERT_EQ(a.Node2Link(n, i), b.Node2Link(n, i));
  }
  TSegments sa, sb;
  for (int32_t k = 1; k <= a.LinkMax(); ++k) {
    ASSERT_EQ(a.Link2FromNode(k), b.Link2FromNode(k));
    ASSERT_EQ(a.Link2ToNode(k), b.Link2ToNode(k));
    ASSERT_EQ(a.GetLinkDist(k), b.GetLinkDist(k));
    // Skipped objects have no points to read, so the geometry is compared only for links that
    // exist.
    if (!a.CheckLink(k)) continue;
    ASSERT_EQ(a.LinkPoints(k, sa), 0);
    ASSERT_EQ(b.LinkPoints(k, sb), 0);
    ASSERT_EQ(sa.Count, sb.Count);
    // Count is the number of segments, so there is one point more than Count and the loop includes
    // the upper bound.
    for (int32_t i = 0; i <= sa.Count; ++i) {
      ASSERT_EQ(sa.Points[static_cast<size_t>(i)].x, sb.Points[static_cast<size_t>(i)].x);
      ASSERT_EQ(sa.Points[static_cast<size_t>(i)].y, sb.Points[static_cast<size_t>(i)].y);
    }
  }
  EXPECT_TRUE(a.SpatialIndexLoaded());
  EXPECT_TRUE(b.SpatialIndexLoaded());
  // The loaded network is the source: every link's polyline as given.
  for (int32_t k = 1; k <= a.LinkMax(); ++k) {
    const auto& l = lines[static_cast<size_t>(k) - 1];
    // Fewer than four numbers are fewer than two points, which is no link. Such an object still
    // has its number, with from-node 0.
    if (l.size() < 4) {
      EXPECT_EQ(a.RawFromNode(k), 0);
      continue;
    }
    ASSERT_EQ(a.LinkPoints(k, sa), 0);
    ASSERT_EQ(static_cast<size_t>(sa.Count + 1), l.size() / 2);
    for (size_t i = 0; i < l.size() / 2; ++i) {
      ASSERT_EQ(sa.Points[i].x, l[2 * i]);
      ASSERT_EQ(sa.Points[i].y, l[2 * i + 1]);
    }
  }
}

// ---------------------------------------------------------------- matching and limits

TEST(NWcreate, EndsMatchOnExactlyEqualCoordinates) {
  // The smallest step a double can make at 1.0. Ends that far apart must not be joined, so
  // matching allows no tolerance.
  const double x = 1.0, x1 = std::nextafter(1.0, 2.0);
  struct Case {
    bt::Lines lines;
    int32_t nodes;
  } cases[] = {
      {{{0, 0, x, 0}, {x, 0, 2, 0}}, 3},
      {{{0, 0, x, 0}, {x1, 0, 2, 0}}, 4},
      {{{0, 0, 1, 0.5}, {1, std::nextafter(0.5, 0.0), 2, 0}}, 4},
      {{{0, 0, 0.0, 1}, {-0.0, 1, 2, 0}}, 3},  // 0 and -0 are one coordinate
  };
  for (auto& c : cases) {
    qxtest::TempDir tmp;
    c.lines.push_back({5, 5, 6, 6});  // gives the box an extent in y
    ASSERT_EQ(bt::Build(tmp.Dir(), c.lines), 0);
    // Each node takes 16 bytes, two doubles. The count in the table leaves out the two nodes of
    // the link added above.
    EXPECT_EQ(qxtest::ReadBytes(tmp.File("coord.bin")).size(), 16u * static_cast<size_t>(c.nodes + 2));
  }
}

TEST(NWcreate, TooManyLinksAtOneNodeKeepsThePreviousFolder) {
  qxtest::TempDir tmp;
  // Every link starts at (0, 0), and the growing radius keeps the far ends apart, so the centre
  // has valency n.
  auto star = [](int n) {
    bt::Lines l;
    for (int i = 0; i < n; ++i) l.push_back({0, 0, std::cos(i * 0.001) * (1 + i), std::sin(i * 0.001) * (1 + i)});
    return l;
  };
  // Both algorithms must stop at the same limit. The second round builds over the folder left by
  // the first.
  for (bool reference : {false, true}) {
    bt::BuildOptions o;
    o.reference = reference;
    ASSERT_EQ(bt::Build(tmp.Dir(), star(1900), o), 0);
    const auto before = bt::Snapshot(tmp.Dir());
    const auto node = qxtest::ReadBytes(tmp.File("node.bin"));
    EXPECT_EQ(qxtest::Get<int32_t>(node, 244), 1900);
    // 1900 links at one node are accepted and 1901 are refused with -14. The report is written
    // even so, which is why it is taken out before the folders are compared.
    EXPECT_EQ(bt::Build(tmp.Dir(), star(1901), o), -14);
    auto after = bt::Snapshot(tmp.Dir());
    const auto report = ReportLines(tmp.Dir());
    EXPECT_TRUE(Has(report, "Return code: -14"));
    after.erase("network_report.txt");
    auto kept = before;
    kept.erase("network_report.txt");
    EXPECT_TRUE(after == kept) << "the failed build changed the folder";
  }
}

TEST(NWcreate, CancellingAtTheFirstProgressCallKeepsThePreviousFolder) {
  qxtest::TempDir tmp;
  ASSERT_EQ(bt::Build(tmp.Dir(), bt::RandomNetwork(500, 3)), 0);
  auto before = bt::Snapshot(tmp.Dir());
  TQXnetBuilder net;
  bt::Configure(net, tmp.Dir(), {});
  std::vector<int> calls;
  net.OnNWCreateProgress = [&](TObject* sender, uint8_t p, bool& stop) {
    EXPECT_EQ(sender, &net);
    calls.push_back(p);
    stop = true;
  };
  // The new source differs from the first in size and seed, so a core file replaced in spite of
  // the stop would show in the comparison.
  TNWMemorySource source(bt::RandomNetwork(800, 4), kCoordsys);
  EXPECT_EQ(net.NWcreate(source, true), -50);
  // Nothing ran after the stop; only the milestones between the stages still report.
  EXPECT_EQ(calls, (std::vector<int>{0, 9, 10, 13, 14}));
  auto after = bt::Snapshot(tmp.Dir());
  before.erase("network_report.txt");
  after.erase("network_report.txt");
  EXPECT_TRUE(after == before);
  EXPECT_TRUE(Has(ReportLines(tmp.Dir()), "Return code: -50"));
}

TEST(NWcreate, CancellingLateKeepsTheFolderToo) {
  // A stop in the last stage (node.bin) still leaves nothing of the new build behind.
  qxtest::TempDir tmp;
  ASSERT_EQ(bt::Build(tmp.Dir(), bt::RandomNetwork(100, 3)), 0);
  auto before = bt::Snapshot(tmp.Dir());
  TQXnetBuilder net;
  bt::BuildOptions o;
  o.nodeLayer = true;
  bt::Configure(net, tmp.Dir(), o);
  std::vector<int> calls;
  net.OnNWCreateProgress = [&](TObject*, uint8_t p, bool& stop) {
    calls.push_back(p);
    // The flag is set at 95 alone and left as it is in other calls, so the test also shows that a
    // single request is remembered.
    if (p == 95) stop = true;
  };
  TNWMemorySource source(bt::RandomNetwork(3000, 4), kCoordsys);
  EXPECT_EQ(net.NWcreate(source, true), -50);
  // The stop ends the stage; at most the closing 0 follows.
  const auto at = std::find(calls.begin(), calls.end(), 95);
  ASSERT_NE(at, calls.end());
  // The distance counts the call with 95 itself, so at most one call may come after it.
  EXPECT_LE(calls.end() - at, 2);
  auto after = bt::Snapshot(tmp.Dir());
  before.erase("network_report.txt");
  after.erase("network_report.txt");
  EXPECT_TRUE(after == before);
}

TEST(NWcreate, ProgressRunsThroughTheStagesOfItsFormat) {
  qxtest::TempDir tmp;
  TQXnetBuilder net;
  bt::Configure(net, tmp.Dir(), {});
  std::vector<int> calls;
  net.OnNWCreateProgress = [&](TObject*, uint8_t p, bool&) { calls.push_back(p); };
  TNWMemorySource source(bt::RandomNetwork(5000, 8), kCoordsys);
  ASSERT_EQ(net.NWcreate(source, false), 0);
  ASSERT_GE(calls.size(), 50u);
  EXPECT_EQ(calls.front(), 0);
  EXPECT_EQ(calls.back(), 0);  // the end of node.bin
  // The last call is left out because progress falls back to 0 once node.bin is finished.
  for (size_t i = 1; i + 1 < calls.size(); ++i) EXPECT_GE(calls[i], calls[i - 1]) << "at call " << i;
  EXPECT_EQ(calls[calls.size() - 2], 100);
  // The milestones of the plan are among them (90, 100, 120, 130, 140 thousandths).
  for (int m : {9, 10, 12, 13, 14, 15, 59, 75}) EXPECT_NE(std::find(calls.begin(), calls.end(), m), calls.end()) << m;
}

// ---------------------------------------------------------------- failures and problem objects

TEST(NWcreate, FailuresAndProblemObjects) {
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  // A problem in one object does not fail the build: the object is reported and the rest is built.
  // A link of zero length is reported but not skipped. Only a source without a usable link (-12)
  // or a box without area (-40) ends with an error. "Links in database" counts skipped objects as
  // well, hence 2 links and 2 nodes in the case with a coordinate that is no number.
  struct Case {
    const char* name;
    bt::Lines lines;
    TCoordinate coord;
    int32_t result;
    std::vector<std::string> lines_in_report;
  } cases[] = {
      {"no objects", {}, XYm, -12, {"Return code: -12"}},
      {"zero extent in y", {{0, 0, 1, 0}, {1, 0, 2, 0}}, XYm, -40,
       {"Error: The links span no area: the spatial index needs an extent in both x and y", "Return code: -40"}},
      {"only skipped objects", {{1, 1}, {}}, XYm, -12,
       {"(9) Object 1 has only 1 vertices", "(9) Object 2 has only 0 vertices", "Error: No object of the source is a link"}},
      {"not a number", {{0, 0, nan, 1, 2, 2}, {0, 0, 1, 1}}, XYm, 0,
       {"(10) Object 1 has a coordinate that is not valid - skipped", "Links in database: 2", "Nodes created: 2"}},
      {"infinite", {{0, 0, 1, inf}, {0, 0, 1, 1}}, XYm, 0, {"(10) Object 1 has a coordinate that is not valid - skipped"}},
      {"beyond the poles", {{0, 0, 10, 91}, {0, 0, 1, 1}}, LatLong, 0,
       {"(10) Object 1 has a coordinate that is not valid - skipped", "Coordinate unit: Latitude/Longitude"}},
      {"zero length", {{0, 0, 0, 0}, {0, 0, 1, 1}}, XYm, 0, {"(4) Object 1 has zero length"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir tmp;
    bt::BuildOptions o;
    o.coord = c.coord;
    EXPECT_EQ(bt::Build(tmp.Dir(), c.lines, o), c.result);
    const auto report = ReportLines(tmp.Dir());
    for (const auto& l : c.lines_in_report) EXPECT_TRUE(Has(report, l)) << l;
    if (c.result != 0) {
      // The folder was empty before, so a failed build must not leave even one core file in it.
      for (const char* f : kCore) EXPECT_FALSE(platform::FileExists(tmp.File(f))) << f;
    }
    // No temporary is left behind.
    for (const auto& n : bt::FileNames(tmp.Dir())) EXPECT_EQ(n.find('~'), std::string::npos) << n;
  }
}

// A box millions of times longer than wide: the grid stays near its aimed cell count instead of
// growing to millions of columns.
TEST(NWcreate, ANarrowBoxKeepsTheGridSmall) {
  qxtest::TempDir tmp;
  ASSERT_EQ(bt::Build(tmp.Dir(), {{0, 0, 1000, 1e-9}, {1000, 1e-9, 2000, 0}, {2000, 0, 3000, 1e-9}}), 0);
  const auto si = qxtest::ReadBytes(tmp.File("spatialindex.bin"));
  const int32_t nx = qxtest::Get<int32_t>(si, 48), ny = qxtest::Get<int32_t>(si, 52);
  EXPECT_EQ(nx, 2);
  EXPECT_EQ(ny, 2);
  // The length of 3000 is widened by 3 on each side to 3006 and divided into two columns.
  EXPECT_DOUBLE_EQ(qxtest::Get<double>(si, 32), 3006.0 / 2);
  TQXnetBase net;
  net.SetDirectory(tmp.Dir());
  net.SetCoord(XYm);
  ASSERT_EQ(net.NWload(), 0);
  int32_t node = 0;
  double distance = 0;
  // The search must still work in cells that are extremely flat. The point (1001, 0) is 1 from the
  // node at x = 1000 and 999 from the one at x = 2000.
  ASSERT_EQ(net.Coordinate2Node(1001, 0, node, distance), 0);
  EXPECT_EQ(net.NodeCoordX(node), 1000);
}

TEST(NWcreate, SkippedObjectsFromTheSource) {
  qxtest::TempDir tmp;
  TQXnetBuilder net;
  bt::Configure(net, tmp.Dir(), {});
  // The callback gets object numbers from 1 and returns 0 when it has filled in the points, or a
  // code that says why the object is no link. For an object of several parts it also sets their
  // number, which the report then prints.
  TNWCallbackSource source(5, [](int64_t k, std::vector<double>& xy, int32_t& parts) {
    switch (k) {
      case 1:
        return TNWBuild::kDeleted;
      case 2:
        return TNWBuild::kNotPolyline;
      case 3:
        parts = 2;
        return TNWBuild::kParts;
      default:
        xy = {0, 0, static_cast<double>(k), 1};
        return 0;
    }
  });
  source.Coordsys = kCoordsys;
  ASSERT_EQ(net.NWcreate(source, false), 0);
  const auto report = ReportLines(tmp.Dir());
  EXPECT_TRUE(Has(report, "(1) Object 1 is deleted - skipped"));
  EXPECT_TRUE(Has(report, "(2) Object 2 is not a polyline - skipped"));
  EXPECT_TRUE(Has(report, "(3) Object 3 has 2 parts - skipped"));
  // Objects 1 to 3 keep their places as zero pairs. Links 4 and 5 both start at (0, 0), which has
  // valency 2 and so becomes node 1.
  EXPECT_EQ(qxtest::ReadBytes(tmp.File("link.bin")), Ints({}, {0, 0, 0, 0, 0, 0, 1, 2, 1, 3}));
}

TEST(NWcreate, ReportOfAGoodBuild) {
  qxtest::TempDir tmp;
  bt::BuildOptions o;
  o.extendedCheck = 10;
  // Three links at a T junction (maximum valency 3); link 2 has a U-turn, link 3 crosses itself.
  const bt::Lines lines = {{0, 0, 1000, 0},
                           {1000, 0, 1500, 0, 1200, 0.001, 2000, 0},
                           {1000, 0, 1000, 1000, 1500, 500, 500, 500, 900, 1200}};
  // Link 2 runs on to x = 1500, turns back to 1200 and then goes on to 2000. Link 3 first climbs
  // along x = 1000 and later crosses that line at y = 500.
  ASSERT_EQ(bt::Build(tmp.Dir(), lines, o), 0);
  const auto r = ReportLines(tmp.Dir());
  // The checks below address report lines by fixed index, so a short report has to end the test
  // here.
  ASSERT_GE(r.size(), 30u);
  EXPECT_EQ(r[0], "*********************************************");
  EXPECT_EQ(r[2], "Report for creation of network with QX Net 2.44d");
  EXPECT_EQ(r[3], "Library version: QX Corvane - Loomer 3");
  EXPECT_EQ(r[4], "Internal version date: 12-AUG-2015");
  EXPECT_EQ(r[6].substr(0, 7), "Start: ");
  EXPECT_EQ(r[6].size(), 7u + 20u);
  EXPECT_EQ(r[10], "Coordinate unit: Meter");
  EXPECT_EQ(r[12], "No Z-level modification");
  EXPECT_EQ(r[14], "Input files:");
  EXPECT_EQ(r[15], "(memory)");
  EXPECT_EQ(r[17], "Coordinate system:");
  EXPECT_EQ(r[18], kCoordsys);
  EXPECT_EQ(r[20], "+++ Error-report +++");
  EXPECT_TRUE(Has(r, "(8) Object 2 has a very sharp turn"));
  EXPECT_TRUE(Has(r, "(7) Object 3 is self-intersecting"));
  EXPECT_TRUE(Has(r, "Maximum valency: 3"));
  EXPECT_TRUE(Has(r, "Explanation: Normal detailed street data"));
  // The lengths are those of dist.bin, summed in double.
  const auto dist = qxtest::ReadBytes(tmp.File("dist.bin"));
  double total = 0;
  TQXnetBase m;
  m.SetCoord(XYm);
  // Sums the source segments again in double. The report prints text made from such a sum, so the
  // expected lines are formatted with the same function.
  for (const auto& l : lines)
    for (size_t i = 2; i < l.size(); i += 2) total += m.AirDistKm(l[i - 2], l[i - 1], l[i], l[i + 1]);
  EXPECT_TRUE(Has(r, "Total length of streets: " + GISFloatToStr(total) + " km"));
  EXPECT_TRUE(Has(r, "Average per link: " + GISFloatToStr(total / 3) + " km"));
  EXPECT_TRUE(Has(r, std::string(18, ' ') + GISFloatToStr(total / 3 * 1000) + " meter"));
  EXPECT_TRUE(Has(r, "Links in database: 3"));
  EXPECT_TRUE(Has(r, "Nodes created: 4"));
  // The end of the report is addressed from the back, because the number of problem lines in the
  // middle varies with the input.
  EXPECT_EQ(r[r.size() - 3], "Return code: 0");
  EXPECT_EQ(r.back().substr(0, 7), "End:   ");
}

TEST(NWcreate, ReportNumbersDoNotFollowTheLocale) {
  const char* current = std::setlocale(LC_ALL, nullptr);
  // The name is copied at once, since a later setlocale call may overwrite the string it returned.
  const std::string saved = current ? current : "C";
  bool comma = false;
  // Locale names differ between platforms, so several are tried. A failed attempt leaves the
  // locale as it was, so nothing needs restoring when the test is skipped.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "German_Germany.1252", "German"})
    if (std::setlocale(LC_ALL, name)) {
      comma = true;
      break;
    }
  if (!comma) GTEST_SKIP() << "no locale with a decimal comma";
  qxtest::TempDir tmp;
  const int32_t rc = bt::Build(tmp.Dir(), {{0, 0, 1.5, 2}, {0, 0, 2, 0.5}});
  // The locale belongs to the whole process, so it is restored before the first assertion that
  // could leave the test.
  std::setlocale(LC_ALL, saved.c_str());
  ASSERT_EQ(rc, 0);
  const auto r = ReportLines(tmp.Dir());
  const auto total = std::find_if(r.begin(), r.end(), [](const std::string& l) { return l.rfind("Total length", 0) == 0; });
  ASSERT_NE(total, r.end());
  EXPECT_NE(total->find('.'), std::string::npos) << *total;
  EXPECT_EQ(total->find(','), std::string::npos) << *total;
}

TEST(NWcreate, ExplanationFollowsTheMaximumValency) {
  struct Case {
    int hub;
    const char* text;
  } cases[] = {{0, "Explanation: All your links are isolated (error)"},
               {2, "Explanation: You have no true intersections in your data (possible error)"},
               {5, "Explanation: Normal detailed street data"},
               {8, "Explanation: You have some intersections with many links connected (may be worth checking)"},
               {9, "Explanation: This is probably generalized street data (does not represent the real world)"}};
  for (const Case& c : cases) {
    qxtest::TempDir tmp;
    // This link touches no other, so with a hub of 0 the maximum valency is 1, the case of
    // isolated links. From a hub of 2 upwards the hub alone decides the maximum.
    bt::Lines lines = {{100, 100, 101, 103}};
    for (int i = 0; i < c.hub; ++i) lines.push_back({0, 0, 1.0 + i, 2.0 * i + 1});
    ASSERT_EQ(bt::Build(tmp.Dir(), lines), 0);
    EXPECT_TRUE(Has(ReportLines(tmp.Dir()), c.text)) << c.hub;
  }
}

// ---------------------------------------------------------------- z-levels

TEST(NWcreate, ZLevelsMoveEndsAlongTheirBearing) {
  qxtest::TempDir tmp;
  // Two links cross at (10, 10): on level 0 and level 1 they stay apart; level -1 moves to -20°.
  qxtest::WriteText(tmp.File("z.txt"), "0 1\r\n0 -1\r\n0 0\r\n");
  bt::BuildOptions o;
  o.zLevelFile = "z.txt";
  ASSERT_EQ(bt::Build(tmp.Dir(), {{0, 0, 10, 10}, {20, 0, 10, 10}, {0, 20, 10, 10}}, o), 0);
  TQXnetBase net;
  net.SetDirectory(tmp.Dir());
  net.SetCoord(XYm);
  ASSERT_EQ(net.NWload(), 0);
  // Without levels the three ends would join in one node, giving 4. Moved apart they stay
  // separate: 3 starts and 3 ends.
  ASSERT_EQ(net.NodeMax(), 6);
  const double a = 20 * kPi / 180;
  // The shift is a tenth of a metre. The unit factor gives kilometres per unit, so multiplying by
  // 1000 gives metres per unit, and the division turns 0.1 m into map units.
  const double d = 0.1 / (static_cast<double>(TQXnetBase::UnitFactorOf(XYm)) * 1000);
  const int32_t t1 = net.Link2ToNode(1), t2 = net.Link2ToNode(2), t3 = net.Link2ToNode(3);
  // The angle counts from north, clockwise, so x takes the sine and y the cosine. Level 1 moves at
  // +20 degrees and level -1 at -20; the end on level 0 stays in place.
  EXPECT_EQ(net.NodeCoordX(t1), 10 + std::sin(a) * d);
  EXPECT_EQ(net.NodeCoordY(t1), 10 + std::cos(a) * d);
  EXPECT_EQ(net.NodeCoordX(t2), 10 + std::sin(-a) * d);
  EXPECT_EQ(net.NodeCoordY(t2), 10 + std::cos(-a) * d);
  EXPECT_NEAR(d, 0.1, 1e-7);
  EXPECT_EQ(net.NodeCoordX(t3), 10);
  const auto r = ReportLines(tmp.Dir());
  EXPECT_TRUE(Has(r, "Using Z-level modification:"));
  // The link length runs to the moved end.
  EXPECT_FLOAT_EQ(net.GetLinkDist(1), static_cast<float>(std::hypot(10 + std::sin(a) * d, 10 + std::cos(a) * d) * 0.001));

  qxtest::TempDir none;
  o.zLevelFile = "missing.txt";
  // A missing level file does not stop the build. The ends stay where they are and join, which
  // leaves 3 nodes of 16 bytes each.
  ASSERT_EQ(bt::Build(none.Dir(), {{0, 0, 10, 10}, {20, 0, 10, 10}}, o), 0);
  const auto r2 = ReportLines(none.Dir());
  EXPECT_TRUE(Has(r2, "File for Z-level modification not found:"));
  EXPECT_EQ(qxtest::ReadBytes(none.File("coord.bin")).size(), 3u * 16u);
}

// ---------------------------------------------------------------- node layers

namespace {
// Collects the points in file order and, when asked, the text from "Symbol(" to the end of its
// line. The symbols are gathered separately, so tests compare both sizes before pairing them by
// index.
std::vector<std::pair<double, double>> MifPoints(const std::string& path, std::vector<std::string>* symbols = nullptr) {
  std::istringstream in(ReadText(path));
  std::string line;
  std::vector<std::pair<double, double>> points;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Point ", 0) == 0) {
      std::istringstream p(line.substr(6));
      double x, y;
      p >> x >> y;
      points.emplace_back(x, y);
    } else if (symbols && line.find("Symbol(") != std::string::npos) {
      symbols->push_back(line.substr(line.find("Symbol(")));
    }
  }
  return points;
}
}  // namespace

TEST(NWcreate, NodeLayerHoldsEveryNodeInNodeOrder) {
  qxtest::TempDir tmp;
  bt::Lines lines = bt::RandomNetwork(2000, 21);
  for (int i = 0; i < 300; ++i) lines.push_back({-7, -7, -100.0 - i, -3.0 * i});  // valency 300
  bt::BuildOptions o;
  o.nodeLayer = true;
  ASSERT_EQ(bt::Build(tmp.Dir(), lines, o), 0);
  std::vector<std::string> symbols;
  const auto points = MifPoints(tmp.File("node.mif"), &symbols);
  const auto coord = qxtest::ReadBytes(tmp.File("coord.bin"));
  // Each node has 16 bytes in coord.bin, so this says that there is one point per node.
  ASSERT_EQ(points.size() * 16, coord.size());
  for (size_t n = 0; n < points.size(); ++n) {
    // The comparison is exact, so the layer must write enough digits for the text to read back as
    // the same double.
    ASSERT_EQ(points[n].first, qxtest::Get<double>(coord, 16 * n));
    ASSERT_EQ(points[n].second, qxtest::Get<double>(coord, 16 * n + 8));
  }
  // The 300 extra links make (-7, -7) the node with the highest valency, and therefore node 1 and
  // the first point.
  EXPECT_EQ(points[0], std::make_pair(-7.0, -7.0));
  ASSERT_EQ(symbols.size(), points.size());
  EXPECT_EQ(symbols[0], "Symbol(34,0,5)");
  const std::string mid = ReadText(tmp.File("node.mid"));
  EXPECT_EQ(std::count(mid.begin(), mid.end(), '\n'), static_cast<long>(points.size()));
  EXPECT_EQ(mid.substr(0, 3), "0\r\n");
  EXPECT_NE(ReadText(tmp.File("node.mif")).find("Result Decimal(11,3)"), std::string::npos);
}

TEST(NWcreate, Locate3DMarksPointsWhoseIdentifiersDisagree) {
  for (bool reference : {false, true}) {
    // Each line gives the identifiers of a link's start and end. All links end at (5, 5), so the
    // second numbers are what is compared there: 17 and 17 agree, 17 and 18 do not. Three links
    // with 17, 18, 17 still give one point, not one per conflict. Lines may be fewer than links.
    struct Case {
      const char* ids;
      size_t points;
    } cases[] = {{"1 17\r\n2 17\r\n", 0}, {"1 17\r\n2 18\r\n", 1}, {"1 17\r\n2 18\r\n3 17\r\n", 1}, {"0 0\r\n0 0\r\n", 0}};
    for (const Case& c : cases) {
      qxtest::TempDir tmp;
      qxtest::WriteText(tmp.File("ids.txt"), c.ids);
      TQXnetBuilder net;
      bt::BuildOptions o;
      o.reference = reference;
      bt::Configure(net, tmp.Dir(), o);
      net.SetNodeIDFile("ids.txt");
      TNWMemorySource source({{0, 0, 5, 5}, {10, 0, 5, 5}, {10, 10, 5, 5}}, kCoordsys);
      // The last argument asks for the marking of such points alone, so the run returns before any
      // network is written.
      ASSERT_EQ(net.NWcreate(source, false, std::string(), true), 0) << c.ids;
      std::vector<std::string> symbols;
      const auto points = MifPoints(tmp.File("Node_3D.mif"), &symbols);
      ASSERT_EQ(points.size(), c.points) << c.ids;
      if (c.points == 1) {
        EXPECT_EQ(points[0], std::make_pair(5.0, 5.0));
        EXPECT_EQ(symbols[0], "Symbol(33,16776960,12)");
      }
      // No network file and no report.
      EXPECT_EQ(bt::FileNames(tmp.Dir()), (std::vector<std::string>{"Node_3D.mid", "Node_3D.mif", "ids.txt"}));
    }
  }
  qxtest::TempDir tmp;
  TQXnetBuilder net;
  net.SetDirectory(tmp.Dir());
  net.SetNodeIDFile("missing.txt");
  TNWMemorySource source({{0, 0, 5, 5}});
  // In this mode the identifier file is required: a missing one ends the call with -32, unlike a
  // missing level file, which is only reported.
  EXPECT_EQ(net.NWcreate(source, false, std::string(), true), -32);
}

TEST(NWcreate, FormatWithoutAReaderFails) {
  qxtest::TempDir tmp;
  TQXnetBuilder net;
  net.SetDirectory(tmp.Dir());
  // Formats are chosen by number. One without a reader fails before any source is read, but the
  // report is still written and names the format.
  EXPECT_EQ(net.NWcreate(7, "roads", false, std::string(), false), -32);
  EXPECT_TRUE(Has(ReportLines(tmp.Dir()), "Error: No reader for source format 7"));
}
