/*
 * Turns a result code into message text by copying what ResultText yields into a new string.
 */
#include "common/qxresult.h"
#include "engine/qxmain2.h"

namespace qx {

std::string TQXnetBase::ErrorMsg(int32_t code) { return std::string(ResultText(code)); }

}  // namespace qx
