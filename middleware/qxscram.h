// Logins: SCRAM-SHA-256 (RFC 5802 message flow, RFC 7677 hash) over libgcrypt, the salted
// verifiers that stand in the server ini instead of passwords, and the user list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qx::mw {

using TByteString = std::vector<uint8_t>;

// libgcrypt set-up; every function below calls it, and it runs once per process.
void CryptoInit();

TByteString Sha256(const void* data, size_t size);
TByteString HmacSha256(const TByteString& key, const std::string& message);
TByteString Pbkdf2Sha256(const std::string& password, const TByteString& salt, uint32_t iterations);
// Fills the buffer from the operating system's random generator (libgcrypt's strong generator
// when that fails).
void RandomBytes(void* buffer, size_t size);
// Equal contents in time that does not depend on where they differ.
bool ConstantTimeEqual(const TByteString& a, const TByteString& b);

std::string Base64Encode(const uint8_t* data, size_t size);
inline std::string Base64Encode(const TByteString& b) { return Base64Encode(b.data(), b.size()); }
// Strict standard alphabet with padding; false on anything else.
bool Base64Decode(const std::string& text, TByteString& out);

constexpr uint32_t kScramMinIterations = 4096;
constexpr uint32_t kScramMaxIterations = 10000000;
constexpr size_t kScramSaltBytes = 16;

// What the server keeps of a password: salt, iteration count, StoredKey and ServerKey. Written
// as "SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>" (base64, as RFC 5803).
struct TScramVerifier {
  uint32_t iterations = 0;
  TByteString salt, storedKey, serverKey;
};

// A verifier for `password`; a random salt when `salt` is empty.
TScramVerifier MakeVerifier(const std::string& password, uint32_t iterations, TByteString salt = {});
std::string FormatVerifier(const TScramVerifier& v);
// False (with a reason) when the text is not a well-formed verifier.
bool ParseVerifier(const std::string& text, TScramVerifier& v, std::string& error);

// A user name the ini line and the login messages can carry: 1 to 64 characters of letters,
// digits and "._-@".
bool IsValidUserName(const std::string& name);

struct TUser {
  std::string name;
  TScramVerifier verifier;
  std::vector<std::string> services;  // upper-case service names; empty = every service
};

// The users of a server. Loaded once, read concurrently afterwards.
class TUserStore {
 public:
  // Adds a user from the value of its ini line: the verifier, optionally followed by blanks and
  // "services=" with a comma list of service names. False (with a reason) on a bad line.
  bool Add(const std::string& name, const std::string& iniValue, std::string& error);
  void Add(TUser user);
  // Reads the section "Users" of an ini file. Returns false with a reason (naming the line, never
  // its value) when the file cannot be read or a line is bad; the users read so far stay.
  bool LoadFromIni(const std::string& path, std::string& error, const std::string& section = "Users");
  void Clear();

  bool Empty() const { return users_.empty(); }
  size_t Count() const { return users_.size(); }
  const TUser* Find(const std::string& name) const;
  // The user exists and may use the service (names of services compared without regard to case).
  bool Allows(const std::string& user, const std::string& service) const;
  // Iteration count that an unknown user is answered with, so that the answer looks like that of
  // a configured user.
  uint32_t TypicalIterations() const;

 private:
  std::map<std::string, TUser> users_;
};

// The ini line of a user, as qxpasswd prints it.
std::string FormatUserLine(const std::string& user, const TScramVerifier& v, const std::vector<std::string>& services);

// Client side of one SCRAM exchange.
class TScramClient {
 public:
  // `nonce` empty = a fresh random one (tests pass a fixed one).
  TScramClient(std::string user, std::string password, std::string nonce = {});
  // "n,,n=<user>,r=<nonce>"
  std::string ClientFirst() const;
  // Answers the server-first message with the client-final message; raises std::runtime_error
  // on a malformed message, a foreign nonce or an iteration count outside the accepted range.
  std::string ClientFinal(const std::string& serverFirst);
  // True when the server proved that it knows the verifier.
  bool VerifyServerFinal(const std::string& serverFinal) const;

 private:
  std::string user_, password_, nonce_, clientFirstBare_;
  TByteString serverSignature_;
};

// Server side of one SCRAM exchange.
class TScramServer {
 public:
  // `secret` makes the answers for unknown users stable per server; `nonce` empty = random.
  TScramServer(const TUserStore& users, const TByteString& secret, std::string nonce = {});
  // Answers the client-first message. Raises std::runtime_error only for a malformed message; an
  // unknown user gets a made-up salt and goes on to fail in ClientFinalOk.
  std::string ServerFirst(const std::string& clientFirst);
  // Checks the client-final message; on success `serverFinal` holds "v=<signature>".
  bool ClientFinalOk(const std::string& clientFinal, std::string& serverFinal);
  // The user name the client gave (also when it is unknown).
  const std::string& User() const { return user_; }

 private:
  const TUserStore& users_;
  TByteString secret_;
  std::string nonce_, user_, clientFirstBare_, serverFirst_, gs2Header_;
  const TUser* found_ = nullptr;
};

}  // namespace qx::mw
