#include "qxlog.h"

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "platform/qxplatform.h"

namespace qx {

namespace {

// Upper bound of the search for a free roll-over number, so a folder full of old files (or a
// failing file system) cannot stall the writing thread.
constexpr int32_t kRollSearchLimit = 100000;

void AppendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

struct GlobalLogHolder {
  std::mutex lock;
  std::unique_ptr<TLog> owner;
  std::atomic<TLog*> current{nullptr};
  ~GlobalLogHolder() { current.store(nullptr); }
};

GlobalLogHolder& Holder() {
  static GlobalLogHolder holder;
  return holder;
}

}  // namespace

std::string EscapeControlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        out += buf;
      }
    }
  }
  return out;
}

TLog::TLog(const std::string& fileName, int32_t level, bool overwrite, int32_t chunkSize)
    : fileName_(fileName), chunkSize_(chunkSize), level_(level) {
  if (level_ == 0) return;
  std::string error;
  bool ok = (overwrite || !sys::PathExists(fileName_)) ? file_.Create(fileName_, error)
                                                       : file_.OpenAppend(fileName_, error);
  if (!ok) throw std::runtime_error(error);
}

TLog::~TLog() = default;

bool TLog::ShowTime() const {
  std::lock_guard<std::mutex> guard(lock_);
  return showTime_;
}

void TLog::SetShowTime(bool value) {
  std::lock_guard<std::mutex> guard(lock_);
  showTime_ = value;
}

bool TLog::ShowThread() const {
  std::lock_guard<std::mutex> guard(lock_);
  return showThread_;
}

void TLog::SetShowThread(bool value) {
  std::lock_guard<std::mutex> guard(lock_);
  showThread_ = value;
}

void TLog::Write(std::string_view msg) noexcept {
  if (level_ == 0) return;
  try {
    std::string line;
    line.reserve(msg.size() + 40);
    std::lock_guard<std::mutex> guard(lock_);
    // The time is taken under the lock, so the lines of the file are in time order.
    if (showTime_) {
      sys::TLocalTime t = sys::LocalTimeNow();
      AppendTwo(line, t.Day);
      line += '.';
      AppendTwo(line, t.Month);
      line += '.';
      AppendTwo(line, t.Year / 100);
      AppendTwo(line, t.Year % 100);
      line += ' ';
      AppendTwo(line, t.Hour);
      line += ':';
      AppendTwo(line, t.Minute);
      line += ':';
      AppendTwo(line, t.Second);
      line += " : ";
    }
    if (showThread_) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%08X : ", static_cast<unsigned>(platform::CurrentThreadId()));
      line += buf;
    }
    line += EscapeControlChars(msg);
    line += "\r\n";
    if (!file_.IsOpen()) {
      // An earlier roll-over could not start its new file; try again rather than go silent.
      std::string error;
      if (!file_.OpenAppend(fileName_, error)) return;
    }
    file_.Write(line.data(), line.size());
    if (chunkSize_ >= 1 && file_.Position() > chunkSize_) RollOver();
  } catch (...) {
    // The line is lost; logging must never take its caller down.
  }
}

void TLog::RollOver() {
  file_.Close();
  bool renamed = false;
  for (int32_t n = rollNumber_; n < rollNumber_ + kRollSearchLimit && n > 0; ++n) {
    const std::string target = fileName_ + "." + std::to_string(n);
    if (sys::PathExists(target)) continue;
    rollNumber_ = n;
    renamed = sys::RenameNoReplace(fileName_, target);
    if (renamed || !sys::PathExists(target)) break;
    // Someone took the name between the test and the rename: look further.
  }
  std::string error;
  // A failed rename leaves the full file under the log's name: continue at its end, never empty
  // it (the next line tries the roll-over again).
  if (renamed)
    file_.Create(fileName_, error);
  else
    file_.OpenAppend(fileName_, error);
}

TLog* GlobalLog() { return Holder().current.load(std::memory_order_acquire); }

std::unique_ptr<TLog> ReplaceGlobalLog(std::unique_ptr<TLog> log) {
  GlobalLogHolder& h = Holder();
  std::lock_guard<std::mutex> guard(h.lock);
  std::unique_ptr<TLog> previous = std::move(h.owner);
  h.owner = std::move(log);
  h.current.store(h.owner.get(), std::memory_order_release);
  return previous;
}

namespace {
void WriteWithPrefix(TLog* log, std::string_view prefix, std::string_view msg) {
  if (log == nullptr || log->Level() == 0) return;
  std::string line;
  try {
    line.reserve(prefix.size() + msg.size());
    line += prefix;
    line += msg;
  } catch (...) {
    return;
  }
  log->Write(line);
}
}  // namespace

void LogDebug(TLog* log, std::string_view msg) {
  if (log != nullptr && log->Level() >= 2) WriteWithPrefix(log, kLogDebug, msg);
}
void LogError(TLog* log, std::string_view msg) { WriteWithPrefix(log, kLogError, msg); }
void LogWarning(TLog* log, std::string_view msg) { WriteWithPrefix(log, kLogWarning, msg); }
void LogInfo(TLog* log, std::string_view msg) { WriteWithPrefix(log, kLogInfo, msg); }

}  // namespace qx
