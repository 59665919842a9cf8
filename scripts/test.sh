#!/usr/bin/env bash
# Builds everything for Linux and Windows and runs every test: the Linux tests, the same tests
# under Wine for the Windows build, the sanitizer builds and the fuzzers (each for a bounded time).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
start=$(date +%s)
stage() { echo; echo "=== $* ($(( $(date +%s) - start )) s)"; }

stage "dependencies"
bash scripts/install-deps.sh

stage "Linux build"
cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/linux
stage "Linux tests"
ctest --test-dir build/linux -j "$jobs" --output-on-failure --no-tests=error
stage "Demo: Monaco network served by QXCorvane3Ux, two routes over qxcall"
# A port below the system's ephemeral range (32768 and up), which the thousands of client
# connections of the tests before may still hold.
QX_DEMO_EXIT=1 QX_DEMO_PORT=29300 bash scripts/demo.sh
stage "every library target builds alone"
bash scripts/check-alone.sh build/alone "$jobs"

stage "Windows build"
cmake -S . -B build/windows -G Ninja --toolchain cmake/toolchain-mingw64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build/windows
stage "Windows tests under Wine"
export WINEPREFIX="$root/build/wineprefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 || true
# Debian starts the Wine server with no persistence: it would shut down and start again in every
# gap between the test programs. Once the prefix's first server has finished (and saved the
# registry), one server serves the whole stage and stays two minutes after the last program.
timeout 120 wineserver -w 2>/dev/null || true
wineserver -p 120 || true
# The session's own processes (services, devices) start with the first program and keep its
# output open: started here they hold /dev/null, not the pipe of a test that CTest waits on.
wineboot >/dev/null 2>&1 || true
ctest --test-dir build/windows -j 8 --output-on-failure --no-tests=error
stage "Windows middleware server under Wine answering the Linux qxcall"
bash tests/middleware/wine_interop.sh build/linux build/windows
stage "Windows route server under Wine: service and desktop window (screenshot in build/artifacts)"
bash tests/server_windows/wine_hosts.sh build/linux build/windows

stage "Windows version check (WinHTTP under Wine) against a local HTTPS server"
bash tests/loomer_win/wine_https.sh build/windows

stage "desktop builder windows on a virtual display (screenshots in build/artifacts)"
mkdir -p build/artifacts
xvfb-run -a -s "-screen 0 1024x768x24" env QT_QPA_PLATFORM=xcb QX_SCREENSHOT="$root/build/artifacts/loomer-linux.png" \
  build/linux/tests/loomer_qt/loomer_qt_tests --gtest_brief=1
# Wine's desktop process belongs to the session its server started in: a server started without a
# display cannot make windows, so the window test gets a session of its own on the virtual display.
wineserver -k 2>/dev/null || true
xvfb-run -a -s "-screen 0 1024x768x24" env QX_REQUIRE_DISPLAY=1 QX_SCREENSHOT="$root/build/artifacts/loomer-windows.png" \
  wine build/windows/tests/loomer_win/loomer_win_tests.exe --gtest_brief=1
wineserver -k 2>/dev/null || true

stage "AddressSanitizer and UndefinedBehaviorSanitizer build (clang) with fuzzers"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQX_SANITIZE=address,undefined -DQX_FUZZ=ON >/dev/null
ninja -C build/asan
stage "tests under AddressSanitizer"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan -j "$jobs" --output-on-failure -LE fuzz
stage "fuzzers"
ctest --test-dir build/asan -j "$jobs" --output-on-failure -L fuzz

stage "ThreadSanitizer build (concurrency tests)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE=thread -DQX_TEST_LABEL=tsan >/dev/null
ninja -C build/tsan
ctest --test-dir build/tsan -j "$jobs" --output-on-failure -L tsan

wineserver -k 2>/dev/null || true
stage "all tests passed"
