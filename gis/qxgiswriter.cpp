/*
 * Keeps the part and field bookkeeping shared by the layer writers and converts numbers, dates and
 * attribute rows. Open resets the counters; each object then announces its parts, and
 * partsReceived_ must reach partCount_ before the next object may begin. WritePartAuto is the main
 * path: it closes region rings, then either densifies a part and hands it to the virtual
 * WritePart, or buffers it through AddSection until the last part arrives and the joined sections
 * go out as one object. Count in a TSegments is the index of the last point, so a part holds Count
 * + 1 points.
 */
#include "gis/qxgiswriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace qx {

namespace {

constexpr double kEarthRadiusKm = 6378.13;
constexpr double kPi = std::numbers::pi;
constexpr double kDegToRad = kPi / 180.0;
// Region rings whose ends differ by at most this share of the coordinates' magnitude are closed.
constexpr double kCloseTolerance = 1e-4;
// Densifying beyond this many new points in one part would only exhaust memory.
constexpr int64_t kMaxDensifyPoints = 10'000'000;

// asin/acos argument limited to [-1, 1]; rounding may push it just outside (and a NaN from a
// degenerate course stays inside the domain).
double Clamp1(double v) {
  // The negated comparison is also true for a NaN, which therefore becomes -1.
  if (!(v >= -1.0)) return -1.0;
  return v > 1.0 ? 1.0 : v;
}

// a mod 2*pi into [0, 2*pi), by truncation as the course formula expects.
double Mod2Pi(double a) {
  const double twoPi = 2 * kPi;
  if (a >= 0) return a - twoPi * std::trunc(a / twoPi);
  // The 1 inside trunc adds at least one full turn to a negative angle: -pi/2 gives trunc(1.25) =
  // 1 and so 3*pi/2.
  return a + twoPi * std::trunc(1 - a / twoPi);
}

// Bytes from 0x80 up are negative or above ' ' depending on the signedness of char, and count as
// non-blank either way.
bool IsBlank(char c) { return c >= 1 && c <= ' '; }

}  // namespace

// ---------------------------------------------------------------- TGISDate

int32_t TGISDate::Serial() const {
  // Days from civil (proleptic Gregorian), shifted so that 30 December 1899 is day 0.
  int32_t y = Year - (Month <= 2 ? 1 : 0);
  // Integer division truncates toward zero, so negative years are shifted by 399 to get the floor.
  int32_t era = (y >= 0 ? y : y - 399) / 400;
  int32_t yoe = y - era * 400;
  // March becomes month 0, which puts the leap day at the end of the counted year, where it moves
  // no other month.
  int32_t mp = (Month + 9) % 12;
  int32_t doy = (153 * mp + 2) / 5 + Day - 1;
  int32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int32_t daysSince1970 = era * 146097 + doe - 719468;
  // Moves day 0 from 1 January 1970 to 30 December 1899. For that date era is 4, yoe 299, doy 304
  // and doe 109511, so daysSince1970 is -25569 and the result 0; 1 January 1900 gives 2.
  return daysSince1970 + 25569;
}

// ---------------------------------------------------------------- TGISWrite

TGISWrite::TGISWrite() {
  lineBuffer_.Points.resize(2);
  lineBuffer_.Count = 1;
  pointBuffer_.Points.resize(1);
  pointBuffer_.Count = 0;
}

TGISWrite::~TGISWrite() = default;

const std::vector<std::string>& TGISWrite::SplitRow(std::string_view row) {
  SplitCommaText(row, splitter_);
  return splitter_;
}

void TGISWrite::CheckNoObjectPending() const {
  if (partsReceived_ != partCount_)
    throw EGISError("The previous object received " + std::to_string(partsReceived_) + " of its " +
                    std::to_string(partCount_) + " parts");
}

void TGISWrite::CheckMorePartsExpected() const {
  if (partsReceived_ >= partCount_)
    throw EGISError("More parts written than the object declared (" + std::to_string(partCount_) + ")");
}

// Count must be a valid index into Points. A Count of 0 with one point passes, and later code may
// read Points[0] and Points[Count] without further checks.
void TGISWrite::CheckPartFits(const TSegments& part) const {
  if (part.Count < 0 || static_cast<size_t>(part.Count) >= part.Points.size())
    throw EGISError("Part with last point index " + std::to_string(part.Count) + " holds " +
                    std::to_string(part.Points.size()) + " points");
}

void TGISWrite::Open(int32_t fieldCount, uint8_t shapeType) {
  if (fieldCount < 0) throw EGISError("Negative field count " + std::to_string(fieldCount));
  fieldCount_ = fieldCount;
  shapeType_ = shapeType;
  fieldsAdded_ = 0;
  // One extra entry because fields are numbered from 1; AddField increments fieldsAdded_ before
  // storing, so index 0 stays empty.
  fieldDefs_.assign(static_cast<size_t>(fieldCount) + 1, TFieldInfo{});
  // Clearing both counters also drops an object that an earlier layer left unfinished.
  partCount_ = 0;
  partsReceived_ = 0;
  collectingSections_ = false;
  opened_ = true;
}

void TGISWrite::AddField(const std::string& name, uint8_t fieldType, uint8_t width, uint8_t decimals) {
  if (fieldsAdded_ >= fieldCount_)
    throw EGISError("Field " + name + " is beyond the " + std::to_string(fieldCount_) + " fields of the layer");
  ++fieldsAdded_;
  fieldDefs_[static_cast<size_t>(fieldsAdded_)] = TFieldInfo{fieldType, width, decimals, name};
}

void TGISWrite::BeginSections(int32_t partCount, const std::string& attributes) {
  CheckNoObjectPending();
  partCount_ = std::max(partCount, 0);
  // Starts at the announced number and drops by one for each section that AddSection joins, so
  // after the last part it is the number of sections to write.
  joinedSections_ = partCount_;
  sectionAttributes_ = attributes;
  partsReceived_ = 0;
  collectingSections_ = true;
  // Every slot is free for the new object, also when the previous one ended in an exception
  // before its slots were released.
  freeSlots_ = static_cast<int32_t>(sections_.size());
  // With no slots yet, -1 together with freeSlots_ = 0 makes the first AddSection allocate them.
  nextSlot_ = sections_.empty() ? -1 : 0;
}

void TGISWrite::BeginObject(int32_t partCount, const std::string& attributes) {
  CheckNoObjectPending();
  // A count of 0 leaves both counters equal, so a row without geometry is complete at once and the
  // next object may follow.
  partCount_ = std::max(partCount, 0);
  partsReceived_ = 0;
  collectingSections_ = false;
}

void TGISWrite::BeginObjectAuto(int32_t partCount, const std::string& attributes) {
  if (optimizePLinesSections_ && partCount >= 2 && shapeType_ == gisshape::Polyline)
    BeginSections(partCount, attributes);
  else
    BeginObject(partCount, attributes);
}

// The base only checks and counts. partsReceived_ is private, so an override has to call this
// method, or the next object is refused as incomplete.
void TGISWrite::WritePart(int32_t ring, const TSegments& part) {
  CheckMorePartsExpected();
  CheckPartFits(part);
  ++partsReceived_;
}

void TGISWrite::AddSection(const TSegments& part) {
  CheckMorePartsExpected();
  CheckPartFits(part);
  int32_t s = nextSlot_;
  bool joins = false;
  // nextSlot_ is the slot after the last stored section, so a value above 0 means there is a
  // section to compare with. Only an exact match of its last point with the first point of the new
  // part joins them.
  if (s > 0) {
    const TSegments& prev = sections_[static_cast<size_t>(s - 1)];
    const TFloatPoint& last = prev.Points[static_cast<size_t>(prev.Count)];
    joins = part.Points[0].x == last.x && part.Points[0].y == last.y;
  }
  // A joining part needs no new slot. Otherwise the array grows straight to the announced part
  // count: with 2 slots used and 5 parts announced it gets 5 slots, 3 of them free. Fewer slots
  // are used than parts announced here, so this never shrinks it.
  if (!joins && freeSlots_ == 0) {
    s = static_cast<int32_t>(sections_.size());
    sections_.resize(static_cast<size_t>(partCount_));
    freeSlots_ = partCount_ - s;
  }
  ++partsReceived_;
  if (joins) {
    TSegments& slot = sections_[static_cast<size_t>(s - 1)];
    slot.EnsureCapacity(slot.Count + part.Count);
    // The shared point is skipped. A slot with Count 2 (3 points) and a part with Count 3 (4
    // points) give Count 5 (6 points).
    std::copy(part.Points.begin() + 1, part.Points.begin() + part.Count + 1, slot.Points.begin() + slot.Count + 1);
    slot.Count += part.Count;
    --joinedSections_;
  } else {
    TSegments& slot = sections_[static_cast<size_t>(s)];
    slot.EnsureCapacity(part.Count);
    std::copy(part.Points.begin(), part.Points.begin() + part.Count + 1, slot.Points.begin());
    slot.Count = part.Count;
    --freeSlots_;
    ++s;
  }
  nextSlot_ = s;
}

void TGISWrite::WritePartAuto(int32_t ring, TSegments& part) {
  CheckMorePartsExpected();
  CheckPartFits(part);
  if (shapeType_ == gisshape::Region) {
    TFloatPoint& first = part.Points[0];
    TFloatPoint& last = part.Points[static_cast<size_t>(part.Count)];
    if (first.x != last.x || first.y != last.y) {
      // Measured against the magnitude of the coordinates, so rings west of Greenwich or south
      // of the equator get the same tolerance as the others.
      double scale = (std::fabs(first.x) + std::fabs(last.x)) / 2 + (std::fabs(first.y) + std::fabs(last.y)) / 2;
      // A ring from (10, 50) to (10.0005, 50) gives about 0.0005 / 60 = 8e-6 and is snapped shut;
      // an end at (10.01, 50) gives about 1.7e-4 and raises. The negated test below also rejects a
      // NaN.
      double q = (std::fabs(first.x - last.x) + std::fabs(first.y - last.y)) / scale;
      if (!(q <= kCloseTolerance)) throw EGISError("Region objects must be closed");
      last = first;
    }
  }
  // Sections are collected exactly when BeginObjectAuto chose BeginSections (the switch, the part
  // count and the shape type that decided it cannot change while parts are pending); an object
  // begun with BeginObject takes its parts directly even while the switch is on.
  if (!collectingSections_) {
    // Works in place, so the caller's part also receives the inserted points.
    DensifyGreatCircle(part);
    WritePart(ring, part);
    return;
  }
  AddSection(part);
  // All parts are in, so the counters are equal and BeginObject accepts the new object. It resets
  // them to the joined count and ends collecting: 5 parts with 2 joins are written as an object of
  // 3 parts.
  if (partsReceived_ == partCount_) {
    int32_t joined = joinedSections_;
    BeginObject(joined, sectionAttributes_);
    for (int32_t k = 0; k < joined; ++k) {
      TSegments& section = sections_[static_cast<size_t>(k)];
      DensifyGreatCircle(section);
      WritePart(0, section);
    }
    // The slots stay allocated and are overwritten by the next object.
    freeSlots_ = static_cast<int32_t>(sections_.size());
    nextSlot_ = 0;
  }
}

void TGISWrite::WriteSegment(int32_t ring, double x1, double y1, double x2, double y2) {
  lineBuffer_.EnsureCapacity(1);
  lineBuffer_.Points[0] = {x1, y1};
  lineBuffer_.Points[1] = {x2, y2};
  // Set anew for each segment, because densifying the previous one may have raised Count in this
  // shared buffer.
  lineBuffer_.Count = 1;
  WritePartAuto(ring, lineBuffer_);
}

void TGISWrite::WriteLine(const std::string& attributes, double x1, double y1, double x2, double y2) {
  if (shapeType_ == gisshape::None) return;
  // A single part never qualifies for section joining, so this always takes the BeginObject path.
  BeginObjectAuto(1, attributes);
  WriteSegment(0, x1, y1, x2, y2);
}

void TGISWrite::Close() { fieldDefs_.clear(); }

// Close is virtual, so the descendant's version runs here.
void TGISWrite::DeleteFiles() { Close(); }

void TGISWrite::SetOptimizePLinesSections(bool value) {
  if (value == optimizePLinesSections_) return;
  if (partsReceived_ != partCount_)
    throw EGISError("Can not change the OptimizePLinesSections property during processing sections.");
  optimizePLinesSections_ = value;
}

// Works in two passes: the first counts the points to insert per segment and enforces the limits,
// the second enlarges the part once and fills it from the back. Nothing is changed if a limit
// raises.
void TGISWrite::DensifyGreatCircle(TSegments& part) const {
  if (!(MaxSegmentLength > 0) || part.Count < 1) return;
  const int32_t last = part.Count;
  std::vector<int64_t> inserts(static_cast<size_t>(last));
  int64_t total = 0;
  for (int32_t i = 0; i < last; ++i) {
    const TFloatPoint& a = part.Points[static_cast<size_t>(i)];
    const TFloatPoint& b = part.Points[static_cast<size_t>(i) + 1];
    double phi1 = a.y * kDegToRad, lam1 = a.x * kDegToRad;
    double phi2 = b.y * kDegToRad, lam2 = b.x * kDegToRad;
    double s1 = std::sin((phi1 - phi2) / 2), s2 = std::sin((lam1 - lam2) / 2);
    double d = 2 * std::asin(Clamp1(std::sqrt(s1 * s1 + std::cos(phi1) * std::cos(phi2) * s2 * s2)));
    // The segment is cut into n + 1 equal pieces, each shorter than the limit. One degree along
    // the equator is about 111.3 km; with a limit of 50 this gives n = 2 and three pieces of about
    // 37.1 km.
    double n = std::trunc(d * kEarthRadiusKm / MaxSegmentLength);
    if (!(n >= 1)) n = 0;  // also a NaN from coordinates that are no numbers
    // Compared as doubles before the cast, since a tiny MaxSegmentLength can give a value that
    // does not fit an int64_t.
    if (n > static_cast<double>(kMaxDensifyPoints - total))
      throw EGISError("Densifying a part would insert more than " + std::to_string(kMaxDensifyPoints) + " points");
    inserts[static_cast<size_t>(i)] = static_cast<int64_t>(n);
    total += inserts[static_cast<size_t>(i)];
  }
  if (total == 0) return;
  if (static_cast<int64_t>(last) + total > INT32_MAX) throw EGISError("Densified part too long");
  part.EnsureCapacity(static_cast<int32_t>(last + total));
  // From the last segment backwards, so every point moves only into room not yet needed.
  int64_t shift = total;
  // With 3 points and inserts {1, 2}, shift starts at 3: point 2 moves to index 5 and new points
  // fill 3 and 4, then point 1 moves to 2 and a new point fills 1. Both ends are copied first
  // because new points may overwrite the old place of b.
  for (int32_t i = last - 1; i >= 0; --i) {
    const int64_t n = inserts[static_cast<size_t>(i)];
    TFloatPoint a = part.Points[static_cast<size_t>(i)];
    TFloatPoint b = part.Points[static_cast<size_t>(i) + 1];
    part.Points[static_cast<size_t>(i + 1 + shift)] = b;
    shift -= n;
    if (n == 0) continue;
    double phi1 = a.y * kDegToRad, lam1 = a.x * kDegToRad;
    double phi2 = b.y * kDegToRad, lam2 = b.x * kDegToRad;
    double s1 = std::sin((phi1 - phi2) / 2), s2 = std::sin((lam1 - lam2) / 2);
    double d = 2 * std::asin(Clamp1(std::sqrt(s1 * s1 + std::cos(phi1) * std::cos(phi2) * s2 * s2)));
    double theta =
        std::acos(Clamp1((std::sin(phi2) - std::sin(phi1) * std::cos(d)) / (std::sin(d) * std::cos(phi1))));
    // acos covers only half a turn. Courses count west as positive here, so an eastward target
    // takes the other half; along the equator theta becomes 3*pi/2, dlam is -delta and the
    // longitude grows.
    if (std::sin(lam2 - lam1) > 0) theta = 2 * kPi - theta;
    for (int64_t k = 1; k <= n; ++k) {
      double delta = static_cast<double>(k) * d / static_cast<double>(n + 1);
      double phi = std::asin(Clamp1(std::sin(phi1) * std::cos(delta) + std::cos(phi1) * std::sin(delta) * std::cos(theta)));
      double dlam = std::atan2(std::sin(theta) * std::sin(delta) * std::cos(phi1), std::cos(delta) - std::sin(phi1) * std::sin(phi));
      // Adding pi before the reduction and taking it off afterwards keeps longitudes continuous
      // across the date line: 185 degrees becomes -175.
      double lam = Mod2Pi(lam1 - dlam + kPi) - kPi;
      part.Points[static_cast<size_t>(i + shift + k)] = {lam / kDegToRad, phi / kDegToRad};
    }
  }
  part.Count = static_cast<int32_t>(last + total);
}

// ---------------------------------------------------------------- number text

void AppendGISFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NAN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "INF" : "-INF";
    return;
  }
  // Negative zero compares equal to 0 as well, so it loses its sign.
  if (value == 0) {
    out += '0';
    return;
  }
  // 15 significant digits, rounded once: [-]d.dddddddddddddde[+-]xx
  char buf[64];
  const char* const end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14).ptr;
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[16];
  int n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  while (n > 1 && digits[n - 1] == '0') --n;
  ++p;  // past the 'e'
  // from_chars does not accept a leading plus; a minus is left for it to read.
  if (*p == '+') ++p;
  int exponent = 0;
  std::from_chars(p, end, exponent);

  // The digits are placed by exponent: 12.5 has digits 125 and exponent 1, giving 12 then .5; 700
  // has digit 7 and exponent 2, giving 7 and two zeros; 0.00025 has digits 25 and exponent -4,
  // giving three zeros after the point.
  if (exponent >= -5 && exponent <= 14) {
    if (exponent >= 0) {
      if (n <= exponent + 1) {
        out.append(digits, static_cast<size_t>(n));
        out.append(static_cast<size_t>(exponent + 1 - n), '0');
      } else {
        out.append(digits, static_cast<size_t>(exponent + 1));
        out += '.';
        out.append(digits + exponent + 1, static_cast<size_t>(n - exponent - 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out.append(digits, static_cast<size_t>(n));
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, static_cast<size_t>(n - 1));
    }
    out += 'E';
    char expText[8];
    out.append(expText, std::to_chars(expText, expText + sizeof expText, exponent).ptr);
  }
}

std::string GISFloatToStr(double value) {
  std::string out;
  AppendGISFloat(out, value);
  return out;
}

bool GISTryStrToFloat(std::string_view text, double& value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Check the grammar first: from_chars alone would also take "inf", "nan" and hex digits.
  size_t i = 0;
  bool negative = false;
  // The sign is handled here because from_chars would refuse a plus; parsing later starts behind
  // it.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t start = i, mantissaDigits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++mantissaDigits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++mantissaDigits;
  }
  // Needs a digit on at least one side of the point: 5. and .5 pass, a lone point or sign does
  // not.
  if (mantissaDigits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  if (i != text.size()) return false;
  double v = 0;
  auto res = std::from_chars(text.data() + start, text.data() + text.size(), v, std::chars_format::general);
  // Also refuses well-formed numbers outside the range of a double, such as 1E400. The output is
  // assigned only after this test.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
  value = negative ? -v : v;
  return true;
}

double GISStrToFloat(std::string_view text) {
  double v = 0;
  if (!GISTryStrToFloat(text, v)) throw EGISError("'" + std::string(text) + "' is not a valid floating point value");
  return v;
}

// ---------------------------------------------------------------- attribute rows

std::string GISQuotedStr(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The row a,,"b c" d, gives the five items a, empty, b c, d and empty. An empty or blank row gives
// none, and a missing closing quote lets the item run to the end of the row.
void SplitCommaText(std::string_view row, std::vector<std::string>& items) {
  items.clear();
  // A NUL ends the row, as it ends the text of a C string.
  if (size_t nul = row.find('\0'); nul != std::string_view::npos) row = row.substr(0, nul);
  size_t p = 0;
  const size_t end = row.size();
  while (p < end && IsBlank(row[p])) ++p;
  while (p < end) {
    std::string item;
    if (row[p] == '"') {
      ++p;
      while (p < end) {
        if (row[p] == '"') {
          if (p + 1 < end && row[p + 1] == '"') {
            item += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += row[p++];
      }
    } else {
      size_t start = p;
      while (p < end && !IsBlank(row[p]) && row[p] != ',') ++p;
      item.assign(row.substr(start, p - start));
    }
    items.push_back(std::move(item));
    while (p < end && IsBlank(row[p])) ++p;
    if (p < end && row[p] == ',') {
      // The loop ends after this comma, so the empty item behind it has to be added here.
      if (p + 1 == end) items.emplace_back();
      ++p;
      while (p < end && IsBlank(row[p])) ++p;
    }
  }
}

// ---------------------------------------------------------------- small helpers

void SwapBytes32(uint32_t& value) {
  value = ((value & 0xFFu) << 24) | ((value & 0xFF00u) << 8) | ((value >> 8) & 0xFF00u) | (value >> 24);
}

void SwapBytes32(int32_t& value) {
  // Shifting the unsigned value keeps copies of the sign bit out of the swapped bytes.
  uint32_t u = static_cast<uint32_t>(value);
  SwapBytes32(u);
  value = static_cast<int32_t>(u);
}

// 0xFF8000 becomes 0x0080FF; bits above the low 24 are dropped.
uint32_t RGBToBGR(uint32_t colour) { return ((colour & 0xFFu) << 16) | (colour & 0xFF00u) | ((colour >> 16) & 0xFFu); }

TGISBrush MakeBrush(uint32_t colour) { return TGISBrush{2, colour, 0xFFFFFF}; }

void ClearGISArray(TGISArray& array) {
  // Swapping with a temporary gives the memory back, which clear() would not.
  std::vector<TRec>().swap(array.Records);
  std::vector<TFieldInfo>().swap(array.Fields);
  array.Count = 0;
}

uint32_t IndexColor(int32_t index) {
  static constexpr uint32_t kPalette[15] = {0x0000FF, 0x00FF00, 0x00FFFF, 0xFFFF80, 0x0080FF,
                                            0x4D4D99, 0x808040, 0xFF0000, 0x808080, 0xC0C0C0,
                                            0x8000FF, 0x008080, 0xC080FF, 0x808000, 0xFF8080};
  // The unsigned cast keeps a negative index inside the palette; 15 wraps to entry 0.
  return kPalette[static_cast<uint32_t>(index) % 15u];
}

uint32_t IndexColor4(int32_t index) {
  static constexpr uint32_t kPalette[4] = {0xFF00FF, 0xFF0000, 0xFFA850, 0xFFFF00};
  return kPalette[static_cast<uint32_t>(index) % 4u];
}

}  // namespace qx
