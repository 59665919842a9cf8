/*
 * Collects facts about the machine as text and numbers and writes them to the global log. A query
 * that fails yields an empty text or 0, so the remaining lines are still logged.
 */
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "common/platform/qxplatform.h"
#include "server/qxlog.h"
#include "server/qxlogsetup.h"

namespace qx {

namespace detail {
TLogSetupEnv PlatformLogSetupEnv() { return {platform::ProgramPath(), false}; }
}  // namespace detail

std::string GetComputerNameText() {
  char buf[257] = {};
  // The buffer is zeroed and one byte longer than the size passed, so the name ends in a null even
  // when it fills all 256 bytes.
  if (::gethostname(buf, 256) != 0) return {};
  return buf;
}

std::string GetOSInfoText() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  std::string out = u.sysname;
  for (const char* field : {u.nodename, u.release, u.version, u.machine, u.domainname}) {
    out += " : ";
    out += field;
  }
  return out;
}

std::string GetProcessorText() { return {}; }

uint64_t GetTotalMemory() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return 0;
  // totalram counts units of mem_unit bytes. The cast comes first so that the product is computed
  // in 64 bits.
  return static_cast<uint64_t>(si.totalram) * si.mem_unit;
}

uint64_t GetAvailableMemory() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return 0;
  return static_cast<uint64_t>(si.freeram) * si.mem_unit;
}

void LogSystemInfo() {
  TLog* log = GlobalLog();
  if (log == nullptr) return;
  LogInfo(log, "Computer: " + GetComputerNameText());
  LogInfo(log, "OS Info: " + GetOSInfoText());
  LogInfo(log, "Memory Info: Total = " + std::to_string(GetTotalMemory()) +
                   ", Available = " + std::to_string(GetAvailableMemory()));
  LogInfo(log, "8087CW: " + GetFpuControlWordText());
}

}  // namespace qx
