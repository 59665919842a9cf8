// What the writers of the network folder's core and optional files share (not a public header).
#pragma once

#include <new>
#include <stdexcept>
#include <string>

#include "common/platform/qxatomicfile.h"
#include "common/platform/qxplatform.h"
#include "engine/qxinout.h"
#include "common/qxtypes.h"

namespace qx::netwriter::detail {

struct WriteError : std::runtime_error {
  int32_t code;
  WriteError(int32_t c, const std::string& what) : std::runtime_error(what), code(c) {}
};

// Runs a writer and turns its failure into a result code (and `error`'s text).
template <typename Body>
int32_t Guarded(std::string* error, Body&& body) {
  try {
    body();
    return 0;
  } catch (const WriteError& e) {
    if (error) *error = e.what();
    return e.code;
  } catch (const std::bad_alloc&) {
    if (error) *error = "out of memory";
    return err::OutOfMemory;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return err::General;
  }
}

// Words of a file written through its keystream; a failed write throws WriteError.
struct CodedWords : TCodedWordWriter {
  CodedWords(platform::AtomicFile& f, T32EnCoder* coder) {
    Start(coder, [&f](const void* data, size_t bytes) {
      if (!f.Append(data, bytes)) throw WriteError(err::FileError, "write failed: " + f.Error());
    });
  }
};

}  // namespace qx::netwriter::detail
