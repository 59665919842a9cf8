// Log set-up: path helpers, section "Log", the start-up of the global log and the machine lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "common/platform/qxplatform.h"
#include "server/qxlog.h"
#include "server/qxlogsetup.h"
#include "qxtest.h"

namespace {

namespace fs = std::filesystem;

using qxtest::ReadText;

// A null value removes the variable.
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  // On Windows an empty value removes the variable, so null is passed on as an empty string.
  _putenv_s(name, value ? value : "");
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

// Restores the global log that was there before (none, in these tests).
struct GlobalLogGuard {
  // Replacing with null takes the current log out, so the test starts with no global log.
  std::unique_ptr<qx::TLog> saved = qx::ReplaceGlobalLog(nullptr);
  // Putting the saved log back also destroys the one the test installed. The guard is a local of
  // the test body, so that log's file is closed before the fixture removes its folder.
  ~GlobalLogGuard() { qx::ReplaceGlobalLog(std::move(saved)); }
};

TEST(LogPaths, IsRelativePath) {
  struct Case {
    const char* path;
    // The delimiter selects the path rules, so Windows and Linux forms are both checked on either
    // system. A colon in second place makes a path absolute under both, as in "c:logs", and with a
    // backslash as delimiter a leading forward slash counts as absolute too. An empty path is not
    // relative.
    char delimiter;
    bool relative;
  } cases[] = {
      {"", '/', false},         {".", '/', true},          {"./logs", '/', true},     {"../logs", '/', true},
      {"logs", '/', true},      {"/var/log", '/', false},  {"/", '/', false},         {"c:logs", '/', false},
      {"l", '/', true},         {".hidden", '/', true},    {"", '\\', false},         {".", '\\', true},
      {".\\logs", '\\', true},  {"..\\logs", '\\', true},  {"logs", '\\', true},      {"\\logs", '\\', false},
      {"/logs", '\\', false},   {"C:\\logs", '\\', false}, {"C:", '\\', false},       {"\\\\srv\\share", '\\', false},
      {"l", '\\', true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qx::IsRelativePath(c.path, c.delimiter), c.relative) << "'" << c.path << "' with " << c.delimiter;
}

TEST(LogPaths, ExpandRelativePath) {
  // Absolute paths come back unchanged; others are joined to the base and their dot segments
  // resolved. From C:\srv, "..\..\logs" drops srv, then stops at the drive, giving C:\logs; a
  // network path likewise keeps its host and share. Dots count only as a whole segment, so
  // "logs..old" and ".hidden" stay as names. A trailing delimiter is kept, and an empty base adds
  // nothing.
  struct Case {
    const char* base;
    const char* path;
    char delimiter;
    const char* expected;
  } cases[] = {
      // Windows forms: the ini file in C:\srv.
      {"C:\\srv", "logs", '\\', "C:\\srv\\logs"},
      {"C:\\srv", ".\\logs", '\\', "C:\\srv\\logs"},
      {"C:\\srv", ".", '\\', "C:\\srv"},
      {"C:\\srv", "..\\logs", '\\', "C:\\logs"},
      {"C:\\srv", "..\\..\\logs", '\\', "C:\\logs"},  // never above the drive's root
      {"C:\\srv", "D:\\logs", '\\', "D:\\logs"},
      {"C:\\srv", "\\logs", '\\', "\\logs"},
      {"C:\\srv\\", "logs\\", '\\', "C:\\srv\\logs\\"},
      {"C:\\a\\b\\c", "..\\..\\x\\y", '\\', "C:\\a\\x\\y"},
      {"C:\\srv", "../logs", '\\', "C:\\logs"},
      {"C:\\srv", "..", '\\', "C:\\"},
      {"\\\\host\\share\\dir", "..\\..\\x", '\\', "\\\\host\\share\\x"},
      // Linux forms.
      {"/srv", "logs", '/', "/srv/logs"},
      {"/srv", "./logs", '/', "/srv/logs"},
      {"/srv", ".", '/', "/srv"},
      {"/srv/", "./", '/', "/srv/"},
      {"/srv", "../logs", '/', "/logs"},
      {"/srv", "../../../logs", '/', "/logs"},
      {"/srv", "..", '/', "/"},
      {"/srv", "/var/log", '/', "/var/log"},
      {"/srv", ".hidden", '/', "/srv/.hidden"},
      {"/srv", "logs..old", '/', "/srv/logs..old"},
      {"/srv/a", "x/../y", '/', "/srv/a/y"},
      {"/", "logs", '/', "/logs"},
      {"", "logs", '/', "logs"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qx::ExpandRelativePath(c.base, c.path, c.delimiter), c.expected)
        << "base '" << c.base << "' path '" << c.path << "'";
}

TEST(LogPaths, ExpandEnvVariable) {
  SetEnv("QXTEST_DIR", "/tmp/qx");
  // Removed explicitly, in case the surrounding environment happens to define it.
  SetEnv("QXTEST_UNSET", nullptr);
  // The name is the text between the first two percent signs. An unset variable, or the empty name
  // in "%%", is replaced by nothing, while a single percent sign leaves the text alone.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"%QXTEST_DIR%/srv", "/tmp/qx/srv"},
      {"%QXTEST_UNSET%/srv", "/srv"},
      {"a%QXTEST_DIR%b%QXTEST_DIR%c", "a/tmp/qxb/tmp/qxc"},        // every occurrence of the first name
      {"%QXTEST_DIR%/%QXTEST_UNSET%/x", "/tmp/qx/%QXTEST_UNSET%/x"},  // only the first name
      {"no variables", "no variables"},
      {"50% only one", "50% only one"},
      {"%%", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(qx::ExpandEnvVariable(c.text), c.expected) << c.text;
  // The environment belongs to the whole process, so later tests would otherwise still see the
  // variable.
  SetEnv("QXTEST_DIR", nullptr);
}

TEST(LogPaths, ChangeFileExt) {
  // Folders are recognised by the platform's own delimiter, so the last case has to be built with
  // it.
  const std::string d(1, qx::platform::PathDelimiter());
  EXPECT_EQ(qx::ChangeFileExt("server.exe", ".log"), "server.log");
  EXPECT_EQ(qx::ChangeFileExt("QXCorvane3Ux", ".ini"), "QXCorvane3Ux.ini");
  // Only the last extension is replaced, and a name without one gets it appended.
  EXPECT_EQ(qx::ChangeFileExt("a.b.c", ".ini"), "a.b.ini");
  // A dot in a folder name must not be taken for the start of the extension.
  EXPECT_EQ(qx::ChangeFileExt("dir.d" + d + "prog", ".ini"), "dir.d" + d + "prog.ini");
}

TEST(LogPaths, ProgramFolderIsTheExecutablesFolder) {
  const std::string app = qx::GetAppFileName();
  const std::string folder = qx::GetAppFolder();
  ASSERT_FALSE(app.empty());
  // The folder includes its trailing delimiter, so a file name can be appended directly.
  EXPECT_EQ(folder.back(), qx::platform::PathDelimiter());
  EXPECT_EQ(app.compare(0, folder.size(), folder), 0);
  EXPECT_TRUE(fs::exists(fs::u8path(app)));
  EXPECT_FALSE(qx::IsRelativePath(folder));
  EXPECT_EQ(qx::GetAppIniFileName(), qx::ChangeFileExt(app, ".ini"));
}

#ifndef _WIN32
// Started by bare name through the search path, from another working folder, the program still
// knows its own folder.
TEST(LogPaths, ProgramFolderWhenStartedByBareName) {
  // The test starts its own program again. The variable is set only for that second run, which
  // writes its answer to the named file and returns here instead of starting yet another copy.
  if (const char* out = std::getenv("QXTEST_APPFOLDER_OUT")) {
    qxtest::WriteText(out, qx::GetAppFolder());
    return;
  }
  qxtest::TempDir dir;
  const fs::path exe = fs::path(qx::GetAppFileName());
  const std::string out = dir.File("folder.txt");
  // Changing to the root folder makes an answer based on the working folder wrong, and the search
  // path holds only the program's folder, so the bare file name must be found through it. The
  // filter limits the second run to this test.
  const std::string cmd = "cd / && QXTEST_APPFOLDER_OUT='" + out + "' PATH='" + exe.parent_path().string() + "' '" +
                          exe.filename().string() +
                          "' --gtest_filter=LogPaths.ProgramFolderWhenStartedByBareName >/dev/null 2>&1";
  // A non-zero result means the second run could not start or failed, and then there is no answer
  // to read.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadText(out), exe.parent_path().string() + "/");
}
#endif

// Gives each test a temporary folder with a "srv" subfolder that plays the program's folder, and a
// set-up environment pointing at it.
class LogConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = std::string(1, qx::platform::PathDelimiter());
    fs::create_directories(dir_.Path() / "srv");
    app_ = dir_.File("srv") + d_ + "qxserver.exe";
    // Starts from the real platform settings and replaces only the program's path, so ini and log
    // files are looked up in the temporary folder. SetUp creates no file at that path.
    env_ = qx::detail::PlatformLogSetupEnv();
    env_.AppFileName = app_;
  }
  std::string Srv() const { return dir_.File("srv"); }
  void WriteIni(const std::string& text) { qxtest::WriteText(Srv() + d_ + "qxcorvane.ini", text); }

  qxtest::TempDir dir_;
  std::string d_, app_;
  qx::detail::TLogSetupEnv env_;
};

TEST_F(LogConfigTest, SectionLogTable) {
  // The folder text must end in a delimiter, because the row using this variable puts "srv2"
  // directly after it.
  SetEnv("QXTEST_LOGROOT", dir_.Dir().c_str());
  // Section and key names match in any letter case. A missing or non-numeric setting falls back to
  // level 1 and chunk size -1, so "1e3" does not count as 1000. The log name comes from FileName,
  // then from the caller's default, then from the program's name with ".log".
  struct Case {
    const char* name;
    std::string ini;
    std::string defaultName;
    int level;
    int chunk;
    // The program's folder, used when Path is missing or blank, ends in a delimiter; a folder
    // given by Path stays without one.
    std::string logDir;
    std::string logName;
  } cases[] = {
      {"no section", "[Server]\nx=1\n", "", 1, -1, Srv() + d_, "qxserver.log"},
      {"keys of another case", "[LOG]\nloggingLEVEL=2\nchunksize=1000\n", "", 2, 1000, Srv() + d_, "qxserver.log"},
      {"relative folder", "[Log]\nPath=logs\n", "", 1, -1, Srv() + d_ + "logs", "qxserver.log"},
      {"dot folder", "[Log]\nPath=." + d_ + "logs\n", "", 1, -1, Srv() + d_ + "logs", "qxserver.log"},
      {"parent folder", "[Log]\nPath=.." + d_ + "logs\n", "", 1, -1, dir_.File("logs"), "qxserver.log"},
      {"absolute folder", "[Log]\nPath=" + dir_.File("abs") + "\n", "", 1, -1, dir_.File("abs"), "qxserver.log"},
      {"blank folder", "[Log]\nPath=   \n", "", 1, -1, Srv() + d_, "qxserver.log"},
      {"file name", "[Log]\nFileName=my.log\n", "", 1, -1, Srv() + d_, "my.log"},
      {"default name", "[Log]\nFileName=\n", "given.log", 1, -1, Srv() + d_, "given.log"},
      {"file name beats default", "[Log]\nFileName=my.log\n", "given.log", 1, -1, Srv() + d_, "my.log"},
      {"level not a number", "[Log]\nLoggingLevel=two\nChunkSize=1e3\n", "", 1, -1, Srv() + d_, "qxserver.log"},
      {"level 0", "[Log]\nLoggingLevel=0\n", "", 0, -1, Srv() + d_, "qxserver.log"},
#ifdef _WIN32
      {"variable", "[Log]\nPath=%QXTEST_LOGROOT%srv2\n", "", 1, -1, dir_.File("srv2"), "qxserver.log"},
#else
      // Linux takes "Path" as written: the name is a relative folder.
      {"variable", "[Log]\nPath=%QXTEST_LOGROOT%srv2\n", "", 1, -1, Srv() + d_ + "%QXTEST_LOGROOT%srv2",
       "qxserver.log"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIni(c.ini);
    // A new object for each row, so a value left from the row before cannot pass for a default.
    qx::TLogConfig config;
    qx::detail::ReadLogConfig(env_, "qxcorvane.ini", c.defaultName, config);
    EXPECT_TRUE(config.Found);
    EXPECT_EQ(config.IniPath, Srv() + d_ + "qxcorvane.ini");
    EXPECT_EQ(config.IniDir, Srv());
    EXPECT_EQ(config.LoggingLevel, c.level);
    EXPECT_EQ(config.ChunkSize, c.chunk);
    EXPECT_EQ(config.LogDir, c.logDir);
    EXPECT_EQ(config.LogName, c.logName);
    std::string full = c.logDir;
    // Adds the delimiter only where the folder lacks one, so the expected full name has no doubled
    // separator.
    if (full.back() != d_[0]) full += d_;
    EXPECT_EQ(config.FullLogFileName, full + c.logName);
  }
  SetEnv("QXTEST_LOGROOT", nullptr);
}

TEST_F(LogConfigTest, MissingAndUnreadableIni) {
  qx::TLogConfig config;
  qx::detail::ReadLogConfig(env_, "", "", config);  // no name: the program's name with ".ini"
  // No such ini file was written, yet Found is true: a missing file does not count as unreadable.
  EXPECT_TRUE(config.Found);
  EXPECT_EQ(config.IniPath, Srv() + d_ + "qxserver.ini");
  EXPECT_EQ(config.FullLogFileName, Srv() + d_ + "qxserver.log");

  fs::create_directory(fs::u8path(Srv() + d_ + "qxcorvane.ini"));  // a folder cannot be read as a file
  // This time the name exists but cannot be read, which does clear Found; the settings are still
  // the defaults.
  qx::detail::ReadLogConfig(env_, "qxcorvane.ini", "", config);
  EXPECT_FALSE(config.Found);
  EXPECT_EQ(config.LoggingLevel, 1);
  EXPECT_EQ(config.ChunkSize, -1);
}

TEST_F(LogConfigTest, StartWritesIniPathLine) {
  GlobalLogGuard guard;
  // Neither "logs" nor "deeper" exists yet, so start-up has to create two folder levels.
  WriteIni("[Log]\nPath=logs" + d_ + "deeper\nLoggingLevel=1\n");
  const std::string logFile = Srv() + d_ + "logs" + d_ + "deeper" + d_ + "qxserver.log";
  std::string failure;
  // The failure text is streamed so that a failed start shows its reason; the lines after it need
  // a working log.
  ASSERT_TRUE(qx::detail::StartApplicationLog(env_, "qxcorvane.ini", "", failure)) << failure;
  ASSERT_NE(qx::GlobalLog(), nullptr);
  EXPECT_TRUE(qx::GlobalLog()->ShowTime());
  EXPECT_TRUE(qx::GlobalLog()->ShowThread());
  qx::LogInfo(qx::GlobalLog(), "Build: test");
  const std::string text = ReadText(logFile);
  std::regex line(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d : [0-9A-F]{8} : )");
  const std::string prefix = "INFO     : Ini file path: " + Srv() + d_ + "qxcorvane.ini\r\n";
  // 33 characters precede the message: 19 for the time, 3 for a separator, 8 for the thread and 3
  // for a second separator. The check comes first because substr throws when its start lies beyond
  // the end.
  ASSERT_GT(text.size(), 33u);
  EXPECT_TRUE(std::regex_search(text.substr(0, 33), line)) << text;
  EXPECT_EQ(text.substr(33, prefix.size()), prefix);
  // Searched for anywhere, so the test does not depend on what start-up writes in between.
  EXPECT_NE(text.find("INFO     : Build: test\r\n"), std::string::npos);
}

TEST_F(LogConfigTest, StartEmptiesAnOldLog) {
  GlobalLogGuard guard;
  WriteIni("[Log]\nFileName=old.log\n");
  // Content from an earlier run must be gone, which shows that start-up opens the log in
  // overwriting mode.
  qxtest::WriteText(Srv() + d_ + "old.log", "previous run\r\n");
  std::string failure;
  ASSERT_TRUE(qx::detail::StartApplicationLog(env_, "qxcorvane.ini", "", failure)) << failure;
  EXPECT_EQ(ReadText(Srv() + d_ + "old.log").find("previous run"), std::string::npos);
}

TEST_F(LogConfigTest, StartWithUnreadableIniMarksIt) {
  GlobalLogGuard guard;
  // A folder under the ini file's name makes reading fail. Start-up must still succeed with the
  // default log name, and the marker in the path line tells the reader that defaults are in force.
  fs::create_directory(fs::u8path(Srv() + d_ + "qxcorvane.ini"));
  std::string failure;
  ASSERT_TRUE(qx::detail::StartApplicationLog(env_, "qxcorvane.ini", "", failure)) << failure;
  const std::string text = ReadText(Srv() + d_ + "qxserver.log");
  EXPECT_NE(text.find("INFO     : Ini file path: (not found) " + Srv() + d_ + "qxcorvane.ini\r\n"), std::string::npos);
}

TEST_F(LogConfigTest, LevelZeroCreatesNothing) {
  GlobalLogGuard guard;
  WriteIni("[Log]\nPath=newfolder\nLoggingLevel=0\n");
  std::string failure;
  ASSERT_TRUE(qx::detail::StartApplicationLog(env_, "qxcorvane.ini", "", failure)) << failure;
  // Level 0 still installs a log object, so code that asks for the global log gets one; it just
  // leaves the disk alone.
  ASSERT_NE(qx::GlobalLog(), nullptr);
  EXPECT_EQ(qx::GlobalLog()->Level(), 0);
  qx::LogInfo(qx::GlobalLog(), "nothing");
  // The machine lines go through the same log and must not create the file either.
  qx::LogSystemInfo();
  EXPECT_FALSE(fs::exists(fs::u8path(Srv() + d_ + "newfolder")));
  size_t count = static_cast<size_t>(std::distance(fs::directory_iterator(fs::u8path(Srv())), fs::directory_iterator()));
  EXPECT_EQ(count, 1u);  // the ini file only
}

TEST_F(LogConfigTest, FolderThatCannotBeCreated) {
  GlobalLogGuard guard;
  // A plain file where the path needs a folder makes creating "sub" fail on Windows and Linux
  // alike.
  qxtest::WriteText(Srv() + d_ + "plainfile", "x");
  WriteIni("[Log]\nPath=plainfile" + d_ + "sub\n");
  std::string failure;
  EXPECT_FALSE(qx::detail::StartApplicationLog(env_, "qxcorvane.ini", "", failure));
  const std::string full = Srv() + d_ + "plainfile" + d_ + "sub" + d_ + "qxserver.log";
  // rfind with position 0 can match only at the start, so this tests the beginning of the message.
  EXPECT_EQ(failure.rfind("Cannot create log file " + full + " : ", 0), 0u) << failure;
  // Some reason must follow the fixed part; its wording comes from the system and is not compared.
  EXPECT_GT(failure.size(), ("Cannot create log file " + full + " : ").size());
  // The guard had cleared the global log, so null means that the failed start installed nothing.
  EXPECT_EQ(qx::GlobalLog(), nullptr);
}

TEST_F(LogConfigTest, SystemInfoLines) {
  GlobalLogGuard guard;
  // Built directly instead of through start-up, which keeps time and thread columns off and leaves
  // out the ini path line; the pattern can then describe the whole file.
  qx::ReplaceGlobalLog(std::make_unique<qx::TLog>(Srv() + d_ + "sys.log", 1, true, -1));
  qx::LogSystemInfo();
  const std::string text = ReadText(Srv() + d_ + "sys.log");
#ifdef _WIN32
  const char* env = std::getenv("COMPUTERNAME");
  // A std::string must not be built from a null pointer, which getenv returns for an unset
  // variable.
  std::string host = env ? env : "";
  std::regex expected(
      "INFO     : Computer: (.*)\r\nINFO     : OS Info: \\d+\\.\\d+( \\(\\d+\\))? (32|64) bit\r\n"
      "INFO     : Processor arc\\.: PROCESSOR_ARCHITECTURE_[A-Z0-9]+, level: \\d+\r\n"
      "INFO     : 8087CW: [0-9A-F]{4}\r\n");
#else
  // The kernel ends the name with a newline, which the loop below strips before the comparison.
  std::string host = ReadText("/proc/sys/kernel/hostname");
  while (!host.empty() && host.back() == '\n') host.pop_back();
  // Five fields follow "Linux", and any of them may be empty. Total memory must not start with a
  // zero, whereas available memory may be 0.
  std::regex expected(
      "INFO     : Computer: (.*)\r\nINFO     : OS Info: Linux : [^\r\n]* : [^\r\n]* : [^\r\n]* : [^\r\n]* : [^\r\n]*\r\n"
      "INFO     : Memory Info: Total = [1-9]\\d*, Available = \\d+\r\n"
      "INFO     : 8087CW: [0-9A-F]{4}\r\n");
#endif
  std::smatch m;
  // The match covers the complete text, so a missing, extra or reordered line fails.
  ASSERT_TRUE(std::regex_match(text, m, expected)) << text;
  // Windows keeps the computer name in upper case in its environment.
  std::string got = m[1].str();
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast to unsigned char. Both names are converted so that only letter case is ignored.
  for (char& c : got) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(got, host);
}

}  // namespace
