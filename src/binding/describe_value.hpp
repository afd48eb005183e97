// The printable form of a value that failed to convert, for the reason of
// that failure. Built only on failure: it may run JavaScript (toJSON methods,
// getters, a replaced JSON.stringify, a `name` getter), and anything that
// goes wrong while building it replaces the conversion failure.
#pragma once

#include <string>

#include "call_error.hpp"

namespace exec_handoff {

Result<std::string> describe_value(napi_env env, napi_value value);

Result<std::string> json_stringify(napi_env env, napi_value value);

Result<std::string> read_function_name(napi_env env, napi_value function);

}  // namespace exec_handoff
