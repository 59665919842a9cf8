// QX_NETCALC's layers, tours, network centres and districts over TCP. The reference is the
// engine's own calculator in this process, bound to the same network folder and given the same
// calls in the same order: the answers must be equal value for value and type for type, and the
// files fetched with GetFile equal the engine's own layer written locally under the same name.
// On Linux, GDAL's ogrinfo, an independent reader, reads every fetched file set back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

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
  std::vector<std::string> extensions;
  const char* readExtension;  // the file ogrinfo opens
};

const std::vector<FileSet>& FileSets() {
  static const std::vector<FileSet> sets = {
      {gf_MIF, {"mif", "mid"}, "mif"},
      {gf_SHP, {"shp", "shx", "dbf"}, "shp"},
      {gf_MITAB, {"tab", "map", "id", "dat"}, "tab"},
      {gf_GML2, {"xml", "xsd"}, "xml"},
      {gf_KML2, {"kml"}, "kml"},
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

  // A link at a stop, open both ways where there is one, for the requests that start from a
  // position (a position on a one-way link may have no way back).
  int32_t LinkAt(int32_t node) {
    for (const bool anyLink : {false, true})
      for (int32_t l = 1; l <= Net().LinkMax(); ++l)
        if ((Net().Link2FromNode(l) == node || Net().Link2ToNode(l) == node) &&
            (anyLink || Net().GetOpenStatus(l) == 0))
          return l;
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
  TVariantArray good;                // a calculation that succeeds
  TVariantArray bad;                 // one that fails
  EngineCall engine;                 // the same calculation on the engine's calculator, from the same arguments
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
std::string OgrListing(const std::string& file) { return qxtest::RunCommand("ogrinfo -ro -al -q '" + file + "' 2>&1"); }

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
      {"IsoLink2",
       {I(2)},
       {I(0)},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) { return Code(c.IsoLink2(f, false, Int(a, 0))); },
       lines},
      {"IsoLink2Dyn",
       {I(link), D(0.4)},
       {I(0), D(0.4)},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) {
         return Code(c.IsoLink2Dyn(f, false, Int(a, 0), Dbl(a, 1)));
       },
       lines},
      {"IsoLink4",
       {I(3)},
       {I(0)},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) { return Code(c.IsoLink4(f, Int(a, 0))); },
       lines},
      {"IsoPoly1new",
       {I(stops[0]), B(true), D(0)},
       {I(0), B(true), D(0)},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) {
         return Code(c.IsoPoly1new(f, Int(a, 0), Bool(a, 1), a.at(2).AsSingle()));
       },
       polygons},
      {"IsoPoly2",
       {I(2), B(false), zero, zero, zero, zero},
       {I(0), B(false), zero, zero, zero, zero},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) {
         return Code(c.IsoPoly2(f, Int(a, 0), Bool(a, 1), Dbl(a, 2), Dbl(a, 3), Dbl(a, 4), Dbl(a, 5)));
       },
       polygons},
      {"IsoPoly2Fast",
       {I(1), B(true), D(buffer)},
       {I(0), B(true), D(buffer)},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) {
         return Code(c.IsoPoly2Fast(f, Int(a, 0), Bool(a, 1), Dbl(a, 2)));
       },
       polygons},
      {"IsoPoly2Dyn",
       {I(link), D(0.4), B(true), zero, zero, zero, zero},
       {I(0), D(0.4), B(true), zero, zero, zero, zero},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) {
         return Code(c.IsoPoly2Dyn(f, Int(a, 0), Dbl(a, 1), Bool(a, 2), Dbl(a, 3), Dbl(a, 4), Dbl(a, 5), Dbl(a, 6)));
       },
       polygons},
      {"IsoPoly2DynFast",
       {I(link), D(0.6), B(false), D(buffer)},
       {I(0), D(0.6), B(false), D(buffer)},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) {
         return Code(c.IsoPoly2DynFast(f, Int(a, 0), Dbl(a, 1), Bool(a, 2), Dbl(a, 3)));
       },
       polygons},
      {"IsoPoly3",
       {D(maxcost), I(3), I(0), zero, zero, zero, zero},
       {D(maxcost), I(0), I(0), zero, zero, zero, zero},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) {
         return Code(
             c.IsoPoly3(f, a.at(0).AsSingle(), Int(a, 1), Int(a, 2), Dbl(a, 3), Dbl(a, 4), Dbl(a, 5), Dbl(a, 6)));
       },
       polygons},
      {"IsoPoly4",
       {D(maxcost), I(3), zero, zero, zero, zero},
       {D(maxcost), I(0), zero, zero, zero, zero},
       [](TQXcalc& c, const std::string& f, const TVariantArray& a) {
         return Code(c.IsoPoly4(f, a.at(0).AsSingle(), Int(a, 1), Dbl(a, 2), Dbl(a, 3), Dbl(a, 4), Dbl(a, 5)));
       },
       polygons},
      // Driving directions through the stops in list order, and one line per link of a round trip.
      {"RouteList",
       {I(3), I(1), I(4), I(3), D(0), noon, I(2), B(false), I(1)},
       {I(3), I(1), I(1), I(3), D(0), noon, I(2), B(false), I(1)},
       routeList,
       lines},
      {"RouteList",
       {I(1), I(2), I(3), I(4), D(0), noon, I(0), B(false), I(0)},
       {I(1), I(2), I(3), I(3), D(0), noon, I(0), B(false), I(0)},
       routeList,
       lines},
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

// Tours over the node and the location list, in every tour type, with and without the
// asymmetric solver, and network centres: the answers and the orders left in NewPos / OldPos
// equal the engine's own.
TEST_F(NetCalcTest, ToursAndCentresEqualTheEngine) {
  const std::vector<int32_t> stops = Stops(7);
  ASSERT_EQ(stops.size(), 7u);
  FillLists(stops);
  const int32_t n = static_cast<int32_t>(stops.size());
  auto sameOrder = [&](bool locations) {
    for (int32_t k = 1; k <= n; ++k) {
      SCOPED_TRACE("entry " + std::to_string(k));
      if (locations) {
        EXPECT_EQ(Call("LocationListGetNewPos", {I(k)}), I(calc_.LocationListGetNewPos(k)));
        EXPECT_EQ(Call("LocationListGetOldPos", {I(k)}), I(calc_.LocationListGetOldPos(k)));
      } else {
        EXPECT_EQ(Call("NodeListGetNewPos", {I(k)}), I(calc_.NodeListGetNewPos(k)));
        EXPECT_EQ(Call("NodeListGetOldPos", {I(k)}), I(calc_.NodeListGetOldPos(k)));
        EXPECT_EQ(Call("NodeListGet", {I(k)}), I(calc_.NodeListGet(k)));
      }
    }
  };
  struct Tour {
    const char* request;
    int32_t count, type, seconds;
    bool good;
  };
  const Tour tours[] = {
      {"TSP2", n, 0, 0, true},      {"TSP2", n, 1, 30, true},        {"TSP2", n, 2, 0, true},
      {"TSP2", n, 10, 0, true},     {"TSP2", n, 11, 0, true},        {"TSP2", n, 12, 0, true},
      {"TSP2", n, 7, 0, true},  // any other type is a round trip
      {"TSP2dyn", n, 0, 0, true},   {"TSP2dyn", n, 1, 30, true},     {"TSP2dyn", n, 11, 0, true},
      {"TSP2", n + 5, 1, 0, false},  // entries beyond the list
      {"TSP2", 0, 1, 0, false},     {"TSP2dyn", n + 5, 1, 0, false},
  };
  for (const bool atsp : {false, true}) {
    EXPECT_EQ(Call("ATSP", {B(atsp)}), B(atsp));
    calc_.SetATSP(atsp);
    for (const Tour& t : tours) {
      SCOPED_TRACE(std::string(t.request) + " of " + std::to_string(t.count) + " type " + std::to_string(t.type) +
                   (atsp ? " asymmetric" : ""));
      const bool dyn = std::string(t.request) == "TSP2dyn";
      const float cost = dyn ? calc_.TSP2dyn(t.count, static_cast<int16_t>(t.type), t.seconds)
                             : calc_.TSP2(t.count, static_cast<int16_t>(t.type), t.seconds);
      EXPECT_EQ(Call(t.request, {I(t.count), I(t.type), I(t.seconds)}), D(cost));
      EXPECT_EQ(cost > 0, t.good) << cost;
      EXPECT_EQ(Call("TSP2extra"), D(calc_.TSP2extra()));
      sameOrder(dyn);
    }
  }

  // Centres: element 1 is the objective after success, a one-byte 0 after a failure; the
  // centres found replace the list's first entries.
  EXPECT_EQ(Call("NetworkCenter2", {I(3), I(10), D(0.001), D(1.0), D(1e30)}), TVariant::MakeArray({I(-64), U8(0)}))
      << "the weights are the per-link results, which are not set yet";
  double v = 0;
  EXPECT_EQ(calc_.NetworkCenter2(3, 10, 0.001, 1.0, 1e30, v), -64);
  for (int32_t l = 1; l <= Net().LinkMax(); ++l) {
    const double w = 1.0 + l % 3;
    ASSERT_EQ(Call("SetLinkResult", {I(l), D(w)}), I(calc_.SetLinkResult(l, static_cast<float>(w))));
  }
  struct Centre {
    const char* request;
    TVariantArray args;
    bool good;
  };
  const Centre centres[] = {
      {"NetworkCenter", {I(3), I(10), D(0.001), D(1.0)}, true},
      {"NetworkCenter", {I(2), I(0), D(0.001), D(100.0)}, true},
      {"NetworkCenter", {I(0), I(10), D(0.001), D(1.0)}, false},
      {"NetworkCenter", {I(n + 200), I(10), D(0.001), D(1.0)}, false},
      {"NetworkCenter", {I(3), I(5000), D(0.001), D(1.0)}, false},
      {"NetworkCenter2", {I(3), I(10), D(0.001), D(1.0), D(1e30)}, true},
      {"NetworkCenter2", {I(2), I(4), D(0.01), D(2.0), D(5.0)}, true},
      {"NetworkCenter2", {I(0), I(10), D(0.001), D(1.0), D(1e30)}, false},
  };
  for (const Centre& c : centres) {
    SCOPED_TRACE(std::string(c.request) + " " + TVariant(c.args).Describe());
    const TVariantArray& a = c.args;
    double value = 0;
    const int32_t code = std::string(c.request) == "NetworkCenter"
                             ? calc_.NetworkCenter(Int(a, 0), Int(a, 1), Dbl(a, 2), Dbl(a, 3), value)
                             : calc_.NetworkCenter2(Int(a, 0), Int(a, 1), Dbl(a, 2), Dbl(a, 3), Dbl(a, 4), value);
    EXPECT_EQ(code >= 0, c.good) << code;
    EXPECT_EQ(Call(c.request, a), TVariant::MakeArray({I(code), code >= 0 ? D(value) : U8(0)}));
    sameOrder(false);
  }
}

// District reads the centres and customers uploaded with PutFile, by their bare names, and
// writes its assignment into the GIS output folder: the same file as the engine's own. Names
// that reach outside the folder, and files that are missing or unreadable, give -32.
TEST_F(NetCalcTest, DistrictFromUploadedFilesEqualsTheEngine) {
  qxtest::TempDir local;
  auto coordinates = [&](int32_t node) {
    return FloatToText(Net().NodeCoordX(node)) + " " + FloatToText(Net().NodeCoordY(node));
  };
  // Three centres whose capacities are too small for their nearest customers, so that the
  // exchange of customers between centres has work to do.
  const std::vector<int32_t> stops = Stops(3);
  std::string centreText, customerText;
  for (size_t k = 0; k < stops.size(); ++k)
    centreText += coordinates(stops[k]) + " " + std::to_string(4 + 3 * k) + "\n";
  const int32_t customers = std::min<int32_t>(Net().NodeMax(), 20);
  for (int32_t node = 1; node <= customers; ++node)
    customerText += coordinates(node * Net().NodeMax() / customers) + "\r\n";
  auto upload = [&](const std::string& text) {
    const TVariant name = client_->Call(kBase, "PutFile", {S("txt"), TVariant(TBytes(text.begin(), text.end()))});
    EXPECT_TRUE(name.IsString());
    qxtest::WriteText(local.File(name.AsString()), text);
    return name.AsString();
  };
  const std::string centreFile = upload(centreText), customerFile = upload(customerText);
  const std::string broken = upload("1.0 2.0 three\n");

  const TVariant answer = Call("District", {I(1), S(centreFile), S(customerFile)});
  ASSERT_EQ(answer.Count(), 2u) << answer.Describe();
  ASSERT_TRUE(answer[1].IsString());
  const std::string out = answer[1].StringRef();
  const int32_t code = calc_.District(1, local.Dir(), centreFile, customerFile, out);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(answer, TVariant::MakeArray({I(0), S(out)}));
  const std::string text = qxtest::ReadText(server_.Gis() + out);
  EXPECT_EQ(text, qxtest::ReadText(local.File(out)));
  // Every customer once, and no centre above its capacity (their sum covers all customers).
  std::map<int32_t, int32_t> load;
  std::istringstream lines(text);
  std::string header;
  std::getline(lines, header);
  EXPECT_EQ(header.substr(0, 23), "ID Center Priority Cost");
  int32_t id = 0, centre = 0, priority = 0, rows = 0;
  std::string cost;
  while (lines >> id >> centre >> priority >> cost) {
    EXPECT_EQ(id, ++rows);
    ++load[centre];
  }
  EXPECT_EQ(rows, customers);
  for (const auto& [c, count] : load) {
    ASSERT_TRUE(c >= 1 && c <= 3) << c;
    EXPECT_LE(count, 4 + 3 * (c - 1)) << "centre " << c;
  }

  // Refused or unusable inputs: -32 and no name, as the engine answers for the same names.
  const std::string sep(1, platform::PathDelimiter());
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"../" + centreFile, customerFile},
      {"..\\" + centreFile, customerFile},
      {"..", customerFile},
      {server_.Gis() + centreFile, customerFile},
      {"gis/" + centreFile, customerFile},
      {"C:" + centreFile, customerFile},
      {centreFile, "." + sep + customerFile},
      {"", customerFile},
      {"QX_missing.txt", customerFile},
      {centreFile, "QX_missing.txt"},
      {broken, customerFile},
  };
  for (const auto& [centres, others] : refused) {
    SCOPED_TRACE("District " + centres + ", " + others);
    EXPECT_EQ(Call("District", {I(1), S(centres), S(others)}), TVariant::MakeArray({I(-32), S("")}));
    EXPECT_EQ(calc_.District(1, local.Dir(), centres, others, "out"), -32);
  }
}

// Sizes and counts a client gives that cannot be had: an error code, as the engine answers, and
// the server goes on serving this state and new connections.
TEST_F(NetCalcTest, HugeClientSizesAnswerAnErrorCodeAndTheServerStaysUp) {
  const std::vector<int32_t> stops = Stops(3);
  FillLists(stops);
  EXPECT_EQ(Call("StepsAdd", {D(Reach(stops[0]) * 0.5)}), B(true));
  calc_.StepsAdd(Reach(stops[0]) * 0.5);
  EXPECT_EQ(Call("GISFormat", {I(gf_Array)}), I8(gf_Array));
  calc_.SetGISFormat(gf_Array);
  const int32_t link = LinkAt(stops[0]);
  const TVariant zero = D(0);
  double distance = 0, time = 0;
  struct Case {
    const char* request;
    TVariantArray args;
    std::function<TVariant(TQXcalc&)> engine;
  };
  auto gis = [](int32_t code) { return TVariant::MakeArray({I(code), TVariant::Null()}); };
  const Case cases[] = {
      {"NodeListSet", {I(kHuge), I(stops[0])}, [&](TQXcalc& c) { return I(c.NodeListSet(kHuge, stops[0])); }},
      {"LocationListSet",
       {I(kHuge), I(link), D(0.5)},
       [&](TQXcalc& c) { return I(c.LocationListSet(kHuge, link, 0.5)); }},
      {"PositionListSet", {I(kHuge), D(1), D(1)}, [&](TQXcalc& c) { return I(c.PositionListSet(kHuge, 1, 1)); }},
      {"ViaListSet", {I(kHuge), S("x"), D(0)}, [&](TQXcalc& c) { return I(c.ViaListSet(kHuge, "x", 0)); }},
      {"NodeListGet", {I(kHuge)}, [&](TQXcalc& c) { return I(c.NodeListGet(kHuge)); }},
      {"TSP2", {I(kHuge), I(1), I(0)}, [&](TQXcalc& c) { return D(c.TSP2(kHuge, 1, 0)); }},
      {"TSP2dyn", {I(kHuge), I(1), I(0)}, [&](TQXcalc& c) { return D(c.TSP2dyn(kHuge, 1, 0)); }},
      {"IsoCostMulti", {I(kHuge), D(0)}, [&](TQXcalc& c) { return I(c.IsoCostMulti(kHuge, 0)); }},
      {"IsoCostNodeList", {I(stops[0]), I(kHuge)}, [&](TQXcalc& c) { return I(c.IsoCostNodeList(stops[0], kHuge)); }},
      {"IsoCostNodeListN",
       {I(stops[0]), I(kHuge), I(kHuge), D(0)},
       [&](TQXcalc& c) { return I(c.IsoCostNodeListN(stops[0], kHuge, kHuge, 0)); }},
      {"IsoCostDynLocationListN",
       {I(link), D(0.5), I(kHuge), I(kHuge), D(0)},
       [&](TQXcalc& c) { return I(c.IsoCostDynLocationListN(link, 0.5, kHuge, kHuge, 0)); }},
      {"NearestNode", {I(stops[0]), I(kHuge)}, [&](TQXcalc& c) { return I(c.NearestNode(stops[0], kHuge)); }},
      {"NearestLocation",
       {I(link), D(0.5), I(kHuge)},
       [&](TQXcalc& c) { return I(c.NearestLocation(link, 0.5, kHuge)); }},
      {"NetworkCenter",
       {I(kHuge), I(10), D(0.001), D(1)},
       [&](TQXcalc& c) {
         double v;
         return TVariant::MakeArray({I(c.NetworkCenter(kHuge, 10, 0.001, 1, v)), U8(0)});
       }},
      {"NetworkCenter",
       {I(2), I(kHuge), D(0.001), D(1)},
       [&](TQXcalc& c) {
         double v;
         return TVariant::MakeArray({I(c.NetworkCenter(2, kHuge, 0.001, 1, v)), U8(0)});
       }},
      {"IsoLink2", {I(kHuge)}, [&](TQXcalc& c) { return gis(c.IsoLink2("", false, kHuge)); }},
      {"IsoLink4", {I(kHuge)}, [&](TQXcalc& c) { return gis(c.IsoLink4("", kHuge)); }},
      {"IsoPoly2",
       {I(kHuge), B(false), zero, zero, zero, zero},
       [&](TQXcalc& c) { return gis(c.IsoPoly2("", kHuge, false, 0, 0, 0, 0)); }},
      {"IsoPoly2Fast",
       {I(kHuge), B(false), D(1)},
       [&](TQXcalc& c) { return gis(c.IsoPoly2Fast("", kHuge, false, 1)); }},
      {"IsoPoly3",
       {D(100), I(kHuge), I(0), zero, zero, zero, zero},
       [&](TQXcalc& c) { return gis(c.IsoPoly3("", 100, kHuge, 0, 0, 0, 0, 0)); }},
      {"IsoPoly4",
       {D(100), I(kHuge), zero, zero, zero, zero},
       [&](TQXcalc& c) { return gis(c.IsoPoly4("", 100, kHuge, 0, 0, 0, 0)); }},
      {"RouteList",
       {I(3), I(1), I(kHuge), I(1), D(0), D(0), I(0), B(false), I(0)},
       [&](TQXcalc& c) {
         const int32_t code = c.RouteList("", 3, 1, kHuge, 1, 0, 0, 0, false, 0, distance, time);
         return TVariant::MakeArray({I(code), D(distance), D(time), TVariant::Null()});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request) + " " + TVariant(c.args).Describe());
    const TVariant expected = c.engine(calc_);
    EXPECT_EQ(Call(c.request, c.args), expected);
    const TVariant& code = expected.IsArray() ? expected[0] : expected;
    EXPECT_LT(code.AsDouble(), 0);
  }

  // A point spacing so fine that the polygon sites of every link would not fit in memory.
  EXPECT_EQ(Call("AddNodes", {D(1e-9)}), D(1e-9));
  calc_.SetAddNodes(1e-9);
  const int32_t code = calc_.IsoPoly2("", 1, false, 0, 0, 0, 0);
  EXPECT_LT(code, 0);
  EXPECT_EQ(Call("IsoPoly2", {I(1), B(false), zero, zero, zero, zero}), gis(code));

  // Still serving: this state, and a new client.
  EXPECT_EQ(Call("Route", {I(stops[0]), I(stops[1])}), D(calc_.Route(stops[0], stops[1])));
  auto other = server_.Connect();
  TQXcalc fresh;
  fresh.SetNet(&Net());
  EXPECT_EQ(other->Call(kCalc, "NodeListLimit"), I(fresh.NodeListLimit()));
}

// Several clients writing layers at the same time, each in its own state: every client gets
// names no other got, and its files are exactly those its own engine calculator writes.
TEST_F(NetCalcTest, ClientsWritingLayersAtOnceGetTheirOwnFiles) {
  const std::vector<int32_t> stops = Stops(3);
  ASSERT_EQ(stops.size(), 3u);
  const double step = Reach(stops[0]) * 0.5;
  const bool tab = MITABStatus() == mitabstatus::Bound;
  const TVariant noon = TVariant::DateTime(EncodeDateTime(2024, 3, 1, 12));
  constexpr int kClients = 4;
  std::vector<std::vector<std::string>> names(kClients);
  std::vector<std::thread> threads;
  for (int k = 0; k < kClients; ++k) {
    threads.emplace_back([&, k] {
      auto client = server_.Connect();
      TQXcalc calc;
      calc.SetNet(&Net());
      calc.SetFastest();
      calc.SetAlpha(calc_.Alpha());
      qxtest::TempDir local;
      auto call = [&](const char* request, const TVariantArray& args) { return client->Call(kCalc, request, args); };
      // Each client its own stops, in its own order.
      for (int32_t i = 1; i <= 3; ++i) {
        const int32_t node = stops[static_cast<size_t>((i + k) % 3)];
        EXPECT_EQ(call("NodeListSet", {I(i), I(node)}), I(calc.NodeListSet(i, node)));
      }
      EXPECT_EQ(call("StepsAdd", {D(step * (1 + 0.1 * k))}), B(true));
      calc.StepsAdd(step * (1 + 0.1 * k));
      for (int round = 0; round < 3; ++round) {
        for (const TGISFormat format : {gf_Array, gf_MIF, gf_SHP, gf_MITAB, gf_GML2, gf_KML2}) {
          SCOPED_TRACE("client " + std::to_string(k) + " format " + std::to_string(format));
          EXPECT_EQ(call("GISFormat", {I(format)}), I8(format));
          calc.SetGISFormat(format);
          const TVariant polygons = call("IsoPoly2", {I(1 + k % 2), B(k % 2 == 0), D(0), D(0), D(0), D(0)});
          const TVariant route = call("RouteList", {I(3), I(1), I(3), I(1), D(0), noon, I(0), B(false), I(0)});
          ASSERT_TRUE(polygons.IsArray() && route.IsArray());
          double distance = 0, time = 0;
          if (format == gf_Array) {
            EXPECT_EQ(polygons, TVariant::MakeArray({I(calc.IsoPoly2("", 1 + k % 2, k % 2 == 0, 0, 0, 0, 0)),
                                                     GISArrayResult(calc.GISArray())}));
            EXPECT_EQ(route, TVariant::MakeArray(
                                 {I(calc.RouteList("", 3, 1, 3, 1, 0, noon.AsDateTime(), 0, false, 0, distance, time)),
                                  D(distance), D(time), GISArrayResult(calc.GISArray())}));
            continue;
          }
          const std::string polygonName = polygons[1].AsString(), routeName = route[3].AsString();
          EXPECT_EQ(calc.IsoPoly2(local.Dir() + polygonName, 1 + k % 2, k % 2 == 0, 0, 0, 0, 0), 0);
          EXPECT_EQ(
              calc.RouteList(local.Dir() + routeName, 3, 1, 3, 1, 0, noon.AsDateTime(), 0, false, 0, distance, time),
              0);
          EXPECT_EQ(polygons, TVariant::MakeArray({I(0), S(polygonName)}));
          EXPECT_EQ(route, TVariant::MakeArray({I(0), D(distance), D(time), S(routeName)}));
          const FileSet& set = SetOf(format == gf_MITAB && !tab ? gf_MIF : format);
          for (const std::string& name : {polygonName, routeName}) {
            names[static_cast<size_t>(k)].push_back(name);
            const TVariant files = client->Call(kBase, "GetFile", {I(set.format), S(name)});
            ASSERT_EQ(files.Count(), set.extensions.size());
            for (size_t i = 0; i < set.extensions.size(); ++i) {
              const std::string& ext = set.extensions[i];
              EXPECT_EQ(WithoutDate(ext, files[i].BytesRef()),
                        WithoutDate(ext, qxtest::ReadBytes(local.File(name + "." + ext))))
                  << name << "." << ext;
            }
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> distinct;
  size_t all = 0;
  for (const auto& list : names) {
    all += list.size();
    distinct.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all, static_cast<size_t>(kClients) * 3 * 5 * 2);
  EXPECT_EQ(distinct.size(), all);
}

}  // namespace
}  // namespace qxsvc
