// Fixed English texts of the library's error codes, for diagnostic details.
#ifndef TARVIK_COMMON_ERROR_CODE_H
#define TARVIK_COMMON_ERROR_CODE_H

#include "tarvik_errcode.h"

namespace tarvik {

// Text of `code`: the table's text for an own code, libuv's text for a
// negative one, "unknown system error code=error" for anything else. The
// result is static; no state, no lock, any thread.
const char* ErrorCodeToString(int code);

}  // namespace tarvik

#endif  // TARVIK_COMMON_ERROR_CODE_H
