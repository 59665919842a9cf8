/*
 * Reads ini text into sections of key and value texts and answers typed lookups, each with a
 * default. Load reads the whole file and hands it to LoadFromText; both drop the earlier content
 * first, so a failed Load leaves no sections. Section and key names are lowered when stored and
 * when looked up, so ASCII case does not matter. Values stay text until a typed read parses them
 * with TextToInt32 or TextToReal, and a missing or malformed one gives the default.
 */
#include "common/qxinifile.h"

#include <charconv>
#include <vector>

#include "common/qxascii.h"
#include "common/platform/qxplatform.h"

namespace qx {

namespace {

using ascii::Lower;

// Returns a view into the caller's text without copying. The carriage return is cut only at the
// end, where splitting "\r\n" lines at '\n' leaves it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool TextToInt32(std::string_view text, int32_t& value) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars accepts a minus but no plus, so the plus is removed by hand; the digit check then
    // keeps "+-5" from passing as -5.
    if (text.empty() || !IsDigit(text.front())) return false;
  }
  int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // Both "12x" (text left over) and "2147483648" (out of range) fail here, before value is
  // touched.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  value = v;
  return true;
}

bool TextToReal(std::string_view text, double& value) {
  text = Trim(text);
  // Only the plain decimal forms: digits, one optional point, an optional exponent. Names such
  // as "inf" or "nan" and hexadecimal floats are not numbers here.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t start = i;
  size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." fails.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    size_t expDigits = 0;
    while (j < text.size() && IsDigit(text[j])) ++j, ++expDigits;
    if (expDigits == 0) return false;
    i = j;
  }
  if (i != text.size()) return false;
  double v = 0;
  // Parsing begins after the sign, because from_chars refuses a plus; a minus is put back below.
  auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), v, std::chars_format::general);
  if (end != text.data() + text.size()) return false;
  // A number beyond the range of a double is not taken for a huge or zero value.
  if (ec != std::errc()) return false;
  value = negative ? -v : v;
  return true;
}

TIniFile::TLoadResult TIniFile::Load(const std::string& path) {
  sections_.clear();
  error_.clear();
  if (!platform::FileExists(path)) {
    if (platform::DirectoryExists(path)) {
      error_ = "is a folder";
      return TLoadResult::Unreadable;
    }
    return TLoadResult::Missing;
  }
  platform::ReadFile file;
  if (!file.Open(path)) {
    error_ = file.Error();
    return TLoadResult::Unreadable;
  }
  int64_t size = file.Size();
  if (size < 0) {
    error_ = "cannot read the file size";
    return TLoadResult::Unreadable;
  }
  std::string text(static_cast<size_t>(size), '\0');
  // A file that became shorter since Size() was called fails here instead of being parsed in part.
  if (!file.ReadExactAt(0, text.data(), text.size())) {
    error_ = "cannot read the file";
    return TLoadResult::Unreadable;
  }
  LoadFromText(text);
  return TLoadResult::Loaded;
}

void TIniFile::LoadFromText(std::string_view text) {
  sections_.clear();
  // A UTF-8 byte order mark would otherwise stick to the first line and hide a section header
  // there.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::map<std::string, std::string>* current = nullptr;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = Trim(text.substr(0, eol));
    // The last line may lack a line end; then the rest of the text is consumed and the loop ends.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.rfind(']');
      if (close == std::string_view::npos || close == 0) {
        current = nullptr;  // a broken header: its keys belong to no section
        continue;
      }
      // A repeated header goes on filling the section it named before. The last ']' closes the
      // name, so "[a]b]" means "a]b", and anything after it is ignored.
      current = &sections_[Lower(Trim(line.substr(1, close - 1)))];
      continue;
    }
    // Only the first '=' splits the line, so "a=b=c" stores "b=c" under "a".
    size_t eq = line.find('=');
    if (current == nullptr || eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    if (key.empty()) continue;
    // One matching pair of quotes is removed after trimming, so blanks inside the quotes survive.
    // The length check keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    current->emplace(Lower(key), std::string(value));  // the first occurrence wins
  }
}

// The pointer leads into sections_, so it must not be used after another Load or LoadFromText.
const std::string* TIniFile::Find(std::string_view section, std::string_view key) const {
  auto s = sections_.find(Lower(section));
  if (s == sections_.end()) return nullptr;
  auto k = s->second.find(Lower(key));
  return k == s->second.end() ? nullptr : &k->second;
}

bool TIniFile::SectionExists(std::string_view section) const { return sections_.count(Lower(section)) != 0; }

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return Find(section, key) != nullptr;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, const std::string& def) const {
  const std::string* v = Find(section, key);
  return v ? *v : def;
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  const std::string* v = Find(section, key);
  int32_t out = def;
  if (v && TextToInt32(*v, out)) return out;
  return def;
}

bool TIniFile::ReadFlag(std::string_view section, std::string_view key, bool def) const {
  // Only the number 1 means true here, whereas ReadSwitch takes any number but 0: a value of 2 is
  // false here and true there. A word such as "yes" is no number and gives the default in both.
  return ReadInteger(section, key, def ? 1 : 0) == 1;
}

bool TIniFile::ReadSwitch(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

double TIniFile::ReadReal(std::string_view section, std::string_view key, double def) const {
  const std::string* v = Find(section, key);
  double out = def;
  if (v && TextToReal(*v, out)) return out;
  return def;
}

}  // namespace qx
