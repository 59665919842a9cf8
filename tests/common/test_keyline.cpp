// Key line: format, round trip, tamper detection and the mask setting.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "common/qxkeyline.h"

namespace {

using qx::TKeyLineLayout;
using qx::TKeyLineStatus;

// Checks a line against the format written out by hand: 40 upper-case hexadecimal digits, the
// masked key at the key positions, and at the checksum positions the sum of the other 36
// character codes.
void ExpectWellFormed(const std::string& line, int32_t key, uint32_t mask) {
  ASSERT_EQ(line.size(), 40u);
  for (char c : line) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << line;
  const TKeyLineLayout layout = TKeyLineLayout::FromMask(mask);
  char expectKey[9];
  std::snprintf(expectKey, sizeof expectKey, "%08X", static_cast<unsigned>(static_cast<uint32_t>(key) ^ mask));
  std::string gotKey;
  for (uint8_t p : layout.KeyPositions) gotKey += line[p];
  EXPECT_EQ(gotKey, expectKey);
  unsigned sum = 0;
  std::set<size_t> checksumPositions(layout.ChecksumPositions.begin(), layout.ChecksumPositions.end());
  for (size_t i = 0; i < line.size(); ++i)
    if (!checksumPositions.count(i)) sum += static_cast<unsigned char>(line[i]);
  char expectSum[5];
  std::snprintf(expectSum, sizeof expectSum, "%04X", sum);
  std::string gotSum;
  for (uint8_t p : layout.ChecksumPositions) gotSum += line[p];
  EXPECT_EQ(gotSum, expectSum);
}

TEST(KeyLine, LayoutHasTwelveDistinctPositionsForAnyMask) {
  for (uint32_t mask : {0u, 1u, 0xFFFFFFFFu, qx::kDefaultKeyMask, 0x12345678u, 0x80000000u}) {
    const TKeyLineLayout layout = TKeyLineLayout::FromMask(mask);
    std::set<int> all;
    for (uint8_t p : layout.KeyPositions) all.insert(p);
    for (uint8_t p : layout.ChecksumPositions) all.insert(p);
    EXPECT_EQ(all.size(), 12u) << mask;
    EXPECT_LT(*all.rbegin(), 40) << mask;
  }
}

TEST(KeyLine, RoundTripAndFormat) {
  std::vector<int32_t> keys = {0, 1, 2, 255, 65536, 2147483646, 2147483647, -1, INT32_MIN};
  for (int i = 0; i < 20; ++i) keys.push_back(qx::RandomKey());
  for (uint32_t mask : {qx::kDefaultKeyMask, 0u, 0xFFFFFFFFu, 0x0BADF00Du}) {
    for (int32_t key : keys) {
      SCOPED_TRACE("key " + std::to_string(key) + " mask " + std::to_string(mask));
      const std::string line = qx::EncodeKeyString(key, mask);
      ExpectWellFormed(line, key, mask);
      int32_t decoded = 12345;
      EXPECT_EQ(qx::DecodeKeyLine(line, mask, decoded), TKeyLineStatus::Ok);
      EXPECT_EQ(decoded, key);
      EXPECT_EQ(qx::DecodeKeyString(line, mask), key);
    }
  }
}

// The filler comes from the system's random source: two lines of one key share only what the
// key and mask fix, so one line does not predict the next.
TEST(KeyLine, FillerDiffersBetweenLinesOfOneKey) {
  const std::string a = qx::EncodeKeyString(4711);
  const std::string b = qx::EncodeKeyString(4711);
  EXPECT_NE(a, b);
  EXPECT_EQ(qx::DecodeKeyString(a), 4711);
  EXPECT_EQ(qx::DecodeKeyString(b), 4711);
}

// Every single changed character fails: at a key or filler position the checksum no longer
// matches; at a checksum position the number no longer matches (or is no upper-case digit).
TEST(KeyLine, AnySingleChangedCharacterFails) {
  for (int32_t key : {0, 1, 2147483647, 987654321}) {
    const std::string line = qx::EncodeKeyString(key);
    for (size_t pos = 0; pos < line.size(); ++pos) {
      for (int c = 1; c < 256; ++c) {
        if (static_cast<char>(c) == line[pos]) continue;
        std::string changed = line;
        changed[pos] = static_cast<char>(c);
        int32_t decoded = 0;
        TKeyLineStatus status = qx::DecodeKeyLine(changed, qx::kDefaultKeyMask, decoded);
        ASSERT_NE(status, TKeyLineStatus::Ok) << "position " << pos << " char " << c;
      }
    }
  }
}

TEST(KeyLine, DecodeKeyStringFailureForms) {
  const std::string line = qx::EncodeKeyString(2024);
  const TKeyLineLayout layout = TKeyLineLayout::FromMask(qx::kDefaultKeyMask);
  // A changed filler or key digit: checksum mismatch, which reads as key 0.
  std::string changed = line;
  size_t key0 = layout.KeyPositions[0];
  changed[key0] = changed[key0] == '0' ? '1' : '0';
  EXPECT_EQ(qx::DecodeKeyString(changed), 0);
  // A lower-case checksum digit is no digit of the format.
  std::string lower = line;
  size_t sum0 = layout.ChecksumPositions[3];
  lower[sum0] = 'g';
  EXPECT_THROW(qx::DecodeKeyString(lower), qx::EKeyLine);
  EXPECT_THROW(qx::DecodeKeyString(line.substr(0, 39)), qx::EKeyLine);
  EXPECT_THROW(qx::DecodeKeyString(line + "0"), qx::EKeyLine);
  int32_t k = 0;
  EXPECT_EQ(qx::DecodeKeyLine(line.substr(1), qx::kDefaultKeyMask, k), TKeyLineStatus::WrongLength);
}

// A key digit that is no hexadecimal digit but keeps the checksum intact (the difference moved
// into a filler position) is reported as such, not as a wrong checksum.
TEST(KeyLine, NonHexKeyDigitWithMatchingChecksum) {
  const TKeyLineLayout layout = TKeyLineLayout::FromMask(qx::kDefaultKeyMask);
  std::string line = qx::EncodeKeyString(77);
  std::set<size_t> fixed(layout.KeyPositions.begin(), layout.KeyPositions.end());
  fixed.insert(layout.ChecksumPositions.begin(), layout.ChecksumPositions.end());
  size_t filler = 0;
  while (fixed.count(filler)) ++filler;
  size_t keyPos = layout.KeyPositions[2];
  // Raise the key character to 'G' and lower the filler by the same amount.
  int delta = 'G' - line[keyPos];
  line[keyPos] = 'G';
  line[filler] = static_cast<char>(line[filler] - delta);
  int32_t k = 0;
  EXPECT_EQ(qx::DecodeKeyLine(line, qx::kDefaultKeyMask, k), TKeyLineStatus::NotHexadecimal);
}

// Lines written for the built-in mask must stay readable by every later server: a line made by
// an earlier build is pinned here.
TEST(KeyLine, PinnedLineOfTheDefaultMask) {
  EXPECT_EQ(qx::DecodeKeyString("280C856D596E0C35E30DC571768A41F6302B86D2"), 1234567890);
}

TEST(KeyLine, LineOfOneMaskIsNotReadWithAnother) {
  const std::string line = qx::EncodeKeyString(123456, 0x11111111u);
  int32_t k = 0;
  EXPECT_NE(qx::DecodeKeyLine(line, 0x22222222u, k), TKeyLineStatus::Ok);
}

TEST(KeyLine, ParseKeyMask) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t mask;
  } cases[] = {
      {"", true, qx::kDefaultKeyMask},      {"   ", true, qx::kDefaultKeyMask}, {"0", true, 0},
      {"FFFFFFFF", true, 0xFFFFFFFFu},      {"deadBEEF", true, 0xDEADBEEFu},     {" 1a2b ", true, 0x1A2Bu},
      {"123456789", false, 0},              {"0x12", false, 0},                  {"12G4", false, 0},
      {"-1", false, 0},                     {"12 34", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t mask = 0xA5A5A5A5u;
    EXPECT_EQ(qx::ParseKeyMask(c.text, mask), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(mask, c.mask) << "'" << c.text << "'";
    }
  }
}

TEST(KeyLine, RandomKeyStaysInRange) {
  std::set<int32_t> seen;
  for (int i = 0; i < 1000; ++i) {
    int32_t k = qx::RandomKey();
    ASSERT_GE(k, 0);
    ASSERT_LE(k, 2147483646);
    seen.insert(k);
  }
  EXPECT_GT(seen.size(), 990u);
}

}  // namespace
