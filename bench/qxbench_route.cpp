// qxbench route: routes between node pairs of a network, on one or more threads, each thread with
// its own calculator; optionally the same queries with a plain Dijkstra search of its own as the
// baseline the engine is measured against.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <queue>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/qxbench.h"
#include "engine/qxcalc.h"
#include "engine/qxmain2.h"

namespace qx::bench {

namespace {

struct Pair {
  int32_t from = 0, to = 0;
};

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
    if (ls >> p.from >> p.to) pairs.push_back(p);
  }
  return pairs;
}

// Runs fn(worker, index) for every index on `threads` threads, handing out indexes one at a time.
template <typename Fn>
double RunParallel(size_t count, int threads, Fn&& fn) {
  std::atomic<size_t> next{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int w = 0; w < threads; ++w)
    pool.emplace_back([&, w] {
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
    const size_t slots = net.Turnmode() ? 2 * (static_cast<size_t>(net.LinkMax()) + 1) : static_cast<size_t>(net.NodeMax()) + 1;
    dist_.assign(slots, kInf);
  }

  Answer Route(int32_t a, int32_t b) {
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
    return static_cast<float>(cd_ * static_cast<double>(net_.RawLength(l)) / u_ + ct_ * static_cast<double>(net_.RawTime(l)));
  }
  void Improve(int32_t i, float d) {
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
      if (u == b) return d;
      for (int64_t k = first[u]; k < first[u + 1]; ++k) {
        const int32_t l = adj[k];
        if (l <= 0) continue;
        const int32_t v = ends[l].from == u ? ends[l].to : ends[l].from;
        Improve(v, d + Cost(l));
      }
    }
    return kInf;
  }

  // States: 2 l (link l entered at its from-node), 2 l + 1 (entered at its to-node).
  void Leave(int32_t u, int32_t in, float d) {
    const int32_t* adj = net_.Adjacency();
    const int64_t* first = net_.FirstSlot();
    const TQXnetBase::LinkEnds* ends = net_.EndsData();
    const TTurnRestrictions& turns = *net_.TurnRestrictions();
    const int32_t inLink = in / 2;
    for (int64_t k = first[u]; k < first[u + 1]; ++k) {
      const int32_t e = adj[k];
      if (e <= 0) continue;
      if (e == inLink) {
        const bool banned = (in & 1) == 0 ? net_.NoUTurnAtTo().Get(e) : net_.NoUTurnAtFrom().Get(e);
        if (!uTurn_ || banned) continue;
      }
      const float t = turns.GetTurnCost(inLink, e);
      if (t < 0) continue;
      const float c = static_cast<float>(static_cast<double>(Cost(e)) + (static_cast<double>(t) + static_cast<double>(d)));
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

}  // namespace

int CmdRoute(const Args& args) {
  const Args pos = Positional(args, {"--key", "--coord", "--threads", "--alpha"});
  const char* usage =
      "usage: qxbench route DIR PAIRS [--turn] [--shortest|--fastest] [--alpha A] [--threads T] [--dijkstra] "
      "[--uturn] [--coord C] [--key K]";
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
  const float alpha = alphaText.empty() ? calcs[0]->OptimumAlpha() : std::stof(alphaText);
  for (auto& c : calcs) c->SetAlpha(alpha);

  std::vector<Answer> answers(pairs.size());
  const double ms = RunParallel(pairs.size(), threads, [&](int w, size_t i) {
    TQXcalc& c = *calcs[static_cast<size_t>(w)];
    Answer& a = answers[i];
    a.cost = c.Route(pairs[i].from, pairs[i].to);
    a.settled = c.SettledCount();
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
  const double q = static_cast<double>(std::max<size_t>(pairs.size(), 1));
  std::fprintf(stderr,
               "nodes %d links %d load_ms %.0f threads %d alpha %.6g queries_per_s %.1f settled_per_query %.0f "
               "calc_mb %.1f core_mb %.1f graph_mb %.1f peak_rss_mb %.1f\n",
               net.NodeMax(), net.LinkMax(), loadMs, threads, static_cast<double>(alpha),
               ms > 0 ? q / (ms / 1000.0) : 0.0, static_cast<double>(settled) / q,
               static_cast<double>(calcBytes) / (1024.0 * 1024.0), static_cast<double>(net.CoreMemoryBytes()) / (1024.0 * 1024.0),
               static_cast<double>(net.SearchGraphBytes()) / (1024.0 * 1024.0),
               static_cast<double>(platform::PeakResidentBytes()) / (1024.0 * 1024.0));

  if (Flag(args, "--dijkstra")) {
    std::vector<std::unique_ptr<PlainDijkstra>> bases;
    for (int w = 0; w < threads; ++w)
      bases.push_back(std::make_unique<PlainDijkstra>(net, shortest ? 1.0 : 0.0, shortest ? 0.0 : 1.0, Flag(args, "--uturn")));
    std::vector<Answer> base(pairs.size());
    const double baseMs = RunParallel(pairs.size(), threads, [&](int w, size_t i) {
      base[i] = bases[static_cast<size_t>(w)]->Route(pairs[i].from, pairs[i].to);
    });
    int64_t baseSettled = 0, mismatches = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
      baseSettled += base[i].settled;
      mismatches += base[i].cost != answers[i].cost;
    }
    std::printf("dijkstra_ms %.1f settled %lld ratio %.3f mismatches %lld\n", baseMs, static_cast<long long>(baseSettled),
                baseMs > 0 ? ms / baseMs : 0.0, static_cast<long long>(mismatches));
  }
  return 0;
}

}  // namespace qx::bench
