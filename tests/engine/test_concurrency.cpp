// Concurrency of the network object; run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <thread>

#include "engine/qxcalc.h"
#include "engine/qxmain2.h"
#include "engine/qxnetwriter.h"
#include "qxtest.h"

using namespace qx;
namespace nw = qx::netwriter;

// Eight threads each attach and drop 200 calculators on one shared loaded network, so attaching
// and detaching overlap with reads of its node count.
TEST(NWload, ConcurrentAttachAndDetach) {
  qxtest::TempDir tmp;
  ASSERT_EQ(
      nw::WriteCoreFiles(tmp.Dir(), nw::NumberFromPolylines({{0, 0, 1, 0}, {1, 0, 1, 1}}, nw::PlanarLength(XYKm)), {}),
      0);
  TQXnetBase n;
  n.SetDirectory(tmp.Dir());
  ASSERT_EQ(n.NWload(), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        TQXcalc c;
        c.SetNet(&n);
        EXPECT_EQ(c.SizedNodeCount(), 3);
      }
    });
  for (auto& t : threads) t.join();
  // Each calculator leaves scope at the end of its loop pass, so the count must return to zero.
  EXPECT_EQ(n.AttachedCalcCount(), 0u);
}
