#include "call_frame.hpp"

#include <cmath>
#include <limits>

#include "propagate.hpp"

namespace exec_handoff {

namespace detail {

Done fetch_arguments_into(napi_env env, napi_callback_info info,
                          napi_value* slots, std::size_t count) {
  std::size_t argc = count;
  napi_value receiver = nullptr;
  // The count the host writes back is not examined: slots beyond the real
  // arguments already hold undefined.
  RETURN_IF_NAPI_FAILED(
      napi_get_cb_info(env, info, &argc, slots, &receiver, nullptr),
      "Failed to initialize napi function call.");
  return {};
}

}  // namespace detail

namespace {

// The host's own int32 conversion is ECMAScript ToInt32: NaN and the
// infinities become 0, fractions are truncated and large values wrap. For a
// descriptor number that would silently name a descriptor the caller never
// meant, so a Number is read as a double and must be an integer that fits.
bool fits_int32_exactly(double number) noexcept {
  return std::isfinite(number) && std::trunc(number) == number &&
         number >=
             static_cast<double>(std::numeric_limits<std::int32_t>::min()) &&
         number <=
             static_cast<double>(std::numeric_limits<std::int32_t>::max());
}

std::string int32_conversion_reason(ValueKind kind) {
  std::string reason = "Failed to convert napi value ";
  reason += printable_name(kind);
  reason += " into native type `int32_t`";
  return reason;
}

}  // namespace

Result<std::int32_t> int32_from_value(napi_env env, napi_value value) {
  double number = 0;
  const napi_status read = napi_get_value_double(env, value, &number);
  if (read == napi_ok) {
    if (fits_int32_exactly(number)) {
      // -0 compares equal to 0 and converts to 0.
      return static_cast<std::int32_t>(number);
    }
    return fail(StatusCode::InvalidArg,
                int32_conversion_reason(ValueKind::Number));
  }
  napi_valuetype type = napi_undefined;
  if (const napi_status typed = napi_typeof(env, value, &type);
      typed != napi_ok) {
    return fail(typed);
  }
  return fail(read, int32_conversion_reason(value_kind_of(type)));
}

Result<napi_value> undefined_result(napi_env env) {
  napi_value undefined = nullptr;
  RETURN_IF_NAPI_FAILED(napi_get_undefined(env, &undefined),
                        "Failed to create napi undefined value");
  return undefined;
}

}  // namespace exec_handoff
