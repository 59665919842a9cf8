/*
 * Turns a 32-bit key into a 40-character line and back. The mask does two jobs: it is XORed onto
 * the key, and it seeds the shuffle that picks the twelve positions for key and checksum digits,
 * so both directions rebuild the same layout from the mask alone. Encoding fills the line with
 * random digits, overwrites the key digits and writes the checksum last, because the sum covers
 * the finished rest of the line. Decoding tests length, then checksum, then key digits, and hands
 * out a key only when all three pass.
 */
#include "common/qxkeyline.h"

#include "common/platform/qxplatform.h"
#include "common/qxmix.h"

namespace qx {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Gives -1 for lower-case letters too: key lines are strict about case, while ParseKeyMask folds
// its text to upper case before calling.
int UpperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void FillRandom(void* buffer, size_t count) {
  if (!platform::SystemRandom(buffer, count))
    throw std::runtime_error("The operating system's random source is not available.");
}

// Adds the byte values of the 36 characters outside the checksum positions. The sum is at most 36
// * 255 = 9180 (0x23DC), so four hexadecimal digits hold it without loss.
uint32_t Checksum(std::string_view text, const TKeyLineLayout& layout) {
  uint32_t sum = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    bool isChecksum = false;
    for (uint8_t p : layout.ChecksumPositions) isChecksum |= (p == i);
    if (!isChecksum) sum += static_cast<unsigned char>(text[i]);
  }
  return sum;
}

}  // namespace

TKeyLineLayout TKeyLineLayout::FromMask(uint32_t mask) {
  TKeyLineLayout layout;
  layout.Mask = mask;
  std::array<uint8_t, kKeyLineLength> order{};
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint8_t>(i);
  // The seed constant and the order of the draws are part of the line format: a change to either
  // moves the digits, and lines already handed out no longer decode.
  TSplitMix64 mix{0x4B65794C696E6500ull ^ mask};
  // Fisher-Yates over all 40 positions; only the first twelve are used.
  for (size_t i = order.size() - 1; i > 0; --i) {
    size_t j = static_cast<size_t>(mix.Next() % (i + 1));
    std::swap(order[i], order[j]);
  }
  for (size_t i = 0; i < 8; ++i) layout.KeyPositions[i] = order[i];
  for (size_t i = 0; i < 4; ++i) layout.ChecksumPositions[i] = order[8 + i];
  return layout;
}

bool ParseKeyMask(std::string_view text, uint32_t& mask) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) {
    mask = kDefaultKeyMask;
    return true;
  }
  // Eight digits fill the 32 bits exactly; a ninth would shift the first one out.
  if (text.size() > 8) return false;
  uint32_t value = 0;
  for (char c : text) {
    int v = UpperHexValue(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
    if (v < 0) return false;
    value = (value << 4) | static_cast<uint32_t>(v);
  }
  mask = value;
  return true;
}

std::string EncodeKeyString(int32_t key, uint32_t keyMask) {
  const TKeyLineLayout layout = TKeyLineLayout::FromMask(keyMask);
  std::array<uint8_t, kKeyLineLength> noise{};
  FillRandom(noise.data(), noise.size());
  std::string text(kKeyLineLength, '0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = kHexDigits[noise[i] & 15];
  const uint32_t masked = static_cast<uint32_t>(key) ^ keyMask;
  // The top digit goes first: i = 0 shifts by 28, i = 7 by 0.
  for (size_t i = 0; i < 8; ++i) text[layout.KeyPositions[i]] = kHexDigits[(masked >> (28 - 4 * i)) & 15];
  const uint32_t sum = Checksum(text, layout);
  for (size_t i = 0; i < 4; ++i) text[layout.ChecksumPositions[i]] = kHexDigits[(sum >> (12 - 4 * i)) & 15];
  return text;
}

TKeyLineStatus DecodeKeyLine(std::string_view text, uint32_t keyMask, int32_t& key) {
  if (text.size() != kKeyLineLength) return TKeyLineStatus::WrongLength;
  const TKeyLineLayout layout = TKeyLineLayout::FromMask(keyMask);
  uint32_t stored = 0;
  for (uint8_t p : layout.ChecksumPositions) {
    int v = UpperHexValue(text[p]);
    if (v < 0) return TKeyLineStatus::NotHexadecimal;
    stored = (stored << 4) | static_cast<uint32_t>(v);
  }
  if (stored != Checksum(text, layout)) return TKeyLineStatus::ChecksumMismatch;
  uint32_t masked = 0;
  for (uint8_t p : layout.KeyPositions) {
    int v = UpperHexValue(text[p]);
    if (v < 0) return TKeyLineStatus::NotHexadecimal;
    masked = (masked << 4) | static_cast<uint32_t>(v);
  }
  key = static_cast<int32_t>(masked ^ keyMask);
  return TKeyLineStatus::Ok;
}

const char* KeyLineStatusText(TKeyLineStatus status) {
  switch (status) {
    case TKeyLineStatus::Ok:
      return "valid";
    case TKeyLineStatus::WrongLength:
      return "is not 40 characters long";
    case TKeyLineStatus::ChecksumMismatch:
      return "fails its checksum";
    case TKeyLineStatus::NotHexadecimal:
      return "holds key or checksum digits that are not upper-case hexadecimal digits";
  }
  return "unknown";
}

int32_t DecodeKeyString(std::string_view text, uint32_t keyMask) {
  int32_t key = 0;
  TKeyLineStatus status = DecodeKeyLine(text, keyMask, key);
  switch (status) {
    case TKeyLineStatus::Ok:
      return key;
    case TKeyLineStatus::ChecksumMismatch:
      return 0;
    default:
      throw EKeyLine(std::string("The key line ") + KeyLineStatusText(status) + ".");
  }
}

int32_t RandomKey() {
  // Rejection keeps the draw uniform over the 2147483647 keys 0 .. 2147483646.
  constexpr uint32_t kRange = 2147483647u;
  // Works out to 2 * 2147483647 = 4294967294, so only the two highest draws are repeated and each
  // key comes from exactly two values of r.
  constexpr uint32_t kLimit = (0xFFFFFFFFu / kRange) * kRange;
  for (;;) {
    uint32_t r = 0;
    FillRandom(&r, sizeof r);
    if (r < kLimit) return static_cast<int32_t>(r % kRange);
  }
}

}  // namespace qx
