#include "text.hpp"

#include <algorithm>

#include "array.hpp"
#include "describe_value.hpp"

namespace exec_handoff {

namespace {

enum class ReadStep { LengthQuery, ContentRead };

CallError conversion_failure(napi_env env, napi_value value, napi_status status,
                             ReadStep step) {
  auto rendering = describe_value(env, value);
  if (!rendering) return std::move(rendering.error());
  std::string reason = step == ReadStep::LengthQuery
                           ? "Failed to convert JavaScript value `"
                           : "Failed to convert napi `";
  reason += *rendering;
  reason += "` into native type `std::string`";
  return CallError(status, std::move(reason));
}

// An array's length comes from the script and may be up to 2^32 - 1 for a
// sparse array that fails at its first hole; reserve only what a real
// argument list needs up front and let larger lists grow.
constexpr std::uint32_t reserve_limit = 1u << 16;

}  // namespace

Result<Text> text_from_value(napi_env env, napi_value value) {
  std::size_t length = 0;
  if (const napi_status status =
          napi_get_value_string_utf8(env, value, nullptr, 0, &length);
      status != napi_ok) {
    return std::unexpected(
        conversion_failure(env, value, status, ReadStep::LengthQuery));
  }
  // std::string keeps room for a terminator past size(): the one allocation
  // of length + 1 bytes that the host writes into, terminator included.
  Text text(length, '\0');
  std::size_t count = 0;
  if (const napi_status status = napi_get_value_string_utf8(
          env, value, text.data(), length + 1, &count);
      status != napi_ok) {
    // Released before the description runs JavaScript.
    Text().swap(text);
    return std::unexpected(
        conversion_failure(env, value, status, ReadStep::ContentRead));
  }
  text.resize(count);
  return text;
}

Result<TextList> text_list_from_value(napi_env env, napi_value value) {
  auto length = array_length(env, value);
  if (!length) return std::unexpected(std::move(length.error()));
  TextList list;
  list.reserve(std::min(*length, reserve_limit));
  for (std::uint32_t index = 0; index < *length; ++index) {
    auto element = array_element(env, value, index);
    if (!element) return std::unexpected(std::move(element.error()));
    auto text = text_from_value(env, *element);
    if (!text) return std::unexpected(std::move(text.error()));
    list.push_back(std::move(*text));
  }
  return list;
}

}  // namespace exec_handoff
