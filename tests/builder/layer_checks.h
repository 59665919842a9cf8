// Builds of real road layers (the Monaco sample of the repository and the shared OSM layers) in
// their three formats, and what the tests compare: the core files, the topology of TAB builds
// within the TAB quantum, and the per-link files read back through the engine.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "builder/qxcoordsys.h"
#include "builder/qxdatfile.h"
#include "builder/qxextract.h"
#include "engine/qxmain2.h"
#include "builder/qxnwcreate.h"
#include "qxtest.h"
#include "source_fixtures.h"

namespace layers {

// Copies every file of `stem`.* from `from` to `to`.
inline void CopyLayer(const std::string& from, const std::string& stem, const std::string& to) {
  for (const auto& e : std::filesystem::directory_iterator(qxtest::PathOf(from))) {
    const std::string name = e.path().filename().string();
    if (name.rfind(stem + ".", 0) == 0) std::filesystem::copy_file(e.path(), qxtest::PathOf(to + name));
  }
}

// The CoordSys line of a MIF header.
inline std::string MifCoordsys(const std::string& mif) {
  const auto b = qxtest::ReadBytes(mif);
  const std::string text(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(b.size(), 4096)));
  const size_t at = text.find("CoordSys");
  return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
}

// Builds `dir` + stem from its source of extension "shp", "mif" or "tab" (latitude/longitude);
// shapefiles get the coordinate system `coordsys`.
inline int32_t Build(const std::string& dir, const std::string& stem, const std::string& ext,
                     const std::string& coordsys = std::string()) {
  qx::builder::TQXnetBuilder net;
  net.SetDirectory(dir);
  net.SetCoord(qx::LatLong);
  if (ext == "shp") return net.NWcreateSHP(stem, false, coordsys);
  if (ext == "mif") return net.NWcreateMIF(stem, false);
  return net.NWcreateTAB(stem, false);
}

// Column numbers of the layer's table (the same in every format of the shared layers).
struct Columns {
  int32_t osmId = 0, name = 0, attr = 0, hier = 0;
};
inline Columns ColumnsOf(const std::string& dbf) {
  qx::builder::TDatFile t;
  t.OpenForRead(dbf);
  return {t.FieldIndex("osm_id"), t.FieldIndex("name"), t.FieldIndex("attr"), t.FieldIndex("hier")};
}

// The per-link files from the layer's columns the way the front ends make them: from the table
// (.dbf, .dat) or, for a MIF layer, from columns extracted out of the .mid. MIF layers get no
// hierarchy (it is made only from tables).
inline void BuildPerLink(const std::string& dir, const std::string& stem, const std::string& ext, const Columns& c) {
  qx::builder::TQXnetBuilder net;
  net.SetDirectory(dir);
  if (ext == "mif") {
    const std::string mid = dir + stem + ".mid", tmp = dir + "~tmp.txt";
    ASSERT_EQ(qx::builder::ExtractColumns(c.attr, -1, mid, tmp), 0);
    ASSERT_EQ(net.AttributeCreate("~tmp.txt"), 0);
    ASSERT_EQ(qx::builder::ExtractColumns(c.name, -1, mid, tmp), 0);
    ASSERT_EQ(net.RoadNameCreate(1, tmp), 0);
    ASSERT_EQ(qx::builder::ExtractColumns(c.osmId, -1, mid, tmp), 0);
    ASSERT_EQ(net.ExternIDcreate(tmp), 0);
    qx::platform::RemoveFile(tmp);
    return;
  }
  const std::string table = dir + stem + (ext == "shp" ? ".dbf" : ".dat");
  ASSERT_EQ(net.AttributeCreateFromTable(table, "", c.attr), 0);
  ASSERT_EQ(net.HierarchyCreate(table, "HIER", 0, false), 0);
  ASSERT_EQ(net.RoadNameCreateFromTable(1, table, "", "", c.name, 0), 0);
  ASSERT_EQ(net.ExternIDcreateFromTable(table, "osm_id", 0), 0);
}

// What a link's source record says, and what the engine reads back.
struct LinkValues {
  int64_t osmId = 0;
  std::string name;  // " " for none
  int32_t attr = 0;
  int32_t hier = 0;  // 0: not compared
};

// Reads the per-link files of `dir` back through the engine and compares link k with want[k - 1]
// (an osm_id of 0 skips the link).
inline void ExpectReadBack(const std::string& dir, const std::map<int32_t, LinkValues>& want, bool hierarchy) {
  qx::TQXnetBase net;
  net.SetDirectory(dir);
  net.SetCoord(qx::LatLong);
  ASSERT_EQ(net.NWload(), 0);
  for (int16_t cls = 0; cls < 32; ++cls) net.SetSpeed(cls, 10.0f + cls);
  ASSERT_EQ(net.AttributeLoad(true), 0);
  if (hierarchy) {
    ASSERT_EQ(net.hierarchyload(), 0);
  }
  ASSERT_EQ(net.RoadFileOpen(1, true), 0);
  ASSERT_EQ(net.externIDopen(true), 0);
  const int32_t* adj = net.Adjacency();
  const int64_t* first = net.FirstSlot();
  auto signAt = [&](int32_t node, int32_t link) {
    for (int64_t s = first[node]; s < first[node + 1]; ++s)
      if (std::abs(adj[s]) == link) return adj[s] < 0 ? -1 : 1;
    return 0;
  };
  for (const auto& [k, v] : want) {
    SCOPED_TRACE("link " + std::to_string(k));
    std::string id;
    net.ExternIDfindID(k, id);
    EXPECT_EQ(id, std::to_string(v.osmId));
    const int32_t found = net.ExternIDfindIndex(std::to_string(v.osmId));
    ASSERT_GT(found, 0);
    net.ExternIDfindID(found, id);
    EXPECT_EQ(id, std::to_string(v.osmId));
    std::string name;
    ASSERT_EQ(net.RoadName1_Get(1, k, name), 0);
    EXPECT_EQ(name, v.name);
    if (hierarchy) {
      EXPECT_EQ(net.HierarchyLevels()[k], v.hier);
    }
    EXPECT_NEAR(net.GetLinkSpeed(k), 10.0 + (v.attr & 31), 1e-3);
    EXPECT_EQ(net.Roundabout(k), (v.attr & 0x800) != 0);
    const int32_t from = net.Link2FromNode(k), to = net.Link2ToNode(k);
    if (from != to) {
      EXPECT_EQ(signAt(to, k), (v.attr & 0x200) ? -1 : 1);
      EXPECT_EQ(signAt(from, k), (v.attr & 0x400) ? -1 : 1);
    }
  }
}

// Two builds of one layer have the same topology and their coordinates differ by at most
// `tolerance`: the same links, a one-to-one map between their nodes, the same shapes.
inline void ExpectSameTopology(const std::string& a, const std::string& b, double tolerance) {
  const fx::Loaded la = fx::Load(a, qx::LatLong), lb = fx::Load(b, qx::LatLong);
  ASSERT_EQ(la.result, 0);
  ASSERT_EQ(lb.result, 0);
  ASSERT_EQ(la.links, lb.links);
  ASSERT_EQ(la.nodes, lb.nodes);
  qx::TQXnetBase na, nb;
  for (auto [net, dir] : {std::pair{&na, a}, std::pair{&nb, b}}) {
    net->SetDirectory(dir);
    net->SetCoord(qx::LatLong);
    ASSERT_EQ(net->NWload(), 0);
  }
  std::map<int32_t, int32_t> ab, ba;
  auto pair = [&](int32_t x, int32_t y) {
    const auto [i, newA] = ab.emplace(x, y);
    const auto [j, newB] = ba.emplace(y, x);
    return i->second == y && j->second == x;
  };
  size_t mismatched = 0;
  for (int32_t k = 1; k <= la.links; ++k) {
    const auto& pa = la.polylines[static_cast<size_t>(k) - 1];
    const auto& pb = lb.polylines[static_cast<size_t>(k) - 1];
    if (pa.size() != pb.size()) {
      ++mismatched;
      continue;
    }
    for (size_t i = 0; i < pa.size(); ++i)
      if (std::fabs(pa[i] - pb[i]) > tolerance) ++mismatched;
    if (na.Link2FromNode(k) > 0 &&
        (!pair(na.Link2FromNode(k), nb.Link2FromNode(k)) || !pair(na.Link2ToNode(k), nb.Link2ToNode(k))))
      ++mismatched;
  }
  EXPECT_EQ(mismatched, 0u);
}

// One coordinate unit of a TAB layer: 1 / scale of its .map header.
inline double TabQuantum(const std::string& map) {
  qx::platform::ReadFile f;
  if (!f.Open(map)) return 0;
  const qx::builder::TMapCoordSys cs = qx::builder::ReadMapCoordSys(f);
  return std::max(1 / std::fabs(cs.XScale), 1 / std::fabs(cs.YScale));
}

}  // namespace layers
