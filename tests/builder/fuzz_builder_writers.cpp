// index.bin and road-name pairs from arbitrary text lines: the index orders every link once by
// its key, integer keys are found again, and every road name reads back as written.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "builder/qxbuildwriters.h"
#include "builder/qxdatfile.h"
#include "engine/qxinout.h"
#include "qxtest.h"
#include "engine/qxutil2.h"

using namespace qx;
using namespace qx::builder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qxtest::TempDir dir;
  const std::string text(reinterpret_cast<const char*>(data), size);
  qxtest::WriteText(dir.File("lines.txt"), text);
  std::vector<std::string> lines;
  {
    // The expected lines come from the stream reader, not from splitting the raw text here, so its
    // idea of a line end applies. The inner scope closes the file before the writers open it.
    TStringsFileStream s(dir.File("lines.txt"));
    while (!s.Eof()) lines.push_back(s.ReadLine());
  }
  const int64_t L = static_cast<int64_t>(lines.size());

  if (TExternIDWriter::WriteFromText(dir.File("lines.txt"), dir.Dir()) != 0) __builtin_trap();
  const auto ix = qxtest::ReadBytes(dir.File("index.bin"));
  const int32_t W = qxtest::Get<int32_t>(ix, 0);
  // The leading width is 0 for integer keys, which take 4 bytes, else the key length in bytes.
  // Each record is a 4-byte index plus the key, so three integer keys make 4 + 8 * 3 = 28 bytes.
  const size_t K = W == 0 ? 4 : static_cast<size_t>(W);
  if (W < 0 || W > 100 || ix.size() != 4 + (K + 4) * static_cast<size_t>(L)) __builtin_trap();
  std::set<int32_t> seen;
  for (int64_t r = 0; r < L; ++r) {
    const int32_t i = qxtest::Get<int32_t>(ix, 4 + (K + 4) * static_cast<size_t>(r));
    // L records with distinct indices in 0 to L - 1 must name every line exactly once.
    if (i < 0 || i >= L || !seen.insert(i).second) __builtin_trap();
  }
  if (W == 0) {
    TExternID reader;
    if (reader.Open(true, dir.Dir(), L) != 0) __builtin_trap();
    for (int64_t k = 0; k < L && k < 50; ++k) {
      const int32_t link = reader.ExternToIntern(lines[static_cast<size_t>(k)]);
      if (link < 1) __builtin_trap();
      int32_t a = 0, b = 0;
      TryStrToInt(lines[static_cast<size_t>(k)], a);
      // Links count from 1. When a number occurs twice, the lookup may return either line, so the
      // values are compared and not the positions.
      TryStrToInt(lines[static_cast<size_t>(link) - 1], b);
      if (a != b) __builtin_trap();
    }
  }

  TRoadFileWriter w;
  if (w.WriteFromText(dir.File("lines.txt"), dir.Dir(), static_cast<int32_t>(size % 7), 3) != 0) __builtin_trap();
  if (L > 0) {
    TRoadFile r;
    if (r.Open(dir.Dir(), false, static_cast<int32_t>(L), 3, static_cast<int32_t>(size % 7)) != 0) __builtin_trap();
    std::string name;
    for (int64_t k = 0; k < L && k < 50; ++k) {
      r.GetName(static_cast<int32_t>(k + 1), name);
      std::string expected = lines[static_cast<size_t>(k)].empty() ? " " : lines[static_cast<size_t>(k)];
      expected = expected.substr(0, 1000);
      // An empty line is expected back as one space, a longer one cut to 1000 bytes and at its
      // first NUL. A line that begins with NUL is not empty, so it is expected as an empty name.
      expected = expected.substr(0, expected.find('\0'));
      if (name != expected) __builtin_trap();
    }
  }
  return 0;
}
