// XML text of the GML and KML writers from arbitrary bytes: whatever the attribute values hold,
// the text written is valid UTF-8 with no character XML forbids and no markup of its own, and an
// element name made from a field name is always a name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gis/qxgisxml.h"

using namespace qx;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  const std::string text = XmlText(input);
  Check(IsValidUtf8(text));
  bool plain = IsValidUtf8(input);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    Check(c != '<' && c != '>' && c != '"' && c != '\'');
    Check(c >= 0x20 || c == '\t' || c == '\n' || c == '\r');
    if (c == '&') {
      const std::string rest = text.substr(i);
      Check(rest.rfind("&amp;", 0) == 0 || rest.rfind("&lt;", 0) == 0 || rest.rfind("&gt;", 0) == 0 ||
            rest.rfind("&quot;", 0) == 0 || rest.rfind("&apos;", 0) == 0);
    }
  }
  // Text that needs nothing done passes unchanged.
  for (unsigned char c : input)
    if (c == '<' || c == '>' || c == '"' || c == '\'' || c == '&' || (c < 0x20 && c != '\t' && c != '\n' && c != '\r'))
      plain = false;
  if (plain) Check(text == input);

  const std::string name = XmlName(input);
  Check(!name.empty());
  Check(!(name[0] >= '0' && name[0] <= '9') && name[0] != '-' && name[0] != '.');
  Check(IsValidUtf8(name));
  for (unsigned char c : name)
    Check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.' || c >= 0x80);
  return 0;
}
