// The wire format: values as MessagePack with their widths kept, and length-prefixed frames with
// an optional CRC-32 of the payload. docs/protocol.md describes the same format for implementers
// of clients in other languages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qxmwerrors.h"
#include "qxvariant.h"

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

// Decodes one complete frame held in memory (header, CRC, payload and nothing else); used by the
// fuzzer and the tests. `requireCrc` refuses frames without a CRC.
TVariant DecodeFrame(const uint8_t* data, size_t size, const TWireLimits& limits, bool requireCrc);

}  // namespace qx::mw
