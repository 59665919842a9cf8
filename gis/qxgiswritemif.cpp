/*
 * Writes a layer as a pair of text files that are matched by position: the n-th object in the
 * graphics file belongs to the n-th row in the attribute file. Open writes the header, AddField
 * adds the column lines, and the last column is followed by the "Data" line that starts the
 * objects. Each object then adds its graphics and one row. line_ is a scratch buffer shared by the
 * methods, so its content must be written out before another of them is called. Close commits both
 * files or leaves neither.
 */
#include "gis/qxgiswritemif.h"

#include <charconv>

#include "common/platform/qxplatform.h"

namespace qx {

namespace {

void AppendPoint(std::string& line, double x, double y) {
  AppendGISFloat(line, x);
  line += ' ';
  AppendGISFloat(line, y);
}

void AppendUInt(std::string& line, uint32_t value) {
  // Ten characters hold the largest value, 4294967295, so the conversion cannot run out of room.
  // No terminator is written; the end pointer gives the length.
  char text[10];
  line.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

}  // namespace

TGISWriteMIF::~TGISWriteMIF() = default;  // an unfinished layer's temporaries are discarded

void TGISWriteMIF::Open(int32_t fieldCount, uint8_t shapeType) {
  TGISWrite::Open(fieldCount, shapeType);
  // Copied once, so changing the option while the layer is open does not mix the two styles in one
  // file.
  compact_ = CompactMIF;
  try {
    mif_.Create(BaseFileName + ".mif");
    mid_.Create(BaseFileName + ".mid");
    WriteTextLine(mif_, "Version 300");
    WriteTextLine(mif_, "Delimiter \",\"");
    if (!CoordSys.empty() && shapeType != gisshape::None) WriteTextLine(mif_, CoordSys);
    WriteTextLine(mif_, "Columns " + std::to_string(fieldCount));
    // The section header normally follows the last field; a layer without fields needs it now.
    if (fieldCount == 0) WriteTextLine(mif_, "Data");
  } catch (...) {
    mif_.Discard();
    mid_.Discard();
    opened_ = false;
    throw;
  }
}

void TGISWriteMIF::AddField(const std::string& name, uint8_t fieldType, uint8_t width, uint8_t decimals) {
  TGISWrite::AddField(name, fieldType, width, decimals);
  // Width and decimals appear for two types only: "  NAME Char(40)" and "  LEN Decimal(10,2)". The
  // others have a fixed form.
  line_ = "  " + name;
  switch (fieldType) {
    case gisfield::Char:
      line_ += " Char(" + std::to_string(width) + ")";
      break;
    case gisfield::Integer:
      line_ += " Integer";
      break;
    case gisfield::SmallInt:
      line_ += " Smallint";
      break;
    case gisfield::Decimal:
      line_ += " Decimal(" + std::to_string(width) + "," + std::to_string(decimals) + ")";
      break;
    case gisfield::Float:
      line_ += " Float";
      break;
    case gisfield::Date:
      line_ += " Date";
      break;
    case gisfield::Logical:
      line_ += " Logical";
      break;
    default:
      break;
  }
  WriteTextLine(mif_, line_);
  // Nothing may be declared after this line, as objects start here.
  if (FieldsAdded() == FieldCount()) WriteTextLine(mif_, "Data");
}

void TGISWriteMIF::WriteRow(const std::string& attributes) {
  // One object is one line: a line break inside a value would shift every later row.
  if (attributes.find_first_of("\r\n") == std::string::npos) {
    WriteTextLine(mid_, attributes);
    return;
  }
  line_.clear();
  for (size_t i = 0; i < attributes.size(); ++i) {
    char c = attributes[i];
    // The "\r" of a pair is dropped and its "\n" becomes the blank, so "a\r\nb" turns into "a b"
    // with one blank, not two.
    if (c == '\r' && i + 1 < attributes.size() && attributes[i + 1] == '\n') continue;
    line_ += (c == '\r' || c == '\n') ? ' ' : c;
  }
  WriteTextLine(mid_, line_);
}

void TGISWriteMIF::WriteStyleLine(std::string_view clause, uint32_t a, uint32_t b, uint32_t c) {
  line_ = "    ";
  line_ += clause;
  line_ += '(';
  AppendUInt(line_, a);
  line_ += ',';
  AppendUInt(line_, b);
  line_ += ',';
  AppendUInt(line_, c);
  line_ += ')';
  WriteTextLine(mif_, line_);
}

void TGISWriteMIF::WritePenLine() {
  // Pens of width 8 to 10 are left out, as is the default pen; the object then has no Pen clause.
  if (Pen.Width >= 8 && Pen.Width <= 10) return;
  if (Pen == DefaultPen) return;
  WriteStyleLine("Pen", Pen.Width, Pen.Pattern, Pen.Color);
}

void TGISWriteMIF::WriteBrushLine() {
  if (Brush == DefaultBrush) return;
  WriteStyleLine("Brush", Brush.Pattern, Brush.ForeColor, Brush.BackColor);
}

void TGISWriteMIF::WritePoint(const std::string& attributes, double x, double y) {
  CheckNoObjectPending();
  line_ = "Point ";
  AppendPoint(line_, x, y);
  WriteTextLine(mif_, line_);
  if (!compact_) WriteStyleLine("Symbol", Symbol.Shape, Symbol.Color, Symbol.Size);
  WriteRow(attributes);
}

void TGISWriteMIF::WriteLine(const std::string& attributes, double x1, double y1, double x2, double y2) {
  // Returns before the row as well, so a table layer gets neither an object nor a row from this
  // call.
  if (ShapeType() == gisshape::None) return;
  CheckNoObjectPending();
  line_ = "Line ";
  AppendPoint(line_, x1, y1);
  line_ += ' ';
  AppendPoint(line_, x2, y2);
  WriteTextLine(mif_, line_);
  if (!compact_) WritePenLine();
  WriteRow(attributes);
}

void TGISWriteMIF::BeginObject(int32_t partCount, const std::string& attributes) {
  TGISWrite::BeginObject(partCount, attributes);
  // An object without geometry still needs its entry, or later graphics would pair with the wrong
  // rows.
  if (PartCount() == 0 || ShapeType() == gisshape::None) WriteTextLine(mif_, "None");
  WriteRow(attributes);
}

void TGISWriteMIF::WritePart(int32_t ring, const TSegments& part) {
  TGISWrite::WritePart(ring, part);
  // A table-only layer has written "None" for the object already.
  if (ShapeType() == gisshape::None) return;
  const bool first = PartsReceived() == 1;
  // A single line part with one segment has the short form "Line x1 y1 x2 y2", without a point
  // count. With more parts or points the general form below is used.
  if (first && PartCount() == 1 && ShapeType() == gisshape::Polyline && part.Count == 1) {
    line_ = "Line ";
    AppendPoint(line_, part.Points[0].x, part.Points[0].y);
    line_ += ' ';
    AppendPoint(line_, part.Points[1].x, part.Points[1].y);
    WriteTextLine(mif_, line_);
  } else {
    if (first) {
      if (ShapeType() == gisshape::Polyline) {
        // With several parts the heading has its own line. A single part leaves the line open, so
        // the point count written below completes it, as in "Pline 3".
        if (PartCount() >= 2)
          WriteTextLine(mif_, "Pline multiple " + std::to_string(PartCount()));
        else
          WriteText(mif_, "Pline ");
      } else if (ShapeType() == gisshape::Region) {
        WriteTextLine(mif_, "Region " + std::to_string(PartCount()));
      }
    }
    // Count is the number of segments; a triangle closed with a repeated first point has Count 3
    // and writes 4.
    WriteTextLine(mif_, std::to_string(part.Count + 1));
    for (int32_t i = 0; i <= part.Count; ++i) {
      line_.clear();
      AppendPoint(line_, part.Points[static_cast<size_t>(i)].x, part.Points[static_cast<size_t>(i)].y);
      WriteTextLine(mif_, line_);
    }
  }
  // The style clauses follow the complete geometry, so they wait for the last part. Brush comes
  // before Pen, and lines get no Brush.
  if (PartsReceived() == PartCount() && !compact_) {
    if (ShapeType() == gisshape::Region) WriteBrushLine();
    WritePenLine();
  }
}

void TGISWriteMIF::Close() {
  TGISWrite::Close();
  if (!opened_) return;
  opened_ = false;
  try {
    // If this first commit fails, nothing has its final name yet, so discarding the other file is
    // enough. If the second fails, the first must be removed again.
    mif_.Commit();
  } catch (...) {
    mid_.Discard();
    throw;
  }
  try {
    mid_.Commit();
  } catch (...) {
    // Half a pair is no layer.
    platform::RemoveFile(BaseFileName + ".mif");
    throw;
  }
}

void TGISWriteMIF::DeleteFiles() {
  // Ends the open layer first, so that a later Close has nothing to commit.
  mif_.Discard();
  mid_.Discard();
  opened_ = false;
  TGISWrite::DeleteFiles();
  platform::RemoveFile(BaseFileName + ".mif");
  platform::RemoveFile(BaseFileName + ".mid");
}

}  // namespace qx
