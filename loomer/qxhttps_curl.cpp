/*
 * Fetches one HTTPS address through libcurl into a string in memory. HttpsGet makes an easy handle
 * for the call, and curl passes the received blocks to Write, which appends them to the caller's
 * string through a TSink. The result counts only once the transfer, the status and the size limit
 * have been checked; on failure the string is left empty.
 */
#include <curl/curl.h>

#include <mutex>

#include "loomer/qxloomer.h"

namespace qx::loomer {

namespace {

struct TSink {
  std::string* body;
  size_t max;
  bool tooLong = false;
};

size_t Write(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<TSink*>(user);
  const size_t n = size * count;
  // Checked before appending, so the string never outgrows max: with 4000 bytes held and a max of
  // 4096, a block of 96 is kept and one of 97 ends the transfer.
  if (sink->body->size() + n > sink->max) {
    sink->tooLong = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, n);
  return n;
}

}  // namespace

bool HttpsGet(const std::string& url, const TVersionSite& site, size_t maxBytes, std::string& body) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  body.clear();
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  TSink sink{&body, maxBytes};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Only HTTPS, also after a redirect, and with the peer's certificate and name checked.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!site.TrustedCertFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, site.TrustedCertFile.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(site.TimeoutMs));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(site.TimeoutMs));
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // An answer such as 404 still yields CURLE_OK here, so the status needs its own test.
  if (rc != CURLE_OK || status != 200 || sink.tooLong) {
    body.clear();
    return false;
  }
  return true;
}

}  // namespace qx::loomer
