// QX_NETCALC's layers, tours, network centres and districts over TCP. The reference is the
// engine's own calculator in this process, bound to the same network folder and given the same
// calls in the same order: the answers must be equal value for value and type for type, and the
// files fetched with GetFile equal the engine's own layer written locally under the same name.
// On Linux, GDAL's ogrinfo, an independent reader, reads every fetched file set back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "engine/qxcalc.h"
#include "engine/qxnetwriter.h"
#include "gis/qxgiswriter.h"
#include "gis/qxmitabapi.h"
#include "server/qxconfig.h"
#include "server/qxdmmain.h"
#include "server/qxnets.h"
#include "server/qxsvcframe.h"
#include "service_fixture.h"
#ifndef _WIN32
#include "qxtest_ogr.h"
#endif

namespace qxsvc {
namespace {

constexpr const char* kCalc = "QX_NETCALC";
constexpr const char* kBase = "QX_NETBASE";
constexpr int32_t kHuge = std::numeric_limits<int32_t>::max();

TVariant B(bool v) { return TVariant(v); }
TVariant I8(int v) { return TVariant(static_cast<int8_t>(v)); }
TVariant U8(int v) { return TVariant(static_cast<uint8_t>(v)); }

// The file sets of GetFile, in the order it returns them.
struct FileSet {
  TGISFormat format;
  const char* label;
  std::vector<std::string> extensions;
  const char* readExtension;  // the file ogrinfo opens
};

const std::vector<FileSet>& FileSets() {
  static const std::vector<FileSet> sets = {
      {gf_MIF, "MIF", {"mif", "mid"}, "mif"},
      {gf_SHP, "SHP", {"shp", "shx", "dbf"}, "shp"},
      {gf_MITAB, "TAB", {"tab", "map", "id", "dat"}, "tab"},
      {gf_GML2, "GML", {"xml", "xsd"}, "xml"},
      {gf_KML2, "KML", {"kml"}, "kml"},
  };
  return sets;
}

const FileSet& SetOf(TGISFormat f) {
  for (const FileSet& s : FileSets())
    if (s.format == f) return s;
  throw std::logic_error("no file set");
}

// The value of the output-name counter in a name "QX_<time stamp>_<ten letters>".
int64_t NameCounter(const std::string& name) {
  EXPECT_GE(name.size(), 10u) << name;
  int64_t v = 0;
  for (char c : name.substr(name.size() - 10)) {
    EXPECT_TRUE(c >= 'A' && c <= 'Z') << name;
    v = v * 26 + (c - 'A');
  }
  return v;
}

// Network 1 gets road names, so that route lists can give driving directions.
TServerOptions WithRoadNames() {
  TServerOptions o;
  o.extraIni = "[Net1]\nRoadFileID1=1\n";
  o.beforeStart = [](TServiceServer& s) {
    std::vector<std::string> names(static_cast<size_t>(s.Reference(1).LinkMax()));
    for (size_t k = 0; k < names.size(); ++k) names[k] = "Road " + std::to_string(k % 7);
    std::string error;
    EXPECT_EQ(netwriter::WriteRoadNames(s.NetFolder(1), 1, names, 0, &error), 0) << error;
    return std::string();
  };
  return o;
}

class NetCalcTest : public ::testing::Test {
 protected:
  NetCalcTest() : server_(WithRoadNames()), client_(server_.Connect()) {
    // Network 1 loaded from its folder as the server loads it (the folder has gained its spatial
    // index and road names since the fixture's own copy was loaded).
    const TQXConfiguration& c = *GetConfigurations(server_.Dm().Server()).Net(0);
    net_.SetCoord(static_cast<TCoordinate>(c.Coord));
    net_.SetCoordinateWindow(c.CoordinateWindow);
    net_.SetUnits(static_cast<TUnit>(c.Unit));
    net_.SetDirectory(c.Path);
    EXPECT_EQ(net_.NWload(), 0);
    net_.SetMode(c.Mode);
    for (int k = 0; k < 32; ++k) net_.SetSpeed(static_cast<int16_t>(k), static_cast<float>(c.Speed(k)));
    EXPECT_EQ(net_.AttributeLoad(c.UseOneWay), 0);
    EXPECT_EQ(net_.RoadFileOpen(1, false), 0);
    // The state a new client state starts in: network 1, fastest, the pool's optimum weight.
    calc_.SetNet(&Net());
    calc_.SetFastest();
    calc_.SetAlpha(static_cast<float>(server_.Dm().Nets().Alpha(0)));
  }

  TQXnetBase& Net() { return net_; }
  TVariant Call(const char* request, const TVariantArray& args = {}) { return client_->Call(kCalc, request, args); }

  // Nodes that every other of them reaches and is reached from (one-ways leave some out).
  std::vector<int32_t> Stops(size_t want) {
    TQXcalc c;
    c.SetNet(&Net());
    c.SetFastest();
    std::vector<int32_t> stops;
    for (int32_t n = 1; n <= Net().NodeMax() && stops.size() < want; n += 3) {
      bool ok = true;
      for (int32_t s : stops) ok = ok && c.Route(s, n) > 0 && c.Route(n, s) > 0;
      if (ok) stops.push_back(n);
    }
    EXPECT_EQ(stops.size(), want);
    return stops;
  }

  // A link between two stops, for the requests that start from a position.
  int32_t LinkAt(int32_t node) {
    for (int32_t l = 1; l <= Net().LinkMax(); ++l)
      if (Net().Link2FromNode(l) == node || Net().Link2ToNode(l) == node) return l;
    ADD_FAILURE() << "no link at node " << node;
    return 1;
  }

  // The largest cost a search from `node` reaches.
  float Reach(int32_t node) {
    TQXcalc c;
    c.SetNet(&Net());
    c.SetFastest();
    c.SetAlpha(calc_.Alpha());
    EXPECT_EQ(c.IsoCost(node, 0), 0);
    float most = 0;
    for (int32_t n = 1; n <= Net().NodeMax(); ++n)
      if (c.GetNodeCost(n) < 1e30f) most = std::max(most, c.GetNodeCost(n));
    return most;
  }

  // Node list 1.. := stops, location list 1.. := a position beside each stop, on both sides.
  void FillLists(const std::vector<int32_t>& stops) {
    for (size_t k = 0; k < stops.size(); ++k) {
      const int32_t i = static_cast<int32_t>(k + 1);
      ASSERT_EQ(Call("NodeListSet", {I(i), I(stops[k])}), I(calc_.NodeListSet(i, stops[k])));
      ASSERT_EQ(calc_.NodeListGet(i), stops[k]);
      const int32_t link = LinkAt(stops[k]);
      ASSERT_EQ(Call("LocationListSet", {I(i), I(link), D(0.5)}), I(calc_.LocationListSet(i, link, 0.5)));
    }
  }

  TServiceServer server_;
  std::unique_ptr<TClient> client_;
  TQXnetBase net_;
  TQXcalc calc_;
};

// What the engine answers for one request: its result code and the elements between the code
// and the output (RouteList's distance and time).
struct EngineAnswer {
  int32_t code = 0;
  TVariantArray middle;
};
using EngineCall = std::function<EngineAnswer(TQXcalc&, const std::string&, const TVariantArray&)>;

struct GISCase {
  const char* request;
  TVariantArray good;  // a calculation that succeeds
  TVariantArray bad;   // one that fails
  EngineCall engine;   // the same calculation on the engine's calculator, from the same arguments
  std::set<std::string> geometries;  // the kinds of geometry the layer may hold (WKT words)
};

int32_t Int(const TVariantArray& a, size_t k) { return a.at(k).AsInteger(); }
double Dbl(const TVariantArray& a, size_t k) { return a.at(k).AsDouble(); }
bool Bool(const TVariantArray& a, size_t k) { return a.at(k).AsBoolean(); }
EngineAnswer Code(int32_t code) { return {code, {}}; }

// The writers are deterministic but for the day of writing in a dBASE table's header (bytes 1
// to 3), which the two sides may see change between their writes.
TBytes WithoutDate(const std::string& extension, TBytes bytes) {
  if ((extension == "dbf" || extension == "dat") && bytes.size() >= 4) bytes[1] = bytes[2] = bytes[3] = 0;
  return bytes;
}

#ifndef _WIN32
// ogrinfo's listing of every layer and feature of a file, without the line naming the file.
std::string OgrListing(const std::string& file) {
  return qxtest::RunCommand("ogrinfo -ro -al -q '" + file + "' 2>&1");
}

size_t Occurrences(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

// The geometry kinds of a listing: the first word of every WKT line.
std::set<std::string> GeometryKinds(const std::string& listing) {
  std::set<std::string> kinds;
  for (const char* kind : {"POINT", "LINESTRING", "POLYGON", "MULTIPOINT", "MULTILINESTRING", "MULTIPOLYGON"}) {
    for (const char* z : {" (", " Z ("})  // KML carries a height
      if (listing.find(std::string("  ") + kind + z) != std::string::npos) kinds.insert(kind);
  }
  return kinds;
}
#endif

// Every request with GIS output, as an array and in every format GetFile carries, succeeding and
// failing: the answer equals the engine's own; the files are the engine's own and GDAL reads them
// as the same layer; only file output advances the output-name counter.
TEST_F(NetCalcTest, GISOutputAsArrayAndAsFilesEqualsTheEngine) {
#ifndef _WIN32
  const bool ogr = qxtest::HaveOgrInfo();
  if (!ogr && std::getenv("CI")) FAIL() << "ogrinfo is missing";
  // The TAB library sits beside the test program, as beside an installed server.
  ASSERT_EQ(MITABStatus(), mitabstatus::Bound);
#endif
  const bool tab = MITABStatus() == mitabstatus::Bound;

  const std::vector<int32_t> stops = Stops(4);
  ASSERT_EQ(stops.size(), 4u);
  FillLists(stops);
  const float reach = Reach(stops[0]);
  ASSERT_GT(reach, 0.0f);
  for (const double step : {reach * 0.3, reach * 0.6}) {
    EXPECT_EQ(Call("StepsAdd", {D(step)}), B(true));
    calc_.StepsAdd(step);
  }
  EXPECT_EQ(Call("ExtraVarCreate"), I(calc_.ExtraVarCreate()));
  const int32_t link = LinkAt(stops[1]);
  const double buffer = 0.3;
  const double maxcost = reach * 0.5;

  double distance = 0, time = 0;
  auto routeList = [&](TQXcalc& c, const std::string& f, const TVariantArray& a) {
    distance = time = 0;
    const int32_t code = c.RouteList(f, Int(a, 0), Int(a, 1), Int(a, 2), Int(a, 3), Dbl(a, 4), a.at(5).AsDateTime(),
                                     Int(a, 6), Bool(a, 7), Int(a, 8), distance, time);
    return EngineAnswer{code, {D(distance), D(time)}};
  };
  const TVariant noon = TVariant::DateTime(EncodeDateTime(2024, 3, 1, 12));
  const std::set<std::string> lines = {"LINESTRING", "MULTILINESTRING"};
  const std::set<std::string> polygons = {"POLYGON", "MULTIPOLYGON"};
  const TVariant zero = D(0);
  const std::vector<GISCase> cases = {
      {"IsoLink2", {I(2)}, {I(0)},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) { return Code(c.IsoLink2(f, false, Int(a, 0))); },
       lines},
      {"IsoLink2Dyn", {I(link), D(0.4)}, {I(0), D(0.4)},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) {
         return Code(c.IsoLink2Dyn(f, false, Int(a, 0), Dbl(a, 1)));
       },
       lines},
      {"IsoLink4", {I(3)}, {I(0)},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) { return Code(c.IsoLink4(f, Int(a, 0))); },
       lines},
      {"IsoPoly1new", {I(stops[0]), B(true), D(0)}, {I(0), B(true), D(0)},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) {
         return Code(c.IsoPoly1new(f, Int(a, 0), Bool(a, 1), a.at(2).AsSingle()));
       },
       polygons},
      {"IsoPoly2", {I(2), B(false), zero, zero, zero, zero}, {I(0), B(false), zero, zero, zero, zero},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) {
         return Code(c.IsoPoly2(f, Int(a, 0), Bool(a, 1), Dbl(a, 2), Dbl(a, 3), Dbl(a, 4), Dbl(a, 5)));
       },
       polygons},
      {"IsoPoly2Fast", {I(1), B(true), D(buffer)}, {I(0), B(true), D(buffer)},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) {
         return Code(c.IsoPoly2Fast(f, Int(a, 0), Bool(a, 1), Dbl(a, 2)));
       },
       polygons},
      {"IsoPoly2Dyn", {I(link), D(0.4), B(true), zero, zero, zero, zero}, {I(0), D(0.4), B(true), zero, zero, zero, zero},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) {
         return Code(c.IsoPoly2Dyn(f, Int(a, 0), Dbl(a, 1), Bool(a, 2), Dbl(a, 3), Dbl(a, 4), Dbl(a, 5), Dbl(a, 6)));
       },
       polygons},
      {"IsoPoly2DynFast", {I(link), D(0.6), B(false), D(buffer)}, {I(0), D(0.6), B(false), D(buffer)},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) {
         return Code(c.IsoPoly2DynFast(f, Int(a, 0), Dbl(a, 1), Bool(a, 2), Dbl(a, 3)));
       },
       polygons},
      {"IsoPoly3", {D(maxcost), I(3), I(0), zero, zero, zero, zero}, {D(maxcost), I(0), I(0), zero, zero, zero, zero},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) {
         return Code(c.IsoPoly3(f, a.at(0).AsSingle(), Int(a, 1), Int(a, 2), Dbl(a, 3), Dbl(a, 4), Dbl(a, 5), Dbl(a, 6)));
       },
       polygons},
      {"IsoPoly4", {D(maxcost), I(3), zero, zero, zero, zero}, {D(maxcost), I(0), zero, zero, zero, zero},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) {
         return Code(c.IsoPoly4(f, a.at(0).AsSingle(), Int(a, 1), Dbl(a, 2), Dbl(a, 3), Dbl(a, 4), Dbl(a, 5)));
       },
       polygons},
      // Driving directions through the stops in list order, and one line per link of a round trip.
      {"RouteList", {I(3), I(1), I(4), I(3), D(0), noon, I(2), B(false), I(1)},
       {I(3), I(1), I(1), I(3), D(0), noon, I(2), B(false), I(1)}, routeList, lines},
      {"RouteList", {I(1), I(2), I(3), I(4), D(0), noon, I(0), B(false), I(0)},
       {I(1), I(2), I(3), I(3), D(0), noon, I(0), B(false), I(0)}, routeList, lines},
  };

  qxtest::TempDir local, fetched;
  std::map<size_t, int32_t> features;  // records of each case's array output
  // The counter before the first request, from an upload's name (which takes one step of it).
  const TVariant upload = client_->Call(kBase, "PutFile", {S("txt"), TVariant(TBytes{1})});
  ASSERT_TRUE(upload.IsString());
  int64_t lastCounter = NameCounter(upload.StringRef().substr(0, upload.StringRef().size() - 4));
  int64_t fileCallsSince = 0;
  for (const TGISFormat format : {gf_Array, gf_MIF, gf_SHP, gf_MITAB, gf_GML2, gf_KML2}) {
    EXPECT_EQ(Call("GISFormat", {I(format)}), I8(format));
    calc_.SetGISFormat(format);
    for (size_t k = 0; k < cases.size(); ++k) {
      const GISCase& c = cases[k];
      for (const bool good : {true, false}) {
        SCOPED_TRACE(std::string(c.request) + " #" + std::to_string(k) + " format " + std::to_string(format) +
                     (good ? " succeeding" : " failing"));
        const TVariantArray& args = good ? c.good : c.bad;
        const TVariant answer = Call(c.request, args);
        ASSERT_TRUE(answer.IsArray()) << answer.Describe();
        // Route lists carry their distance and time between the code and the output.
        ASSERT_EQ(answer.Count(), std::string(c.request) == "RouteList" ? 4u : 2u);
        if (format == gf_Array) {
          const EngineAnswer e = c.engine(calc_, std::string(), args);
          TVariantArray expected = {I(e.code)};
          expected.insert(expected.end(), e.middle.begin(), e.middle.end());
          expected.push_back(e.code >= 0 ? GISArrayResult(calc_.GISArray()) : TVariant::Null());
          EXPECT_EQ(answer, TVariant(expected));
          if (good) {
            ASSERT_GE(e.code, 0);
            EXPECT_GT(calc_.GISArray().Count, 0);
            features[k] = calc_.GISArray().Count;
          } else {
            EXPECT_LT(e.code, 0);
          }
          continue;
        }
        ++fileCallsSince;
        const TVariant& output = answer[answer.Count() - 1];
        ASSERT_TRUE(output.IsString()) << answer.Describe();
        const std::string name = good ? output.StringRef() : "failed";
        const EngineAnswer e = c.engine(calc_, local.Dir() + name, args);
        TVariantArray expected = {I(e.code)};
        expected.insert(expected.end(), e.middle.begin(), e.middle.end());
        expected.push_back(S(good ? name : ""));
        EXPECT_EQ(answer, TVariant(expected));
        if (!good) {
          EXPECT_LT(e.code, 0);
          continue;
        }
        ASSERT_GE(e.code, 0);
        const int64_t counter = NameCounter(name);
        EXPECT_EQ(counter, lastCounter + fileCallsSince) << name;
        lastCounter = counter;
        fileCallsSince = 0;

        // Without the TAB library both sides write MIF/MID instead.
        const FileSet& set = SetOf(format == gf_MITAB && !tab ? gf_MIF : format);
        const TVariant files = client_->Call(kBase, "GetFile", {I(set.format), S(name)});
        ASSERT_EQ(files.Count(), set.extensions.size());
        for (size_t i = 0; i < set.extensions.size(); ++i) {
          const std::string file = name + "." + set.extensions[i];
          ASSERT_TRUE(files[i].IsBytes()) << file;
          qxtest::WriteBytes(fetched.File(file), files[i].BytesRef());
          EXPECT_EQ(WithoutDate(set.extensions[i], files[i].BytesRef()),
                    WithoutDate(set.extensions[i], qxtest::ReadBytes(local.File(file))))
              << file;
        }
#ifndef _WIN32
        if (ogr) {
          const std::string main = name + "." + set.readExtension;
          const std::string listing = OgrListing(fetched.File(main));
          EXPECT_EQ(listing.find("ERROR"), std::string::npos) << listing;
          EXPECT_EQ(listing, OgrListing(local.File(main)));
          EXPECT_EQ(Occurrences(listing, "OGRFeature("), static_cast<size_t>(features[k])) << listing;
          const std::set<std::string> kinds = GeometryKinds(listing);
          EXPECT_FALSE(kinds.empty()) << listing;
          for (const std::string& kind : kinds) EXPECT_TRUE(c.geometries.count(kind)) << kind << "\n" << listing;
        }
#endif
      }
    }
  }
}

}  // namespace
}  // namespace qxsvc
