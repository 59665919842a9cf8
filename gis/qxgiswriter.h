// GIS layer writers: the format-independent base `TGISWrite`, the factory `CreateGISWrite`, the
// in-memory feature table `TGISArray` and the routines the format writers share (number text,
// attribute rows, styles, palettes).
//
// Calling order for one layer: create; set BaseFileName, CoordSys, EPSGCode, CompactMIF and the
// styles; Open(field count, shape type); AddField exactly field-count times; then per object one
// of WritePoint, WriteLine, BeginObjectAuto(n) + n x WritePartAuto/WriteSegment,
// BeginObject(n) + n x WritePart, or BeginObject(0) for a row without geometry; then Close (or
// DeleteFiles when there turned out to be nothing to output). The caller owns the writer.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gis/qxsegments.h"
#include "common/qxtypes.h"

namespace qx {

// Every failure of a GIS writer (files that cannot be created or written, misuse of the calling
// order, attribute values that do not convert).
class EGISError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Shape type of a layer.
namespace gisshape {
constexpr uint8_t Polyline = 0;
constexpr uint8_t Region = 1;
constexpr uint8_t Point = 2;
constexpr uint8_t None = 3;  // attribute table only
}  // namespace gisshape

// Field type codes. Values arrive as text: integers in decimal, numbers with '.', dates as
// YYYYMMDD, logicals true when the first character is one of 1 T Y t y.
namespace gisfield {
constexpr uint8_t Char = 1;
constexpr uint8_t Integer = 2;
constexpr uint8_t SmallInt = 3;
constexpr uint8_t Decimal = 4;
constexpr uint8_t Float = 5;
constexpr uint8_t Date = 6;
constexpr uint8_t Logical = 7;
}  // namespace gisfield

struct TFieldInfo {
  uint8_t FieldType = 0;
  uint8_t Width = 0;
  uint8_t Decimals = 0;
  std::string Name;
  bool operator==(const TFieldInfo&) const = default;
};

// Styles; colours are 0xRRGGBB.
struct TGISPen {
  uint16_t Width = 1;
  uint8_t Pattern = 2;
  uint32_t Color = 0;
  bool operator==(const TGISPen&) const = default;
};

struct TGISBrush {
  uint8_t Pattern = 2;
  uint32_t ForeColor = 0xFFFFFF;
  uint32_t BackColor = 0;
  bool operator==(const TGISBrush&) const = default;
};

struct TGISSymbol {
  uint8_t Shape = 33;
  uint32_t Color = 0;
  uint8_t Size = 12;
  bool operator==(const TGISSymbol&) const = default;
};

inline constexpr TGISPen DefaultPen{};
inline constexpr TGISBrush DefaultBrush{};
inline constexpr TGISSymbol DefaultSymbol{};

// A calendar date of a date field.
struct TGISDate {
  int32_t Year = 0;
  int32_t Month = 0;
  int32_t Day = 0;
  bool operator==(const TGISDate&) const = default;
  // Days since 30 December 1899, the day count that variant date values carry.
  int32_t Serial() const;
};

// One attribute value of a feature: empty, char, integer/smallint, decimal/float, date, logical.
using TGISValue = std::variant<std::monostate, std::string, int32_t, double, TGISDate, bool>;

// One feature of a feature table. A point feature has one part of one point.
struct TRec {
  std::vector<TGISValue> Values;
  std::vector<TFloatPointArray> Parts;
};

// In-memory layer filled by the array writer and returned to clients. `Records` is longer than
// `Count`; only the first `Count` records are valid.
class TGISArray : public TObject {
 public:
  uint8_t ShapeType = gisshape::Polyline;
  double MinX = 1e38;
  double MaxX = -1e38;
  double MinY = 1e38;
  double MaxY = -1e38;
  std::vector<TFieldInfo> Fields;  // one per field, 0-based
  std::vector<TRec> Records;
  int32_t Count = 0;
};

class TGISWrite : public TObject {
 public:
  TGISWrite();
  ~TGISWrite() override;
  TGISWrite(const TGISWrite&) = delete;
  TGISWrite& operator=(const TGISWrite&) = delete;

  // Starts a polyline object whose touching sections are joined before it is written.
  virtual void BeginSections(int32_t partCount, const std::string& attributes);
  // Buffers one section of the object begun with BeginSections.
  virtual void AddSection(const TSegments& part);
  // Starts an object of `partCount` parts (0: a row without geometry).
  virtual void BeginObject(int32_t partCount, const std::string& attributes);
  // Writes one part of the current object. For regions ring 0 is the outer ring of the first
  // polygon, ring > 0 a hole of the current polygon, ring < 0 the outer ring of a further polygon.
  virtual void WritePart(int32_t ring, const TSegments& part);
  // Finishes the layer; later calls do nothing more.
  virtual void Close();
  // Closes and removes every file of the layer.
  virtual void DeleteFiles();
  virtual void AddField(const std::string& name, uint8_t fieldType, uint8_t width, uint8_t decimals);
  // One object of one straight two-point line (nothing on a table-only layer).
  virtual void WriteLine(const std::string& attributes, double x1, double y1, double x2, double y2);
  // BeginSections for polylines of two or more parts while OptimizePLinesSections is on, else
  // BeginObject.
  virtual void BeginObjectAuto(int32_t partCount, const std::string& attributes);
  virtual void WritePoint(const std::string& attributes, double x, double y) = 0;
  // Closes region rings that end within the tolerance (changing `part`), densifies and writes the
  // part directly or as a section of the current object.
  virtual void WritePartAuto(int32_t ring, TSegments& part);
  // Starts the layer; descendants create their output here and raise when they cannot.
  virtual void Open(int32_t fieldCount, uint8_t shapeType);

  // Writes the straight part (x1, y1)-(x2, y2) of the current object through WritePartAuto.
  void WriteSegment(int32_t ring, double x1, double y1, double x2, double y2);

  bool OptimizePLinesSections() const { return optimizePLinesSections_; }
  // Raises while parts of an object are still expected and the value would change.
  void SetOptimizePLinesSections(bool value);

  // Inserts great-circle points so that no piece is longer than MaxSegmentLength kilometres
  // (coordinates in degrees); does nothing while MaxSegmentLength is 0.
  void DensifyGreatCircle(TSegments& part) const;

  int32_t FieldCount() const { return fieldCount_; }
  uint8_t ShapeType() const { return shapeType_; }
  bool Opened() const { return opened_; }

  // Public settings, set between creation and Open (styles may also change between objects).
  TGISBrush Brush;
  bool CompactMIF = false;     // the MIF writer leaves out every Pen, Brush and Symbol clause
  std::string CoordSys;        // MapInfo coordinate-system clause of the layer
  std::string BaseFileName;    // output path without extension
  TGISPen Pen;
  TGISSymbol Symbol;
  int32_t EPSGCode = 0;
  double MaxSegmentLength = 0;  // kilometres; 0 = no densification

 protected:
  int32_t PartCount() const { return partCount_; }
  int32_t PartsReceived() const { return partsReceived_; }
  int32_t FieldsAdded() const { return fieldsAdded_; }
  // Field i of the layer at index i (1-based; index 0 stays empty).
  const std::vector<TFieldInfo>& FieldDefs() const { return fieldDefs_; }
  // Writers that adjust widths or decimals to their format store the adjusted values here.
  std::vector<TFieldInfo>& FieldDefs() { return fieldDefs_; }
  // Splits an attribute row into its values; the result lives until the next call.
  const std::vector<std::string>& SplitRow(std::string_view row);
  // Raises when the previous object has not received all of its announced parts.
  void CheckNoObjectPending() const;

  bool opened_ = false;
  TSegments lineBuffer_;   // two points, used by WriteLine and WriteSegment
  TSegments pointBuffer_;  // one point, for point writers that go through the part path

 private:
  void CheckPartFits(const TSegments& part) const;
  void CheckMorePartsExpected() const;

  std::string sectionAttributes_;
  std::vector<TFieldInfo> fieldDefs_;
  int32_t nextSlot_ = -1;
  int32_t freeSlots_ = 0;
  int32_t fieldCount_ = 0;
  int32_t partCount_ = 0;
  uint8_t shapeType_ = gisshape::Polyline;
  int32_t joinedSections_ = 0;
  bool optimizePLinesSections_ = false;
  bool collectingSections_ = false;  // the current object was begun with BeginSections
  TSegmentsArray sections_;
  std::vector<std::string> splitter_;
  int32_t fieldsAdded_ = 0;
  int32_t partsReceived_ = 0;
};

// The writer for `format`. `gf_Array` fills `array`, which must exist and outlive the writer;
// every format without a writer of its own in this build (and any unknown code) gives the
// MapInfo MIF/MID writer.
std::unique_ptr<TGISWrite> CreateGISWrite(TGISFormat format, TGISArray* array = nullptr);

// ---- shared routines

// Shortest text of `value` with 15 significant digits and '.' as decimal point, independent of
// the locale: fixed notation from 0.00001 up to 15 integer digits (12.5, 7, -0.25), otherwise
// scientific with 'E' and a bare exponent (1.5E-6, 2E20).
std::string GISFloatToStr(double value);
// The same text appended to `out`, for writers that fill one line per point.
void AppendGISFloat(std::string& out, double value);
// Reads a number written with '.' (optional sign and exponent, surrounding blanks allowed);
// raises EGISError for any other text.
double GISStrToFloat(std::string_view text);
// The same without raising: false (and `value` unchanged) for text that is not a number.
bool GISTryStrToFloat(std::string_view text, double& value);

// `text` in double quotes with inner double quotes doubled: a text value of an attribute row.
std::string GISQuotedStr(std::string_view text);
// Splits an attribute row: items separated by a comma or by blanks (characters 1 to 32);
// a quoted item runs to its closing quote, two quotes inside standing for one; a comma at the
// very end adds an empty item.
void SplitCommaText(std::string_view row, std::vector<std::string>& items);

// Reverses the byte order of a 32-bit value in place.
void SwapBytes32(uint32_t& value);
void SwapBytes32(int32_t& value);
// Exchanges the red and blue bytes of a colour.
uint32_t RGBToBGR(uint32_t colour);
// A solid brush of `colour` on a white background.
TGISBrush MakeBrush(uint32_t colour);
// Empties a feature table (fields and records); its shape type and bounds stay.
void ClearGISArray(TGISArray& array);
// Colours of the 15- and 4-colour palettes of the isochrone and Voronoi output.
uint32_t IndexColor(int32_t index);
uint32_t IndexColor4(int32_t index);

}  // namespace qx
