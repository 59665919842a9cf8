// Run-time binding of the MapInfo TAB library: every entry point or none, and only the version
// whose interface the writer was made for.
#include <memory>
#include <mutex>
#include <vector>

#include "common/platform/qxdynlib.h"
#include "gis/qxmitabapi.h"

namespace qx {

namespace {

// An entry point's plain name with the size of its arguments, at 4 bytes per pointer or int and 8
// per double: mitab_c_create takes three pointers and four doubles, so 12 + 32 = 44. A changed
// signature in TMITABApi needs its number here changed too.
struct Entry {
  const char* name;
  int argumentBytes;  // on 32-bit Windows: the stdcall decoration
};

template <typename F>
bool Lookup(const platform::DynamicLibrary& lib, const Entry& e, F& out) {
  void* p = nullptr;
#ifdef _WIN32
  // Tries the decorated form first, such as _mitab_c_create@44; the plain name below serves
  // libraries that export it undecorated.
  p = lib.Symbol(std::string("_") + e.name + "@" + std::to_string(e.argumentBytes));
#endif
  if (!p) p = lib.Symbol(e.name);
  out = reinterpret_cast<F>(p);
  return p != nullptr;
}

int Bind(platform::DynamicLibrary& lib, TMITABApi& api) {
  api = TMITABApi{};
  // The version is checked before the other entry points are looked up, so a library of another
  // version is reported as WrongVersion and not as MissingEntry.
  if (!Lookup(lib, {"mitab_c_getlibversion", 0}, api.getlibversion)) return mitabstatus::NoVersion;
  if (api.getlibversion() != kMITABVersion) return mitabstatus::WrongVersion;
  // The lookups fill a copy, and && stops at the first one that fails, so api receives the full
  // set or is cleared.
  TMITABApi a = api;
  const bool all = Lookup(lib, {"mitab_c_create", 44}, a.create) &&
                   Lookup(lib, {"mitab_c_add_field", 28}, a.add_field) &&
                   Lookup(lib, {"mitab_c_create_feature", 8}, a.create_feature) &&
                   Lookup(lib, {"mitab_c_set_field", 12}, a.set_field) &&
                   Lookup(lib, {"mitab_c_set_pen", 16}, a.set_pen) &&
                   Lookup(lib, {"mitab_c_set_brush", 20}, a.set_brush) &&
                   Lookup(lib, {"mitab_c_set_points", 20}, a.set_points) &&
                   Lookup(lib, {"mitab_c_set_symbol", 16}, a.set_symbol) &&
                   Lookup(lib, {"mitab_c_write_feature", 8}, a.write_feature) &&
                   Lookup(lib, {"mitab_c_destroy_feature", 4}, a.destroy_feature) &&
                   Lookup(lib, {"mitab_c_close", 4}, a.close);
  if (!all) {
    api = TMITABApi{};
    return mitabstatus::MissingEntry;
  }
  api = a;
  return mitabstatus::Bound;
}

// Libraries that were bound stay loaded: writers hold their function addresses.
std::mutex g_keptMutex;
std::vector<std::unique_ptr<platform::DynamicLibrary>> g_kept;

// Takes ownership of the library and passes it on to g_kept only when bound; otherwise the object
// is destroyed on return. The lock is needed because bindings may run on several threads.
int Keep(std::unique_ptr<platform::DynamicLibrary> lib, TMITABApi& api) {
  int status = Bind(*lib, api);
  if (status == mitabstatus::Bound) {
    std::lock_guard<std::mutex> lock(g_keptMutex);
    g_kept.push_back(std::move(lib));
  }
  return status;
}

struct ProcessBinding {
  int status = mitabstatus::NotTried;
  TMITABApi api{};
};

const ProcessBinding& Process() {
  // A static local is initialised once, even with several threads calling. A failed binding is
  // kept as well, so the search is not repeated within the process.
  static const ProcessBinding binding = [] {
    ProcessBinding b;
    b.status = BindMITABLibrary(MITABLibraryName(), b.api);
    return b;
  }();
  return binding;
}

}  // namespace

const char* MITABLibraryName() {
#ifdef _WIN32
  return "mitab.dll";
#else
  return "libmitab.so.1.0.1";
#endif
}

int MITABStatus() { return Process().status; }

const TMITABApi& MITABApi() { return Process().api; }

int BindMITABLibrary(const std::string& fileName, TMITABApi& api) {
  // Cleared first, so that a library that is not found leaves only null pointers.
  api = TMITABApi{};
  auto lib = std::make_unique<platform::DynamicLibrary>();
  if (!lib->OpenFromSearchPath(fileName)) return mitabstatus::NotFound;
  return Keep(std::move(lib), api);
}

int BindMITABFile(const std::string& path, TMITABApi& api) {
  api = TMITABApi{};
  auto lib = std::make_unique<platform::DynamicLibrary>();
  if (!lib->OpenFile(path)) return mitabstatus::NotFound;
  return Keep(std::move(lib), api);
}

}  // namespace qx
