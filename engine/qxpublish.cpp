/*
 * Turns a list of file moves and removals into a line-based text record, reads it back strictly,
 * and carries it out on a folder. Finish drives the rest: it loads the record, has Parse check the
 * whole of it before any file is touched, then makes the moves, the removals and last the deletion
 * of the record. Progress is kept nowhere but in the folder itself, so a repeated run works out
 * what is left from which files exist. A process-wide hook guarded by a mutex is told of each
 * rename or removal beforehand.
 */
#include "engine/qxpublish.h"

#include <mutex>
#include <sstream>

#include "common/platform/qxplatform.h"

namespace qx::publish {

namespace {

constexpr const char* kHeader = "QX network publish 1";
constexpr const char* kEnd = "end";

std::mutex& HookLock() {
  static std::mutex lock;
  return lock;
}

// Read or assign the returned reference only while holding HookLock(). Being a local static, it is
// constructed on first use, whatever the initialization order of other globals.
std::function<void(const std::string&)>& Hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// A name inside the folder: relative, no empty, "." or ".." part, no drive, no backslash (which
// is a delimiter on Windows only, so a name with one would mean different files on the two), no
// control character (the system stops reading a name at a zero byte: "publish.lst<0>x" would
// move the record itself).
bool SafeName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find(':') != std::string::npos)
    return false;
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 names
  // would be refused as control characters.
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  size_t start = 0;
  // The `<=` lets a trailing slash be seen: for "a/" the second pass starts at 2, the size, and
  // finds an empty part. After a normal last part, start is size + 1 and the loop ends.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string Path(const std::string& folder, const std::string& name) {
  std::string p = folder + name;
  if (platform::PathDelimiter() != '/')
    for (char& c : p)
      if (c == '/') c = platform::PathDelimiter();
  return p;
}

}  // namespace

// Names are written as they are, without escaping, so they must hold no tab or newline, which
// separate fields and lines.
std::string Format(const TRecord& record) {
  std::string text = std::string(kHeader) + "\n";
  for (const auto& [temp, final] : record.moves) text += "move\t" + temp + "\t" + final + "\n";
  for (const std::string& name : record.removals) text += "remove\t" + name + "\n";
  text += std::string(kEnd) + "\n";
  return text;
}

// On failure `record` may already hold the entries read before the bad line, so use it only when
// this returns true.
bool Parse(const std::string& text, TRecord& record, std::string& error) {
  record = TRecord{};
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) {
    error = "it does not start with \"" + std::string(kHeader) + "\"";
    return false;
  }
  int number = 1;
  while (std::getline(in, line)) {
    ++number;
    if (line == kEnd) {
      if (in.peek() != std::char_traits<char>::eof()) {
        error = "line " + std::to_string(number + 1) + " follows its end";
        return false;
      }
      return true;
    }
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
      const size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    bool ok = false;
    // The record names no file that would replace or remove the record itself.
    for (size_t f = 1; f < fields.size(); ++f)
      if (fields[f] == kRecordFile) fields[f].clear();
    if (fields.size() == 3 && fields[0] == "move" && SafeName(fields[1]) && SafeName(fields[2])) {
      record.moves.emplace_back(fields[1], fields[2]);
      ok = true;
    } else if (fields.size() == 2 && fields[0] == "remove" && SafeName(fields[1])) {
      record.removals.push_back(fields[1]);
      ok = true;
    }
    if (!ok) {
      error = "line " + std::to_string(number) + " is not a move or a removal inside the folder";
      return false;
    }
  }
  error = "it ends before its last line (\"" + std::string(kEnd) + "\")";
  return false;
}

bool Pending(const std::string& folder) { return platform::FileExists(folder + kRecordFile); }

bool Finish(const std::string& folder, std::string& error) {
  const std::string recordPath = folder + kRecordFile;
  if (!platform::FileExists(recordPath)) return true;
  std::string text;
  {
    platform::ReadFile f;
    if (!f.Open(recordPath)) {
      error = "cannot read " + recordPath + ": " + f.Error();
      return false;
    }
    const int64_t size = f.Size();
    // The limit is 16 MiB. A negative size must be caught before the cast below, which would turn
    // it into a huge length.
    if (size < 0 || size > (int64_t(1) << 24)) {
      error = "cannot read " + recordPath + ": " + (size < 0 ? f.Error() : std::string("it is far too large"));
      return false;
    }
    text.resize(static_cast<size_t>(size));
    if (!f.ReadExactAt(0, text.data(), text.size())) {
      error = "cannot read " + recordPath + ": " + f.Error();
      return false;
    }
  }
  TRecord record;
  std::string why;
  if (!Parse(text, record, why)) {
    error = recordPath + " is damaged: " + why;
    return false;
  }
  // If a run stopped after two of three moves, the next one finds those two temporaries gone and
  // their final files present, skips them and renames the third.
  for (const auto& [temp, final] : record.moves) {
    const std::string from = Path(folder, temp), to = Path(folder, final);
    // A temporary that is gone has been moved already (temporaries named in a record are never
    // removed otherwise); its final file must then be there.
    if (!platform::FileExists(from)) {
      if (platform::FileExists(to)) continue;
      error = "neither " + to + " nor its new version " + from + " is there";
      return false;
    }
    BeforeOperation("move " + final);
    if (!platform::RenameReplace(from, to)) {
      error = "cannot rename " + from + " to " + to + ": " + platform::LastErrorText();
      return false;
    }
  }
  for (const std::string& name : record.removals) {
    const std::string path = Path(folder, name);
    // A missing file counts as removed, since an earlier interrupted run may have got to it.
    if (!platform::FileExists(path)) continue;
    BeforeOperation("remove " + name);
    if (!platform::RemoveFile(path)) {
      error = "cannot remove the stale file " + path + ": " + platform::LastErrorText();
      return false;
    }
  }
  // The record goes last because it is the only list of the remaining work; every earlier return
  // leaves it in place for another attempt.
  BeforeOperation("remove record");
  if (!platform::RemoveFile(recordPath)) {
    error = "cannot remove " + recordPath + ": " + platform::LastErrorText();
    return false;
  }
  return true;
}

std::string InterruptedText(const std::string& folder, const std::string& why) {
  return "interrupted build in " + folder + ": " + why +
         "; the files named in " + kRecordFile +
         " must be moved into place before the network can load: open the folder where this can write "
         "to it (or run the builder on it again), or build the network anew";
}

void SetOperationHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> g(HookLock());
  Hook() = std::move(hook);
}

void BeforeOperation(const std::string& operation) {
  std::function<void(const std::string&)> hook;
  {
    // The hook is copied under the lock but called after its release, so a hook may itself call
    // SetOperationHook without deadlocking on this non-recursive mutex.
    std::lock_guard<std::mutex> g(HookLock());
    hook = Hook();
  }
  if (hook) hook(operation);
}

}  // namespace qx::publish
