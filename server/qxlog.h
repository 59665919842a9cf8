// The server's text log: one file, one line per event, shared by every thread of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/qxsys.h"

namespace qx {

// Level prefixes: every message starts with one of them.
inline constexpr std::string_view kLogInfo = "INFO     : ";
inline constexpr std::string_view kLogWarning = "WARNING  : ";
inline constexpr std::string_view kLogError = "ERROR    : ";
inline constexpr std::string_view kLogDebug = "DEBUG    : ";

// Thread-safe line writer. Each line is "dd.mm.yyyy hh:MM:ss : " (when ShowTime), the calling
// thread's operating-system id as eight upper-case hexadecimal digits and " : " (when ShowThread),
// the message and CR LF. Control characters inside a message are written escaped ("\r", "\n",
// "\t", "\xNN"), so no message - least of all one holding a client's text - can start a line of
// its own. With a chunk size of 1 or more, a file that has grown beyond it is renamed to its name
// plus "." and the first free number, and a new file is started.
class TLog {
 public:
  // Level 0 opens no file and writes nothing. Otherwise the file is created afresh (Overwrite, or
  // no such file yet) or continued at its end. Throws std::runtime_error when it cannot be opened.
  TLog(const std::string& fileName, int32_t level, bool overwrite, int32_t chunkSize);
  ~TLog();
  TLog(const TLog&) = delete;
  TLog& operator=(const TLog&) = delete;

  // Writes one line. Never throws; a line that cannot be written is lost.
  void Write(std::string_view msg) noexcept;
  // Writes `prefix` and `msg` as one line, as Write(prefix + msg) would.
  void Write(std::string_view prefix, std::string_view msg) noexcept;

  int32_t Level() const { return level_; }
  const std::string& FileName() const { return fileName_; }
  int32_t ChunkSize() const { return chunkSize_; }
  bool ShowTime() const;
  void SetShowTime(bool value);
  bool ShowThread() const;
  void SetShowThread(bool value);

 private:
  void RollOver();

  const std::string fileName_;
  const int32_t chunkSize_;
  int32_t rollNumber_ = 1;
  sys::TLogFile file_;
  const int32_t level_;
  mutable std::mutex lock_;
  bool showTime_ = false;
  bool showThread_ = false;
};

// `text` with control characters (below 0x20, and 0x7F) written as escapes.
std::string EscapeControlChars(std::string_view text);

// The process's one log; nullptr before InitApplicationLog and after it failed.
TLog* GlobalLog();
// Installs `log` as the global log and returns the previous one (for hosts and tests).
std::unique_ptr<TLog> ReplaceGlobalLog(std::unique_ptr<TLog> log);

// Level wrappers; each does nothing when `log` is nullptr. LogDebug writes only at level 2 or more.
void LogDebug(TLog* log, std::string_view msg);
void LogError(TLog* log, std::string_view msg);
void LogWarning(TLog* log, std::string_view msg);
void LogInfo(TLog* log, std::string_view msg);

}  // namespace qx
