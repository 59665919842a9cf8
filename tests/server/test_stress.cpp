// Route requests on several client states while link changes, state kills and reloads run, all
// in one process so that ThreadSanitizer sees every thread of the server.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "middleware/qxclient.h"
#include "server/qxdmmain.h"
#include "middleware/qxscram.h"
#include "qxtest.h"
#include "server_fixture.h"

namespace {

using qx::TVariant;

const char* kUser = "stress";
const char* kPassword = "stress-password";

bool InUseText(const std::string& s) { return s.find("is currently in use. Please try later!") != std::string::npos; }

TEST(ServerStress, RoutesWhileChangesKillsAndReloadsRun) {
  qxtest::TempDir dir;
  qxsrv::GridNet grid;
  std::string sections;
  for (int k = 1; k <= 2; ++k) {
    const std::string net = dir.Dir() + "net" + std::to_string(k) + "/";
    std::filesystem::create_directories(qxtest::PathOf(net));
    qxsrv::WriteGrid(net, 12, grid);
    sections += qxsrv::NetSection(k, net);
  }
  std::filesystem::create_directories(qxtest::PathOf(dir.Dir() + "gis"));
  qxtest::WriteText(dir.File("qxcorvane.ini"),
                    qxsrv::IniText(2, sections, dir.Dir() + "gis", 0,
                                   "[QX_NETCALC service]\nMaxInstances=20\nMaxIdleTime=1\nRequestTimeout=0\n[QX_NETBASE service]\n"
                                   "MaxInstances=20\nRequestTimeout=0\n[QX_NETMGMT service]\n"
                                   "MaxInstances=4\n[Users]\n" +
                                       qx::mw::FormatUserLine(kUser, qx::mw::MakeVerifier(kPassword, 4096), {}) +
                                       "\n"));
  qx::TdmMain dm(dir.Dir());
  dm.Server().SetActive(true);
  qx::mw::TClientOptions o;
  o.port = dm.Server().TransportPort(0);
  o.user = kUser;
  o.password = kPassword;
  o.callTimeoutMs = 60000;

  constexpr int kRouters = 4, kRounds = 6, kRoutesPerRound = 40;
  const int32_t corner = static_cast<int32_t>(grid.net.NodeCount());
  std::atomic<int> lost{0}, routes{0}, changes{0}, queued{0}, refused{0}, reloads{0}, kills{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex failureMutex;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> l(failureMutex);
    if (!failed.exchange(true)) failure = what;
  };
  std::atomic<bool> stop{false};
  // Each round ends with every route-calculation state released, so that a reload can go through.
  std::barrier endOfRound(kRouters + 1);

  std::vector<std::thread> threads;
  for (int r = 0; r < kRouters; ++r) {
    threads.emplace_back([&, r] {
      try {
        qx::mw::TClient c;
        c.Connect(o);
        for (int round = 0; round < kRounds; ++round) {
          c.Call("QX_NETCALC", "SetNet", {TVariant(int32_t{1 + r % 2})});
          for (int i = 0; i < kRoutesPerRound; ++i) {
            const int32_t a = 1 + (r * 31 + i * 7) % corner, b = 1 + (r * 17 + i * 13 + 5) % corner;
            double cost = 0;
            for (int attempt = 0;; ++attempt) {
              try {
                cost = c.Call("QX_NETCALC", "Route", {TVariant(a), TVariant(b)}).AsDouble();
                break;
              } catch (const qx::mw::ERemoteError& e) {
                // A kill or the idle-state collection may end the state between two requests:
                // take a new one.
                if (std::string(e.what()) != "State lost." || attempt == 20) throw;
                ++lost;
                c.SetStateId("QX_NETCALC", -1);
                c.Call("QX_NETCALC", "SetNet", {TVariant(int32_t{1 + r % 2})});
              }
            }
            // Closed links may cut a node off; a negative code is an answer too, a crash is not.
            if (!(cost >= 0 || cost == -33 || cost == -41)) fail("route cost " + std::to_string(cost));
            ++routes;
          }
          try {
            c.ReleaseState("QX_NETCALC");
          } catch (const qx::mw::ERemoteError&) {
            // Killed meanwhile: the state is gone already.
          }
          endOfRound.arrive_and_wait();
          endOfRound.arrive_and_wait();  // the reload of this round is done
        }
      } catch (const std::exception& e) {
        fail(std::string("router: ") + e.what());
        endOfRound.arrive_and_drop();  // the others do not wait for this one any longer
      }
    });
  }
  // Link changes of every mode on both networks, and now and then a kill of the idle states.
  threads.emplace_back([&] {
    try {
      qx::mw::TClient c;
      c.Connect(o);
      for (int i = 0; !stop; ++i) {
        const int32_t net = 1 + i % 2, link = 1 + i % 40, how = i % 4;
        try {
          const char* fn = i % 3 == 0 ? "CloseLink" : (i % 3 == 1 ? "SetLinkSpeed" : "SetLinkTime");
          const TVariant value = i % 3 == 0 ? TVariant(int32_t{(i / 3) % 2 ? 0 : 512}) : TVariant(20.0f + i % 30);
          c.Call("QX_NETMGMT", fn, {TVariant(net), TVariant(link), value, TVariant(how)});
          ++changes;
          if (how == 1 || how == 3) ++queued;
        } catch (const qx::mw::ERemoteError& e) {
          if (!InUseText(e.what())) fail(std::string("change: ") + e.what());
          ++refused;
        }
        if (i % 25 == 24) {
          c.Call("QX_NETMGMT", "KillAllIdState");
          ++kills;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } catch (const std::exception& e) {
      fail(std::string("changer: ") + e.what());
    }
  });
  // Network information without a state, through the reloads.
  threads.emplace_back([&] {
    try {
      qx::mw::TClient c;
      c.Connect(o);
      for (int i = 0; !stop; ++i) {
        const TVariant r = c.Call("QX_NETBASE", "Coordinate2Node", {TVariant(int32_t{1 + i % 2}), TVariant(3.2), TVariant(4.9)});
        if (r[0].AsInteger() != 0) fail("snap " + r.Describe());
        c.Call("QX_NETBASE", "GetLinkTime", {TVariant(int32_t{1 + i % 2}), TVariant(int32_t{1 + i % 40})});
      }
    } catch (const std::exception& e) {
      fail(std::string("reader: ") + e.what());
    }
  });
  // The garbage collection, with a clock that jumps two seconds at each run, so that it ends every
  // idle state (under the instance lock, which the pool's in-use test takes as well).
  std::atomic<int64_t> shift{0};
  dm.Server().SetClock([&shift] { return qx::mw::TClock::now() + std::chrono::seconds(shift.load()); });
  threads.emplace_back([&] {
    while (!stop) {
      shift += 2;
      dm.Server().RunGarbageCollection();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The reloads: refused while states are bound, run at the end of each round.
  {
    qx::mw::TClient c;
    c.Connect(o);
    for (int round = 0; round < kRounds; ++round) {
      // Let changes and kills meet this round's routes before it ends.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (changes + refused < 20 * (round + 1) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      try {
        c.Call("QX_NETMGMT", "RELOADNETWORK");  // usually refused: states are bound mid-round
      } catch (const qx::mw::ERemoteError& e) {
        if (!InUseText(e.what())) fail(std::string("reload: ") + e.what());
      }
      endOfRound.arrive_and_wait();
      try {
        EXPECT_EQ(c.Call("QX_NETMGMT", "RELOADNETWORK").AsInteger(), 1);
        ++reloads;
      } catch (const std::exception& e) {
        fail(std::string("reload between rounds: ") + e.what());
      }
      endOfRound.arrive_and_wait();
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed) << failure;
  EXPECT_EQ(routes, kRouters * kRounds * kRoutesPerRound);
  EXPECT_EQ(reloads, kRounds);
  EXPECT_GE(changes + refused, 20 * kRounds);
  std::printf("states lost %d, routes %d, changes %d (queued %d), refused %d, kills %d, reloads %d\n", lost.load(), routes.load(), changes.load(),
              queued.load(), refused.load(), kills.load(), reloads.load());
  dm.Server().SetActive(false);
}

}  // namespace
