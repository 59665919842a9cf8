// The parts of qxcall that do not talk to a server: typed arguments, script lines and the two
// output forms of a result.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "middleware/qxvariant.h"

namespace qx::call {

// A command-line or script argument that is not one of i:, d:, f:, b:, s: or @file.
class EArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "i:5" Integer, "d:2.5" Double, "f:1.5" Single, "b:true" Boolean (true/false/1/0), "s:text"
// String, "@file" the bytes of a file.
TVariant ParseArgument(const std::string& text);

// Splits a script line into words at blanks; double quotes group words ("s:two words") and a
// backslash takes the next character literally. An empty result means a blank or comment line
// ("#" as the first non-blank character).
std::vector<std::string> SplitScriptLine(const std::string& line);

// One line of JSON: null for Empty and Null, numbers, strings, byte arrays as base64 strings,
// date-times as "yyyy-mm-dd hh:nn:ss", arrays as arrays; NaN and infinities as null.
std::string ToJson(const TVariant& value);

// Text for people, with every value's type: "5 (Integer)", "null (Empty)", and arrays as an
// indented list of their elements, one per line. Ends with a line break.
std::string ToAnnotatedText(const TVariant& value);

}  // namespace qx::call
