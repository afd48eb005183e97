// Reading a JavaScript string as validated UTF-8 text. Used where the bytes
// end up inside a reason (a coerced number, a JSON text, a function name, an
// exception's string form), so malformed input is reported, not copied.
#pragma once

#include <string>

#include "call_error.hpp"

namespace exec_handoff {

// Either read failing gives that call's status and an empty reason; bytes that
// are not well-formed give InvalidArg with a description of the first fault.
Result<std::string> read_utf8(napi_env env, napi_value value);

}  // namespace exec_handoff
