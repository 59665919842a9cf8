// Fuzzes the reading of the server's ini file (every section, key decoding included), the key
// line decoder, the log's escaping and the path helpers.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/qxkeyline.h"
#include "common/platform/qxplatform.h"
#include "server/qxconfig.h"
#include "server/qxlog.h"
#include "server/qxlogsetup.h"
#include "qxtest.h"

namespace {
struct Setup {
  qxtest::TempDir dir;
  Setup() { qx::ReplaceGlobalLog(std::make_unique<qx::TLog>(dir.File("fuzz.log"), 1, true, 1 << 20)); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The first output folder named wins, so the probe file only ever goes to the scratch folder.
  qxtest::WriteText(setup.dir.File("qxcorvane.ini"), "[Network]\nGISFileDirectory=" + setup.dir.Dir() + "\n" + text);
  qx::TQXConfigurations config(setup.dir.Dir());
  try {
    int32_t n = config.Load(setup.dir.File("qxcorvane.ini"));
    if (n != config.NetCount() || n > std::max(config.Netmax, 0)) std::abort();
    for (int32_t i = 0; i < n; ++i)
      if (config.Net(i) == nullptr) std::abort();
  } catch (const std::runtime_error&) {
  }

  if (size >= qx::kKeyLineLength) {
    int32_t key = 0;
    std::string line = text.substr(0, qx::kKeyLineLength);
    if (qx::DecodeKeyLine(line, qx::kDefaultKeyMask, key) == qx::TKeyLineStatus::Ok) {
      for (char c : line)
        if (c < '0' || (c > '9' && c < 'A') || c > 'F') {
          // Filler may be anything; only a well-formed line must encode the same key again.
          return 0;
        }
      if (qx::DecodeKeyString(qx::EncodeKeyString(key)) != key) std::abort();
    }
  }

  for (char c : qx::EscapeControlChars(text))
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();

  const size_t cut = size / 2;
  (void)qx::ExpandRelativePath(text.substr(0, cut), text.substr(cut), '/');
  (void)qx::ExpandRelativePath(text.substr(0, cut), text.substr(cut), '\\');
  (void)qx::ExpandEnvVariable(text);
  return 0;
}
