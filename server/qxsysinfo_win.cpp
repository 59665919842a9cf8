/*
 * Collects the computer name, system version, word size and processor kind of a Windows machine
 * and writes them to the global log. Version and WOW64 functions are looked up in the loaded
 * system libraries at run time, and a missing one gives an empty text or false. Only a failing
 * WOW64 test raises, and LogSystemInfo catches that so the other lines still appear.
 */
#include <windows.h>

#include <stdexcept>
#include <string>

#include "common/platform/qxplatform_wintext.h"
#include "common/platform/qxplatform.h"
#include "server/qxlog.h"
#include "server/qxlogsetup.h"

namespace qx {

namespace {
using platform::win::Narrow;

// RtlGetVersion tells the true version; GetVersionEx answers what the program's manifest allows.
struct TOSVersion {
  ULONG size, major, minor, build, platform;
  WCHAR csd[128];
};
using TRtlGetVersion = LONG(WINAPI*)(TOSVersion*);
}  // namespace

namespace detail {
TLogSetupEnv PlatformLogSetupEnv() { return {platform::ProgramPath(), true}; }
}  // namespace detail

std::string GetComputerNameText() {
  wchar_t buf[256];
  // Goes in as the buffer's size and comes back as the name's length without the terminator.
  DWORD n = 256;
  if (!GetComputerNameW(buf, &n)) return {};
  return Narrow(std::wstring(buf, n));
}

std::string GetOSVersionText() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return {};
  auto fn = reinterpret_cast<TRtlGetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) return {};
  TOSVersion v{};
  // The function reads the structure's size from its first field, so it must be set before the
  // call.
  v.size = sizeof v;
  if (fn(&v) != 0) return {};
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor);
  // Only the low 16 bits of the build number are shown: version 10.0 with build 19045 gives "10.0
  // (19045)", and a zero build leaves the brackets out.
  if ((v.build & 0xFFFF) != 0) out += " (" + std::to_string(v.build & 0xFFFF) + ")";
  return out;
}

bool IsWow64() {
  using TIsWow64Process = BOOL(WINAPI*)(HANDLE, PBOOL);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto fn = kernel ? reinterpret_cast<TIsWow64Process>(reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")))
                   : nullptr;
  if (fn == nullptr) return false;
  BOOL result = FALSE;
  // A failed test raises instead of returning false, which would pass for a 32-bit system.
  if (!fn(GetCurrentProcess(), &result)) throw std::runtime_error(platform::LastErrorText());
  return result != FALSE;
}

std::string GetOSInfoText() {
  // A 64-bit program runs only on a 64-bit system; a 32-bit one learns it from the WOW64 test.
  bool is64 = sizeof(void*) == 8 || IsWow64();
  return GetOSVersionText() + " " + (is64 ? "64 bit" : "32 bit");
}

std::string GetProcessorText() {
  SYSTEM_INFO si{};
  // The native variant tells the real processor even to a 32-bit program under WOW64, where
  // GetSystemInfo describes the emulated one.
  GetNativeSystemInfo(&si);
  // Stays "NA" for a processor value not listed below, such as 12 for ARM64.
  const char* arch = "NA";
  switch (si.wProcessorArchitecture) {
    case 0:
      arch = "PROCESSOR_ARCHITECTURE_INTEL";
      break;
    case 6:
      arch = "PROCESSOR_ARCHITECTURE_IA64";
      break;
    case 9:
      arch = "PROCESSOR_ARCHITECTURE_AMD64";
      break;
    case 0xFFFF:
      arch = "PROCESSOR_ARCHITECTURE_UNKNOWN";
      break;
  }
  return std::string("Processor arc.: ") + arch + ", level: " + std::to_string(si.wProcessorLevel);
}

void LogSystemInfo() {
  TLog* log = GlobalLog();
  if (log == nullptr) return;
  LogInfo(log, "Computer: " + GetComputerNameText());
  std::string os;
  try {
    os = GetOSInfoText();
  } catch (const std::exception& e) {
    // The version needs no WOW64 test, so it is still logged, with the error's text in place of
    // the word size.
    os = GetOSVersionText() + " (" + e.what() + ")";
  }
  LogInfo(log, "OS Info: " + os);
  LogInfo(log, GetProcessorText());
  LogInfo(log, "8087CW: " + GetFpuControlWordText());
}

}  // namespace qx
