// The MITAB 1.7 C interface over GDAL's OGR C API (MapInfo File driver). Only what the TAB writer
// calls is offered; every entry point checks its handles, so a caller's mistake is a failure
// result and not a crash.
#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "gis/qxmitabapi.h"

// C linkage keeps the names unmangled so they can be looked up as plain strings, and default
// visibility exports them even from a build that hides its symbols.
#define MITAB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Point {
  double x, y;
};
using Ring = std::vector<Point>;

// What a mitab_handle points to. The layer belongs to ds and goes away with it. A position in
// fieldTypes is also the OGR field index, so the two must grow together.
struct Dataset {
  GDALDatasetH ds = nullptr;
  OGRLayerH layer = nullptr;
  std::vector<int> fieldTypes;  // type code of each field
};

// What a mitab_feature points to. Attributes go straight into the OGR feature, while geometry and
// style are collected here and handed over by mitab_c_write_feature. The owner is only borrowed; f
// belongs to this struct and is released by mitab_c_destroy_feature.
struct Feature {
  Dataset* owner = nullptr;
  int type = qx::mitabfeature::NoGeometry;
  OGRFeatureH f = nullptr;
  std::vector<Ring> lines;                // polyline parts by part number
  std::vector<std::vector<Ring>> polygons;  // region: polygons, each outer ring then holes
  bool hasPoint = false;
  Point point{};
  std::string pen, brush, symbol;
};

// call_once also makes concurrent first calls wait until the drivers are registered.
void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
}

// The mask keeps the text to six digits, so '#', the digits and the terminator fill the 8 bytes
// exactly: 255 gives #0000ff.
std::string Colour(int rgb) {
  char s[8];
  std::snprintf(s, sizeof s, "#%06x", static_cast<unsigned>(rgb) & 0xFFFFFFu);
  return s;
}

// The result points into the caller's text and lives no longer than it. Null gives an empty view.
// The unsigned casts keep bytes from 0x80 up from counting as negative and being trimmed as
// blanks.
std::string_view Trim(const char* text) {
  std::string_view v(text ? text : "");
  while (!v.empty() && static_cast<unsigned char>(v.front()) <= ' ') v.remove_prefix(1);
  while (!v.empty() && static_cast<unsigned char>(v.back()) <= ' ') v.remove_suffix(1);
  return v;
}

// Succeeds only when the whole text is a number: "12" passes, "12x" and "" do not. from_chars
// ignores the locale but rejects a leading plus, which is therefore removed first. `out` may be
// changed even on failure, so callers must test the result.
template <typename T>
bool Parse(std::string_view v, T& out) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  return !v.empty() && r.ec == std::errc() && r.ptr == v.data() + v.size();
}

OGRGeometryH Ring2Geometry(const Ring& ring, OGRwkbGeometryType type) {
  OGRGeometryH g = OGR_G_CreateGeometry(type);
  for (const Point& p : ring) OGR_G_AddPoint_2D(g, p.x, p.y);
  return g;
}

// Returns a geometry the caller owns, or null when no points were set. One part gives the simple
// type, several give the multi type. Adding "directly" passes each child to its parent, so the
// children must not be destroyed here.
OGRGeometryH BuildGeometry(const Feature& f) {
  switch (f.type) {
    case qx::mitabfeature::Point: {
      if (!f.hasPoint) return nullptr;
      OGRGeometryH g = OGR_G_CreateGeometry(wkbPoint);
      OGR_G_SetPoint_2D(g, 0, f.point.x, f.point.y);
      return g;
    }
    case qx::mitabfeature::Polyline: {
      if (f.lines.empty()) return nullptr;
      if (f.lines.size() == 1) return Ring2Geometry(f.lines[0], wkbLineString);
      OGRGeometryH g = OGR_G_CreateGeometry(wkbMultiLineString);
      for (const Ring& r : f.lines) OGR_G_AddGeometryDirectly(g, Ring2Geometry(r, wkbLineString));
      return g;
    }
    case qx::mitabfeature::Region: {
      if (f.polygons.empty()) return nullptr;
      // OGR takes the first ring of a polygon as its outer boundary and the later ones as holes,
      // so the stored order matters.
      auto polygon = [](const std::vector<Ring>& rings) {
        OGRGeometryH p = OGR_G_CreateGeometry(wkbPolygon);
        for (const Ring& r : rings) OGR_G_AddGeometryDirectly(p, Ring2Geometry(r, wkbLinearRing));
        return p;
      };
      if (f.polygons.size() == 1) return polygon(f.polygons[0]);
      OGRGeometryH g = OGR_G_CreateGeometry(wkbMultiPolygon);
      for (const auto& rings : f.polygons) OGR_G_AddGeometryDirectly(g, polygon(rings));
      return g;
    }
    default:
      return nullptr;
  }
}

}  // namespace

MITAB_EXPORT int QX_MITAB_CALL mitab_c_getlibversion() { return qx::kMITABVersion; }

// Returns null on any failure, after releasing whatever had been created up to then.
MITAB_EXPORT mitab_handle QX_MITAB_CALL mitab_c_create(const char* filename, const char* mif_or_tab,
                                                       const char* projection, double north, double south,
                                                       double east, double west) {
  if (!filename || !*filename) return nullptr;
  RegisterOnce();
  GDALDriverH driver = GDALGetDriverByName("MapInfo File");
  if (!driver) return nullptr;
  char** dsOptions = nullptr;
  if (mif_or_tab && EQUAL(mif_or_tab, "mif")) dsOptions = CSLSetNameValue(dsOptions, "FORMAT", "MIF");
  OGRSpatialReferenceH srs = nullptr;
  std::string_view proj = Trim(projection);
  // A blank projection leaves srs null, and the layer is created without a coordinate system. Text
  // that cannot be read as one fails the whole call.
  if (!proj.empty()) {
    srs = OSRNewSpatialReference(nullptr);
    if (OSRImportFromMICoordSys(srs, std::string(proj).c_str()) != OGRERR_NONE) {
      OSRDestroySpatialReference(srs);
      CSLDestroy(dsOptions);
      return nullptr;
    }
  }
  char** layerOptions = nullptr;
  // Four zeros stand for "no bounds given"; the option is then left out and the choice falls to
  // the driver.
  if (north != 0 || south != 0 || east != 0 || west != 0) {
    // to_chars: '.' as decimal point whatever the host program's locale.
    std::string bounds;
    // The option wants minimum x, minimum y, maximum x, maximum y, unlike the parameter order.
    // North 90, south -90, east 180, west -180 becomes "-180,-90,180,90".
    for (double v : {west, south, east, north}) {
      char text[32];
      if (!bounds.empty()) bounds += ',';
      bounds.append(text, std::to_chars(text, text + sizeof text, v).ptr);
    }
    layerOptions = CSLSetNameValue(layerOptions, "BOUNDS", bounds.c_str());
  }
  auto* d = new Dataset;
  d->ds = GDALCreate(driver, filename, 0, 0, 0, GDT_Unknown, dsOptions);
  CSLDestroy(dsOptions);
  if (d->ds) {
    std::string name = CPLGetBasename(filename);
    d->layer = GDALDatasetCreateLayer(d->ds, name.c_str(), srs, wkbUnknown, layerOptions);
  }
  CSLDestroy(layerOptions);
  // Drops only this function's reference; the layer looks after its own.
  if (srs) OSRRelease(srs);
  // The layer is also null when the dataset could not be created, so this one test covers both
  // failures.
  if (!d->layer) {
    if (d->ds) GDALClose(d->ds);
    delete d;
    return nullptr;
  }
  return d;
}

// Returns the zero-based index that mitab_c_set_field expects, or -1 on failure. Add the fields
// before creating features, because a feature gets its field slots from the layer definition of
// that moment.
MITAB_EXPORT int QX_MITAB_CALL mitab_c_add_field(mitab_handle handle, const char* name, int field_type, int width,
                                                 int precision, int indexed, int unique) {
  auto* d = static_cast<Dataset*>(handle);
  if (!d || !name) return -1;
  OGRFieldType type = OFTString;
  OGRFieldSubType sub = OFSTNone;
  switch (field_type) {
    case 1:
      type = OFTString;
      // Widths outside 1 to 254 become 254: 20 stays, 0 and 300 are replaced.
      if (width <= 0 || width > 254) width = 254;
      precision = 0;
      break;
    case 2:
      type = OFTInteger, width = 0, precision = 0;
      break;
    case 3:
      type = OFTInteger, sub = OFSTInt16, width = 0, precision = 0;
      break;
    // Types 4 and 5 are both OFTReal. Type 4 passes on the caller's width and precision and type 5
    // clears them, which is all that tells them apart for the driver.
    case 4:
      type = OFTReal;
      break;
    case 5:
      type = OFTReal, width = 0, precision = 0;
      break;
    case 6:
      type = OFTDate, width = 0, precision = 0;
      break;
    case 7:
      type = OFTInteger, sub = OFSTBoolean, width = 0, precision = 0;
      break;
    default:
      return -1;
  }
  OGRFieldDefnH fd = OGR_Fld_Create(name, type);
  OGR_Fld_SetSubType(fd, sub);
  OGR_Fld_SetWidth(fd, width);
  OGR_Fld_SetPrecision(fd, precision);
  OGRErr err = OGR_L_CreateField(d->layer, fd, TRUE);
  OGR_Fld_Destroy(fd);
  if (err != OGRERR_NONE) return -1;
  // Recorded only after OGR accepted the field; a refused one would shift every later index.
  d->fieldTypes.push_back(field_type);
  return static_cast<int>(d->fieldTypes.size()) - 1;
}

// The caller owns the result and must destroy it, whether or not it gets written.
MITAB_EXPORT mitab_feature QX_MITAB_CALL mitab_c_create_feature(mitab_handle handle, int feature_type) {
  auto* d = static_cast<Dataset*>(handle);
  if (!d) return nullptr;
  if (feature_type != qx::mitabfeature::NoGeometry && feature_type != qx::mitabfeature::Point &&
      feature_type != qx::mitabfeature::Polyline && feature_type != qx::mitabfeature::Region)
    return nullptr;
  auto* f = new Feature;
  f->owner = d;
  f->type = feature_type;
  f->f = OGR_F_Create(OGR_L_GetLayerDefn(d->layer));
  return f;
}

// There is no error result: a number or date that cannot be read leaves the field as it was.
MITAB_EXPORT void QX_MITAB_CALL mitab_c_set_field(mitab_feature feature, int field_index, const char* value) {
  auto* f = static_cast<Feature*>(feature);
  if (!f || !value || field_index < 0 || static_cast<size_t>(field_index) >= f->owner->fieldTypes.size()) return;
  std::string_view v = Trim(value);
  switch (f->owner->fieldTypes[static_cast<size_t>(field_index)]) {
    case 1:
      // Character fields take the original text, not the trimmed view, so blanks around it are
      // kept.
      OGR_F_SetFieldString(f->f, field_index, value);
      break;
    case 2:
    case 3: {
      int n = 0;
      // An integer field needs a plain integer; "12.5" stops at the point and is skipped.
      if (Parse(v, n)) OGR_F_SetFieldInteger(f->f, field_index, n);
      break;
    }
    case 4:
    case 5: {
      double x = 0;
      if (Parse(v, x)) OGR_F_SetFieldDouble(f->f, field_index, x);
      break;
    }
    case 6: {
      // YYYYMMDD, as MapInfo interchange files write dates; YYYY-MM-DD and YYYY/MM/DD too.
      std::string digits;
      // Dropping everything but digits brings the three layouts to one form: "2024-03-15" becomes
      // 20240315, then 2024, 3 and 15. "2024-3-5" leaves only six digits and is skipped.
      for (char c : v)
        if (c >= '0' && c <= '9') digits += c;
      int y = 0, m = 0, day = 0;
      if (digits.size() == 8 && Parse(std::string_view(digits).substr(0, 4), y) &&
          Parse(std::string_view(digits).substr(4, 2), m) && Parse(std::string_view(digits).substr(6, 2), day) &&
          m >= 1 && m <= 12 && day >= 1 && day <= 31)
        OGR_F_SetFieldDateTime(f->f, field_index, y, m, day, 0, 0, 0, 0);
      break;
    }
    case 7: {
      // Only the first character counts, so "Yes" and "true" give 1. Blank text stores 0 rather
      // than leaving the field unset.
      const char c = v.empty() ? 'F' : v.front();
      OGR_F_SetFieldInteger(f->f, field_index, c == '1' || c == 'T' || c == 'Y' || c == 't' || c == 'y');
      break;
    }
    default:
      break;
  }
}

// Builds the OGR style text and replaces an earlier pen. Width 3 gives "3px"; width 25 gives (25 -
// 10) / 10 = 1.5, written as "1.500000pt".
MITAB_EXPORT void QX_MITAB_CALL mitab_c_set_pen(mitab_feature feature, int width, int pattern, int color) {
  auto* f = static_cast<Feature*>(feature);
  if (!f) return;
  // MapInfo pen widths: 1 to 7 are pixels, 11 and more are tenths of a point above 10.
  std::string w = width >= 11 ? std::to_string((width - 10) / 10.0) + "pt" : std::to_string(width) + "px";
  // to_string may follow the program's locale and write a decimal comma, which would read as a
  // separator between style parameters.
  for (char& c : w)
    if (c == ',') c = '.';
  f->pen = "PEN(w:" + w + ",c:" + Colour(color) + ",id:\"mapinfo-pen-" + std::to_string(pattern) + ",ogr-pen-0\")";
}

MITAB_EXPORT void QX_MITAB_CALL mitab_c_set_brush(mitab_feature feature, int fg_color, int bg_color, int pattern,
                                                  int transparent) {
  auto* f = static_cast<Feature*>(feature);
  if (!f) return;
  f->brush = "BRUSH(fc:" + Colour(fg_color);
  // A transparent brush is expressed by leaving out the background colour.
  if (!transparent) f->brush += ",bc:" + Colour(bg_color);
  // The ids go from specific to general: readers that do not know the MapInfo pattern fall back to
  // the OGR one, where 1 is the empty brush and 0 the solid one.
  f->brush += ",id:\"mapinfo-brush-" + std::to_string(pattern) + ",ogr-brush-" + (pattern == 1 ? "1" : "0") + "\")";
}

MITAB_EXPORT void QX_MITAB_CALL mitab_c_set_symbol(mitab_feature feature, int symbol_no, int symbol_size,
                                                   int symbol_color) {
  auto* f = static_cast<Feature*>(feature);
  if (!f) return;
  f->symbol = "SYMBOL(c:" + Colour(symbol_color) + ",s:" + std::to_string(symbol_size) + "pt,id:\"mapinfo-sym-" +
              std::to_string(symbol_no) + ",ogr-sym-0\")";
}

// Copies the coordinates, so the caller may reuse its arrays at once. What `part` means depends on
// the feature type.
MITAB_EXPORT void QX_MITAB_CALL mitab_c_set_points(mitab_feature feature, int part, int vertex_count, double* x,
                                                   double* y) {
  auto* f = static_cast<Feature*>(feature);
  if (!f || vertex_count <= 0 || !x || !y) return;
  Ring ring(static_cast<size_t>(vertex_count));
  for (int i = 0; i < vertex_count; ++i) ring[static_cast<size_t>(i)] = {x[i], y[i]};
  switch (f->type) {
    case qx::mitabfeature::Point:
      // A point has one position: part 0 sets it, further parts have nothing to add.
      if (part == 0 || !f->hasPoint) {
        f->point = ring[0];
        f->hasPoint = true;
      }
      break;
    case qx::mitabfeature::Polyline:
      // An existing part number replaces that line. A negative one, or one past the end, appends:
      // part 5 with two lines stored becomes the third line.
      if (part < 0) part = static_cast<int>(f->lines.size());
      if (static_cast<size_t>(part) < f->lines.size())
        f->lines[static_cast<size_t>(part)] = std::move(ring);
      else
        f->lines.push_back(std::move(ring));
      break;
    case qx::mitabfeature::Region:
      // Part 0 starts the region afresh, a negative part opens a further polygon, and a positive
      // one adds a hole to the latest polygon whatever its number. The sequence 0, 1, -1, 1 gives
      // two polygons with one hole each.
      if (part == 0) f->polygons.clear();
      if (part <= 0 || f->polygons.empty())
        f->polygons.push_back({std::move(ring)});
      else
        f->polygons.back().push_back(std::move(ring));
      break;
    default:
      break;
  }
}

MITAB_EXPORT int QX_MITAB_CALL mitab_c_write_feature(mitab_handle handle, mitab_feature feature) {
  auto* d = static_cast<Dataset*>(handle);
  auto* f = static_cast<Feature*>(feature);
  if (!d || !f || f->owner != d) return 0;
  // The OGR feature takes ownership of the geometry, so it is not freed here.
  if (OGRGeometryH g = BuildGeometry(*f)) OGR_F_SetGeometryDirectly(f->f, g);
  std::string style;
  // The tools are told apart by address. Points use the symbol alone, the brush is for regions,
  // and the pen goes to everything but points, so a region can end up with "PEN(...);BRUSH(...)".
  for (const std::string* s : {&f->pen, &f->brush, &f->symbol}) {
    if (s->empty()) continue;
    if (f->type == qx::mitabfeature::Point && s != &f->symbol) continue;
    if (f->type != qx::mitabfeature::Point && s == &f->symbol) continue;
    if (f->type != qx::mitabfeature::Region && s == &f->brush) continue;
    if (!style.empty()) style += ';';
    style += *s;
  }
  if (!style.empty()) OGR_F_SetStyleString(f->f, style.c_str());
  // Writing does not take over the feature; the caller still has to destroy it.
  return OGR_L_CreateFeature(d->layer, f->f) == OGRERR_NONE ? 1 : 0;
}

MITAB_EXPORT void QX_MITAB_CALL mitab_c_destroy_feature(mitab_feature feature) {
  auto* f = static_cast<Feature*>(feature);
  if (!f) return;
  OGR_F_Destroy(f->f);
  delete f;
}

// GDALClose writes out what is pending and frees the layer. Features still point to this Dataset,
// and mitab_c_set_field reads the field types through it, so finish with them first.
MITAB_EXPORT void QX_MITAB_CALL mitab_c_close(mitab_handle handle) {
  auto* d = static_cast<Dataset*>(handle);
  if (!d) return;
  GDALClose(d->ds);
  delete d;
}

// The definitions above must keep the signatures the writer binds.
static_assert(std::is_same_v<decltype(&mitab_c_create), decltype(qx::TMITABApi::create)>);
// C linkage leaves parameter types out of the symbol name, so a signature that drifted from the
// table would still be found by name and go wrong only when called.
static_assert(std::is_same_v<decltype(&mitab_c_add_field), decltype(qx::TMITABApi::add_field)>);
static_assert(std::is_same_v<decltype(&mitab_c_set_points), decltype(qx::TMITABApi::set_points)>);
static_assert(std::is_same_v<decltype(&mitab_c_set_brush), decltype(qx::TMITABApi::set_brush)>);
static_assert(std::is_same_v<decltype(&mitab_c_write_feature), decltype(qx::TMITABApi::write_feature)>);
