// An array argument of numbers, read as doubles: values that do not fit 32
// bits (resource limits) and the infinities.
#pragma once

#include <vector>

#include "call_error.hpp"

namespace exec_handoff {

// The length is read once; an element that is not a Number is refused with
// the reason int32_list_from_value gives, naming `double`.
Result<std::vector<double>> number_list_from_value(napi_env env,
                                                   napi_value value);

}  // namespace exec_handoff
