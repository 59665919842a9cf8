// qxserverbench: the route server driven over loopback. Starts QXCorvane3Ux on a network folder,
// measures its start-up time and memory, the NETCALC Route requests per second and their latency
// with 1, 16 and 64 client connections, the memory of a client state, and compares the time of a
// route through the server with the engine's own time for the same pairs (qxbench route, run
// beside it on one thread).
//
// With --requests it measures other requests the same way: routes between snapped coordinates
// (routedyn), service areas (isocost), drive-time polygons as arrays (isopoly2), tours (tsp2) and
// route lists with driving directions (routelist). Each is held against the same engine calls on
// one thread inside this process, on the network loaded as the server loads it, run by turns
// with the server runs so that both see the same load of the machine.
//
//   qxserverbench --server QXCorvane3Ux --qxbench qxbench --net DIR
//                 [--coord 10] [--pairs 2000] [--seconds 5] [--clients 1,16,64] [--states 150]
//                 [--work DIR] [--startup-only]
//                 [--requests route,routedyn,isocost,isopoly2,tsp2,routelist] [--rounds 3]
//                 [--isocost-limit 10] [--steps 5,10,15] [--tsp-stops 20] [--tsp-seconds 1]
//                 [--list-stops 10]
//
// --pairs is also the number of route pairs and start nodes of the other requests; --clients
// 1,16 suits them.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/qxcalc.h"
#include "engine/qxmain2.h"
#include "gis/qxgiswriter.h"
#include "middleware/qxclient.h"
#include "middleware/qxscram.h"
#include "server/qxconfig.h"
#include "server/qxnets.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qx::TVariant;

std::string Option(int argc, char** argv, const std::string& name, const std::string& fallback = "") {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return fallback;
}
bool Flag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == name) return true;
  return false;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Resident and peak resident memory of a process in bytes (from /proc).
void Memory(pid_t pid, double& rssMb, double& peakMb) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  rssMb = peakMb = 0;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string key;
    double kb = 0;
    s >> key >> kb;
    if (key == "VmRSS:") rssMb = kb / 1024.0;
    if (key == "VmHWM:") peakMb = kb / 1024.0;
  }
}

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Server {
  pid_t pid = -1;
  int port = 0;
  std::string folder;
  ~Server() { Stop(); }
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1200 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(100000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    pid = -1;
  }
};

std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg has them.
std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// One measured run: operations done, their rate and latency.
struct Stats {
  size_t ops = 0;
  double opsPerSecond = 0, p50 = 0, p99 = 0, mean = 0;
  int failures = 0;  // connections that broke off
  int errors = 0;    // operations that answered a negative result code
};

Stats Summarize(const std::vector<std::vector<double>>& lat, double elapsed) {
  Stats s;
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  double sum = 0;
  for (double v : all) sum += v;
  s.ops = all.size();
  s.opsPerSecond = elapsed > 0 ? static_cast<double>(all.size()) / elapsed : 0;
  s.p50 = Percentile(all, 0.5);
  s.p99 = Percentile(all, 0.99);
  s.mean = all.empty() ? 0.0 : sum / static_cast<double>(all.size());
  return s;
}

// What one operation of a measured request is, through a connection and on an in-process
// calculator. An operation is the request measured together with the list requests that set up
// its stops, so both sides do the same calls. The value an operation returns compares the two
// sides; a negative one is a result code.
struct Workload {
  std::string name;
  std::string what;
  int requestsPerOp = 1;
  size_t items = 0;
  std::function<void(qx::mw::TClient&)> serverSetup;
  std::function<double(qx::mw::TClient&, size_t)> serverOp;
  std::function<void(qx::TQXcalc&)> engineSetup;
  std::function<double(qx::TQXcalc&, size_t)> engineOp;
};

// `clients` connections, each with its own client state, doing operations for `seconds`.
Stats RunServer(const qx::mw::TClientOptions& o, const Workload& w, int clients, double seconds) {
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  std::atomic<int> ready{0}, failures{0}, errors{0};
  for (int k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      try {
        qx::mw::TClient c;
        c.Connect(o);
        if (w.serverSetup) w.serverSetup(c);
        ++ready;
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (size_t i = static_cast<size_t>(k) * 7919 % w.items; !stop; i = (i + 1) % w.items) {
          const auto r0 = Clock::now();
          const double value = w.serverOp(c, i);
          lat[static_cast<size_t>(k)].push_back(Seconds(r0) * 1000.0);
          if (value < 0) ++errors;
        }
        c.ReleaseAllStates();
      } catch (const std::exception& e) {
        ++failures;
        std::cerr << "client: " << e.what() << "\n";
      }
    });
  }
  while (ready + failures < clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto r0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  Stats s = Summarize(lat, Seconds(r0));
  s.failures = failures;
  s.errors = errors;
  return s;
}

// The same operations on one thread of this process, for `seconds`.
Stats RunEngine(qx::TQXcalc& calc, const Workload& w, double seconds) {
  if (w.engineSetup) w.engineSetup(calc);
  std::vector<std::vector<double>> lat(1);
  int errors = 0;
  const auto r0 = Clock::now();
  for (size_t i = 0; Seconds(r0) < seconds; i = (i + 1) % w.items) {
    const auto t0 = Clock::now();
    if (w.engineOp(calc, i) < 0) ++errors;
    lat[0].push_back(Seconds(t0) * 1000.0);
  }
  Stats s = Summarize(lat, Seconds(r0));
  s.errors = errors;
  return s;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream s(text);
  for (std::string item; std::getline(s, item, ',');)
    if (!item.empty()) items.push_back(item);
  return items;
}

// Points and vertices of a feature table as the server sends it: [version, columns, objects],
// each object [values, parts], each part a list of vertices.
double VerticesOf(const TVariant& table) {
  if (!table.IsArray() || table.Count() < 3) return -1;
  double n = 0;
  for (const TVariant& object : table[2].ArrayRef())
    for (const TVariant& part : object[1].ArrayRef()) n += static_cast<double>(part.Count());
  return n;
}
double VerticesOf(const qx::TGISArray& table) {
  double n = 0;
  const size_t count = std::min(static_cast<size_t>(std::max<int32_t>(table.Count, 0)), table.Records.size());
  for (size_t r = 0; r < count; ++r)
    for (const auto& part : table.Records[r].Parts) n += static_cast<double>(part.size());
  return n;
}

// Measures the requests named in `names` (routedyn, isocost, isopoly2, tsp2, routelist) through
// the server with each number of connections and beside them the same engine calls on one thread
// of this process, by turns for `rounds` rounds; the summary gives the median of the rounds.
int RunRequests(int argc, char** argv, const qx::mw::TClientOptions& o, const std::string& work,
                const std::vector<std::string>& names, const std::vector<int>& clientCounts, double seconds,
                int itemCount) {
  using qx::TQXcalc;
  for (const std::string& name : names)
    if (name != "routedyn" && name != "isocost" && name != "isopoly2" && name != "tsp2" && name != "routelist") {
      std::cerr << "qxserverbench: unknown request " << name
                << " (route, routedyn, isocost, isopoly2, tsp2, routelist)\n";
      return 2;
    }
  const int rounds = std::max(1, std::stoi(Option(argc, argv, "--rounds", "3")));
  const float isoLimit = std::stof(Option(argc, argv, "--isocost-limit", "10"));
  std::vector<double> steps;
  for (const std::string& t : SplitList(Option(argc, argv, "--steps", "5,10,15"))) steps.push_back(std::stod(t));
  const int tspStops = std::stoi(Option(argc, argv, "--tsp-stops", "20"));
  const int tspSeconds = std::stoi(Option(argc, argv, "--tsp-seconds", "1"));
  const int listStops = std::stoi(Option(argc, argv, "--list-stops", "10"));
  const size_t stopSets = 100;

  // The network as the server loads it, from the server's own configuration.
  qx::TQXConfigurations config(work);
  if (config.Load(work + "qxcorvane.ini") < 1) throw std::runtime_error("cannot read " + work + "qxcorvane.ini");
  qx::TQXNets nets(config);
  nets.LoadAll();
  qx::TQXnetBase& net = *nets.Net(0);
  const qx::TQXConfiguration& section = *config.Net(0);
  // A calculator set up as the server sets up a new client state's.
  auto makeCalc = [&] {
    auto c = std::make_unique<TQXcalc>();
    c->SetNet(&net);
    c->SetGISFormat(net.GISFormat());
    c->SetSharpTurnDrivingDirections(section.SharpTurnDrivingDirections);
    c->SetFastest();
    c->SetAlpha(static_cast<float>(nets.Alpha(0)));
    c->SetUTurnAllowed(section.UTurnAllowed);
    c->HierarchyLevelSet(section.HierarchyLevel(2), section.HierarchyLevel(3), section.HierarchyLevel(4),
                         section.HierarchyLevel(5));
    return c;
  };

  // Stops that all reach one another: nodes that a hub reaches and that reach the hub, found
  // from a hub whose tree covers a good part of the network (not a small island).
  std::mt19937_64 rng(20261219);
  const int32_t nodeMax = net.NodeMax();
  std::vector<int32_t> pool;
  {
    auto calc = makeCalc();
    for (int attempt = 0; attempt < 50 && pool.size() < 1000; ++attempt) {
      const int32_t hub = static_cast<int32_t>(1 + rng() % static_cast<uint64_t>(nodeMax));
      if (calc->ShortestPathTree(hub, TQXcalc::kTreeAll, 0, 0, 0, 0) != 0) continue;
      std::vector<int32_t> reached;
      for (int32_t v = 1; v <= nodeMax; ++v)
        if (v != hub && calc->NodeCost(v) < TQXcalc::kUnreached) reached.push_back(v);
      if (reached.size() < static_cast<size_t>(nodeMax) / 4) continue;
      std::shuffle(reached.begin(), reached.end(), rng);
      pool.assign(1, hub);
      for (int32_t v : reached) {
        if (pool.size() >= 1000) break;
        if (calc->Route(v, hub) >= 0) pool.push_back(v);
      }
    }
  }
  if (pool.size() < static_cast<size_t>(std::max(tspStops, listStops)) * 2) {
    std::cerr << "qxserverbench: no connected part of the network large enough for the stops\n";
    return 1;
  }
  auto randomNode = [&] { return pool[rng() % pool.size()]; };
  std::vector<int32_t> nodes;
  for (int i = 0; i < itemCount; ++i) nodes.push_back(randomNode());
  auto stopSetsOf = [&](int count) {
    std::vector<std::vector<int32_t>> sets;
    for (size_t k = 0; k < stopSets; ++k) {
      std::vector<int32_t> set;
      while (static_cast<int>(set.size()) < count) {
        const int32_t v = randomNode();
        if (std::find(set.begin(), set.end(), v) == set.end()) set.push_back(v);
      }
      sets.push_back(std::move(set));
    }
    return sets;
  };
  const auto tspSets = stopSetsOf(tspStops);
  const auto listSets = stopSetsOf(listStops);

  // Positions for the routes: random points near the stops' nodes, snapped by the server.
  struct Position {
    int32_t link;
    double percent;
  };
  std::vector<Position> positions;
  size_t offLink = 0;
  {
    qx::mw::TClient c;
    c.Connect(o);
    const double jitter = (net.BoxMaxX() - net.BoxMinX()) * 0.005;
    std::uniform_real_distribution<double> d(-jitter, jitter);
    for (int i = 0; i < itemCount * 2; ++i) {
      const int32_t v = randomNode();
      const TVariant r =
          c.Call("QX_NETBASE", "Coordinate2Location",
                 {TVariant(int32_t{1}), TVariant(net.NodeCoordX(v) + d(rng)), TVariant(net.NodeCoordY(v) + d(rng))});
      const double percent = r[2].AsDouble();
      // A route starts or ends inside a link; a point that snaps onto a link's end is left out.
      if (r[0].AsInteger() < 0 || !(percent > 0 && percent < 1)) {
        ++offLink;
        continue;
      }
      positions.push_back({r[1].AsInteger(), percent});
    }
  }
  std::printf("network nodes %d connected_stops %zu positions %zu snapped_to_link_ends %zu\n", nodeMax, pool.size(),
              positions.size(), offLink);

  auto setStops = [](qx::mw::TClient& c, const std::vector<int32_t>& set) {
    for (size_t j = 0; j < set.size(); ++j)
      c.Call("QX_NETCALC", "NodeListSet", {TVariant(static_cast<int32_t>(j + 1)), TVariant(set[j])});
  };
  auto setStopsHere = [](TQXcalc& c, const std::vector<int32_t>& set) {
    for (size_t j = 0; j < set.size(); ++j) c.NodeListSet(static_cast<int32_t>(j + 1), set[j]);
  };
  auto arrayOutput = [](qx::mw::TClient& c) { c.Call("QX_NETCALC", "GISFormat", {TVariant(int32_t{qx::gf_Array})}); };

  std::vector<Workload> all;
  {
    Workload w;
    w.name = "routedyn";
    w.what = "RouteDyn between two snapped coordinates";
    w.items = positions.size() / 2;
    w.serverOp = [&](qx::mw::TClient& c, size_t i) {
      const Position& a = positions[2 * i];
      const Position& b = positions[2 * i + 1];
      return c
          .Call("QX_NETCALC", "RouteDyn",
                {TVariant(a.link), TVariant(b.link), TVariant(a.percent), TVariant(b.percent)})[0]
          .AsDouble();
    };
    w.engineOp = [&](TQXcalc& c, size_t i) {
      const Position& a = positions[2 * i];
      const Position& b = positions[2 * i + 1];
      int32_t fromto1 = 0, fromto2 = 0, length = 0;
      float extra = 0;
      return static_cast<double>(c.RouteDyn(a.link, b.link, a.percent, b.percent, fromto1, fromto2, length, extra));
    };
    all.push_back(std::move(w));
  }
  {
    Workload w;
    w.name = "isocost";
    w.what = "IsoCost from a node, limit " + Option(argc, argv, "--isocost-limit", "10");
    w.items = nodes.size();
    w.serverOp = [&](qx::mw::TClient& c, size_t i) {
      return static_cast<double>(c.Call("QX_NETCALC", "IsoCost", {TVariant(nodes[i]), TVariant(isoLimit)}).AsInteger());
    };
    w.engineOp = [&](TQXcalc& c, size_t i) { return static_cast<double>(c.IsoCost(nodes[i], isoLimit)); };
    all.push_back(std::move(w));
  }
  {
    Workload w;
    w.name = "isopoly2";
    w.what = "NodeListSet + IsoPoly2 of steps " + Option(argc, argv, "--steps", "5,10,15") + " as an array";
    w.requestsPerOp = 2;
    w.items = nodes.size();
    w.serverSetup = [&](qx::mw::TClient& c) {
      arrayOutput(c);
      c.Call("QX_NETCALC", "StepsClear");
      for (double step : steps) c.Call("QX_NETCALC", "StepsAdd", {TVariant(step)});
    };
    w.serverOp = [&](qx::mw::TClient& c, size_t i) {
      c.Call("QX_NETCALC", "NodeListSet", {TVariant(int32_t{1}), TVariant(nodes[i])});
      const TVariant r =
          c.Call("QX_NETCALC", "IsoPoly2",
                 {TVariant(int32_t{1}), TVariant(false), TVariant(0.0), TVariant(0.0), TVariant(0.0), TVariant(0.0)});
      const int32_t code = r[0].AsInteger();
      return code < 0 ? static_cast<double>(code) : VerticesOf(r[1]);
    };
    w.engineSetup = [&](TQXcalc& c) {
      c.SetGISFormat(qx::gf_Array);
      c.StepsClear();
      for (double step : steps) c.StepsAdd(step);
    };
    w.engineOp = [&](TQXcalc& c, size_t i) {
      c.NodeListSet(1, nodes[i]);
      const int32_t code = c.IsoPoly2(std::string(), 1, false, 0, 0, 0, 0);
      return code < 0 ? static_cast<double>(code) : VerticesOf(c.GISArray());
    };
    all.push_back(std::move(w));
  }
  {
    Workload w;
    w.name = "tsp2";
    w.what = std::to_string(tspStops) + " x NodeListSet + TSP2 round trip (type 1), limit " +
             std::to_string(tspSeconds) + " s";
    w.requestsPerOp = tspStops + 1;
    w.items = tspSets.size();
    w.serverOp = [&](qx::mw::TClient& c, size_t i) {
      setStops(c, tspSets[i]);
      return c.Call("QX_NETCALC", "TSP2", {TVariant(tspStops), TVariant(int32_t{1}), TVariant(tspSeconds)}).AsDouble();
    };
    w.engineOp = [&](TQXcalc& c, size_t i) {
      setStopsHere(c, tspSets[i]);
      return static_cast<double>(c.TSP2(tspStops, 1, tspSeconds));
    };
    all.push_back(std::move(w));
  }
  {
    Workload w;
    w.name = "routelist";
    w.what = std::to_string(listStops) + " x NodeListSet + RouteList in list order with driving directions as an array";
    w.requestsPerOp = listStops + 1;
    w.items = listSets.size();
    w.serverSetup = arrayOutput;
    // tspmode 3 keeps the list's order; listmode 1 the node list; concatmode 3 one object per
    // driving-direction step, named from road-name pair 1.
    w.serverOp = [&](qx::mw::TClient& c, size_t i) {
      setStops(c, listSets[i]);
      const TVariant r =
          c.Call("QX_NETCALC", "RouteList",
                 {TVariant(int32_t{3}), TVariant(int32_t{1}), TVariant(listStops), TVariant(int32_t{3}), TVariant(0.0),
                  TVariant(0.0), TVariant(int32_t{0}), TVariant(false), TVariant(int32_t{1})});
      const int32_t code = r[0].AsInteger();
      return code < 0 ? static_cast<double>(code) : r[2].AsDouble();
    };
    w.engineSetup = [](TQXcalc& c) { c.SetGISFormat(qx::gf_Array); };
    w.engineOp = [&](TQXcalc& c, size_t i) {
      setStopsHere(c, listSets[i]);
      double distance = 0, time = 0;
      const int32_t code = c.RouteList(std::string(), 3, 1, listStops, 3, 0, 0, 0, false, 1, distance, time);
      return code < 0 ? static_cast<double>(code) : time;
    };
    all.push_back(std::move(w));
  }

  std::vector<Workload> chosen;
  for (const std::string& name : names) {
    auto it = std::find_if(all.begin(), all.end(), [&](const Workload& w) { return w.name == name; });
    if (it->items == 0) {
      std::cerr << "qxserverbench: nothing to measure for " << name << "\n";
      return 1;
    }
    chosen.push_back(*it);
  }

  // Both sides give the same answers for the same items: the measured calls are the same work.
  for (const Workload& w : chosen) {
    qx::mw::TClient c;
    c.Connect(o);
    if (w.serverSetup) w.serverSetup(c);
    auto calc = makeCalc();
    if (w.engineSetup) w.engineSetup(*calc);
    size_t equal = 0, errors = 0;
    double sum = 0;
    const size_t n = std::min<size_t>(w.items, 50);
    for (size_t i = 0; i < n; ++i) {
      const double a = w.serverOp(c, i), b = w.engineOp(*calc, i);
      equal += a == b;
      errors += a < 0;
      if (a >= 0) sum += a;
      if ((a != b || a < 0) && std::getenv("QX_BENCH_VERBOSE"))
        std::fprintf(stderr, "%s item %zu: server %.9g engine %.9g\n", w.name.c_str(), i, a, b);
    }
    c.ReleaseAllStates();
    // The mean answer tells the size of the work: minutes of a route, tour or route list (the
    // fastest model without an extra value gives the list's time, not its distance), vertices of
    // the polygons.
    std::printf(
        "request %s: %s; %d requests per operation; answers_equal %zu of %zu, result_codes %zu, "
        "mean_answer %.1f\n",
        w.name.c_str(), w.what.c_str(), w.requestsPerOp, equal, n, errors,
        n > errors ? sum / static_cast<double>(n - errors) : 0.0);
  }

  // By turns: the engine alone, then the server with each number of connections.
  struct Row {
    std::vector<double> opsPerSecond, p50, p99;
  };
  std::vector<Row> engineRows(chosen.size());
  std::vector<std::vector<Row>> serverRows(chosen.size(), std::vector<Row>(clientCounts.size()));
  auto keep = [](Row& row, const Stats& s) {
    row.opsPerSecond.push_back(s.opsPerSecond);
    row.p50.push_back(s.p50);
    row.p99.push_back(s.p99);
  };
  for (int round = 1; round <= rounds; ++round) {
    for (size_t k = 0; k < chosen.size(); ++k) {
      const Workload& w = chosen[k];
      {
        auto calc = makeCalc();
        const std::string load = LoadAverage();
        const Stats s = RunEngine(*calc, w, seconds);
        keep(engineRows[k], s);
        std::printf(
            "round %d request %s engine 1 thread ops %zu ops_per_s %.1f p50_ms %.3f p99_ms %.3f mean_ms %.3f "
            "result_codes %d load %s\n",
            round, w.name.c_str(), s.ops, s.opsPerSecond, s.p50, s.p99, s.mean, s.errors, load.c_str());
      }
      for (size_t j = 0; j < clientCounts.size(); ++j) {
        const std::string load = LoadAverage();
        const Stats s = RunServer(o, w, clientCounts[j], seconds);
        keep(serverRows[k][j], s);
        std::printf(
            "round %d request %s clients %d ops %zu ops_per_s %.1f p50_ms %.3f p99_ms %.3f mean_ms %.3f "
            "result_codes %d failures %d load %s\n",
            round, w.name.c_str(), clientCounts[j], s.ops, s.opsPerSecond, s.p50, s.p99, s.mean, s.errors, s.failures,
            load.c_str());
      }
    }
  }
  // Ratios against the engine on one thread: throughput above 1 is what the connections gain
  // by running at once; latency above 1 is what the server adds to an operation.
  std::printf("summary (median of %d rounds; engine = the same calls on one thread in this process)\n", rounds);
  for (size_t k = 0; k < chosen.size(); ++k) {
    const double eOps = Median(engineRows[k].opsPerSecond), eP50 = Median(engineRows[k].p50),
                 eP99 = Median(engineRows[k].p99);
    std::printf("request %s engine ops_per_s %.1f p50_ms %.3f p99_ms %.3f\n", chosen[k].name.c_str(), eOps, eP50, eP99);
    for (size_t j = 0; j < clientCounts.size(); ++j) {
      const Row& r = serverRows[k][j];
      const double ops = Median(r.opsPerSecond), p50 = Median(r.p50), p99 = Median(r.p99);
      std::printf(
          "request %s clients %d ops_per_s %.1f requests_per_s %.1f p50_ms %.3f p99_ms %.3f "
          "throughput_ratio %.2f p50_ratio %.2f p99_ratio %.2f\n",
          chosen[k].name.c_str(), clientCounts[j], ops, ops * chosen[k].requestsPerOp, p50, p99,
          eOps > 0 ? ops / eOps : 0.0, eP50 > 0 ? p50 / eP50 : 0.0, eP99 > 0 ? p99 / eP99 : 0.0);
    }
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string serverBin = Option(argc, argv, "--server");
  const std::string qxbench = Option(argc, argv, "--qxbench");
  const std::string netDir = fs::absolute(Option(argc, argv, "--net", ".")).string() + "/";
  const int coord = std::stoi(Option(argc, argv, "--coord", "10"));
  const int pairCount = std::stoi(Option(argc, argv, "--pairs", "2000"));
  const double seconds = std::stod(Option(argc, argv, "--seconds", "5"));
  // One user may hold three quarters of the instances and of the connections (256): stay below.
  const int states = std::stoi(Option(argc, argv, "--states", "150"));
  const bool startupOnly = Flag(argc, argv, "--startup-only");
  std::vector<int> clientCounts;
  {
    std::stringstream s(Option(argc, argv, "--clients", "1,16,64"));
    for (std::string item; std::getline(s, item, ',');) clientCounts.push_back(std::stoi(item));
  }
  const std::vector<std::string> requests = SplitList(Option(argc, argv, "--requests", "route"));
  const bool routes = std::find(requests.begin(), requests.end(), "route") != requests.end();
  const bool roadNames = std::find(requests.begin(), requests.end(), "routelist") != requests.end();
  if (serverBin.empty() || Option(argc, argv, "--net").empty()) {
    std::cerr << "usage: qxserverbench --server QXCorvane3Ux [--qxbench qxbench] --net DIR "
                 "[--coord 10] [--pairs N] [--seconds S] [--clients 1,16,64] [--states N] [--work DIR] "
                 "[--startup-only] [--requests route,routedyn,isocost,isopoly2,tsp2,routelist] [--rounds N] "
                 "[--isocost-limit C] [--steps 5,10,15] [--tsp-stops N] [--tsp-seconds S] [--list-stops N]\n";
    return 2;
  }
  const std::string work = fs::absolute(Option(argc, argv, "--work", "qxserverbench-work")).string() + "/";
  fs::create_directories(work + "gis");
  fs::copy_file(serverBin, work + "QXCorvane3Ux", fs::copy_options::overwrite_existing);

  // The speeds qxbench route gives the road classes, so both compute the same fastest routes.
  const std::string password = "bench-" + std::to_string(std::random_device{}());
  const std::string userLine = qx::mw::FormatUserLine("bench", qx::mw::MakeVerifier(password, 4096), {});
  Server server;
  server.port = FreePort();
  {
    std::ofstream ini(work + "qxcorvane.ini");
    ini << "[Server]\nUniqueIdentifier=bench\n[Transport1]\nBindIP=127.0.0.1\nBindPort=" << server.port
        << "\n[Log]\nLoggingLevel=1\n[Network]\nNetmax=1\nGISFileDirectory=" << work << "gis\n"
        << "[QX_NETCALC service]\nMaxInstances=" << std::max(states, 64) * 4 / 3 + 16 << "\nRequestTimeout=0\n"
        << "[QX_NETBASE service]\nMaxInstances=8\n"
        << "[Net1]\nPath=" << netDir << "\nCoord=" << coord << "\n";
    for (int c = 1; c <= 31; ++c) ini << "Speed" << c << "=" << 15 + 10 * c << "\n";
    // Driving directions name the roads: the route lists need the network's first road-name pair.
    if (roadNames && fs::exists(netDir + "roadname01.bin")) ini << "RoadFileID1=1\n";
    ini << "[Users]\n" << userLine << "\n";
  }

  // Start-up: from the start of the process until it accepts connections.
  const auto t0 = Clock::now();
  server.pid = fork();
  if (server.pid == 0) {
    const int fd = open((work + "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    const std::string bin = work + "QXCorvane3Ux";
    execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  while (!Listening(server.port)) {
    int status = 0;
    if (waitpid(server.pid, &status, WNOHANG) == server.pid) {
      server.pid = -1;
      std::cerr << "qxserverbench: the server ended; see " << work << "QXCorvane3Ux.log\n";
      return 1;
    }
    usleep(2000);
  }
  const double startup = Seconds(t0);
  double rss = 0, peak = 0;
  Memory(server.pid, rss, peak);
  std::printf("startup_s %.3f rss_mb %.1f peak_rss_mb %.1f\n", startup, rss, peak);
  if (startupOnly) return 0;

  qx::mw::TClientOptions o;
  o.port = static_cast<uint16_t>(server.port);
  o.user = "bench";
  o.password = password;
  o.program = "qxserverbench";

  // Random node pairs, the same for the server and for qxbench route.
  int32_t nodeMax = 0;
  {
    qx::mw::TClient c;
    c.Connect(o);
    nodeMax = c.Call("QX_NETBASE", "NodeMax", {TVariant(int32_t{1})}).AsInteger();
  }
  std::mt19937_64 rng(20261218);
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (int i = 0; i < pairCount; ++i)
    pairs.push_back({static_cast<int32_t>(1 + rng() % nodeMax), static_cast<int32_t>(1 + rng() % nodeMax)});
  {
    std::ofstream f(work + "pairs.txt");
    for (auto [a, b] : pairs) f << a << " " << b << "\n";
  }

  // Throughput and latency by the number of connections, each with its own client state.
  std::vector<float> serverCosts(pairs.size(), 0);
  if (routes) {
    Workload route;
    route.name = "route";
    route.items = pairs.size();
    route.serverSetup = [](qx::mw::TClient& c) { c.Call("QX_NETCALC", "SetFastest"); };
    route.serverOp = [&](qx::mw::TClient& c, size_t i) {
      c.Call("QX_NETCALC", "Route", {TVariant(pairs[i].first), TVariant(pairs[i].second)});
      return 0.0;
    };
    for (int clients : clientCounts) {
      const Stats st = RunServer(o, route, clients, seconds);
      std::printf("clients %d requests %zu requests_per_s %.1f p50_ms %.3f p99_ms %.3f mean_ms %.3f failures %d\n",
                  clients, st.ops, st.opsPerSecond, st.p50, st.p99, st.mean, st.failures);
    }
  }

  // The server's time per route against the engine alone on the same pairs (qxbench route, one
  // thread), run by turns three times so that both see the same load of the machine; the
  // fastest run of each counts.
  if (routes && !qxbench.empty()) {
    double bestServer = 1e300, bestEngine = 1e300, calcMb = 0;
    size_t equal = 0, asked = 0;
    for (int rep = 0; rep < 3; ++rep) {
      qx::mw::TClient c;
      c.Connect(o);
      c.Call("QX_NETCALC", "SetFastest");
      const auto s0 = Clock::now();
      for (size_t i = 0; i < pairs.size(); ++i)
        serverCosts[i] = static_cast<float>(
            c.Call("QX_NETCALC", "Route", {TVariant(pairs[i].first), TVariant(pairs[i].second)}).AsDouble());
      bestServer = std::min(bestServer, Seconds(s0) * 1000.0);
      c.ReleaseAllStates();

      const std::string out = Run(qxbench + " route " + netDir + " " + work + "pairs.txt --fastest --coord " +
                                  std::to_string(coord) + " 2>" + work + "qxbench.err");
      std::istringstream in(out);
      std::string line;
      size_t index = 0;
      equal = asked = 0;
      while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string first;
        ls >> first;
        if (first == "queries") {
          size_t queries = 0;
          std::string key;
          double totalMs = 0;
          ls >> queries >> key >> totalMs;
          bestEngine = std::min(bestEngine, totalMs);
          continue;
        }
        std::istringstream pl(line);
        int32_t a = 0, b = 0;
        double cost = 0;
        if (!(pl >> a >> b >> cost) || index >= pairs.size()) continue;
        const size_t i = index++;
        ++asked;
        const bool same = serverCosts[i] == static_cast<float>(cost);
        equal += same;
        if (!same && std::getenv("QX_BENCH_VERBOSE"))
          std::fprintf(stderr, "differs: %d %d server %.9g engine %.9g\n", a, b, serverCosts[i], cost);
      }
      std::ifstream err(work + "qxbench.err");
      for (std::string word; err >> word;)
        if (word == "calc_mb") err >> calcMb;
    }
    const double n = static_cast<double>(pairs.size());
    std::printf("engine_ms_per_route %.4f server_ms_per_route %.4f ratio %.2f (1 connection, best of 3)\n",
                bestEngine / n, bestServer / n, bestEngine > 0 ? bestServer / bestEngine : 0.0);
    std::printf("costs_equal %zu of %zu\n", equal, asked);
    std::printf("engine_calculator_kb %.1f\n", calcMb * 1024.0);
  }

  // Memory per client state: states that each ran one route, held open at once.
  if (routes) {
    Memory(server.pid, rss, peak);
    const double before = rss;
    std::vector<std::unique_ptr<qx::mw::TClient>> holders;
    for (int k = 0; k < states; ++k) {
      auto c = std::make_unique<qx::mw::TClient>();
      c->Connect(o);
      c->Call("QX_NETCALC", "Route",
              {TVariant(pairs[static_cast<size_t>(k) % pairs.size()].first),
               TVariant(pairs[static_cast<size_t>(k) % pairs.size()].second)});
      holders.push_back(std::move(c));
    }
    Memory(server.pid, rss, peak);
    std::printf("states %d rss_before_mb %.1f rss_after_mb %.1f kb_per_state %.1f\n", states, before, rss,
                (rss - before) * 1024.0 / states);
    for (auto& c : holders) c->ReleaseAllStates();
  }

  std::vector<std::string> others;
  for (const std::string& r : requests)
    if (r != "route") others.push_back(r);
  if (!others.empty() && RunRequests(argc, argv, o, work, others, clientCounts, seconds, pairCount) != 0) return 1;
  server.Stop();
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "qxserverbench: " << e.what() << "\n";
    return 1;
  }
}
