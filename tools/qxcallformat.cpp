/*
 * Turns typed text into TVariant values, and TVariant values back into JSON or an annotated
 * listing. SplitScriptLine removes quotes and escapes, so its words already have the form
 * ParseArgument reads. ToJson and Annotate each switch on Type() and call themselves for array
 * elements. Both send strings through Quoted, whose json flag decides what happens to bytes from
 * 0x80 up. The functions share no state, and input that cannot be parsed ends in an
 * EArgumentError.
 */
#include "tools/qxcallformat.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "middleware/qxscram.h"

namespace qx::call {

namespace {

// Line breaks and other control characters are escaped, so a string never spreads over several
// output lines. With json false, bytes from 0x80 up are copied unchanged.
std::string Quoted(const std::string& s, bool json) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative and
    // land in the control character branch.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c >= 0x80 && json) {
      // Pass well-formed UTF-8 through; a byte that is not part of it becomes U+FFFD, so that the
      // line stays valid JSON.
      size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
      // The length test comes first, so s[i + k] stays inside the string. A lone 0xC3 at the end
      // has n = 2 but only one byte left: it is replaced, and the scan moves on by that single
      // byte.
      bool ok = n > 0 && i + n <= s.size();
      for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
      if (ok) {
        out.append(s, i, n);
        i += n;
        continue;
      }
      out += "\\ufffd";
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

// Keeps the argument's own type because to_chars writes the fewest digits that read back to the
// same value of that type. A float 0.1 prints as 0.1; widened to double first, it would print as
// 0.10000000149011612.
template <typename F>
std::string ShortestFloat(F v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Continues a line the caller has begun, so only element lines are padded, and every branch must
// end with a line break. Elements of an array at indent 1 start after four spaces, two more than
// the array's own label.
void Annotate(const TVariant& v, int indent, std::string& out) {
  const std::string pad(static_cast<size_t>(indent) * 2, ' ');
  switch (v.Type()) {
    case TVarType::Empty: out += "null (Empty)\n"; return;
    case TVarType::Null: out += "null (Null)\n"; return;
    case TVarType::String: out += Quoted(v.StringRef(), false) + " (String)\n"; return;
    case TVarType::Bytes:
      out += mw::Base64Encode(v.BytesRef()) + " (Array Byte, " + std::to_string(v.BytesRef().size()) + " bytes)\n";
      return;
    case TVarType::Array: {
      out += "Array Variant[" + std::to_string(v.Count()) + "]\n";
      for (size_t i = 0; i < v.Count(); ++i) {
        out += pad + "  [" + std::to_string(i) + "] ";
        Annotate(v[i], indent + 1, out);
      }
      return;
    }
    default: out += v.AsString() + " (" + v.TypeName() + ")\n"; return;
  }
}

}  // namespace

TVariant ParseArgument(const std::string& text) {
  // Tested before the colon rule because a file argument has no type prefix; a path may contain
  // colons.
  if (!text.empty() && text[0] == '@') {
    std::string path = text.substr(1);
    std::ifstream f(path, std::ios::binary);
    if (!f) throw EArgumentError("cannot read the file " + path);
    TBytes bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) throw EArgumentError("cannot read the file " + path);
    return TVariant(std::move(bytes));
  }
  // The size test protects text[1] and also catches the empty argument. "s:" passes and yields an
  // empty string, while "i:" fails later as no integer.
  if (text.size() < 2 || text[1] != ':')
    throw EArgumentError("argument '" + text + "' needs a type: i:, d:, f:, b:, s: or @file");
  const std::string v = text.substr(2);
  const char* b = v.data();
  const char* e = v.data() + v.size();
  switch (text[0]) {
    case 'i': {
      int32_t i = 0;
      // from_chars does not accept a leading plus sign, so it is skipped here.
      const char* p = b + (b != e && *b == '+' ? 1 : 0);
      auto r = std::from_chars(p, e, i);
      // Checked before the general test so that i:2147483648 is reported as out of range rather
      // than as no integer.
      if (r.ec == std::errc::result_out_of_range)
        throw EArgumentError("argument '" + text + "' is outside the 32-bit integer range");
      if (r.ec != std::errc() || r.ptr != e || v.empty()) throw EArgumentError("argument '" + text + "' is no integer");
      return TVariant(i);
    }
    case 'd':
    case 'f': {
      double d = 0;
      const char* p = b + (b != e && *b == '+' ? 1 : 0);
      auto r = std::from_chars(p, e, d);
      // from_chars also reads "inf" and "nan", hence the isfinite test; r.ptr != e rejects
      // trailing text such as d:2.5x.
      if (r.ec != std::errc() || r.ptr != e || v.empty() || !std::isfinite(d))
        throw EArgumentError("argument '" + text + "' is no finite number");
      if (text[0] == 'd') return TVariant(d);
      // The limit is the largest finite float, and it must be tested before the cast, which is
      // undefined for values beyond it. f:1e39 is refused while d:1e39 is accepted.
      if (std::fabs(d) > 3.4028234663852886e38) throw EArgumentError("argument '" + text + "' is too large for a single");
      return TVariant(static_cast<float>(d));
    }
    case 'b':
      if (v == "true" || v == "1") return TVariant(true);
      if (v == "false" || v == "0") return TVariant(false);
      throw EArgumentError("argument '" + text + "' is not true, false, 1 or 0");
    case 's': return TVariant(v);
    default: throw EArgumentError("argument '" + text + "' needs a type: i:, d:, f:, b:, s: or @file");
  }
}

// Quotes may open and close inside a word: s:a" b"c becomes the single word s:a bc. A # after the
// first word is ordinary text.
std::vector<std::string> SplitScriptLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (!inWord && !quoted && c == '#' && words.empty()) break;
    // Applies inside quotes too, so \" does not close them. A backslash that ends the line has
    // nothing to escape and is kept.
    if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      inWord = true;
    } else if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      // inWord, not word.empty(), decides, so "" yields an empty word and repeated blanks yield
      // none.
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) throw EArgumentError("unbalanced double quote");
  if (inWord) words.push_back(word);
  return words;
}

std::string ToJson(const TVariant& v) {
  switch (v.Type()) {
    case TVarType::Empty:
    case TVarType::Null: return "null";
    case TVarType::Boolean: return v.AsBoolean() ? "true" : "false";
    case TVarType::Int8:
    case TVarType::UInt8:
    case TVarType::Int32: return std::to_string(v.AsInteger());
    case TVarType::Single: return ShortestFloat(v.AsSingle());
    case TVarType::Double: return ShortestFloat(v.AsDouble());
    case TVarType::DateTime: return Quoted(DateTimeToText(v.AsDateTime()), true);
    case TVarType::String: return Quoted(v.StringRef(), true);
    case TVarType::Bytes: return "\"" + mw::Base64Encode(v.BytesRef()) + "\"";
    case TVarType::Array: {
      std::string out = "[";
      for (size_t i = 0; i < v.Count(); ++i) {
        if (i) out += ",";
        out += ToJson(v[i]);
      }
      return out + "]";
    }
  }
  return "null";
}

std::string ToAnnotatedText(const TVariant& value) {
  std::string out;
  Annotate(value, 0, out);
  return out;
}

}  // namespace qx::call
