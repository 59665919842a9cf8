/*
 * Turns the atomic file's success flags into EGISError exceptions. A writer calls Create, then
 * Write and Seek as needed, and Commit last; a failure on the way discards the temporary before
 * raising, and so does destruction without a commit. TempName stands apart and only builds a name,
 * without creating a file.
 */
#include "gis/qxgisfile.h"

#include <atomic>

#include "common/platform/qxplatform.h"
#include "gis/qxgiswriter.h"

namespace qx {

namespace {
std::atomic<uint64_t> g_counter{0};
}  // namespace

// For the files a library writes by itself (the MapInfo TAB writer's); the project's own writers
// name their temporaries through platform::AtomicFile.
std::string TempName(const std::string& finalPath) {
  uint64_t r = 0;
  // If no random bytes come, the counter alone tells the names apart. Its multiplier is odd, so
  // different counts give different 64-bit products within one process.
  if (!platform::SystemRandom(&r, sizeof r)) r = 0;
  r ^= g_counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
  static const char kHex[] = "0123456789abcdef";
  std::string s = finalPath + ".~";
  // Sixteen hex digits, highest four bits first: the shift runs from 60 down to 0.
  for (int i = 0; i < 16; ++i) s += kHex[(r >> (60 - 4 * i)) & 0xF];
  return s;
}

TGISOutputFile::~TGISOutputFile() { Discard(); }

void TGISOutputFile::Create(const std::string& path) {
  Discard();
  if (!file_.Create(path)) throw EGISError("Cannot create file " + path + ": " + file_.Error());
}

// Name and reason are copied before Discard, so the message does not depend on what the file
// object keeps afterwards. After this call the output is gone and the writer must start again with
// Create.
void TGISOutputFile::Fail(const std::string& what) {
  const std::string name = file_.FinalPath().empty() ? std::string("GIS output") : file_.FinalPath();
  const std::string reason = file_.IsOpen() ? file_.Error() : std::string("file is not open");
  Discard();
  throw EGISError("Cannot " + what + " " + name + ": " + reason);
}

void TGISOutputFile::Write(const void* data, size_t count) {
  if (!file_.IsOpen() || !file_.Append(data, count)) Fail("write");
}

int64_t TGISOutputFile::Position() {
  if (!file_.IsOpen()) Fail("seek in");
  return file_.AppendPosition();
}

// A negative position counts as a failed seek and therefore discards the file as well.
void TGISOutputFile::Seek(int64_t position) {
  if (!file_.IsOpen() || position < 0 || !file_.SetAppendPosition(position)) Fail("seek in");
}

void TGISOutputFile::Commit() {
  if (!file_.IsOpen()) Fail("finish");
  if (!file_.Publish()) {
    // The reason is read directly because Fail would say "file is not open" if Publish had already
    // closed it.
    const std::string reason = file_.Error();
    const std::string name = file_.FinalPath();
    file_.Discard();
    throw EGISError("Cannot replace file " + name + ": " + reason);
  }
}

void TGISOutputFile::Discard() noexcept { file_.Discard(); }

void WriteText(TGISOutputFile& file, std::string_view text) { file.Write(text); }

void WriteTextLine(TGISOutputFile& file, std::string_view text) {
  file.Write(text);
  file.Write("\r\n", 2);
}

}  // namespace qx
