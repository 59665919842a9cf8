// The version check through WinHTTP (under Wine) against the local HTTPS server that
// tests/loomer_win/wine_https.sh starts on the Linux side: the certificate it is told to trust
// gets the answer, no other certificate, host name or closed port does. Without the script's
// settings the test skips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "loomer/qxloomer.h"
#include "loomer_ui.h"

using namespace qx::loomer;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(LoomerHttpsWin, OnlyThePinnedCertificateGetsTheAnswer) {
  const std::string port = Env("QX_HTTPS_PORT"), cert = Env("QX_HTTPS_CERT"), other = Env("QX_HTTPS_OTHER_CERT");
  if (port.empty() || cert.empty() || other.empty()) GTEST_SKIP() << "run by tests/loomer_win/wine_https.sh";
  TVersionSite site;
  site.UpdateSite = "https://127.0.0.1:" + port;
  site.TrustedCertFile = cert;
  site.TimeoutMs = 5000;
  EXPECT_EQ(GetVersionText(site, kProgramName), "3.24");
  EXPECT_EQ(CompareVersion(site, kProgramName, kProgramVersion), 1);
  EXPECT_EQ(CompareVersion(site, kProgramName, "3.24"), 0);
  EXPECT_EQ(CompareVersion(site, "missing", "3.24"), 2) << "a 404 is no answer";
  RecordingUI ui;
  ui.answer = true;
  CheckVersion(site, kProgramName, kProgramVersion, ui);
  EXPECT_EQ(ui.messages, std::vector<std::string>{"Update is available"});
  EXPECT_EQ(ui.urls, std::vector<std::string>{site.UpdateSite + "/download.php"});

  struct Case {
    const char* name;
    std::string updateSite, trusted;
  };
  const Case refused[] = {
      {"system authorities only", site.UpdateSite, ""},
      {"another certificate", site.UpdateSite, other},
      {"a name the certificate does not carry", "https://localhost:" + port, cert},
      {"plain HTTP", "http://127.0.0.1:" + port, cert},
      {"closed port", "https://127.0.0.1:1", cert},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    TVersionSite s = site;
    s.UpdateSite = c.updateSite;
    s.TrustedCertFile = c.trusted;
    EXPECT_EQ(CompareVersion(s, kProgramName, kProgramVersion), 2);
  }
}

}  // namespace
