// Network centres and districts on several calculators over one shared network at once give what
// each gives alone.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "netcenter_fixture.h"
#include "qxtest.h"

using namespace qx;
using namespace qxloc;

namespace {

// Each calculator run places centres and builds districts, and its return codes, objective,
// centres and district text are kept for comparison. The same four runs are made first one after
// another and then on four threads, each with its own calculator over one shared network. Exact
// equality shows that no run disturbs another.
struct Outcome {
  int32_t rc = 0, districtRc = 0;
  double value = 0;
  std::vector<int32_t> centres;
  std::string district;
};

// The arguments vary with k: 10 gives three centres from nodes 7, 14 and 21 with power 1, while 11
// gives four with power 2. The output name contains k, so parallel runs do not write to one file.
Outcome RunOne(TQXnetBase& n, const qxtest::TempDir& dir, int k) {
  Outcome o;
  TQXcalc c;
  c.SetNet(&n);
  c.SetShortest();
  const int32_t count = 2 + k % 3;
  for (int32_t i = 1; i <= count; ++i) c.NodeListSet(i, i * 7);
  o.rc = c.NetworkCenter(count, k % 2, 1e-6, 1.0 + k % 2, o.value);
  for (int32_t i = 1; i <= count; ++i) o.centres.push_back(c.NodeListGet(i));
  const std::string out = "out" + std::to_string(k) + ".txt";
  o.districtRc = c.District(0, dir.Dir(), "c.txt", "k.txt", out);
  o.district = qxtest::ReadText(dir.File(out));
  return o;
}

}  // namespace

TEST(LocationConcurrency, CalculatorsShareOneNetwork) {
  Net net;
  Make(net, RandomLines(21, 120, 260, 20));
  qxtest::TempDir dir;
  {
    std::ofstream(qxtest::PathOf(dir.File("c.txt"))) << "2 2 10\n18 18 10\n10 3 10\n";
    // The enclosing block closes this stream, and so flushes it, before the first run reads the
    // file.
    std::ofstream k(qxtest::PathOf(dir.File("k.txt")));
    for (int i = 0; i < 40; ++i) k << (i * 7 % 20) << " " << (i * 13 % 20) << "\n";
  }
  constexpr int kThreads = 4;
  std::vector<Outcome> alone, together(kThreads);
  // The district text is held in memory, so the threaded runs may overwrite the same output files.
  for (int k = 0; k < kThreads; ++k) alone.push_back(RunOne(net.n, dir, k + 10));
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&, k] { together[static_cast<size_t>(k)] = RunOne(net.n, dir, k + 10); });
  for (auto& t : threads) t.join();
  for (int k = 0; k < kThreads; ++k) {
    const Outcome &a = alone[static_cast<size_t>(k)], &b = together[static_cast<size_t>(k)];
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(a.districtRc, 0);
    EXPECT_EQ(b.rc, a.rc) << k;
    EXPECT_EQ(b.value, a.value) << k;
    EXPECT_EQ(b.centres, a.centres) << k;
    EXPECT_EQ(b.districtRc, a.districtRc) << k;
    EXPECT_EQ(b.district, a.district) << k;
  }
}
