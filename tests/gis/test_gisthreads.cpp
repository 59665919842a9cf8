// Writers of every format used from several threads at once, as the server's calculators use
// them: each thread its own writer and layer, sharing only the process-wide state (temporary
// names, the MITAB binding, number formatting).
#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <thread>
#include <vector>

#include "gis/qxgiswriter.h"
#include "qxtest.h"

namespace {

using namespace qx;

TEST(GISWriterThreads, EveryFormatFromSeveralThreads) {
  qxtest::TempDir dir;
  const TGISFormat formats[] = {gf_MIF, gf_SHP, gf_MITAB, gf_GML2, gf_KML2};
  std::vector<std::thread> threads;
  std::vector<std::string> errors(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int round = 0; round < 5; ++round) {
          for (TGISFormat f : formats) {
            auto w = CreateGISWrite(f);
            // Each thread its own layers, as the server names its output files; the folder is shared.
            w->BaseFileName = dir.File("layer" + std::to_string(t) + "_" + std::to_string(static_cast<int>(f)));
            w->Open(2, gisshape::Polyline);
            w->AddField("ID", gisfield::Integer, 0, 0);
            w->AddField("Cost", gisfield::Float, 0, 0);
            for (int i = 0; i < 50; ++i) w->WriteLine(std::to_string(i) + "," + GISFloatToStr(i * 0.5), i, t, i + 1, t + 0.5);
            w->Close();
          }
        }
      } catch (const std::exception& e) {
        errors[static_cast<size_t>(t)] = e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // Only final names remain: no temporary of any thread is left behind.
  for (auto& e : std::filesystem::directory_iterator(dir.Path()))
    EXPECT_EQ(e.path().filename().string().find('~'), std::string::npos) << e.path();
}

}  // namespace
