#include "error_delivery.hpp"

#include "boundary.hpp"
#include "read_utf8.hpp"

namespace exec_handoff {

namespace {

// napi_is_exception_pending and napi_get_and_clear_last_exception cannot fail
// inside a callback unless the host is broken; going on would risk throwing
// over an exception we failed to see, so the process stops instead.
void require_ok(napi_status status, std::string_view diagnostic) noexcept {
  if (status != napi_ok) die(diagnostic);
}

napi_value take_exception(napi_env env) noexcept {
  napi_value exception = nullptr;
  require_ok(napi_get_and_clear_last_exception(env, &exception),
             "napi_get_and_clear_last_exception failed while an exception "
             "was pending");
  return exception;
}

// A module that declares no Node-API version of its own may reference only
// objects, functions and symbols; asking for a reference to a thrown string
// or number fails with napi_invalid_arg and would hide what was thrown.
bool can_be_referenced(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return true;
  return type == napi_object || type == napi_function || type == napi_symbol ||
         type == napi_external;
}

// The string form of a thrown value, or empty when it cannot be had. A
// coercion that throws leaves its own exception pending, and that one wins
// at delivery.
std::string string_form(napi_env env, napi_value value) {
  napi_value string = nullptr;
  if (napi_coerce_to_string(env, value, &string) != napi_ok) return {};
  auto text = read_utf8(env, string);
  return text ? std::move(*text) : std::string();
}

void release(napi_env env, CallError& error) noexcept {
  if (napi_ref held = error.release_held_exception()) {
    napi_delete_reference(env, held);
  }
}

}  // namespace

CallError error_from_exception(napi_env env, napi_value exception) {
  if (!can_be_referenced(env, exception)) {
    return CallError(StatusCode::GenericFailure, string_form(env, exception));
  }
  napi_ref held = nullptr;
  if (const napi_status status =
          napi_create_reference(env, exception, 1, &held);
      status != napi_ok) {
    return CallError(status, "Create Error reference failed");
  }
  return CallError::holding(held, string_form(env, exception));
}

CallError take_pending_exception(napi_env env) {
  return error_from_exception(env, take_exception(env));
}

void deliver_error(napi_env env, CallError error) noexcept {
  // The failed call that reported PendingException left its exception in the
  // engine; that is what the caller must see.
  if (error.status() == StatusCode::PendingException) {
    release(env, error);
    return;
  }

  bool pending = false;
  require_ok(napi_is_exception_pending(env, &pending),
             "napi_is_exception_pending failed while delivering an error");
  if (pending) {
    // Re-throwing the same value keeps JavaScript's exception first, whatever
    // this error says.
    napi_value exception = take_exception(env);
    napi_throw(env, exception);
    release(env, error);
    return;
  }

  // The statuses below are deliberately not examined: a failed call leaves
  // its out-slot null and the next call receives that null, so at worst
  // nothing is thrown and the caller sees undefined.
  if (napi_ref held = error.release_held_exception()) {
    napi_value exception = nullptr;
    napi_get_reference_value(env, held, &exception);
    napi_delete_reference(env, held);
    bool is_error = false;
    napi_is_error(env, exception, &is_error);
    if (is_error) {
      napi_throw(env, exception);
      return;
    }
  }

  const std::string_view name = printable_name(error.status());
  const std::string& reason = error.reason();
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value thrown = nullptr;
  napi_create_string_utf8(env, name.data(), name.size(), &code);
  napi_create_string_utf8(env, reason.data(), reason.size(), &message);
  napi_create_error(env, code, message, &thrown);
  napi_throw(env, thrown);
}

}  // namespace exec_handoff
