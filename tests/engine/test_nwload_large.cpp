// A network big enough that loading splits every file over several threads, against the data it
// was written from.
#include <gtest/gtest.h>

#include "bench/netgen.h"
#include "engine/qxmain2.h"
#include "qxtest.h"

using namespace qx;

// Writes one generated grid to a fresh directory and loads it back, once per key, then compares
// nodes, adjacency and links by 1-based id with the generator's 0-based arrays.
TEST(NWloadLarge, LoadsExactlyWhatWasWritten) {
  bench::GenOptions o;
  o.links = 400'000;
  o.seed = 7;
  const netwriter::Network net = bench::GenerateGrid(o);
  // Reference adjacency: each node's links in ascending order.
  std::vector<std::vector<int32_t>> adj(net.NodeCount() + 1);
  // Ascending k keeps each list sorted; link k has id k + 1, and a loop link would appear twice at
  // its node.
  for (size_t k = 0; k < net.LinkCount(); ++k) {
    adj[static_cast<size_t>(net.from[k])].push_back(static_cast<int32_t>(k + 1));
    adj[static_cast<size_t>(net.to[k])].push_back(static_cast<int32_t>(k + 1));
  }
  for (int32_t key : {0, 1999999999}) {
    qxtest::TempDir tmp;
    ASSERT_EQ(netwriter::WriteCoreFiles(tmp.Dir(), net, {.key = key}), 0);
    TQXnetBase n;
    n.SetDirectory(tmp.Dir());
    n.SetEncryptionKey(key);
    ASSERT_EQ(n.NWload(), 0) << key;
    // Fatal checks, because the loops below index the reference arrays up to the loaded counts.
    ASSERT_EQ(static_cast<size_t>(n.NodeMax()), net.NodeCount());
    ASSERT_EQ(static_cast<size_t>(n.LinkMax()), net.LinkCount());
    // Mismatches are summed so that a bad load reports one failure per key, not one per element.
    size_t bad = 0;
    for (int32_t i = 1; i <= n.NodeMax(); ++i) {
      bad += n.RawX(i) != net.x[static_cast<size_t>(i) - 1] || n.RawY(i) != net.y[static_cast<size_t>(i) - 1];
      const auto& ref = adj[static_cast<size_t>(i)];
      bad += static_cast<size_t>(n.Valency(i)) != ref.size();
      // Stops at the shorter list; a differing valency is already counted above.
      for (size_t k = 0; k < ref.size() && k < static_cast<size_t>(n.Valency(i)); ++k)
        bad += n.Node2Link(i, static_cast<int32_t>(k + 1)) != ref[k];
    }
    for (int32_t l = 1; l <= n.LinkMax(); ++l) {
      const size_t k = static_cast<size_t>(l) - 1;
      bad += n.RawFromNode(l) != net.from[k] || n.RawToNode(l) != net.to[k] || n.RawLength(l) != net.length[k];
    }
    EXPECT_EQ(bad, 0u) << "key " << key;
  }
}
