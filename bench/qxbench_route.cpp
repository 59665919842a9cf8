// qxbench route: routes between node pairs of a network, on one or more threads, each thread with
// its own calculator; optionally the same queries with a tuned Dijkstra search of its own as the
// baseline the engine is measured against, and with the Boost Graph Library's searches as peers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <queue>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/qxbench.h"
#include "engine/qxcalc.h"
#include "engine/qxmain2.h"
#include "engine/qxutil2.h"

// Boost is a peer for measuring only; builds without it (the Windows cross build) leave it out.
#if __has_include(<boost/graph/compressed_sparse_row_graph.hpp>) && __has_include(<boost/graph/astar_search.hpp>)
#define QXBENCH_BOOST 1
#include <boost/graph/astar_search.hpp>
#include <boost/graph/compressed_sparse_row_graph.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>
#else
// With 0 the library's code below drops out and CmdRoute refuses --boost.
#define QXBENCH_BOOST 0
#endif

namespace qx::bench {

namespace {

struct Pair {
  int32_t from = 0, to = 0;
};

// A positive cost is a route, 0 means start and target are the same, and a negative one is a code
// for no answer. The Dijkstra classes here use -30 for a refused node and -33 for an unreachable
// target; the comparison in CmdRoute tests costs for equality, so the codes have to agree with the
// engine's.
struct Answer {
  float cost = 0;
  int32_t links = 0;
  int64_t settled = 0;
};

std::vector<Pair> ReadPairs(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<Pair> pairs;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    Pair p;
    // A line that does not begin with two numbers is skipped without notice, which covers blank
    // and heading lines; text after the second number is ignored.
    if (ls >> p.from >> p.to) pairs.push_back(p);
  }
  return pairs;
}

// Runs fn(worker, index) for every index on `threads` threads, handing out indexes one at a time.
template <typename Fn>
double RunParallel(size_t count, int threads, Fn&& fn) {
  // The shared counter gives an index to exactly one worker, so fn may write to slot i of a result
  // array without a lock. Slow queries hold up just the worker that has them.
  std::atomic<size_t> next{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int w = 0; w < threads; ++w)
    pool.emplace_back([&, w] {
      // fn must not throw: an exception that leaves a thread's function ends the program.
      for (size_t i; (i = next.fetch_add(1)) < count;) fn(w, i);
    });
  for (auto& t : pool) t.join();
  return MsSince(t0);
}

// The baseline: a textbook Dijkstra with lazy deletion, keys = costs, no estimate, over the same
// link costs (node mode) or travelled links with turn costs and U-turn rules (turn mode).
class PlainDijkstra {
 public:
  PlainDijkstra(const TQXnetBase& net, double cd, double ct, bool uTurn)
      : net_(net), cd_(cd), ct_(ct), u_(net.UnitDivisor()), uTurn_(uTurn) {
    // Turn mode labels travelled links, two states for a link: link 3 uses slots 6 and 7. Node
    // mode needs one slot for a node number. Numbers start at 1, hence the extra room.
    const size_t slots = net.Turnmode() ? 2 * (static_cast<size_t>(net.LinkMax()) + 1) : static_cast<size_t>(net.NodeMax()) + 1;
    dist_.assign(slots, kInf);
  }

  Answer Route(int32_t a, int32_t b) {
    // Resets just the labels the last query changed, so a short query costs little on a big
    // network.
    for (int32_t i : touched_) dist_[static_cast<size_t>(i)] = kInf;
    touched_.clear();
    heap_ = {};
    Answer r;
    if (!net_.CheckNode(a) || !net_.CheckNode(b)) {
      r.cost = -30.0f;
      return r;
    }
    if (a == b) return r;
    r.cost = net_.Turnmode() ? Turn(a, b, r.settled) : Node(a, b, r.settled);
    if (r.cost == kInf) r.cost = -33.0f;
    return r;
  }

 private:
  static constexpr float kInf = 3.0e38f;
  using Item = std::pair<float, int32_t>;

  float Cost(int32_t l) const {
    // Computed in double and rounded to float once at the end. Mismatches are counted by exact
    // comparison, so another order of operations or an earlier rounding could show up as a
    // difference.
    return static_cast<float>(cd_ * static_cast<double>(net_.RawLength(l)) / u_ + ct_ * static_cast<double>(net_.RawTime(l)));
  }
  void Improve(int32_t i, float d) {
    // An equal cost changes nothing. A better one adds a new heap entry and leaves the old one in
    // place; Node and Turn drop such leftovers when their key exceeds the label.
    if (d >= dist_[static_cast<size_t>(i)]) return;
    if (dist_[static_cast<size_t>(i)] == kInf) touched_.push_back(i);
    dist_[static_cast<size_t>(i)] = d;
    heap_.push({d, i});
  }

  float Node(int32_t a, int32_t b, int64_t& settled) {
    const int32_t* adj = net_.Adjacency();
    const int64_t* first = net_.FirstSlot();
    const TQXnetBase::LinkEnds* ends = net_.EndsData();
    Improve(a, 0.0f);
    while (!heap_.empty()) {
      const auto [d, u] = heap_.top();
      heap_.pop();
      if (d > dist_[static_cast<size_t>(u)]) continue;
      ++settled;
      // With costs that are not negative, the first valid removal of b holds its final cost, so
      // the search can stop.
      if (u == b) return d;
      for (int64_t k = first[u]; k < first[u + 1]; ++k) {
        const int32_t l = adj[k];
        // Entries of 0 or less stand for links that may not be left from this node.
        if (l <= 0) continue;
        const int32_t v = ends[l].from == u ? ends[l].to : ends[l].from;
        Improve(v, d + Cost(l));
      }
    }
    return kInf;
  }

  // States: 2 l (link l entered at its from-node), 2 l + 1 (entered at its to-node).
  void Leave(int32_t u, int32_t in, float d) {
    // Extends a route that stands at node u, having arrived over state `in`, onto the links at u.
    // Turn calls it once for the start and then for the far end of the states it settles.
    const int32_t* adj = net_.Adjacency();
    const int64_t* first = net_.FirstSlot();
    const TQXnetBase::LinkEnds* ends = net_.EndsData();
    const TTurnRestrictions& turns = *net_.TurnRestrictions();
    // The start passes state 0, whose link number 0 equals no real link, so the U-turn test does
    // not touch the first step.
    const int32_t inLink = in / 2;
    for (int64_t k = first[u]; k < first[u + 1]; ++k) {
      const int32_t e = adj[k];
      if (e <= 0) continue;
      if (e == inLink) {
        // An even state entered at the from-node and so stands at the to-node, which selects the
        // ban to look up. Turning back needs both the --uturn setting and no ban at that end.
        const bool banned = (in & 1) == 0 ? net_.NoUTurnAtTo().Get(e) : net_.NoUTurnAtFrom().Get(e);
        if (!uTurn_ || banned) continue;
      }
      const float t = turns.GetTurnCost(inLink, e);
      if (t < 0) continue;
      // Turn cost and label are added first, then the link cost, in double with one rounding at
      // the end; another order could change the last digit and count as a mismatch.
      const float c = static_cast<float>(static_cast<double>(Cost(e)) + (static_cast<double>(t) + static_cast<double>(d)));
      // Two tests without else: a link with both ends at u can be entered at either and gets both
      // states.
      if (ends[e].from == u) Improve(2 * e, c);
      if (ends[e].to == u) Improve(2 * e + 1, c);
    }
  }

  float Turn(int32_t a, int32_t b, int64_t& settled) {
    const TQXnetBase::LinkEnds* ends = net_.EndsData();
    Leave(a, 0, 0.0f);
    while (!heap_.empty()) {
      const auto [d, s] = heap_.top();
      heap_.pop();
      if (d > dist_[static_cast<size_t>(s)]) continue;
      ++settled;
      const int32_t l = s / 2;
      // State 15 is link 7 entered at its to-node: 15 / 2 = 7, odd, so the far end is the
      // from-node.
      const int32_t far = (s & 1) == 0 ? ends[l].to : ends[l].from;
      if (far == b) return d;
      Leave(far, s, d);
    }
    return kInf;
  }

  const TQXnetBase& net_;
  double cd_, ct_, u_;
  bool uTurn_;
  std::vector<float> dist_;
  std::vector<int32_t> touched_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap_;
};

// The graph of the node-mode baselines: the links that may be left at each node, as CSR arrays in
// the engine's own node order (its locality order), with the engine's link costs as Singles.
struct BaseGraph {
  int32_t nodes = 0;  // inner numbers 1..nodes
  // Holds nodes + 2 entries: the edges of node i run from first[i] up to first[i + 1], so slot
  // nodes + 1 closes the last node.
  std::vector<int64_t> first;
  std::vector<int32_t> target;
  std::vector<float> weight;
  std::vector<int32_t> innerOf;    // by node number
  std::vector<double> ux, uy, uz;  // LatLong: unit vectors by inner number; planar: x, y
  bool latLong = false;
  double factor = 1, divisor = 1;

  BaseGraph(const TQXnetBase& net, double cd, double ct) {
    TQXnetBase::SearchGraph g;
    if (!net.GetSearchGraph(g)) throw std::runtime_error("no search graph");
    nodes = net.NodeMax();
    const double u = net.UnitDivisor();
    first.assign(static_cast<size_t>(nodes) + 2, 0);
    for (int32_t i = 1; i <= nodes; ++i) {
      first[static_cast<size_t>(i)] = static_cast<int64_t>(target.size());
      for (int64_t k = g.first[i]; k < g.first[i + 1]; ++k) {
        const TQXnetBase::SearchEdge& e = g.edges[k];
        if (e.entry <= 0) continue;
        double v = 0;
        if (cd != 0) v = cd * static_cast<double>(e.length) / u;
        if (ct != 0) v += ct * static_cast<double>(e.time);
        // next carries a flag bit besides the node number; masking it off leaves the inner number
        // that indexes the arrays here.
        target.push_back(static_cast<int32_t>(e.next & ~TQXnetBase::kAtFromNode));
        weight.push_back(static_cast<float>(v));
      }
    }
    first[static_cast<size_t>(nodes) + 1] = static_cast<int64_t>(target.size());
    innerOf.assign(g.innerOf, g.innerOf + nodes + 1);
    latLong = net.Coord() == LatLong;
    factor = net.UnitFactor();
    divisor = net.UnitDivisor();
    ux.assign(static_cast<size_t>(nodes) + 1, 0);
    uy = ux;
    uz = ux;
    for (int32_t i = 1; i <= nodes; ++i) {
      // x and y alternate, so inner node 3 has them at 6 and 7. On LatLong networks they are
      // longitude and latitude in degrees.
      const double x = g.xy[2 * static_cast<size_t>(i)], y = g.xy[2 * static_cast<size_t>(i) + 1];
      if (latLong) {
        const double lon = x * kPi / 180, lat = y * kPi / 180;
        ux[i] = std::cos(lat) * std::cos(lon);
        uy[i] = std::cos(lat) * std::sin(lon);
        uz[i] = std::sin(lat);
      } else {
        ux[i] = x;
        uy[i] = y;
      }
    }
  }
  // Air distance between two inner nodes in the unit of the costs: a square root and, on LatLong
  // networks, an arc sine of the chord.
  double Air(int32_t a, int32_t b) const {
    const double dx = ux[a] - ux[b], dy = uy[a] - uy[b];
    if (!latLong) return std::sqrt(dx * dx + dy * dy) * factor / divisor;
    const double dz = uz[a] - uz[b];
    // The chord of an angle on the unit sphere is 2 sin(angle / 2), so the angle is 2 asin(chord /
    // 2): 90 degrees have chord 1.4142, half is 0.7071, which gives 1.5708. The min keeps rounding
    // from pushing the argument above 1, where asin has no value.
    return 2 * std::asin(std::min(1.0, 0.5 * std::sqrt(dx * dx + dy * dy + dz * dz))) * kEarthRadiusKm / divisor;
  }
  uint64_t Bytes() const {
    return first.size() * 8 + target.size() * 4 + weight.size() * 4 + innerOf.size() * 4 + ux.size() * 24;
  }
};

// The baseline of node mode: Dijkstra with an indexed binary heap of (Single key, node) and
// decrease-key, labels reset through a touched list.
class TunedDijkstra {
 public:
  explicit TunedDijkstra(const BaseGraph& g) : g_(g) {
    dist_.assign(static_cast<size_t>(g.nodes) + 1, kInf);
    pos_.assign(dist_.size(), -1);
    heap_.reserve(1024);
  }

  Answer Route(int32_t a, int32_t b) {
    // touched_ has the nodes labelled by the previous query, settled ones included, so both arrays
    // return to their start state without a full sweep.
    for (int32_t i : touched_) {
      dist_[static_cast<size_t>(i)] = kInf;
      pos_[static_cast<size_t>(i)] = -1;
    }
    touched_.clear();
    heap_.clear();
    Answer r;
    if (a < 1 || a > g_.nodes || b < 1 || b > g_.nodes) {
      r.cost = -30.0f;
      return r;
    }
    if (a == b) return r;
    const int32_t s = g_.innerOf[static_cast<size_t>(a)], t = g_.innerOf[static_cast<size_t>(b)];
    Improve(s, 0.0f);
    r.cost = -33.0f;
    const int64_t* first = g_.first.data();
    const int32_t* target = g_.target.data();
    const float* weight = g_.weight.data();
    while (!heap_.empty()) {
      const Item top = heap_[0];
      PopTop();
      ++r.settled;
      if (top.node == t) {
        r.cost = top.key;
        break;
      }
      // PopTop leaves the removed node's old slot in pos_, so the mark must be set before the
      // edges are looked at; Improve could otherwise take that node as still in the heap.
      pos_[static_cast<size_t>(top.node)] = -2;  // settled
      for (int64_t k = first[top.node], e = first[top.node + 1]; k < e; ++k) Improve(target[k], top.key + weight[k]);
    }
    return r;
  }

 private:
  static constexpr float kInf = 3.0e38f;
  struct Item {
    float key;
    int32_t node;
  };

  void Improve(int32_t v, float d) {
    const size_t vi = static_cast<size_t>(v);
    // Written as a negated test, so a NaN cost is refused as well.
    if (!(d < dist_[vi])) return;
    int32_t p = pos_[vi];
    if (p == -2) return;
    if (dist_[vi] == kInf) touched_.push_back(v);
    dist_[vi] = d;
    // A new node starts in the last slot, a known one at its present slot; a smaller key can only
    // move up from there.
    if (p < 0) {
      p = static_cast<int32_t>(heap_.size());
      heap_.push_back({d, v});
    }
    SiftUp(p, {d, v});
  }
  void SiftUp(int32_t p, Item it) {
    Item* h = heap_.data();
    // Parents slide down into the gap and the item is stored once at the end. pos_ is updated for
    // each moved item, since Improve relies on it to find a node's slot. The parent of slot 5 is
    // (5 - 1) >> 1 = 2.
    while (p > 0) {
      const int32_t parent = (p - 1) >> 1;
      if (!(h[parent].key > it.key)) break;
      h[p] = h[parent];
      pos_[static_cast<size_t>(h[p].node)] = p;
      p = parent;
    }
    h[p] = it;
    pos_[static_cast<size_t>(it.node)] = p;
  }
  void PopTop() {
    // Must not be called on an empty heap. The last item fills the gap at the top, and the smaller
    // child moves up until the item fits; if the last item was also the top, nothing remains to be
    // done.
    const Item last = heap_.back();
    heap_.pop_back();
    const int32_t n = static_cast<int32_t>(heap_.size());
    if (n == 0) return;
    Item* h = heap_.data();
    int32_t p = 0;
    for (;;) {
      int32_t c = 2 * p + 1;
      if (c >= n) break;
      if (c + 1 < n && h[c + 1].key < h[c].key) ++c;
      if (!(h[c].key < last.key)) break;
      h[p] = h[c];
      pos_[static_cast<size_t>(h[p].node)] = p;
      p = c;
    }
    h[p] = last;
    pos_[static_cast<size_t>(last.node)] = p;
  }

  const BaseGraph& g_;
  std::vector<float> dist_;
  std::vector<int32_t> pos_;  // heap slot; -1 not in the heap, -2 settled
  std::vector<int32_t> touched_;
  std::vector<Item> heap_;
};

#if QXBENCH_BOOST
// The Boost Graph Library's Dijkstra and A* on its compressed sparse row graph, built from the
// same arrays; the searches stop at the target by an exception from the visitor, as its
// documentation shows.
class BoostPeer {
 public:
  struct Edge {
    float w;
  };
  using Graph = boost::compressed_sparse_row_graph<boost::directedS, boost::no_property, Edge, boost::no_property,
                                                   int32_t, int64_t>;

  BoostPeer(const BaseGraph& g, float alpha) : base_(g), alpha_(alpha) {
    std::vector<std::pair<int32_t, int32_t>> list;
    std::vector<Edge> props;
    list.reserve(g.target.size());
    props.reserve(g.target.size());
    // Walking the nodes in order yields edges sorted by source, which the edges_are_sorted
    // constructor requires.
    for (int32_t i = 1; i <= g.nodes; ++i)
      for (int64_t k = g.first[i]; k < g.first[i + 1]; ++k) {
        list.emplace_back(i, g.target[k]);
        props.push_back({g.weight[k]});
      }
    // One vertex more than there are nodes, because inner numbers start at 1; vertex 0 has no
    // edges.
    graph_ = Graph(boost::edges_are_sorted, list.begin(), list.end(), props.begin(), g.nodes + 1);
    const size_t n = static_cast<size_t>(g.nodes) + 1;
    dist_.assign(n, 0);
    rank_.assign(n, 0);
    pred_.assign(n, 0);
    color_.assign(n, boost::white_color);
  }

  Answer Dijkstra(int32_t a, int32_t b) { return Run(a, b, false); }
  Answer Astar(int32_t a, int32_t b) { return Run(a, b, true); }

 private:
  // Thrown by the visitors to leave the search at the goal; the library's searches otherwise go on
  // until the queue is empty.
  struct Found {};
  struct Visitor : boost::default_astar_visitor {
    int32_t goal;
    int64_t* settled;
    template <class G>
    void examine_vertex(int32_t v, const G&) {
      ++*settled;
      if (v == goal) throw Found{};
    }
  };
  struct DijkstraVisitor : boost::default_dijkstra_visitor {
    int32_t goal;
    int64_t* settled;
    template <class G>
    void examine_vertex(int32_t v, const G&) {
      ++*settled;
      if (v == goal) throw Found{};
    }
  };
  struct Estimate : boost::astar_heuristic<Graph, float> {
    const BaseGraph* g;
    int32_t goal;
    float alpha;
    // A* is sure to find the cheapest route as long as this estimate does not exceed the true
    // remaining cost; a larger alpha tends to trade accuracy for fewer settled nodes.
    float operator()(int32_t v) const { return alpha * static_cast<float>(g->Air(v, goal)); }
  };

  Answer Run(int32_t a, int32_t b, bool astar) {
    Answer r;
    if (a == b) return r;
    const int32_t s = base_.innerOf[static_cast<size_t>(a)], t = base_.innerOf[static_cast<size_t>(b)];
    r.cost = -33.0f;
    auto weight = boost::get(&Edge::w, graph_);
    auto index = boost::get(boost::vertex_index, graph_);
    auto dist = boost::make_iterator_property_map(dist_.begin(), index);
    auto pred = boost::make_iterator_property_map(pred_.begin(), index);
    try {
      if (astar) {
        Visitor vis;
        vis.goal = t;
        // The library copies visitors, so the count goes through a pointer to r.
        vis.settled = &r.settled;
        Estimate h;
        h.g = &base_;
        h.goal = t;
        h.alpha = alpha_;
        // The member maps are reused between queries; the search sets them up anew for the whole
        // graph at its start, so no reset is needed here.
        boost::astar_search(graph_, s, h,
                            boost::weight_map(weight)
                                .distance_map(dist)
                                .predecessor_map(pred)
                                .visitor(vis)
                                .rank_map(boost::make_iterator_property_map(rank_.begin(), index))
                                .color_map(boost::make_iterator_property_map(color_.begin(), index)));
      } else {
        DijkstraVisitor vis;
        vis.goal = t;
        vis.settled = &r.settled;
        boost::dijkstra_shortest_paths(graph_, s,
                                       boost::weight_map(weight).distance_map(dist).predecessor_map(pred).visitor(vis));
      }
    } catch (const Found&) {
      r.cost = dist_[static_cast<size_t>(t)];
    }
    return r;
  }

  const BaseGraph& base_;
  float alpha_;
  Graph graph_;
  std::vector<float> dist_, rank_;
  std::vector<int32_t> pred_;
  std::vector<boost::default_color_type> color_;
};
#endif

}  // namespace

// Runs in up to three passes: a timed engine run whose answers are printed, an optional digest on
// one thread, and an optional comparison with other searches. The calculators are made once and
// reused, so the later passes start with warm memory.
int CmdRoute(const Args& args) {
  const Args pos = Positional(args, {"--key", "--coord", "--threads", "--alpha"});
  const char* usage =
      "usage: qxbench route DIR PAIRS [--turn] [--shortest|--fastest] [--alpha A] [--threads T] [--dijkstra] "
      "[--boost] [--uturn] [--coord C] [--key K] [--digest]";
  if (pos.size() != 2) throw std::invalid_argument(usage);
  const int threads = std::stoi(Option(args, "--threads", "1"));
  if (threads < 1 || threads > 1024) throw std::invalid_argument("--threads must be 1 to 1024");
  const bool shortest = Flag(args, "--shortest");
  if (shortest && Flag(args, "--fastest")) throw std::invalid_argument("--shortest and --fastest exclude each other");
  const std::vector<Pair> pairs = ReadPairs(pos[1]);

  // The network as the route server loads it: core files, attributes with one-ways (road classes
  // 1..31 at 15 + 10 x class km/h), turn.txt in turn mode.
  TQXnetBase net;
  net.SetDirectory(pos[0]);
  net.SetEncryptionKey(static_cast<int32_t>(std::stol(Option(args, "--key", "0"))));
  net.SetCoord(std::stoi(Option(args, "--coord", std::to_string(static_cast<int>(LatLong)))));
  net.SetTurnmode(Flag(args, "--turn"));
  const auto tLoad = std::chrono::steady_clock::now();
  int32_t rc = net.NWload();
  if (rc == 0 && platform::FileExists(net.Directory() + netformat::kAttributeFile)) {
    for (int16_t c = 1; c <= 31; ++c) net.SetSpeed(c, 15.0f + 10.0f * c);
    rc = net.AttributeLoad(true);
  }
  if (rc == 0 && net.Turnmode() && platform::FileExists(net.Directory() + "turn.txt"))
    rc = net.TurnRestrictionsLoad(net.Directory() + "turn.txt");
  if (rc != 0) {
    std::fprintf(stderr, "qxbench: cannot load %s: %d %s\n", pos[0].c_str(), rc, TQXnetBase::ErrorMsg(rc).c_str());
    return 1;
  }
  const double loadMs = MsSince(tLoad);

  // A calculator holds the state of its last query, so workers cannot share one; the network is
  // shared.
  std::vector<std::unique_ptr<TQXcalc>> calcs;
  for (int w = 0; w < threads; ++w) {
    calcs.push_back(std::make_unique<TQXcalc>());
    TQXcalc& c = *calcs.back();
    c.SetNet(&net);
    if (shortest)
      c.SetShortest();
    else
      c.SetFastest();
    c.SetUTurnAllowed(Flag(args, "--uturn"));
  }
  const std::string alphaText = Option(args, "--alpha");
  // One alpha for the whole run: with different values the answers could depend on which worker
  // took a pair.
  const float alpha = alphaText.empty() ? calcs[0]->OptimumAlpha() : std::stof(alphaText);
  for (auto& c : calcs) c->SetAlpha(alpha);

  std::vector<Answer> answers(pairs.size());
  const double ms = RunParallel(pairs.size(), threads, [&](int w, size_t i) {
    TQXcalc& c = *calcs[static_cast<size_t>(w)];
    Answer& a = answers[i];
    a.cost = c.Route(pairs[i].from, pairs[i].to);
    a.settled = c.SettledCount();
    // RouteFind returns one more than the number of links, so 4 means 3 links. Without a positive
    // cost there is no route to read.
    if (a.cost > 0) a.links = c.RouteFind(pairs[i].to) - 1;
  });

  int64_t settled = 0;
  char line[160];
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Answer& a = answers[i];
    std::snprintf(line, sizeof line, "%d %d %.9g %d\n", pairs[i].from, pairs[i].to, static_cast<double>(a.cost), a.links);
    std::fputs(line, stdout);
    settled += a.settled;
  }
  std::printf("queries %zu total_ms %.1f settled %lld\n", pairs.size(), ms, static_cast<long long>(settled));
  uint64_t calcBytes = 0;
  for (const auto& c : calcs) calcBytes = std::max(calcBytes, c->MemoryBytes());
  // At least 1, so an empty pair file does not divide by zero.
  const double q = static_cast<double>(std::max<size_t>(pairs.size(), 1));
  std::fprintf(stderr,
               "nodes %d links %d load_ms %.0f threads %d alpha %.6g queries_per_s %.1f settled_per_query %.0f "
               "calc_mb %.1f core_mb %.1f graph_mb %.1f peak_rss_mb %.1f\n",
               net.NodeMax(), net.LinkMax(), loadMs, threads, static_cast<double>(alpha),
               ms > 0 ? q / (ms / 1000.0) : 0.0, static_cast<double>(settled) / q,
               static_cast<double>(calcBytes) / (1024.0 * 1024.0), static_cast<double>(net.CoreMemoryBytes()) / (1024.0 * 1024.0),
               static_cast<double>(net.SearchGraphBytes()) / (1024.0 * 1024.0),
               static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0));

  // --digest: per pair, after the timed run, one line that changes whenever the search's answer
  // does: the route's links, the settled count, the best node, and every node's cost.
  if (Flag(args, "--digest")) {
    TQXcalc& c = *calcs[0];
    for (size_t i = 0; i < pairs.size(); ++i) {
      // The settled count, best node and node costs below belong to this last Route call on c, so
      // they must be read before the next pair.
      const float cost = c.Route(pairs[i].from, pairs[i].to);
      uint64_t h = 14695981039346656037ull;
      auto mix = [&h](uint32_t v) {
        // Xor then multiply makes the hash depend on the order of the values as well as on the
        // values.
        h ^= v;
        h *= 1099511628211ull;
      };
      if (cost > 0) {
        const int32_t count = c.RouteFind(pairs[i].to);
        for (int32_t k = 1; k < count; ++k) mix(static_cast<uint32_t>(c.RouteGetLink(k)));
      }
      mix(static_cast<uint32_t>(c.SettledCount()));
      mix(static_cast<uint32_t>(c.BestNode()));
      if (!net.Turnmode())
        for (int32_t n = 1; n <= net.NodeMax(); ++n) {
          const float v = c.NodeCost(n);
          uint32_t bits;
          std::memcpy(&bits, &v, sizeof bits);
          mix(bits);
        }
      std::printf("digest %d %d %016llx\n", pairs[i].from, pairs[i].to, static_cast<unsigned long long>(h));
    }
  }

  auto perSecond = [](int64_t n, double ms) { return ms > 0 ? static_cast<double>(n) / (ms / 1000.0) : 0.0; };
  std::fprintf(stderr, "engine_ms %.1f settled_per_s %.0f\n", ms, perSecond(settled, ms));
  const bool dijkstra = Flag(args, "--dijkstra"), boost = Flag(args, "--boost");
  if (!dijkstra && !boost) return 0;
#if !QXBENCH_BOOST
  if (boost) throw std::invalid_argument("--boost: this build has no Boost Graph Library");
#endif
  // The Boost peers are built from BaseGraph, which is made in node mode only; in turn mode *graph
  // below would dereference null.
  if (boost && net.Turnmode()) throw std::invalid_argument("--boost measures node mode only");

  // The comparison runs every pair on the engine and on each peer one after the other, so that a
  // busy machine slows all sides alike; the ratios come from this pass.
  const double cd = shortest ? 1.0 : 0.0, ct = shortest ? 0.0 : 1.0;
  std::unique_ptr<BaseGraph> graph;
  if (!net.Turnmode()) graph = std::make_unique<BaseGraph>(net, cd, ct);
  std::vector<std::unique_ptr<PlainDijkstra>> plain;
  std::vector<std::unique_ptr<TunedDijkstra>> tuned;
  for (int w = 0; w < threads && dijkstra; ++w) {
    if (graph)
      tuned.push_back(std::make_unique<TunedDijkstra>(*graph));
    else
      plain.push_back(std::make_unique<PlainDijkstra>(net, cd, ct, Flag(args, "--uturn")));
  }
#if QXBENCH_BOOST
  std::vector<std::unique_ptr<BoostPeer>> peers;
  for (int w = 0; w < threads && boost; ++w) peers.push_back(std::make_unique<BoostPeer>(*graph, alpha));
#endif
  const bool astar = alpha > 0;
  struct Side {
    const char* name;
    std::vector<Answer> answers;
    std::vector<double> ms;
  };
  Side engine{"engine", std::vector<Answer>(pairs.size()), std::vector<double>(pairs.size())};
  Side base{"dijkstra", engine.answers, engine.ms};
  Side peer{astar ? "boost_astar" : "boost_dijkstra", engine.answers, engine.ms};
  RunParallel(pairs.size(), threads, [&](int w, size_t i) {
    const size_t wi = static_cast<size_t>(w);
    auto t0 = std::chrono::steady_clock::now();
    TQXcalc& c = *calcs[wi];
    // Times Route alone, without the RouteFind of the first pass, since the baselines do not
    // collect the links of a route either.
    engine.answers[i].cost = c.Route(pairs[i].from, pairs[i].to);
    engine.answers[i].settled = c.SettledCount();
    engine.ms[i] = MsSince(t0);
    if (dijkstra) {
      t0 = std::chrono::steady_clock::now();
      base.answers[i] =
          graph ? tuned[wi]->Route(pairs[i].from, pairs[i].to) : plain[wi]->Route(pairs[i].from, pairs[i].to);
      base.ms[i] = MsSince(t0);
    }
#if QXBENCH_BOOST
    if (boost) {
      t0 = std::chrono::steady_clock::now();
      BoostPeer& b = *peers[wi];
      peer.answers[i] = astar ? b.Astar(pairs[i].from, pairs[i].to) : b.Dijkstra(pairs[i].from, pairs[i].to);
      peer.ms[i] = MsSince(t0);
    }
#endif
  });
  auto total = [](const Side& s) {
    double t = 0;
    // The sum over queries, so with several threads it can exceed the elapsed time.
    for (double v : s.ms) t += v;
    return t;
  };
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    // v is a copy because nth_element reorders it. For an even count this is the upper middle
    // value: 1, 2, 3, 4 gives 3.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double engineMs = total(engine);
  // Each side prints its time, median per query, settled entries per second, the engine's time as
  // a ratio of its own and the pairs whose costs differ from the engine's.
  auto report = [&](const Side& side) {
    int64_t sideSettled = 0, mismatches = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
      sideSettled += side.answers[i].settled;
      // Compared exactly, so a difference in the last bit counts; the engine compared with itself
      // shows 0.
      mismatches += side.answers[i].cost != engine.answers[i].cost;
    }
    const double sideMs = total(side);
    // A ratio below 1 means the engine was faster: 50 ms against 200 ms gives 0.25.
    std::printf("%s_ms %.1f settled %lld ratio %.3f mismatches %lld\n", side.name, sideMs,
                static_cast<long long>(sideSettled), sideMs > 0 ? engineMs / sideMs : 0.0,
                static_cast<long long>(mismatches));
    std::fprintf(stderr, "%s_ms %.1f median_ms %.3f settled_per_s %.0f engine_ratio %.3f\n", side.name, sideMs,
                 median(side.ms), perSecond(sideSettled, sideMs), sideMs > 0 ? engineMs / sideMs : 0.0);
  };
  report(engine);
  if (dijkstra) report(base);
  if (boost) report(peer);
  return 0;
}

}  // namespace qx::bench
