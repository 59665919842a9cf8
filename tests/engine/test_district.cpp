// Districts: the output file byte for byte on a small network, and on random ones the capacities,
// the costs against a plain Dijkstra and the priorities against each customer's sorted costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "common/platform/qxplatform.h"
#include "netcenter_fixture.h"
#include "qxtest.h"

using namespace qx;
using namespace qxloc;

namespace {

#ifdef _WIN32
const std::string kEol = "\r\n";
#else
const std::string kEol = "\n";
#endif

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(qxtest::PathOf(path), std::ios::binary);
  f << text;
}

struct Line {
  int64_t id, centre, priority;
  double cost;
};

std::vector<Line> ReadOutput(const std::string& path) {
  std::istringstream in(qxtest::ReadText(path));
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, "ID Center Priority Cost" + kEol.substr(0, kEol.size() - 1));
  std::vector<Line> lines;
  Line l;
  while (in >> l.id >> l.centre >> l.priority >> l.cost) lines.push_back(l);
  return lines;
}

// A path of four 1 km links along x with a spur at its middle.
qxfix::Lines PathLines() { return {{0, 0, 1, 0}, {1, 0, 2, 0}, {2, 0, 3, 0}, {3, 0, 4, 0}, {2, 0, 2, 1}}; }

}  // namespace

TEST(District, CostFieldIsTwentyThreeCharacters) {
  const std::pair<float, const char*> cases[] = {
      {0.0f, " 0.00000000000000E+0000"},   {3.0f, " 3.00000000000000E+0000"},  {1234.5f, " 1.23450000000000E+0003"},
      {0.1f, " 1.00000001490116E-0001"},   {1e38f, " 9.99999968028569E+0037"}, {-2.5f, "-2.50000000000000E+0000"},
      {1e-30f, " 1.00000000317108E-0030"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(DistrictCost(value), text);
    EXPECT_EQ(DistrictCost(value).size(), 23u);
  }
}

// The nearest centre takes one customer; the two it cannot hold move to the other centre, the
// one with the least regret first; a customer far off the network has no centre.
TEST(District, OutputFileByteForByte) {
  Net net;
  Make(net, PathLines());
  TQXcalc c;
  c.SetNet(&net.n);
  c.SetShortest();
  qxtest::TempDir out;
  WriteText(out.File("centres.txt"), "0 0 1 first depot\n4 0 2\n");
  WriteText(out.File("customers.txt"), "1 0\r\n2 0\n0 0\n1000 1000\n");
  ASSERT_EQ(c.District(0, out.Dir(), "centres.txt", "customers.txt", "district.txt"), 0);
  EXPECT_EQ(qxtest::ReadText(out.File("district.txt")),
            "ID Center Priority Cost" + kEol +            //
                "1 2 2  3.00000000000000E+0000" + kEol +  //
                "2 2 2  2.00000000000000E+0000" + kEol +  //
                "3 1 1  0.00000000000000E+0000" + kEol +  //
                "4 0 0  0.00000000000000E+0000" + kEol);

  // room everywhere: every customer at its nearest centre
  WriteText(out.File("centres.txt"), "0 0 10\n4 0 10\n");
  ASSERT_EQ(c.District(7, out.Dir(), "centres.txt", "customers.txt", "district.txt"), 0);
  EXPECT_EQ(qxtest::ReadText(out.File("district.txt")),
            "ID Center Priority Cost" + kEol +            //
                "1 1 1  1.00000000000000E+0000" + kEol +  //
                "2 1 1  2.00000000000000E+0000" + kEol +  //
                "3 1 1  0.00000000000000E+0000" + kEol +  //
                "4 0 0  0.00000000000000E+0000" + kEol);

  // one centre for one of three: the nearest customer keeps it, whatever order the moves took
  WriteText(out.File("one.txt"), "0 0 1\n");
  WriteText(out.File("three.txt"), "3 0\n1 0\n2 0\n");
  ASSERT_EQ(c.District(0, out.Dir(), "one.txt", "three.txt", "district.txt"), 0);
  EXPECT_EQ(qxtest::ReadText(out.File("district.txt")),
            "ID Center Priority Cost" + kEol +            //
                "1 0 0  0.00000000000000E+0000" + kEol +  //
                "2 1 1  1.00000000000000E+0000" + kEol +  //
                "3 0 0  0.00000000000000E+0000" + kEol);

  // no centre at all: nobody has one; no customer: the header alone
  WriteText(out.File("none.txt"), "");
  ASSERT_EQ(c.District(0, out.Dir(), "none.txt", "customers.txt", "district.txt"), 0);
  EXPECT_EQ(qxtest::ReadText(out.File("district.txt")).substr(23 + kEol.size()),
            "1 0 0  0.00000000000000E+0000" + kEol + "2 0 0  0.00000000000000E+0000" + kEol +
                "3 0 0  0.00000000000000E+0000" + kEol + "4 0 0  0.00000000000000E+0000" + kEol);
  ASSERT_EQ(c.District(0, out.Dir(), "centres.txt", "none.txt", "district.txt"), 0);
  EXPECT_EQ(qxtest::ReadText(out.File("district.txt")), "ID Center Priority Cost" + kEol);
}

// Random centres and customers: no centre above its capacity; with too little capacity every
// centre full and the rest without a centre; each cost the Dijkstra cost from the customer's
// centre, and each priority that centre's place among the customer's costs.
TEST(District, CapacitiesCostsAndPriorities) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    Net net;
    Make(net, RandomLines(seed + 40, 150, 330, 20));
    TQXcalc c;
    c.SetNet(&net.n);
    c.SetShortest();
    qxfix::Rng rng{seed};
    qxtest::TempDir out;
    const int centres = 2 + static_cast<int>(seed), customers = 60;
    const bool enough = seed % 2 == 1;
    std::string ctext, ktext;
    std::vector<int32_t> cnode(1, 0), knode(1, 0);
    std::vector<int64_t> capacity(1, 0);
    int64_t total = 0;
    auto snap = [&](double x, double y) {
      int32_t node;
      double d;
      EXPECT_EQ(net.n.Coordinate2Node(x, y, node, d), 0);
      return node;
    };
    for (int k = 1; k <= centres; ++k) {
      const double x = rng.In(0, 20), y = rng.In(0, 20);
      const int64_t cap = enough ? customers / centres + 1 + rng.Below(5) : 3 + rng.Below(8);
      ctext += std::to_string(x) + " " + std::to_string(y) + "\t" + std::to_string(cap) + "\n";
      cnode.push_back(snap(x, y));
      capacity.push_back(cap);
      total += cap;
    }
    for (int k = 1; k <= customers; ++k) {
      const double x = rng.In(0, 20), y = rng.In(0, 20);
      ktext += std::to_string(x) + " " + std::to_string(y) + "\n";
      knode.push_back(snap(x, y));
    }
    ASSERT_EQ(enough, total >= customers);
    WriteText(out.File("c.txt"), ctext);
    WriteText(out.File("k.txt"), ktext);
    ASSERT_EQ(c.District(0, out.Dir(), "c.txt", "k.txt", "out.txt"), 0);
    const std::vector<Line> lines = ReadOutput(out.File("out.txt"));
    ASSERT_EQ(lines.size(), static_cast<size_t>(customers));
    std::vector<std::vector<float>> dist(static_cast<size_t>(centres) + 1);
    for (int k = 1; k <= centres; ++k) dist[static_cast<size_t>(k)] = Dijkstra(net.n, c, cnode[static_cast<size_t>(k)]);
    std::map<int64_t, int64_t> count;
    for (const Line& l : lines) {
      const std::string what = "seed " + std::to_string(seed) + " customer " + std::to_string(l.id);
      ++count[l.centre];
      if (l.centre == 0) {
        EXPECT_FALSE(enough) << what;
        EXPECT_EQ(l.priority, 0) << what;
        EXPECT_EQ(l.cost, 0) << what;
        continue;
      }
      const int32_t node = knode[static_cast<size_t>(l.id)];
      const float want = dist[static_cast<size_t>(l.centre)][static_cast<size_t>(node)];
      EXPECT_EQ(static_cast<float>(l.cost), want) << what;
      std::vector<float> row;
      for (int k = 1; k <= centres; ++k) row.push_back(dist[static_cast<size_t>(k)][static_cast<size_t>(node)]);
      std::stable_sort(row.begin(), row.end());
      ASSERT_GE(l.priority, 1) << what;
      EXPECT_EQ(row[static_cast<size_t>(l.priority - 1)], want) << what;
    }
    // No exchange of centres between two customers lowers the total any more (one of them away
    // from its nearest centre).
    auto costOf = [&](const Line& l, int64_t centre) {
      return static_cast<double>(
          dist[static_cast<size_t>(centre)][static_cast<size_t>(knode[static_cast<size_t>(l.id)])]);
    };
    for (const Line& a : lines) {
      if (a.priority <= 1) continue;
      for (const Line& b : lines) {
        if (b.centre == a.centre || b.centre == 0) continue;
        // the written costs carry the Single values to 15 digits
        const double gain = static_cast<double>(static_cast<float>(a.cost)) +
                            static_cast<double>(static_cast<float>(b.cost)) - costOf(b, a.centre) - costOf(a, b.centre);
        EXPECT_LE(gain, 0.0) << "seed " << seed << " customers " << a.id << " and " << b.id;
      }
    }
    for (int k = 1; k <= centres; ++k) {
      EXPECT_LE(count[k], capacity[static_cast<size_t>(k)]) << "seed " << seed << " centre " << k;
      if (!enough) EXPECT_EQ(count[k], capacity[static_cast<size_t>(k)]) << "seed " << seed << " centre " << k;
    }
    if (!enough) EXPECT_EQ(count[0], customers - total);
  }
}

// Missing files, numbers that do not read and names that would leave the folder: -32, and no
// output file; without a network -10.
TEST(District, RefusedInputs) {
  Net net;
  Make(net, PathLines());
  TQXcalc c;
  c.SetNet(&net.n);
  qxtest::TempDir out;
  WriteText(out.File("c.txt"), "0 0 1\n");
  WriteText(out.File("k.txt"), "1 0\n");
  const std::pair<std::string, std::string> files[] = {
      {"x 0 1\n", "1 0\n"},  {"0 0\n", "1 0\n"},     {"0 0 1.5\n", "1 0\n"},  {"0 0 1\n", "1\n"},
      {"0 0 1\n", "1 0x\n"}, {"0 0 1\n", "nan 0\n"}, {"0 0 1e99\n", "1 0\n"}, {"0 0 1\n0\n", "1 0\n"},
  };
  for (const auto& [centres, customers] : files) {
    WriteText(out.File("bc.txt"), centres);
    WriteText(out.File("bk.txt"), customers);
    EXPECT_EQ(c.District(0, out.Dir(), "bc.txt", "bk.txt", "bad.txt"), err::FileError) << centres << customers;
  }
  EXPECT_EQ(c.District(0, out.Dir(), "missing.txt", "k.txt", "bad.txt"), err::FileError);
  EXPECT_EQ(c.District(0, out.Dir(), "c.txt", "missing.txt", "bad.txt"), err::FileError);
  EXPECT_EQ(c.District(0, out.File("no folder"), "c.txt", "k.txt", "bad.txt"), err::FileError);
  const std::string names[] = {"",
                               ".",
                               "..",
                               "../c.txt",
                               "a/c.txt",
                               "a\\c.txt",
                               "C:c.txt",
                               "c.txt\n",
                               std::string("c\0.txt", 6),
                               "\x1b"
                               "c.txt",
                               "c..txt"};
  for (const std::string& name : names) {
    EXPECT_FALSE(IsBareFileName(name)) << name;
    EXPECT_EQ(c.District(0, out.Dir(), name, "k.txt", "bad.txt"), err::FileError) << name;
    EXPECT_EQ(c.District(0, out.Dir(), "c.txt", name, "bad.txt"), err::FileError) << name;
    EXPECT_EQ(c.District(0, out.Dir(), "c.txt", "k.txt", name), err::FileError) << name;
  }
  EXPECT_FALSE(platform::FileExists(out.File("bad.txt")));
  for (const char* name : {"c.txt", "district 7.txt", "K.TXT", "a.b.c"}) EXPECT_TRUE(IsBareFileName(name)) << name;
  ASSERT_EQ(c.District(0, out.Dir(), "c.txt", "k.txt", "good.txt"), 0);

  // centre numbers are 16 bits wide
  std::string many;
  for (int k = 0; k <= 65535; ++k) many += "0 0 1\n";
  WriteText(out.File("many.txt"), many);
  EXPECT_EQ(c.District(0, out.Dir(), "many.txt", "k.txt", "bad.txt"), err::OutOfBounds);
  EXPECT_FALSE(platform::FileExists(out.File("bad.txt")));

  TQXcalc unbound;
  EXPECT_EQ(unbound.District(0, out.Dir(), "c.txt", "k.txt", "good.txt"), err::NotLoaded);
}
