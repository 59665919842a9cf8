/*
 * Writes a layer through a table of library functions instead of producing the files itself. Open
 * creates the data set under a temporary base name, AddField declares the columns, and BeginObject
 * creates a feature that WritePart fills and WriteFeature stores and frees. At most one feature is
 * held at a time. Close shuts the data set and moves its files to their final names. Fail and the
 * destructor go through Abandon, which releases the library objects and deletes the temporary
 * files.
 */
#include "gis/qxgiswritemitab.h"

#include <algorithm>
#include <atomic>

#include "common/platform/qxplatform.h"
#include "common/qxascii.h"
#include "gis/qxgisfile.h"

namespace qx {

namespace {

constexpr const char* kExtensions[] = {".tab", ".map", ".dat", ".id"};

}  // namespace

TGISWriteMITAB::TGISWriteMITAB(const TMITABApi& api) : api_(api) {}

TGISWriteMITAB::~TGISWriteMITAB() { Abandon(); }

TGISWriteMITAB::TProjection TGISWriteMITAB::SplitCoordSys(const std::string& coordSys) {
  TProjection p;
  // The offset found in the upper-cased copy is used on the original text, so the copy must keep
  // the length.
  const size_t at = ascii::Upper(coordSys).find("BOUNDS");
  if (at == std::string::npos) {
    p.Text = coordSys;
    return p;
  }
  p.Text = coordSys.substr(0, at);
  // "Bounds (x1, y1) (x2, y2)"
  double v[4];
  size_t pos = at;
  // Even steps read from "(" to "," and odd ones from "," to ")". In "Bounds (1, 2) (3, 4)" the
  // first number stops at a comma, which must be found again as the start of the second, so pos
  // stays on it. After a ")" the search moves on.
  for (int i = 0; i < 4; ++i) {
    const char start = i % 2 == 0 ? '(' : ',';
    const char stop = i % 2 == 0 ? ',' : ')';
    size_t a = coordSys.find(start, pos);
    size_t b = a == std::string::npos ? a : coordSys.find(stop, a + 1);
    if (b == std::string::npos || !GISTryStrToFloat(std::string_view(coordSys).substr(a + 1, b - a - 1), v[i]))
      throw EGISError("The Bounds clause of the coordinate system \"" + coordSys + "\" is not of the form Bounds (x1, y1) (x2, y2)");
    pos = i % 2 == 0 ? b : b + 1;
  }
  p.West = v[0];
  p.South = v[1];
  p.East = v[2];
  p.North = v[3];
  return p;
}

// Always throws, so callers need no return after it. The cleanup comes first, and clearing opened_
// turns a later Close into a no-op for this class.
void TGISWriteMITAB::Fail(const std::string& what) {
  Abandon();
  opened_ = false;
  throw EGISError("MapInfo TAB library: " + what + " (" + BaseFileName + ".tab)");
}

void TGISWriteMITAB::Open(int32_t fieldCount, uint8_t shapeType) {
  // Releases what an earlier, unfinished layer still holds before its handle and temporary name
  // are overwritten.
  Abandon();
  TGISWrite::Open(fieldCount, shapeType);
  const TProjection p = SplitCoordSys(CoordSys);
  tempBase_ = TempName(BaseFileName);
  dataset_ = api_.create((tempBase_ + ".tab").c_str(), "tab", p.Text.c_str(), p.North, p.South, p.East, p.West);
  if (!dataset_) Fail("cannot create the table");
}

void TGISWriteMITAB::AddField(const std::string& name, uint8_t fieldType, uint8_t width, uint8_t decimals) {
  TGISWrite::AddField(name, fieldType, width, decimals);
  if (!dataset_) Fail("the table is not open");
  if (api_.add_field(dataset_, name.c_str(), fieldType, width, decimals, 0, 0) < 0)
    Fail("cannot add the field " + name);
}

void TGISWriteMITAB::BeginObject(int32_t partCount, const std::string& attributes) {
  TGISWrite::BeginObject(partCount, attributes);
  if (!dataset_) Fail("the table is not open");
  if (feature_) DropFeature();
  // A table layer counts as having no parts whatever the caller announces, so its feature carries
  // attributes only.
  const int32_t parts = ShapeType() == gisshape::None ? 0 : PartCount();
  int type = mitabfeature::NoGeometry;
  if (parts > 0) {
    type = ShapeType() == gisshape::Point    ? mitabfeature::Point
           : ShapeType() == gisshape::Region ? mitabfeature::Region
                                             : mitabfeature::Polyline;
  }
  feature_ = api_.create_feature(dataset_, type);
  if (!feature_) Fail("cannot create a feature");
  const std::vector<std::string>& values = SplitRow(attributes);
  for (int32_t i = 1; i <= FieldCount(); ++i) {
    const char* v = static_cast<size_t>(i) <= values.size() ? values[static_cast<size_t>(i) - 1].c_str() : " ";
    // The library counts fields from 0, the writer from 1. A value missing from the row is passed
    // as a blank.
    api_.set_field(feature_, i - 1, v);
  }
  if (Pen.Width < 8 || Pen.Width > 10)
    api_.set_pen(feature_, Pen.Width, Pen.Pattern, static_cast<int>(Pen.Color));
  if (ShapeType() == gisshape::Region)
    api_.set_brush(feature_, static_cast<int>(Brush.ForeColor), static_cast<int>(Brush.BackColor), Brush.Pattern, 1);
  // No part will follow to trigger the write.
  if (parts == 0) WriteFeature();
}

void TGISWriteMITAB::WriteFeature() {
  const int ok = api_.write_feature(dataset_, feature_);
  // Freed before the result is checked, so the feature is gone in both cases and Abandon does not
  // free it again.
  DropFeature();
  if (!ok) Fail("cannot write a feature");
}

void TGISWriteMITAB::DropFeature() noexcept {
  if (feature_) api_.destroy_feature(feature_);
  feature_ = nullptr;
}

void TGISWriteMITAB::WritePart(int32_t ring, const TSegments& part) {
  TGISWrite::WritePart(ring, part);
  if (ShapeType() == gisshape::None || !feature_) return;
  const size_t n = static_cast<size_t>(part.Count) + 1;
  // The buffers only grow. After a part of 100 points, one of 5 reuses them, and n tells the
  // library to ignore the rest.
  if (xs_.size() < n) {
    xs_.resize(n);
    ys_.resize(n);
  }
  for (size_t i = 0; i < n; ++i) {
    xs_[i] = part.Points[i].x;
    ys_[i] = part.Points[i].y;
  }
  // Parts are numbered from 0. For a region a negative ring flips the sign, so the third part is
  // passed as -2.
  int number = PartsReceived() - 1;
  if (ring < 0 && ShapeType() == gisshape::Region) number = -number;
  api_.set_points(feature_, number, static_cast<int>(n), xs_.data(), ys_.data());
  if (PartsReceived() == PartCount()) WriteFeature();
}

void TGISWriteMITAB::WritePoint(const std::string& attributes, double x, double y) {
  if (ShapeType() == gisshape::None) return;
  BeginObjectAuto(1, attributes);
  pointBuffer_.EnsureCapacity(0);
  // One point is a part with no segments, hence the Count of 0 below.
  pointBuffer_.Points[0] = {x, y};
  pointBuffer_.Count = 0;
  // Counts the part; the point itself goes to the library below, with its symbol.
  TGISWrite::WritePart(0, pointBuffer_);
  if (!feature_) return;
  api_.set_points(feature_, 0, 1, &x, &y);
  api_.set_symbol(feature_, Symbol.Shape, Symbol.Size, static_cast<int>(Symbol.Color));
  WriteFeature();
}

// The feature is destroyed before its data set, and the data set is closed before its files are
// removed. An empty base name means there are no temporary files, as after a successful Close.
void TGISWriteMITAB::Abandon() noexcept {
  DropFeature();
  if (dataset_) api_.close(dataset_);
  dataset_ = nullptr;
  if (!tempBase_.empty())
    for (const char* ext : kExtensions) platform::RemoveFile(tempBase_ + ext);
  tempBase_.clear();
}

void TGISWriteMITAB::Close() {
  TGISWrite::Close();
  if (!opened_) return;
  opened_ = false;
  if (!dataset_) return;
  // An object cut short is written as far as it came.
  if (feature_) {
    // A feature that received no part at all is dropped without being written.
    if (PartsReceived() > 0) {
      const int ok = api_.write_feature(dataset_, feature_);
      DropFeature();
      if (!ok) Fail("cannot write a feature");
    }
    DropFeature();
  }
  // The files can be moved only after the library has let go of them. The handle is cleared so
  // that a failure below does not close it twice.
  api_.close(dataset_);
  dataset_ = nullptr;
  xs_ = {};
  ys_ = {};
  const bool table = ShapeType() == gisshape::None;
  // Data and map first, the ".tab" that names the table last.
  static constexpr const char* kOrder[] = {".dat", ".map", ".id", ".tab"};
  for (const char* ext : kOrder) {
    const std::string from = tempBase_ + ext, to = BaseFileName + ext;
    const bool geometryFile = std::string_view(ext) == ".map" || std::string_view(ext) == ".id";
    if (table && geometryFile) {
      platform::RemoveFile(from);
      platform::RemoveFile(to);  // an older layer's geometry does not belong to this table
      continue;
    }
    // The table and its data file must exist. The geometry files may be absent, and then an older
    // file of that name is removed so it cannot be combined with the new table.
    if (!platform::FileExists(from)) {
      if (std::string_view(ext) == ".tab" || std::string_view(ext) == ".dat") Fail(std::string("no ") + ext + " file written");
      platform::RemoveFile(to);
      continue;
    }
    if (!platform::RenameReplace(from, to)) {
      // Read before calling Fail, whose file removals could replace the last system error.
      std::string reason = platform::LastErrorText();
      Fail("cannot replace " + to + ": " + reason);
    }
  }
  // The files now have their final names, so the destructor must find nothing left to delete.
  tempBase_.clear();
}

void TGISWriteMITAB::DeleteFiles() {
  // Closes the data set and removes the temporary files before the finished ones are deleted.
  Abandon();
  opened_ = false;
  TGISWrite::DeleteFiles();
  for (const char* ext : kExtensions) platform::RemoveFile(BaseFileName + ext);
}

}  // namespace qx
