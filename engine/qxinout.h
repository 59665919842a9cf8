// Keyed coders of the network files, the paged file reader and small text helpers.
//
// Keyed files are obfuscation against casual copying, not cryptographic protection: the key has
// 31 bits and the keystream is a linear congruential generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/qxplatform.h"

namespace qx {

// Sequential keystream: every coded value XORs the low bits of the state, then advances it.
// The generator is state := (state * Multiplier + Increment) mod Modulus, computed in unsigned
// 64-bit arithmetic with a truncating remainder. The modulus is a safe prime just below 2^41 and
// the multiplier a primitive root of it below 2^21, so the product never wraps; the increment
// equals the modulus, which makes each step a pure multiplication modulo a prime: a state in
// 1..Modulus-1 never reaches 0 (which would stop the coding for the rest of a file).
// These values are part of the network format: changing them orphans every keyed network.
class T32EnCoder {
 public:
  static constexpr int64_t Multiplier = 1000003;
  static constexpr int64_t Modulus = 2199023253587;  // 2^41 - 1965, (Modulus - 1) / 2 prime
  static constexpr int64_t Increment = Modulus;
  static constexpr int64_t StartThreshold = int64_t(1) << 40;

  // `key` is the network's EncryptionKey sign-extended; 0 means no coding. A negative key (or one
  // at or above the modulus) throws std::invalid_argument.
  explicit T32EnCoder(int64_t key);

  void Reset() { state_ = start_; }
  int32_t Code32(int32_t value) {
    if (state_ == 0) return value;
    int32_t r = value ^ static_cast<int32_t>(static_cast<uint32_t>(state_));
    NextState();
    return r;
  }
  int32_t Code16(int32_t value) {
    if (state_ == 0) return value;
    int32_t r = value ^ static_cast<int32_t>(static_cast<uint32_t>(state_) & 0xFFFFu);
    NextState();
    return r;
  }
  int32_t Code8(int32_t value) {
    if (state_ == 0) return value;
    int32_t r = value ^ static_cast<int32_t>(static_cast<uint32_t>(state_) & 0xFFu);
    NextState();
    return r;
  }
  float DecodeSingle(int32_t value) {
    int32_t bits = Code32(value);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  double DecodeDouble(double value);

  // Codes `count` consecutive 32-bit words in place, one step each, as repeated Code32 calls
  // would. Doubles stored as little-endian low/high word pairs code the same way.
  void CodeBlock32(void* words, size_t count);
  // The same for 16-bit words (Code16 each) and bytes (Code8 each).
  void CodeBlock16(void* words, size_t count);
  void CodeBlock8(void* bytes, size_t count);

  // Advances the state by `steps` steps at once (as that many coded values would).
  void Skip(uint64_t steps);

  int64_t State() const { return state_; }
  int64_t StartState() const { return start_; }
  bool Active() const { return state_ != 0; }

  static int64_t Step(int64_t state) {
    return static_cast<int64_t>(static_cast<uint64_t>(state) * static_cast<uint64_t>(Multiplier) +
                                static_cast<uint64_t>(Increment)) %
           Modulus;
  }

 private:
  void NextState() { state_ = Step(state_); }
  int64_t state_ = 0;
  int64_t start_ = 0;
};

// Position-keyed coder: value XOR table[(key + position) and 1023]; no state.
class T32EnCoderArray {
 public:
  explicit T32EnCoderArray(int64_t key) : key_(key) {}
  int32_t Code(int32_t value, int32_t position) const {
    if (key_ == 0) return value;
    return value ^ static_cast<int32_t>(Table()[static_cast<size_t>((key_ + static_cast<int64_t>(position)) & 1023)]);
  }
  double DecodeDouble(int32_t position, double value) const;
  // Codes `count` 32-bit words in place, the first at `position`.
  void CodeBlock(void* words, size_t count, int64_t position) const;
  int64_t Key() const { return key_; }

  // The 1024 words of the format's position table.
  static const uint32_t* Table();

 private:
  int64_t key_;
};

// Random-access reader that keeps one 8192-byte page of a file in memory. Reads past the end of
// the file return zeros.
class TFileStreamBuffer {
 public:
  static constexpr int64_t PageSize = 8192;
  // Opens `fileName` read-only; throws qx::EStreamError when it cannot be opened.
  TFileStreamBuffer(const std::string& fileName, uint16_t mode = 0);

  int32_t ReadByte(void* buffer) { return ReadCount(buffer, 1); }
  int32_t ReadWord(void* buffer) { return ReadCount(buffer, 2); }
  int32_t ReadInteger(void* buffer) { return ReadCount(buffer, 4); }
  int32_t ReadDouble(void* buffer) { return ReadCount(buffer, 8); }
  int64_t Seek(int64_t offset, uint8_t origin);
  int64_t Size() const { return size_; }
  int64_t Position() const { return position_; }
  int64_t CurrentPage() const { return currentPage_; }
  // The coordinate-system text of node.bin: length byte at offset 4, then up to 239 characters.
  void ReadHeaderText(std::string& text);

 private:
  int32_t ReadCount(void* buffer, int32_t count);
  int64_t LoadPage(int32_t count);

  platform::ReadFile file_;
  unsigned char page_[PageSize];
  int64_t pageOffset_ = 0;  // offset inside the page for the read in progress
  int64_t position_ = 0;
  int64_t size_ = 0;
  int64_t currentPage_ = -1;
};

// A file or stream could not be opened or read.
class EStreamError : public std::exception {
 public:
  explicit EStreamError(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

// "07" for 7, "10" for 10, "00" for 0.
std::string TwoDigitStr(int32_t number);

}  // namespace qx
