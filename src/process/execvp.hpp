// Replacing the process image with another program.
#pragma once

#include "../binding/call_error.hpp"
#include "../binding/text.hpp"

namespace exec_handoff {

// Never returns when the program starts; when the C library refuses, the
// error number's text after "execvp failed with code ". Nothing of the
// process (descriptors, signals, buffered output) is touched before the
// system call. The list is consumed: its block becomes the argument vector.
CallError execvp(const Text& file, TextList args);

Result<napi_value> execvp_js_function(napi_env env);

}  // namespace exec_handoff
