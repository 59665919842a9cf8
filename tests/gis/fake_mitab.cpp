// A stand-in for the MapInfo TAB library that records every call as one line of text, so tests
// can check the exact sequence the TAB writer makes. `create` writes small ".tab", ".dat", ".map"
// and ".id" files (each holding its own name) so that the writer's renaming can be checked too.
// Built in variants: another version number, no version entry point, one entry point missing.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "gis/qxmitabapi.h"

#ifdef _WIN32
// Exports the mitab_c_ functions as plain C symbols and keeps a shared text log of the calls made
// to them. A test names the entry point that should fail through fake_mitab_reset, lets the writer
// run, and then reads the log through fake_mitab_log. The dataset handle is the address of a
// static variable, while features are heap integers that carry their own number from creation to
// destruction. All state is global, so a reset is needed between runs whose logs must not mix.
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
// Default visibility keeps the symbols exported even if the library is built with hidden
// visibility.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#ifndef FAKE_VERSION
// Can be defined on the compiler's command line to build a variant that reports another version.
#define FAKE_VERSION 1007000
#endif

namespace {

std::string g_log;
std::string g_fail;  // the entry point that fails
// Only its address is used, as a non-null dataset handle.
int g_dataset = 0;
int g_features = 0;

// Shortest text that reads back as the same double, independent of the locale: 12.0 gives "12".
// to_chars writes no terminator, so the string is built from the two ends.
std::string Num(double v) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
}

void Log(const std::string& line) { g_log += line + "\n"; }

}  // namespace

// The pointer refers to the live log, so copy the text before the next logged call or reset.
FAKE_EXPORT const char* fake_mitab_log() { return g_log.c_str(); }
FAKE_EXPORT void fake_mitab_reset(const char* fail) {
  g_log.clear();
  // A std::string must not be assigned from a null pointer, hence the test. Names are given
  // without the mitab_c_ prefix, such as "add_field".
  g_fail = fail ? fail : "";
  g_features = 0;
}

#ifndef FAKE_NO_VERSION
FAKE_EXPORT int QX_MITAB_CALL mitab_c_getlibversion() { return FAKE_VERSION; }
#endif

FAKE_EXPORT mitab_handle QX_MITAB_CALL mitab_c_create(const char* filename, const char* kind, const char* projection,
                                                      double north, double south, double east, double west) {
  // Logged before the failure check, so a refused call shows up in the log too.
  Log(std::string("create ") + filename + " " + kind + " [" + projection + "] " + Num(north) + " " + Num(south) + " " +
      Num(east) + " " + Num(west));
  // Returns before any file is written.
  if (g_fail == "create") return nullptr;
  std::string base(filename);
  // Cuts off a four-character extension, "x.tab" becoming "x". The name must have at least four
  // characters.
  base.resize(base.size() - 4);
  for (const char* ext : {".tab", ".dat", ".map", ".id"}) {
    if (FILE* f = std::fopen((base + ext).c_str(), "wb")) {
      std::fputs(ext, f);
      std::fclose(f);
    }
  }
  return &g_dataset;
}

FAKE_EXPORT int QX_MITAB_CALL mitab_c_add_field(mitab_handle h, const char* name, int type, int width, int precision,
                                                int indexed, int unique) {
  Log(std::string("add_field ") + name + " " + std::to_string(type) + " " + std::to_string(width) + " " +
      std::to_string(precision) + " " + std::to_string(indexed) + " " + std::to_string(unique));
  // 0 is success here, not a running field index.
  return g_fail == "add_field" ? -1 : 0;
}

FAKE_EXPORT mitab_feature QX_MITAB_CALL mitab_c_create_feature(mitab_handle h, int type) {
  Log("create_feature " + std::to_string(type));
  if (g_fail == "create_feature") return nullptr;
  // Numbers start at 1 after a reset, and a failed creation uses none. The caller owns the feature
  // until mitab_c_destroy_feature.
  return new int(++g_features);
}

FAKE_EXPORT void QX_MITAB_CALL mitab_c_set_field(mitab_feature f, int index, const char* value) {
  // The brackets make empty values and outer spaces visible in the log.
  Log("set_field " + std::to_string(index) + " [" + value + "]");
}

FAKE_EXPORT void QX_MITAB_CALL mitab_c_set_pen(mitab_feature f, int width, int pattern, int color) {
  Log("set_pen " + std::to_string(width) + " " + std::to_string(pattern) + " " + std::to_string(color));
}

FAKE_EXPORT void QX_MITAB_CALL mitab_c_set_brush(mitab_feature f, int fg, int bg, int pattern, int transparent) {
  Log("set_brush " + std::to_string(fg) + " " + std::to_string(bg) + " " + std::to_string(pattern) + " " +
      std::to_string(transparent));
}

FAKE_EXPORT void QX_MITAB_CALL mitab_c_set_points(mitab_feature f, int part, int count, double* x, double* y) {
  std::string line = "set_points " + std::to_string(part) + " " + std::to_string(count);
  // Reads `count` values from each array. Two points give "set_points 0 2 0,0 1,1".
  for (int i = 0; i < count; ++i) line += " " + Num(x[i]) + "," + Num(y[i]);
  Log(line);
}

FAKE_EXPORT void QX_MITAB_CALL mitab_c_set_symbol(mitab_feature f, int shape, int size, int color) {
  Log("set_symbol " + std::to_string(shape) + " " + std::to_string(size) + " " + std::to_string(color));
}

FAKE_EXPORT int QX_MITAB_CALL mitab_c_write_feature(mitab_handle h, mitab_feature f) {
  Log("write_feature " + std::to_string(*static_cast<int*>(f)));
  // Here 0 means failure, the reverse of add_field. The feature is not freed in either case.
  return g_fail == "write_feature" ? 0 : 1;
}

FAKE_EXPORT void QX_MITAB_CALL mitab_c_destroy_feature(mitab_feature f) {
  // The number lives in the feature itself, so it has to be logged before the delete.
  Log("destroy_feature " + std::to_string(*static_cast<int*>(f)));
  delete static_cast<int*>(f);
}

#ifndef FAKE_OMIT_CLOSE
// Frees nothing, since the handle points to a static variable.
FAKE_EXPORT void QX_MITAB_CALL mitab_c_close(mitab_handle h) { Log("close"); }
#endif
