// What takes a server on a network down first, each case a row of one table over TCP on the toy
// server: running out of descriptors, clients that go silent after the first byte or after the
// login, clients that never read their reply, one user taking every connection or every state,
// and user names probed across a restart. The time-outs are set short, so the rows stay fast.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "common/platform/qxplatform.h"
#include "middleware/qxprotocol.h"
#include "qxtest.h"
#include "rawconnection.h"
#include "toyservices.h"

using namespace qx;
using namespace qx::mw;
using qxtoy::TRawConnection;
using qxtoy::TToyServer;

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// AddressSanitizer keeps freed memory in quarantine for a while, and its checks open descriptors
// of their own (which fail, and then report errors that are none, once the process has none left).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Waits for `ready` at most `seconds`; true when it came.
template <typename F>
bool WaitFor(F&& ready, int seconds = 20) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The process's open-files limit, both soft and hard, lowered to `limit` (never raised), so the
// server cannot raise it either. Linux only: Windows has no such limit per process.
bool LimitOpenFiles(uint64_t limit) {
#if defined(_WIN32)
  return false;
#else
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < limit) limit = rl.rlim_max;
  rl.rlim_cur = rl.rlim_max = limit;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
#endif
}

// Many connections that say nothing, on one io_context: a raw connection each would cost the
// test process an event queue per socket.
class TSilentCrowd {
 public:
  // Connects until `count` or until the process runs out of descriptors; returns how many.
  size_t Connect(uint16_t port, size_t count) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    while (sockets_.size() < count) {
      auto s = std::make_unique<tcp::socket>(ctx_);
      std::error_code ec;
      s->connect(ep, ec);
      if (ec) break;
      sockets_.push_back(std::move(s));
    }
    return sockets_.size();
  }
  void CloseSome(size_t n) {
    while (n-- > 0 && !sockets_.empty()) sockets_.pop_back();
  }
  // The first message the server sent on each socket that already has one: the refused
  // connections hear why.
  std::vector<int32_t> ErrorCodesReceived() {
    std::vector<int32_t> codes;
    for (auto& s : sockets_) {
      std::error_code ec;
      if (s->available(ec) < 8 || ec) continue;
      uint8_t head[8];
      asio::read(*s, asio::buffer(head), ec);
      std::string payload(GetUInt32BE(head) & kFrameLengthMask, '\0');
      asio::read(*s, asio::buffer(payload), ec);
      if (ec) continue;
      TVariant m = DecodeValue(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
      if (proto::KindOf(m) == proto::Error) codes.push_back(m[2].AsInteger());
    }
    return codes;
  }

 private:
  asio::io_context ctx_;
  std::vector<std::unique_ptr<tcp::socket>> sockets_;
};

// The server's log lines, for rows that look at what it said.
struct TLogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  void Attach(TServer& server) {
    server.OnLog = [this](TLogKind, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(text);
    };
  }
  size_t Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

// Runs `f` and returns the code of the ERemoteError it raises (0 when none).
template <typename F>
int32_t ErrorCode(F&& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const ERemoteError& e) {
    if (message) *message = e.what();
    return e.Code();
  }
  return 0;
}

// An Error message with this code and text, then the close.
void ExpectClosedWith(TRawConnection& raw, int32_t code, const std::string& text) {
  std::optional<TVariant> m = raw.Receive(10000);
  ASSERT_TRUE(m) << "closed without a word, expected: " << text;
  ASSERT_EQ(proto::KindOf(*m), proto::Error);
  EXPECT_EQ((*m)[1].AsInteger(), 0);
  EXPECT_EQ((*m)[2].AsInteger(), code);
  EXPECT_EQ((*m)[3].StringRef(), text);
  EXPECT_TRUE(raw.ClosedByServer(10000));
}

std::string RequestFrame(int32_t id, const std::string& service, const std::string& function, TVariantArray args) {
  return MakeFrame(EncodeMessage(proto::MakeRequest(id, service, function, -1, std::move(args)), TWireLimits{}), true);
}

// The salt that the server answers a login of `user` with.
std::string SaltFor(TToyServer& toy, const std::string& user) {
  TRawConnection raw(toy.Port());
  raw.SendMessage(TRawConnection::Hello("n,,n=" + user + ",r=0123456789abcdef"));
  std::optional<TVariant> m = raw.Receive();
  if (!m || proto::KindOf(*m) != proto::Challenge) return "(no challenge)";
  const std::string& first = (*m)[1].StringRef();
  size_t s = first.find(",s="), e = first.find(",i=");
  return s == std::string::npos || e == std::string::npos ? first : first.substr(s + 3, e - s - 3);
}

// ---- the rows

// Each connection used to cost four descriptors, and running out of them on the accept thread
// ended the process at about 253 silent connections under a limit of 1,024.
void SilentConnectionsUnderTheFileLimit() {
  const bool limited = LimitOpenFiles(1024);
  {
    TToyServer toy;
    TLogLines log;
    log.Attach(toy.server);
    // More than the limit has room for: the server lowers the cap itself instead of running out.
    toy.server.Settings().maxConnections = 1000;
    toy.Start();
    auto client = toy.Connect();
    TSilentCrowd crowd;
    ASSERT_EQ(crowd.Connect(toy.Port(), 400), 400u);
    ASSERT_TRUE(WaitFor([&] { return toy.server.ConnectionCount() == 401; }))
        << toy.server.ConnectionCount() << " connections served";
    EXPECT_EQ(client->Call("ECHO", "First", {TVariant(7)}), TVariant(7));
    EXPECT_EQ(toy.Connect("bob", qxtoy::kBobPassword)->Call("ECHO", "First", {TVariant(8)}), TVariant(8));
    EXPECT_EQ(log.Count("Accepting a connection failed"), 0u);
    if (limited) {
      EXPECT_EQ(log.Count("leaves room for"), 1u);
    }
  }
  // With the cap below the crowd, the ones beyond it are told so instead of being dropped.
  TToyServer capped;
  TLogLines log;
  log.Attach(capped.server);
  capped.server.Settings().maxConnections = 300;
  capped.Start();
  TSilentCrowd crowd;
  ASSERT_EQ(crowd.Connect(capped.Port(), 320), 320u);
  std::vector<int32_t> codes;
  ASSERT_TRUE(WaitFor([&] {
    for (int32_t c : crowd.ErrorCodesReceived()) codes.push_back(c);
    return codes.size() >= 20;
  }));
  EXPECT_EQ(codes, std::vector<int32_t>(20, code::TooManyConnections));
  // A burst of refusals is one log line (a second), not one each.
  EXPECT_LE(log.Count("refused: too many connections"), 3u);
}

// Out of descriptors at the moment of an accept: the server logs it once, waits and goes on.
void AcceptWithoutDescriptors() {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's own checks need free descriptors";
  if (platform::OpenDescriptorCount() < 0 ||
      !LimitOpenFiles(static_cast<uint64_t>(platform::OpenDescriptorCount()) + 120))
    GTEST_SKIP() << "no limit of open files per process here";
  TToyServer toy;
  TLogLines log;
  log.Attach(toy.server);
  toy.server.Settings().reservedFiles = 0;
  toy.Start();
  TSilentCrowd crowd;
  const size_t reached = crowd.Connect(toy.Port(), 1000);
  ASSERT_LT(reached, 1000u);
  // One descriptor free, taken at once by a new client socket: the server's accept finds none.
  crowd.CloseSome(1);
  crowd.Connect(toy.Port(), reached);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  crowd.CloseSome(reached);
  ASSERT_TRUE(WaitFor([&] { return toy.server.ConnectionCount() == 0; }));
  EXPECT_EQ(toy.Connect()->Call("ECHO", "First", {TVariant(1)}), TVariant(1));
  EXPECT_EQ(log.Count("Accepting a connection failed"), 1u);
  EXPECT_EQ(log.Count("Accepting connections again after"), 1u);
}

// No descriptor stays behind when connections come and go.
void DescriptorsAfterConnectCloseCycles() {
  TToyServer toy;
  toy.Start();
  asio::io_context ctx;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), toy.Port());
  {
    tcp::socket warm(ctx);
    warm.connect(ep);
    toy.Connect()->Call("ECHO", "Echo");
  }
  ASSERT_TRUE(WaitFor([&] { return toy.server.ConnectionCount() == 0; }));
  const int64_t before = platform::OpenDescriptorCount();
#if defined(_WIN32)
  const int cycles = 1000;  // threads start slowly under Wine; handles are counted on Linux below
#else
  const int cycles = 10000;
#endif
  for (int i = 0; i < cycles; ++i) {
    tcp::socket s(ctx);
    s.connect(ep);
  }
  ASSERT_TRUE(WaitFor([&] { return toy.server.ConnectionCount() == 0; }, 60));
#if !defined(_WIN32)
  EXPECT_TRUE(WaitFor([&] { return platform::OpenDescriptorCount() == before; }))
      << platform::OpenDescriptorCount() << " open, " << before << " before";
#else
  (void)before;
#endif
  EXPECT_EQ(toy.Connect()->Call("ECHO", "First", {TVariant(2)}), TVariant(2));
}

// The rest of a frame must follow its first byte in time, before and after the login.
void PartialFrameClosedAtTheTimeOut() {
  TToyServer toy;
  toy.server.Settings().frameTimeoutMs = 300;
  toy.Start();
  const std::string frame = RequestFrame(1, "ECHO", "First", {TVariant(5)});
  for (bool login : {false, true}) {
    SCOPED_TRACE(login ? "after the login" : "before the login");
    TRawConnection raw(toy.Port());
    if (login) raw.Login("alice", qxtoy::kAlicePassword);
    raw.Send(frame.substr(0, frame.size() / 2));
    ExpectClosedWith(raw, code::TimedOut, "Frame not completed in time.");
  }
  // The time-out counts from the frame's first byte, not from the previous reply: a pause longer
  // than it between requests is fine, and so is a frame that arrives in pieces in time.
  TRawConnection raw(toy.Port());
  raw.Login("alice", qxtoy::kAlicePassword);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  raw.Send(frame.substr(0, 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  raw.Send(frame.substr(3));
  std::optional<TVariant> m = raw.Receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(proto::KindOf(*m), proto::Result);
  EXPECT_EQ((*m)[3], TVariant(5));
}

// A connection that does not log in is told so at the end of the login time and closed, whether
// it said nothing or stopped half-way through the login.
void NoLoginInTime() {
  TToyServer toy;
  toy.server.Settings().loginTimeout = 1;
  toy.Start();
  TRawConnection silent(toy.Port());
  TRawConnection halfWay(toy.Port());
  halfWay.SendMessage(TRawConnection::Hello("n,,n=alice,r=0123456789abcdef"));
  std::optional<TVariant> challenge = halfWay.Receive();
  ASSERT_TRUE(challenge);
  EXPECT_EQ(proto::KindOf(*challenge), proto::Challenge);
  ExpectClosedWith(silent, code::TimedOut, "No login in time.");
  ExpectClosedWith(halfWay, code::TimedOut, "No login in time.");
}

// A logged-in connection that sends nothing is closed after the idle time-out; one that keeps
// calling stays.
void IdleLoggedInConnectionClosed() {
  TToyServer toy;
  toy.server.Settings().idleTimeoutMs = 400;
  toy.Start();
  TRawConnection idle(toy.Port());
  idle.Login("alice", qxtoy::kAlicePassword);
  idle.Send(RequestFrame(1, "ECHO", "First", {TVariant(1)}));
  ASSERT_TRUE(idle.Receive());
  auto busy = toy.Connect();
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(busy->Call("ECHO", "First", {TVariant(i)}), TVariant(i));
  }
  ExpectClosedWith(idle, code::TimedOut, "Connection idle too long.");
  EXPECT_TRUE(WaitFor([&] { return toy.server.ConnectionCount() == 1; }));
}

// A client that asks for a large reply and never reads it is closed at the write time-out, and
// the reply's memory goes back.
void UnreadReplyClosedAtTheWriteTimeOut() {
  TToyServer toy;
  TLogLines log;
  log.Attach(toy.server);
  toy.server.Settings().writeTimeoutMs = 300;
  toy.Start();
  TRawConnection raw(toy.Port());
  raw.Login("alice", qxtoy::kAlicePassword);
  const uint64_t before = platform::CurrentResidentBytes();
  constexpr int32_t kReply = 48 << 20;  // far beyond what the socket buffers of both ends hold
  raw.Send(RequestFrame(1, "ECHO", "Big", {TVariant(kReply)}));
  ASSERT_TRUE(WaitFor([&] { return toy.server.ConnectionCount() == 0; }));
  EXPECT_EQ(log.Count("bytes was not read within 300 ms"), 1u);
  const uint64_t after = platform::CurrentResidentBytes();
  if (before > 0 && !kAddressSanitizer) {
    EXPECT_LT(after, before + kReply / 2) << "resident before " << before << ", after " << after;
  }
  // The time-out counts from the last part the client took, so a slow reader that keeps reading
  // gets the whole reply even though it takes many times the time-out.
  TRawConnection slow(toy.Port());
  slow.Login("alice", qxtoy::kAlicePassword);
  constexpr int32_t kSlowReply = 16 << 20;
  slow.Send(RequestFrame(2, "ECHO", "Big", {TVariant(kSlowReply)}));
  const auto start = Clock::now();
  std::optional<TVariant> m = slow.ReceiveSlowly(512 << 10, 60);
  ASSERT_TRUE(m) << "the slow reader was cut off";
  EXPECT_GT(Clock::now() - start, std::chrono::milliseconds(3 * 300));
  EXPECT_EQ((*m)[3].StringRef().size(), static_cast<size_t>(kSlowReply));
}

// One user cannot take every connection; the one too many hears why.
void OneUserCannotTakeAllConnections() {
  struct TCase {
    int perUser;  // the setting
    int share;    // connections alice gets of the four
  };
  for (const TCase& c : {TCase{0, 3}, TCase{1, 1}, TCase{4, 4}}) {
    SCOPED_TRACE("per-user setting " + std::to_string(c.perUser));
    TToyServer toy;
    toy.server.Settings().maxConnections = 4;
    toy.server.Settings().maxConnectionsPerUser = c.perUser;
    toy.Start();
    std::vector<std::unique_ptr<TClient>> alice;
    for (int i = 0; i < c.share; ++i) alice.push_back(toy.Connect());
    if (c.share < 4) {
      try {
        toy.Connect();
        ADD_FAILURE() << "connection beyond the share admitted";
      } catch (const ELoginError&) {
        ADD_FAILURE() << "refusal reported as a failed login";
      } catch (const EConnectionError& e) {
        EXPECT_STREQ(e.what(), "Too many connections of user 'alice'.");
      }
      // The refused connection holds its place until the server has seen it close; bob asking
      // before that would meet the cap of all users, which is not what this row is about.
      ASSERT_TRUE(WaitFor([&] { return toy.server.ConnectionCount() == static_cast<size_t>(c.share); }));
      EXPECT_EQ(toy.Connect("bob", qxtoy::kBobPassword)->Call("ECHO", "First", {TVariant(1)}), TVariant(1));
      // A connection given up frees its place for the same user.
      alice.back()->Close();
      alice.pop_back();
      ASSERT_TRUE(WaitFor([&] { return toy.server.ConnectionCount() == static_cast<size_t>(c.share - 1); }));
      EXPECT_NO_THROW(alice.push_back(toy.Connect()));
    }
    for (auto& a : alice) EXPECT_EQ(a->Call("ECHO", "First", {TVariant(2)}), TVariant(2));
  }
}

// One user cannot take every state of a stateful service, not even by walking away from them;
// the state too many is refused at once with its own code.
void OneUserCannotTakeAllStates() {
  TToyServer toy;
  toy.server.Users().Add(TUser{"carol", MakeVerifier("carol-pw", kScramMinIterations), {}});
  toy.sum->SetMaxInstances(4);  // alice's share: three
  toy.Start();
  {
    auto hoarder = toy.Connect();
    for (int i = 0; i < 3; ++i) {
      int32_t state = -1;
      EXPECT_EQ(hoarder->CallWithState("SUM", "Add", {TVariant(i)}, state), TVariant(i));
      EXPECT_GT(state, 0);
    }
    int32_t state = -1;
    std::string message;
    try {
      hoarder->CallWithState("SUM", "Add", {TVariant(9)}, state);
      ADD_FAILURE() << "state beyond the share taken";
    } catch (const ERemoteError& e) {
      EXPECT_EQ(e.Code(), code::TooManyStates);
      message = e.what();
    }
    EXPECT_EQ(message, "User 'alice' holds 3 states of service 'SUM', its limit; release one first.");
    EXPECT_EQ(state, -1);
  }  // the hoarder disconnects, its states stay
  auto carol = toy.Connect("carol", "carol-pw");
  EXPECT_EQ(carol->Call("SUM", "Add", {TVariant(4)}), TVariant(4));
  auto alice = toy.Connect();
  EXPECT_EQ(ErrorCode([&] { alice->Call("SUM", "Add", {TVariant(1)}); }), code::TooManyStates);
  // Released states make room again; the share is a setting.
  toy.server.ReleaseAllStates("SUM");
  toy.sum->SetMaxStatesPerUser(1);
  EXPECT_EQ(alice->Call("SUM", "Add", {TVariant(1)}), TVariant(1));
  auto alice2 = toy.Connect();
  EXPECT_EQ(ErrorCode([&] { alice2->Call("SUM", "Add", {TVariant(1)}); }), code::TooManyStates);
}

// The salt that an unknown user is answered with stays the same across a restart, as a real
// user's does, when the secret lives in a file; without one, a restart tells them apart.
void UnknownUserSaltSameAfterARestart() {
  qxtest::TempDir dir;
  const std::string file = dir.File("toy.secret");
  std::string unknown[2], known[2];
  const TScramVerifier alice = MakeVerifier(qxtoy::kAlicePassword, kScramMinIterations);
  for (int run = 0; run < 2; ++run) {
    TToyServer toy;
    toy.server.Users().Clear();
    toy.server.Users().Add(TUser{"alice", alice, {}});
    toy.server.Settings().secretFile = file;
    toy.Start();
    unknown[run] = SaltFor(toy, "nobody");
    known[run] = SaltFor(toy, "alice");
  }
  EXPECT_EQ(unknown[0], unknown[1]);
  EXPECT_EQ(known[0], known[1]);
  EXPECT_EQ(qxtest::ReadText(file).size(), 65u);
#if !defined(_WIN32)
  using std::filesystem::perms;
  const perms p = std::filesystem::status(file).permissions();
  EXPECT_EQ(p & (perms::group_all | perms::others_all), perms::none);
#endif
  {
    TToyServer a, b;
    a.Start();
    b.Start();
    EXPECT_NE(SaltFor(a, "nobody"), SaltFor(b, "nobody"));
  }
  // A damaged file stops the start rather than being replaced by a new secret.
  qxtest::WriteText(file, "not a secret\n");
  TToyServer damaged;
  damaged.server.Settings().secretFile = file;
  EXPECT_THROW(damaged.Start(), std::runtime_error);
  EXPECT_FALSE(damaged.server.Active());
  EXPECT_EQ(qxtest::ReadText(file), "not a secret\n");
}

// Names that are not printable UTF-8 come back escaped in the server's own error texts.
void NamesThatAreNotUtf8AreEscaped() {
  TToyServer toy;
  toy.Start();
  auto c = toy.Connect();
  std::string message;
  EXPECT_EQ(ErrorCode([&] { c->Call("ECHO", "F\xFF\x1b[2J\xC3\xA9", {}); }, &message), code::FunctionNotAvailable);
  EXPECT_EQ(message, "Function 'F\\xFF\\x1B[2J\xC3\xA9' not available");
  EXPECT_EQ(ErrorCode([&] { c->Call("EC\xC0\x80HO\n", "Echo"); }, &message), code::ServiceNotAvailable);
  EXPECT_EQ(message, "Service 'EC\\xC0\\x80HO\\n' not available");
  EXPECT_EQ(ErrorCode([&] { c->Call("INVENTORY", "Version", {TVariant("S\x7F")}); }, &message),
            code::ServiceNotAvailable);
  EXPECT_EQ(message, "Service 'S\\x7F' not available");
}

struct TRow {
  const char* name;
  void (*run)();
};

const TRow kRows[] = {
    {"SilentConnectionsUnderTheFileLimit", SilentConnectionsUnderTheFileLimit},
    {"DescriptorsAfterConnectCloseCycles", DescriptorsAfterConnectCloseCycles},
    {"PartialFrameClosedAtTheTimeOut", PartialFrameClosedAtTheTimeOut},
    {"NoLoginInTime", NoLoginInTime},
    {"IdleLoggedInConnectionClosed", IdleLoggedInConnectionClosed},
    {"UnreadReplyClosedAtTheWriteTimeOut", UnreadReplyClosedAtTheWriteTimeOut},
    {"OneUserCannotTakeAllConnections", OneUserCannotTakeAllConnections},
    {"OneUserCannotTakeAllStates", OneUserCannotTakeAllStates},
    {"UnknownUserSaltSameAfterARestart", UnknownUserSaltSameAfterARestart},
    {"NamesThatAreNotUtf8AreEscaped", NamesThatAreNotUtf8AreEscaped},
    // Last: it leaves the process a small limit of open files (a limit is never raised again).
    {"AcceptWithoutDescriptors", AcceptWithoutDescriptors},
};

// Rows print as their names in the test output.
void PrintTo(const TRow& row, std::ostream* os) { *os << row.name; }

class Hardening : public ::testing::TestWithParam<TRow> {};

TEST_P(Hardening, ServerHoldsOut) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Toy, Hardening, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<TRow>& info) { return std::string(info.param.name); });

// The escaping itself, against hand-made expectations.
TEST(ClientText, OnlyPrintableUtf8StaysAsItIs) {
  const std::pair<std::string, std::string> cases[] = {
      {"Route_2", "Route_2"},
      {"", ""},
      {"a\tb\r\nc", "a\\tb\\r\\nc"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7F", "\\x7F"},
      {"stra\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x9A\x97",
       "stra\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x9A\x97"},           // 2, 3, 4 bytes
      {"\xC3", "\\xC3"},                             // cut short at the end
      {"\xC3(", "\\xC3("},                           // a lead byte without its follower
      {"\x80", "\\x80"},                             // a follower without its lead
      {"\xC0\xAF", "\\xC0\\xAF"},                    // overlong "/"
      {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},           // overlong, three bytes
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"\xC2\x85", "\\xC2\\x85"},                    // a C1 control character
      {"\xC2\xA0", "\xC2\xA0"},                      // the first printable one after them
      {"\xFF\xFE", "\\xFF\\xFE"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeClientText(in), out) << in;
}

}  // namespace
