// The shared road layers (OpenStreetMap extracts): the folder shared/data beside the project's
// root, where CI puts them. Tests find them from the source tree, never by a machine path. Away
// from CI a test without them skips; under CI (the variable CI set) a missing folder fails the
// test, so that a moved or forgotten copy cannot turn the checks into silent passes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "qxtest.h"

namespace qxtest {

// The folder of the shared layers, without a trailing separator.
inline std::string SharedDataDir() { return SourcePath("../shared/data"); }

// True when the run must have the shared layers.
inline bool SharedDataRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != 0;
}

inline bool SharedDataPresent(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(PathOf(path), ec);
}

}  // namespace qxtest

// Ends the test when `path` (a file or folder of the shared layers) is missing: a failure under
// CI, a skip elsewhere.
#define QX_REQUIRE_SHARED_DATA(path)                                                        \
  do {                                                                                      \
    const std::string qx_shared_path_ = (path);                                             \
    if (!qxtest::SharedDataPresent(qx_shared_path_)) {                                      \
      if (qxtest::SharedDataRequired()) FAIL() << "shared road data missing: " << qx_shared_path_; \
      GTEST_SKIP() << "no shared road data at " << qx_shared_path_;                         \
    }                                                                                       \
  } while (0)
