// A small street network for route lists and driving directions: a main street into a one-way
// roundabout of four nodes with three side streets, and a street that leaves it with a sharp
// right turn; road names in pair 1; every link at 60 km/h, so minutes equal kilometres.
#pragma once

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "route_fixture.h"

namespace qxlist {

using namespace qxroute;

struct Streets {
  TestNet t;
  // nodes
  int32_t A = 0, B = 0, W = 0, S = 0, E = 0, N = 0, F = 0, G = 0, Far = 0;
  // links: 1 A-B, 2 B-W, 3 W-S, 4 S-E, 5 E-N, 6 N-W (ring, counter-clockwise), 7 S-south, 8 E-F,
  // 9 N-north, 10 F-G (60 degrees to the right of E-F), 11 a piece of its own
};

inline int32_t SharedNode(const qx::TQXnetBase& n, int32_t l1, int32_t l2) {
  for (int32_t u : {n.Link2FromNode(l1), n.Link2ToNode(l1)})
    if (u == n.Link2FromNode(l2) || u == n.Link2ToNode(l2)) return u;
  return 0;
}

inline int32_t OtherEnd(const qx::TQXnetBase& n, int32_t l, int32_t node) {
  return n.Link2FromNode(l) == node ? n.Link2ToNode(l) : n.Link2FromNode(l);
}

inline void MakeStreets(Streets& s, bool turn = false) {
  namespace attr = qx::netformat::attribute;
  const double gx = 3.4 + std::cos(std::numbers::pi / 3), gy = -std::sin(std::numbers::pi / 3);
  NetSpec spec;
  spec.lines = {{0, 0, 1, 0},         {1, 0, 2, 0},     {2, 0, 2.2, -0.2},      {2.2, -0.2, 2.4, 0},
                {2.4, 0, 2.2, 0.2},   {2.2, 0.2, 2, 0}, {2.2, -0.2, 2.2, -1.2}, {2.4, 0, 3.4, 0},
                {2.2, 0.2, 2.2, 1.2}, {3.4, 0, gx, gy}, {10, 10, 11, 10}};
  const uint16_t ring = 1 | attr::kRoundabout | attr::kClosedAgainstDirection;
  spec.words = {1, 1, ring, ring, ring, ring, 1, 1, 1, 1, 1};
  spec.spatialIndex = true;
  spec.turn = turn;
  spec.speeds[1] = 60;
  Build(s.t, spec);
  std::string error;
  ASSERT_EQ(qx::netwriter::WriteRoadNames(
                s.t.dir.Dir(), 1,
                {"Main", "Main", "Ring", "Ring", "Ring", "Ring", "South St", "East St", "North St", "East St", "Far"},
                0, &error),
            0)
      << error;
  ASSERT_EQ(s.t.n.RoadFileOpen(1, false), 0);
  const qx::TQXnetBase& n = s.t.n;
  s.B = SharedNode(n, 1, 2);
  s.A = OtherEnd(n, 1, s.B);
  s.W = SharedNode(n, 2, 3);
  s.S = SharedNode(n, 3, 4);
  s.E = SharedNode(n, 4, 8);
  s.N = SharedNode(n, 5, 6);
  s.F = SharedNode(n, 8, 10);
  s.G = OtherEnd(n, 10, s.F);
  s.Far = n.Link2FromNode(11);
}

}  // namespace qxlist
