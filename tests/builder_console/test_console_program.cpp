// Loomer_Console as a program: its exit codes and streams, and the repository's sample ini
// (data/monaco/build.ini) run from the top folder of a copy, as a user would.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "layer_checks.h"

namespace fs = std::filesystem;

namespace {

struct Result {
  int code = -1;
  std::string out, err;
};

// The shell changes into folder first, so relative paths in args resolve there. The captured
// streams go to a temporary folder of their own and never mix with the files a test inspects.
// Paths stand in single quotes and so must not contain one; args is unquoted, so an empty string
// passes no argument.
Result RunProgram(const std::string& folder, const std::string& args) {
  qxtest::TempDir streams;
  const std::string command = "cd '" + folder + "' && '" + std::string(LOOMER_CONSOLE) + "' " + args + " >'" +
                              streams.File("out") + "' 2>'" + streams.File("err") + "'";
  const int status = std::system(command.c_str());
  Result r;
  // std::system returns a wait status, not the exit code: an exit with 2 typically arrives as 512,
  // which WEXITSTATUS turns back into 2. An abnormal end gives -1, which no expected code equals.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const auto out = qxtest::ReadBytes(streams.File("out")), err = qxtest::ReadBytes(streams.File("err"));
  r.out.assign(out.begin(), out.end());
  r.err.assign(err.begin(), err.end());
  return r;
}

}  // namespace

TEST(ConsoleProgram, ExitCodes) {
  qxtest::TempDir tmp;
  Result r = RunProgram(tmp.Dir(), "");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "Loomer 3.23 - Console version\nNo ini file found\n");
  r = RunProgram(tmp.Dir(), "missing.ini");
  EXPECT_EQ(r.code, 2);
  // The ini is readable but its layer does not exist, so the failure comes inside section net1:
  // code 1 instead of 2, the progress lines still run to Done, and the reason goes to standard
  // error.
  qxtest::WriteText(tmp.File("bad.ini"), "[net1]\nfile=nothing.shp\n");
  r = RunProgram(tmp.Dir(), "bad.ini");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Loomer 3.23 - Console version\nProcessing 1\nProcessing main file\nDone\n");
  // rfind with start 0 can match only at the beginning, so this is a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(r.err.rfind("Section net1: Processing main file failed: ", 0), 0u) << r.err;
}

TEST(ConsoleProgram, SampleIniOfTheRepository) {
  qxtest::TempDir top;
  // copy_file creates no folders, so the target has to exist before the ini is copied.
  fs::create_directories(qxtest::PathOf(top.File("data/monaco")));
  layers::CopyLayer(qxtest::SourcePath("data/monaco/"), "roads_split", top.File("data/monaco/"));
  fs::copy_file(qxtest::PathOf(qxtest::SourcePath("data/monaco/build.ini")), qxtest::PathOf(top.File("data/monaco/build.ini")));
  const Result r = RunProgram(top.Dir(), "data/monaco/build.ini");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Loomer 3.23 - Console version\nProcessing 1\nProcessing main file\nProcessing attributes\n"
            "Processing external ID\nProcessing roadname 1\nProcessing limit 1\nDone\n");
  const std::string dir = top.File("data/monaco/");
  EXPECT_TRUE(fx::Has(fx::ReportLines(dir), "Nodes created: 2344"));
  std::map<int32_t, layers::LinkValues> sampled = {{61, {4229900, "Avenue Albert II", 2572, 0}},
                                                   {500, {92627405, "Boulevard du Larvotto", 5, 0}}};
  layers::ExpectReadBack(dir, sampled, false);
  // Link 500 has a maximum speed of 50 km/h in the layer.
  qx::TQXnetBase net;
  net.SetDirectory(dir);
  // The assertions stop the test if a load fails, because the limit array read below depends on
  // both.
  ASSERT_EQ(net.NWload(), 0);
  ASSERT_EQ(net.LimitLoad(1, 1), 0);
  EXPECT_EQ(net.LimitValues(1)[500], 50);
  for (const auto& e : fs::directory_iterator(qxtest::PathOf(dir)))
    EXPECT_EQ(e.path().filename().string().find('~'), std::string::npos);
}

// The ini that the README shows, with its comments, builds the same network as the sample ini.
TEST(ConsoleProgram, TheReadmeSampleIniBuildsTheSampleNetwork) {
  const std::string readme = qxtest::ReadText(qxtest::SourcePath("README.md"));
  const size_t intro = readme.find("The ini file names the layers");
  ASSERT_NE(intro, std::string::npos);
  const size_t open = readme.find("```\n", intro);
  ASSERT_NE(open, std::string::npos);
  // The search starts behind the opening fence, which is four characters with its line break. With
  // open at 100 and close at 150, the ini is the 46 characters from 104 to 149. The block must
  // open without a language tag to be found.
  const size_t close = readme.find("```", open + 4);
  ASSERT_NE(close, std::string::npos);
  const std::string ini = readme.substr(open + 4, close - open - 4);
  ASSERT_NE(ini.find("; sections net1"), std::string::npos) << "the sample has its inline comments";

  qxtest::TempDir a, b;
  for (const qxtest::TempDir* top : {&a, &b}) {
    fs::create_directories(qxtest::PathOf(top->File("data/monaco")));
    layers::CopyLayer(qxtest::SourcePath("data/monaco/"), "roads_split", top->File("data/monaco/"));
  }
  qxtest::WriteText(a.File("readme.ini"), ini);
  // Both ini files lie in the top folder here, whereas the test before keeps build.ini under
  // data/monaco. The program starts in the top folder in either case.
  fs::copy_file(qxtest::PathOf(qxtest::SourcePath("data/monaco/build.ini")), qxtest::PathOf(b.File("build.ini")));
  const Result fromReadme = RunProgram(a.Dir(), "readme.ini");
  EXPECT_EQ(fromReadme.code, 0) << fromReadme.err;
  EXPECT_EQ(fromReadme.err, "");
  EXPECT_EQ(fromReadme.out,
            "Loomer 3.23 - Console version\nProcessing 1\nProcessing main file\nProcessing attributes\n"
            "Processing external ID\nProcessing roadname 1\nProcessing limit 1\nDone\n");
  ASSERT_EQ(RunProgram(b.Dir(), "build.ini").code, 0);
  // Every network file alike (the reports differ in their times and paths).
  size_t compared = 0;
  for (const auto& e : fs::directory_iterator(qxtest::PathOf(b.File("data/monaco")))) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".bin") continue;
    EXPECT_EQ(qxtest::ReadBytes(a.File("data/monaco/" + name)), qxtest::ReadBytes(b.File("data/monaco/" + name))) << name;
    ++compared;
  }
  // Without a lower bound, a build that left no .bin file would pass with nothing compared.
  EXPECT_GE(compared, 10u) << "core, spatial index, shapes and the per-link files";
}
