// The value type that requests and replies carry: a scalar of one of a fixed set of types, a byte
// array or a nested array. Integer and float widths are part of the value (an 8-bit unsigned
// result stays 8-bit unsigned on the wire), and the conversions follow the rules clients of the
// server have always relied on (a Boolean True reads as -1, floats round half to even, text
// converts to numbers with "." as the decimal separator).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace qx {

enum class TVarType : uint8_t {
  Empty = 0,  // never assigned
  Null,
  Boolean,
  Int8,
  UInt8,
  Int32,
  Single,
  Double,
  DateTime,  // days since 1899-12-30 00:00 (local time), fraction = time of day
  String,    // UTF-8 text
  Bytes,
  Array,
};

class TVariant;
using TBytes = std::vector<uint8_t>;
using TVariantArray = std::vector<TVariant>;

// A value that cannot be converted to the asked type (or overflows it). The message names both
// types, e.g. "Could not convert variant of type (String) into type (Integer)".
class EVariantError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TVariant {
 public:
  // Empty.
  TVariant() = default;
  TVariant(bool v) : type_(TVarType::Boolean), value_(v) {}
  TVariant(int8_t v) : type_(TVarType::Int8), value_(v) {}
  TVariant(uint8_t v) : type_(TVarType::UInt8), value_(v) {}
  TVariant(int32_t v) : type_(TVarType::Int32), value_(v) {}
  TVariant(float v) : type_(TVarType::Single), value_(v) {}
  TVariant(double v) : type_(TVarType::Double), value_(v) {}
  TVariant(const char* v) : type_(TVarType::String), value_(std::string(v)) {}
  TVariant(std::string v) : type_(TVarType::String), value_(std::move(v)) {}
  TVariant(TBytes v) : type_(TVarType::Bytes), value_(std::move(v)) {}
  TVariant(TVariantArray v) : type_(TVarType::Array), value_(std::move(v)) {}
  // Any other argument type (long, size_t, char, ...) must be cast to one of the above, so that
  // the width on the wire is always a deliberate choice.
  template <typename T,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, TVariant>>>
  TVariant(T) = delete;

  static TVariant Null();
  static TVariant DateTime(double days);
  static TVariant MakeArray(std::initializer_list<TVariant> items);

  TVarType Type() const { return type_; }
  bool IsEmpty() const { return type_ == TVarType::Empty; }
  bool IsNull() const { return type_ == TVarType::Null; }
  bool IsArray() const { return type_ == TVarType::Array; }
  bool IsBytes() const { return type_ == TVarType::Bytes; }
  bool IsString() const { return type_ == TVarType::String; }
  bool IsBoolean() const { return type_ == TVarType::Boolean; }
  // Int8, UInt8, Int32, Single, Double or DateTime.
  bool IsNumeric() const;
  bool IsInteger() const;  // Int8, UInt8 or Int32
  bool IsFloat() const;    // Single or Double

  // Conversions; each raises EVariantError when the value cannot be represented.
  // Empty reads as 0, False or ""; Null converts to nothing but itself.
  int32_t AsInteger() const;
  double AsDouble() const;
  float AsSingle() const;
  bool AsBoolean() const;
  std::string AsString() const;
  double AsDateTime() const;
  // Bytes as they are; a String as its UTF-8 bytes; an Array whose elements are integers 0..255.
  TBytes AsBytes() const;

  // Direct access to a held string, byte array or array; raise EVariantError for another type.
  const std::string& StringRef() const;
  const TBytes& BytesRef() const;
  const TVariantArray& ArrayRef() const;
  TVariantArray& ArrayRef();

  // Elements of an array (0 and an EVariantError for a non-array).
  size_t Count() const;
  const TVariant& operator[](size_t index) const;
  TVariant& operator[](size_t index);

  // Name of the type as the server's logs show it: "Empty", "Null", "Boolean", "ShortInt",
  // "Byte", "Integer", "Single", "Double", "Date", "String", "Array Byte", "Array Variant".
  std::string TypeName() const;
  // Text for log lines: an array or byte array gives its type name, Empty and Null an empty text,
  // anything else its AsString() form.
  std::string ToText() const;
  // The whole value with every type spelled out, e.g. [5:Integer, "a b":String, null:Empty];
  // for diagnostics and test output.
  std::string Describe() const;

  // Same type and same value; floats are compared bit for bit (so a NaN equals itself).
  friend bool operator==(const TVariant& a, const TVariant& b);
  friend bool operator!=(const TVariant& a, const TVariant& b) { return !(a == b); }

 private:
  using Storage =
      std::variant<std::monostate, bool, int8_t, uint8_t, int32_t, float, double, std::string, TBytes, TVariantArray>;
  TVarType type_ = TVarType::Empty;
  Storage value_;
};

// For GoogleTest failure messages.
void PrintTo(const TVariant& value, std::ostream* os);

// Name of a type as TypeName() spells it.
const char* VarTypeName(TVarType type);

// Texts of floats as the logs and string conversions show them: the shortest general form with
// 15 significant digits for doubles and 7 for singles ("-10", "2.5", "1E38", "1.5E-7", "NAN").
std::string FloatToText(double value);
std::string SingleToText(float value);

// Date-time values (days since 1899-12-30, fraction = time of day).
double EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0);
struct TDateTimeParts {
  int year, month, day, hour, minute, second, ms;
};
TDateTimeParts DecodeDateTime(double value);
// "yyyy-mm-dd hh:nn:ss", with ".zzz" when the milliseconds are not 0.
std::string DateTimeToText(double value);

}  // namespace qx
