// Keyed coders of the network files, the paged file reader and small text helpers.
//
// Keyed files are obfuscation against casual copying, not cryptographic protection: the key has
// 31 bits and the keystream is a linear congruential generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/platform/qxplatform.h"
#include "engine/qxbigvector.h"
#include "gis/qxsegments.h"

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

// 32-bit words of a network file written in sequence: buffered, coded with the file's keystream
// (written as they are without a coder) and handed to the file's writer in blocks.
class TCodedWordWriter {
 public:
  using Sink = std::function<void(const void* data, size_t bytes)>;
  void Start(T32EnCoder* coder, Sink sink) {
    coder_ = coder;
    sink_ = std::move(sink);
    buf_.clear();
    buf_.reserve(kWords);
  }
  void Put(uint32_t w) {
    buf_.push_back(w);
    if (buf_.size() == kWords) Flush();
  }
  void PutDouble(double d) {
    uint32_t w[2];
    std::memcpy(w, &d, 8);
    Put(w[0]);
    Put(w[1]);
  }
  void Flush() {
    if (buf_.empty()) return;
    if (coder_) coder_->CodeBlock32(buf_.data(), buf_.size());
    sink_(buf_.data(), 4 * buf_.size());
    buf_.clear();
  }

 private:
  static constexpr size_t kWords = size_t(1) << 16;
  T32EnCoder* coder_ = nullptr;
  Sink sink_;
  std::vector<uint32_t> buf_;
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

// Reader of the link shapes (coord3.bin): the inner vertices of every link, held in memory
// (cached) or read per link with positional reads. The offset table is held in memory in both
// modes, checked once when the file is opened. Every read is independent, so any number of
// threads may read at once.
class TCoord3Read {
 public:
  explicit TCoord3Read(int32_t key = 0) : coder_(key) {}
  TCoord3Read(const TCoord3Read&) = delete;
  TCoord3Read& operator=(const TCoord3Read&) = delete;
  // The key of the next Open (the network's EncryptionKey).
  void SetKey(int32_t key) { coder_ = T32EnCoderArray(key); }

  // Opens Directory + "coord3.bin" of a network of `linkCount` links. A missing or unopenable
  // file leaves the reader closed with result 0; a file that disagrees with the format or the
  // network leaves it closed with err::LoadFailed (err::OutOfMemory out of memory).
  int32_t Open(const std::string& directory, bool cached, int64_t linkCount);
  void Close();
  int32_t IsOpen() const { return open_ ? 1 : 0; }
  bool Cached() const { return cached_; }
  int32_t LinkCount() const { return open_ ? linkCount_ : 0; }

  // Inner points of a link at indices 1..n of `segments`, whose Count becomes n + 1 (indices 0 and
  // n + 1 are left for the end nodes). err::NoCoord3 when not open or the link is outside
  // 1..LinkCount; err::FileError on a read error, err::General for a stored value that is not a
  // finite number; 0.
  int32_t GetPoints(int32_t link, TSegments& segments) const;
  // The inner point next to the from end (first) or the to end. err::NotLoaded when not open or the
  // link is outside 1..LinkCount; -1 when the link has no inner points; err::FileError,
  // err::General as above; 0.
  int32_t GetEndPoint(int32_t link, bool first, double& x, double& y) const;
  // Number of inner points of a link (0 when not open or out of range).
  int32_t PointCount(int32_t link) const;
  // The inner points as x, y pairs: a view into the cache, or read into `buffer`. Returns the
  // number of points, or err::FileError / err::General as above. The link must be in range.
  int32_t InnerPoints(int32_t link, const double*& xy, std::vector<double>& buffer) const;

  // Bytes held in memory.
  uint64_t MemoryBytes() const;

 private:
  int32_t ReadPoints(int64_t first, int64_t count, void* xy) const;

  T32EnCoderArray coder_;
  bool open_ = false;
  bool cached_ = false;
  int32_t linkCount_ = 0;
  BigVector<uint32_t> start_;  // [0..L]: index of the first inner point of link k + 1; [L] = total
  BigVector<double> points_;   // cached: x, y of every inner point, decoded
  platform::ReadFile file_;    // uncached
};

// One road-name pair (roadnumberNN.bin, roadnameNN.bin): the name number of every link in
// memory, the names in memory (cached) or read with positional reads. Any number of threads may
// read names at once.
class TRoadFile {
 public:
  TRoadFile() = default;
  TRoadFile(const TRoadFile&) = delete;
  TRoadFile& operator=(const TRoadFile&) = delete;

  // 0; err::LoadFailed when a file of the pair is missing, cannot be read or holds no valid names
  // table; err::RecordCount when the number file's record count is not `linkCount`;
  // err::OutOfMemory out of memory.
  int32_t Open(const std::string& directory, bool cached, int32_t linkCount, int32_t number, int32_t key);
  void Close();
  bool IsOpen() const { return open_; }

  // Name number of a link (1-based); 0 when out of range.
  int32_t GetNumber(int32_t link) const;
  void GetName(int32_t link, std::string& name) const;
  // Name of number n (1..M), up to its first zero byte; empty for any other n or a read error.
  void GetNameByNumber(int32_t n, std::string& name) const;
  int32_t RecordSize() const { return R_; }
  int32_t NameCount() const { return M_; }
  uint64_t MemoryBytes() const { return numbers_.capacity() * 4 + names_.capacity(); }

 private:
  bool open_ = false;
  bool cached_ = false;
  int32_t count_ = 0;
  int32_t M_ = 0;
  int32_t R_ = 0;
  BigVector<int32_t> numbers_;
  std::vector<char> names_;  // cached: the whole name file
  platform::ReadFile file_;  // uncached
};

}  // namespace qx
