/*
 * Turns a JavaScript array of numbers into a vector of doubles, one element at a time; the first
 * failure ends the loop and is returned in place of the partial list.
 */
#include "number_list.hpp"

#include <string>

#include "array.hpp"
#include "propagate.hpp"

namespace exec_handoff {

namespace {

Result<double> number_from_value(napi_env env, napi_value value) {
  double number = 0;
  const napi_status read = napi_get_value_double(env, value, &number);
  if (read == napi_ok) return number;
  napi_valuetype type = napi_undefined;
  // The type is asked for only after a failed read, to word the reason; if this query fails too,
  // its status is returned instead of the read's.
  if (const napi_status typed = napi_typeof(env, value, &type);
      typed != napi_ok) {
    return fail(typed);
  }
  std::string reason = "Failed to convert napi value ";
  reason += printable_name(value_kind_of(type));
  reason += " into native type `double`";
  return fail(read, reason);
}

}  // namespace

Result<std::vector<double>> number_list_from_value(napi_env env,
                                                   napi_value value) {
  ASSIGN_OR_RETURN(const std::uint32_t length, array_length(env, value));
  std::vector<double> list;
  for (std::uint32_t index = 0; index < length; ++index) {
    ASSIGN_OR_RETURN(napi_value element, array_element(env, value, index));
    ASSIGN_OR_RETURN(const double number, number_from_value(env, element));
    list.push_back(number);
  }
  return list;
}

}  // namespace exec_handoff
