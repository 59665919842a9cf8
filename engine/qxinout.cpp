#include "engine/qxinout.h"

#include <array>
#include <stdexcept>

#include "common/qxmix.h"

namespace qx {

// ---------------------------------------------------------------- T32EnCoder

T32EnCoder::T32EnCoder(int64_t key) {
  if (key < 0 || key >= Modulus) throw std::invalid_argument("encryption key out of range");
  state_ = key;
  if (state_ != 0) {
    // Every state in 1..Modulus-1 lies on one cycle through all of them (the multiplier is a
    // primitive root), so this loop ends; in practice after a few steps.
    while (state_ < StartThreshold) NextState();
  }
  start_ = state_;
}

double T32EnCoder::DecodeDouble(double value) {
  if (state_ == 0) return value;
  uint32_t w[2];
  std::memcpy(w, &value, 8);
  w[0] = static_cast<uint32_t>(Code32(static_cast<int32_t>(w[0])));
  w[1] = static_cast<uint32_t>(Code32(static_cast<int32_t>(w[1])));
  double r;
  std::memcpy(&r, w, 8);
  return r;
}

void T32EnCoder::CodeBlock32(void* words, size_t count) {
  if (state_ == 0) return;
  auto* p = static_cast<unsigned char*>(words);
  int64_t s = state_;
  for (size_t i = 0; i < count; ++i) {
    uint32_t w;
    std::memcpy(&w, p + 4 * i, 4);
    w ^= static_cast<uint32_t>(s);
    std::memcpy(p + 4 * i, &w, 4);
    s = Step(s);
  }
  state_ = s;
}

void T32EnCoder::CodeBlock16(void* words, size_t count) {
  if (state_ == 0) return;
  auto* p = static_cast<unsigned char*>(words);
  int64_t s = state_;
  for (size_t i = 0; i < count; ++i) {
    uint16_t w;
    std::memcpy(&w, p + 2 * i, 2);
    w ^= static_cast<uint16_t>(s);
    std::memcpy(p + 2 * i, &w, 2);
    s = Step(s);
  }
  state_ = s;
}

void T32EnCoder::CodeBlock8(void* bytes, size_t count) {
  if (state_ == 0) return;
  auto* p = static_cast<unsigned char*>(bytes);
  int64_t s = state_;
  for (size_t i = 0; i < count; ++i) {
    p[i] ^= static_cast<unsigned char>(s);
    s = Step(s);
  }
  state_ = s;
}

void T32EnCoder::Skip(uint64_t steps) {
  if (state_ == 0) return;
  // Each step multiplies by the multiplier modulo the prime modulus, so n steps multiply by its
  // n-th power.
  using u128 = unsigned __int128;
  const uint64_t p = static_cast<uint64_t>(Modulus);
  uint64_t result = static_cast<uint64_t>(state_), base = static_cast<uint64_t>(Multiplier);
  while (steps) {
    if (steps & 1) result = static_cast<uint64_t>(static_cast<u128>(result) * base % p);
    base = static_cast<uint64_t>(static_cast<u128>(base) * base % p);
    steps >>= 1;
  }
  state_ = static_cast<int64_t>(result);
}

// ---------------------------------------------------------------- T32EnCoderArray

namespace {
// The mixer over a fixed seed: a reproducible table without a 1024-word literal.
constexpr std::array<uint32_t, 1024> MakeTable() {
  std::array<uint32_t, 1024> t{};
  qx::TSplitMix64 mix{0x51C0A7E3D2B19F4DULL};
  for (auto& v : t) v = static_cast<uint32_t>(mix.Next() >> 16);
  return t;
}
constexpr std::array<uint32_t, 1024> kTable = MakeTable();
}  // namespace

const uint32_t* T32EnCoderArray::Table() { return kTable.data(); }

double T32EnCoderArray::DecodeDouble(int32_t position, double value) const {
  if (key_ == 0) return value;
  uint32_t w[2];
  std::memcpy(w, &value, 8);
  w[0] = static_cast<uint32_t>(Code(static_cast<int32_t>(w[0]), position));
  w[1] = static_cast<uint32_t>(Code(static_cast<int32_t>(w[1]), position + 1));
  double r;
  std::memcpy(&r, w, 8);
  return r;
}

void T32EnCoderArray::CodeBlock(void* words, size_t count, int64_t position) const {
  if (key_ == 0) return;
  auto* p = static_cast<unsigned char*>(words);
  for (size_t i = 0; i < count; ++i) {
    uint32_t w;
    std::memcpy(&w, p + 4 * i, 4);
    w ^= kTable[static_cast<size_t>((key_ + position + static_cast<int64_t>(i)) & 1023)];
    std::memcpy(p + 4 * i, &w, 4);
  }
}

// ---------------------------------------------------------------- TFileStreamBuffer

TFileStreamBuffer::TFileStreamBuffer(const std::string& fileName, uint16_t /*mode*/) {
  if (!file_.Open(fileName)) throw EStreamError("Cannot open file \"" + fileName + "\". " + file_.Error());
  size_ = file_.Size();
  if (size_ < 0) throw EStreamError("Cannot read the size of \"" + fileName + "\"");
  std::memset(page_, 0, sizeof page_);
}

int64_t TFileStreamBuffer::Seek(int64_t offset, uint8_t origin) {
  switch (origin) {
    case 0:
      position_ = offset;
      break;
    case 1:
      position_ += offset;
      break;
    case 2:
      position_ = size_ + offset;
      break;
    default:
      break;
  }
  return position_;
}

int64_t TFileStreamBuffer::LoadPage(int32_t count) {
  int64_t page = position_ >= 0 ? position_ / PageSize : -1;
  if (page != currentPage_) {
    int64_t got = page >= 0 ? file_.ReadAt(page * PageSize, page_, PageSize) : 0;
    if (got < 0) throw EStreamError("Read error: " + file_.Error());
    // Past the end of the file the page reads as zeros, never as older bytes.
    if (got < PageSize) std::memset(page_ + got, 0, static_cast<size_t>(PageSize - got));
    currentPage_ = page;
  }
  pageOffset_ = position_ >= 0 ? position_ % PageSize : 0;
  position_ += count;
  return position_;
}

int32_t TFileStreamBuffer::ReadCount(void* buffer, int32_t count) {
  LoadPage(count);
  // No reader of the network folder issues a read that crosses a page end; should one do so, the
  // part past the page reads as zeros rather than from outside the buffer.
  int64_t avail = PageSize - pageOffset_;
  int32_t n = static_cast<int32_t>(std::min<int64_t>(count, avail));
  std::memcpy(buffer, page_ + pageOffset_, static_cast<size_t>(n));
  if (n < count) std::memset(static_cast<unsigned char*>(buffer) + n, 0, static_cast<size_t>(count - n));
  return count;
}

void TFileStreamBuffer::ReadHeaderText(std::string& text) {
  Seek(4, 0);
  uint8_t len = 0;
  ReadByte(&len);
  char chars[239];
  for (char& c : chars) ReadByte(&c);
  size_t n = len > 239 ? 239 : len;
  text.assign(chars, n);
}

// ---------------------------------------------------------------- TwoDigitStr

std::string TwoDigitStr(int32_t number) {
  if (number > 9) return std::to_string(number);
  return "0" + std::to_string(number);
}

}  // namespace qx
