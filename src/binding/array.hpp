// Walking a JavaScript array argument: its length, then its elements one at
// a time, with the failure reasons every list argument shares.
#pragma once

#include <cstdint>

#include "call_error.hpp"

namespace exec_handoff {

// InvalidArg "Given napi value is not an array" for any other value. The
// length is read once; elements that getters add or remove meanwhile do not
// change it.
Result<std::uint32_t> array_length(napi_env env, napi_value value);

// Runs getters and proxy traps, which may throw.
Result<napi_value> array_element(napi_env env, napi_value array,
                                 std::uint32_t index);

}  // namespace exec_handoff
