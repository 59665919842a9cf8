// The log writer: line format, levels, escaping, opening modes and roll-over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/platform/qxplatform.h"
#include "server/qxlog.h"
#include "qxtest.h"

namespace {

namespace fs = std::filesystem;

using qxtest::ReadText;

// A message that makes a line of exactly `length` bytes (CR LF included) when neither time nor
// thread are shown.
std::string MessageOfLineLength(int index, size_t length) {
  // For index 1 the text up to the filler has 18 characters, so a 20-byte line gets no filler at
  // all. A smaller length would cut into the number, because resize also shortens.
  std::string m = "INFO     : line " + std::to_string(index) + " ";
  // Leaves two bytes for the CR LF that Write appends: length 60 gives a 58-character message.
  m.resize(length - 2, 'x');
  return m;
}

TEST(Log, LineFormatWithTimeAndThread) {
  qxtest::TempDir dir;
  const std::string file = dir.File("server.log");
  qx::TLog log(file, 1, true, -1);
  log.SetShowTime(true);
  log.SetShowThread(true);
  std::time_t before = std::time(nullptr);
  log.Write("INFO     : hello");
  std::time_t after = std::time(nullptr);

  // The log is still open here, so the line must have reached the file by the time Write returned.
  const std::string text = ReadText(file);
  std::smatch m;
  // regex_match has to cover the whole text, which also proves that the file holds this one line
  // and nothing else.
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"((\d\d)\.(\d\d)\.(\d{4}) (\d\d):(\d\d):(\d\d) : ([0-9A-F]{8}) : INFO     : hello\r\n)")))
      << text;
  // Eight hex digits and the terminating null.
  char tid[9];
  std::snprintf(tid, sizeof tid, "%08X", static_cast<unsigned>(qx::platform::CurrentThreadId()));
  EXPECT_EQ(m[7].str(), tid);
  // The stamp is the local time of one of the seconds around the call.
  bool matched = false;
  // The clock may tick between the two time calls, so any second from before to after is accepted.
  for (std::time_t t = before; t <= after && !matched; ++t) {
    std::tm lt = *std::localtime(&t);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%d.%m.%Y %H:%M:%S", &lt);
    // 19 is the length of "dd.mm.yyyy hh:mm:ss", the part ahead of the first separator.
    matched = text.compare(0, 19, stamp) == 0;
  }
  EXPECT_TRUE(matched) << text;
}

TEST(Log, PlainLinesByDefault) {
  qxtest::TempDir dir;
  const std::string file = dir.File("a.log");
  {
    qx::TLog log(file, 1, true, -1);
    // Both columns stay off until a setter turns them on; the exact comparison below relies on
    // that.
    EXPECT_FALSE(log.ShowTime());
    EXPECT_FALSE(log.ShowThread());
    log.Write("WARNING  : one");
    // An empty message is not dropped: it still produces a bare CR LF.
    log.Write("");
    log.Write("ERROR    : two");
  }
  EXPECT_EQ(ReadText(file), "WARNING  : one\r\n\r\nERROR    : two\r\n");
}

TEST(Log, ControlCharactersAreEscaped) {
  struct Case {
    // CR, LF and tab get their short escapes, other control characters and 0x7F become \x with two
    // upper-case hex digits. Bytes above 0x7F pass through, which keeps UTF-8 text readable, and
    // so does a backslash. The explicit length 7 keeps the embedded null, where a plain literal
    // would end at "nul".
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"fn(\"a\r\nINFO     : forged\")", "fn(\"a\\r\\nINFO     : forged\")"},
      {"tab\there\x01\x1f\x7f", "tab\\there\\x01\\x1F\\x7F"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\xC3\xA4 bytes above 0x7F stay", "\xC3\xA4 bytes above 0x7F stay"},
      {"back\\slash", "back\\slash"},
  };
  qxtest::TempDir dir;
  const std::string file = dir.File("esc.log");
  std::string expected;
  {
    // The inner scope closes the log before the file is read back.
    qx::TLog log(file, 1, true, -1);
    for (const Case& c : cases) {
      // The same input goes through the function and through the log, so the test also shows that
      // Write applies the escaping itself.
      EXPECT_EQ(qx::EscapeControlChars(c.in), c.out);
      log.Write(c.in);
      expected += c.out + "\r\n";
    }
  }
  EXPECT_EQ(ReadText(file), expected);
}

TEST(Log, LevelZeroCreatesAndWritesNothing) {
  qxtest::TempDir dir;
  const std::string file = dir.File("none.log");
  const std::string existing = dir.File("existing.log");
  qxtest::WriteText(existing, "keep me\r\n");
  {
    // Overwriting and a chunk size of 1 are the settings that would change most on disk: an active
    // log would empty the old file on opening and roll after the first line. Level 0 has to
    // prevent both.
    qx::TLog log(file, 0, true, 1);
    qx::TLog log2(existing, 0, true, 1);
    for (int i = 0; i < 10; ++i) {
      log.Write("INFO     : nothing");
      log2.Write("INFO     : nothing");
      qx::LogInfo(&log, "x");
      qx::LogError(&log, "x");
    }
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file + ".1"));
  EXPECT_EQ(ReadText(existing), "keep me\r\n");
}

TEST(Log, OverwriteOrContinue) {
  qxtest::TempDir dir;
  const std::string file = dir.File("s.log");
  // The third constructor argument decides what happens to old content: false appends after it,
  // true empties the file first. The temporaries are destroyed at the end of their statement, so
  // the file is closed before each read.
  qxtest::WriteText(file, "old\r\n");
  { qx::TLog(file, 1, false, -1).Write("new1"); }
  EXPECT_EQ(ReadText(file), "old\r\nnew1\r\n");
  { qx::TLog(file, 1, true, -1).Write("new2"); }
  EXPECT_EQ(ReadText(file), "new2\r\n");
  // Appending must also work when there is nothing to append to: the file is created.
  const std::string fresh = dir.File("fresh.log");
  { qx::TLog(fresh, 1, false, -1).Write("first"); }
  EXPECT_EQ(ReadText(fresh), "first\r\n");
}

TEST(Log, UnopenableFileThrows) {
  qxtest::TempDir dir;
  // The log does not create missing folders; the constructor reports the failure by throwing.
  EXPECT_THROW(qx::TLog(dir.File("missing-folder/x.log"), 1, true, -1), std::runtime_error);
  // Level 0 never touches the file system, so it cannot fail.
  EXPECT_NO_THROW(qx::TLog(dir.File("missing-folder/x.log"), 0, true, -1));
}

TEST(Log, LevelWrappers) {
  // Errors, warnings and information appear from level 1, debug lines from level 2. Level 5 adds
  // nothing further.
  struct Case {
    int level;
    std::string expected;
  } cases[] = {
      {1, "ERROR    : e\r\nWARNING  : w\r\nINFO     : i\r\n"},
      {2, "ERROR    : e\r\nWARNING  : w\r\nINFO     : i\r\nDEBUG    : d\r\n"},
      {5, "ERROR    : e\r\nWARNING  : w\r\nINFO     : i\r\nDEBUG    : d\r\n"},
  };
  for (const Case& c : cases) {
    qxtest::TempDir dir;
    const std::string file = dir.File("w.log");
    {
      qx::TLog log(file, c.level, true, -1);
      qx::LogError(&log, "e");
      qx::LogWarning(&log, "w");
      qx::LogInfo(&log, "i");
      qx::LogDebug(&log, "d");
    }
    EXPECT_EQ(ReadText(file), c.expected) << "level " << c.level;
  }
  // The wrappers accept a null log, so callers need no check before logging.
  qx::LogInfo(nullptr, "no log: nothing happens");
}

// Roll-over: each case writes `lines` lines of `lineLength` bytes with the given chunk size,
// after placing leftover files; the expected files hold the listed line numbers.
TEST(Log, RollOverTable) {
  struct Case {
    const char* name;
    // Zero and any negative value tried here turn rolling off.
    int32_t chunk;
    size_t lineLength;
    int lines;
    // A suffix ending in a slash creates a folder instead of a file. Taken names are skipped,
    // whichever kind they are: with .1 and .3 present the rolls go to .2 and .4.
    std::vector<std::string> leftovers;                        // suffixes present before
    std::vector<std::pair<std::string, std::vector<int>>> expected;  // suffix -> line numbers
  } cases[] = {
      {"never at 0", 0, 60, 5, {}, {{"", {1, 2, 3, 4, 5}}}},
      {"never at -1", -1, 60, 5, {}, {{"", {1, 2, 3, 4, 5}}}},
      {"never below -1", -100, 60, 3, {}, {{"", {1, 2, 3}}}},
      {"100 and 60-byte lines", 100, 60, 3, {}, {{".1", {1, 2}}, {"", {3}}}},
      {"100 and 60-byte lines, longer", 100, 60, 7, {}, {{".1", {1, 2}}, {".2", {3, 4}}, {".3", {5, 6}}, {"", {7}}}},
      {"exactly at the chunk does not roll", 120, 60, 3, {}, {{".1", {1, 2, 3}}, {"", {}}}},
      {"chunk 1 rolls every line", 1, 20, 3, {}, {{".1", {1}}, {".2", {2}}, {".3", {3}}, {"", {}}}},
      {"leftover .1", 100, 60, 3, {".1"}, {{".2", {1, 2}}, {"", {3}}}},
      {"leftovers .1 and .3", 100, 60, 5, {".1", ".3"}, {{".2", {1, 2}}, {".4", {3, 4}}, {"", {5}}}},
      {"leftover folder .1", 100, 60, 3, {".1/"}, {{".2", {1, 2}}, {"", {3}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir dir;
    const std::string file = dir.File("roll.log");
    for (const std::string& suffix : c.leftovers) {
      if (suffix.back() == '/')
        fs::create_directory(file + suffix.substr(0, suffix.size() - 1));
      else
        qxtest::WriteText(file + suffix, "leftover\r\n");
    }
    std::vector<std::string> messages;
    {
      qx::TLog log(file, 1, true, c.chunk);
      for (int i = 1; i <= c.lines; ++i) {
        messages.push_back(MessageOfLineLength(i, c.lineLength));
        log.Write(messages.back());
      }
    }
    // Leftovers and expected files together must account for the whole folder, so a stray or
    // surplus rolled file fails the count at the end.
    size_t expectedFiles = c.leftovers.size();
    for (const auto& [suffix, lineNumbers] : c.expected) {
      std::string want;
      // Line numbers in the table start at 1, positions in messages at 0.
      for (int n : lineNumbers) want += messages[static_cast<size_t>(n - 1)] + "\r\n";
      EXPECT_EQ(ReadText(file + suffix), want) << "file roll.log" << suffix;
      ++expectedFiles;
    }
    for (const std::string& suffix : c.leftovers)
      if (suffix.back() != '/') {
        // A roll-over must not overwrite or extend a file it finds under a rolled name.
        EXPECT_EQ(ReadText(file + suffix), "leftover\r\n");
      }
    size_t count = static_cast<size_t>(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()));
    EXPECT_EQ(count, expectedFiles);
  }
}

// The roll number found once is where the next search starts, so a file that disappears later
// does not make the log reuse a lower number out of order.
TEST(Log, RollNumberOnlyGrows) {
  qxtest::TempDir dir;
  const std::string file = dir.File("grow.log");
  qxtest::WriteText(file + ".1", "leftover\r\n");
  // Both messages are longer than 10 bytes, so each Write ends in a roll-over.
  qx::TLog log(file, 1, true, 10);
  log.Write("first line of the run");  // rolls to .2
  // Frees the lowest number while the log is running; a search restarted from 1 would now pick it.
  fs::remove(file + ".1");
  log.Write("second line of the run");  // rolls to .3, not .1
  EXPECT_FALSE(fs::exists(file + ".1"));
  EXPECT_EQ(ReadText(file + ".2"), "first line of the run\r\n");
  EXPECT_EQ(ReadText(file + ".3"), "second line of the run\r\n");
}

// A roll-over whose rename fails keeps every line in the live file.
TEST(Log, FailedRenameKeepsAppending) {
  qxtest::TempDir dir;
#ifdef _WIN32
  // Another reader that does not allow deleting keeps Windows from renaming the file.
  const std::string file = dir.File("held.log");
  std::ifstream holder;
  auto open_holder = [&] { holder.open(file, std::ios::binary); };
#else
  // The rolled name would exceed the longest file name the system allows.
  const std::string file = dir.File(std::string(254, 'n'));
  // Nothing needs holding here. A 254-character name fits the usual limit of 255, while adding
  // ".1" makes 256, so the live file can be created but not renamed.
  auto open_holder = [] {};
#endif
  std::string expected;
  {
    qx::TLog log(file, 1, true, 100);
    // Must follow the constructor: opening for reading needs the file to exist, and the log
    // creates it.
    open_holder();
    // The second 60-byte line already passes the limit of 100, so the remaining four show that
    // writing goes on after a failed rename.
    for (int i = 1; i <= 6; ++i) {
      std::string m = MessageOfLineLength(i, 60);
      log.Write(m);
      expected += m + "\r\n";
    }
  }
  EXPECT_EQ(ReadText(file), expected);
  size_t count = static_cast<size_t>(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()));
  EXPECT_EQ(count, 1u);
}

TEST(Log, GlobalLogReplace) {
  qxtest::TempDir dir;
  // Replacing hands ownership both ways: the new log moves in and the former one comes back to the
  // caller.
  auto previous = qx::ReplaceGlobalLog(std::make_unique<qx::TLog>(dir.File("g.log"), 1, true, -1));
  ASSERT_NE(qx::GlobalLog(), nullptr);
  EXPECT_EQ(qx::GlobalLog()->FileName(), dir.File("g.log"));
  // Restores the earlier log and gets the test's own back. Being declared after dir, it is
  // destroyed first, which closes the file before the folder goes.
  auto mine = qx::ReplaceGlobalLog(std::move(previous));
  EXPECT_EQ(mine->FileName(), dir.File("g.log"));
}

}  // namespace
