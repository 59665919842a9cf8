/*
 * Converts a value tagged with one of a fixed set of types into the type a caller asks for, and
 * renders it as text for logs and diagnostics. Each conversion switches on type_ and reads the
 * matching alternative of value_, so the two must stay in step. DateTime shares the double
 * alternative with Double, and Null holds nothing just like Empty, so type_ alone tells those
 * pairs apart. Text goes through the parsers of the unnamed namespace, which report failure as
 * false; the conversion methods turn that into an EVariantError. Dates pass through day counts
 * relative to 1970-01-01 on their way to and from calendar fields.
 */
#include "middleware/qxvariant.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>

namespace qx {

namespace {

// Being noreturn lets a switch case or a catch block end with this call and need no return value
// after it.
[[noreturn]] void CastError(TVarType from, const char* to) {
  throw EVariantError(std::string("Could not convert variant of type (") + VarTypeName(from) + ") into type (" + to +
                      ")");
}

// Used where the source could be read as a number but lies outside the target's range, so the
// message differs from that of an unreadable value.
[[noreturn]] void OverflowError(TVarType from, const char* to) {
  throw EVariantError(std::string("Overflow while converting variant of type (") + VarTypeName(from) +
                      ") into type (" + to + ")");
}

// Returns a view into the caller's text, so that text must outlive the result. Only spaces and
// tabs go; a line break stays and makes the parsers fail.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only and ignores the locale; other bytes must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decimal integer with an optional sign; the whole text must be used.
bool ParseInt64(std::string_view s, int64_t& out) {
  s = Trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // At most 18 digits keep v below 10^18, so the loop cannot overflow int64_t and needs no check.
  // Longer text is not an error yet: AsInteger tries ParseFloat next, which still reads a long run
  // of leading zeros correctly and lets a huge number end as an overflow.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = negative ? -v : v;
  return true;
}

// Decimal float with "." as separator and an optional exponent; "inf" and "nan" are not numbers.
bool ParseFloat(std::string_view s, double& out) {
  s = Trim(s);
  // from_chars does not accept a leading plus sign, so it is dropped here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  bool digit = false;
  // from_chars would read "inf" and "nan" as values; this character filter stops them before the
  // call.
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.' && c != '-' && c != '+' && c != 'e' && c != 'E') {
      return false;
    }
  }
  if (!digit) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  // from_chars leaves out unchanged in this case, so infinity is stored as a marker. Number text
  // cannot yield infinity in another way, which lets AsDouble and RoundToInt32 recognise it.
  if (r.ec == std::errc::result_out_of_range) {
    // A magnitude beyond double: let the caller report the overflow.
    out = std::numeric_limits<double>::infinity();
    return r.ptr == s.data() + s.size();
  }
  // The end check rejects text that passes the character filter but is only partly a number:
  // "1.5.2" stops at the second point and "1e" stops at the "e".
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Accepts just these two words, in either case and with blanks around them. Numbers as truth
// values are left to the caller, as AsBoolean does.
bool ParseBoolWord(std::string_view s, bool& out) {
  s = Trim(s);
  if (EqualsNoCase(s, "true")) {
    out = true;
    return true;
  }
  if (EqualsNoCase(s, "false")) {
    out = false;
    return true;
  }
  return false;
}

// Round half to even, as the conversions of floats to integers always have.
bool RoundToInt32(double v, int32_t& out) {
  // NaN would pass both range comparisons below, and casting it to an integer is undefined, so it
  // has to be refused first.
  if (!std::isfinite(v)) return false;
  double r = std::nearbyint(v);  // default rounding mode: to nearest, ties to even
  // The range is tested after rounding: 2147483647.4 becomes 2147483647 and fits, while
  // 2147483647.5 ties to 2147483648 and is refused.
  if (r < -2147483648.0 || r > 2147483647.0) return false;
  out = static_cast<int32_t>(r);
  return true;
}

// Days from 1970-01-01 for a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the very end of a year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get the floor: year -1
  // gives era -1 and a year of era of 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, starting at 0: 1 March gives 0, 1 April gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the year is 1969, so era is 4, yoe 369,
  // doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term covers the final day of an era:
  // 146096 - 100 + 4 - 1 = 145999 gives year 399, where 400 would be out of range.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index with March as 0. For doy 306 it is 10, which maps to January, day 1; January and
  // February then get back the year that DaysFromCivil took away.
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// Subtract it to turn Unix days into a date value and add it to go back, so 1970-01-01 has the
// value 25569.
constexpr int64_t kDelphiEpochFromUnix = -25569;  // 1899-12-30 relative to 1970-01-01

// "yyyy-mm-dd", optionally followed by " " or "T" and "hh:nn", ":ss" and ".zzz".
bool ParseDateTimeText(std::string_view s, double& out) {
  s = Trim(s);
  // Reads exactly len digits, with no sign or blank allowed, and fails rather than read past the
  // end.
  auto num = [&](size_t pos, size_t len, int& v) {
    if (pos + len > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h = 0, mi = 0, sec = 0, ms = 0;
  // The length test must come first, since it guards the reads of s[4] and s[7]. Fields have fixed
  // widths, so "2023-1-5" is refused.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-' || !num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d)) return false;
  size_t p = 10;
  if (p < s.size()) {
    // The length test has to stand before the read of s[p + 3].
    if ((s[p] != ' ' && s[p] != 'T') || p + 6 > s.size() || s[p + 3] != ':' || !num(p + 1, 2, h) ||
        !num(p + 4, 2, mi))
      return false;
    p += 6;
    if (p < s.size()) {
      if (s[p] != ':' || !num(p + 1, 2, sec)) return false;
      p += 3;
      if (p < s.size()) {
        // A fraction needs exactly three digits and must end the text.
        if (s[p] != '.' || !num(p + 1, 3, ms) || p + 4 != s.size()) return false;
        p += 4;
      }
    }
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return false;
  int cy, cm, cd;
  // A day the month does not have rolls over into the next one, so the round trip shows it:
  // 2023-02-30 comes back as 2023-03-02.
  CivilFromDays(DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)), cy, cm, cd);
  if (cy != y || cm != mo || cd != d) return false;  // 2023-02-30 and the like
  out = EncodeDateTime(y, mo, d, h, mi, sec, ms);
  return true;
}

// Lets snprintf round to the given number of significant digits in exponent form, then lays the
// digits out again with trailing zeros dropped. Negative zero also gives "0".
std::string GeneralFloatText(double value, int precision) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*E", precision - 1, value);
  // buf: [-]d.ddddE[+-]xx
  std::string s(buf);
  size_t epos = s.find('E');
  int exponent = std::atoi(s.c_str() + epos + 1);
  std::string mantissa = s.substr(0, epos);
  bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  // Plain notation covers exponents from -5 to precision - 1. With 15 digits, 1e14 is written out
  // in full and 1e15 becomes "1E15"; 0.00001 is still plain.
  if (exponent < precision && exponent >= -5) {
    if (exponent < 0) {
      out += "0.";
      // For 0.0025 the exponent is -3 and the digits are "25", so two zeros follow the point.
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      size_t intDigits = static_cast<size_t>(exponent) + 1;
      // For 1500 the digits are "15" and intDigits is 4, so two zeros are put back.
      if (digits.size() <= intDigits) {
        out += digits;
        out.append(intDigits - digits.size(), '0');
      } else {
        out += digits.substr(0, intDigits);
        out += '.';
        out += digits.substr(intDigits);
      }
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'E';
    // Written without a plus sign or padding, hence "1E38" and "1.5E-7".
    out += std::to_string(exponent);
  }
  return out;
}

void AppendQuoted(std::string& out, const std::string& s) {
  out += '"';
  // Reading the bytes as unsigned keeps those of multi-byte UTF-8 characters from looking like
  // control codes; they are copied unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

// These names go into error texts and logs and often differ from the enumerators, as Int8 and
// "ShortInt" do. A new enumerator needs a case here, or it shows as "Unknown".
const char* VarTypeName(TVarType type) {
  switch (type) {
    case TVarType::Empty: return "Empty";
    case TVarType::Null: return "Null";
    case TVarType::Boolean: return "Boolean";
    case TVarType::Int8: return "ShortInt";
    case TVarType::UInt8: return "Byte";
    case TVarType::Int32: return "Integer";
    case TVarType::Single: return "Single";
    case TVarType::Double: return "Double";
    case TVarType::DateTime: return "Date";
    case TVarType::String: return "String";
    case TVarType::Bytes: return "Array Byte";
    case TVarType::Array: return "Array Variant";
  }
  return "Unknown";
}

std::string FloatToText(double value) { return GeneralFloatText(value, 15); }
// Seven digits hide the widening error of a float: 0.1f gives "0.1", where FloatToText would give
// "0.100000001490116".
std::string SingleToText(float value) { return GeneralFloatText(value, 7); }

// Does not check its fields; ParseDateTimeText does so before calling. Before the epoch the
// fraction is subtracted: 1899-12-29 06:00 is day -1 with time 0.25, giving -1.25.
double EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kDelphiEpochFromUnix;
  double time = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + ms) / 86400000.0;
  // Before the epoch the date part counts down while the time of day still counts up.
  return days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
}

TDateTimeParts DecodeDateTime(double value) {
  TDateTimeParts p{};
  // The limit keeps the day count well inside int64_t and the resulting year inside int.
  if (!std::isfinite(value) || std::fabs(value) > 1e9) throw EVariantError("Invalid date-time value");
  double whole = std::trunc(value);
  // The absolute fraction is the time of day on both sides of the epoch, matching EncodeDateTime.
  // Rounding to whole milliseconds absorbs the inexact binary fraction.
  int64_t msOfDay = std::llround(std::fabs(value - whole) * 86400000.0);
  int64_t days = static_cast<int64_t>(whole);
  if (msOfDay >= 86400000) {  // rounding carried into the next day
    msOfDay -= 86400000;
    days += value >= 0 ? 1 : -1;
  }
  CivilFromDays(days + kDelphiEpochFromUnix, p.year, p.month, p.day);
  p.hour = static_cast<int>(msOfDay / 3600000);
  p.minute = static_cast<int>(msOfDay / 60000 % 60);
  p.second = static_cast<int>(msOfDay / 1000 % 60);
  p.ms = static_cast<int>(msOfDay % 1000);
  return p;
}

// Uses the same limit as DecodeDateTime, so that call does not throw here and log output cannot
// fail on an odd date. A value of 2.5 gives "1900-01-01 12:00:00".
std::string DateTimeToText(double value) {
  // Beyond the calendar's range the number itself is the most honest text.
  if (!std::isfinite(value) || std::fabs(value) > 1e9) return FloatToText(value);
  TDateTimeParts p = DecodeDateTime(value);
  char buf[48];
  if (p.ms != 0)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second, p.ms);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return buf;
}

TVariant TVariant::Null() {
  TVariant v;
  v.type_ = TVarType::Null;
  return v;
}

// Builds a Double and changes only the tag, so the storage remains a double. The range is not
// checked here.
TVariant TVariant::DateTime(double days) {
  TVariant v(days);
  v.type_ = TVarType::DateTime;
  return v;
}

TVariant TVariant::MakeArray(std::initializer_list<TVariant> items) { return TVariant(TVariantArray(items)); }

// A Boolean does not count as numeric, although the numeric conversions accept it.
bool TVariant::IsNumeric() const { return IsInteger() || IsFloat() || type_ == TVarType::DateTime; }
bool TVariant::IsInteger() const {
  return type_ == TVarType::Int8 || type_ == TVarType::UInt8 || type_ == TVarType::Int32;
}
bool TVariant::IsFloat() const { return type_ == TVarType::Single || type_ == TVarType::Double; }

// Null, Bytes and Array end in the default case and raise. A DateTime rounds to a whole day
// number, so 2.75 gives 3.
int32_t TVariant::AsInteger() const {
  switch (type_) {
    case TVarType::Empty: return 0;
    case TVarType::Boolean: return std::get<bool>(value_) ? -1 : 0;
    case TVarType::Int8: return std::get<int8_t>(value_);
    case TVarType::UInt8: return std::get<uint8_t>(value_);
    case TVarType::Int32: return std::get<int32_t>(value_);
    case TVarType::Single:
    case TVarType::Double:
    case TVarType::DateTime: {
      double d = type_ == TVarType::Single ? std::get<float>(value_) : std::get<double>(value_);
      int32_t r;
      if (!RoundToInt32(d, r)) OverflowError(type_, "Integer");
      return r;
    }
    case TVarType::String: {
      const std::string& s = std::get<std::string>(value_);
      int64_t i;
      // Whole numbers are tried first, then floats, then the words: "12" is exact, "2.5" rounds to
      // 2 and "true" gives -1. Blank text matches none of them and raises, unlike an Empty
      // variant.
      if (ParseInt64(s, i)) {
        if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max())
          OverflowError(type_, "Integer");
        return static_cast<int32_t>(i);
      }
      double d;
      if (ParseFloat(s, d)) {
        int32_t r;
        if (!RoundToInt32(d, r)) OverflowError(type_, "Integer");
        return r;
      }
      bool b;
      if (ParseBoolWord(s, b)) return b ? -1 : 0;
      CastError(type_, "Integer");
    }
    default: CastError(type_, "Integer");
  }
}

double TVariant::AsDouble() const {
  switch (type_) {
    case TVarType::Empty: return 0;
    case TVarType::Boolean: return std::get<bool>(value_) ? -1 : 0;
    case TVarType::Int8: return std::get<int8_t>(value_);
    case TVarType::UInt8: return std::get<uint8_t>(value_);
    case TVarType::Int32: return std::get<int32_t>(value_);
    case TVarType::Single: return std::get<float>(value_);
    case TVarType::Double:
    case TVarType::DateTime: return std::get<double>(value_);
    case TVarType::String: {
      const std::string& s = std::get<std::string>(value_);
      double d;
      if (ParseFloat(s, d)) {
        // Catches the marker ParseFloat leaves for text such as "1E999". An infinity held as a
        // Double is returned as it is.
        if (std::isinf(d)) OverflowError(type_, "Double");
        return d;
      }
      bool b;
      if (ParseBoolWord(s, b)) return b ? -1 : 0;
      CastError(type_, "Double");
    }
    default: CastError(type_, "Double");
  }
}

float TVariant::AsSingle() const {
  if (type_ == TVarType::Single) return std::get<float>(value_);
  double d;
  // The error is caught and raised anew so that its message names Single instead of Double.
  try {
    d = AsDouble();
  } catch (const EVariantError&) {
    // Parsing again tells the two failures apart: ParseFloat succeeds for a number too large for a
    // double and fails for text that is no number.
    if (type_ == TVarType::String && ParseFloat(std::get<std::string>(value_), d)) OverflowError(type_, "Single");
    CastError(type_, "Single");
  }
  // Casting a finite double beyond the float range is undefined, so it must raise first. Infinity
  // and NaN pass through to the float.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) OverflowError(type_, "Single");
  return static_cast<float>(d);
}

bool TVariant::AsBoolean() const {
  switch (type_) {
    case TVarType::Empty: return false;
    case TVarType::Boolean: return std::get<bool>(value_);
    case TVarType::Int8:
    case TVarType::UInt8:
    case TVarType::Int32:
    case TVarType::Single:
    case TVarType::Double:
    case TVarType::DateTime: return AsDouble() != 0;
    case TVarType::String: {
      const std::string& s = std::get<std::string>(value_);
      bool b;
      // Words come before numbers; any number other than 0 is True, so "0.5" is True and "0" is
      // False.
      if (ParseBoolWord(s, b)) return b;
      double d;
      if (ParseFloat(s, d)) return d != 0;
      CastError(type_, "Boolean");
    }
    default: CastError(type_, "Boolean");
  }
}

// Null raises here, which is why ToText handles it before calling. A String is returned untrimmed.
std::string TVariant::AsString() const {
  switch (type_) {
    case TVarType::Empty: return std::string();
    case TVarType::Boolean: return std::get<bool>(value_) ? "True" : "False";
    case TVarType::Int8: return std::to_string(std::get<int8_t>(value_));
    case TVarType::UInt8: return std::to_string(std::get<uint8_t>(value_));
    case TVarType::Int32: return std::to_string(std::get<int32_t>(value_));
    case TVarType::Single: return SingleToText(std::get<float>(value_));
    case TVarType::Double: return FloatToText(std::get<double>(value_));
    case TVarType::DateTime: return DateTimeToText(std::get<double>(value_));
    case TVarType::String: return std::get<std::string>(value_);
    default: CastError(type_, "String");
  }
}

// Date text is tried first; other text is read as a day number, so "45000.5" works too. Any
// failure of AsDouble, an overflow included, is reported as a failed cast to Date.
double TVariant::AsDateTime() const {
  if (type_ == TVarType::String) {
    double d;
    if (ParseDateTimeText(std::get<std::string>(value_), d)) return d;
  }
  try {
    return AsDouble();
  } catch (const EVariantError&) {
    CastError(type_, "Date");
  }
}

TBytes TVariant::AsBytes() const {
  switch (type_) {
    case TVarType::Bytes: return std::get<TBytes>(value_);
    case TVarType::String: {
      const std::string& s = std::get<std::string>(value_);
      return TBytes(s.begin(), s.end());
    }
    case TVarType::Array: {
      const TVariantArray& a = std::get<TVariantArray>(value_);
      TBytes out;
      out.reserve(a.size());
      for (const TVariant& e : a) {
        // Elements are not converted: a Double 5.0 or a Boolean raises even though AsInteger would
        // accept it. One bad element fails the whole call, and the message names the array's type,
        // not the element's.
        if (!e.IsInteger()) CastError(type_, "Array Byte");
        int32_t v = e.AsInteger();
        if (v < 0 || v > 255) OverflowError(type_, "Array Byte");
        out.push_back(static_cast<uint8_t>(v));
      }
      return out;
    }
    default: CastError(type_, "Array Byte");
  }
}

// Does not convert. The reference points into this variant, so it is valid only while the variant
// lives and keeps its String.
const std::string& TVariant::StringRef() const {
  if (type_ != TVarType::String) CastError(type_, "String");
  return std::get<std::string>(value_);
}

const TBytes& TVariant::BytesRef() const {
  if (type_ != TVarType::Bytes) CastError(type_, "Array Byte");
  return std::get<TBytes>(value_);
}

const TVariantArray& TVariant::ArrayRef() const {
  if (type_ != TVarType::Array) CastError(type_, "Array Variant");
  return std::get<TVariantArray>(value_);
}

// Lets a caller add or replace elements in place; type_ stays right because the storage remains an
// array.
TVariantArray& TVariant::ArrayRef() {
  if (type_ != TVarType::Array) CastError(type_, "Array Variant");
  return std::get<TVariantArray>(value_);
}

// Bytes count as a non-array here and give 0, so a loop up to Count() does not run for them.
size_t TVariant::Count() const { return type_ == TVarType::Array ? std::get<TVariantArray>(value_).size() : 0; }

// A wrong type raises in ArrayRef before the index is looked at.
const TVariant& TVariant::operator[](size_t index) const {
  const TVariantArray& a = ArrayRef();
  if (index >= a.size()) throw EVariantError("Variant array index out of bounds");
  return a[index];
}

TVariant& TVariant::operator[](size_t index) {
  TVariantArray& a = ArrayRef();
  if (index >= a.size()) throw EVariantError("Variant array index out of bounds");
  return a[index];
}

std::string TVariant::TypeName() const { return VarTypeName(type_); }

// Does not raise for any type: those that AsString refuses are answered before the default case.
std::string TVariant::ToText() const {
  switch (type_) {
    case TVarType::Empty:
    case TVarType::Null: return std::string();
    case TVarType::Bytes:
    case TVarType::Array: return TypeName();
    default: return AsString();
  }
}

std::string TVariant::Describe() const {
  std::string out;
  switch (type_) {
    case TVarType::Empty: return "null:Empty";
    case TVarType::Null: return "null:Null";
    case TVarType::String:
      AppendQuoted(out, std::get<std::string>(value_));
      return out + ":String";
    // Two bytes 01 and ff give "<01ff>:Bytes[2]".
    case TVarType::Bytes: {
      const TBytes& b = std::get<TBytes>(value_);
      out = "<";
      for (size_t i = 0; i < b.size(); ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x", b[i]);
        out += buf;
      }
      return out + ">:Bytes[" + std::to_string(b.size()) + "]";
    }
    case TVarType::Array: {
      out = "[";
      const TVariantArray& a = std::get<TVariantArray>(value_);
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ", ";
        // Nested arrays are written by recursion, each in its own brackets.
        out += a[i].Describe();
      }
      return out + "]";
    }
    default: return AsString() + ":" + TypeName();
  }
}

// The type is compared first, so an Integer 5 differs from a Double 5, and a Double from a
// DateTime with the same number.
bool operator==(const TVariant& a, const TVariant& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case TVarType::Single: {
      float x = std::get<float>(a.value_), y = std::get<float>(b.value_);
      // Comparing bits also makes 0.0 and -0.0 unequal.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case TVarType::Double:
    case TVarType::DateTime: {
      double x = std::get<double>(a.value_), y = std::get<double>(b.value_);
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    // Array elements are compared through this same operator, so the bitwise rule for floats holds
    // at every depth.
    default: return a.value_ == b.value_;
  }
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TVariant.
void PrintTo(const TVariant& value, std::ostream* os) { *os << value.Describe(); }

}  // namespace qx
