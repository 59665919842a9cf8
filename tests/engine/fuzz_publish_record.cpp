// Fuzzes the publish record of a network folder: whatever the record says, reading it never
// names a file outside the folder, what it accepts writes back as the same text, and finishing
// it in a scratch folder only renames and removes files there.
#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/qxpublish.h"
#include "fuzz_support.h"

namespace {

// Relative, without a "." or ".." part, a drive or a backslash.
bool Inside(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos || name.find(':') != std::string::npos)
    return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return name != qx::publish::kRecordFile;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qxtest::TempDir dir;
  const std::string text(reinterpret_cast<const char*>(data), size);
  qx::publish::TRecord record;
  std::string why;
  if (qx::publish::Parse(text, record, why)) {
    for (const auto& [temp, final] : record.moves) fuzz::Check(Inside(temp) && Inside(final));
    for (const auto& name : record.removals) fuzz::Check(Inside(name));
    qx::publish::TRecord again;
    fuzz::Check(qx::publish::Parse(qx::publish::Format(record), again, why));
    fuzz::Check(again.moves == record.moves && again.removals == record.removals);
  } else {
    fuzz::Check(!why.empty());
  }
  // A scratch folder with a few files the record may name, and nothing else.
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) std::filesystem::remove_all(e.path());
  for (const char* name : {"node.bin", "node.bin.~7_1", "attribute.bin"}) qxtest::WriteText(dir.File(name), name);
  qxtest::WriteText(dir.File(qx::publish::kRecordFile), text);
  std::string error;
  const bool done = qx::publish::Finish(dir.Dir(), error);
  fuzz::Check(done != qx::publish::Pending(dir.Dir()));
  fuzz::Check(done || !error.empty());
  qx::platform::RemoveFile(dir.File(qx::publish::kRecordFile));
  return 0;
}
