/*
 * Checks the MessagePack form of variants and the frames that carry it. The value tests go through
 * the small Encode and Decode helpers, using round trips, fixed byte sequences, malformed input
 * and deep nesting. The msgpack-cxx library acts as the other party: it unpacks what EncodeValue
 * writes and packs integers for DecodeValue to read. The last test works on whole frames, with
 * their length word, optional CRC and size limit. Refused input must surface as EProtocolError.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <msgpack.hpp>

#include "middleware/qxwire.h"
#include "toyservices.h"

using namespace qx;
using namespace qx::mw;

namespace {

// Copies the string that EncodeValue fills into unsigned bytes, so that a result compares directly
// with the hexadecimal tables below.
std::vector<uint8_t> Encode(const TVariant& v) {
  std::string s;
  EncodeValue(v, s);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// `depth` is the nesting limit passed on to DecodeValue; tests that do not care about it get 64.
TVariant Decode(const std::vector<uint8_t>& b, uint32_t depth = 64) { return DecodeValue(b.data(), b.size(), depth); }

TEST(Wire, EveryTypeRoundTripsWithItsWidth) {
  TVariant all = qxtoy::AllTypes();
  TVariant back = Decode(Encode(all));
  // Stops the test on a count mismatch, because the loop indexes both arrays with the count of
  // `all`.
  ASSERT_EQ(back.Count(), all.Count());
  for (size_t i = 0; i < all.Count(); ++i) {
    EXPECT_EQ(back[i], all[i]) << i;
    EXPECT_EQ(back[i].Type(), all[i].Type()) << i;
  }
}

// The marker carries the type. ShortInt 5 is written as d0 05 and not as the one-byte fixint 05,
// which would come back as an Integer. Empty and date-times have no MessagePack type of their own
// and use extension types 1 and 2, the latter with the eight big-endian bytes of the double.
TEST(Wire, MarkerBytesOfEachType) {
  // The first bytes of each encoding, as a client in another language reads them.
  const std::pair<TVariant, std::vector<uint8_t>> cases[] = {
      {TVariant(), {0xc7, 0x00, 0x01}},
      {TVariant::Null(), {0xc0}},
      {TVariant(true), {0xc3}},
      {TVariant(false), {0xc2}},
      {TVariant(static_cast<int8_t>(5)), {0xd0, 0x05}},
      {TVariant(static_cast<int8_t>(-1)), {0xd0, 0xff}},
      {TVariant(static_cast<uint8_t>(1)), {0xcc, 0x01}},
      {TVariant(static_cast<int32_t>(1)), {0xd2, 0x00, 0x00, 0x00, 0x01}},
      {TVariant(static_cast<int32_t>(-2)), {0xd2, 0xff, 0xff, 0xff, 0xfe}},
      {TVariant(1.0f), {0xca, 0x3f, 0x80, 0x00, 0x00}},
      {TVariant(1.0), {0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
      {TVariant::DateTime(1.0), {0xd7, 0x02, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
      {TVariant("ab"), {0xa2, 'a', 'b'}},
      {TVariant(TBytes{7}), {0xc4, 0x01, 0x07}},
      {TVariant::MakeArray({TVariant::Null()}), {0x91, 0xc0}},
  };
  for (const auto& [v, bytes] : cases) EXPECT_EQ(Encode(v), bytes) << v.Describe();
}

// msgpack-cxx, an independent decoder, reads what we write as the same values.
TEST(Wire, ReferenceDecoderReadsOurEncoding) {
  TVariant v = TVariant::MakeArray({TVariant(static_cast<int8_t>(-100)), TVariant(static_cast<uint8_t>(200)),
                                    TVariant(-123456789), TVariant(1.5f), TVariant(-2.25), TVariant("text"),
                                    TVariant(TBytes{1, 2, 3}), TVariant(), TVariant::DateTime(2.5), TVariant(true),
                                    TVariant::Null()});
  std::vector<uint8_t> b = Encode(v);
  // `oh` owns the unpacked objects, so it must outlive `o` and `e`, which point into it.
  msgpack::object_handle oh = msgpack::unpack(reinterpret_cast<const char*>(b.data()), b.size());
  const msgpack::object& o = oh.get();
  ASSERT_EQ(o.type, msgpack::type::ARRAY);
  // Guards the fixed indexes 0 to 10 used below.
  ASSERT_EQ(o.via.array.size, 11u);
  const msgpack::object* e = o.via.array.ptr;
  EXPECT_EQ(e[0].as<int>(), -100);
  EXPECT_EQ(e[1].as<int>(), 200);
  EXPECT_EQ(e[2].as<int>(), -123456789);
  // as<float>() would also convert a FLOAT64 or an integer, so the stored type is checked
  // separately from the value.
  EXPECT_EQ(e[3].type, msgpack::type::FLOAT32);
  EXPECT_EQ(e[3].as<float>(), 1.5f);
  EXPECT_EQ(e[4].type, msgpack::type::FLOAT64);
  EXPECT_EQ(e[4].as<double>(), -2.25);
  EXPECT_EQ(e[5].as<std::string>(), "text");
  EXPECT_EQ(e[6].type, msgpack::type::BIN);
  EXPECT_EQ(std::vector<char>(e[6].via.bin.ptr, e[6].via.bin.ptr + e[6].via.bin.size), (std::vector<char>{1, 2, 3}));
  EXPECT_EQ(e[7].type, msgpack::type::EXT);
  EXPECT_EQ(e[7].via.ext.type(), kExtEmpty);
  EXPECT_EQ(e[7].via.ext.size, 0u);
  EXPECT_EQ(e[8].type, msgpack::type::EXT);
  EXPECT_EQ(e[8].via.ext.type(), kExtDateTime);
  EXPECT_EQ(e[9].as<bool>(), true);
  EXPECT_TRUE(e[10].is_nil());
}

// Values packed the usual way by other MessagePack libraries (smallest integer form) decode to
// the nearest type the protocol has.
TEST(Wire, ForeignIntegerFormsDecode) {
  struct TCase {
    int64_t value;
    TVariant expected;
  };
  const TCase cases[] = {
      {5, TVariant(5)},  // positive fixint
      {-3, TVariant(-3)},  // negative fixint
      {1000, TVariant(1000)},  // uint16
      {-1000, TVariant(-1000)},  // int16
      {100000, TVariant(100000)},  // uint32
      {-2147483648LL, TVariant(static_cast<int32_t>(-2147483647 - 1))},
      {4000000000LL, TVariant(4000000000.0)},  // beyond Int32: a Double
      {-5000000000LL, TVariant(-5000000000.0)},
  };
  for (const TCase& c : cases) {
    msgpack::sbuffer buf;
    // Packs the int64 in the shortest form that holds it, so the marker depends on the value.
    // 4000000000 arrives as a uint32, exceeds 2147483647 and therefore decodes to a Double, which
    // still holds it exactly.
    msgpack::pack(buf, c.value);
    std::vector<uint8_t> b(buf.data(), buf.data() + buf.size());
    EXPECT_EQ(Decode(b), c.expected) << c.value;
  }
  msgpack::sbuffer buf;
  msgpack::pack(buf, static_cast<uint64_t>(18446744073709551615ULL));
  // The largest uint64 has no exact double, so only the resulting type is checked.
  EXPECT_EQ(Decode(std::vector<uint8_t>(buf.data(), buf.data() + buf.size())).Type(), TVarType::Double);
  // int8 marker from another encoder keeps its width.
  EXPECT_EQ(Decode({0xd0, 0x9c}), TVariant(static_cast<int8_t>(-100)));
}

TEST(Wire, MalformedValuesAreRefused) {
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"empty input", {}},
      {"truncated int32", {0xd2, 0x00, 0x01}},
      {"trailing byte", {0xc0, 0xc0}},
      {"fixmap", {0x81, 0xc0, 0xc0}},
      {"map16", {0xde, 0x00, 0x00}},
      {"reserved 0xc1", {0xc1}},
      {"unknown extension type", {0xd4, 0x05, 0x00}},
      {"empty extension with payload", {0xd4, 0x01, 0x00}},
      {"date-time of 4 bytes", {0xd6, 0x02, 0, 0, 0, 0}},
      {"array count beyond data", {0xdd, 0xff, 0xff, 0xff, 0xff, 0xc0}},
      {"string length beyond data", {0xdb, 0x7f, 0xff, 0xff, 0xff, 'a'}},
      {"bin length beyond data", {0xc6, 0x00, 0x00, 0x01, 0x00}},
      {"truncated float64", {0xcb, 0x3f}},
  };
  // The length cases announce far more than they contain: dd ff ff ff ff claims 4294967295
  // elements and one byte follows. Such a count has to be refused as a protocol error; an attempt
  // to allocate for it first could end in another exception and fail the test.
  for (const auto& [what, bytes] : cases) EXPECT_THROW(Decode(bytes), EProtocolError) << what;
}

TEST(Wire, NestingDepthIsBounded) {
  // 0x91 opens an array of one element, so nested(2) is 91 91 c0: two arrays around a nil.
  auto nested = [](int depth) {
    std::vector<uint8_t> b(static_cast<size_t>(depth), 0x91);
    b.push_back(0xc0);
    return b;
  };
  // The limit counts arrays and not the value inside them: ten arrays around a nil pass a limit of
  // 10, and the eleventh raises.
  EXPECT_NO_THROW(Decode(nested(10), 10));
  EXPECT_THROW(Decode(nested(11), 10), EProtocolError);
  // A hostile depth far beyond any stack.
  EXPECT_THROW(Decode(nested(1000000)), EProtocolError);

  TVariant v = TVariant(1);
  // Wraps the Integer in eleven arrays, one more than the limit of 10 given to EncodeValue, which
  // must refuse it just as the decoder does.
  for (int i = 0; i < 11; ++i) v = TVariant::MakeArray({v});
  std::string out;
  EXPECT_THROW(EncodeValue(v, out, 10), EProtocolError);
}

TEST(Wire, FramesCarryLengthAndCrc) {
  TWireLimits limits;
  std::string payload;
  EncodeValue(qxtoy::AllTypes(), payload);
  for (bool crc : {false, true}) {
    std::string f = MakeFrame(payload, crc);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(f.data());
    // The length word takes 4 bytes and the CRC another 4.
    ASSERT_EQ(f.size(), payload.size() + (crc ? 8 : 4));
    // The first word holds both the payload length and the CRC flag, so each has to be masked out
    // before it is compared.
    EXPECT_EQ(GetUInt32BE(p) & kFrameLengthMask, payload.size());
    EXPECT_EQ((GetUInt32BE(p) & kFrameCrcFlag) != 0, crc);
    // With false as the last argument a frame is accepted with or without a CRC; with true, as
    // further down, a frame lacking one is refused.
    EXPECT_EQ(DecodeFrame(p, f.size(), limits, false), qxtoy::AllTypes());
  }
  // zlib's CRC-32 of the standard check string.
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);

  std::string f = MakeFrame(payload, true);
  std::vector<uint8_t> b(f.begin(), f.end());
  b[20] ^= 0x01;  // one flipped bit in the payload
  EXPECT_THROW(DecodeFrame(b.data(), b.size(), limits, true), EProtocolError);
  std::string plain = MakeFrame(payload, false);
  EXPECT_THROW(DecodeFrame(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), limits, true), EProtocolError);

  TWireLimits small;
  small.maxFrameSize = 16;
  EXPECT_THROW(DecodeFrame(reinterpret_cast<const uint8_t*>(f.data()), f.size(), small, false), EProtocolError);
  // The same limit applies in both directions but raises differently: an oversized incoming frame
  // is an EProtocolError, an oversized outgoing message an EMiddlewareError with the code
  // ResultTooLarge.
  EXPECT_THROW(EncodeMessage(qxtoy::AllTypes(), small), EMiddlewareError);
  // Encodes again to read the code. No FAIL() is needed, since the line above has already shown
  // that the call raises.
  try {
    EncodeMessage(qxtoy::AllTypes(), small);
  } catch (const EMiddlewareError& e) {
    EXPECT_EQ(e.Code(), code::ResultTooLarge);
  }
}

}  // namespace
