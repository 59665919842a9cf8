// qxserverbench: the route server driven over loopback. Starts QXCorvane3Ux on a network folder,
// measures its start-up time and memory, the NETCALC Route requests per second and their latency
// with 1, 16 and 64 client connections, the memory of a client state, and compares the time of a
// route through the server with the engine's own time for the same pairs (qxbench route, run
// beside it on one thread).
//
//   qxserverbench --server QXCorvane3Ux --qxbench qxbench --net DIR
//                 [--coord 10] [--pairs 2000] [--seconds 5] [--clients 1,16,64] [--states 150]
//                 [--work DIR] [--startup-only]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "middleware/qxclient.h"
#include "middleware/qxscram.h"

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
  if (serverBin.empty() || Option(argc, argv, "--net").empty()) {
    std::cerr << "usage: qxserverbench --server QXCorvane3Ux [--qxbench qxbench] --net DIR "
                 "[--coord 10] [--pairs N] [--seconds S] [--clients 1,16,64] [--states N] [--work DIR] "
                 "[--startup-only]\n";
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
  for (int clients : clientCounts) {
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    std::atomic<int> ready{0}, failures{0};
    for (int k = 0; k < clients; ++k) {
      threads.emplace_back([&, k] {
        try {
          qx::mw::TClient c;
          c.Connect(o);
          c.Call("QX_NETCALC", "SetFastest");
          ++ready;
          while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          for (size_t i = static_cast<size_t>(k) * 7919 % pairs.size(); !stop; i = (i + 1) % pairs.size()) {
            const auto r0 = Clock::now();
            c.Call("QX_NETCALC", "Route", {TVariant(pairs[i].first), TVariant(pairs[i].second)});
            lat[static_cast<size_t>(k)].push_back(Seconds(r0) * 1000.0);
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
    const double elapsed = Seconds(r0);
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    double sum = 0;
    for (double v : all) sum += v;
    std::printf("clients %d requests %zu requests_per_s %.1f p50_ms %.3f p99_ms %.3f mean_ms %.3f failures %d\n", clients,
                all.size(), static_cast<double>(all.size()) / elapsed, Percentile(all, 0.5), Percentile(all, 0.99),
                all.empty() ? 0.0 : sum / static_cast<double>(all.size()), failures.load());
  }

  // The server's time per route against the engine alone on the same pairs (qxbench route, one
  // thread), run by turns three times so that both see the same load of the machine; the
  // fastest run of each counts.
  if (!qxbench.empty()) {
    double bestServer = 1e300, bestEngine = 1e300, calcMb = 0;
    size_t equal = 0, asked = 0;
    for (int rep = 0; rep < 3; ++rep) {
      qx::mw::TClient c;
      c.Connect(o);
      c.Call("QX_NETCALC", "SetFastest");
      const auto s0 = Clock::now();
      for (size_t i = 0; i < pairs.size(); ++i)
        serverCosts[i] =
            static_cast<float>(c.Call("QX_NETCALC", "Route", {TVariant(pairs[i].first), TVariant(pairs[i].second)}).AsDouble());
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
  {
    Memory(server.pid, rss, peak);
    const double before = rss;
    std::vector<std::unique_ptr<qx::mw::TClient>> holders;
    for (int k = 0; k < states; ++k) {
      auto c = std::make_unique<qx::mw::TClient>();
      c->Connect(o);
      c->Call("QX_NETCALC", "Route", {TVariant(pairs[static_cast<size_t>(k) % pairs.size()].first),
                                      TVariant(pairs[static_cast<size_t>(k) % pairs.size()].second)});
      holders.push_back(std::move(c));
    }
    Memory(server.pid, rss, peak);
    std::printf("states %d rss_before_mb %.1f rss_after_mb %.1f kb_per_state %.1f\n", states, before, rss,
                (rss - before) * 1024.0 / states);
    for (auto& c : holders) c->ReleaseAllStates();
  }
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
