/*
 * Asks the host for the value's type once: undefined becomes an empty optional, while anything
 * else, null included, goes to the plain readers, whose failures pass up unchanged.
 */
#include "optional_text.hpp"

#include "propagate.hpp"

namespace exec_handoff {

namespace {

// One type query, then the reader's own calls only when there is a value.
Result<bool> is_undefined(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  RETURN_IF_NAPI_FAILED(napi_typeof(env, value, &type), "");
  return type == napi_undefined;
}

}  // namespace

Result<std::optional<Text>> optional_text_from_value(napi_env env,
                                                     napi_value value) {
  ASSIGN_OR_RETURN(const bool undefined, is_undefined(env, value));
  // Still a success: an omitted argument stays distinct from an empty string, which arrives as a
  // present text of length zero.
  if (undefined) return std::optional<Text>();
  ASSIGN_OR_RETURN(Text text, text_from_value(env, value));
  return std::optional<Text>(std::move(text));
}

Result<std::optional<TextList>> optional_text_list_from_value(
    napi_env env, napi_value value) {
  ASSIGN_OR_RETURN(const bool undefined, is_undefined(env, value));
  // An empty array does not end here; it gives a present list of size zero.
  if (undefined) return std::optional<TextList>();
  ASSIGN_OR_RETURN(TextList list, text_list_from_value(env, value));
  return std::optional<TextList>(std::move(list));
}

}  // namespace exec_handoff
