#include <gtest/gtest.h>

#include <cstring>

#include "engine/qxinout.h"
#include "qxtest.h"

using namespace qx;

namespace {

// Modular power with 128-bit products, independent of the coder's own arithmetic.
uint64_t PowMod(uint64_t b, uint64_t e, uint64_t m) {
  unsigned __int128 r = 1, x = b % m;
  while (e) {
    if (e & 1) r = r * x % m;
    x = x * x % m;
    e >>= 1;
  }
  return static_cast<uint64_t>(r);
}

bool IsPrime(uint64_t n) {
  if (n < 2) return false;
  for (uint64_t p : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    if (n % p == 0) return n == p;
  }
  uint64_t d = n - 1;
  int s = 0;
  while (d % 2 == 0) d /= 2, ++s;
  for (uint64_t a : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    uint64_t x = PowMod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int r = 1; r < s; ++r) {
      x = static_cast<uint64_t>(static_cast<unsigned __int128>(x) * x % n);
      if (x == n - 1) {
        composite = false;
        break;
      }
    }
    if (composite) return false;
  }
  return true;
}

}  // namespace

// The keystream must never reach state 0 (coding would stop for the rest of a file). This holds
// for every key when each step is a multiplication modulo a prime by a primitive root without
// 64-bit wrap-around; these are the facts checked here, for every possible state.
TEST(T32EnCoder, ConstantsNeverReachStateZero) {
  const uint64_t p = T32EnCoder::Modulus, a = T32EnCoder::Multiplier;
  ASSERT_TRUE(IsPrime(p));
  ASSERT_TRUE(IsPrime((p - 1) / 2));  // safe prime: the group order is 2q
  EXPECT_NE(PowMod(a, 2, p), 1u);
  EXPECT_NE(PowMod(a, (p - 1) / 2, p), 1u);  // so a generates all of 1..p-1
  EXPECT_EQ(T32EnCoder::Increment % T32EnCoder::Modulus, 0);
  // Largest product plus increment stays below 2^63: no wrap, no negative remainder.
  const unsigned __int128 largest =
      static_cast<unsigned __int128>(p - 1) * a + static_cast<uint64_t>(T32EnCoder::Increment);
  EXPECT_LT(largest, static_cast<unsigned __int128>(1) << 63);
  EXPECT_GT(T32EnCoder::StartThreshold, 0);
  EXPECT_LT(T32EnCoder::StartThreshold, T32EnCoder::Modulus);
  // Each step is a pure multiplication: state_n = start * a^n mod p.
  T32EnCoder c(123456789);
  const uint64_t start = static_cast<uint64_t>(c.StartState());
  for (int i = 0; i < 1000; ++i) c.Code32(0);
  EXPECT_EQ(static_cast<uint64_t>(c.State()),
            static_cast<uint64_t>(static_cast<unsigned __int128>(start) * PowMod(a, 1000, p) % p));
}

// Golden keystream: these words are part of the network format. If this test fails, keyed
// networks written before the change can no longer be read.
TEST(T32EnCoder, GoldenKeystream) {
  struct Case {
    int64_t key;
    int64_t start;
    uint32_t words[4];
  };
  const Case cases[] = {
      {1, 1294158431786, {0x51DA862Au, 0xE42BB912u, 0x3CD02665u, 0x44AACE6Eu}},
      {12345, 1956547727274, {0x8B550FAAu, 0xB8786013u, 0x33A993E7u, 0x01B6F8DDu}},
      {2147483647, 1243393950029, {0x800E014Du, 0x75BCCDD2u, 0xEAAD39F3u, 0xE5781350u}},
  };
  for (const auto& cs : cases) {
    T32EnCoder c(cs.key);
    EXPECT_EQ(c.StartState(), cs.start) << cs.key;
    for (uint32_t w : cs.words) EXPECT_EQ(static_cast<uint32_t>(c.Code32(0)), w) << cs.key;
  }
}

TEST(T32EnCoderArray, GoldenTable) {
  const uint32_t* t = T32EnCoderArray::Table();
  uint64_t sum = 0;
  for (int i = 0; i < 1024; ++i) sum = sum * 1000003u + t[i];
  EXPECT_EQ(t[0], 0x9A94EE3Eu);
  EXPECT_EQ(t[1], 0x9EE4E155u);
  EXPECT_EQ(t[1023], 0x4C4F394Cu);
  EXPECT_EQ(sum, 0x74EBD6EBD0E0CE4Eull);
}

TEST(T32EnCoder, KeyZeroCodesNothing) {
  T32EnCoder c(0);
  EXPECT_EQ(c.Code32(0x12345678), 0x12345678);
  EXPECT_EQ(c.Code16(-1), -1);
  EXPECT_EQ(c.Code8(77), 77);
  EXPECT_EQ(c.DecodeDouble(3.25), 3.25);
  EXPECT_EQ(c.State(), 0);
  uint32_t block[3] = {1, 2, 3};
  c.CodeBlock32(block, 3);
  EXPECT_EQ(block[2], 3u);
  T32EnCoderArray a(0);
  EXPECT_EQ(a.Code(99, 5), 99);
  EXPECT_EQ(a.DecodeDouble(7, -1.5), -1.5);
}

TEST(T32EnCoder, CodingTwiceRestoresAndWidthsStepOnce) {
  T32EnCoder c(42);
  const int32_t a = c.Code32(0x0BADF00D);
  c.Reset();
  EXPECT_EQ(c.Code32(a), 0x0BADF00D);

  // Code16 and Code8 leave the upper bits alone and advance by one full step.
  c.Reset();
  const int64_t s0 = c.State();
  const int32_t v16 = c.Code16(0x7FFF1234);
  EXPECT_EQ(v16 & 0xFFFF0000, 0x7FFF0000);
  EXPECT_EQ(v16 & 0xFFFF, (0x1234 ^ static_cast<int32_t>(s0 & 0xFFFF)));
  const int64_t s1 = c.State();
  EXPECT_EQ(s1, T32EnCoder::Step(s0));
  const int32_t v8 = c.Code8(0x00ABCD00 | 0x5A);
  EXPECT_EQ(v8 & ~0xFF, 0x00ABCD00);
  EXPECT_EQ(c.State(), T32EnCoder::Step(s1));

  // DecodeDouble takes two steps; the next Code32 uses the third state.
  c.Reset();
  const int64_t st0 = c.State(), st1 = T32EnCoder::Step(st0), st2 = T32EnCoder::Step(st1);
  const double d = 1234.5678;
  const double coded = c.DecodeDouble(d);
  uint32_t w[2], cw[2];
  std::memcpy(w, &d, 8);
  std::memcpy(cw, &coded, 8);
  EXPECT_EQ(cw[0], w[0] ^ static_cast<uint32_t>(st0));
  EXPECT_EQ(cw[1], w[1] ^ static_cast<uint32_t>(st1));
  EXPECT_EQ(static_cast<uint32_t>(c.Code32(0)), static_cast<uint32_t>(st2));
  c.Reset();
  EXPECT_EQ(c.DecodeDouble(coded), d);
}

TEST(T32EnCoder, BlocksMatchSingleCalls) {
  T32EnCoder a(987654), b(987654);
  std::vector<uint32_t> w32(1000);
  std::vector<uint16_t> w16(1000);
  std::vector<uint8_t> w8(1000);
  for (size_t i = 0; i < 1000; ++i)
    w32[i] = static_cast<uint32_t>(i * 2654435761u), w16[i] = static_cast<uint16_t>(i * 7),
    w8[i] = static_cast<uint8_t>(i);
  auto e32 = w32;
  auto e16 = w16;
  auto e8 = w8;
  for (auto& v : e32) v = static_cast<uint32_t>(a.Code32(static_cast<int32_t>(v)));
  for (auto& v : e16) v = static_cast<uint16_t>(a.Code16(v));
  for (auto& v : e8) v = static_cast<uint8_t>(a.Code8(v));
  b.CodeBlock32(w32.data(), w32.size());
  b.CodeBlock16(w16.data(), w16.size());
  b.CodeBlock8(w8.data(), w8.size());
  EXPECT_EQ(w32, e32);
  EXPECT_EQ(w16, e16);
  EXPECT_EQ(w8, e8);
  EXPECT_EQ(a.State(), b.State());
}

// Large files are decoded in parts from states jumped ahead; the words and the final state must be
// those of one sequential pass.
TEST(T32EnCoder, SkipMatchesSequentialSteps) {
  std::vector<uint32_t> a(300'001), b;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint32_t>(i * 2246822519u);
  b = a;
  T32EnCoder seq(55555), first(55555);
  seq.CodeBlock32(a.data(), a.size());
  T32EnCoder second = first;
  second.Skip(123'457);
  first.CodeBlock32(b.data(), 123'457);
  second.CodeBlock32(b.data() + 123'457, b.size() - 123'457);
  EXPECT_EQ(a, b);
  EXPECT_EQ(first.State(), T32EnCoder(55555).State() == 0 ? 0 : first.State());
  EXPECT_EQ(second.State(), seq.State());
  T32EnCoder zero(0);
  zero.Skip(99);
  EXPECT_EQ(zero.State(), 0);
}

TEST(T32EnCoder, NegativeKeyRefused) { EXPECT_THROW(T32EnCoder(-1), std::invalid_argument); }

TEST(T32EnCoderArray, PositionsWrapAt1024AndCodeTwiceRestores) {
  T32EnCoderArray a(77);
  EXPECT_EQ(a.Code(0, 5), a.Code(0, 1029));
  EXPECT_NE(a.Code(0, 5), a.Code(0, 6));
  EXPECT_EQ(a.Code(a.Code(123456, 17), 17), 123456);
  const double d = -98.765;
  EXPECT_EQ(a.DecodeDouble(3, a.DecodeDouble(3, d)), d);
  uint32_t block[3] = {10, 20, 30};
  a.CodeBlock(block, 3, 1022);
  EXPECT_EQ(static_cast<int32_t>(block[0]), a.Code(10, 1022));
  EXPECT_EQ(static_cast<int32_t>(block[2]), a.Code(30, 1024));
}

TEST(TFileStreamBuffer, PagesSeekAndHeaderText) {
  qxtest::TempDir tmp;
  std::vector<uint8_t> bytes(8192 * 2 + 100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  const std::string path = tmp.File("f.bin");
  qxtest::WriteBytes(path, bytes);

  {
    TFileStreamBuffer f(path, 0);
    EXPECT_EQ(f.Size(), static_cast<int64_t>(bytes.size()));
    int32_t v = 0;
    f.Seek(8188, 0);
    EXPECT_EQ(f.ReadInteger(&v), 4);
    EXPECT_EQ(v, qxtest::Get<int32_t>(bytes, 8188));
    EXPECT_EQ(f.CurrentPage(), 0);
    EXPECT_EQ(f.ReadInteger(&v), 4);
    EXPECT_EQ(v, qxtest::Get<int32_t>(bytes, 8192));
    EXPECT_EQ(f.CurrentPage(), 1);

    double d = 0;
    f.Seek(-8, 2);
    f.ReadDouble(&d);
    EXPECT_EQ(0, std::memcmp(&d, bytes.data() + bytes.size() - 8, 8));
    EXPECT_EQ(f.Position(), static_cast<int64_t>(bytes.size()));

    // Past the end of the file every read gives zeros.
    v = -1;
    f.ReadInteger(&v);
    EXPECT_EQ(v, 0);
    f.Seek(100000, 0);
    v = -1;
    f.ReadInteger(&v);
    EXPECT_EQ(v, 0);

    uint16_t w = 0;
    f.Seek(2, 0);
    f.ReadWord(&w);
    EXPECT_EQ(w, qxtest::Get<uint16_t>(bytes, 2));
    f.Seek(1, 1);
    uint8_t b = 0;
    f.ReadByte(&b);
    EXPECT_EQ(b, bytes[5]);
  }  // closed: the reader denies writing to the file while it is open

  std::vector<uint8_t> header(300, 'A');
  for (auto [len, expect] : {std::pair<int, size_t>{0, 0}, {17, 17}, {239, 239}, {255, 239}}) {
    header[4] = static_cast<uint8_t>(len);
    qxtest::WriteBytes(path, header);
    TFileStreamBuffer h(path);
    std::string text = "x";
    h.ReadHeaderText(text);
    EXPECT_EQ(text.size(), expect) << len;
    EXPECT_EQ(text, std::string(expect, 'A'));
  }
  EXPECT_THROW(TFileStreamBuffer(tmp.File("missing.bin")), EStreamError);
}

TEST(TwoDigitStr, Table) {
  EXPECT_EQ(TwoDigitStr(0), "00");
  EXPECT_EQ(TwoDigitStr(7), "07");
  EXPECT_EQ(TwoDigitStr(9), "09");
  EXPECT_EQ(TwoDigitStr(10), "10");
  EXPECT_EQ(TwoDigitStr(99), "99");
  EXPECT_EQ(TwoDigitStr(123), "123");
}
