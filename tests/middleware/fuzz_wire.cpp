// Frames and values from a hostile peer: decoding never crashes, never allocates beyond the
// input, and whatever decodes encodes back to bytes that decode to the same value.
#include <cstddef>
#include <cstdint>

#include "middleware/qxwire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qx::mw;
  TWireLimits limits;
  limits.maxFrameSize = 1u << 20;
  limits.maxDepth = 32;
  if (size == 0) return 0;
  // The first byte chooses the entry point, so one corpus covers both.
  const bool asFrame = (data[0] & 1) != 0;
  const bool requireCrc = (data[0] & 2) != 0;
  ++data;
  --size;
  qx::TVariant v;
  try {
    v = asFrame ? DecodeFrame(data, size, limits, requireCrc) : DecodeValue(data, size, limits.maxDepth);
  } catch (const EProtocolError&) {
    return 0;
  }
  std::string again;
  EncodeValue(v, again, limits.maxDepth);
  qx::TVariant back = DecodeValue(reinterpret_cast<const uint8_t*>(again.data()), again.size(), limits.maxDepth);
  if (!(back == v)) __builtin_trap();
  (void)v.Describe();
  (void)v.ToText();
  return 0;
}
