#include "server/qxlog.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "common/platform/qxplatform.h"

namespace qx {

namespace {

// Upper bound of the search for a free roll-over number, so a folder full of old files (or a
// failing file system) cannot stall the writing thread.
constexpr int32_t kRollSearchLimit = 100000;

// The columns in front of the message: "dd.mm.yyyy hh:MM:ss : " and "TTTTTTTT : ".
constexpr size_t kTimeColumn = 22;
constexpr size_t kThreadColumn = 11;

constexpr char kHexDigits[] = "0123456789ABCDEF";

void PutTwo(char* out, int v) {
  out[0] = static_cast<char>('0' + (v / 10) % 10);
  out[1] = static_cast<char>('0' + v % 10);
}

void PutTime(char* out, const sys::TLocalTime& t) {
  PutTwo(out, t.Day);
  out[2] = '.';
  PutTwo(out + 3, t.Month);
  out[5] = '.';
  PutTwo(out + 6, t.Year / 100);
  PutTwo(out + 8, t.Year % 100);
  out[10] = ' ';
  PutTwo(out + 11, t.Hour);
  out[13] = ':';
  PutTwo(out + 14, t.Minute);
  out[16] = ':';
  PutTwo(out + 17, t.Second);
  std::memcpy(out + 19, " : ", 3);
}

void PutThread(char* out, uint32_t id) {
  for (int i = 0; i < 8; ++i) out[i] = kHexDigits[(id >> (28 - 4 * i)) & 15u];
  std::memcpy(out + 8, " : ", 3);
}

void AppendEscaped(std::string& out, std::string_view text) {
  size_t plain = 0;  // start of the run of characters not yet appended
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7F) continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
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
        const char escape[4] = {'\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 15u]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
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
  AppendEscaped(out, text);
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

void TLog::Write(std::string_view msg) noexcept { Write({}, msg); }

void TLog::Write(std::string_view prefix, std::string_view msg) noexcept {
  if (level_ == 0) return;
  try {
    // The message is escaped before the lock, behind room for the time and thread columns; only
    // those are filled in under it.
    constexpr size_t kRoom = kTimeColumn + kThreadColumn;
    std::string line;
    line.reserve(kRoom + prefix.size() + msg.size() + 2);
    line.append(kRoom, ' ');
    AppendEscaped(line, prefix);
    AppendEscaped(line, msg);
    line += "\r\n";
    const uint32_t threadId = platform::CurrentThreadId();
    std::lock_guard<std::mutex> guard(lock_);
    size_t start = kRoom;
    if (showThread_) {
      start -= kThreadColumn;
      PutThread(line.data() + start, threadId);
    }
    // The time is taken under the lock, so the lines of the file are in time order.
    if (showTime_) {
      start -= kTimeColumn;
      PutTime(line.data() + start, sys::LocalTimeNow());
    }
    if (!file_.IsOpen()) {
      // An earlier roll-over could not start its new file; try again rather than go silent.
      std::string error;
      if (!file_.OpenAppend(fileName_, error)) return;
    }
    file_.Write(line.data() + start, line.size() - start);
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
  if (log != nullptr) log->Write(prefix, msg);
}
}  // namespace

void LogDebug(TLog* log, std::string_view msg) {
  if (log != nullptr && log->Level() >= 2) WriteWithPrefix(log, kLogDebug, msg);
}
void LogError(TLog* log, std::string_view msg) { WriteWithPrefix(log, kLogError, msg); }
void LogWarning(TLog* log, std::string_view msg) { WriteWithPrefix(log, kLogWarning, msg); }
void LogInfo(TLog* log, std::string_view msg) { WriteWithPrefix(log, kLogInfo, msg); }

}  // namespace qx
