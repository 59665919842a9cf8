// The about form's version check against a local HTTPS server (python3's http.server with a
// throwaway self-signed certificate made by openssl): the text equal to the version, a different
// one, the version with a line end after it, and a site that does not answer; and the answers an
// untrusted certificate or plain HTTP must not get.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "loomer/qxloomer.h"
#include "loomer_ui.h"
#include "qxtest.h"

using namespace qx::loomer;
namespace fs = std::filesystem;

namespace {

class LocalHttpsSite : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string cert = tmp_.File("cert.pem"), key = tmp_.File("key.pem");
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' >'" + tmp_.File("openssl.log") + "' 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << qxtest::ReadText(tmp_.File("openssl.log"));
    fs::create_directories(qxtest::PathOf(tmp_.File("site/versions")));
    const std::string info = tmp_.File("server.txt");
    const std::string run = "python3 '" + qxtest::SourcePath("tests/loomer/https_server.py") + "' '" +
                            tmp_.File("site") + "' '" + cert + "' '" + key + "' '" + info + "' >'" +
                            tmp_.File("server.log") + "' 2>&1 &";
    ASSERT_EQ(std::system(run.c_str()), 0);
    for (int i = 0; i < 200 && !fs::exists(qxtest::PathOf(info)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(qxtest::PathOf(info));
    int port = 0;
    ASSERT_TRUE(in >> port >> pid_) << "the test server did not start: " << qxtest::ReadText(tmp_.File("server.log"));
    site_.UpdateSite = "https://127.0.0.1:" + std::to_string(port);
    site_.TrustedCertFile = cert;
    site_.TimeoutMs = 5000;
  }
  void TearDown() override {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  void Publish(const std::string& text) { qxtest::WriteText(tmp_.File("site/versions/loomer.txt"), text); }

  qxtest::TempDir tmp_;
  TVersionSite site_;
  pid_t pid_ = 0;
};

TEST_F(LocalHttpsSite, VersionTable) {
  struct Case {
    const char* name;
    std::string published;  // empty: no file on the site
    int32_t compare;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"equal", "3.23", 0, {"No updates available"}},
      {"newer", "3.24", 1, {"Update is available"}},
      {"trailing line end", "3.23\n", 1, {"Update is available"}},
      {"a longer text", "3.23a", 1, {"Update is available"}},
      {"no version file", "", 2, {"Could not determine availability of updates"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(qxtest::PathOf(tmp_.File("site/versions/loomer.txt")));
    if (!c.published.empty()) Publish(c.published);
    EXPECT_EQ(GetVersionText(site_, kProgramName), c.compare == 2 ? "" : c.published);
    EXPECT_EQ(CompareVersion(site_, kProgramName, kProgramVersion), c.compare);
    for (const bool yes : {false, true}) {
      RecordingUI ui;
      ui.answer = yes;
      CheckVersion(site_, kProgramName, kProgramVersion, ui);
      EXPECT_EQ(ui.messages, c.messages);
      EXPECT_EQ(ui.questions,
                c.compare == 1 ? std::vector<std::string>{"Go to website to download?"} : std::vector<std::string>{});
      EXPECT_EQ(ui.urls, c.compare == 1 && yes ? std::vector<std::string>{site_.UpdateSite + "/download.php"}
                                               : std::vector<std::string>{});
    }
  }
}

// The same server is no answer when its certificate is not trusted, over plain HTTP, or with a
// body far larger than a version text.
TEST_F(LocalHttpsSite, OnlyATrustedHttpsAnswerCounts) {
  Publish("3.24");
  ASSERT_EQ(CompareVersion(site_, kProgramName, kProgramVersion), 1);
  TVersionSite untrusted = site_;
  untrusted.TrustedCertFile.clear();
  EXPECT_EQ(CompareVersion(untrusted, kProgramName, kProgramVersion), 2);
  TVersionSite plain = site_;
  plain.UpdateSite = "http" + site_.UpdateSite.substr(5);
  EXPECT_EQ(CompareVersion(plain, kProgramName, kProgramVersion), 2);
  TVersionSite byName = site_;
  byName.UpdateSite = "https://localhost:" + site_.UpdateSite.substr(site_.UpdateSite.rfind(':') + 1);
  EXPECT_EQ(CompareVersion(byName, kProgramName, kProgramVersion), 2) << "the certificate names 127.0.0.1 only";
  Publish(std::string(100000, '9'));
  EXPECT_EQ(CompareVersion(site_, kProgramName, kProgramVersion), 2);
}

TEST_F(LocalHttpsSite, UnreachableSiteAnswersWithinTheTimeout) {
  Publish("3.23");
  ASSERT_EQ(CompareVersion(site_, kProgramName, kProgramVersion), 0);
  kill(pid_, SIGTERM);
  pid_ = 0;
  // The port is closed once the server has gone.
  int32_t r = 0;
  for (int i = 0; i < 100 && (r = CompareVersion(site_, kProgramName, kProgramVersion)) != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(r, 2);
  RecordingUI ui;
  CheckVersion(site_, kProgramName, kProgramVersion, ui);
  EXPECT_EQ(ui.messages, std::vector<std::string>{"Could not determine availability of updates"});
}

}  // namespace
