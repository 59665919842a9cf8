// The shared mixer against published SplitMix64 sequences, so that every table, key-line layout
// and generated network built on it stays what it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/qxmix.h"

namespace {

TEST(Mix, PublishedSequences) {
  const struct {
    uint64_t seed;
    std::vector<uint64_t> first;
  } cases[] = {
      {0, {0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL, 0x06C45D188009454FULL, 0xF88BB8A8724C81ECULL}},
      {1234567,
       {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL, 4593380528125082431ULL,
        16408922859458223821ULL}},
  };
  for (const auto& c : cases) {
    qx::TSplitMix64 mix{c.seed};
    for (uint64_t expected : c.first) EXPECT_EQ(mix.Next(), expected) << c.seed;
  }
}

TEST(Mix, UnitStaysBelowOne) {
  // The largest draw maps just below 1; the smallest to 0.
  EXPECT_LT(static_cast<double>(~0ULL >> 11) * (1.0 / 9007199254740992.0), 1.0);
  qx::TSplitMix64 mix{99};
  for (int i = 0; i < 10000; ++i) {
    const double u = mix.Unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

// The engine builds its tables from the mixer at compile time.
static_assert(qx::TSplitMix64{0}.Next() == 0xE220A8397B1DCDAFULL);

}  // namespace
