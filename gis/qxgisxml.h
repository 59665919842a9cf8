// Text of the XML writers (GML, KML). Both declare UTF-8, while attribute values arrive as the
// callers' bytes: UTF-8 from most sources, Windows-1252 from older MapInfo and dBASE data.
#pragma once

#include <string>
#include <string_view>

namespace qx {

// Appends `text` as XML character data: valid UTF-8 is kept, any other text is read as
// Windows-1252 and converted, control characters that XML 1.0 forbids become blanks, and the
// five special characters become &quot; &amp; &apos; &lt; &gt;.
void AppendXmlText(std::string& out, std::string_view text);
// A date value (YYYYMMDD) as YYYY-MM-DD, escaped like any text: a value that is no date still
// leaves the document well-formed.
void AppendXmlDate(std::string& out, std::string_view yyyymmdd);
std::string XmlText(std::string_view text);

// `name` as an XML element name: characters a name cannot hold become '_', and a name that
// would start with a digit, '-' or '.' (or is empty) gets a leading '_'.
std::string XmlName(std::string_view name);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view text);

}  // namespace qx
