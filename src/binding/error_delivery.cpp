#include "error_delivery.hpp"

#include <charconv>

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

bool exception_pending(napi_env env) noexcept {
  bool pending = false;
  require_ok(napi_is_exception_pending(env, &pending),
             "napi_is_exception_pending failed while delivering an error");
  return pending;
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

// A Symbol has a string form, "Symbol(<description>)", but no coercion to
// one: ToString throws for it. String(value) gives that form; like
// JSON.stringify it is looked up afresh, so a replacement is what runs.
napi_status symbol_string(napi_env env, napi_value symbol, napi_value* string) {
  napi_value global = nullptr;
  napi_value string_function = nullptr;
  napi_value receiver = nullptr;
  napi_status status = napi_get_global(env, &global);
  if (status == napi_ok) {
    status = napi_get_named_property(env, global, "String", &string_function);
  }
  if (status == napi_ok) status = napi_get_undefined(env, &receiver);
  if (status == napi_ok) {
    status =
        napi_call_function(env, receiver, string_function, 1, &symbol, string);
  }
  return status;
}

// The string form of a thrown value, or empty when it cannot be had. A
// coercion that throws leaves its own exception pending, and that one wins
// at delivery.
std::string string_form(napi_env env, napi_value value) {
  napi_value string = nullptr;
  napi_valuetype type = napi_undefined;
  const napi_status made =
      napi_typeof(env, value, &type) == napi_ok && type == napi_symbol
          ? symbol_string(env, value, &string)
          : napi_coerce_to_string(env, value, &string);
  if (made != napi_ok) return {};
  auto text = read_utf8(env, string);
  return text ? std::move(*text) : std::string();
}

void release(napi_env env, CallError& error) noexcept {
  if (napi_ref held = error.release_held_exception()) {
    napi_delete_reference(env, held);
  }
}

// A reason can carry a whole JSON text or a thrown value's string form, and
// the engine refuses a string past its own limit (2^29 - 24 characters in
// V8), which would leave nothing to throw. Far below that, a reason is cut
// on a character boundary and says how long it was.
constexpr std::size_t reason_limit = std::size_t{1} << 20;
constexpr std::string_view cut_marker = "... [truncated from ";
constexpr std::string_view cut_marker_end = " bytes]";

// In place: the reason is longer than the cut and its marker together, so
// its own capacity holds them and nothing is allocated.
void bound_reason(std::string& reason) noexcept {
  if (reason.size() <= reason_limit) return;
  char digits[24];
  const auto written =
      std::to_chars(digits, digits + sizeof digits, reason.size()).ptr;
  std::size_t cut = reason_limit;
  // Back over continuation bytes, so that no character is split into
  // replacement characters.
  while (cut > reason_limit - 3 &&
         (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  reason.resize(cut);
  reason.append(cut_marker);
  reason.append(digits, written);
  reason.append(cut_marker_end);
}

// What the caller receives when the Error with the reason cannot be made or
// thrown: the same code, and this.
constexpr const char* lost_reason =
    "Failed to create the Error for this failure";

// An environment that can no longer run JavaScript (a worker being
// terminated) refuses every throw and every property write with
// napi_pending_exception, or with napi_cannot_run_js for newer module
// versions, while nothing is pending. No JavaScript caller will see the
// call's result then. Only those calls are asked: the calls that make
// values do not look at that state.
bool host_cannot_run_js(int status) noexcept {
  return status == napi_pending_exception || status == napi_cannot_run_js;
}

void throw_new_error(napi_env env, StatusCode status,
                     std::string reason) noexcept {
  // A printable name views a string literal, so it is NUL-terminated too.
  const std::string_view name = printable_name(status);
  bound_reason(reason);
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value thrown = nullptr;
  // Statuses as numbers: a host may answer one outside the enumeration.
  int step = napi_create_string_utf8(env, name.data(), name.size(), &code);
  if (step == napi_ok) {
    step = napi_create_string_utf8(env, reason.data(), reason.size(), &message);
  }
  // The code is set after the Error is made, not by napi_create_error: an
  // Error made with a code while the worker is being terminated (its
  // termination caught by the JavaScript call that failed) loses the
  // termination on Node 22 and later, and the worker then runs on for
  // ever. Setting a property asks first whether the host can still run
  // JavaScript, and refuses before it touches the engine.
  if (step == napi_ok) step = napi_create_error(env, nullptr, message, &thrown);
  int refusable_step = napi_ok;
  if (step == napi_ok) {
    step = refusable_step = napi_set_named_property(env, thrown, "code", code);
  }
  if (step == napi_ok) step = refusable_step = napi_throw(env, thrown);
  if (step == napi_ok) return;
  std::string().swap(reason);
  // A step that failed may still have left an exception (an engine out of
  // room throws its own); whatever is pending reaches the caller.
  if (exception_pending(env) || host_cannot_run_js(refusable_step)) return;
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): see above.
  step = napi_throw_error(env, name.data(), lost_reason);
  if (step == napi_ok || exception_pending(env) || host_cannot_run_js(step)) {
    return;
  }
  // Returning now would hand the caller undefined, a success it never had.
  die("no error could be thrown for a failed call");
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
  if (exception_pending(env)) {
    // The failed call that reported PendingException left its exception in
    // the engine; any other error re-throws the same value, which keeps
    // JavaScript's exception first, whatever this error says.
    if (error.status() == StatusCode::PendingException ||
        napi_throw(env, take_exception(env)) == napi_ok) {
      release(env, error);
      return;
    }
  }
  // From here on something is always thrown: a status of PendingException
  // with nothing pending after all becomes an Error with that code.

  if (napi_ref held = error.release_held_exception()) {
    napi_value exception = nullptr;
    napi_get_reference_value(env, held, &exception);
    napi_delete_reference(env, held);
    // A failed read leaves `exception` null, which is no Error: it is wrapped
    // with its string form below.
    bool is_error = false;
    if (exception != nullptr &&
        napi_is_error(env, exception, &is_error) == napi_ok && is_error &&
        napi_throw(env, exception) == napi_ok) {
      return;
    }
  }

  throw_new_error(env, error.status(), error.take_reason());
}

}  // namespace exec_handoff
