/*
 * Checks an array argument and reads its length before the elements are walked, and builds the
 * error for an element that cannot be read.
 */
#include "array.hpp"

#include <string>

#include "propagate.hpp"

namespace exec_handoff {

Result<std::uint32_t> array_length(napi_env env, napi_value value) {
  bool is_array = false;
  RETURN_IF_NAPI_FAILED(napi_is_array(env, value, &is_array),
                        "Failed to check given napi value is array");
  // A non-array still gives napi_ok above, so only this flag rejects it.
  if (!is_array) {
    return fail(StatusCode::InvalidArg, "Given napi value is not an array");
  }
  std::uint32_t length = 0;
  RETURN_IF_NAPI_FAILED(napi_get_array_length(env, value, &length),
                        "Failed to get Array length");
  return length;
}

// Called by array_element only on failure, keeping the string building out of the inlined path.
CallError element_failure(napi_status status, std::uint32_t index) {
  return CallError(status, "Failed to get element with index `" +
                               std::to_string(index) + "`");
}

}  // namespace exec_handoff
