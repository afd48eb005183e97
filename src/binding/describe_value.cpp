#include "describe_value.hpp"

#include "error_delivery.hpp"
#include "propagate.hpp"
#include "read_utf8.hpp"

namespace exec_handoff {

namespace {

constexpr std::string_view lookup_failure =
    "Global named property lookup error";

// Booleans and numbers print as the kind, their string form and a blank; the
// trailing blank ends up just inside the closing backquote of the reason.
Result<std::string> describe_primitive(napi_env env, napi_value value,
                                       ValueKind kind) {
  napi_value string = nullptr;
  RETURN_IF_NAPI_FAILED(napi_coerce_to_string(env, value, &string), "");
  ASSIGN_OR_RETURN(const std::string text, read_utf8(env, string));
  std::string rendering(printable_name(kind));
  rendering += ' ';
  rendering += text;
  rendering += ' ';
  return rendering;
}

// Node reports a getter that throws as napi_generic_failure with the
// exception left pending, not as napi_pending_exception; either way the
// thrown value must be caught here, or it would pass the caller unwrapped.
bool getter_threw(napi_env env, napi_status status) {
  if (status == napi_ok) return false;
  if (status == napi_pending_exception) return true;
  bool pending = false;
  return napi_is_exception_pending(env, &pending) == napi_ok && pending;
}

Result<std::string> describe_object(napi_env env, napi_value value) {
  ASSIGN_OR_RETURN(const std::string json, json_stringify(env, value));
  return "Object " + json;
}

Result<std::string> describe_function(napi_env env, napi_value value) {
  ASSIGN_OR_RETURN(const std::string name, read_function_name(env, value));
  return "function " + (name.empty() ? std::string("anonymous") : name) +
         "(..) ";
}

}  // namespace

Result<std::string> describe_value(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  RETURN_IF_NAPI_FAILED(napi_typeof(env, value, &type), "");
  const ValueKind kind = value_kind_of(type);
  switch (kind) {
    case ValueKind::Boolean:
    case ValueKind::Number:
      return describe_primitive(env, value, kind);
    case ValueKind::Object:
      return describe_object(env, value);
    case ValueKind::Function:
      return describe_function(env, value);
    case ValueKind::Undefined:
    case ValueKind::Null:
    case ValueKind::String:
    case ValueKind::Symbol:
    case ValueKind::External:
    case ValueKind::Unknown:
      break;
  }
  return std::string(printable_name(kind));
}

Result<std::string> json_stringify(napi_env env, napi_value value) {
  // Looked up afresh every time: a script that replaced JSON.stringify gets
  // its replacement called.
  napi_value global = nullptr;
  RETURN_IF_NAPI_FAILED(napi_get_global(env, &global),
                        "Get global object from Env failed");
  napi_value json = nullptr;
  RETURN_IF_NAPI_FAILED(napi_get_named_property(env, global, "JSON", &json),
                        std::string(lookup_failure));
  napi_value stringify = nullptr;
  RETURN_IF_NAPI_FAILED(
      napi_get_named_property(env, json, "stringify", &stringify),
      std::string(lookup_failure));
  napi_value receiver = nullptr;
  if (napi_get_undefined(env, &receiver) != napi_ok) {
    return fail(StatusCode::GenericFailure, "Get raw this failed");
  }
  napi_value result = nullptr;
  const napi_status called =
      napi_call_function(env, receiver, stringify, 1, &value, &result);
  if (called == napi_pending_exception) {
    return std::unexpected(take_pending_exception(env));
  }
  if (called != napi_ok) return fail(called);
  // JSON.stringify gives undefined for a value whose toJSON returns
  // undefined; the string read then fails with the host's status.
  return read_utf8(env, result);
}

Result<std::string> read_function_name(napi_env env, napi_value function) {
  napi_value name = nullptr;
  const napi_status status =
      napi_get_named_property(env, function, "name", &name);
  if (getter_threw(env, status)) {
    return std::unexpected(take_pending_exception(env));
  }
  if (status != napi_ok) return fail(status);
  return read_utf8(env, name);
}

}  // namespace exec_handoff
