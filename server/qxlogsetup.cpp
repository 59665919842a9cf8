/*
 * Decides where the server's log goes and starts it. ReadLogConfig finds the ini file from the
 * program's path, reads section "Log" and resolves the folder and file name; StartApplicationLog
 * creates the folder, opens the log and only then makes it global; InitApplicationLog ends the
 * process if that fails. The path helpers beneath work purely on text and never ask the file
 * system, and the overloads without a delimiter pass on the platform's own.
 */
#include "server/qxlogsetup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/platform/qxplatform.h"
#include "common/qxinifile.h"
#include "server/qxlog.h"

namespace qx {

namespace {

// With '/' as the delimiter a backslash is an ordinary name character; only '\\' accepts both.
bool IsDelimiter(char c, char delimiter) { return c == delimiter || (delimiter == '\\' && c == '/'); }

std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Keeps empty parts, because ExpandRelativePath recognises roots by them: "/var/log" gives "",
// "var", "log", and a UNC name starts with two empty parts.
std::vector<std::string> SplitPath(const std::string& path, char delimiter) {
  std::vector<std::string> parts(1);
  for (char c : path) {
    if (IsDelimiter(c, delimiter))
      parts.emplace_back();
    else
      parts.back() += c;
  }
  return parts;
}

// Position after the last delimiter of `path` (0 when it has none).
size_t NameStart(const std::string& path, char delimiter) {
  for (size_t i = path.size(); i > 0; --i)
    if (IsDelimiter(path[i - 1], delimiter)) return i;
  return 0;
}

std::string WithTrailingDelimiter(const std::string& dir, char delimiter) {
  if (!dir.empty() && IsDelimiter(dir.back(), delimiter)) return dir;
  return dir + delimiter;
}

}  // namespace

// ---------------------------------------------------------------- paths

bool IsRelativePath(const std::string& path, char delimiter) {
  if (path.empty()) return false;
  // A leading dot is enough, so ".logs" is as relative as "./logs" or "../logs".
  if (path[0] == '.') return true;
  if (IsDelimiter(path[0], delimiter)) return false;
  // "C:log" also counts as absolute, although no delimiter follows the colon.
  if (path.size() >= 2 && path[1] == ':') return false;
  return true;
}

std::string ExpandRelativePath(const std::string& baseDir, const std::string& path, char delimiter) {
  if (!IsRelativePath(path, delimiter)) return path;
  std::vector<std::string> parts;
  // An empty base leaves no parts, so the result stays relative: "../x" then becomes "x".
  if (!baseDir.empty()) parts = SplitPath(baseDir, delimiter);
  while (parts.size() > 1 && parts.back().empty()) parts.pop_back();  // trailing delimiters
  // Parts that ".." never removes: the root ("" before a leading delimiter, or a drive "C:"),
  // and on Windows the server and share of a UNC name.
  size_t keep = 0;
  // For base "/var/log" and path "../../../x" the first two steps remove "log" and "var", the
  // third finds only the root part left and does nothing, and the result is "/x".
  if (!parts.empty() && (parts[0].empty() || (parts[0].size() == 2 && parts[0][1] == ':'))) keep = 1;
  // "\\srv\share\dir" splits into "", "", "srv", "share", "dir"; four parts stay, so ".." can
  // remove only "dir".
  if (delimiter == '\\' && parts.size() >= 2 && parts[0].empty() && parts[1].empty()) keep = std::min<size_t>(4, parts.size());
  for (const std::string& step : SplitPath(path, delimiter)) {
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      if (parts.size() > keep) parts.pop_back();
      continue;
    }
    parts.push_back(step);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += delimiter;
    out += parts[i];
  }
  // A lone empty part joins to an empty text, and a bare "C:" would mean the drive's current
  // folder, so both roots get their delimiter back here.
  if (parts.size() == 1 && parts[0].empty()) out = std::string(1, delimiter);  // the root itself
  if (parts.size() == 1 && keep == 1 && !parts[0].empty()) out += delimiter;     // a drive's root
  if (!path.empty() && IsDelimiter(path.back(), delimiter)) out = WithTrailingDelimiter(out, delimiter);
  return out;
}

bool IsRelativePath(const std::string& path) { return IsRelativePath(path, platform::PathDelimiter()); }

std::string WithTrailingDelimiter(const std::string& dir) { return WithTrailingDelimiter(dir, platform::PathDelimiter()); }

std::string ExpandRelativePath(const std::string& baseDir, const std::string& path) {
  return ExpandRelativePath(baseDir, path, platform::PathDelimiter());
}

std::string ExpandEnvVariable(const std::string& text) {
  size_t first = text.find('%');
  if (first == std::string::npos) return text;
  size_t second = text.find('%', first + 1);
  if (second == std::string::npos) return text;
  const std::string name = text.substr(first + 1, second - first - 1);
  const std::string token = "%" + name + "%";
  const std::string value = sys::GetEnvVariable(name);
  std::string out;
  size_t pos = 0;
  // The search runs over the original text, so a "%" inside the inserted value is not expanded
  // again. Other variables stay as written: with A set to "x", "%A%\%B%\%A%" becomes "x\%B%\x".
  for (size_t hit; (hit = text.find(token, pos)) != std::string::npos; pos = hit + token.size()) {
    out.append(text, pos, hit - pos);
    out += value;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string ChangeFileExt(const std::string& fileName, const std::string& ext) {
  const char d = platform::PathDelimiter();
  size_t nameStart = NameStart(fileName, d);
  size_t dot = fileName.rfind('.');
  // A dot in a folder name is no extension: for "/srv/app.d/server" and ".log" the extension is
  // appended, giving "/srv/app.d/server.log".
  if (dot == std::string::npos || dot < nameStart) return fileName + ext;
  return fileName.substr(0, dot) + ext;
}

std::string GetAppFileName() { return detail::PlatformLogSetupEnv().AppFileName; }

std::string GetAppIniFileName() { return ChangeFileExt(GetAppFileName(), ".ini"); }

std::string GetAppFolder() {
  std::string app = GetAppFileName();
  return app.substr(0, NameStart(app, platform::PathDelimiter()));
}

std::string GetFpuControlWordText() {
  // Stays 0 on other processors, which gives "0000".
  uint16_t cw = 0;
#if defined(__i386__) || defined(__x86_64__)
  __asm__ __volatile__("fnstcw %0" : "=m"(cw));
#endif
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(cw));
  return buf;
}

// ---------------------------------------------------------------- log set-up

namespace detail {

void ReadLogConfig(const TLogSetupEnv& env, const std::string& iniFileName, const std::string& defaultLogName,
                   TLogConfig& config) {
  const char d = platform::PathDelimiter();
  const std::string appFolder = env.AppFileName.substr(0, NameStart(env.AppFileName, d));
  // Clears values from an earlier call, which the branch for an unreadable file would otherwise
  // leave in place.
  config = TLogConfig{};
  config.IniPath = iniFileName.empty() ? ChangeFileExt(env.AppFileName, ".ini") : appFolder + iniFileName;
  size_t nameStart = NameStart(config.IniPath, d);
  // The delimiter is cut off too: "C:\server.ini" gives "C:", which ExpandRelativePath treats as a
  // drive's root.
  config.IniDir = config.IniPath.substr(0, nameStart > 0 ? nameStart - 1 : 0);

  TIniFile ini;
  // An unreadable file is no failure: the defaults stay, so logging runs at level 1 in the
  // program's folder.
  if (ini.Load(config.IniPath) == TIniFile::TLoadResult::Unreadable) {
    config.Found = false;
  } else {
    config.Found = true;
    config.Path = ini.ReadString("Log", "Path", "");
    config.LoggingLevel = ini.ReadInteger("Log", "LoggingLevel", 1);
    config.FileName = ini.ReadString("Log", "FileName", "");
    config.ChunkSize = ini.ReadInteger("Log", "ChunkSize", -1);
  }
  // Variables are expanded before the test for a relative path below, since a value may itself
  // supply an absolute folder.
  config.ExpandedPath = env.ExpandPathVariables ? ExpandEnvVariable(config.Path) : config.Path;
  // Blanks are trimmed only for the test; a path that is not blank is used with its blanks as
  // written.
  config.LogDir = TrimBlanks(config.ExpandedPath).empty() ? appFolder : config.ExpandedPath;
  if (!TrimBlanks(config.FileName).empty())
    config.LogName = config.FileName;
  else if (!defaultLogName.empty())
    config.LogName = defaultLogName;
  else
    config.LogName = ChangeFileExt(env.AppFileName.substr(NameStart(env.AppFileName, d)), ".log");
  // A relative "Path" counts from the ini file's folder, not from the current directory of the
  // process.
  config.LogDir = ExpandRelativePath(config.IniDir, config.LogDir, d);
  config.FullLogFileName = WithTrailingDelimiter(config.LogDir, d) + config.LogName;
}

bool StartApplicationLog(const TLogSetupEnv& env, const std::string& iniFileName, const std::string& defaultLogName,
                         std::string& failure) {
  // Declared outside the try block so that both handlers can name the log file; the name is still
  // empty if reading the configuration itself failed.
  TLogConfig config;
  try {
    ReadLogConfig(env, iniFileName, defaultLogName, config);
    // At level 0 no folder is needed, because TLog then opens no file; the silent log is still
    // installed.
    if (config.LoggingLevel != 0 && !platform::CreateDirectories(config.LogDir))
      throw std::runtime_error("The folder " + config.LogDir + " cannot be created");
    // The true asks for overwriting, so each start empties the log of the previous run.
    auto log = std::make_unique<TLog>(config.FullLogFileName, config.LoggingLevel, true, config.ChunkSize);
    log->SetShowTime(true);
    log->SetShowThread(true);
    // Both columns are switched on before other threads can reach the log. The previous global log
    // is destroyed in this statement, so pointers obtained from GlobalLog() earlier must no longer
    // be in use.
    ReplaceGlobalLog(std::move(log));
    LogInfo(GlobalLog(), "Ini file path: " + std::string(config.Found ? "" : "(not found) ") + config.IniPath);
    return true;
  } catch (const std::exception& e) {
    failure = "Cannot create log file " + config.FullLogFileName + " : " + e.what();
  } catch (...) {
    failure = "Cannot create log file " + config.FullLogFileName + " : unknown error";
  }
  return false;
}

}  // namespace detail

void ReadLogConfig(const std::string& iniFileName, const std::string& defaultLogName, TLogConfig& config) {
  detail::ReadLogConfig(detail::PlatformLogSetupEnv(), iniFileName, defaultLogName, config);
}

void ReadLogConfig(const std::string& iniFileName, TLogConfig& config) { ReadLogConfig(iniFileName, "", config); }

// Returns only when a global log is installed, so callers need no failure test of their own.
void InitApplicationLog(bool isService, const std::string& eventSource, const std::string& iniFileName,
                        const std::string& defaultLogName) {
  std::string failure;
  if (detail::StartApplicationLog(detail::PlatformLogSetupEnv(), iniFileName, defaultLogName, failure)) return;
  sys::ReportLogStartFailure(isService, eventSource, failure);
  std::exit(1);
}

void InitApplicationLog(const std::string& iniFileName) { InitApplicationLog(false, "", iniFileName, ""); }

}  // namespace qx
