#include "server/qxlogsetup.h"
#include "middleware/qxvariant.h"

namespace qx {

std::string VariantToText(const TVariant& value) {
  try {
    return value.ToText();
  } catch (...) {
    // A value without a text form still names its type, so the log line is not lost.
    try {
      return value.TypeName();
    } catch (...) {
      return {};
    }
  }
}

}  // namespace qx
