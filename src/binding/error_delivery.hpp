// Turning what went wrong into what JavaScript receives. deliver_error is the
// only routine that throws into JavaScript; the native callbacks and the
// module entry are its only callers.
#pragma once

#include "call_error.hpp"

namespace exec_handoff {

// For an exception already fetched and cleared with
// napi_get_and_clear_last_exception.
CallError error_from_exception(napi_env env, napi_value exception);

// After a Node-API call that runs JavaScript reported napi_pending_exception:
// takes the exception off the engine and makes its CallError.
CallError take_pending_exception(napi_env env);

// Consumes the error. Leaves an exception that JavaScript already raised in
// place; otherwise throws the held Error itself or a new Error with `code`.
void deliver_error(napi_env env, CallError error) noexcept;

}  // namespace exec_handoff
