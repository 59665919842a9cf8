// Operating-system services of the server's log and set-up that the shared platform layer does
// not offer. One POSIX and one Windows implementation (qxsys_posix.cpp, qxsys_win.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace qx::sys {

// The log's file: created shared for reading and writing with other processes, written
// unbuffered so that every finished line is in the file.
class TLogFile {
 public:
  TLogFile() = default;
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  // Creates the file or empties an existing one.
  bool Create(const std::string& path, std::string& error);
  // Opens the file (creating it when missing) and continues at its end; never empties it.
  bool OpenAppend(const std::string& path, std::string& error);
  bool Write(const void* data, size_t count);
  void Close();
  bool IsOpen() const { return handle_ != -1; }
  // Size of the file as this object has written it: its size when opened plus what was written.
  int64_t Position() const { return position_; }

 private:
  intptr_t handle_ = -1;
  int64_t position_ = 0;
};

struct TLocalTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};
TLocalTime LocalTimeNow();

// True when anything (file, folder, other) exists under the name.
bool PathExists(const std::string& path);
// Renames a file, failing (never replacing) when the new name is taken.
bool RenameNoReplace(const std::string& from, const std::string& to);

// Value of an environment variable; empty when it is not set.
std::string GetEnvVariable(const std::string& name);

// Shows or reports a failed log start-up as the platform does (Windows: a message box for a
// user, the event log only for a service; standard output elsewhere). Does not end the program.
void ReportLogStartFailure(bool isService, const std::string& eventSource, const std::string& message);

}  // namespace qx::sys
