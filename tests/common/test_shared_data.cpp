// The finder of the shared road layers: a path from the source tree, and a failure (not a skip)
// under CI when the layers are missing.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qxtest_shared.h"

namespace {

void SetCi(const char* value) {
#ifdef _WIN32
  _putenv_s("CI", value ? value : "");
#else
  if (value)
    setenv("CI", value, 1);
  else
    unsetenv("CI");
#endif
}

void RequireMissingLayers() { QX_REQUIRE_SHARED_DATA(qxtest::SharedDataDir() + "/osm-nowhere/roads.shp"); }

TEST(SharedData, FoundBesideTheSourceTree) {
  EXPECT_EQ(qxtest::SharedDataDir(), std::string(QX_SOURCE_DIR) + "/../shared/data");
}

TEST(SharedData, MissingLayersFailUnderCi) {
  const char* old = std::getenv("CI");
  const std::string saved = old ? old : "";
  SetCi("true");
  EXPECT_FATAL_FAILURE(RequireMissingLayers(), "shared road data missing");
  SetCi(nullptr);
  EXPECT_FALSE(qxtest::SharedDataRequired());
  SetCi(old ? saved.c_str() : nullptr);
}

}  // namespace
