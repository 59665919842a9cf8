/*
 * Turns attribute values and field names of uncertain encoding into text that can stand in a UTF-8
 * XML document. AppendXmlText does the main work: it lets IsValidUtf8 judge the whole value, then
 * either copies it or converts it byte by byte, escaping ASCII characters on both paths. XmlText
 * and AppendXmlDate build on it, while XmlName uses the same check but replaces characters instead
 * of escaping them.
 */
#include "gis/qxgisxml.h"

#include <cstdint>

namespace qx {

namespace {

// Windows-1252 0x80..0x9F; the five unassigned bytes map to the C1 controls of the same value,
// as Windows itself converts them.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Three bytes are the longest form here, enough for code points up to 0xFFFF; the callers pass
// only table entries and single byte values. 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendEscaped(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "&quot;";
      break;
    case '&':
      out += "&amp;";
      break;
    case '\'':
      out += "&apos;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    // Without the cast to unsigned, the bytes of multi-byte sequences could be negative and would
    // turn into blanks.
    default:
      // XML 1.0 allows no control character but tab, line feed and carriage return.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
        out += ' ';
      else
        out += c;
  }
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF)
      len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4, cp = c & 0x07;
    else
      return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects values that a shorter sequence could hold: E0 80 80 decodes to 0, far below 0x800.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    // U+FFFE and U+FFFF are no XML characters either.
    if (cp == 0xFFFE || cp == 0xFFFF) return false;
    i += len;
  }
  return true;
}

void AppendXmlText(std::string& out, std::string_view text) {
  if (IsValidUtf8(text)) {
    for (char c : text) AppendEscaped(out, c);
    return;
  }
  // One invalid byte puts the whole text on this path, so even a valid pair such as C3 A9 in it
  // becomes two characters. From 0xA0 up the byte value is the code point.
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80)
      AppendEscaped(out, ch);
    else if (c < 0xA0)
      AppendUtf8(out, kCp1252High[c - 0x80]);
    else
      AppendUtf8(out, c);
  }
}

std::string XmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendXmlText(out, text);
  return out;
}

std::string XmlName(std::string_view name) {
  std::string out;
  auto isNameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  };
  // The underscore is put in front and the digit kept: "2nd class" becomes "_2nd_class".
  if (name.empty() || (name[0] >= '0' && name[0] <= '9') || name[0] == '-' || name[0] == '.') out += '_';
  // Letters beyond ASCII are allowed in names, but only as valid UTF-8; everything else is
  // replaced so that the element always parses.
  const bool utf8 = IsValidUtf8(name);
  for (char c : name) {
    if (isNameChar(c) || (utf8 && static_cast<unsigned char>(c) >= 0x80))
      out += c;
    else
      out += '_';
  }
  return out;
}

void AppendXmlDate(std::string& out, std::string_view d) {
  // substr throws when the start lies beyond the end, so short values yield empty pieces instead:
  // "2024" becomes "2024--". Characters after the eighth are dropped.
  auto piece = [&](size_t at, size_t len) { return at < d.size() ? d.substr(at, len) : std::string_view(); };
  AppendXmlText(out, piece(0, 4));
  out += '-';
  AppendXmlText(out, piece(4, 2));
  out += '-';
  AppendXmlText(out, piece(6, 2));
}

}  // namespace qx
