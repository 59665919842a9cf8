// qxbench tree: shortest-path trees (service areas) from the nodes of a file, one full tree per
// source or one multi-source tree over all of them, with the benchmark's own plain one-to-all
// Dijkstra as the baseline. qxbench routepos: routes between positions on links.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <queue>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/qxbench.h"
#include "engine/qxcalc.h"
#include "engine/qxmain2.h"

namespace qx::bench {

// The network as the route server loads it: core files, attributes with one-ways (road classes
// 1..31 at 15 + 10 x class km/h), turn.txt in turn mode. Empty on success, else the message.
std::string LoadLikeServer(TQXnetBase& net, const std::string& dir, const Args& args) {
  net.SetDirectory(dir);
  net.SetEncryptionKey(static_cast<int32_t>(std::stol(Option(args, "--key", "0"))));
  net.SetCoord(std::stoi(Option(args, "--coord", std::to_string(static_cast<int>(LatLong)))));
  net.SetTurnmode(Flag(args, "--turn"));
  int32_t rc = net.NWload();
  // A network without an attribute file still counts as loaded: rc stays 0 and the step is
  // skipped. The same holds below for turn.txt in turn mode.
  if (rc == 0 && platform::FileExists(net.Directory() + netformat::kAttributeFile)) {
    // The speeds run from 25 for class 1 to 325 for class 31 and are set before the attributes are
    // loaded.
    for (int16_t c = 1; c <= 31; ++c) net.SetSpeed(c, 15.0f + 10.0f * c);
    rc = net.AttributeLoad(true);
  }
  if (rc == 0 && net.Turnmode() && platform::FileExists(net.Directory() + "turn.txt"))
    rc = net.TurnRestrictionsLoad(net.Directory() + "turn.txt");
  // Each step runs only while rc is still 0, so rc holds the code of the first step that failed.
  if (rc != 0) return "cannot load " + dir + ": " + std::to_string(rc) + " " + TQXnetBase::ErrorMsg(rc);
  // The searches' graph is built once per network, by the first search; built here it is not
  // charged to the first tree measured.
  TQXnetBase::SearchGraph graph;
  if (!net.GetSearchGraph(graph)) return "cannot build the search graph of " + dir;
  return std::string();
}

namespace {

// Hands out indexes 0..count-1 to `threads` workers, one at a time.
template <typename Fn>
void RunWorkers(size_t count, int threads, Fn&& fn) {
  // fetch_add gives each index to exactly one worker, and a worker that finishes early simply
  // takes the next, which evens out cheap and costly items. Each worker stops at its first index
  // past the end, so with 3 items and 2 workers the counter ends at 5.
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < threads; ++w)
    pool.emplace_back([&, w] {
      for (size_t i; (i = next.fetch_add(1)) < count;) fn(w, i);
    });
  // The workers hold references to next and fn, so they must end before this function returns;
  // after the join the caller can read their results without locks. fn must not let an exception
  // out, as that would end the process through std::terminate.
  for (auto& t : pool) t.join();
}

// What one tree reached: the node count and the sum of their costs, to compare two searches
// without keeping all their costs.
struct Reach {
  // CmdTree also stores the return code of a failed search here.
  int64_t nodes = 0;
  double sum = 0;
  // Labels taken from the heap for good: nodes in node mode, travelled links in turn mode.
  int64_t settled = 0;
  double ms = 0;
};

// The baseline: a textbook one-to-all Dijkstra with lazy deletion over the network's own numbering
// and adjacency, keys = costs, labels reset through the list of those it wrote; node mode by
// nodes, turn mode by travelled links with turn costs and U-turn rules. A bound > 0 stops it
// before the first label dearer than the bound.
class PlainTree {
 public:
  // Keeps a reference to the network, which must outlive this object. The arrays are sized for the
  // turn mode in force now, so the mode must not change afterwards.
  PlainTree(const TQXnetBase& net, double cd, double ct, bool uTurn)
      : net_(net), cd_(cd), ct_(ct), u_(net.UnitDivisor()), uTurn_(uTurn) {
    // In turn mode link l has two slots: 2l for travel that arrives at its to-node and 2l + 1 for
    // travel that arrives at its from-node. Five links need 12 slots, 0 to 11, of which 0 and 1
    // are never labelled because links count from 1.
    const size_t slots =
        net.Turnmode() ? 2 * (static_cast<size_t>(net.LinkMax()) + 1) : static_cast<size_t>(net.NodeMax()) + 1;
    dist_.assign(slots, kInf);
    done_.assign(slots, 0);
  }

  // Grows one tree from source and returns its totals; ms stays 0 for the caller to fill in. The
  // source must be a valid node number, since it indexes the arrays unchecked.
  Reach Grow(int32_t source, float bound) {
    // Only the slots written by the last search are reset, so a small tree on a large network does
    // not pay for clearing whole arrays.
    for (int32_t i : touched_) {
      dist_[static_cast<size_t>(i)] = kInf;
      done_[static_cast<size_t>(i)] = 0;
    }
    touched_.clear();
    // A search stopped by its bound or by reaching its goals leaves entries behind, which would
    // otherwise leak into this one.
    heap_ = {};
    Reach r;
    const float limit = bound > 0 ? bound : kInf;
    if (!net_.Turnmode()) {
      const int32_t* adj = net_.Adjacency();
      const int64_t* first = net_.FirstSlot();
      const TQXnetBase::LinkEnds* ends = net_.EndsData();
      Improve(source, 0.0f);
      while (!heap_.empty()) {
        const auto [d, u] = heap_.top();
        heap_.pop();
        // Improve pushes a new entry without removing the older, dearer one. The cheapest comes
        // out first, so a later entry for a settled index is stale.
        if (done_[static_cast<size_t>(u)]) continue;
        // A label exactly at the limit is still settled. Entries come out in rising cost, so
        // everything left is at least as dear as this one.
        if (d > limit) break;
        done_[static_cast<size_t>(u)] = 1;
        ++r.settled;
        for (int64_t k = first[u]; k < first[u + 1]; ++k) {
          const int32_t l = adj[k];
          if (l <= 0) continue;
          // The link is stored once with two ends, so the far node is whichever end is not u. A
          // loop link gives u itself, and Improve then rejects the label as no cheaper.
          const int32_t v = ends[l].from == u ? ends[l].to : ends[l].from;
          Improve(v, d + Cost(l));
        }
      }
      // A bounded search leaves labels that were written but never settled. Those may lie beyond
      // the bound or not be final, so only settled ones count.
      for (int32_t i : touched_)
        if (done_[static_cast<size_t>(i)]) {
          ++r.nodes;
          r.sum += dist_[static_cast<size_t>(i)];
        }
      return r;
    }
    const TQXnetBase::LinkEnds* ends = net_.EndsData();
    // Arrival link 0 stands for no link: adjacency entries of 0 or less are skipped, so the U-turn
    // test in Leave cannot match at the source.
    Leave(source, 0, 0.0f);
    while (!heap_.empty()) {
      const auto [d, s] = heap_.top();
      heap_.pop();
      if (done_[static_cast<size_t>(s)]) continue;
      if (d > limit) break;
      done_[static_cast<size_t>(s)] = 1;
      ++r.settled;
      // Decodes the slot: 14 is link 7 travelled to its to-node and 15 is link 7 travelled to its
      // from-node. The search goes on from that node.
      const int32_t l = s / 2;
      Leave((s & 1) == 0 ? ends[l].to : ends[l].from, s, d);
    }
    // A node's cost is its cheapest settled arrival (the source 0).
    std::vector<float>& best = nodeBest_;
    // Several links can arrive at one node, so the labels of links are reduced to one minimum per
    // node. This makes the count and sum comparable with a tree that reports node costs.
    best.assign(static_cast<size_t>(net_.NodeMax()) + 1, kInf);
    best[static_cast<size_t>(source)] = 0;
    for (int32_t i : touched_) {
      if (!done_[static_cast<size_t>(i)]) continue;
      const int32_t l = i / 2;
      const int32_t far = (i & 1) == 0 ? ends[l].to : ends[l].from;
      best[static_cast<size_t>(far)] = std::min(best[static_cast<size_t>(far)], dist_[static_cast<size_t>(i)]);
    }
    for (float v : best)
      if (v < kInf) {
        ++r.nodes;
        r.sum += v;
      }
    return r;
  }

  // The cheapest route between two positions (link, percent, approach code) over the network
  // split at them: the start reaches its link's ends at the partial costs, the end is entered from
  // its link's ends; the search stops once every allowed way into the end link is settled.
  // -33 when there is none.
  float Route(int32_t link1, double p1, int32_t a1, int32_t link2, double p2, int32_t a2, int64_t& settled) {
    for (int32_t i : touched_) {
      dist_[static_cast<size_t>(i)] = kInf;
      done_[static_cast<size_t>(i)] = 0;
    }
    touched_.clear();
    heap_ = {};
    const TQXnetBase::LinkEnds* ends = net_.EndsData();
    const int32_t s1 = net_.RawOpenStatus(link1), s2 = net_.RawOpenStatus(link2);
    // 512 in the open status or as approach code rules out travel towards the from-node, and 1024
    // travel towards the to-node. Entering the end link at its from-node means travelling towards
    // its to-node, so inF tests 1024 just as fwd does.
    const bool back = !(s1 & 512) && a1 != 512, fwd = !(s1 & 1024) && a1 != 1024;
    const bool inF = !(s2 & 1024) && a2 != 1024, inT = !(s2 & 512) && a2 != 512;
    const double c1 = Cost(link1), c2 = Cost(link2);
    float best = kInf;
    // Both positions on one link can be joined directly if the direction is allowed: at link cost
    // 10, going from 0.2 to 0.7 costs 5. This is only a first candidate, because a way round
    // through the network may be cheaper.
    if (link1 == link2) {
      if (p2 >= p1 && fwd && inF) best = static_cast<float>(c1 * (p2 - p1));
      if (p2 <= p1 && back && inT) best = std::min(best, static_cast<float>(c1 * (p1 - p2)));
    }
    const bool turn = net_.Turnmode();
    // Node mode: the end link's nodes; turn mode: the end link entered at its from- / to-node.
    const int32_t goalF = turn ? 2 * link2 : ends[link2].from, goalT = turn ? 2 * link2 + 1 : ends[link2].to;
    if (!turn) {
      // Percent is a fraction measured from the from-node. At link cost 8 and p1 = 0.25 the
      // from-node is reached at cost 2 and the to-node at cost 6.
      if (back) Improve(ends[link1].from, static_cast<float>(c1 * p1));
      if (fwd) Improve(ends[link1].to, static_cast<float>(c1 * (1 - p1)));
    } else {
      // The start link is passed as the arrival link, so turn costs and U-turn rules already apply
      // to the first turn off it.
      if (fwd) Leave(ends[link1].to, 2 * link1, static_cast<float>(c1 * (1 - p1)));
      if (back) Leave(ends[link1].from, 2 * link1 + 1, static_cast<float>(c1 * p1));
    }
    const int32_t* adj = net_.Adjacency();
    const int64_t* first = net_.FirstSlot();
    // A goal that may not be entered is not waited for. If neither may be, the loop does not run
    // at all and the result is -33.
    while (!heap_.empty() &&
           ((inF && !done_[static_cast<size_t>(goalF)]) || (inT && !done_[static_cast<size_t>(goalT)]))) {
      const auto [d, u] = heap_.top();
      heap_.pop();
      if (done_[static_cast<size_t>(u)]) continue;
      done_[static_cast<size_t>(u)] = 1;
      ++settled;
      if (turn) {
        const int32_t l = u / 2;
        Leave((u & 1) == 0 ? ends[l].to : ends[l].from, u, d);
        continue;
      }
      for (int64_t k = first[u]; k < first[u + 1]; ++k) {
        const int32_t l = adj[k];
        if (l <= 0) continue;
        Improve(ends[l].from == u ? ends[l].to : ends[l].from, d + Cost(l));
      }
    }
    const float dF = dist_[static_cast<size_t>(goalF)], dT = dist_[static_cast<size_t>(goalT)];
    // In turn mode the goal's label already holds the whole end link, so the part beyond the
    // position is taken off; in node mode the part up to it is added. With c2 = 10 and p2 = 0.3, a
    // turn label of 25 gives 25 - 7 = 18, and a node label of 15 gives 15 + 3 = 18.
    if (inF && dF < kInf) best = std::min(best, static_cast<float>(turn ? dF - c2 * (1 - p2) : dF + c2 * p2));
    if (inT && dT < kInf) best = std::min(best, static_cast<float>(turn ? dT - c2 * p2 : dT + c2 * (1 - p2)));
    return best < kInf ? best : -33.0f;
  }

 private:
  // Marks a slot without a label. It is a finite float, so it also serves as the limit of an
  // unbounded search.
  static constexpr float kInf = 3.0e38f;
  using Item = std::pair<float, int32_t>;

  // Weighted sum of length and time, worked out in double and rounded to float once per link.
  // CmdRoutePos compares costs exactly, so where the rounding happens matters.
  float Cost(int32_t l) const {
    return static_cast<float>(cd_ * static_cast<double>(net_.RawLength(l)) / u_ +
                              ct_ * static_cast<double>(net_.RawTime(l)));
  }
  // Keeps the label only if it is strictly cheaper. An index enters touched_ on its first label
  // only, so the list has no duplicates and the sums over it count each slot once.
  void Improve(int32_t i, float d) {
    if (d >= dist_[static_cast<size_t>(i)]) return;
    if (dist_[static_cast<size_t>(i)] == kInf) touched_.push_back(i);
    dist_[static_cast<size_t>(i)] = d;
    heap_.push({d, i});
  }
  // Labels every link that can be travelled out of node u after arriving by slot `in` at cost d.
  // The new cost covers the turn and the whole of the next link.
  void Leave(int32_t u, int32_t in, float d) {
    const int32_t* adj = net_.Adjacency();
    const int64_t* first = net_.FirstSlot();
    const TQXnetBase::LinkEnds* ends = net_.EndsData();
    const TTurnRestrictions& turns = *net_.TurnRestrictions();
    const int32_t inLink = in / 2;
    for (int64_t k = first[u]; k < first[u + 1]; ++k) {
      const int32_t e = adj[k];
      if (e <= 0) continue;
      // Going back along the arrival link needs U-turns to be allowed in general and no ban at
      // this end. An even slot arrived at the to-node, so the ban is looked up there.
      if (e == inLink) {
        const bool banned = (in & 1) == 0 ? net_.NoUTurnAtTo().Get(e) : net_.NoUTurnAtFrom().Get(e);
        if (!uTurn_ || banned) continue;
      }
      const float t = turns.GetTurnCost(inLink, e);
      // A negative turn cost means the turn is forbidden; 0 is a free turn.
      if (t < 0) continue;
      // The turn cost and the label are added first, then the link, all in double with one
      // rounding at the end. Another grouping can change the last bits and so the exact comparison
      // in CmdRoutePos.
      const float c =
          static_cast<float>(static_cast<double>(Cost(e)) + (static_cast<double>(t) + static_cast<double>(d)));
      // Leaving from the from-node travels towards the to-node, hence the even slot. A loop link
      // at u passes both tests and is labelled in both directions.
      if (ends[e].from == u) Improve(2 * e, c);
      if (ends[e].to == u) Improve(2 * e + 1, c);
    }
  }

  const TQXnetBase& net_;
  double cd_, ct_, u_;
  bool uTurn_;
  std::vector<float> dist_;
  std::vector<uint8_t> done_;
  // The slots whose dist_ is no longer kInf; the next search resets exactly these.
  std::vector<int32_t> touched_;
  std::vector<float> nodeBest_;
  // std::greater turns the default max-heap into a min-heap, ordered by cost and then by index.
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap_;
};

// Takes the first integer of each line and skips lines without one. Order and duplicates are kept,
// and CmdTree checks that the numbers are nodes of the network.
std::vector<int32_t> ReadNodes(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<int32_t> nodes;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    int32_t n;
    if (ls >> n) nodes.push_back(n);
  }
  return nodes;
}

// Visits every node of the network however small the tree was, which is why callers keep it out of
// a tree's own time.
Reach ReachOf(const TQXcalc& c, const TQXnetBase& net) {
  Reach r;
  for (int32_t v = 1, N = net.NodeMax(); v <= N; ++v) {
    const float cost = c.NodeCost(v);
    if (cost < TQXcalc::kUnreached) {
      ++r.nodes;
      r.sum += cost;
    }
  }
  return r;
}

std::unique_ptr<TQXcalc> MakeCalc(TQXnetBase& net, bool shortest, bool uTurn) {
  auto c = std::make_unique<TQXcalc>();
  c->SetNet(&net);
  if (shortest)
    c->SetShortest();
  else
    c->SetFastest();
  c->SetUTurnAllowed(uTurn);
  return c;
}

// Writes to stderr so that stdout holds only results. Callers with several calculators pass the
// size of the largest one, not their sum.
void PrintMemory(const TQXnetBase& net, uint64_t calcBytes, int threads, double loadMs) {
  std::fprintf(stderr,
               "nodes %d links %d load_ms %.0f threads %d calc_mb %.1f core_mb %.1f graph_mb %.1f peak_rss_mb %.1f\n",
               net.NodeMax(), net.LinkMax(), loadMs, threads, static_cast<double>(calcBytes) / (1024.0 * 1024.0),
               static_cast<double>(net.CoreMemoryBytes()) / (1024.0 * 1024.0),
               static_cast<double>(net.SearchGraphBytes()) / (1024.0 * 1024.0),
               static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0));
}

}  // namespace

// With --multi a single calculator grows one tree from all sources on the calling thread, and
// --threads has no effect on it. Otherwise each worker has its own calculator and takes sources
// one by one. Either way --dijkstra repeats the sources with PlainTree under the same bound and
// cost weights.
int CmdTree(const Args& args) {
  const Args pos = Positional(args, {"--key", "--coord", "--threads", "--maxcost"});
  const char* usage =
      "usage: qxbench tree DIR SOURCES [--maxcost C] [--turn] [--shortest|--fastest] [--multi] [--threads T] "
      "[--dump] [--dijkstra] [--uturn] [--coord C] [--key K]";
  if (pos.size() != 2) throw std::invalid_argument(usage);
  const int threads = std::stoi(Option(args, "--threads", "1"));
  if (threads < 1 || threads > 1024) throw std::invalid_argument("--threads must be 1 to 1024");
  const bool shortest = Flag(args, "--shortest");
  if (shortest && Flag(args, "--fastest")) throw std::invalid_argument("--shortest and --fastest exclude each other");
  const float maxcost = std::stof(Option(args, "--maxcost", "0"));
  // Written as a negated comparison so that NaN is refused too; infinity is caught by isfinite.
  // The default 0 means no bound.
  if (!(maxcost >= 0) || !std::isfinite(maxcost)) throw std::invalid_argument("--maxcost must be 0 or more");
  const bool multi = Flag(args, "--multi"), dump = Flag(args, "--dump"), uTurn = Flag(args, "--uturn");
  const std::vector<int32_t> sources = ReadNodes(pos[1]);
  if (sources.empty()) throw std::invalid_argument("no sources in " + pos[1]);

  TQXnetBase net;
  const auto tLoad = std::chrono::steady_clock::now();
  if (std::string e = LoadLikeServer(net, pos[0], args); !e.empty()) {
    std::fprintf(stderr, "qxbench: %s\n", e.c_str());
    return 1;
  }
  // Checked before the first search, because PlainTree uses the source as an array index.
  for (int32_t s : sources)
    if (!net.CheckNode(s)) throw std::invalid_argument("source " + std::to_string(s) + " is not a node of the network");
  const double loadMs = MsSince(tLoad);
  char line[160];

  if (multi) {
    auto c = MakeCalc(net, shortest, uTurn);
    for (size_t i = 0; i < sources.size(); ++i)
      if (c->NodeListSet(static_cast<int32_t>(i) + 1, sources[i]) != 0) throw std::runtime_error("node list too long");
    // Each source grows its own tree before the merge: their settled labels add up.
    int64_t settled = 0;
    // For i = 1 there is no earlier tree to count. Later calls add the tree before them, and the
    // last one is added after IsoCostMulti returns.
    c->onIsoMultiNode = [&](TObject*, int32_t i) {
      if (i > 1) settled += c->SettledCount();
    };
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t rc = c->IsoCostMulti(static_cast<int32_t>(sources.size()), maxcost);
    const double ms = MsSince(t0);
    settled += c->SettledCount();
    if (rc != 0) {
      std::fprintf(stderr, "qxbench: multi-source tree failed: %d %s\n", rc, TQXnetBase::ErrorMsg(rc).c_str());
      return 1;
    }
    const Reach r = ReachOf(*c, net);
    if (dump)
      for (int32_t v = 1; v <= net.NodeMax(); ++v) {
        const float cost = c->NodeCost(v);
        if (!(cost < TQXcalc::kUnreached)) continue;
        // Nine significant digits are enough to read a float back exactly.
        std::snprintf(line, sizeof line, "%d %.9g %d\n", v, static_cast<double>(cost),
                      static_cast<int32_t>(c->ResultGetNode(v)));
        std::fputs(line, stdout);
      }
    std::printf("trees %zu total_ms %.1f settled %lld\n", sources.size(), ms, static_cast<long long>(settled));
    std::fprintf(stderr, "reached %lld settled_per_s %.0f\n", static_cast<long long>(r.nodes),
                 ms > 0 ? static_cast<double>(settled) / (ms / 1000.0) : 0.0);
    // The memory of the calculator after the merge (its labels hold the best costs).
    PrintMemory(net, c->MemoryBytes(), 1, loadMs);
    if (Flag(args, "--dijkstra")) {
      PlainTree base(net, shortest ? 1.0 : 0.0, shortest ? 0.0 : 1.0, uTurn);
      const auto tb = std::chrono::steady_clock::now();
      // The baseline grows a separate tree for each source and does no merging, so its time is
      // that of the searches alone.
      for (int32_t s : sources) base.Grow(s, maxcost);
      const double baseMs = MsSince(tb);
      std::printf("dijkstra_ms %.1f ratio %.3f\n", baseMs, baseMs > 0 ? ms / baseMs : 0.0);
    }
    return 0;
  }

  std::vector<std::unique_ptr<TQXcalc>> calcs;
  for (int w = 0; w < threads; ++w) calcs.push_back(MakeCalc(net, shortest, uTurn));
  std::vector<Reach> reach(sources.size());
  // Dumps need the labels of each tree before the next one: one thread, printed in order.
  const int workers = dump ? 1 : threads;
  const auto t0 = std::chrono::steady_clock::now();
  // Each call writes only reach[i] and uses only the calculator of its worker, so no lock is
  // needed. The buffer `line` is shared, which works because a dump runs on one worker.
  RunWorkers(sources.size(), workers, [&](int w, size_t i) {
    TQXcalc& c = *calcs[static_cast<size_t>(w)];
    const auto t = std::chrono::steady_clock::now();
    const int32_t rc = c.IsoCost(sources[i], maxcost);
    reach[i].ms = MsSince(t);
    reach[i].settled = c.SettledCount();
    // A failed tree does not stop the others. Its code goes into nodes, where a negative one
    // cannot equal the baseline's count, which is at least 1 for the source itself.
    if (rc != 0) {
      reach[i].nodes = rc;
      return;
    }
    // Outside the tree's own time: what it reached, to compare with the baseline.
    const Reach r = ReachOf(c, net);
    reach[i].nodes = r.nodes;
    reach[i].sum = r.sum;
    if (dump)
      for (int32_t v = 1; v <= net.NodeMax(); ++v) {
        const float cost = c.NodeCost(v);
        if (!(cost < TQXcalc::kUnreached)) continue;
        std::snprintf(line, sizeof line, "%d %.9g\n", v, static_cast<double>(cost));
        std::fputs(line, stdout);
      }
  });
  const double wallMs = MsSince(t0);
  double ms = 0;
  int64_t settled = 0;
  for (const Reach& r : reach) {
    ms += r.ms;
    settled += r.settled;
  }
  // total_ms: the trees' own times summed over the threads (the read-out for the comparison is
  // left out); wall_ms includes it.
  std::printf("trees %zu total_ms %.1f settled %lld\n", sources.size(), ms, static_cast<long long>(settled));
  uint64_t calcBytes = 0;
  for (const auto& c : calcs) calcBytes = std::max(calcBytes, c->MemoryBytes());
  std::fprintf(stderr, "wall_ms %.1f settled_per_s %.0f\n", wallMs,
               ms > 0 ? static_cast<double>(settled) / (ms / 1000.0) : 0.0);
  PrintMemory(net, calcBytes, workers, loadMs);

  if (Flag(args, "--dijkstra")) {
    // Built before any timing starts, so allocating and filling the label arrays is not charged to
    // the baseline.
    std::vector<std::unique_ptr<PlainTree>> bases;
    for (int w = 0; w < workers; ++w)
      bases.push_back(std::make_unique<PlainTree>(net, shortest ? 1.0 : 0.0, shortest ? 0.0 : 1.0, uTurn));
    std::vector<Reach> base(sources.size());
    RunWorkers(sources.size(), workers, [&](int w, size_t i) {
      const auto t = std::chrono::steady_clock::now();
      // Grow returns a whole Reach with ms at 0, so the time must be stored after this assignment.
      base[i] = bases[static_cast<size_t>(w)]->Grow(sources[i], maxcost);
      base[i].ms = MsSince(t);
    });
    double baseMs = 0;
    int64_t baseSettled = 0, mismatches = 0;
    // The two sides may add the same costs in a different order, hence the relative tolerance: a
    // sum of 1,000,000 may differ by 0.001. A source counts once even if both its nodes and its
    // sum differ.
    for (size_t i = 0; i < sources.size(); ++i) {
      baseMs += base[i].ms;
      baseSettled += base[i].settled;
      // The same nodes reached with the same costs (sums in double, of the same Singles).
      mismatches +=
          base[i].nodes != reach[i].nodes || std::abs(base[i].sum - reach[i].sum) > 1e-9 * std::abs(base[i].sum);
    }
    // The ratio is the calculator's time over the baseline's: 50 ms against 200 ms prints 0.250.
    std::printf("dijkstra_ms %.1f settled %lld ratio %.3f mismatches %lld\n", baseMs,
                static_cast<long long>(baseSettled), baseMs > 0 ? ms / baseMs : 0.0,
                static_cast<long long>(mismatches));
  }
  return 0;
}

namespace {

// An approach code of 0 leaves both directions open in PlainTree::Route, while 512 and 1024 each
// close one.
struct PositionPair {
  int32_t link1 = 0, approach1 = 0, link2 = 0, approach2 = 0;
  double percent1 = 0, percent2 = 0;
};

std::vector<PositionPair> ReadPositionPairs(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<PositionPair> pairs;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    PositionPair p;
    // All six values must be present, otherwise the line is dropped. The answers are therefore
    // printed one per accepted pair, not one per line of the file.
    if (ls >> p.link1 >> p.percent1 >> p.approach1 >> p.link2 >> p.percent2 >> p.approach2) pairs.push_back(p);
  }
  return pairs;
}

}  // namespace

int CmdRoutePos(const Args& args) {
  const Args pos = Positional(args, {"--key", "--coord", "--threads", "--alpha"});
  const char* usage =
      "usage: qxbench routepos DIR PAIRS [--turn] [--shortest|--fastest] [--alpha A] [--threads T] [--dijkstra] "
      "[--uturn] [--coord C] [--key K]";
  if (pos.size() != 2) throw std::invalid_argument(usage);
  const int threads = std::stoi(Option(args, "--threads", "1"));
  if (threads < 1 || threads > 1024) throw std::invalid_argument("--threads must be 1 to 1024");
  const bool shortest = Flag(args, "--shortest");
  if (shortest && Flag(args, "--fastest")) throw std::invalid_argument("--shortest and --fastest exclude each other");
  const std::vector<PositionPair> pairs = ReadPositionPairs(pos[1]);
  TQXnetBase net;
  const auto tLoad = std::chrono::steady_clock::now();
  if (std::string e = LoadLikeServer(net, pos[0], args); !e.empty()) {
    std::fprintf(stderr, "qxbench: %s\n", e.c_str());
    return 1;
  }
  const double loadMs = MsSince(tLoad);
  std::vector<std::unique_ptr<TQXcalc>> calcs;
  for (int w = 0; w < threads; ++w) calcs.push_back(MakeCalc(net, shortest, Flag(args, "--uturn")));
  const std::string alphaText = Option(args, "--alpha");
  // Without --alpha the first calculator supplies the value, and all of them then use the same
  // one, so an answer does not depend on which worker took the pair.
  const float alpha = alphaText.empty() ? calcs[0]->OptimumAlpha() : std::stof(alphaText);
  for (auto& c : calcs) c->SetAlpha(alpha);

  // Used for both the calculators and the baseline; the baseline leaves links at 0.
  struct Answer {
    float cost = 0;
    int32_t links = 0;
    int64_t settled = 0;
  };
  std::vector<Answer> answers(pairs.size());
  const auto t0 = std::chrono::steady_clock::now();
  RunWorkers(pairs.size(), threads, [&](int w, size_t i) {
    TQXcalc& c = *calcs[static_cast<size_t>(w)];
    const PositionPair& p = pairs[i];
    int32_t fromto1, fromto2, routelength;
    float extra;
    Answer& a = answers[i];
    a.cost = c.RouteDyn_Approach(p.link1, p.link2, p.percent1, p.percent2, p.approach1, p.approach2, fromto1, fromto2,
                                 routelength, extra);
    // One less than the returned length and never below 0: a length of 5 gives 4, and 0 stays 0.
    a.links = std::max(routelength - 1, 0);
    a.settled = c.SettledCount();
  });
  // Elapsed time over all threads together, unlike the summed tree times in CmdTree. The baseline
  // below is timed the same way, so the ratio compares like with like.
  const double ms = MsSince(t0);
  int64_t settled = 0;
  char line[96];
  for (const Answer& a : answers) {
    std::snprintf(line, sizeof line, "%.9g %d\n", static_cast<double>(a.cost), a.links);
    std::fputs(line, stdout);
    settled += a.settled;
  }
  std::printf("queries %zu total_ms %.1f settled %lld\n", pairs.size(), ms, static_cast<long long>(settled));
  uint64_t calcBytes = 0;
  for (const auto& c : calcs) calcBytes = std::max(calcBytes, c->MemoryBytes());
  std::fprintf(stderr, "alpha %.6g queries_per_s %.1f\n", static_cast<double>(alpha),
               ms > 0 ? static_cast<double>(pairs.size()) / (ms / 1000.0) : 0.0);
  PrintMemory(net, calcBytes, threads, loadMs);
  if (Flag(args, "--dijkstra")) {
    std::vector<std::unique_ptr<PlainTree>> bases;
    for (int w = 0; w < threads; ++w)
      bases.push_back(
          std::make_unique<PlainTree>(net, shortest ? 1.0 : 0.0, shortest ? 0.0 : 1.0, Flag(args, "--uturn")));
    std::vector<Answer> base(pairs.size());
    const auto tb = std::chrono::steady_clock::now();
    RunWorkers(pairs.size(), threads, [&](int w, size_t i) {
      const PositionPair& p = pairs[i];
      base[i].cost = bases[static_cast<size_t>(w)]->Route(p.link1, p.percent1, p.approach1, p.link2, p.percent2,
                                                          p.approach2, base[i].settled);
    });
    const double baseMs = MsSince(tb);
    int64_t baseSettled = 0, mismatches = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
      baseSettled += base[i].settled;
      // Costs must be equal to the last bit. A pair without a route agrees only if the calculator
      // returned -33 as Route does.
      mismatches += base[i].cost != answers[i].cost;
    }
    std::printf("dijkstra_ms %.1f settled %lld ratio %.3f mismatches %lld\n", baseMs,
                static_cast<long long>(baseSettled), baseMs > 0 ? ms / baseMs : 0.0,
                static_cast<long long>(mismatches));
  }
  return 0;
}

}  // namespace qx::bench
