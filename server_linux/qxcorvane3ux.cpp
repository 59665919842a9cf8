// The route server on Linux: a foreground console process. It starts the log from qxcorvane.ini
// beside the program, sets the server up, listens, and sleeps until SIGTERM or SIGABRT; then it
// stops listening, waits for the requests still running and ends. It takes no arguments.
//
// Exit codes: 0 after a signal, 1 when the log, the set-up or the listening fails.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "server/qxdmmain.h"
#include "server/qxlog.h"
#include "server/qxlogsetup.h"

namespace {

volatile std::sig_atomic_t g_stopCounter = 0;

extern "C" void StopSignalHandler(int) {
  // Only what is safe in a handler: the main loop looks at the counter once a second.
  g_stopCounter = g_stopCounter + 1;
}

void InstallStopHandler() {
  struct sigaction sa {};
  sa.sa_handler = StopSignalHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGABRT, &sa, nullptr);
}

// Stops listening and waits for the requests still running. Returns true when the data module
// may be freed: false when requests still run after the wait, which must not lose the pool and
// the networks under them.
bool ShutDown(qx::TdmMain& dm) {
  qx::TLog* log = qx::GlobalLog();
  qx::LogInfo(log, "Service shutting down.");
  dm.Server().SetActive(false);
  const bool idle = dm.Server().WaitForIdle(dm.Server().Settings().shutdownWait);
  qx::LogInfo(log, "Service shut down.");
  if (!idle) qx::LogWarning(log, "Requests still running after the shutdown wait; the process ends under them.");
  return idle;
}

int Run() {
  qx::InitApplicationLog("qxcorvane.ini");  // ends the program with exit code 1 on failure
  qx::TLog* log = qx::GlobalLog();
  qx::LogInfo(log, std::string("Build: ") + qx::kServerVersion);
  qx::LogSystemInfo();

  std::unique_ptr<qx::TdmMain> dm;
  try {
    dm = std::make_unique<qx::TdmMain>(qx::GetAppFolder());
  } catch (const std::exception& e) {
    // The set-up has logged the failing step; say it where the operator looks, too.
    std::fprintf(stderr, "QXCorvane3Ux: set-up failed: %s\n", e.what());
    return 1;
  }

  InstallStopHandler();
  int exitCode = 0;
  try {
    dm->Server().SetActive(true);
    while (g_stopCounter == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  } catch (const std::exception& e) {
    qx::LogError(log, std::string("Exception : ") + e.what());
    std::fprintf(stderr, "QXCorvane3Ux: %s\n", e.what());
    exitCode = 1;
  }
  if (!ShutDown(*dm)) {
    // The log writes every line through at once, so ending here loses nothing.
    std::fflush(nullptr);
    std::_Exit(exitCode);
  }
  dm.reset();
  return exitCode;
}

}  // namespace

int main(int, char**) {
  try {
    return Run();
  } catch (const std::exception& e) {
    qx::LogError(qx::GlobalLog(), std::string("Exception : ") + e.what());
    std::fprintf(stderr, "QXCorvane3Ux: %s\n", e.what());
  } catch (...) {
    qx::LogError(qx::GlobalLog(), "Unknown exception");
    std::fprintf(stderr, "QXCorvane3Ux: unknown exception\n");
  }
  return 1;
}
