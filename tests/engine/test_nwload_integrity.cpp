// The loader against the faults that stale, foreign and damaged files bring into a network folder:
// one row per fault, each refused with its result code and a reason that names the file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/qxmain2.h"
#include "engine/qxnetwriter.h"
#include "engine/qxpublish.h"
#include "optional_fixture.h"
#include "qxtest.h"

using namespace qx;
namespace nw = qx::netwriter;

namespace {

// A 3 x 3 grid of streets with a bend in every horizontal one.
qxfix::Lines Grid(double dx = 0) {
  // Nine horizontal and nine vertical links, 18 in all. The last is vertical and straight, so it
  // has no inner points of its own. dx moves the whole grid along x without changing any count.
  qxfix::Lines lines;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      lines.push_back({dx + i, double(j), dx + i + 0.5, j + 0.1, dx + i + 1.0, double(j)});
      lines.push_back({dx + i, double(j), dx + i, j + 1.0});
    }
  return lines;
}

// One row of the table. damage runs on a folder that has just loaded without error, and step then
// runs on a new object. A null reason means that only the code is compared.
struct Fault {
  const char* name;
  // Damages the folder (written plain, in km, with its spatial index).
  std::function<void(const std::string& dir, const nw::Network& net)> damage;
  // The step that must refuse, its result code, and the words its reason must hold.
  std::function<int32_t(TQXnetBase&)> step;
  int32_t code;
  const char* reason;
};

// Overwrites bytes in place and keeps the file's length, so a size check cannot be what notices
// the damage. The range is asserted first, because memcpy would otherwise write past the buffer.
void Patch(const std::string& path, size_t offset, const void* bytes, size_t count) {
  auto b = qxtest::ReadBytes(path);
  ASSERT_LE(offset + count, b.size());
  std::memcpy(b.data() + offset, bytes, count);
  qxtest::WriteBytes(path, b);
}

// In coord.bin node n has its x at byte 16 * (n - 1) and its y 8 bytes later, so offset 24 is the
// y of node 2.
void PutDouble(const std::string& path, size_t offset, double v) { Patch(path, offset, &v, 8); }

// A plain per-link file one record longer than the network's links: the file of another network.
void OneRecordMore(const std::string& path, size_t recordBytes) {
  // The extra record is zero bytes at the end. The records before it stay valid, which leaves the
  // size as the only sign.
  auto b = qxtest::ReadBytes(path);
  b.insert(b.end(), recordBytes, 0);
  qxtest::WriteBytes(path, b);
}

int32_t Load(TQXnetBase& n) { return n.NWload(); }

}  // namespace

TEST(NWloadIntegrity, EachFaultIsRefusedWithItsCodeAndNamesItsFile) {
  const Fault faults[] = {
      {"a negated slot in node.bin (a link made one-way without attributes)",
       [](const std::string& dir, const nw::Network&) {
         auto b = qxtest::ReadBytes(dir + "node.bin");
         const int32_t V = qxtest::Get<int32_t>(b, 244);
         // The slots follow the highest valency at byte 244 and its V counts, so the first one is
         // at 248 + 4V. V is read from the file to keep this right if the grid changes.
         const size_t first = 244 + 4 + 4 * static_cast<size_t>(V);
         // The value still names the right link and only the sign is wrong. Signs come from the
         // attributes, so node.bin itself may not hold one.
         qxtest::Put<int32_t>(b, first, -qxtest::Get<int32_t>(b, first));
         qxtest::WriteBytes(dir + "node.bin", b);
       },
       Load, err::LoadFailed, "node.bin"},
      {"x coordinates of +-1.5e308",
       [](const std::string& dir, const nw::Network&) {
         // Both values are finite, but their difference of 3e308 is beyond the range of a double,
         // so the width of the box would overflow to infinity. A test for finite values alone
         // would let them pass.
         PutDouble(dir + "coord.bin", 0, 1.5e308);
         PutDouble(dir + "coord.bin", 16, -1.5e308);
       },
       Load, err::LoadFailed, "coord.bin: node 1 has x"},
      {"a coordinate that is not a number",
       [](const std::string& dir, const nw::Network&) {
         PutDouble(dir + "coord.bin", 24, std::numeric_limits<double>::quiet_NaN());
       },
       Load, err::LoadFailed, "coord.bin: node 2 has y"},
      {"an infinite coordinate",
       [](const std::string& dir, const nw::Network&) {
         PutDouble(dir + "coord.bin", 32, -std::numeric_limits<double>::infinity());
       },
       Load, err::LoadFailed, "coord.bin: node 3 has x"},
      {"a longitude of 200 in a longitude/latitude folder",
       [](const std::string& dir, const nw::Network& net) {
         nw::Network ll = net;
         // The folder is written again with a longitude/latitude text, and the coordinate is
         // changed only afterwards, so the writer sees valid values.
         ll.coordsys = "CoordSys Earth Projection 1, 104";
         ASSERT_EQ(nw::WriteCoreFiles(dir, ll, {}), 0);
         PutDouble(dir + "coord.bin", 0, 200);
       },
       [](TQXnetBase& n) {
         // Replaces the XYKm that the loop has set. It has to come before NWload, because the
         // limits for longitude and latitude depend on it.
         n.SetCoord(LatLong);
         return n.NWload();
       },
       err::LoadFailed, "no longitude or latitude"},
      {"a latitude of -90.5 in a longitude/latitude folder",
       [](const std::string& dir, const nw::Network& net) {
         nw::Network ll = net;
         ll.coordsys = "CoordSys Earth Projection 1, 104";
         ASSERT_EQ(nw::WriteCoreFiles(dir, ll, {}), 0);
         // Half a degree past the pole: an ordinary finite number that only the latitude limit can
         // refuse.
         PutDouble(dir + "coord.bin", 8, -90.5);
       },
       [](TQXnetBase& n) {
         n.SetCoord(LatLong);
         return n.NWload();
       },
       err::LoadFailed, "has y = -90.5"},
      {"coord.bin of another network (one node more)",
       [](const std::string& dir, const nw::Network&) { OneRecordMore(dir + "coord.bin", 16); }, Load,
       err::LoadFailed, "coord.bin: its size"},
      {"the spatial index of a shifted copy of the network (same counts, another place)",
       [](const std::string& dir, const nw::Network&) {
         qxtest::TempDir other;
         // Shifted by 50, the copy has the same links and nodes, so the counts agree and only the
         // position of the box gives it away.
         auto net = nw::NumberFromPolylines(Grid(50), nw::AirLength(XYKm));
         ASSERT_EQ(nw::WriteCoreFiles(other.Dir(), net, {}), 0);
         ASSERT_EQ(nw::WriteSpatialIndex(other.Dir(), net, 2), 0);
         qxtest::WriteBytes(dir + "spatialindex.bin", qxtest::ReadBytes(other.File("spatialindex.bin")));
       },
       Load, err::LoadFailed, "spatialindex.bin: node 1 lies outside its box"},
      {"the spatial index of a smaller network in the same place",
       [](const std::string& dir, const nw::Network&) {
         qxtest::TempDir other;
         qxfix::Lines lines = Grid();
         // Drops links 17 and 18. Other streets still reach x = 3 and y = 3, so the box is
         // unchanged and the test that catches the shifted copy cannot catch this one.
         lines.pop_back();
         lines.pop_back();
         auto net = nw::NumberFromPolylines(lines, nw::AirLength(XYKm));
         ASSERT_EQ(nw::WriteCoreFiles(other.Dir(), net, {}), 0);
         ASSERT_EQ(nw::WriteSpatialIndex(other.Dir(), net, 2), 0);
         qxtest::WriteBytes(dir + "spatialindex.bin", qxtest::ReadBytes(other.File("spatialindex.bin")));
       },
       Load, err::LoadFailed, "spatialindex.bin"},
      {"points appended to coord3.bin (the last link's shape grows)",
       [](const std::string& dir, const nw::Network&) {
         auto b = qxtest::ReadBytes(dir + "coord3.bin");
         // coord3.bin stores only where each shape starts, so the last shape runs to the end of
         // the file and takes in whatever is appended: here one point at (100, 100).
         for (double v : {100.0, 100.0}) qxtest::Append(b, v);
         qxtest::WriteBytes(dir + "coord3.bin", b);
       },
       Load, err::LoadFailed, "coord3.bin: the shape of link 18, the last, holds points that are not its own"},
      {"points appended to coord3.bin after a skipped last object",
       [](const std::string& dir, const nw::Network&) {
         qxfix::Lines lines = Grid();
         // An empty line becomes link 19, a skipped object. The last link then has no shape at
         // all, and the appended point would become its shape.
         lines.push_back({});
         auto net = nw::NumberFromPolylines(lines, nw::AirLength(XYKm));
         ASSERT_EQ(nw::WriteCoreFiles(dir, net, {}), 0);
         // Written again because the index from the fixture was made for 18 links.
         ASSERT_EQ(nw::WriteSpatialIndex(dir, net, 2), 0);
         {
           TQXnetBase n;
           n.SetDirectory(dir);
           n.SetCoord(XYKm);
           // The folder with a skipped last link has to load as it is. Otherwise the refusal below
           // could come from the skipped link and not from the appended point.
           ASSERT_EQ(n.NWload(), 0) << n.LastLoadError();
         }
         auto b = qxtest::ReadBytes(dir + "coord3.bin");
         for (double v : {1.0, 1.0}) qxtest::Append(b, v);
         qxtest::WriteBytes(dir + "coord3.bin", b);
       },
       Load, err::LoadFailed, "coord3.bin: the shape of link 19"},
      {"attribute.bin of another network",
       [](const std::string& dir, const nw::Network& net) {
         ASSERT_EQ(nw::WriteAttributes(dir, std::vector<uint16_t>(net.LinkCount(), 0x200)), 0);
         // The file is first written correctly and then lengthened by one 2-byte record, so
         // nothing but its size is wrong.
         OneRecordMore(dir + "attribute.bin", 2);
       },
       [](TQXnetBase& n) {
         const int32_t r = n.NWload();
         // A failed core load is passed on, so the attributes are read only with a network in
         // place. The steps below follow the same pattern.
         return r != 0 ? r : n.AttributeLoad(true);
       },
       err::LoadFailed, nullptr},
      {"hierarchy.bin of another network",
       [](const std::string& dir, const nw::Network& net) {
         ASSERT_EQ(nw::WriteHierarchy(dir, std::vector<uint8_t>(net.LinkCount(), 1)), 0);
         OneRecordMore(dir + "hierarchy.bin", 1);
       },
       [](TQXnetBase& n) {
         const int32_t r = n.NWload();
         return r != 0 ? r : n.hierarchyload();
       },
       err::LoadFailed, nullptr},
      {"limit1.bin of another network",
       [](const std::string& dir, const nw::Network& net) {
         ASSERT_EQ(nw::WriteLimit(dir, 1, std::vector<uint8_t>(net.LinkCount(), 30)), 0);
         OneRecordMore(dir + "limit1.bin", 1);
       },
       [](TQXnetBase& n) {
         const int32_t r = n.NWload();
         return r != 0 ? r : n.LimitLoad(1, 1);
       },
       err::LimitFileSize, nullptr},
      {"a road-name pair of another network",
       [](const std::string& dir, const nw::Network& net) {
         // The file pair is complete in itself and has one name more than the network has links,
         // so the fault shows only against the loaded network.
         ASSERT_EQ(nw::WriteRoadNames(dir, 1, std::vector<std::string>(net.LinkCount() + 1, "Main")), 0);
       },
       [](TQXnetBase& n) {
         const int32_t r = n.NWload();
         return r != 0 ? r : n.RoadFileOpen(1, true);
       },
       err::RecordCount, nullptr},
      {"index.bin of another network",
       [](const std::string& dir, const nw::Network& net) {
         std::vector<int32_t> keys(net.LinkCount() + 1);
         // Distinct rising keys from 100 on, so that duplicates or disorder cannot be the reason
         // for the refusal.
         for (size_t k = 0; k < keys.size(); ++k) keys[k] = static_cast<int32_t>(k + 100);
         ASSERT_EQ(nw::WriteExternIdsInteger(dir, keys), 0);
       },
       [](TQXnetBase& n) {
         const int32_t r = n.NWload();
         return r != 0 ? r : n.externIDopen(true);
       },
       err::LoadFailed, nullptr},
      {"a key that does not fit the folder",
       [](const std::string& dir, const nw::Network& net) { ASSERT_EQ(nw::WriteCoreFiles(dir, net, {.key = 12345}), 0); },
       [](TQXnetBase& n) {
         // Set before the load, since a loaded network keeps its key.
         n.SetEncryptionKey(54321);
         return n.NWload();
       },
       err::LoadFailed, "the key 54321 does not fit this folder"},
      {"a keyed folder loaded without its key",
       [](const std::string& dir, const nw::Network& net) { ASSERT_EQ(nw::WriteCoreFiles(dir, net, {.key = 12345}), 0); },
       Load, err::LoadFailed, "the folder is keyed and no key was given"},
      {"a publish that a stopped build left and that cannot be finished",
       [](const std::string& dir, const nw::Network&) {
         // The record announces a move into node.bin from a file that this case does not write.
         // The loader has to stop here even though node.bin itself is intact.
         qxtest::WriteText(dir + publish::kRecordFile, "QX network publish 1\nmove\tnode.bin.~9_1\tnode.bin\n");
       },
       Load, err::LoadFailed, "interrupted build"},
  };
  for (const Fault& f : faults) {
    // Adds the fault's name to failure messages, including those from assertions inside the
    // helpers and lambdas.
    SCOPED_TRACE(f.name);
    // A new folder per fault, so that one row's damage cannot reach the next.
    qxfix::Folder folder;
    qxfix::Write(folder, Grid(), XYKm, 0, 2);
    // A fatal assertion inside a helper ends only that helper. Without this check the test would
    // go on with a half-written folder.
    if (HasFatalFailure()) return;
    {
      // The undamaged folder loads with every file.
      TQXnetBase n;
      n.SetDirectory(folder.dir.Dir());
      n.SetCoord(XYKm);
      // Loading before the damage shows that the later refusal comes from the damage and not from
      // the fixture.
      ASSERT_EQ(n.NWload(), 0) << n.LastLoadError();
      ASSERT_TRUE(n.SpatialIndexLoaded());
    }
    f.damage(folder.dir.Dir(), folder.net);
    if (HasFatalFailure()) return;
    // A new object, so that nothing from the successful load above can influence the result.
    TQXnetBase n;
    n.SetDirectory(folder.dir.Dir());
    n.SetCoord(XYKm);
    EXPECT_EQ(f.step(n), f.code);
    if (f.reason) EXPECT_NE(n.LastLoadError().find(f.reason), std::string::npos) << n.LastLoadError();
  }
}

TEST(NWloadIntegrity, AMissingCoreFileIsNamed) {
  qxtest::TempDir empty;
  TQXnetBase n;
  n.SetDirectory(empty.Dir());
  EXPECT_EQ(n.NWload(), err::LoadFailed);
  // The message is compared as a whole, with the directory in front, so a user can see which
  // folder was meant.
  EXPECT_EQ(n.LastLoadError(), empty.Dir() + "node.bin is missing");
  qxfix::Folder folder;
  qxfix::Write(folder, Grid(), XYKm, 0, 2);
  n.SetDirectory(folder.dir.Dir());
  ASSERT_EQ(n.NWload(), 0);
  // The same object is used again: a successful load clears the reason left by the failed one.
  EXPECT_EQ(n.LastLoadError(), "");
}
