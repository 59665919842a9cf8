/*
 * Implements both sides of a SCRAM-SHA-256 login, the verifier text format and the user list that
 * the server side reads. A login runs ClientFirst, ServerFirst, ClientFinal, ClientFinalOk and
 * VerifyServerFinal in that order, and each object keeps the strings it has sent or received
 * because the proofs are computed over their exact bytes. The password enters through DeriveKeys,
 * used by MakeVerifier and by the client, while the server works from StoredKey and ServerKey
 * alone. Parsing is strict throughout: malformed text is refused rather than repaired.
 */
#include "common/qxascii.h"
#include "middleware/qxscram.h"

#include "common/platform/qxplatform.h"

#include <gcrypt.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace qx::mw {

namespace {

constexpr const char* kVerifierPrefix = "SCRAM-SHA-256$";

void Check(gcry_error_t err, const char* what) {
  if (err) throw std::runtime_error(std::string(what) + " failed: " + gcry_strerror(err));
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

using ascii::Upper;

// Keeps empty parts, and an empty input gives one empty part, so the result has at least one
// element. "a,,b" gives "a", "" and "b"; callers rely on this to notice missing fields.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return parts;
}

// The result has the length of a, and bytes beyond the end of b stay zero. Callers here pass
// 32-byte values on both sides.
TByteString Xor(const TByteString& a, const TByteString& b) {
  TByteString r(a.size());
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) r[i] = a[i] ^ b[i];
  return r;
}

TByteString Sha256Of(const TByteString& b) { return Sha256(b.data(), b.size()); }

std::string ToString(const TByteString& b) { return std::string(b.begin(), b.end()); }

// saslname: "," and "=" travel as "=2C" and "=3D".
std::string EscapeSaslName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == ',')
      out += "=2C";
    else if (c == '=')
      out += "=3D";
    else
      out += c;
  }
  return out;
}

// Accepts exactly what EscapeSaslName can produce: a bare comma, or an "=" that does not start
// "=2C" or "=3D", makes it fail. "a=2Cb" gives "a,b"; the jump of two plus the loop's own step
// passes the three escape characters. On failure out may hold a partial name.
bool UnescapeSaslName(const std::string& s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ',') return false;
    if (s[i] == '=') {
      if (s.compare(i, 3, "=2C") == 0)
        out += ',';
      else if (s.compare(i, 3, "=3D") == 0)
        out += '=';
      else
        return false;
      i += 2;
    } else {
      out += s[i];
    }
  }
  return true;
}

// A comma would end the nonce early when the message is split at commas. The bytes are read as
// unsigned so that values above 127 fail the upper limit instead of turning negative.
bool IsPrintableNonce(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7e || c == ',') return false;
  return true;
}

// 18 bytes is a multiple of three, so the Base64 text is 24 characters without padding.
std::string RandomNonce() {
  uint8_t b[18];
  RandomBytes(b, sizeof b);
  return Base64Encode(b, sizeof b);
}

// The attribute "x=" at the start of a message part.
bool Attribute(const std::string& part, char name, std::string& value) {
  if (part.size() < 2 || part[0] != name || part[1] != '=') return false;
  value = part.substr(2);
  return true;
}

struct TKeys {
  TByteString clientKey, storedKey, serverKey;
};

// The slow PBKDF2 step runs once, and both keys come from its result under different labels.
// StoredKey is the hash of ClientKey, which lets a server check a proof without holding ClientKey
// itself.
TKeys DeriveKeys(const std::string& password, const TByteString& salt, uint32_t iterations) {
  TByteString salted = Pbkdf2Sha256(password, salt, iterations);
  TKeys k;
  k.clientKey = HmacSha256(salted, "Client Key");
  k.storedKey = Sha256Of(k.clientKey);
  k.serverKey = HmacSha256(salted, "Server Key");
  std::fill(salted.begin(), salted.end(), 0);
  return k;
}

}  // namespace

void CryptoInit() {
  static std::once_flag once;
  // Concurrent first callers wait here until the set-up is done. If it throws, the flag stays
  // unset and the next call tries again.
  std::call_once(once, [] {
    if (!gcry_check_version(GCRYPT_VERSION)) throw std::runtime_error("libgcrypt version mismatch");
    // Keys live only briefly in ordinary memory; the secure-memory pool would need privileges.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    // Has to come last, since it tells libgcrypt that the configuration calls are over.
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

TByteString Sha256(const void* data, size_t size) {
  CryptoInit();
  TByteString out(32);
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), data, size);
  return out;
}

TByteString HmacSha256(const TByteString& key, const std::string& message) {
  CryptoInit();
  gcry_mac_hd_t h;
  Check(gcry_mac_open(&h, GCRY_MAC_HMAC_SHA256, 0, nullptr), "HMAC");
  TByteString out(32);
  size_t len = out.size();
  // Errors are collected rather than thrown at once, so that the handle is closed before Check can
  // raise.
  gcry_error_t err = gcry_mac_setkey(h, key.data(), key.size());
  if (!err) err = gcry_mac_write(h, message.data(), message.size());
  if (!err) err = gcry_mac_read(h, out.data(), &len);
  gcry_mac_close(h);
  Check(err, "HMAC");
  return out;
}

TByteString Pbkdf2Sha256(const std::string& password, const TByteString& salt, uint32_t iterations) {
  CryptoInit();
  TByteString out(32);
  Check(gcry_kdf_derive(password.data(), password.size(), GCRY_KDF_PBKDF2, GCRY_MD_SHA256, salt.data(), salt.size(),
                        iterations, out.size(), out.data()),
        "PBKDF2");
  return out;
}

void RandomBytes(void* buffer, size_t size) {
  // The operating system's generator first: libgcrypt's own gathers entropy for seconds when it
  // starts on Windows.
  if (qx::platform::SystemRandom(buffer, size)) return;
  CryptoInit();
  gcry_randomize(buffer, size, GCRY_STRONG_RANDOM);
}

// The differences of the whole length are gathered in diff, with no early exit from the loop.
// Lengths are compared first, and unequal ones return at once.
bool ConstantTimeEqual(const TByteString& a, const TByteString& b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

std::string Base64Encode(const uint8_t* data, size_t size) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes gives four characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (static_cast<uint32_t>(data[i]) << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left over fills two characters, the second with four zero bits at its end. The byte
  // 0x4D gives indexes 19 and 16, thus "TQ==". Two bytes left over fill three characters, the last
  // with two zero bits.
  if (size - i == 1) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    uint32_t v = (static_cast<uint32_t>(data[i]) << 16) | (data[i + 1] << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Empty text decodes successfully to no bytes, so callers that need content check the size
// themselves. After a failure out may hold the bytes decoded so far.
bool Base64Decode(const std::string& text, TByteString& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 4) {
    // Padding is accepted in the final group alone; elsewhere "=" reaches val, which returns -1
    // for it.
    bool last = i + 4 == text.size();
    int a = val(text[i]), b = val(text[i + 1]);
    if (a < 0 || b < 0) return false;
    uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12);
    if (last && text[i + 2] == '=' && text[i + 3] == '=') {
      // The four low bits of b carry no data here and must be zero, so that one byte has a single
      // spelling. "TQ==" passes with b = 16, while "TR==" has b = 17 and is refused.
      if (b & 15) return false;
      out.push_back(static_cast<uint8_t>(v >> 16));
      break;
    }
    int c = val(text[i + 2]);
    if (c < 0) return false;
    v |= static_cast<uint32_t>(c) << 6;
    if (last && text[i + 3] == '=') {
      // With two data bytes, the two low bits of c are the unused ones and must be zero for the
      // same reason.
      if (c & 3) return false;
      out.push_back(static_cast<uint8_t>(v >> 16));
      out.push_back(static_cast<uint8_t>(v >> 8));
      break;
    }
    int d = val(text[i + 3]);
    if (d < 0) return false;
    v |= static_cast<uint32_t>(d);
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Does not check the iteration count, but ParseVerifier refuses one outside kScramMinIterations to
// kScramMaxIterations, so a caller that stores the formatted text must stay within that range.
TScramVerifier MakeVerifier(const std::string& password, uint32_t iterations, TByteString salt) {
  if (salt.empty()) {
    salt.resize(kScramSaltBytes);
    RandomBytes(salt.data(), salt.size());
  }
  TKeys k = DeriveKeys(password, salt, iterations);
  TScramVerifier v;
  v.iterations = iterations;
  v.salt = std::move(salt);
  v.storedKey = k.storedKey;
  v.serverKey = k.serverKey;
  return v;
}

// ParseVerifier must be able to read this back. Neither "$" nor ":" occurs in Base64, so they can
// separate the fields without escaping.
std::string FormatVerifier(const TScramVerifier& v) {
  return std::string(kVerifierPrefix) + std::to_string(v.iterations) + ":" + Base64Encode(v.salt) + "$" +
         Base64Encode(v.storedKey) + ":" + Base64Encode(v.serverKey);
}

// Fills v field by field, so after a false return v may be partly set and should be dropped. The
// error texts leave out the verifier's contents, since they end up in the messages of LoadFromIni.
bool ParseVerifier(const std::string& text, TScramVerifier& v, std::string& error) {
  const std::string prefix = kVerifierPrefix;
  if (text.compare(0, prefix.size(), prefix) != 0) {
    error = "verifier does not start with the SCRAM-SHA-256 prefix";
    return false;
  }
  std::vector<std::string> halves = Split(text.substr(prefix.size()), '$');
  if (halves.size() != 2) {
    error = "verifier is not <iterations>:<salt>$<StoredKey>:<ServerKey>";
    return false;
  }
  std::vector<std::string> first = Split(halves[0], ':'), second = Split(halves[1], ':');
  if (first.size() != 2 || second.size() != 2) {
    error = "verifier is not <iterations>:<salt>$<StoredKey>:<ServerKey>";
    return false;
  }
  const std::string& it = first[0];
  // At most nine digits means at most 999999999, which fits 32 bits, so stoul cannot overflow. The
  // digit test also shuts out signs and blanks, which stoul would accept.
  if (it.empty() || it.size() > 9 || !std::all_of(it.begin(), it.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    error = "verifier iteration count is not a number";
    return false;
  }
  v.iterations = static_cast<uint32_t>(std::stoul(it));
  if (v.iterations < kScramMinIterations || v.iterations > kScramMaxIterations) {
    error = "verifier iteration count is outside " + std::to_string(kScramMinIterations) + ".." +
            std::to_string(kScramMaxIterations);
    return false;
  }
  if (!Base64Decode(first[1], v.salt) || v.salt.empty()) {
    error = "verifier salt is not base64";
    return false;
  }
  if (!Base64Decode(second[0], v.storedKey) || v.storedKey.size() != 32 || !Base64Decode(second[1], v.serverKey) ||
      v.serverKey.size() != 32) {
    error = "verifier keys are not 32 bytes of base64 each";
    return false;
  }
  return true;
}

bool IsValidUserName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '@';
    if (!ok) return false;
  }
  return true;
}

bool TUserStore::Add(const std::string& name, const std::string& iniValue, std::string& error) {
  if (!IsValidUserName(name)) {
    error = "user name '" + name + "' is not 1 to 64 letters, digits or ._-@";
    return false;
  }
  // Names that differ only in case count as duplicates here, although Find matches the exact
  // spelling. With "Anna" present, "anna" is refused as configured twice, yet a login as "anna"
  // does not find "Anna".
  for (const auto& [existing, u] : users_) {
    if (Upper(existing) == Upper(name)) {
      error = "user '" + name + "' is configured twice";
      return false;
    }
  }
  std::string value = Trim(iniValue);
  size_t blank = value.find_first_of(" \t");
  TUser user;
  user.name = name;
  // Without a blank, find_first_of gives npos and substr takes the whole value as the verifier.
  if (!ParseVerifier(value.substr(0, blank), user.verifier, error)) {
    error = "user '" + name + "': " + error;
    return false;
  }
  if (blank != std::string::npos) {
    std::string rest = Trim(value.substr(blank));
    const std::string key = "services=";
    if (rest.compare(0, key.size(), key) != 0) {
      error = "user '" + name + "': text after the verifier is not services=<list>";
      return false;
    }
    // A bare "services=" yields one empty part and is refused. Otherwise it would leave the list
    // empty, which Allows reads as permission for every service.
    for (const std::string& s : Split(rest.substr(key.size()), ',')) {
      std::string t = Trim(s);
      if (t.empty()) {
        error = "user '" + name + "': empty service name in the services list";
        return false;
      }
      user.services.push_back(Upper(t));
    }
  }
  users_[name] = std::move(user);
  return true;
}

// Unlike the overload for ini values, this one validates nothing and replaces a user of the same
// name. Services are still upper-cased, because Allows compares them with an upper-case name.
void TUserStore::Add(TUser user) {
  for (std::string& s : user.services) s = Upper(s);
  std::string name = user.name;
  users_[name] = std::move(user);
}

bool TUserStore::LoadFromIni(const std::string& path, std::string& error, const std::string& section) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::string line, current;
  int lineNo = 0;
  bool inSection = false;
  while (std::getline(in, line)) {
    ++lineNo;
    // Removes a UTF-8 byte order mark, which would otherwise hide a section heading on the first
    // line.
    if (lineNo == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    // The file is opened in binary mode, so Trim is also what removes the carriage return of a
    // Windows line end.
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      // Blanks and case inside the brackets do not matter: "[ users ]" opens "Users". A heading
      // without "]" ends the current section and opens none.
      inSection = close != std::string::npos && Upper(Trim(t.substr(1, close - 1))) == Upper(section);
      continue;
    }
    if (!inSection) continue;
    // The first "=" ends the user name; later ones belong to "services=" or to Base64 padding and
    // stay in the value.
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      error = path + " line " + std::to_string(lineNo) + ": not <user>=<verifier>";
      return false;
    }
    std::string why;
    if (!Add(Trim(t.substr(0, eq)), t.substr(eq + 1), why)) {
      error = path + " line " + std::to_string(lineNo) + ": " + why;
      return false;
    }
  }
  return true;
}

void TUserStore::Clear() { users_.clear(); }

// The pointer refers into the map and stays valid while other users are added, but not after
// Clear.
const TUser* TUserStore::Find(const std::string& name) const {
  auto it = users_.find(name);
  return it == users_.end() ? nullptr : &it->second;
}

bool TUserStore::Allows(const std::string& user, const std::string& service) const {
  const TUser* u = Find(user);
  if (!u) return false;
  if (u->services.empty()) return true;
  std::string s = Upper(service);
  return std::find(u->services.begin(), u->services.end(), s) != u->services.end();
}

uint32_t TUserStore::TypicalIterations() const {
  std::map<uint32_t, int> counts;
  for (const auto& [name, u] : users_) ++counts[u.verifier.iterations];
  uint32_t best = kScramMinIterations;
  int bestCount = 0;
  // The map runs in ascending order and the comparison is strict, so a tie goes to the lowest
  // count: two users at 4096 and two at 10000 give 4096. An empty store gives kScramMinIterations.
  for (const auto& [it, n] : counts)
    if (n > bestCount) {
      best = it;
      bestCount = n;
    }
  return best;
}

std::string FormatUserLine(const std::string& user, const TScramVerifier& v, const std::vector<std::string>& services) {
  std::string line = user + "=" + FormatVerifier(v);
  if (!services.empty()) {
    line += " services=";
    for (size_t i = 0; i < services.size(); ++i) line += (i ? "," : "") + services[i];
  }
  return line;
}

// The bare message is kept without its "n,," header because the signed text starts with it in that
// form.
TScramClient::TScramClient(std::string user, std::string password, std::string nonce)
    : user_(std::move(user)), password_(std::move(password)), nonce_(nonce.empty() ? RandomNonce() : std::move(nonce)) {
  clientFirstBare_ = "n=" + EscapeSaslName(user_) + ",r=" + nonce_;
}

std::string TScramClient::ClientFirst() const { return "n,," + clientFirstBare_; }

std::string TScramClient::ClientFinal(const std::string& serverFirst) {
  std::vector<std::string> parts = Split(serverFirst, ',');
  std::string nonce, salt64, iter;
  if (parts.size() < 3 || !Attribute(parts[0], 'r', nonce) || !Attribute(parts[1], 's', salt64) ||
      !Attribute(parts[2], 'i', iter))
    throw std::runtime_error("malformed server-first message");
  // The server must return our nonce with at least one character added. This ties its answer to
  // this exchange and rules out a replayed reply made for another nonce.
  if (nonce.size() <= nonce_.size() || nonce.compare(0, nonce_.size(), nonce_) != 0 || !IsPrintableNonce(nonce))
    throw std::runtime_error("server nonce does not extend the client nonce");
  TByteString salt;
  if (!Base64Decode(salt64, salt) || salt.empty()) throw std::runtime_error("server salt is not base64");
  if (iter.empty() || iter.size() > 9 || !std::all_of(iter.begin(), iter.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw std::runtime_error("server iteration count is not a number");
  uint32_t iterations = static_cast<uint32_t>(std::stoul(iter));
  // The server chooses this number, so it is bounded before the costly derivation: too low weakens
  // the password hash, too high would keep the client busy.
  if (iterations < kScramMinIterations || iterations > kScramMaxIterations)
    throw std::runtime_error("server iteration count is out of range");
  TKeys k = DeriveKeys(password_, salt, iterations);
  // The c= value is the Base64 form of the header ClientFirst sends. ClientFinalOk decodes it and
  // compares it with the header received, so the two must change together.
  std::string withoutProof = "c=biws,r=" + nonce;
  std::string authMessage = clientFirstBare_ + "," + serverFirst + "," + withoutProof;
  TByteString clientSignature = HmacSha256(k.storedKey, authMessage);
  // The proof is ClientKey masked with a signature that the server can compute from StoredKey. The
  // server removes the mask and hashes the result, so ClientKey never travels in the clear.
  TByteString proof = Xor(k.clientKey, clientSignature);
  // Computed now, while the keys and the signed text are at hand, and kept for VerifyServerFinal.
  serverSignature_ = HmacSha256(k.serverKey, authMessage);
  return withoutProof + ",p=" + Base64Encode(proof);
}

// Also false when ClientFinal has not run, since the expected signature is then still empty.
bool TScramClient::VerifyServerFinal(const std::string& serverFinal) const {
  std::string sig64;
  TByteString sig;
  if (!Attribute(serverFinal, 'v', sig64) || !Base64Decode(sig64, sig)) return false;
  return !serverSignature_.empty() && ConstantTimeEqual(sig, serverSignature_);
}

// Holds a reference to the store, and later a pointer to one of its users, so the store must
// outlive this object and must not be cleared during the exchange.
TScramServer::TScramServer(const TUserStore& users, const TByteString& secret, std::string nonce)
    : users_(users), secret_(secret), nonce_(nonce.empty() ? RandomNonce() : std::move(nonce)) {}

std::string TScramServer::ServerFirst(const std::string& clientFirst) {
  // gs2-header: "n" or "y" (we offer no channel binding), no authorisation identity.
  std::string header;
  if (clientFirst.compare(0, 3, "n,,") == 0 || clientFirst.compare(0, 3, "y,,") == 0)
    header = clientFirst.substr(0, 3);
  else
    throw std::runtime_error("unsupported SCRAM header (channel binding or authorisation identity)");
  clientFirstBare_ = clientFirst.substr(3);
  std::vector<std::string> parts = Split(clientFirstBare_, ',');
  std::string saslName, clientNonce;
  if (parts.size() < 2 || !Attribute(parts[0], 'n', saslName) || !Attribute(parts[1], 'r', clientNonce))
    throw std::runtime_error("malformed client-first message");
  if (!UnescapeSaslName(saslName, user_) || user_.empty() || user_.size() > 256)
    throw std::runtime_error("malformed user name");
  if (!IsPrintableNonce(clientNonce) || clientNonce.size() > 256) throw std::runtime_error("malformed client nonce");
  // May be null; the exchange then goes on with made-up values instead of failing here.
  found_ = users_.Find(user_);
  TByteString salt;
  uint32_t iterations;
  if (found_) {
    salt = found_->verifier.salt;
    iterations = found_->verifier.iterations;
  } else {
    // An unknown user gets a salt that is stable for the name, so that asking twice cannot tell
    // it apart from a configured one.
    TByteString h = HmacSha256(secret_, "unknown user salt:" + user_);
    salt.assign(h.begin(), h.begin() + kScramSaltBytes);
    iterations = users_.TypicalIterations();
  }
  serverFirst_ = "r=" + clientNonce + nonce_ + ",s=" + Base64Encode(salt) + ",i=" + std::to_string(iterations);
  gs2Header_ = header;
  return serverFirst_;
}

bool TScramServer::ClientFinalOk(const std::string& clientFinal, std::string& serverFinal) {
  serverFinal.clear();
  // Searched from the end because the proof comes last and Base64 contains no comma. What stands
  // before it, including extra attributes, remains part of the signed text.
  size_t proofPos = clientFinal.rfind(",p=");
  if (proofPos == std::string::npos || serverFirst_.empty()) return false;
  std::string withoutProof = clientFinal.substr(0, proofPos);
  std::vector<std::string> parts = Split(withoutProof, ',');
  std::string binding, nonce;
  if (parts.size() < 2 || !Attribute(parts[0], 'c', binding) || !Attribute(parts[1], 'r', nonce)) return false;
  TByteString bindingBytes;
  if (!Base64Decode(binding, bindingBytes) || ToString(bindingBytes) != gs2Header_) return false;
  // Cuts the combined nonce out of our own message: in "r=abcXYZ,s=..." the comma is at 8, so six
  // characters from position 2 give "abcXYZ".
  std::string expectedNonce = serverFirst_.substr(2, serverFirst_.find(',') - 2);
  if (nonce != expectedNonce) return false;
  TByteString proof;
  if (!Base64Decode(clientFinal.substr(proofPos + 3), proof) || proof.size() != 32) return false;
  // Must match the text built in ClientFinal byte for byte, which is why the stored messages are
  // used and not rebuilt from parsed fields.
  std::string authMessage = clientFirstBare_ + "," + serverFirst_ + "," + withoutProof;
  // An unknown user is checked against a throw-away key, so that both failures cost the same.
  TByteString storedKey = found_ ? found_->verifier.storedKey : HmacSha256(secret_, "unknown user key:" + user_);
  TByteString clientSignature = HmacSha256(storedKey, authMessage);
  // Applying the same mask again turns the proof back into ClientKey, whose hash must equal
  // StoredKey. The 32-byte check above guarantees that the lengths match.
  TByteString clientKey = Xor(proof, clientSignature);
  bool ok = ConstantTimeEqual(Sha256Of(clientKey), storedKey) && found_ != nullptr;
  // Sent on success alone; it shows the client that this server holds ServerKey for the user.
  if (ok) serverFinal = "v=" + Base64Encode(HmacSha256(found_->verifier.serverKey, authMessage));
  return ok;
}

}  // namespace qx::mw
