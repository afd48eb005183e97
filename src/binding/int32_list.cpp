/*
 * Converts a JavaScript array to native integers all or nothing: the first failing step returns
 * its error and drops the numbers gathered so far.
 */
#include "int32_list.hpp"

#include "array.hpp"
#include "call_frame.hpp"
#include "propagate.hpp"

namespace exec_handoff {

Result<std::vector<std::int32_t>> int32_list_from_value(napi_env env,
                                                        napi_value value) {
  ASSIGN_OR_RETURN(const std::uint32_t length, array_length(env, value));
  // Nothing is reserved from the length, so memory grows only with elements actually converted.
  std::vector<std::int32_t> list;
  for (std::uint32_t index = 0; index < length; ++index) {
    ASSIGN_OR_RETURN(napi_value element, array_element(env, value, index));
    // For [3, 1.5], index 1 fails with InvalidArg and the 3 is discarded.
    ASSIGN_OR_RETURN(const std::int32_t number, int32_from_value(env, element));
    list.push_back(number);
  }
  return list;
}

}  // namespace exec_handoff
