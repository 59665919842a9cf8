// Set-up of the server's log from section "Log" of the server's ini file, the start-up lines
// that describe the machine, and the path, environment and system helpers they use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

class TVariant;

struct TLogConfig {
  bool Found = false;          // the ini file was read, or does not exist (every key at its default)
  std::string IniDir;          // folder of the ini file, without a trailing delimiter
  std::string IniPath;         // full name of the ini file
  std::string Path;            // key "Path" as written
  std::string ExpandedPath;    // Path after ExpandEnvVariable (Windows; unchanged elsewhere)
  int32_t LoggingLevel = 1;
  std::string FileName;        // key "FileName" as written
  int32_t ChunkSize = -1;
  std::string LogDir;          // resolved log folder
  std::string LogName;         // resolved file name
  std::string FullLogFileName; // LogDir, a delimiter, LogName
};

// Reads section "Log". `iniFileName` names a file in the program's folder (empty: the program's
// name with ".ini"); `defaultLogName` replaces the program's name with ".log" when "FileName" is
// blank and it is not empty.
void ReadLogConfig(const std::string& iniFileName, const std::string& defaultLogName, TLogConfig& config);
void ReadLogConfig(const std::string& iniFileName, TLogConfig& config);

// Creates the global log and writes its "Ini file path" line. When the log folder or file cannot
// be created, reports "Cannot create log file <name> : <reason>" the platform's way (on Windows
// a message box for a user, the event log for a service; standard output elsewhere) and ends the
// program with exit code 1. `isService` and `eventSource` matter only on Windows.
void InitApplicationLog(bool isService, const std::string& eventSource, const std::string& iniFileName,
                        const std::string& defaultLogName);
void InitApplicationLog(const std::string& iniFileName);

// Writes the lines that describe the machine through the global log.
void LogSystemInfo();

// Paths. The program's file is found from the operating system (never from the command line), so
// the ini and log files are found beside the program however it was started.
std::string GetAppFileName();
std::string GetAppIniFileName();
std::string GetAppFolder();  // with a trailing delimiter
bool IsRelativePath(const std::string& path);
// `path` resolved against `baseDir` when relative: "." and ".." steps are applied, never above the
// root of `baseDir`; an absolute path is returned unchanged.
std::string ExpandRelativePath(const std::string& baseDir, const std::string& path);
// `dir` ending in a path delimiter (on Windows "/" counts as one).
std::string WithTrailingDelimiter(const std::string& dir);
// The first "%NAME%" of `text` (every occurrence of it) replaced by the environment variable's
// value, empty when unset; other text unchanged.
std::string ExpandEnvVariable(const std::string& text);

// The same with an explicit delimiter ('/' or '\\'), so both platforms' rules can be checked
// anywhere. With '\\', "/" is accepted as a delimiter as Windows does.
bool IsRelativePath(const std::string& path, char delimiter);
std::string ExpandRelativePath(const std::string& baseDir, const std::string& path, char delimiter);

// `fileName` with its extension (from the last "." of its last part) replaced by `ext`.
std::string ChangeFileExt(const std::string& fileName, const std::string& ext);

// Text of a request argument or result for the request log: the type name of an array or byte
// array, an empty text for Empty and Null, otherwise the value's text. Never throws.
std::string VariantToText(const TVariant& value);

// Machine texts of the start-up lines.
std::string GetComputerNameText();
std::string GetOSInfoText();
std::string GetProcessorText();   // empty where there is no processor line (Linux)
std::string GetFpuControlWordText();  // four upper-case hexadecimal digits
#ifdef _WIN32
std::string GetOSVersionText();
bool IsWow64();
#else
uint64_t GetTotalMemory();
uint64_t GetAvailableMemory();
#endif

namespace detail {
// The set-up with the program's file given, so it can run against any folder.
struct TLogSetupEnv {
  std::string AppFileName;
  bool ExpandPathVariables = false;  // Windows expands "%NAME%" in "Path"; Linux takes it as written
};
TLogSetupEnv PlatformLogSetupEnv();
void ReadLogConfig(const TLogSetupEnv& env, const std::string& iniFileName, const std::string& defaultLogName,
                   TLogConfig& config);
// Steps of InitApplicationLog without the reporting: installs the global log; on failure returns
// false with the message to report and leaves no global log.
bool StartApplicationLog(const TLogSetupEnv& env, const std::string& iniFileName, const std::string& defaultLogName,
                         std::string& failure);
}  // namespace detail

}  // namespace qx
