// An array argument of 32-bit integers.
#pragma once

#include <cstdint>
#include <vector>

#include "call_error.hpp"

namespace exec_handoff {

// The length is read once; each element is read as int32_from_value reads
// it, so a number that is not an exact int32 is refused, not wrapped.
Result<std::vector<std::int32_t>> int32_list_from_value(napi_env env,
                                                        napi_value value);

}  // namespace exec_handoff
