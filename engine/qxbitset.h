// A fixed-size set of bits numbered from 0, one bit per element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

class TBitSet {
 public:
  // Room for bits 0..bits-1, all clear.
  void Resize(size_t bits) {
    words_.assign((bits + 63) / 64, 0);
    bits_ = bits;
  }
  // Room for bits 0..bits-1; bits below both sizes keep their value, new ones are clear.
  void ResizeKeep(size_t bits) {
    words_.resize((bits + 63) / 64, 0);
    if (bits % 64 != 0 && !words_.empty()) words_.back() &= (uint64_t(1) << (bits % 64)) - 1;
    bits_ = bits;
  }
  void Free() {
    std::vector<uint64_t>().swap(words_);
    bits_ = 0;
  }
  size_t Size() const { return bits_; }
  bool Empty() const { return bits_ == 0; }
  // Bits outside the set read as clear and are never written.
  bool Get(int64_t i) const {
    return i >= 0 && static_cast<uint64_t>(i) < bits_ && ((words_[static_cast<size_t>(i) >> 6] >> (i & 63)) & 1);
  }
  void Set(int64_t i) {
    if (i >= 0 && static_cast<uint64_t>(i) < bits_) words_[static_cast<size_t>(i) >> 6] |= uint64_t(1) << (i & 63);
  }
  void Reset(int64_t i) {
    if (i >= 0 && static_cast<uint64_t>(i) < bits_) words_[static_cast<size_t>(i) >> 6] &= ~(uint64_t(1) << (i & 63));
  }
  // No bit set.
  bool None() const {
    for (uint64_t w : words_)
      if (w != 0) return false;
    return true;
  }
  // Raw words for the search loops (bit i is bit i % 64 of word i / 64); callers stay below Size().
  const uint64_t* Words() const { return words_.data(); }
  uint64_t MemoryBytes() const { return words_.capacity() * sizeof(uint64_t); }

 private:
  std::vector<uint64_t> words_;
  size_t bits_ = 0;
};

}  // namespace qx
