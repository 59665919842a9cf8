// Reader of ini files: "[Section]" lines and "Key=Value" lines; section and key names are found
// without regard to (ASCII) case. Blanks around names and values are dropped, and a value in
// matching single or double quotes loses the quotes. Lines starting with ";" or "#" are comments.
// Where a section or key occurs twice, the first key wins. Numbers are read without the locale.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qx {

class TIniFile {
 public:
  enum class TLoadResult { Loaded, Missing, Unreadable };

  // Reads the whole file. A missing file leaves the reader empty (every key takes its default);
  // a file that exists but cannot be read also leaves it empty and says so.
  TLoadResult Load(const std::string& path);
  void LoadFromText(std::string_view text);
  const std::string& Error() const { return error_; }

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;

  // The value as written, or `def` when the key is missing.
  std::string ReadString(std::string_view section, std::string_view key, const std::string& def) const;
  // A decimal integer in the Int32 range (optional sign); anything else gives `def`.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  // Flag: exactly 1 is on; any other integer off; a missing key or a non-integer gives `def`.
  bool ReadFlag(std::string_view section, std::string_view key, bool def) const;
  // Switch: 0 is off, any other integer on; a missing key or a non-integer gives `def`.
  bool ReadSwitch(std::string_view section, std::string_view key, bool def) const;
  // A real number with "." as the decimal separator (optional sign and exponent); a missing key
  // or a text that is not such a number gives `def`.
  double ReadReal(std::string_view section, std::string_view key, double def) const;

 private:
  const std::string* Find(std::string_view section, std::string_view key) const;
  std::map<std::string, std::map<std::string, std::string>> sections_;
  std::string error_;
};

// Number conversions of the ini reader, also for other text formats of the server.
bool TextToInt32(std::string_view text, int32_t& value);
bool TextToReal(std::string_view text, double& value);

}  // namespace qx
