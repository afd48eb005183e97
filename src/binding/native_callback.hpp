// The shape of every exported function's native callback: run the call,
// return its value, or deliver its CallError and return null. Nothing runs
// after a delivery.
#pragma once

#include "boundary.hpp"
#include "error_delivery.hpp"

namespace exec_handoff {

using Call = Result<napi_value> (*)(napi_env env, napi_callback_info info);

template <Call call>
napi_value native_callback(napi_env env, napi_callback_info info) noexcept {
  return guarded([&]() -> napi_value {
    Result<napi_value> result = call(env, info);
    if (result) return *result;
    deliver_error(env, std::move(result.error()));
    return nullptr;
  });
}

}  // namespace exec_handoff
