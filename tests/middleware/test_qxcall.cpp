// qxcall and qxpasswd as programs, against a toy server of this process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "qxtest.h"
#include "toyservices.h"

namespace {

// Exit code and captured output of the program itself, not of the shell around it.
struct TRun {
  int exitCode;
  std::string out, err;
};

// Each test gets its own started server and temporary folder, so counters such as stats begin
// afresh.
class QxCall : public ::testing::Test {
 protected:
  void SetUp() override { toy_.Start(); }

  // Runs a shell command line with qxcall's output captured.
  TRun Run(const std::string& commandLine, const std::string& password = qxtoy::kAlicePassword) {
    // The program's exit code goes through a file because the shell's own status is that of the
    // last echo. The password stands in single quotes and so must not contain one.
    std::string cmd = "QX_PASSWORD='" + password + "' " + commandLine + " >" + dir_.File("out") + " 2>" +
                      dir_.File("err") + "; echo $? >" + dir_.File("code");
    // An empty password means the variable is absent, not set to an empty text.
    if (password.empty()) cmd = "unset QX_PASSWORD; " + commandLine + " >" + dir_.File("out") + " 2>" +
                                dir_.File("err") + "; echo $? >" + dir_.File("code");
    // Checks only that the shell ran and could write the code file; a failing program still gives
    // 0 here.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    auto text = [&](const char* name) {
      std::vector<uint8_t> b = qxtest::ReadBytes(dir_.File(name));
      return std::string(b.begin(), b.end());
    };
    // stoi stops at the newline that echo adds, so "2\n" reads as 2.
    return TRun{std::stoi(text("code")), text("out"), text("err")};
  }
  // The arguments pass through the shell, so a value with spaces needs quotes, as in 's:a b'.
  std::string Call(const std::string& args) {
    return std::string(QXCALL_PATH) + " --port " + std::to_string(toy_.Port()) + " --user alice " + args;
  }

  qxtoy::TToyServer toy_;
  qxtest::TempDir dir_;
};

TEST_F(QxCall, OneCallPrintsTheTypedResult) {
  TRun r = Run(Call("ECHO First i:5"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "5 (Integer)\n");
  // Several arguments to Echo come back as one array, in the order given; the letter before the
  // colon sets the type of each.
  r = Run(Call("--json ECHO Echo i:1 d:2.5 f:1.5 b:true 's:a b'"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "[1,2.5,1.5,true,\"a b\"]\n");
  // Here the option follows the function name, so it must be accepted in either place.
  r = Run(Call("ECHO Types --json"));
  EXPECT_EQ(r.out,
            "[null,null,true,false,-100,5,200,1,-123456789,7,1.5,-2.25,3,-4,\"2024-02-29 13:05:07.250\","
            "\"h\xC3\xA9llo, \\\"world\\\"\",\"\",\"AAF/gP8=\",\"\",[],[-1,[7]]]\n");
  // An argument starting with @ sends the file's bytes, and JSON shows a byte array as base64: 1,
  // 2, 3 becomes AQID.
  qxtest::WriteBytes(dir_.File("blob"), {1, 2, 3});
  r = Run(Call("--json ECHO First @" + dir_.File("blob")));
  EXPECT_EQ(r.out, "\"AQID\"\n");
}

// In these cases 1 means that the server answered the call with an error, and 2 that the call was
// not made: login refused, no password, no connection or an argument that was not understood.
TEST_F(QxCall, ExitCodes) {
  TRun r = Run(Call("ECHO Fail"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Echo failed on purpose (code 100100)"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  r = Run(Call("ECHO NoSuch"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Function 'NoSuch' not available"), std::string::npos) << r.err;
  r = Run(Call("ECHO First i:1"), "wrong password");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("Login failed."), std::string::npos) << r.err;
  // The empty password makes Run unset the variable, and the message has to name it.
  r = Run(Call("ECHO First i:1"), "");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("QX_PASSWORD"), std::string::npos) << r.err;
  r = Run(std::string(QXCALL_PATH) + " --port 1 --user alice ECHO First i:1");
  EXPECT_EQ(r.exitCode, 2);
  // x is not a type prefix, so the argument is refused.
  r = Run(Call("ECHO First x5"));
  EXPECT_EQ(r.exitCode, 2);
  r = Run(Call("--password secret ECHO First i:1"));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("never given on the command line"), std::string::npos);
  // The password file is read instead of the environment.
  qxtest::WriteText(dir_.File("pw"), std::string(qxtoy::kAlicePassword) + "\n");
  // The environment holds a wrong password, so success shows that the file won. It also shows that
  // the newline ending the file is not taken as part of the password.
  r = Run(Call("--password-file " + dir_.File("pw") + " ECHO First i:3"), "wrong password");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "3 (Integer)\n");
}

TEST_F(QxCall, ScriptSharesConnectionAndState) {
  // Comment lines and blank lines are skipped, and double quotes keep two words together without
  // help from a shell. The running total goes 2, then 2 + 3 = 5, and Total reads 5 again after a
  // call to the other service.
  qxtest::WriteText(dir_.File("calls.txt"), "# running total\nSUM Add i:2\n\nSUM Add i:3\n"
                                           "ECHO First \"s:two words\"\nSUM Total\n");
  TRun r = Run(Call("--json --script " + dir_.File("calls.txt")));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "2\n5\n\"two words\"\n5\n");
  // One instance served the three SUM calls; a fresh one per call would have lost the total.
  EXPECT_EQ(toy_.stats.taken.load(), 1);
  EXPECT_EQ(toy_.stats.released.load(), 1);  // released when the script ends

  qxtest::WriteText(dir_.File("bad.txt"), "SUM Add i:1\nSUM Nope\nSUM Add i:1\n");
  r = Run(Call("--json --script " + dir_.File("bad.txt")));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "1\n");
  EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
  // The counter runs over both scripts: the failed one releases its instance too.
  EXPECT_EQ(toy_.stats.released.load(), 2);

  qxtest::WriteText(dir_.File("typo.txt"), "SUM Add i:1\nSUM Add 7\n");
  r = Run(Call("--script " + dir_.File("typo.txt")));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");  // nothing is sent before every line is understood
}

TEST_F(QxCall, SaveWritesTheByteArraysOfTheAnswerInOrder) {
  // The zero byte, 255 and the CR LF pair would be damaged by text handling on the way. The empty
  // array must still produce a file, of 0 bytes.
  const std::vector<uint8_t> first{'M', 'I', 'F', 0, 255, '\r', '\n'}, second{};
  qxtest::WriteBytes(dir_.File("one"), first);
  qxtest::WriteBytes(dir_.File("two"), second);
  // An older file under a saved name is replaced.
  qxtest::WriteBytes(dir_.File("b.mid"), {9, 9, 9});
  // Echo returns its two arguments as an array, and the saved names are matched to its elements by
  // position.
  TRun r = Run(Call("--save " + dir_.File("a.mif") + " --save " + dir_.File("b.mid") + " ECHO Echo @" +
                    dir_.File("one") + " @" + dir_.File("two")));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qxtest::ReadBytes(dir_.File("a.mif")), first);
  EXPECT_EQ(qxtest::ReadBytes(dir_.File("b.mid")), second);
  EXPECT_EQ(r.out, dir_.File("a.mif") + " (7 bytes)\n" + dir_.File("b.mid") + " (0 bytes)\n");
  // A lone byte array is an answer of one file.
  r = Run(Call("--save " + dir_.File("c.bin") + " ECHO First @" + dir_.File("one")));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qxtest::ReadBytes(dir_.File("c.bin")), first);
}

TEST_F(QxCall, SaveWritesNothingWhenTheAnswerDoesNotFit) {
  qxtest::WriteBytes(dir_.File("one"), {1, 2, 3});
  // Holds a known byte beforehand, so an overwritten file can be told from an untouched one.
  qxtest::WriteBytes(dir_.File("kept"), {7});
  // Each case pairs a command with the reason it must report. The calls themselves succeed; it is
  // the answer or a target path that does not fit.
  struct Case {
    std::string args, error;
  } cases[] = {
      // one file too few, one too many, an answer that is no byte array, a mixed array
      {"--save " + dir_.File("kept") + " ECHO Echo @" + dir_.File("one") + " @" + dir_.File("one"),
       "names 1 file(s), but the answer holds 2 byte array(s)"},
      {"--save " + dir_.File("kept") + " --save " + dir_.File("x") + " ECHO First @" + dir_.File("one"),
       "names 2 file(s), but the answer holds 1 byte array(s)"},
      {"--save " + dir_.File("kept") + " ECHO First i:5", "the answer (Integer) holds no byte arrays"},
      {"--save " + dir_.File("kept") + " --save " + dir_.File("x") + " ECHO Echo @" + dir_.File("one") + " i:5",
       "the answer (Array Variant) holds no byte arrays"},
      // the second file cannot be written: the first is not written either
      {"--save " + dir_.File("kept") + " --save " + dir_.File("no/such/folder") + " ECHO Echo @" + dir_.File("one") +
           " @" + dir_.File("one"),
       "cannot write " + dir_.File("no/such/folder")},
  };
  for (const Case& c : cases) {
    TRun r = Run(Call(c.args));
    EXPECT_EQ(r.exitCode, 2) << c.args;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    EXPECT_EQ(qxtest::ReadBytes(dir_.File("kept")), std::vector<uint8_t>{7}) << c.args;
    // x is a name that could have been written, so its absence shows that no part of the answer
    // was saved.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("x"))) << c.args;
  }
  // A script has many answers, so the two options are refused together. The file holds no valid
  // script, but the message must be about the options.
  TRun r = Run(Call("--save " + dir_.File("kept") + " --script " + dir_.File("one")));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("--save needs SERVICE FUNCTION"), std::string::npos) << r.err;
}

// Takes the printed line the whole way: into an ini file, into the running server's user store and
// through a real login.
TEST_F(QxCall, QxpasswdLineLogsIn) {
  qxtest::WriteText(dir_.File("pwin"), "s3cret pass\n");
  // The new password comes from standard input. Run also sets QX_PASSWORD to alice's, and the
  // login below shows that it was not used.
  std::string cmd = std::string(QXPASSWD_PATH) + " --services ECHO dora <" + dir_.File("pwin");
  TRun r = Run(cmd);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // rfind from position 0 tests for a prefix. 4096 is the iteration count when no option sets one.
  EXPECT_EQ(r.out.rfind("dora=SCRAM-SHA-256$4096:", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  EXPECT_NE(r.out.find(" services=ECHO\n"), std::string::npos);
  qxtest::WriteText(dir_.File("users.ini"), "[Users]\n" + r.out);
  std::string error;
  ASSERT_TRUE(toy_.server.Users().LoadFromIni(dir_.File("users.ini"), error)) << error;
  auto c = toy_.Connect("dora", "s3cret pass");
  EXPECT_EQ(c->Call("ECHO", "First", {qx::TVariant(1)}), qx::TVariant(1));
  // The login holds, but the line grants ECHO alone, so the server refuses SUM.
  EXPECT_THROW(c->Call("SUM", "Total"), qx::mw::ERemoteError);

  // A bad name or too few iterations is an error of usage and gives 2; an empty input gives 1.
  EXPECT_EQ(Run(std::string(QXPASSWD_PATH) + " 'bad name' <" + dir_.File("pwin")).exitCode, 2);
  EXPECT_EQ(Run(std::string(QXPASSWD_PATH) + " --iterations 100 dora <" + dir_.File("pwin")).exitCode, 2);
  EXPECT_EQ(Run(std::string(QXPASSWD_PATH) + " dora </dev/null").exitCode, 1);
}

}  // namespace
