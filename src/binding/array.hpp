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

// "Failed to get element with index `<index>`".
CallError element_failure(napi_status status, std::uint32_t index);

// Runs getters and proxy traps, which may throw. Inline: it runs once for
// every element of every list.
inline Result<napi_value> array_element(napi_env env, napi_value array,
                                        std::uint32_t index) {
  napi_value element = nullptr;
  if (const napi_status status = napi_get_element(env, array, index, &element);
      status != napi_ok) {
    return std::unexpected(element_failure(status, index));
  }
  return element;
}

}  // namespace exec_handoff
