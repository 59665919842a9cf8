/*
 * Checks the SCRAM-SHA-256 login from both ends, together with the verifier texts, the user store
 * and the base64 coding it rests on. Client and server are first held to a published exchange with
 * fixed nonces and salt, then to altered messages and unknown names. An exchange runs in a fixed
 * order: client first, server first, client final, server final, each message built on those
 * before it. The server reads its verifiers from a TUserStore, which is filled directly, from
 * single lines or from an ini file.
 */
#include <gtest/gtest.h>

#include "middleware/qxscram.h"
#include "qxtest.h"

using namespace qx::mw;

namespace {

// The example exchange of RFC 7677, section 3 (user "user", password "pencil").
constexpr const char* kClientNonce = "rOprNGfwEbeRWgbNEkqO";
// Only the part the server adds; in the messages it follows the client's nonce directly, and r=
// carries both.
constexpr const char* kServerNonce = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
constexpr const char* kSalt = "W22ZaJ0SNY7soEsUEjb6gQ==";
constexpr const char* kClientFirst = "n,,n=user,r=rOprNGfwEbeRWgbNEkqO";
constexpr const char* kServerFirst = "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// c= repeats, in base64, the "n,," header that opens kClientFirst, and p= is the client's proof.
constexpr const char* kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
// The server's signature, by which the client knows that the server holds the verifier.
constexpr const char* kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

TByteString Bytes(const std::string& s) { return TByteString(s.begin(), s.end()); }

TEST(Scram, ClientMatchesRfc7677Example) {
  TScramClient client("user", "pencil", kClientNonce);
  EXPECT_EQ(client.ClientFirst(), kClientFirst);
  // The proof depends on the salt, iteration count and joined nonce in the server's message, so
  // this call must come before VerifyServerFinal.
  EXPECT_EQ(client.ClientFinal(kServerFirst), kClientFinal);
  EXPECT_TRUE(client.VerifyServerFinal(kServerFinal));
  // A changed signature and an error message must both be refused, even after a good one was
  // accepted.
  EXPECT_FALSE(client.VerifyServerFinal("v=AAAATRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
  EXPECT_FALSE(client.VerifyServerFinal("e=invalid-proof"));
}

TEST(Scram, ServerMatchesRfc7677Example) {
  TByteString salt;
  // The salt has to be the one of the example; the random one that MakeVerifier otherwise picks
  // would change every later value.
  ASSERT_TRUE(Base64Decode(kSalt, salt));
  TUserStore users;
  users.Add(TUser{"user", MakeVerifier("pencil", 4096, salt), {}});
  TScramServer server(users, Bytes("secret"), kServerNonce);
  EXPECT_EQ(server.ServerFirst(kClientFirst), kServerFirst);
  std::string serverFinal;
  EXPECT_TRUE(server.ClientFinalOk(kClientFinal, serverFinal));
  EXPECT_EQ(serverFinal, kServerFinal);
  EXPECT_EQ(server.User(), "user");
}

TEST(Scram, TamperedOrForeignProofsFail) {
  TByteString salt;
  ASSERT_TRUE(Base64Decode(kSalt, salt));
  TUserStore users;
  users.Add(TUser{"user", MakeVerifier("pencil", 4096, salt), {}});
  // Each entry departs from the valid message, in the order: proof, nonce, channel binding,
  // missing proof, no SCRAM message at all.
  const std::string finals[] = {
      // one character of the proof changed
      "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=eHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
      // another server nonce
      "c=biws,r=rOprNGfwEbeRWgbNEkqOXhvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
      // channel binding that does not match the header
      "c=eSws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
      "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0",
      "garbage",
  };
  for (const std::string& f : finals) {
    // A server object follows a single exchange, so each case gets a new one and brings it to the
    // point where it expects the final message.
    TScramServer server(users, Bytes("secret"), kServerNonce);
    server.ServerFirst(kClientFirst);
    std::string serverFinal;
    EXPECT_FALSE(server.ClientFinalOk(f, serverFinal)) << f;
    // No signature may leave the server unless the proof was right.
    EXPECT_TRUE(serverFinal.empty());
  }
  TScramServer server(users, Bytes("secret"), kServerNonce);
  // A malformed or unsupported first message throws instead of returning a value. Refused are
  // channel binding (p=), an authorization identity (a=) and a bare = inside a name, which SCRAM
  // requires to be written as =3D.
  EXPECT_THROW(server.ServerFirst("p=tls-unique,,n=user,r=abc"), std::runtime_error);
  EXPECT_THROW(server.ServerFirst("n,a=admin,n=user,r=abc"), std::runtime_error);
  EXPECT_THROW(server.ServerFirst("n,,n=us=er,r=abc"), std::runtime_error);
}

// An unknown user is answered in the same shape as a known one, with a salt stable per name.
TEST(Scram, UnknownUserLooksLikeAKnownOne) {
  TUserStore users;
  users.Add(TUser{"alice", MakeVerifier("pw", 4096), {}});
  // Both nonces are fixed, so two answers can differ only in salt and iteration count.
  auto first = [&](const std::string& user, const TByteString& secret) {
    TScramServer s(users, secret, "SERVERNONCE");
    return s.ServerFirst("n,,n=" + user + ",r=CLIENTNONCE");
  };
  std::string known = first("alice", Bytes("k1"));
  std::string unknown = first("mallory", Bytes("k1"));
  EXPECT_EQ(known.size(), unknown.size());
  // The nonce before ",s=" and the count from ",i=" on must be equal. The salts between them
  // differ, but have the same length, as the size check above shows.
  EXPECT_EQ(known.substr(0, known.find(",s=")), unknown.substr(0, unknown.find(",s=")));
  EXPECT_EQ(known.substr(known.find(",i=")), unknown.substr(unknown.find(",i=")));
  // The made-up salt depends on the name and the server's secret: the same pair repeats it, and
  // changing either one changes it. A salt that varied between attempts would give the unknown
  // name away.
  EXPECT_EQ(unknown, first("mallory", Bytes("k1")));
  EXPECT_NE(unknown, first("mallory", Bytes("k2")));
  EXPECT_NE(unknown, first("mallet", Bytes("k1")));

  // And the proof fails like a wrong password.
  TScramClient client("mallory", "pw", "CLIENTNONCE");
  TScramServer s(users, Bytes("k1"));
  // The client must be able to work with the made-up salt as with a real one, so the refusal comes
  // only at the proof.
  std::string final = client.ClientFinal(s.ServerFirst(client.ClientFirst()));
  std::string serverFinal;
  EXPECT_FALSE(s.ClientFinalOk(final, serverFinal));
}

TEST(Scram, VerifierTextRoundTripAndErrors) {
  TScramVerifier v = MakeVerifier("correct horse", 5000);
  std::string text = FormatVerifier(v);
  // The text begins with the mechanism, then $, the iteration count and a colon.
  EXPECT_EQ(text.rfind("SCRAM-SHA-256$5000:", 0), 0u);
  TScramVerifier back;
  std::string error;
  ASSERT_TRUE(ParseVerifier(text, back, error)) << error;
  EXPECT_EQ(back.iterations, 5000u);
  EXPECT_EQ(back.salt, v.salt);
  EXPECT_EQ(back.storedKey, v.storedKey);
  EXPECT_EQ(back.serverKey, v.serverKey);
  EXPECT_EQ(v.salt.size(), kScramSaltBytes);
  EXPECT_NE(MakeVerifier("correct horse", 5000).salt, v.salt);  // fresh salt each time

  // The mechanism name takes 13 characters, so the first $ is at index 13 and find from 14 gives
  // the second, after which the keys follow. Reusing these good keys leaves one fault per entry:
  // mechanism, an iteration count of 100, broken padding, or a count that is no number. The AAAA
  // entry has keys of the wrong length instead.
  const std::string bad[] = {
      "",
      "plain-password",
      "SCRAM-SHA-1$4096:c2FsdA==$" + text.substr(text.find('$', 14) + 1),
      "SCRAM-SHA-256$100:c2FsdA==$" + text.substr(text.find('$', 14) + 1),
      "SCRAM-SHA-256$4096:c2FsdA=$" + text.substr(text.find('$', 14) + 1),
      "SCRAM-SHA-256$4096:c2FsdA==$AAAA:AAAA",
      "SCRAM-SHA-256$x:c2FsdA==$" + text.substr(text.find('$', 14) + 1),
  };
  for (const std::string& b : bad) EXPECT_FALSE(ParseVerifier(b, back, error)) << b;
}

TEST(Scram, UserStoreFromIni) {
  qxtest::TempDir dir;
  std::string alice = FormatVerifier(MakeVerifier("a", 4096));
  std::string bob = FormatVerifier(MakeVerifier("b", 4096));
  // Mixes what the reader must cope with: a section name in lower case, comments of both kinds,
  // blanks around =, a CR LF ending, and entries of other sections that must not become users.
  qxtest::WriteText(dir.File("server.ini"), "[Server]\nalice=ignored\n\n[users]\n; comment\n# comment\n"
                                            "alice = " + alice + "\r\n"
                                            "bob=" + bob + "  services=qx_netbase, QX_NETCALC\n"
                                            "[Other]\ncarol=x\n");
  TUserStore users;
  std::string error;
  ASSERT_TRUE(users.LoadFromIni(dir.File("server.ini"), error)) << error;
  EXPECT_EQ(users.Count(), 2u);
  // A line without services= allows every service.
  EXPECT_TRUE(users.Allows("alice", "ANYTHING"));
  // Service names match in any case, and the blank after the comma in the list is dropped.
  EXPECT_TRUE(users.Allows("bob", "qx_netcalc"));
  EXPECT_TRUE(users.Allows("bob", "QX_NETBASE"));
  EXPECT_FALSE(users.Allows("bob", "QX_NETMGMT"));
  EXPECT_FALSE(users.Allows("carol", "QX_NETBASE"));
  EXPECT_FALSE(users.Allows("Alice", "QX_NETBASE"));  // user names keep their case

  const std::pair<std::string, std::string> badLines[] = {
      {"[Users]\nalice=secret\n", "line 2"},
      {"[Users]\nalice\n", "line 2"},
      {"[Users]\nal ice=" + alice + "\n", "line 2"},
      {"[Users]\nalice=" + alice + "\nALICE=" + bob + "\n", "line 3"},
      {"[Users]\nalice=" + alice + " admin\n", "line 2"},
  };
  for (const auto& [text, where] : badLines) {
    qxtest::WriteText(dir.File("bad.ini"), text);
    TUserStore u;
    EXPECT_FALSE(u.LoadFromIni(dir.File("bad.ini"), error)) << text;
    EXPECT_NE(error.find(where), std::string::npos) << error;
    // The reason never repeats a verifier or a password.
    EXPECT_EQ(error.find("SCRAM-SHA-256$"), std::string::npos) << error;
    // The first bad line has "secret" as its value, so an error quoting the line would be caught
    // here.
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }
  // A file that cannot be opened is reported by the result, not by an exception.
  EXPECT_FALSE(users.LoadFromIni(dir.File("missing.ini"), error));
}

TEST(Scram, UserLineAsQxpasswdPrintsIt) {
  TScramVerifier v = MakeVerifier("pw", 4096);
  std::string line = FormatUserLine("bob", v, {"QX_NETBASE", "QX_NETCALC"});
  // The split must be at the first =, since the base64 in the verifier may end in = as well. For
  // bob that is index 3.
  size_t eq = line.find('=');
  TUserStore users;
  std::string error;
  ASSERT_TRUE(users.Add(line.substr(0, eq), line.substr(eq + 1), error)) << error;
  EXPECT_TRUE(users.Allows("bob", "QX_NETCALC"));
  EXPECT_FALSE(users.Allows("bob", "INVENTORY"));
  // Without services the line ends after the verifier, with no blank and no empty list.
  EXPECT_EQ(FormatUserLine("alice", v, {}).find(' '), std::string::npos);
}

TEST(Scram, Base64) {
  // Lengths 0 to 6 cover each remainder modulo 3, so no padding, one = and two = all occur.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(Base64Encode(Bytes(plain)), coded);
    TByteString back;
    ASSERT_TRUE(Base64Decode(coded, back));
    EXPECT_EQ(back, Bytes(plain));
  }
  TByteString out;
  // Decoding is strict, so that each byte string has one text. Zh== is refused although its
  // padding is right: g is 32 and leaves four zero bits unused, while h is 33 and sets one of
  // them. The others have wrong or misplaced padding, or a character outside the alphabet.
  for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zh==", "Zm9v!A==", "=Zm9"}) EXPECT_FALSE(Base64Decode(bad, out)) << bad;
}

}  // namespace
