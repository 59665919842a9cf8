// Many threads snapping, reading shapes, names and identifiers while another changes links and
// the snapping ignore set; run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "bench/netgen.h"
#include "optional_fixture.h"
#include "engine/qxmain2.h"

using namespace qx;

// Two stress tests check that a loaded network answers many threads as it answers one. The first
// collects reference snaps and names on a single thread, then lets eight readers repeat them while
// one thread rewrites link state and the snapping ignore set. The second starts threads together
// on a freshly loaded LatLong network and compares their snaps with a later single-threaded pass.
// Results are compared exactly, floating-point values included, because the same search over the
// same data should end in the same bits.
TEST(LinkDataConcurrency, SearchesAndReadsRunWhileLinksChange) {
  qxtest::TempDir dir;
  bench::GenOptions o;
  o.links = 20000;
  o.seed = 3;
  o.key = 4711;
  ASSERT_EQ(bench::GenerateFolder(dir.Dir(), o), 0);
  const auto grid = bench::GenerateGrid(o);
  std::vector<int32_t> ids(grid.LinkCount());
  // Link k + 1 gets k * 7 + 1, so links 1, 2, 3 carry 1, 8, 15. The values are distinct, which
  // lets the readers demand that an identifier leads back to the very link it came from.
  for (size_t k = 0; k < ids.size(); ++k) ids[k] = static_cast<int32_t>(k * 7 + 1);
  ASSERT_EQ(netwriter::WriteExternIdsInteger(dir.Dir(), ids), 0);

  TQXnetBase n;
  qxfix::Load(n, dir.Dir(), XYm, o.key, false);  // shapes read per link, positionally
  ASSERT_EQ(n.AttributeLoad(true), 0);
  ASSERT_EQ(n.RoadFileOpen(1, false), 0);
  ASSERT_EQ(n.externIDopen(false), 0);

  // Reference answers, one thread.
  qxfix::Rng rng{9};
  struct Query {
    double x, y;
    int32_t link, node;
    double percent;
  };
  std::vector<Query> queries(600);
  // These answers must be taken before the changer starts, while no link is ignored.
  for (auto& q : queries) {
    q.x = rng.In(n.BoxMinX(), n.BoxMaxX());
    q.y = rng.In(n.BoxMinY(), n.BoxMaxY());
    int32_t side;
    double d, sx, sy;
    ASSERT_EQ(n.Coordinate2Location(q.x, q.y, q.link, q.percent, side, d, sx, sy), 0);
    ASSERT_EQ(n.Coordinate2Node(q.x, q.y, q.node, d), 0);
  }
  std::vector<std::string> names(static_cast<size_t>(n.LinkMax()) + 1);
  for (int32_t l = 1; l <= n.LinkMax(); ++l) ASSERT_EQ(n.RoadName1_Get(1, l, names[static_cast<size_t>(l)]), 0);
  // The links the changing thread leaves out of snapping now and then.
  std::set<int32_t> toggled;
  // Filled before the threads start and not modified afterwards, so the changer and the readers
  // can look into it without a lock.
  for (size_t i = 0; i < queries.size(); i += 3) toggled.insert(queries[i].link);

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread changer([&] {
    qxfix::Rng r{17};
    while (!stop) {
      const int32_t l = static_cast<int32_t>(1 + r.Next() % static_cast<uint64_t>(n.LinkMax()));
      n.CloseLink(l, static_cast<int16_t>(512 * (r.Next() % 4)));
      n.SetLinkSpeed(l, static_cast<float>(10 + r.Next() % 100));
      // Times stay within 1 to 10 and speeds within 10 to 109, which is what entitles the readers
      // to expect positive values at any moment.
      n.SetLinkTime(l, static_cast<float>(1 + r.Next() % 10));
      for (int32_t t : toggled) {
        if (r.Next() & 1)
          n.Coordinate2LocationIgnoreSet(t);
        else
          n.Coordinate2LocationIgnoreReset(t);
      }
      if (n.MaxSpeed() <= 0) ++failures;
      std::this_thread::yield();
    }
    for (int32_t t : toggled) n.Coordinate2LocationIgnoreReset(t);
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&, t] {
      TSegments s;
      // Readers with the same parity of t walk the same queries: 0, 2, 4 and 6 take the even ones,
      // the others the odd ones, so several threads ask for the same links.
      for (int round = 0; round < 2; ++round)
        for (size_t i = static_cast<size_t>(t); i < queries.size(); i += 2) {
          const Query& q = queries[i];
          int32_t link = 0, side = 0, node = 0;
          double pct = 0, d = 0, sx = 0, sy = 0;
          if (n.Coordinate2Location(q.x, q.y, link, pct, side, d, sx, sy) != 0) ++failures;
          // A toggled link may be ignored just now, and then another link is the right answer. For
          // the remaining queries, ignoring other links only removes competitors, so the nearest
          // link and its percent must not move.
          if (!toggled.count(q.link) && (link != q.link || pct != q.percent)) ++failures;
          if (n.Coordinate2Node(q.x, q.y, node, d) != 0 || node != q.node) ++failures;
          std::string name, id;
          if (n.RoadName1_Get(1, q.link, name) != 0 || name != names[static_cast<size_t>(q.link)]) ++failures;
          n.ExternIDfindID(q.link, id);
          if (n.ExternIDfindIndex(id) != q.link) ++failures;
          if (n.LinkPoints(q.link, s) != 0 || s.Count < 1) ++failures;
          // The changer keeps writing these values, so they can be tested for their range but not
          // against a reference.
          if (n.GetOpenStatus(q.link) < 0 || n.GetLinkTime(q.link) <= 0 || n.MaxSpeed() <= 0) ++failures;
        }
    });
  // The readers are joined first so that changes go on during all their work; the changer loops
  // until stop is set, so joining it earlier would hang.
  for (auto& r : readers) r.join();
  stop = true;
  changer.join();
  EXPECT_EQ(failures.load(), 0);
}

// On LatLong networks the first snaps after a load build the caps that let the searches pass
// over far links and cells; threads that start together all wait for one build and then answer
// as a single thread does.
TEST(LinkDataConcurrency, FirstSnapsOnTheSphereRunTogether) {
  qxfix::Lines lines;
  for (int j = 0; j < 40; ++j)
    for (int i = 0; i < 40; ++i) {
      const double x = 14.3 + i * 0.003, y = 35.8 + j * 0.003;
      lines.push_back({x, y, x + 0.0015, y + 0.0004, x + 0.003, y});
      lines.push_back({x, y, x, y + 0.003});
    }
  qxfix::Folder f;
  qxfix::Write(f, lines, LatLong, 0, 8);
  qxfix::Rng rng{5};
  std::vector<TFloatPoint> points(300);
  // The lines span 14.3 to 14.42 and 35.8 to 35.92, so some points can fall up to about 0.01
  // outside the network.
  for (auto& p : points) p = {rng.In(14.29, 14.43), rng.In(35.79, 35.93)};
  struct Answer {
    int32_t link = 0, node = 0;
    double percent = 0, distance = 0;
  };
  auto snap = [&](const TQXnetBase& n, const TFloatPoint& p) {
    Answer a;
    int32_t side;
    double d, sx, sy;
    if (n.Coordinate2Location(p.x, p.y, a.link, a.percent, side, a.distance, sx, sy) != 0) a.link = -1;
    if (n.Coordinate2Node(p.x, p.y, a.node, d) != 0) a.node = -1;
    return a;
  };
  // A new network each round makes the first snaps meet unbuilt caps again.
  for (int round = 0; round < 3; ++round) {
    TQXnetBase n;
    qxfix::Load(n, f.dir.Dir(), LatLong, 0, round == 1);
    constexpr int kThreads = 4;
    std::vector<std::vector<Answer>> got(kThreads, std::vector<Answer>(points.size()));
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
      pool.emplace_back([&, t] {
        for (size_t i = 0; i < points.size(); ++i) {
          // Threads start at points 0, 71, 142 and 213 and wrap round, so the first snaps differ
          // while each thread still covers all 300 points once.
          const size_t k = (i + static_cast<size_t>(t) * 71) % points.size();
          got[static_cast<size_t>(t)][k] = snap(n, points[k]);
        }
      });
    for (auto& th : pool) th.join();
    for (size_t k = 0; k < points.size(); ++k) {
      const Answer one = snap(n, points[k]);
      // A failed snap is recorded as -1; without this check, failures in every thread would
      // compare equal and pass.
      ASSERT_GT(one.link, 0) << k;
      for (int t = 0; t < kThreads; ++t) {
        const Answer& a = got[static_cast<size_t>(t)][k];
        ASSERT_EQ(a.link, one.link) << k;
        ASSERT_EQ(a.node, one.node) << k;
        ASSERT_EQ(a.percent, one.percent) << k;
        ASSERT_EQ(a.distance, one.distance) << k;
      }
    }
  }
}
