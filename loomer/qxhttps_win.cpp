/*
 * Fetches one HTTPS address through WinHTTP into a string in memory. HttpsGet splits the address,
 * opens session, connection and request in that order, and reads the answer block by block up to
 * the caller's limit. When the caller names a certificate file, PemCertificate loads it first and
 * the server's certificate must equal it before the status or body is looked at. On failure the
 * body is left empty.
 */
#include <windows.h>
// After windows.h, which they need.
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <vector>

#include "common/platform/qxplatform.h"
#include "common/platform/qxplatform_wintext.h"
#include "loomer/qxloomer.h"

namespace qx::loomer {

namespace {

// Closes its handle on every way out of HttpsGet. The locals are destroyed in reverse order, so
// the request goes before the connection and the connection before the session. Copying one would
// close the same handle twice.
struct THandle {
  HINTERNET h = nullptr;
  ~THandle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// The DER bytes of the first certificate of a PEM file; empty when there is none.
std::vector<BYTE> PemCertificate(const std::string& path) {
  platform::ReadFile f;
  if (!f.Open(path)) return {};
  const int64_t size = f.Size();
  // The shift binds first, so the limit is 1048576 bytes.
  if (size <= 0 || size > 1 << 20) return {};
  std::string text(static_cast<size_t>(size), '\0');
  if (!f.ReadExactAt(0, text.data(), text.size())) return {};
  DWORD n = 0;
  // The first call only asks for the decoded size; the second fills a buffer of that size.
  if (!CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr, nullptr)) return {};
  std::vector<BYTE> der(n);
  if (!CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &n, nullptr, nullptr)) return {};
  der.resize(n);
  return der;
}

}  // namespace

bool HttpsGet(const std::string& url, const TVersionSite& site, size_t maxBytes, std::string& body) {
  body.clear();
  const std::wstring wurl = platform::win::Wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  wchar_t host[256] = {0};
  // The path is a piece of the address, so a buffer of the address's length plus the terminator is
  // large enough.
  std::vector<wchar_t> path(wurl.size() + 1);
  parts.lpszHostName = host;
  parts.dwHostNameLength = 255;
  parts.lpszUrlPath = path.data();
  parts.dwUrlPathLength = static_cast<DWORD>(path.size());
  if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS) return false;

  std::vector<BYTE> pinned;
  if (!site.TrustedCertFile.empty()) {
    pinned = PemCertificate(site.TrustedCertFile);
    // A named certificate file that yields nothing fails the call instead of falling back to the
    // system's authorities.
    if (pinned.empty()) return false;
  }

  THandle session{
      WinHttpOpen(L"Loomer", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
  if (!session.h) return false;
  const int t = static_cast<int>(site.TimeoutMs);
  // The same limit applies separately to resolving, connecting, sending and receiving, so the
  // whole call can take longer than TimeoutMs.
  WinHttpSetTimeouts(session.h, t, t, t, t);
  THandle connect{WinHttpConnect(session.h, host, parts.nPort, 0)};
  if (!connect.h) return false;
  THandle request{WinHttpOpenRequest(connect.h, L"GET", path.data(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE)};
  if (!request.h) return false;
  // Redirects may only stay on HTTPS.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  if (!pinned.empty()) {
    // A certificate given by the caller stands in for the authorities; it is compared byte for
    // byte below, and the host name is still checked.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    WinHttpSetOption(request.h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags));
  }
  if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.h, nullptr))
    return false;
  if (!pinned.empty()) {
    PCCERT_CONTEXT cert = nullptr;
    DWORD size = sizeof(cert);
    if (!WinHttpQueryOption(request.h, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert) return false;
    const bool same =
        cert->cbCertEncoded == pinned.size() && std::equal(pinned.begin(), pinned.end(), cert->pbCertEncoded);
    // The queried context belongs to this function, so it is freed before the result of the
    // comparison is acted on.
    CertFreeCertificateContext(cert);
    if (!same) return false;
  }
  DWORD status = 0, size = sizeof(status);
  if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX) ||
      status != 200)
    return false;
  for (;;) {
    char buffer[4096];
    DWORD got = 0;
    if (!WinHttpReadData(request.h, buffer, sizeof(buffer), &got)) {
      body.clear();
      return false;
    }
    if (got == 0) break;
    // A body of exactly maxBytes is accepted; one byte more discards all that was read.
    if (body.size() + got > maxBytes) {
      body.clear();
      return false;
    }
    body.append(buffer, got);
  }
  return true;
}

}  // namespace qx::loomer
