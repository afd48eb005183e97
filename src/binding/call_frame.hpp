// What every exported function's native callback shares: fetching its
// arguments, reading a 32-bit integer, and producing `undefined`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "call_error.hpp"

namespace exec_handoff {

namespace detail {
Done fetch_arguments_into(napi_env env, napi_callback_info info,
                          napi_value* slots, std::size_t count);
}

// Missing arguments arrive as undefined (the host fills the slots); extra
// arguments are neither fetched nor looked at, and `this` is not used.
template <std::size_t N>
Result<std::array<napi_value, N>> fetch_arguments(napi_env env,
                                                  napi_callback_info info) {
  std::array<napi_value, N> slots{};
  if (auto fetched = detail::fetch_arguments_into(env, info, slots.data(), N);
      !fetched) {
    return std::unexpected(std::move(fetched.error()));
  }
  return slots;
}

Result<std::int32_t> int32_from_value(napi_env env, napi_value value);

Result<napi_value> undefined_result(napi_env env);

}  // namespace exec_handoff
