// The calculator object: properties, lists, limits, results, read-outs and binding to networks.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "route_fixture.h"

using namespace qx;
using namespace qxroute;

// Setters report nothing, so a bad value can be seen only by the property keeping its old value.
TEST(Calc, DefaultsAndSetters) {
  TQXcalc c;
  EXPECT_EQ(c.Alpha(), 0.0f);
  EXPECT_EQ(c.CostDist(), 0.0f);
  EXPECT_EQ(c.GISFormat(), gf_None);
  EXPECT_TRUE(c.IsopolyRandomnization());
  EXPECT_EQ(c.ResultField(), "result");
  EXPECT_EQ(c.RouteFile(), nullptr);
  EXPECT_EQ(c.NodeListLimit(), 3000);
  EXPECT_EQ(c.LocationListLimit(), 3000);
  EXPECT_EQ(c.PositionListLimit(), 3000);
  EXPECT_EQ(c.ViaListLimit(), 0);
  EXPECT_EQ(c.HierarchyThreshold(1), 1e38);
  EXPECT_EQ(c.BestNode(), 0);

  // One setter call and the value to read afterwards. The getter returns double so that one table
  // can serve float and integer properties.
  struct Case {
    const char* name;
    std::function<void(TQXcalc&)> set;
    std::function<double(const TQXcalc&)> get;
    double expected;
  };
  // Negative weights are refused for CostDist but kept for ExtraDist, and NaN and infinity are
  // refused where they are tried. An ignored value shows as the default 0.
  const Case cases[] = {
      {"CostDist -1 ignored", [](TQXcalc& x) { x.SetCostDist(-1); }, [](const TQXcalc& x) { return x.CostDist(); }, 0},
      {"CostDist NaN ignored", [](TQXcalc& x) { x.SetCostDist(NAN); }, [](const TQXcalc& x) { return x.CostDist(); }, 0},
      {"CostTime 2", [](TQXcalc& x) { x.SetCostTime(2); }, [](const TQXcalc& x) { return x.CostTime(); }, 2},
      {"CostTime inf ignored", [](TQXcalc& x) { x.SetCostTime(INFINITY); }, [](const TQXcalc& x) { return x.CostTime(); },
       0},
      {"ExtraDist -1 stored", [](TQXcalc& x) { x.SetExtraDist(-1); }, [](const TQXcalc& x) { return x.ExtraDist(); }, -1},
      {"ExtraTime NaN ignored", [](TQXcalc& x) { x.SetExtraTime(NAN); }, [](const TQXcalc& x) { return x.ExtraTime(); },
       0},
      {"Alpha -2 ignored", [](TQXcalc& x) { x.SetAlpha(-2); }, [](const TQXcalc& x) { return x.Alpha(); }, 0},
      {"Alpha 1.5", [](TQXcalc& x) { x.SetAlpha(1.5f); }, [](const TQXcalc& x) { return x.Alpha(); }, 1.5},
      {"Alpha inf ignored", [](TQXcalc& x) { x.SetAlpha(INFINITY); }, [](const TQXcalc& x) { return x.Alpha(); }, 0},
      {"AddNodes -1 ignored", [](TQXcalc& x) { x.SetAddNodes(-1); }, [](const TQXcalc& x) { return x.AddNodes(); }, 0},
      {"SharpTurn -3 ignored", [](TQXcalc& x) { x.SetSharpTurnDrivingDirections(-3); },
       [](const TQXcalc& x) { return x.SharpTurnDrivingDirections(); }, 0},
      {"SharpTurn 30", [](TQXcalc& x) { x.SetSharpTurnDrivingDirections(30); },
       [](const TQXcalc& x) { return x.SharpTurnDrivingDirections(); }, 30},
  };
  for (const Case& k : cases) {
    // A new calculator for each case, so that no case sees a value set by another.
    TQXcalc x;
    k.set(x);
    EXPECT_EQ(k.get(x), k.expected) << k.name;
  }

  // The fastest route takes time as its cost and distance as the extra value carried along; the
  // shortest route turns the two round. Each call sets both pairs of weights, so nothing remains
  // of the earlier choice.
  c.SetFastest();
  EXPECT_EQ(c.CostDist(), 0.0f);
  EXPECT_EQ(c.CostTime(), 1.0f);
  EXPECT_EQ(c.ExtraDist(), 1.0f);
  EXPECT_EQ(c.ExtraTime(), 0.0f);
  c.SetShortest();
  EXPECT_EQ(c.CostDist(), 1.0f);
  EXPECT_EQ(c.CostTime(), 0.0f);
  EXPECT_EQ(c.ExtraTime(), 1.0f);
  TQXcalc f;  // both weights 0: the fix makes cost = length, extra = time
  f.FixWeights();
  EXPECT_EQ(f.CostDist(), 1.0f);
  EXPECT_EQ(f.ExtraTime(), 1.0f);

  // The approach codes are those of the closures, 512 and 1024; 7 is none of them and leaves the
  // second approach at 0.
  c.SetApproach(512, 7, true);
  EXPECT_EQ(c.Approach1(), 512);
  EXPECT_EQ(c.Approach2(), 0);
  EXPECT_TRUE(c.ViaPoints());
  c.SetApproach(1024, 512, false);
  EXPECT_EQ(c.Approach1(), 1024);
  EXPECT_EQ(c.Approach2(), 512);
  EXPECT_FALSE(c.ViaPoints());

  // Steps are kept in ascending order whatever the order of the calls, and values that are not
  // above 0 are dropped: 10 and 5 remain, with 5 first.
  c.StepsAdd(10);
  c.StepsAdd(-1);
  c.StepsAdd(0);
  c.StepsAdd(NAN);
  c.StepsAdd(5);
  EXPECT_EQ(c.Steps().Count(), 2);
  EXPECT_EQ(c.Steps().Get(0), 5.0);
  c.StepsClear();
  EXPECT_EQ(c.Steps().Count(), 0);
}

namespace {
// Four links of length 10 around a square, and link 5 far away without any connection, which gives
// the tests a target that cannot be reached.
NetSpec Square() {
  NetSpec s;
  s.lines = {{0, 0, 10, 0}, {10, 0, 10, 10}, {10, 10, 0, 10}, {0, 10, 0, 0}, {20, 20, 30, 20}};
  return s;
}
}  // namespace

// The client's input lists: entries start at 1, writing beyond the end enlarges a list, and
// reading beyond it gives -30. Without a network, the calls tried here return -10.
TEST(Calc, Lists) {
  TQXcalc c;
  EXPECT_EQ(c.NodeListSet(1, 1), -10);
  EXPECT_EQ(c.NodeListGet(1), -10);
  EXPECT_EQ(c.LocationListSet(1, 1, 0.5), -10);
  EXPECT_EQ(c.PositionListSet(1, 0, 0), -10);
  EXPECT_EQ(c.ViaListSet(1, "a", 1), -10);
  TestNet t;
  Build(t, Square());
  c.SetNet(&t.n);
  const int32_t N = t.n.NodeMax();

  struct Case {
    const char* name;
    std::function<int32_t(TQXcalc&)> call;
    int32_t expected;
  };
  // The cases share one calculator and build on each other: the reads at index 7 need the write
  // before them, and the checks after the loop read what the table stored.
  const Case cases[] = {
      {"node index 0", [](TQXcalc& x) { return x.NodeListSet(0, 1); }, -30},
      {"node 0", [](TQXcalc& x) { return x.NodeListSet(1, 0); }, -30},
      {"node above NodeMax", [&](TQXcalc& x) { return x.NodeListSet(1, N + 1); }, -30},
      {"node ok", [](TQXcalc& x) { return x.NodeListSet(7, 2); }, 0},
      {"node get", [](TQXcalc& x) { return x.NodeListGet(7); }, 2},
      {"node get unset", [](TQXcalc& x) { return x.NodeListGet(8); }, 0},
      {"node get 0", [](TQXcalc& x) { return x.NodeListGet(0); }, -30},
      {"node get beyond", [](TQXcalc& x) { return x.NodeListGet(3001); }, -30},
      {"node huge index", [](TQXcalc& x) { return x.NodeListSet(2147483647, 1); }, -30},
      {"new pos before sort", [](TQXcalc& x) { return x.NodeListGetNewPos(1); }, 0},
      {"old pos beyond", [](TQXcalc& x) { return x.NodeListGetOldPos(3001); }, -30},
      {"location percent 0", [](TQXcalc& x) { return x.LocationListSet(1, 1, 0.0); }, -30},
      {"location percent 1", [](TQXcalc& x) { return x.LocationListSet(1, 1, 1.0); }, -30},
      {"location percent NaN", [](TQXcalc& x) { return x.LocationListSet(1, 1, NAN); }, -30},
      {"location link 0", [](TQXcalc& x) { return x.LocationListSet(1, 0, 0.5); }, -30},
      {"location index 0", [](TQXcalc& x) { return x.LocationListSet(0, 1, 0.5); }, -30},
      {"location ok", [](TQXcalc& x) { return x.LocationListSet(2, 3, 0.25); }, 0},
      {"position outside window, index 0", [](TQXcalc& x) { return x.PositionListSet(0, 1e6, 1e6); }, -62},
      {"position NaN", [](TQXcalc& x) { return x.PositionListSet(1, NAN, 0); }, -62},
      {"position index 0", [](TQXcalc& x) { return x.PositionListSet(0, 5, 5); }, -30},
      {"position ok", [](TQXcalc& x) { return x.PositionListSet(4000, 5, 5); }, 0},
      {"via time negative", [](TQXcalc& x) { return x.ViaListSet(1, "a", -1); }, -30},
      {"via index 0", [](TQXcalc& x) { return x.ViaListSet(0, "a", 1); }, -30},
      {"via ok", [](TQXcalc& x) { return x.ViaListSet(3, "stop", 2.5); }, 0},
      {"via huge index", [](TQXcalc& x) { return x.ViaListSet(2000000000, "a", 1); }, -30},
  };
  // Runs in table order. The two cases for position index 0 show that the coordinate is checked
  // before the index: a point outside the window gives -62, a valid one gives -30.
  for (const Case& k : cases) EXPECT_EQ(k.call(c), k.expected) << k.name;

  int32_t link;
  double percent, x, y;
  EXPECT_EQ(c.LocationListGet(2, link, percent), 0);
  EXPECT_EQ(link, 3);
  EXPECT_EQ(percent, 0.25);
  // The list held 3000 entries, and index 4000 is more than 3000 + 100, so it grew to exactly
  // 4000; that is why 4001 is refused below.
  EXPECT_EQ(c.PositionListLimit(), 4000);
  EXPECT_EQ(c.PositionListGet(4000, x, y), 0);
  EXPECT_EQ(x, 5.0);
  EXPECT_EQ(c.PositionListGet(4001, x, y), -30);
  ASSERT_NE(c.ViaListEntry(3), nullptr);
  EXPECT_EQ(c.ViaListEntry(3)->name, "stop");
  // An entry inside the capacity that was not set is an empty one, not null; null is kept for
  // indices beyond the capacity.
  EXPECT_EQ(c.ViaListEntry(4)->name, "");
  EXPECT_EQ(c.ViaListEntry(101), nullptr);
  EXPECT_EQ(c.ViaListLimit(), 100);  // from 0 to max(0 + 100, 3)

  // Growth: to max(capacity + 100, index).
  TQXcalc g;
  // With 3000 entries at the start, index 5000 gives max(3100, 5000) = 5000, while index 3001
  // gives max(3100, 3001) = 3100, so filling a list one by one does not enlarge it at each step.
  g.SetNet(&t.n);
  EXPECT_EQ(g.NodeListSet(5000, 1), 0);
  EXPECT_EQ(g.NodeListLimit(), 5000);
  TQXcalc h;
  h.SetNet(&t.n);
  EXPECT_EQ(h.NodeListSet(3001, 1), 0);
  EXPECT_EQ(h.NodeListLimit(), 3100);
  // Setting the capacity follows the same growth rule, hence 3100 and not 3050. A size that is
  // refused leaves the list as it was.
  EXPECT_EQ(h.SetLocationListCapacity(3050), 0);
  EXPECT_EQ(h.LocationListLimit(), 3100);
  EXPECT_EQ(h.SetLocationListCapacity(2000000000), -30);
  EXPECT_EQ(h.LocationListLimit(), 3100);
}

// Points of interest, client results and the costs read back after a route, each checked before
// and after the data it needs exists.
TEST(Calc, POIsResultsAndLinkCosts) {
  TestNet t;
  Build(t, Square());
  TQXcalc c;
  EXPECT_EQ(c.POIAdd(1, 0.5, "x"), -10);
  c.SetNet(&t.n);
  EXPECT_EQ(c.POIAdd(0, 0.5, "x"), -30);
  EXPECT_EQ(c.POIAdd(1, 1.5, "x"), -30);
  // Both ends of a link, 0.0 and 1.0, are allowed for a point of interest, unlike in the location
  // list, where the position must lie strictly between them. Several points may share one link and
  // keep their order.
  EXPECT_EQ(c.POIAdd2(2, 0.0, "fuel", 3), 0);
  EXPECT_EQ(c.POIAdd2(2, 1.0, "shop", 0), 0);
  const TPOIBinTreeNode* node;
  ASSERT_TRUE(c.POIs().Find(2, node));
  EXPECT_EQ(node->Count(), 2);
  EXPECT_EQ(node->Item(0).direction, 3);
  EXPECT_EQ(c.POIs().MaxLink(), t.n.LinkMax());

  // There is no result array until the first valid SetLinkResult, so reading gives -37. After
  // that, a link without its own value reads 0, and numbers outside the network give -30.
  EXPECT_EQ(c.ResultGetLink(1), -37.0f);
  EXPECT_EQ(c.ResultGetNode(1), -37.0f);
  EXPECT_EQ(c.SetLinkResult(0, 1), -30);
  EXPECT_EQ(c.SetLinkResult(2, 4.5f), 0);
  EXPECT_EQ(c.ResultGetLink(2), 4.5f);
  EXPECT_EQ(c.ResultGetLink(1), 0.0f);
  EXPECT_EQ(c.ResultGetLink(99), -30.0f);

  // Node mode link costs: the larger end cost when both ends are reached, the reached one else.
  c.SetShortest();
  const int32_t a = qxfix::NodeAt(t.n, 0, 0), b = qxfix::NodeAt(t.n, 10, 0);
  // The read-outs below depend on the labels this search leaves behind, so its start and target
  // decide which costs exist.
  ASSERT_EQ(c.Route(a, b), 10.0f);
  // Only a and b are settled (b is the target; the search stops there).
  EXPECT_EQ(c.GetLinkCost(1), 10.0f);
  EXPECT_EQ(c.GetLinkCost(-1), 10.0f);
  const int32_t l2 = 2;  // from b up: one end reached
  EXPECT_EQ(c.GetLinkCost(l2), 10.0f);
  // Link 5 exists but neither of its ends was reached, so the answer is the cost 1e38 and not an
  // error code.
  EXPECT_EQ(c.GetLinkCost(5), 1e38f);  // far away
  EXPECT_EQ(c.GetLinkCost(0), -30.0f);
  // INT32_MIN has no positive counterpart, so it has to be refused without taking its absolute
  // value, which would overflow.
  EXPECT_EQ(c.GetLinkCost(INT32_MIN), -30.0f);
  EXPECT_EQ(c.GetNodeCost(0), -30.0f);
  EXPECT_EQ(c.GetLinkExtra(1), -39.0f);
  // A position on the first link: reached through its from-node.
  EXPECT_FLOAT_EQ(c.GetLinkCostDyn(1, 0.25), 2.5f);
  EXPECT_EQ(c.GetLinkCostDyn(1, 0), -30.0f);
  EXPECT_EQ(c.GetLinkExtraDyn(1, 0.5), -39.0f);
  // Extra values are gathered during a search, so the arrays must exist first and the route has to
  // be calculated again before they can be read.
  ASSERT_EQ(c.ExtraVarCreate(), 0);
  ASSERT_EQ(c.Route(a, b), 10.0f);
  EXPECT_FLOAT_EQ(c.GetLinkExtraDyn(1, 0.25), static_cast<float>(0.25 * c.LinkExtra(1)));
  EXPECT_EQ(c.GetLinkExtraDyn(1, 1.5), -30.0f);
}

namespace {
// Every read-out over a range of numbers wider than either network; nothing may read outside the
// arrays (AddressSanitizer watches), and the codes follow the bound network.
void ReadEverything(TQXcalc& c, int32_t upTo) {
  TQXnetBase* n = c.GetNet();
  // A bound network that is not loaded counts like no network at all: the read-outs must then give
  // -10.
  const bool loaded = n && n->NWLoaded();
  // Starts below zero because link numbers may carry a sign for the direction, and because 0 and
  // negative nodes must be refused too.
  for (int32_t i = -2; i <= upTo; ++i) {
    const float nc = c.GetNodeCost(i), ne = c.GetNodeExtra(i), lc = c.GetLinkCost(i), le = c.GetLinkExtra(i),
                ld = c.GetLinkCostDyn(i, 0.5), lx = c.GetLinkExtraDyn(i, 0.5), rl = c.ResultGetLink(i),
                rn = c.ResultGetNode(i);
    if (!loaded) {
      for (float v : {nc, ne, lc, le, ld, lx, rl, rn}) ASSERT_EQ(v, -10.0f) << i;
      continue;
    }
    if (!n->CheckNode(i)) {
      ASSERT_EQ(nc, -30.0f) << i;
      ASSERT_EQ(rn, -30.0f) << i;
    }
    // The sign of a link gives only its direction, so the check uses the absolute number, while a
    // node number is checked as it is.
    if (!n->CheckLink(std::abs(i))) {
      ASSERT_EQ(lc, -30.0f) << i;
      ASSERT_EQ(ld, -30.0f) << i;
    }
    // The return values are of no interest from here on; the calls are made for their array
    // accesses alone.
    c.RouteFind(i);
    c.RouteGetLink(i);
    c.RouteGetNode(i);
    c.NodeListGet(i);
    c.NodeListGetNewPos(i);
    c.NodeListGetOldPos(i);
    int32_t link;
    double percent, x, y;
    c.LocationListGet(i, link, percent);
    c.PositionListGet(i, x, y);
  }
  c.BestNode();
  c.OptimumAlpha();
  c.AddNodesCount();
}
}  // namespace

// A calculator bound in turn to networks of different sizes and modes (and to a network that
// reloads another folder, and is finally destroyed) answers every read-out within the arrays of
// the network it is bound to at that moment.
TEST(Calc, SetNetAcrossNetworksAndModes) {
  // Three networks that differ in size and mode: a large one in node mode with hierarchy levels,
  // and a small and a medium one in turn mode. Arrays kept from one would have the wrong size for
  // another.
  NetSpec big = RandomSpec(9, 300, 700, XYKm, 20);
  RandomAttributes(big, 9);
  big.levels.assign(big.lines.size(), 2);
  NetSpec small = Square();
  small.turn = true;
  NetSpec medium = RandomSpec(10, 80, 200, XYKm, 10);
  medium.turn = true;
  RandomAttributes(medium, 10);
  TestNet A, B, C;
  Build(A, big);
  Build(B, small);
  Build(C, medium);
  // Goes past the last link of the largest network, so it also lies far outside the smaller ones.
  const int32_t upTo = A.n.LinkMax() + 5;

  TQXcalc c;
  ReadEverything(c, 20);
  c.SetNet(&A.n);
  c.SetHierarchy(true);
  ASSERT_TRUE(c.Hierarchy());
  ASSERT_EQ(c.ExtraVarCreate(), 0);
  // Results and the node list are filled at the highest numbers of the large network, which the
  // small one does not have, so stale data would show after the switch.
  ASSERT_EQ(c.SetLinkResult(A.n.LinkMax(), 1.0f), 0);
  ASSERT_EQ(c.NodeListSet(2, A.n.NodeMax()), 0);
  c.SetFastest();
  // The random one-ways may cut off the last node, so the search steps down to the first target
  // with a positive cost. Error codes are negative and fail the test as well.
  int32_t target = A.n.NodeMax();
  while (target > 2 && !(c.Route(1, target) > 0)) --target;
  ASSERT_GT(c.RouteFind(target), 1);
  ReadEverything(c, upTo);

  // To the small turn-mode network: extra labels, results and the route are gone.
  c.SetNet(&B.n);
  // Each code names what is gone: -39 for the extra labels, -37 for the client results and -35 for
  // the route.
  EXPECT_EQ(c.GetNodeExtra(1), -39.0f);
  EXPECT_EQ(c.ResultGetLink(1), -37.0f);
  EXPECT_EQ(c.RouteGetNode(1), -35);
  EXPECT_EQ(c.SizedLinkCount(), B.n.LinkMax());
  EXPECT_EQ(c.NodeListGet(2), A.n.NodeMax());  // the client's list stays as it was set
  ReadEverything(c, upTo);
  // Nodes 1 and 2 need not lie in the same piece of the network, so a cost and -33 for no
  // connection are both right.
  const float r = c.Route(1, 2);
  EXPECT_TRUE(r >= 0 || r == -33.0f) << r;
  ReadEverything(c, upTo);

  // To the medium one, with extra labels; then the network reloads the big folder in node mode
  // while the calculator stays bound.
  c.SetNet(&C.n);
  ASSERT_EQ(c.ExtraVarCreate(), 0);
  for (int32_t b = 2; b <= 20; ++b) c.Route(1, b);
  ReadEverything(c, upTo);
  // The calculator stays bound while its network is empty and must answer -10 in the meantime,
  // without using its old arrays.
  C.n.NWunload();
  ReadEverything(c, upTo);
  C.n.SetTurnmode(false);
  C.n.SetDirectory(A.dir.Dir());
  ASSERT_EQ(C.n.NWload(), 0);
  // Loading the network has resized the calculator's arrays with no new SetNet call, and the extra
  // labels made for the old network are dropped.
  EXPECT_EQ(c.SizedNodeCount(), A.n.NodeMax());
  EXPECT_EQ(c.GetNodeExtra(1), -39.0f);
  const float r2 = c.Route(1, 50);
  EXPECT_TRUE(r2 >= 0 || r2 == -33.0f) << r2;
  ReadEverything(c, upTo);

  // Back to the small one, then the network goes away under the calculator.
  c.SetNet(&B.n);
  c.Route(1, 3);
  {
    // This network ends with the block while still bound. Its destruction has to unbind the
    // calculator, or the calls after the block would use a dangling pointer.
    auto gone = std::make_unique<TQXnetBase>();
    gone->SetDirectory(B.dir.Dir());
    gone->SetTurnmode(true);
    ASSERT_EQ(gone->NWload(), 0);
    c.SetNet(gone.get());
    c.Route(1, 3);
    ReadEverything(c, upTo);
  }
  EXPECT_EQ(c.GetNet(), nullptr);
  ReadEverything(c, upTo);
  EXPECT_EQ(c.Route(1, 2), -10.0f);
  // Unbinding by hand takes the calculator off the network's list.
  c.SetNet(&A.n);
  // The network keeps a list of the calculators bound to it, through which it can reach them when
  // it goes away; binding adds one entry and unbinding removes it.
  EXPECT_EQ(A.n.AttachedCalcCount(), 1u);
  c.SetNet(nullptr);
  EXPECT_EQ(A.n.AttachedCalcCount(), 0u);
  ReadEverything(c, 10);
}

// The extra arrays are sized for a network, so creating them without one gives -10, and unloading
// the network discards them even though the calculator stays bound.
TEST(Calc, ExtraVarCreateNeedsANetwork) {
  TQXcalc c;
  EXPECT_EQ(c.ExtraVarCreate(), -10);
  EXPECT_FALSE(c.ExtraVarExists());
  TestNet t;
  Build(t, Square());
  c.SetNet(&t.n);
  EXPECT_EQ(c.ExtraVarCreate(), 0);
  EXPECT_TRUE(c.ExtraVarExists());
  t.n.NWunload();
  EXPECT_FALSE(c.ExtraVarExists());
}
