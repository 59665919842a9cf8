// The key line: the 40-character text that carries a network's encryption key from the builder
// (which shows it after an encrypted build) to the server's ini file ("Key=" in a network
// section). The key travels masked and guarded by a checksum, so a mistyped line is caught
// instead of silently loading a network with the wrong key.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qx {

// Mask that hides the key digits, used when no "KeyMask" setting is given. The mask also fixes
// where the key and checksum digits stand in the line, so servers and builders that share a
// setting read each other's lines and nobody else's.
constexpr uint32_t kDefaultKeyMask = 0x5C3A91E7u;

constexpr size_t kKeyLineLength = 40;

// Where the eight key digits (most significant first) and the four checksum digits (most
// significant first) stand in a key line of a given mask; 0-based positions, all twelve distinct.
struct TKeyLineLayout {
  uint32_t Mask = kDefaultKeyMask;
  std::array<uint8_t, 8> KeyPositions{};
  std::array<uint8_t, 4> ChecksumPositions{};

  static TKeyLineLayout FromMask(uint32_t mask);
};

// Reads the text of a "KeyMask" setting: one to eight hexadecimal digits (either case), blanks
// around them allowed. A blank text gives kDefaultKeyMask. False for anything else.
bool ParseKeyMask(std::string_view text, uint32_t& mask);

// The key line of `key`: filler digits from the operating system's random source, the masked
// key digits and the checksum. Two lines of one key differ in their filler but decode alike.
// Throws std::runtime_error when the random source is unavailable.
std::string EncodeKeyString(int32_t key, uint32_t keyMask = kDefaultKeyMask);

enum class TKeyLineStatus {
  Ok,
  WrongLength,       // not exactly 40 characters
  ChecksumMismatch,  // the checksum digits do not match the rest of the line
  NotHexadecimal,    // a checksum or key digit is not an upper-case hexadecimal digit
};

// Decodes a key line without throwing; `key` is set only when the result is Ok.
TKeyLineStatus DecodeKeyLine(std::string_view text, uint32_t keyMask, int32_t& key);

// Predicate for a status, to follow "the key line" or "its Key" in messages ("fails its
// checksum"); it never contains the line itself.
const char* KeyLineStatusText(TKeyLineStatus status);

class EKeyLine : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The key of a 40-character key line, or 0 when its checksum does not match. Throws EKeyLine
// when the text is not 40 characters long or a checksum or key digit is not hexadecimal.
int32_t DecodeKeyString(std::string_view text, uint32_t keyMask = kDefaultKeyMask);

// A key for a new encrypted network, 0 .. 2147483646, drawn from the operating system's random
// source. Throws std::runtime_error when that source is unavailable.
int32_t RandomKey();

}  // namespace qx
