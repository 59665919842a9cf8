// The C interface of the MapInfo TAB library (MITAB 1.7) as the TAB writer binds it at run time:
// the entry points, their argument lists and the version number a usable library reports.
// The library's own build includes this header too, so both sides agree on every signature.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
typedef void* mitab_handle;
typedef void* mitab_feature;
}

// 32-bit Windows builds of the library export stdcall functions.
#if defined(_WIN32) && !defined(_WIN64)
#define QX_MITAB_CALL __stdcall
#else
#define QX_MITAB_CALL
#endif

namespace qx {

// Version number that mitab_c_getlibversion returns for the interface below (1.7.0).
inline constexpr int kMITABVersion = 1007000;

// Feature types of mitab_c_create_feature.
namespace mitabfeature {
constexpr int NoGeometry = 0;
constexpr int Point = 1;
constexpr int Polyline = 5;
constexpr int Region = 7;
}  // namespace mitabfeature

struct TMITABApi {
  // Version of the library, kMITABVersion for this interface.
  int(QX_MITAB_CALL* getlibversion)();
  // Creates a dataset ("tab" or "mif") with a MapInfo CoordSys text (with or without the leading
  // "CoordSys" word) and the projection bounds (all 0: the projection's default bounds);
  // nullptr on failure.
  mitab_handle(QX_MITAB_CALL* create)(const char* filename, const char* mif_or_tab, const char* projection,
                                      double north, double south, double east, double west);
  // Declares a field (type codes 1 char .. 7 logical); the field's index, or -1 on failure.
  int(QX_MITAB_CALL* add_field)(mitab_handle handle, const char* name, int field_type, int width, int precision,
                                int indexed, int unique);
  // A new feature of the given type, nullptr on failure.
  mitab_feature(QX_MITAB_CALL* create_feature)(mitab_handle handle, int feature_type);
  void(QX_MITAB_CALL* set_field)(mitab_feature feature, int field_index, const char* value);
  void(QX_MITAB_CALL* set_pen)(mitab_feature feature, int width, int pattern, int color);
  void(QX_MITAB_CALL* set_brush)(mitab_feature feature, int fg_color, int bg_color, int pattern, int transparent);
  // Sets part `part` of the feature's geometry. For regions a part number below 0 starts a
  // further polygon, whose outer ring it is; the other parts are rings of the current polygon.
  void(QX_MITAB_CALL* set_points)(mitab_feature feature, int part, int vertex_count, double* x, double* y);
  void(QX_MITAB_CALL* set_symbol)(mitab_feature feature, int symbol_no, int symbol_size, int symbol_color);
  // Writes the feature; non-zero on success.
  int(QX_MITAB_CALL* write_feature)(mitab_handle handle, mitab_feature feature);
  void(QX_MITAB_CALL* destroy_feature)(mitab_feature feature);
  void(QX_MITAB_CALL* close)(mitab_handle handle);
};

// Binding states.
namespace mitabstatus {
constexpr int Bound = 0;
constexpr int NotTried = -1;
constexpr int NotFound = -2;
constexpr int NoVersion = -3;
constexpr int WrongVersion = -4;
constexpr int MissingEntry = -5;  // a library without one of the entry points is not used at all
}  // namespace mitabstatus

// The library's file name on this platform.
const char* MITABLibraryName();

// The process-wide binding, made once on first use: the library from the program's folder or
// the system's library path. `Api()` is valid only while `Status()` is mitabstatus::Bound.
int MITABStatus();
const TMITABApi& MITABApi();

// Binds the library `fileName` (a plain name) from the program's folder or the system's
// library path, as the process binding does; keeps it loaded for the life of the process when
// bound.
int BindMITABLibrary(const std::string& fileName, TMITABApi& api);

// Binds the library file at `path` and nothing else (a self-contained binding, for checks of a
// given library); keeps it loaded for the life of the process when bound.
int BindMITABFile(const std::string& path, TMITABApi& api);

}  // namespace qx
