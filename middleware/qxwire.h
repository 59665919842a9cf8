// The wire format: values as MessagePack with their widths kept, and length-prefixed frames with
// an optional CRC-32 of the payload. docs/protocol.md describes the same format for implementers
// of clients in other languages.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "middleware/qxmwerrors.h"
#include "middleware/qxvariant.h"

namespace qx::mw {

// What a peer may make us allocate or recurse into.
struct TWireLimits {
  uint32_t maxFrameSize = 64u * 1024 * 1024;  // payload bytes of one frame
  uint32_t maxDepth = 64;                     // nesting of arrays, the message's own array counted
};

constexpr uint32_t kFrameCrcFlag = 0x80000000u;
constexpr uint32_t kFrameLengthMask = 0x7FFFFFFFu;
constexpr uint32_t kMaxFrameSizeLimit = kFrameLengthMask;

// MessagePack extension types of the protocol.
constexpr int8_t kExtEmpty = 1;     // no payload
constexpr int8_t kExtDateTime = 2;  // 8 bytes: IEEE double, big-endian, days since 1899-12-30

// Appends the MessagePack form of `value` to `out`. Raises EProtocolError when the value nests
// deeper than `maxDepth` or holds a string or byte array beyond 4 GiB.
void EncodeValue(const TVariant& value, std::string& out, uint32_t maxDepth = TWireLimits{}.maxDepth);

// Decodes exactly one value that fills `size` bytes. Raises EProtocolError on anything else:
// truncated or trailing data, maps, unknown extension types, the reserved byte 0xc1, nesting
// deeper than `maxDepth`, lengths beyond the data.
TVariant DecodeValue(const uint8_t* data, size_t size, uint32_t maxDepth = TWireLimits{}.maxDepth);

// A whole frame: the 4-byte header, the CRC when asked for, the payload.
std::string MakeFrame(const std::string& payload, bool withCrc);
// The payload of a message, raising EProtocolError (or ResultTooLarge through
// EMiddlewareError) when it breaks the limits.
std::string EncodeMessage(const TVariant& message, const TWireLimits& limits);

struct TFrameHeader {
  bool hasCrc = false;
  uint32_t length = 0;
};
// Reads the first 4 bytes of a frame; raises EProtocolError when the length exceeds the limit.
TFrameHeader ParseFrameHeader(const uint8_t header[4], const TWireLimits& limits);

uint32_t Crc32(const void* data, size_t size);
void PutUInt32BE(uint8_t* p, uint32_t v);
uint32_t GetUInt32BE(const uint8_t* p);

// Reads a stream in exact pieces through a small buffer, so that a frame's header, CRC and payload
// usually arrive with one system call. `readSome(p, n)` reads at least one byte and at most n, and
// returns 0 when the stream has ended. Both ends of a connection read their frames through it.
class TReadAhead {
 public:
  static constexpr size_t kSize = 64 * 1024;

  // Exactly `n` bytes; false when the stream ended first.
  template <typename ReadSome>
  bool ReadExact(uint8_t* p, size_t n, ReadSome&& readSome) {
    const size_t take = std::min(end_ - pos_, n);
    if (take > 0) std::memcpy(p, buffer_.data() + pos_, take);
    pos_ += take;
    p += take;
    n -= take;
    if (n == 0) return true;
    // The buffer is used up from here on.
    pos_ = end_ = 0;
    if (n >= kSize) {
      // A large remainder goes straight to its destination.
      while (n > 0) {
        size_t k = readSome(p, n);
        if (k == 0) return false;
        p += k;
        n -= k;
      }
      return true;
    }
    // Sized once: growing it again for every read would clear the whole buffer each time.
    if (buffer_.empty()) buffer_.resize(kSize);
    size_t got = 0;
    while (got < n) {
      size_t k = readSome(buffer_.data() + got, kSize - got);
      if (k == 0) return false;
      got += k;
    }
    std::memcpy(p, buffer_.data(), n);
    pos_ = n;
    end_ = got;
    return true;
  }

  // Forgets what was read ahead (the connection was closed).
  void Clear() { pos_ = end_ = 0; }
  // Bytes read ahead and not yet taken.
  size_t Buffered() const { return end_ - pos_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0, end_ = 0;
};

// Decodes one complete frame held in memory (header, CRC, payload and nothing else); used by the
// fuzzer and the tests. `requireCrc` refuses frames without a CRC.
TVariant DecodeFrame(const uint8_t* data, size_t size, const TWireLimits& limits, bool requireCrc);

}  // namespace qx::mw
