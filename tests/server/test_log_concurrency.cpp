// Many threads writing through one log: whole lines, never interleaved, none lost, each with the
// writing thread's id, in time order, also while the file rolls over.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/qxplatform.h"
#include "server/qxlog.h"
#include "qxtest.h"

namespace {

namespace fs = std::filesystem;

using qxtest::ReadText;

// Lets eight threads write 1500 numbered lines each through one log, then reads the files back in
// order and rebuilds what every line should contain from its own writer and line number.
void RunWriters(int32_t chunkSize, const char* name) {
  SCOPED_TRACE(name);
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  qxtest::TempDir dir;
  const std::string file = dir.File("busy.log");
  // Sized before the threads start, so each one stores into its own element without a lock; the
  // values are read only after the joins.
  std::vector<uint32_t> ids(kThreads);
  {
    qx::TLog log(file, 1, true, chunkSize);
    log.SetShowTime(true);
    log.SetShowThread(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The loop counter is captured by copy because it changes while the thread runs; the rest is
      // shared by reference.
      threads.emplace_back([&, t] {
        ids[static_cast<size_t>(t)] = qx::platform::CurrentThreadId();
        // Lines of different lengths, some long, so a torn write would show.
        for (int i = 0; i < kLines; ++i)
          qx::LogInfo(&log, "writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                std::string(static_cast<size_t>((i * 37 + t * 11) % 300), char('a' + t)));
      });
    }
    // The threads hold a reference to the log, so they must finish before it goes out of scope.
    for (auto& th : threads) th.join();
  }

  // Files in writing order: the rolled ones by number, then the live file.
  std::vector<std::string> files;
  // The folder starts empty, so rolled numbers run from 1 without gaps and the first missing one
  // ends the list.
  for (int n = 1; fs::exists(file + "." + std::to_string(n)); ++n) files.push_back(file + "." + std::to_string(n));
  files.push_back(file);
  // 12,000 lines of more than 44 bytes come to over 500,000 bytes, so chunks of 64 KiB must give
  // more than three files.
  if (chunkSize > 0)
    EXPECT_GT(files.size(), 3u);
  else
    EXPECT_EQ(files.size(), 1u);

  const std::regex line(R"((\d\d)\.(\d\d)\.(\d{4}) (\d\d):(\d\d):(\d\d) : ([0-9A-F]{8}) : INFO     : writer (\d+) line (\d+) ([a-z]*))");
  std::vector<int> next(kThreads, 0);
  std::string lastStamp;
  size_t total = 0;
  for (const std::string& f : files) {
    const std::string text = ReadText(f);
    // A file is rolled only once it is larger than the chunk; the live file may have any size.
    if (chunkSize > 0 && f != file) {
      EXPECT_GT(static_cast<int64_t>(text.size()), chunkSize);
    }
    size_t pos = 0;
    while (pos < text.size()) {
      size_t eol = text.find("\r\n", pos);
      ASSERT_NE(eol, std::string::npos) << "unfinished line in " << f;
      const std::string l = text.substr(pos, eol - pos);
      pos = eol + 2;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l;
      const int t = std::stoi(m[8].str());
      const int i = std::stoi(m[9].str());
      ASSERT_LT(t, kThreads);
      // Each writer's lines arrive once each, in its order.
      ASSERT_EQ(i, next[static_cast<size_t>(t)]) << l;
      // Counting per writer catches a lost, repeated or reordered line at once, since the next
      // number would not match.
      ++next[static_cast<size_t>(t)];
      EXPECT_EQ(m[10].str(), std::string(static_cast<size_t>((i * 37 + t * 11) % 300), char('a' + t)));
      char tid[9];
      std::snprintf(tid, sizeof tid, "%08X", static_cast<unsigned>(ids[static_cast<size_t>(t)]));
      ASSERT_EQ(m[7].str(), tid);
      // Rearranged as year, month, day, hour, minute, second, all with fixed width, so that
      // comparing text compares time.
      const std::string stamp = m[3].str() + m[2].str() + m[1].str() + m[4].str() + m[5].str() + m[6].str();
      ASSERT_GE(stamp, lastStamp) << "out of time order: " << l;
      // Kept across files, so the order is also checked over each roll-over.
      lastStamp = stamp;
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], kLines);
}

TEST(LogConcurrency, ManyWritersOneFile) { RunWriters(-1, "no roll-over"); }

TEST(LogConcurrency, ManyWritersWhileRolling) { RunWriters(64 * 1024, "roll-over every 64 KiB"); }

}  // namespace
