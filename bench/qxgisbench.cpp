// Time and peak memory of one GIS writer writing a large generated layer.
//
//   qxgisbench <mif|shp|gml|kml|tab> <points|polylines> <count> <base file name> [MITAB library]
//
// Points: <count> points with three fields (integer, text, float). Polylines: <count> objects of
// two parts of ten points each, with the same fields. Coordinates are pseudo-random degrees, the
// same for every format. Prints the wall time of the whole layer (Open to Close) and the peak
// resident memory of the process. "tab" binds the MITAB library at the given path. One layer per
// run, so the peak belongs to that writer alone; bench/gis_bench.sh runs every format beside
// GDAL's ogr2ogr writing the same layer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/platform/qxplatform.h"
#include "common/qxmix.h"
#include "gis/qxgiswritegml.h"
#include "gis/qxgiswritekml.h"
#include "gis/qxgiswritemif.h"
#include "gis/qxgiswritemitab.h"
#include "gis/qxgiswriter.h"
#include "gis/qxgiswriteshp.h"

using namespace qx;

namespace {

uint64_t Mix(uint64_t z) { return Mix64(z + kMixGamma); }
double Unit(uint64_t h) { return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0); }

int Usage() {
  std::fprintf(stderr, "usage: qxgisbench <mif|shp|gml|kml|tab> <points|polylines> <count> <base> [library]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return Usage();
  const std::string format = argv[1], kind = argv[2];
  const long count = std::atol(argv[3]);
  TMITABApi api{};
  std::unique_ptr<TGISWrite> w;
  if (format == "mif") {
    w = std::make_unique<TGISWriteMIF>();
  } else if (format == "shp") {
    w = std::make_unique<TGISWriteSHP>();
  } else if (format == "gml") {
    w = std::make_unique<TGISWriteGML2>();
  } else if (format == "kml") {
    w = std::make_unique<TGISWriteKML2>();
  } else if (format == "tab") {
    if (argc < 6 || BindMITABFile(argv[5], api) != mitabstatus::Bound) {
      std::fprintf(stderr, "cannot bind the MITAB library\n");
      return 1;
    }
    w = std::make_unique<TGISWriteMITAB>(api);
  } else {
    return Usage();
  }
  const bool points = kind == "points";
  if (!points && kind != "polylines") return Usage();
  w->BaseFileName = argv[4];
  w->CoordSys = "CoordSys Earth Projection 1, 104";
  w->EPSGCode = 4326;
  const auto start = std::chrono::steady_clock::now();
  try {
    w->Open(3, points ? gisshape::Point : gisshape::Polyline);
    w->AddField("ID", gisfield::Integer, 0, 0);
    w->AddField("Name", gisfield::Char, 20, 0);
    w->AddField("Cost", gisfield::Float, 0, 0);
    std::string row;
    TSegments part;
    part.Points.resize(10);
    part.Count = 9;
    for (long i = 0; i < count; ++i) {
      const uint64_t h = Mix(static_cast<uint64_t>(i));
      row = std::to_string(i + 1) + ",\"P" + std::to_string(i + 1) + "\"," + GISFloatToStr(Unit(h) * 1000);
      double x = -10 + Unit(Mix(h)) * 40, y = 35 + Unit(Mix(h + 1)) * 25;
      if (points) {
        w->WritePoint(row, x, y);
        continue;
      }
      w->BeginObject(2, row);
      for (int p = 0; p < 2; ++p) {
        for (int k = 0; k < 10; ++k) {
          part.Points[static_cast<size_t>(k)] = {x, y};
          x += (Unit(Mix(h + 10 * p + k)) - 0.5) * 0.01;
          y += (Unit(Mix(h + 100 + 10 * p + k)) - 0.5) * 0.01;
        }
        w->WritePart(0, part);
      }
    }
    w->Close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %s %ld: %.3f s, peak %.1f MB\n", format.c_str(), kind.c_str(), count, seconds,
              static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0));
  return 0;
}
