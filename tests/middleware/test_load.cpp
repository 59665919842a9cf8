// A bounded load on loopback: many connections, a fixed number of trivial requests each, every
// reply checked against its request. The figures are printed for the record; nothing here fails
// on speed (the test's time limit only bounds a hang).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "toyservices.h"

namespace {

using Clock = std::chrono::steady_clock;

// Figures of one run, over all its connections together. Times are in microseconds.
struct TFigures {
  double requestsPerSecond, medianUs, p99Us;
  int lost;
};

// Clients connect one after another before the threads exist, so the login is not part of the
// measured time. Each thread then uses only its own client and its own latency vector, which is
// why neither needs a lock. Both counts must be at least 1, since the percentiles index into the
// collected samples.
TFigures Load(qxtoy::TToyServer& toy, int connections, int perConnection) {
  std::vector<std::unique_ptr<qx::mw::TClient>> clients;
  for (int i = 0; i < connections; ++i) {
    auto c = std::make_unique<qx::mw::TClient>();
    qx::mw::TClientOptions o;
    o.port = toy.Port();
    o.user = "alice";
    o.password = qxtoy::kAlicePassword;
    o.callTimeoutMs = 60000;  // a lost reply fails the call instead of hanging it
    c->Connect(o);
    clients.push_back(std::move(c));
  }
  std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
  // A starting gate: threads report ready and spin until go is set, so that they begin together.
  std::atomic<int> lost{0}, ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      auto& lat = latencies[static_cast<size_t>(i)];
      lat.reserve(static_cast<size_t>(perConnection));
      ++ready;
      while (!go) std::this_thread::yield();
      for (int k = 0; k < perConnection; ++k) {
        // Differs for each request of a run, so a reply delivered to the wrong connection shows up
        // as lost: connection 3, request 7 sends 3000007. This holds while perConnection is at
        // most 1000000.
        const int32_t token = i * 1000000 + k;
        auto t0 = Clock::now();
        try {
          qx::TVariant r = clients[static_cast<size_t>(i)]->Call("ECHO", "Int", {qx::TVariant(token)});
          if (r != qx::TVariant(token)) ++lost;
        } catch (const std::exception&) {
          ++lost;
        }
        // Failed calls are timed as well, so the rate and the percentiles cover them too.
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  while (ready < connections) std::this_thread::yield();
  // Taken before the gate opens, so that no request can precede the clock.
  auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  TFigures f;
  f.requestsPerSecond = static_cast<double>(all.size()) / seconds;
  f.medianUs = all[all.size() / 2];
  // With 16000 samples this is index 15840 of the sorted list.
  f.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.lost = lost;
  return f;
}

TEST(Load, TrivialRequestsOnOneAndSixtyFourConnections) {
  qxtoy::TToyServer toy;
  toy.echo->SetMaxInstances(64);
  toy.server.Settings().maxConnections = 128;
  toy.Start();
  const std::pair<int, int> runs[] = {{1, 3000}, {64, 250}};
  for (const auto& [connections, each] : runs) {
    TFigures f = Load(toy, connections, each);
    std::printf("load: %2d connection(s) x %d requests: %.0f requests/s, latency median %.0f us, 99th percentile %.0f us\n",
                connections, each, f.requestsPerSecond, f.medianUs, f.p99Us);
    RecordProperty("rps_" + std::to_string(connections), static_cast<int>(f.requestsPerSecond));
    EXPECT_EQ(f.lost, 0) << connections << " connections";
  }
  // Both runs use the same server, so the count adds up to 19000 and connecting must not add to
  // it.
  EXPECT_EQ(toy.server.RequestCount(), 3000u + 64u * 250u);
}

}  // namespace
