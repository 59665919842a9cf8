/*
 * Turns variants into MessagePack bytes and back, and wraps such bytes in length-prefixed frames.
 * Outgoing data runs through EncodeMessage, which encodes and checks the size, and then MakeFrame,
 * which adds the header and an optional CRC. Incoming data is checked from the outside in: header,
 * length, CRC, and only then the value itself. Both directions recurse through arrays with a depth
 * budget that drops by one per level, and no state survives between calls.
 */
#include "middleware/qxwire.h"

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <msgpack.hpp>

namespace qx::mw {

namespace {

// msgpack-cxx writes into any stream with write(); this one appends to a std::string.
struct TStringSink {
  // Held by reference, so the string must outlive the sink and the packer built on it.
  std::string& out;
  void write(const char* data, size_t size) { out.append(data, size); }
};

using TPacker = msgpack::packer<TStringSink>;

// The fixed-width pack calls keep the type of an integer visible on the wire: 5 is d0 05 as Int8,
// cc 05 as UInt8 and d2 00 00 00 05 as Int32. The shortest form, a single 05, would lose that
// difference.
void Pack(TPacker& pk, TStringSink& sink, const TVariant& v, uint32_t depthLeft) {
  switch (v.Type()) {
    // Empty and Null must stay apart after a round trip, so Empty travels as a zero-length
    // extension (c7 00 01) and Null as nil.
    case TVarType::Empty: pk.pack_ext(0, kExtEmpty); break;
    case TVarType::Null: pk.pack_nil(); break;
    case TVarType::Boolean:
      if (v.AsBoolean())
        pk.pack_true();
      else
        pk.pack_false();
      break;
    case TVarType::Int8: pk.pack_fix_int8(static_cast<int8_t>(v.AsInteger())); break;
    case TVarType::UInt8: pk.pack_fix_uint8(static_cast<uint8_t>(v.AsInteger())); break;
    case TVarType::Int32: pk.pack_fix_int32(v.AsInteger()); break;
    // msgpack-cxx writes integral floats as integers; the width of a value is part of it here,
    // so floats are always float 32 and float 64.
    case TVarType::Single: {
      float f = v.AsSingle();
      uint32_t bits;
      // Copying the bits and shifting them out from the top gives big-endian output on any host:
      // 1.0f has the bits 3f800000 and becomes ca 3f 80 00 00.
      std::memcpy(&bits, &f, 4);
      char b[5] = {static_cast<char>(0xca)};
      for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<char>(bits >> (24 - 8 * i));
      sink.write(b, 5);
      break;
    }
    case TVarType::Double: {
      double d = v.AsDouble();
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      char b[9] = {static_cast<char>(0xcb)};
      for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
      sink.write(b, 9);
      break;
    }
    // Same eight bytes as a Double, but inside an extension, since a plain float 64 would come
    // back as a Double.
    case TVarType::DateTime: {
      double d = v.AsDouble();
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      char be[8];
      for (int i = 0; i < 8; ++i) be[i] = static_cast<char>(bits >> (56 - 8 * i));
      pk.pack_ext(8, kExtDateTime);
      pk.pack_ext_body(be, 8);
      break;
    }
    case TVarType::String: {
      const std::string& s = v.StringRef();
      // MessagePack lengths have at most 32 bits; without this check the cast below would cut the
      // length and the reader would lose its place.
      if (s.size() > std::numeric_limits<uint32_t>::max()) throw EProtocolError("String too long to encode");
      pk.pack_str(static_cast<uint32_t>(s.size()));
      pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
      break;
    }
    case TVarType::Bytes: {
      const TBytes& b = v.BytesRef();
      if (b.size() > std::numeric_limits<uint32_t>::max()) throw EProtocolError("Byte array too long to encode");
      pk.pack_bin(static_cast<uint32_t>(b.size()));
      pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()));
      break;
    }
    case TVarType::Array: {
      // Tested before the elements, so even an empty array uses up a level. With a limit of 1 a
      // flat array passes and an array inside it throws.
      if (depthLeft == 0) throw EProtocolError("Value nests too deeply");
      const TVariantArray& a = v.ArrayRef();
      if (a.size() > std::numeric_limits<uint32_t>::max()) throw EProtocolError("Array too long to encode");
      pk.pack_array(static_cast<uint32_t>(a.size()));
      for (const TVariant& e : a) Pack(pk, sink, e, depthLeft - 1);
      break;
    }
  }
}

// Reads forward through a buffer it does not own, which must stay alive while decoding runs.
// Strings and byte arrays are built as copies, so the results do not point into the buffer. Each
// read checks the bytes left before moving p_, and a failure throws with the position somewhere
// inside the value.
class TDecoder {
 public:
  TDecoder(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  // The first byte selects the form. Small values and lengths sit in its low bits: 05 is the
  // Integer 5, ff is -1 through the int8_t cast, a3 starts a string of 3 bytes and 92 an array of
  // 2 elements.
  TVariant Value(uint32_t depthLeft) {
    uint8_t m = Byte();
    if (m <= 0x7f) return TVariant(static_cast<int32_t>(m));
    if (m >= 0xe0) return TVariant(static_cast<int32_t>(static_cast<int8_t>(m)));
    if ((m & 0xe0) == 0xa0) return Str(m & 0x1f);
    if ((m & 0xf0) == 0x90) return Array(m & 0x0f, depthLeft);
    if ((m & 0xf0) == 0x80) throw EProtocolError("Maps are not part of the protocol");
    switch (m) {
      case 0xc0: return TVariant::Null();
      case 0xc2: return TVariant(false);
      case 0xc3: return TVariant(true);
      case 0xc4: return Bin(Uint(1));
      case 0xc5: return Bin(Uint(2));
      case 0xc6: return Bin(Uint(4));
      // The length comes before the extension type here, so it is read first and Ext then takes
      // the type byte. The d4 to d8 forms imply their length and start at the type byte.
      case 0xc7: return Ext(Uint(1));
      case 0xc8: return Ext(Uint(2));
      case 0xc9: return Ext(Uint(4));
      case 0xca: {
        uint32_t bits = static_cast<uint32_t>(Uint(4));
        float f;
        std::memcpy(&f, &bits, 4);
        return TVariant(f);
      }
      case 0xcb: {
        uint64_t bits = Uint(8);
        double d;
        std::memcpy(&d, &bits, 8);
        return TVariant(d);
      }
      case 0xcc: return TVariant(static_cast<uint8_t>(Uint(1)));
      case 0xcd: return WideInt(static_cast<int64_t>(Uint(2)));
      case 0xce: return WideInt(static_cast<int64_t>(Uint(4)));
      case 0xcf: {
        uint64_t u = Uint(8);
        // Values above the int64_t range would turn negative in the cast below, so they go to
        // Double directly.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return TVariant(static_cast<double>(u));
        return WideInt(static_cast<int64_t>(u));
      }
      case 0xd0: return TVariant(static_cast<int8_t>(Uint(1)));
      // The int16_t cast restores the sign before widening: ff 00 is -256, not 65280.
      case 0xd1: return WideInt(static_cast<int16_t>(Uint(2)));
      case 0xd2: return TVariant(static_cast<int32_t>(static_cast<uint32_t>(Uint(4))));
      case 0xd3: return WideInt(static_cast<int64_t>(Uint(8)));
      case 0xd4: return Ext(1);
      case 0xd5: return Ext(2);
      case 0xd6: return Ext(4);
      case 0xd7: return Ext(8);
      case 0xd8: return Ext(16);
      case 0xd9: return Str(Uint(1));
      case 0xda: return Str(Uint(2));
      case 0xdb: return Str(Uint(4));
      case 0xdc: return Array(Uint(2), depthLeft);
      case 0xdd: return Array(Uint(4), depthLeft);
      case 0xde:
      case 0xdf: throw EProtocolError("Maps are not part of the protocol");
      default: throw EProtocolError("Reserved MessagePack type byte");
    }
  }

  bool AtEnd() const { return p_ == end_; }

 private:
  size_t Left() const { return static_cast<size_t>(end_ - p_); }

  uint8_t Byte() {
    if (p_ == end_) throw EProtocolError("Truncated value");
    return *p_++;
  }

  uint64_t Uint(int bytes) {
    if (Left() < static_cast<size_t>(bytes)) throw EProtocolError("Truncated value");
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | *p_++;
    return v;
  }

  const uint8_t* Take(uint64_t n) {
    // Comparing with the bytes left, rather than computing p_ + n first, keeps a huge length from
    // moving the pointer outside the buffer.
    if (n > Left()) throw EProtocolError("Length beyond the end of the frame");
    const uint8_t* s = p_;
    p_ += n;
    return s;
  }

  // Integers in widths the protocol does not send itself (from other encoders): an Integer when
  // they fit, a Double otherwise.
  static TVariant WideInt(int64_t v) {
    // Example: ce ff ff ff ff is 4294967295, above the int32_t maximum, and becomes a Double.
    // Beyond 2^53 a Double may round the integer.
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
      return TVariant(static_cast<int32_t>(v));
    return TVariant(static_cast<double>(v));
  }

  TVariant Str(uint64_t n) {
    const uint8_t* s = Take(n);
    return TVariant(std::string(reinterpret_cast<const char*>(s), static_cast<size_t>(n)));
  }

  TVariant Bin(uint64_t n) {
    const uint8_t* s = Take(n);
    return TVariant(TBytes(s, s + n));
  }

  TVariant Ext(uint64_t n) {
    int8_t type = static_cast<int8_t>(Byte());
    const uint8_t* s = Take(n);
    // Type and length must both match. A known type with another length ends in the error below,
    // so the loop over s always has its eight bytes.
    if (type == kExtEmpty && n == 0) return TVariant();
    if (type == kExtDateTime && n == 8) {
      uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits = (bits << 8) | s[i];
      double d;
      std::memcpy(&d, &bits, 8);
      return TVariant::DateTime(d);
    }
    throw EProtocolError("Unknown MessagePack extension type " + std::to_string(type) + " of " + std::to_string(n) +
                         " bytes");
  }

  TVariant Array(uint64_t n, uint32_t depthLeft) {
    if (depthLeft == 0) throw EProtocolError("Value nests too deeply");
    // Every element takes at least one byte: a count beyond the data left is a lie, and checking
    // it first keeps a short frame from reserving a huge array.
    if (n > Left()) throw EProtocolError("Array count beyond the end of the frame");
    TVariantArray a;
    a.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) a.push_back(Value(depthLeft - 1));
    return TVariant(std::move(a));
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

// Appends without clearing `out`; when packing throws, the bytes written up to that point stay in
// it.
void EncodeValue(const TVariant& value, std::string& out, uint32_t maxDepth) {
  TStringSink sink{out};
  TPacker pk(sink);
  Pack(pk, sink, value, maxDepth);
}

TVariant DecodeValue(const uint8_t* data, size_t size, uint32_t maxDepth) {
  TDecoder d(data, size);
  TVariant v = d.Value(maxDepth);
  // A leftover byte means that sender and receiver disagree about the layout, so the value is
  // refused even though it decoded.
  if (!d.AtEnd()) throw EProtocolError("Trailing bytes after the value");
  return v;
}

void PutUInt32BE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t GetUInt32BE(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint32_t Crc32(const void* data, size_t size) {
  // Called with Z_NULL, zlib returns the starting value, which is also the result for empty data.
  uLong crc = crc32(0L, Z_NULL, 0);
  const Bytef* p = static_cast<const Bytef*>(data);
  while (size > 0) {
    // zlib takes the length as a uInt, which can be narrower than size_t. Pieces of at most 1 GiB
    // fit, and passing crc along makes the result the same as for one call.
    uInt chunk = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
    crc = crc32(crc, p, chunk);
    p += chunk;
    size -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

std::string MakeFrame(const std::string& payload, bool withCrc) {
  // The top bit of the header word is the CRC flag, which leaves 31 bits for the length. A 5-byte
  // payload with CRC gets the header 80 00 00 05, then 4 CRC bytes, 13 bytes in total.
  if (payload.size() > kFrameLengthMask) throw EProtocolError("Frame too large");
  std::string frame(withCrc ? 8 : 4, '\0');
  uint8_t* h = reinterpret_cast<uint8_t*>(frame.data());
  PutUInt32BE(h, static_cast<uint32_t>(payload.size()) | (withCrc ? kFrameCrcFlag : 0));
  if (withCrc) PutUInt32BE(h + 4, Crc32(payload.data(), payload.size()));
  frame += payload;
  return frame;
}

std::string EncodeMessage(const TVariant& message, const TWireLimits& limits) {
  std::string payload;
  try {
    // Encoding into a local string means a failure halfway leaves the caller with an exception and
    // no partial message.
    EncodeValue(message, payload, limits.maxDepth);
  } catch (const EProtocolError& e) {
    throw EMiddlewareError(code::ResultTooLarge, std::string("Message cannot be sent: ") + e.what());
  }
  if (payload.size() > limits.maxFrameSize)
    throw EMiddlewareError(code::ResultTooLarge, "Message of " + std::to_string(payload.size()) +
                                                     " bytes exceeds the frame size limit of " +
                                                     std::to_string(limits.maxFrameSize) + " bytes");
  return payload;
}

TFrameHeader ParseFrameHeader(const uint8_t header[4], const TWireLimits& limits) {
  uint32_t word = GetUInt32BE(header);
  TFrameHeader h;
  h.hasCrc = (word & kFrameCrcFlag) != 0;
  h.length = word & kFrameLengthMask;
  if (h.length > limits.maxFrameSize)
    throw EProtocolError("Frame of " + std::to_string(h.length) + " bytes exceeds the limit of " +
                         std::to_string(limits.maxFrameSize) + " bytes");
  // Every encoded value takes at least one byte, so a length of zero cannot hold a message.
  if (h.length == 0) throw EProtocolError("Empty frame");
  return h;
}

TVariant DecodeFrame(const uint8_t* data, size_t size, const TWireLimits& limits, bool requireCrc) {
  if (size < 4) throw EProtocolError("Truncated frame header");
  TFrameHeader h = ParseFrameHeader(data, limits);
  size_t pos = 4;
  uint32_t crc = 0;
  if (h.hasCrc) {
    if (size < 8) throw EProtocolError("Truncated frame header");
    crc = GetUInt32BE(data + 4);
    pos = 8;
  } else if (requireCrc) {
    throw EProtocolError("Frame without the CRC that transfer verification requires");
  }
  // The checks above guarantee size >= pos, so the subtraction cannot wrap. Demanding equality
  // refuses both short data and extra bytes after the frame.
  if (size - pos != h.length) throw EProtocolError("Frame length does not match the data");
  // The CRC covers the payload alone, not the header, and is compared before any of the payload is
  // decoded.
  if (h.hasCrc && Crc32(data + pos, h.length) != crc) throw EProtocolError("Frame CRC mismatch");
  return DecodeValue(data + pos, h.length, limits.maxDepth);
}

}  // namespace qx::mw
